#pragma once

// Accelerator texts of the global-shortcut service, e.g.
// "CommandOrControl+Shift+X": modifiers and one key joined by '+'.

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

}  // namespace orvane
