/*
 * Turns accelerator texts such as "ctrl+shift+x" into a modifier mask plus one keysym name, and
 * such a pair back into a canonical text. Both public readers run the same left-to-right scan,
 * which tries each part between '+' signs as a modifier first and as a key second; the chord
 * reader then adds its stricter rules to the outcome. Nothing is kept between calls, and a refused
 * text comes back as an error result that quotes it with the reason.
 */
#include "core/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvane {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Names are compared with a lower-cased token, so an entry written with a capital letter would
// never match.
struct ModifierName {
    std::string_view name;
    Modifier modifier;
};

// "Command" stands for Control here: the overlay runs on Windows and Linux.
constexpr std::array k_modifiers = {
    ModifierName{"commandorcontrol", k_mod_control}, ModifierName{"cmdorctrl", k_mod_control},
    ModifierName{"commandorctrl", k_mod_control},    ModifierName{"cmdorcontrol", k_mod_control},
    ModifierName{"control", k_mod_control},          ModifierName{"ctrl", k_mod_control},
    ModifierName{"command", k_mod_control},          ModifierName{"cmd", k_mod_control},
    ModifierName{"shift", k_mod_shift},              ModifierName{"alt", k_mod_alt},
    ModifierName{"option", k_mod_alt},               ModifierName{"super", k_mod_super},
    ModifierName{"meta", k_mod_super},               ModifierName{"win", k_mod_super},
    ModifierName{"windows", k_mod_super},
};

struct KeyName {
    std::string_view name;    // as written in an accelerator (lower case)
    std::string_view keysym;  // X keysym name
};

constexpr std::array k_named_keys = {
    KeyName{"space", "space"},         KeyName{"tab", "Tab"},
    KeyName{"enter", "Return"},        KeyName{"return", "Return"},
    KeyName{"escape", "Escape"},       KeyName{"esc", "Escape"},
    KeyName{"backspace", "BackSpace"}, KeyName{"delete", "Delete"},
    KeyName{"insert", "Insert"},       KeyName{"home", "Home"},
    KeyName{"end", "End"},             KeyName{"pageup", "Prior"},
    KeyName{"pagedown", "Next"},       KeyName{"up", "Up"},
    KeyName{"down", "Down"},           KeyName{"left", "Left"},
    KeyName{"right", "Right"},         KeyName{"arrowup", "Up"},
    KeyName{"arrowdown", "Down"},      KeyName{"arrowleft", "Left"},
    KeyName{"arrowright", "Right"},    KeyName{"plus", "plus"},
    KeyName{"minus", "minus"},         KeyName{"-", "minus"},
    KeyName{"+", "plus"},
    KeyName{"=", "equal"},             KeyName{",", "comma"},
    KeyName{".", "period"},            KeyName{"/", "slash"},
    KeyName{";", "semicolon"},         KeyName{"'", "apostrophe"},
    KeyName{"[", "bracketleft"},       KeyName{"]", "bracketright"},
    KeyName{"\\", "backslash"},        KeyName{"`", "grave"},
    KeyName{"printscreen", "Print"},   KeyName{"pause", "Pause"},
    // The browser's key codes for the same keys, as a page that caught a
    // chord from a key event writes them.
    KeyName{"equal", "equal"},         KeyName{"comma", "comma"},
    KeyName{"period", "period"},       KeyName{"slash", "slash"},
    KeyName{"semicolon", "semicolon"}, KeyName{"quote", "apostrophe"},
    KeyName{"bracketleft", "bracketleft"}, KeyName{"bracketright", "bracketright"},
    KeyName{"backslash", "backslash"}, KeyName{"backquote", "grave"},
    KeyName{"numpad0", "KP_0"},        KeyName{"numpad1", "KP_1"},
    KeyName{"numpad2", "KP_2"},        KeyName{"numpad3", "KP_3"},
    KeyName{"numpad4", "KP_4"},        KeyName{"numpad5", "KP_5"},
    KeyName{"numpad6", "KP_6"},        KeyName{"numpad7", "KP_7"},
    KeyName{"numpad8", "KP_8"},        KeyName{"numpad9", "KP_9"},
    KeyName{"numpadadd", "KP_Add"},    KeyName{"numpadsubtract", "KP_Subtract"},
    KeyName{"numpadmultiply", "KP_Multiply"}, KeyName{"numpaddivide", "KP_Divide"},
    KeyName{"numpaddecimal", "KP_Decimal"},
};

// Tries the forms in order: a single letter or digit, "KeyX", "Digit5", F1 to F24, then the table.
// The errors made here have no text because read_accelerator replaces them with one that names the
// token.
Result<std::string> key_symbol(std::string_view token) {
    const std::string name = lower(token);
    // "X" gives "x" and "7" gives "7"; other single characters, such as "-", fall through to the
    // table.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])) != 0) return name;
    // "KeyX" and "Digit5", the names of the browser's key codes.
    if (name.size() == 4 && name.starts_with("key") && std::isalpha(static_cast<unsigned char>(name[3])) != 0) {
        return name.substr(3);
    }
    if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])) != 0) {
        return name.substr(5);
    }
    // "F5" has become "f5" here; the digits give 5 and the result is rebuilt as "F5", so "f05"
    // yields the same key. "F0" and "F25" pass the digit loop but miss the range, then fail in the
    // table. A lone "f" was already returned as a letter.
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) return make_error("accelerator", "");
            number = number * 10 + (c - '0');
        }
        if (number >= 1 && number <= 24) return "F" + std::to_string(number);
    }
    for (const auto& key : k_named_keys) {
        if (key.name == name) return std::string(key.keysym);
    }
    return make_error("accelerator", "");
}

}  // namespace

// The fixed order of modifiers makes the text canonical: "shift+ctrl+x" and "Ctrl+Shift+X" both
// give "Control+Shift+X".
std::string Accelerator::to_string() const {
    std::string text;
    if ((modifiers & k_mod_control) != 0) text += "Control+";
    if ((modifiers & k_mod_alt) != 0) text += "Alt+";
    if ((modifiers & k_mod_shift) != 0) text += "Shift+";
    if ((modifiers & k_mod_super) != 0) text += "Super+";
    // Only one-character keys are raised to upper case; longer keysym names keep their exact
    // spelling, so PageUp appears as "Prior".
    if (key.size() == 1) {
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    } else {
        text += key;
    }
    return text;
}

namespace {

Error invalid(std::string_view text, std::string_view why) {
    return make_error("accelerator", "Invalid accelerator \"" + std::string(text) + "\": " + std::string(why));
}

// Reads the text; `repeated` learns whether a modifier was named twice.
Result<Accelerator> read_accelerator(std::string_view text, bool& repeated) {
    const auto fail = [&](std::string_view why) { return invalid(text, why); };
    if (text.empty()) return fail("it is empty");
    // The limit counts bytes and includes spaces: 64 pass, 65 are refused.
    if (text.size() > k_max_accelerator_length) return fail("it is too long");

    Accelerator accelerator;
    bool have_key = false;
    std::size_t start = 0;
    // Each pass reads one part and leaves by return or break, or moves start behind the separator.
    // For "Ctrl++" the first part is "Ctrl" and start becomes 5; the '+' found at 5 is the key
    // itself, so the search goes on from 6, finds nothing, and the second part is "+".
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        // A '+' right after a separator (or at the start) is the plus key itself.
        if (end == start && start < text.size()) end = text.find('+', start + 1);
        if (end == std::string_view::npos) end = text.size();
        // Spaces around a part are dropped, so "Ctrl + X" reads like "Ctrl+X"; a part of spaces
        // alone ends up empty and is refused.
        std::string_view token = text.substr(start, end - start);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        if (token.empty()) return fail("it has an empty part");

        const std::string name = lower(token);
        const auto* const modifier = std::find_if(k_modifiers.begin(), k_modifiers.end(),
                                           [&](const ModifierName& m) { return m.name == name; });
        if (modifier != k_modifiers.end()) {
            // The order is strict: "X+Ctrl" is refused although the same parts in the other order
            // are valid.
            if (have_key) return fail("modifiers must come before the key");
            // Repetition is judged by the modifier bit and not by the spelling, so "Ctrl+Cmd+X"
            // counts as repeated: both names mean Control. It is only recorded here, since the
            // caller decides whether it matters.
            if ((accelerator.modifiers & modifier->modifier) != 0) repeated = true;
            accelerator.modifiers = static_cast<std::uint8_t>(accelerator.modifiers | modifier->modifier);
        } else {
            if (have_key) return fail("it names more than one key");
            auto key = key_symbol(token);
            if (!key) return fail("unknown key \"" + std::string(token) + "\"");
            accelerator.key = std::move(key.value());
            have_key = true;
        }
        // This must come before start moves on: it tells a text that ended with its last part from
        // one that ends with a separator. "Ctrl+" gets past it with end at 4, then start is 5, the
        // text's size, and the next check refuses it.
        if (end >= text.size()) break;
        start = end + 1;
        if (start == text.size()) return fail("it ends with '+'");
    }
    // Reached by texts made of modifiers alone, such as "Ctrl+Shift".
    if (!have_key) return fail("it names no key");
    return accelerator;
}

}  // namespace

// The lenient reader: a repeated modifier is ignored and a bare key such as "F5" is accepted.
Result<Accelerator> parse_accelerator(std::string_view text) {
    bool repeated = false;
    return read_accelerator(text, repeated);
}

// Runs the lenient scan first, so syntax errors keep their own reason, and then refuses what that
// scan lets through: "Ctrl+Cmd+X" for the repeated Control, "F5" for having no modifier.
Result<Accelerator> parse_chord(std::string_view text) {
    bool repeated = false;
    auto accelerator = read_accelerator(text, repeated);
    if (!accelerator) return accelerator;
    if (repeated) return invalid(text, "it names a modifier twice");
    if (accelerator->modifiers == k_mod_none) {
        return invalid(text, "it needs at least one of Ctrl, Alt, Shift and Super (Win) with the key");
    }
    return accelerator;
}

}  // namespace orvane
