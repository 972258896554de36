#include <gtest/gtest.h>

#include <string>

#include "core/accelerator.hpp"

namespace orvane {
namespace {

TEST(Accelerator, ReadsTheNamesAPageMayWrite) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"CommandOrControl+Shift+X", "Control+Shift+X"},
        {"CmdOrCtrl+Shift+x", "Control+Shift+X"},
        {"ctrl+shift+KeyX", "Control+Shift+X"},
        {"Shift+Control+X", "Control+Shift+X"},  // order of modifiers does not matter
        {"Alt+F4", "Alt+F4"},
        {"Super+Space", "Super+space"},
        {"Control+Digit5", "Control+5"},
        {"Control++", "Control+plus"},
        {" Control + Shift + X ", "Control+Shift+X"},
        {"F12", "F12"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed.value().to_string(), c.canonical) << c.text;
    }
}

TEST(Accelerator, RefusesMalformedTextsWithAReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"", "empty"},
        {"Control+Shift", "names no key"},
        {"Control+X+Y", "more than one key"},
        {"Control+", "ends with '+'"},
        {"Control++Shift", "unknown key"},
        {"Control+ +X", "empty part"},
        {"Hyper+X", "unknown key \"Hyper\""},
        {"Control+Shift+Banana", "unknown key \"Banana\""},
        {"X+Control", "modifiers must come before the key"},
        {"F25", "unknown key"},
        {"Control+\x01", "unknown key"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_NE(parsed.error().message.find("Invalid accelerator"), std::string::npos) << c.text;
        EXPECT_NE(parsed.error().message.find(c.reason), std::string::npos) << c.text << " -> " << parsed.error().message;
    }
}

TEST(Chord, ReadsTheChordsAPageMaySend) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"Ctrl+Shift+X", "Control+Shift+X"},
        {"Ctrl+Shift+Z", "Control+Shift+Z"},
        {"CommandOrControl+Shift+X", "Control+Shift+X"},
        {"Alt+Shift+F", "Alt+Shift+F"},
        {"Win+G", "Super+G"},
        {"Windows+Shift+KeyG", "Shift+Super+G"},
        {"Super+F9", "Super+F9"},
        {"Ctrl+F12", "Control+F12"},
        {"Shift+Backquote", "Shift+grave"},
        {"Ctrl+Shift+BracketLeft", "Control+Shift+bracketleft"},
        {"Ctrl+Quote", "Control+apostrophe"},
        {"Ctrl+Alt+Numpad5", "Control+Alt+KP_5"},
        {"Ctrl+NumpadAdd", "Control+KP_Add"},
        {"Ctrl+Shift+ArrowUp", "Control+Shift+Up"},
        {"Ctrl+Shift+Space", "Control+Shift+space"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_chord(c.text);
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed.value().to_string(), c.canonical) << c.text;
    }
}

TEST(Chord, RefusesChordsThatAreNoChordsWithAReason) {
    struct Case {
        const char* label;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"a key alone", "X", "needs at least one of Ctrl, Alt, Shift and Super (Win)"},
        {"a function key alone", "F12", "needs at least one of Ctrl, Alt, Shift and Super (Win)"},
        {"a browser key code alone", "KeyX", "needs at least one of Ctrl, Alt, Shift and Super (Win)"},
        {"modifiers only", "Ctrl+Shift", "names no key"},
        {"a modifier twice", "Ctrl+Control+X", "names a modifier twice"},
        {"two keys", "Ctrl+X+Y", "more than one key"},
        {"an unknown key", "Ctrl+Shift+Banana", "unknown key \"Banana\""},
        {"an unknown modifier", "Hyper+X", "unknown key \"Hyper\""},
        {"a key the table lacks", "Ctrl+CapsLock", "unknown key \"CapsLock\""},
        {"empty", "", "empty"},
        {"a trailing separator", "Ctrl+Shift+", "ends with '+'"},
        {"too long", "Ctrl+" + std::string(60, 'A'), "too long"},
        {"too long with a key", std::string(13, ' ') + "Ctrl+Shift+Alt+Super+Control+Shift+X" + std::string(20, ' '),
         "too long"},
        {"a control character", "Ctrl+\n", "unknown key"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_chord(c.text);
        ASSERT_FALSE(parsed.ok()) << c.label;
        EXPECT_EQ(parsed.error().message.rfind("Invalid accelerator \"", 0), 0U) << c.label;
        EXPECT_NE(parsed.error().message.find(c.reason), std::string::npos)
            << c.label << " -> " << parsed.error().message;
    }
}

}  // namespace
}  // namespace orvane
