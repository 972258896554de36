/*
 * Registers system-wide hotkeys on the attached window and reports their presses and releases to
 * the sink. grab() gives the caller's id a separate Windows id, which WM_HOTKEY carries back to
 * on_hotkey(). That marks the grab as pressed and starts a timer, whose ticks poll the held keys
 * until they are up. attach() must come before grab(), and calls belong on the window's thread:
 * RegisterHotKey demands it and the map has no lock.
 */
#include "platform/win32/win32_hotkeys.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/win32_text.hpp"

namespace orvane::platform::win32 {
namespace {

// RegisterHotKey takes ids up to 0xBFFF from an application.
constexpr int k_max_system_id = 0xBFFF;

struct ModifierName {
    std::uint8_t accelerator;
    unsigned windows;
};
constexpr std::array<ModifierName, 4> k_modifiers = {{
    {k_mod_shift, MOD_SHIFT},
    {k_mod_control, MOD_CONTROL},
    {k_mod_alt, MOD_ALT},
    {k_mod_super, MOD_WIN},
}};

// Translates flag by flag, as the two sets need not share values: shift with alt gives 4 | 1 = 5.
unsigned windows_modifiers(std::uint8_t modifiers) {
    unsigned mask = 0;
    for (const auto& entry : k_modifiers) {
        if ((modifiers & entry.accelerator) != 0) mask |= entry.windows;
    }
    return mask;
}

}  // namespace

Win32Hotkeys::~Win32Hotkeys() {
    for (const auto& [id, grab] : m_grabs) UnregisterHotKey(m_window, grab.system_id);
    if (m_timer_running && m_window != nullptr) KillTimer(m_window, k_release_timer);
}

Result<void> Win32Hotkeys::grab(std::uint32_t id, const Accelerator& accelerator) {
    const std::string name = accelerator.to_string();
    if (m_window == nullptr) {
        return make_error("platform", "Global shortcuts are not ready; " + name + " was not registered");
    }
    const auto vk = virtual_key(accelerator.key);
    if (!vk) return make_error("invalid_accelerator", "The key of " + name + " is not on this keyboard");
    const unsigned modifiers = windows_modifiers(accelerator.modifiers);
    for (const auto& [other_id, other] : m_grabs) {
        // Compares translated values, so accelerators that come to the same Windows combination
        // clash. A repeated id must stop here too: emplace would ignore it after Windows had
        // registered the key.
        if (other_id == id || (other.vk == *vk && other.modifiers == modifiers)) {
            return make_error("already_registered", name + " is already registered by this program");
        }
    }
    // Ids are not reused after ungrab(), so this limits successful registrations over the object's
    // life, not those held at once.
    if (m_next_system_id > k_max_system_id) {
        return make_error("platform", "Too many global shortcuts were registered; " + name + " was not");
    }
    const int system_id = m_next_system_id;
    if (RegisterHotKey(m_window, system_id, modifiers | MOD_NOREPEAT, *vk) == FALSE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_HOTKEY_ALREADY_REGISTERED) {
            return make_error(std::string(k_hotkey_taken),
                              name + " is already registered by another program (or another instance of this one)");
        }
        return make_error("platform", "Windows refused " + name + " (error " + std::to_string(failure) + ")");
    }
    ++m_next_system_id;
    m_grabs.emplace(id, Grab{system_id, *vk, modifiers, false});
    return {};
}

// A hotkey dropped while held gets no released report from here.
void Win32Hotkeys::ungrab(std::uint32_t id) {
    const auto found = m_grabs.find(id);
    if (found == m_grabs.end()) return;
    UnregisterHotKey(m_window, found->second.system_id);
    m_grabs.erase(found);
    update_timer();
}

void Win32Hotkeys::on_hotkey(int system_id) {
    // The map is keyed by the caller's id, hence the search. A WM_HOTKEY still queued after
    // ungrab() finds nothing and is dropped.
    const auto found = std::find_if(m_grabs.begin(), m_grabs.end(),
                                    [&](const auto& entry) { return entry.second.system_id == system_id; });
    if (found == m_grabs.end()) return;
    // Copied because the sink may ungrab during the first report, which would invalidate the
    // iterator before the second.
    const std::uint32_t id = found->first;
    // Noted before the page hears of it, so that whatever it asks next finds it.
    m_last_press.note(HotkeyPress::Clock::now());
    // MOD_NOREPEAT: a second WM_HOTKEY is a new press, so a release that the
    // poll missed (a very short tap) is reported first, keeping the pairs.
    const bool missed_release = std::exchange(found->second.pressed, true);
    update_timer();
    if (missed_release) report(id, KeyState::released);
    report(id, KeyState::pressed);
}

void Win32Hotkeys::on_release_timer() {
    std::vector<std::uint32_t> released;
    for (auto& [id, grab] : m_grabs) {
        // The 0x8000 bit means the key is down now. Modifiers are not polled, so letting go of
        // Ctrl alone does not count as a release.
        if (grab.pressed && (GetAsyncKeyState(static_cast<int>(grab.vk)) & 0x8000) == 0) {
            grab.pressed = false;
            released.push_back(id);
        }
    }
    update_timer();
    // The sink may ungrab; the map is not walked while it runs.
    for (const std::uint32_t id : released) report(id, KeyState::released);
}

void Win32Hotkeys::report(std::uint32_t id, KeyState state) const {
    if (m_sink) m_sink(id, state);
}

// Must follow every change to a pressed flag. If SetTimer fails, m_timer_running stays false and
// the next call with a key held tries again.
void Win32Hotkeys::update_timer() {
    const bool held = std::any_of(m_grabs.begin(), m_grabs.end(), [](const auto& entry) { return entry.second.pressed; });
    if (held && !m_timer_running) {
        m_timer_running = SetTimer(m_window, k_release_timer, k_poll_ms, nullptr) != 0;
    } else if (!held && m_timer_running) {
        KillTimer(m_window, k_release_timer);
        m_timer_running = false;
    }
}

}  // namespace orvane::platform::win32
