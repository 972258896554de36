/*
 * Helpers that compute only from their arguments, so they hold no shared state and need no call
 * order. The window code passes its strings through the two conversions on the way to and from
 * Windows and WebView2. A bridge request makes a round trip here: read_envelope splits off its
 * number, and answer_json later puts that number on the reply so the page can find the waiting
 * promise. The rest are yes-or-no address checks, key lookup and error wording; bad input comes
 * back as nullopt, false or an empty string.
 */
#include "platform/win32/win32_text.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>

namespace orvane::platform::win32 {
namespace {

// Several names may share one code: "plus" and "equal" both give VK_OEM_PLUS, since they are one
// key.
struct NamedKey {
    std::string_view keysym;
    unsigned vk;
};

// Keys by their X keysym names (the accelerator parser's spelling).
constexpr std::array k_named_keys = {
    NamedKey{"space", VK_SPACE},          NamedKey{"Tab", VK_TAB},
    NamedKey{"Return", VK_RETURN},        NamedKey{"Escape", VK_ESCAPE},
    NamedKey{"BackSpace", VK_BACK},       NamedKey{"Delete", VK_DELETE},
    NamedKey{"Insert", VK_INSERT},        NamedKey{"Home", VK_HOME},
    NamedKey{"End", VK_END},              NamedKey{"Prior", VK_PRIOR},
    NamedKey{"Next", VK_NEXT},            NamedKey{"Up", VK_UP},
    NamedKey{"Down", VK_DOWN},            NamedKey{"Left", VK_LEFT},
    NamedKey{"Right", VK_RIGHT},          NamedKey{"plus", VK_OEM_PLUS},
    NamedKey{"minus", VK_OEM_MINUS},      NamedKey{"equal", VK_OEM_PLUS},
    NamedKey{"comma", VK_OEM_COMMA},      NamedKey{"period", VK_OEM_PERIOD},
    NamedKey{"slash", VK_OEM_2},          NamedKey{"semicolon", VK_OEM_1},
    NamedKey{"apostrophe", VK_OEM_7},     NamedKey{"bracketleft", VK_OEM_4},
    NamedKey{"bracketright", VK_OEM_6},   NamedKey{"backslash", VK_OEM_5},
    NamedKey{"grave", VK_OEM_3},          NamedKey{"Print", VK_SNAPSHOT},
    NamedKey{"Pause", VK_PAUSE},
    NamedKey{"KP_0", VK_NUMPAD0},         NamedKey{"KP_1", VK_NUMPAD1},
    NamedKey{"KP_2", VK_NUMPAD2},         NamedKey{"KP_3", VK_NUMPAD3},
    NamedKey{"KP_4", VK_NUMPAD4},         NamedKey{"KP_5", VK_NUMPAD5},
    NamedKey{"KP_6", VK_NUMPAD6},         NamedKey{"KP_7", VK_NUMPAD7},
    NamedKey{"KP_8", VK_NUMPAD8},         NamedKey{"KP_9", VK_NUMPAD9},
    NamedKey{"KP_Add", VK_ADD},           NamedKey{"KP_Subtract", VK_SUBTRACT},
    NamedKey{"KP_Multiply", VK_MULTIPLY}, NamedKey{"KP_Divide", VK_DIVIDE},
    NamedKey{"KP_Decimal", VK_DECIMAL},
};

// Covers the characters after a scheme's first, which shell_safe_url holds to a letter. The cast
// matters because isalnum is undefined for negative char values.
bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::wstring> to_wide(std::string_view utf8) {
    // Answered early because MultiByteToWideChar returns 0 for zero length, which would read as a
    // failure below.
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const int length = static_cast<int>(utf8.size());
    // The first call only measures. MB_ERR_INVALID_CHARS makes malformed UTF-8 fail here instead
    // of turning into replacement characters.
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), length, wide.data(), needed);
    return wide;
}

// Empty, oversized and failed input all give an empty string, so a caller cannot tell them apart.
// An unpaired surrogate does not fail; it becomes U+FFFD.
std::string to_utf8(std::wstring_view wide) {
    if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
    const int length = static_cast<int>(wide.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string text(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), needed, nullptr, nullptr);
    return text;
}

bool shell_safe_url(std::string_view url) {
    const auto colon = url.find(':');
    // One letter before the colon is a drive ("C:\..."), not a scheme.
    if (colon == std::string_view::npos || colon < 2 || colon + 1 >= url.size()) return false;
    if (std::isalpha(static_cast<unsigned char>(url.front())) == 0) return false;
    if (!std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) return false;
    // The cast to unsigned keeps bytes from 0x80 up out of the control range; as negative chars
    // they would compare below 0x20 and refuse non-ASCII addresses.
    return std::none_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\';
    });
}

std::string hresult_text(long result) {
    // Needs 11 bytes: "0x", eight digits and the terminator. For example, -2147024891 prints as
    // 0x80070005.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

std::string shell_error_text(const std::string& url, std::intptr_t code) {
    const auto colon = url.find(':');
    // Without a colon the whole address stands in for the scheme in the message.
    const std::string scheme = colon == std::string::npos ? url : url.substr(0, colon);
    std::string reason;
    switch (code) {
        case SE_ERR_NOASSOC:
        case SE_ERR_ASSOCINCOMPLETE:
            reason = "no application is set to open " + scheme + " addresses";
            break;
        case SE_ERR_FNF:
        case SE_ERR_PNF:
            reason = "the application set to open " + scheme + " addresses was not found";
            break;
        case SE_ERR_ACCESSDENIED:
            reason = "access was denied";
            break;
        // ShellExecuteW reports lack of memory as plain 0 as well as SE_ERR_OOM.
        case 0:
        case SE_ERR_OOM:
            reason = "the system is out of memory";
            break;
        case SE_ERR_DDETIMEOUT:
        case SE_ERR_DDEFAIL:
        case SE_ERR_DDEBUSY:
        case SE_ERR_SHARE:
            reason = "the application set to open " + scheme + " addresses did not answer";
            break;
        case SE_ERR_DLLNOTFOUND:
            reason = "a part of the application set to open " + scheme + " addresses is missing";
            break;
        default:
            reason = "the system could not start the application set to open " + scheme + " addresses";
            break;
    }
    return "Failed to open " + url + ": " + reason;
}

std::optional<unsigned> virtual_key(std::string_view keysym) {
    if (keysym.size() == 1) {
        const auto c = static_cast<unsigned char>(keysym.front());
        // Windows' codes for letters and digits equal their uppercase ASCII values, so "x" gives
        // 0x58. Other single characters are refused; punctuation goes by name, such as "comma".
        if (std::isalpha(c) != 0) return static_cast<unsigned>(std::toupper(c));
        if (std::isdigit(c) != 0) return static_cast<unsigned>(c);
        return std::nullopt;
    }
    if (keysym.size() <= 3 && keysym.front() == 'F') {
        unsigned number = 0;
        for (char c : keysym.substr(1)) {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        // "F12" gives VK_F1 + 11. "F" alone leaves 0 and "F25" exceeds the range, so both are
        // refused.
        if (number >= 1 && number <= 24) return VK_F1 + number - 1;
        return std::nullopt;
    }
    for (const auto& key : k_named_keys) {
        if (key.keysym == keysym) return key.vk;
    }
    return std::nullopt;
}

std::optional<Envelope> read_envelope(std::string_view text) {
    const auto space = text.find(' ');
    // Ten digits are enough for the largest 32-bit number, 4294967295, and keep the 64-bit sum
    // from overflowing before the range check.
    if (space == std::string_view::npos || space == 0 || space > 10) return std::nullopt;
    std::uint64_t id = 0;
    for (const char c : text.substr(0, space)) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (id == 0 || id > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // Only the first space splits, so spaces inside the JSON stay; "7 " gives request 7 with empty
    // text.
    return Envelope{static_cast<std::uint32_t>(id), std::string(text.substr(space + 1))};
}

std::string answer_json(std::uint32_t id, const Result<Json>& result) {
    // The transport script ignores messages of another kind, and rejects the promise whenever an
    // "error" key is present, so only one of the two keys is set.
    Json answer{{"kind", "answer"}, {"id", id}};
    if (result.ok()) {
        answer["value"] = result.value();
    } else {
        answer["error"] = result.error().message;
    }
    // With the replace handler, invalid UTF-8 in a value becomes U+FFFD; the default handler would
    // throw and the request would get no answer.
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool in_origin(std::string_view url, std::string_view origin) {
    if (url.substr(0, origin.size()) != origin) return false;
    const std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace orvane::platform::win32
