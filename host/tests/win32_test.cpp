// The Windows backend's pure parts (built and run only for Windows).

#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/permissions.hpp"
#include "platform/win32/win32_hotkeys.hpp"
#include "platform/win32/win32_text.hpp"

namespace orvane::platform::win32 {
namespace {

struct UrlCase {
    const char* label;
    std::string url;
    bool reaches_shell;
};

// Whatever the scope lets through, only addresses for a protocol handler
// reach ShellExecuteW; programs and file paths never do.
TEST(Win32UrlGuard, OnlyAddressesForAProtocolHandlerReachTheShell) {
    const std::vector<UrlCase> cases = {
        {"https with path and query", "https://example.com/auth?next=%2Fchat#top", true},
        {"http", "http://localhost:5173/auth", true},
        {"mailto", "mailto:someone@example.com", true},
        {"drive path", "C:\\Windows\\System32\\calc.exe", false},
        {"drive path with slashes", "C:/Windows/System32/calc.exe", false},
        {"program name", "calc.exe", false},
        {"program with arguments", "cmd.exe /c calc", false},
        {"UNC path", "\\\\server\\share\\run.exe", false},
        {"relative path", "..\\run.bat", false},
        {"file scheme with backslashes", "file:C:\\run.bat", false},
        {"quote to break out", "https://example.com/\" calc", false},
        {"space", "https://example.com/a b", false},
        {"newline", "https://example.com/\nrun", false},
        {"leading space", " https://example.com", false},
        {"scheme only", "https:", false},
        {"empty", "", false},
        {"scheme starting with a digit", "1http://example.com", false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(shell_safe_url(item.url), item.reaches_shell) << item.label;
    }
}

// What the scope refuses never reaches the guard; what it allows, the guard
// lets through, so the two agree on every web address the pages open.
TEST(Win32UrlGuard, AgreesWithTheScopeOnAllowedAddresses) {
    const Permissions permissions;
    for (const char* url : {"https://example.com/auth", "http://example.com", "mailto:a@b.c"}) {
        EXPECT_TRUE(permissions.url_in_scope(url)) << url;
        EXPECT_TRUE(shell_safe_url(url)) << url;
    }
}

TEST(Win32Keys, AcceleratorKeysMapToVirtualKeys) {
    EXPECT_EQ(virtual_key("x"), static_cast<unsigned>('X'));
    EXPECT_EQ(virtual_key("7"), static_cast<unsigned>('7'));
    EXPECT_EQ(virtual_key("F5"), static_cast<unsigned>(VK_F5));
    EXPECT_EQ(virtual_key("F24"), static_cast<unsigned>(VK_F24));
    EXPECT_EQ(virtual_key("space"), static_cast<unsigned>(VK_SPACE));
    EXPECT_EQ(virtual_key("Return"), static_cast<unsigned>(VK_RETURN));
    EXPECT_EQ(virtual_key("Prior"), static_cast<unsigned>(VK_PRIOR));
    // Keys of chords a page caught from key events ("Ctrl+Numpad5", "Ctrl+Backquote").
    EXPECT_EQ(virtual_key("KP_5"), static_cast<unsigned>(VK_NUMPAD5));
    EXPECT_EQ(virtual_key("KP_Add"), static_cast<unsigned>(VK_ADD));
    EXPECT_EQ(virtual_key("grave"), static_cast<unsigned>(VK_OEM_3));
    EXPECT_FALSE(virtual_key("F25"));
    EXPECT_EQ(virtual_key("F"), static_cast<unsigned>('F'));  // the letter, not a function key
    EXPECT_FALSE(virtual_key("F0"));
    EXPECT_FALSE(virtual_key("nosuchkey"));
    EXPECT_FALSE(virtual_key(""));
}

TEST(Win32Envelope, ReadsTheNumberAndKeepsTheRequestText) {
    const auto envelope = read_envelope(R"(42 {"cmd":"greet","args":{"name":"a b"},"token":"t"})");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->id, 42U);
    EXPECT_EQ(envelope->request, R"({"cmd":"greet","args":{"name":"a b"},"token":"t"})");
    // The request text is the core's to judge, even when it is no JSON.
    ASSERT_TRUE(read_envelope("7 not json"));
    EXPECT_EQ(read_envelope("7 not json")->request, "not json");
}

TEST(Win32Envelope, RefusesMessagesWithoutANumber) {
    for (const char* text : {"", " {}", "{}", "0 {}", "-1 {}", "1x {}", "99999999999 {}", "4294967296 {}", "12"}) {
        EXPECT_FALSE(read_envelope(text)) << text;
    }
    EXPECT_TRUE(read_envelope("4294967295 {}"));
}

TEST(Win32Envelope, AnswersCarryTheNumberAndTheValueOrTheError) {
    EXPECT_EQ(answer_json(3, Result<Json>(Json{{"ok", true}})), R"({"id":3,"kind":"answer","value":{"ok":true}})");
    EXPECT_EQ(answer_json(4, Result<Json>(make_error("acl", "Command window.set_size not allowed by ACL"))),
              R"({"error":"Command window.set_size not allowed by ACL","id":4,"kind":"answer"})");
}

// The opener's refusals read as on Linux, never as the shell's numbers.
TEST(Win32Opener, ShellErrorsReadAsOnOtherPlatforms) {
    EXPECT_EQ(shell_error_text("mailto:a@example.com", SE_ERR_NOASSOC),
              "Failed to open mailto:a@example.com: no application is set to open mailto addresses");
    EXPECT_EQ(shell_error_text("https://example.com/", SE_ERR_ACCESSDENIED), "Failed to open https://example.com/: access was denied");
    EXPECT_EQ(shell_error_text("https://example.com/", 0), "Failed to open https://example.com/: the system is out of memory");
    for (const std::intptr_t code : {0, 2, 3, 5, 8, 11, 26, 27, 28, 29, 30, 31, 32}) {
        const std::string text = shell_error_text("https://example.com/", code);
        EXPECT_EQ(text.rfind("Failed to open https://example.com/: ", 0), 0U) << code;
        EXPECT_EQ(text.find("error"), std::string::npos) << text;
        EXPECT_EQ(text.find(std::to_string(code) + ")"), std::string::npos) << text;
    }
}

TEST(Win32Text, ConvertsUtf8BothWaysAndRefusesBrokenText) {
    const std::string text = "Grüße \xF0\x9F\x8E\xAE";
    const auto wide = to_wide(text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(to_utf8(*wide), text);
    EXPECT_FALSE(to_wide("bad \xC3"));
    EXPECT_TRUE(in_origin("orvane://localhost", "orvane://localhost"));
    EXPECT_TRUE(in_origin("orvane://localhost/index.html?x", "orvane://localhost"));
    EXPECT_FALSE(in_origin("orvane://localhost.evil/index.html", "orvane://localhost"));
    EXPECT_FALSE(in_origin("https://orvane://localhost/", "orvane://localhost"));
}

// A hotkey press lets the window operations that follow it take the
// foreground until one of them spends it or the span passes.
TEST(Win32HotkeyPress, LastsUntilSpentOrTheSpanHasPassed) {
    using Clock = HotkeyPress::Clock;
    const Clock::time_point at{std::chrono::seconds(100)};
    HotkeyPress press;
    EXPECT_FALSE(press.fresh(at)) << "no press yet";
    press.note(at);
    EXPECT_TRUE(press.fresh(at));
    EXPECT_TRUE(press.fresh(at + HotkeyPress::k_span - std::chrono::milliseconds(1)));
    EXPECT_FALSE(press.fresh(at + HotkeyPress::k_span));
    press.spend();
    EXPECT_FALSE(press.fresh(at)) << "spent";
    press.note(at + std::chrono::seconds(1));
    EXPECT_TRUE(press.fresh(at + std::chrono::seconds(2))) << "a new press";
}

}  // namespace
}  // namespace orvane::platform::win32
