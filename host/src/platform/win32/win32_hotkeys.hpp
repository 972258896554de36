#pragma once

// System-wide hotkeys through RegisterHotKey. Windows reports only presses
// (WM_HOTKEY, without repeats thanks to MOD_NOREPEAT); the release is found
// by polling the key's state with GetAsyncKeyState on a short timer that
// runs only while a hotkey is held.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "core/platform.hpp"

namespace orvane::platform::win32 {

// The player's latest press of one of the program's hotkeys, while a window
// operation may still act on it. Windows lets the process that received the
// last input event bring its window to the foreground, and a hotkey's
// WM_HOTKEY is that input; but the page answers a press only a few bridge
// round trips later. Until an operation spends it or the span passes, a show
// counts as the player's own doing and may take the foreground.
class HotkeyPress {
public:
    using Clock = std::chrono::steady_clock;
    // Long enough for a busy machine's page to answer; short enough that a
    // show nobody asked for does not take the game's keys.
    static constexpr std::chrono::milliseconds k_span{5000};

    void note(Clock::time_point at) { m_at = at; }
    [[nodiscard]] bool fresh(Clock::time_point now) const { return m_at && now - *m_at < k_span; }
    void spend() { m_at.reset(); }

private:
    std::optional<Clock::time_point> m_at;
};

class Win32Hotkeys final : public HotkeyBackend {
public:
    Win32Hotkeys() = default;
    ~Win32Hotkeys() override;

    // The window that receives WM_HOTKEY and the release timer.
    void attach(HWND window) { m_window = window; }

    void set_sink(Sink sink) override { m_sink = std::move(sink); }
    Result<void> grab(std::uint32_t id, const Accelerator& accelerator) override;
    void ungrab(std::uint32_t id) override;

    // From the window procedure.
    void on_hotkey(int system_id);
    void on_release_timer();

    [[nodiscard]] HotkeyPress& last_press() { return m_last_press; }

    static constexpr UINT_PTR k_release_timer = 0x4f52;
    static constexpr UINT k_poll_ms = 15;

private:
    struct Grab {
        int system_id = 0;  // RegisterHotKey's id
        unsigned vk = 0;
        unsigned modifiers = 0;
        bool pressed = false;
    };

    void report(std::uint32_t id, KeyState state) const;
    void update_timer();

    Sink m_sink;
    HWND m_window = nullptr;
    std::map<std::uint32_t, Grab> m_grabs;
    int m_next_system_id = 1;
    bool m_timer_running = false;
    HotkeyPress m_last_press;
};

}  // namespace orvane::platform::win32
