#pragma once

// Accelerator texts of the global-shortcut service, e.g.
// "CommandOrControl+Shift+X": modifiers and one key joined by '+'.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvane {

enum Modifier : std::uint8_t {
    k_mod_none = 0,
    k_mod_shift = 1U << 0U,
    k_mod_control = 1U << 1U,
    k_mod_alt = 1U << 2U,
    k_mod_super = 1U << 3U,
};

struct Accelerator {
    std::uint8_t modifiers = k_mod_none;
    // The key as an X11/XKB keysym name ("x", "F5", "space", "Return"); the
    // Windows backend maps the same names to virtual-key codes.
    std::string key;

    // Canonical text, e.g. "Control+Shift+X"; two accelerators that mean the
    // same keys have the same text.
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Parses an accelerator text. Names are case-insensitive; "CommandOrControl"
// (and "CmdOrCtrl") is Control on Windows and Linux. Exactly one non-modifier
// key is required.
Result<Accelerator> parse_accelerator(std::string_view text);

// Parses a chord that a page asks to hold system-wide, e.g. "Ctrl+Shift+X":
// an accelerator with at least one of Control, Alt, Shift and Super (or Win),
// each named once, and exactly one other key. A key alone would be taken
// from every program on the desktop, so it is refused with a reason.
Result<Accelerator> parse_chord(std::string_view text);

// Longest accelerator or chord text read at all.
inline constexpr std::size_t k_max_accelerator_length = 64;

}  // namespace orvane
