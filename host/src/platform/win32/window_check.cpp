// Window check: the overlay window of the Windows backend without a webview,
// with the overlay hotkey wired as the overlay page wires it (a press toggles
// hidden and shown-and-focused). Prints what it sees, one line per event, so
// that tests can drive it from outside (under Wine, which has no WebView2
// runtime). Ends with status 0 when the window is closed.

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/accelerator.hpp"
#include "core/config.hpp"
#include "core/resources.hpp"
#include "platform/win32/win32_platform.hpp"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The overlay window of this program (its thread's window of the overlay's class).
HWND overlay_window() {
    HWND found = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM out) -> BOOL {
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (std::wstring_view(name) != L"OrvaneOverlayWindow") return TRUE;
            *reinterpret_cast<HWND*>(out) = window;  // NOLINT
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));  // NOLINT
    return found;
}

// The smallest page the window allows, as the system's sizing asks the
// window for it (Wine gives the window manager no size hints to read).
std::string minimum_page(const orvane::platform::Window& window) {
    HWND native = overlay_window();
    if (native == nullptr) return "?";
    MINMAXINFO limits{};
    SendMessageW(native, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));  // NOLINT
    const auto inner = window.inner_size();
    const auto outer = window.outer_size();
    return std::to_string(limits.ptMinTrackSize.x - (outer.width - inner.width)) + "x" +
           std::to_string(limits.ptMinTrackSize.y - (outer.height - inner.height));
}

std::string describe(const orvane::platform::Window& window) {
    const auto inner = window.inner_size();
    const auto outer = window.outer_size();
    return "window inner=" + std::to_string(inner.width) + "x" + std::to_string(inner.height) +
           " outer=" + std::to_string(outer.width) + "x" + std::to_string(outer.height) +
           " min=" + minimum_page(window) + " scale=" + std::to_string(window.scale_factor()) +
           " visible=" + std::to_string(static_cast<int>(window.is_visible())) +
           " on_top=" + std::to_string(static_cast<int>(window.is_always_on_top())) +
           " decorated=" + std::to_string(static_cast<int>(window.is_decorated())) +
           " resizable=" + std::to_string(static_cast<int>(window.is_resizable())) + " title=" + window.title();
}

}  // namespace

int main() {
    using namespace orvane;
    platform::win32::Win32Platform backend(platform::win32::Win32Platform::Options{false});
    if (auto initialised = backend.init(std::string(k_identifier)); !initialised) {
        say("init failed: " + initialised.error().message);
        return 101;
    }
    std::unique_ptr<platform::Window> window;
    int status = 0;
    backend.run([&] {
        platform::WebviewSetup setup;
        const std::string_view icon = window_icon_rgba();
        setup.icon_rgba.assign(icon.begin(), icon.end());
        auto created = backend.create_window(WindowConfig{}, std::move(setup));
        if (!created) {
            say("window failed: " + created.error().message);
            status = 1;
            backend.quit();
            return;
        }
        window = std::move(created.value());
        say(describe(*window));

        backend.hotkeys().set_sink([&](std::uint32_t id, platform::KeyState state) {
            const bool pressed = state == platform::KeyState::pressed;
            say("hotkey " + std::to_string(id) + (pressed ? " Pressed" : " Released"));
            if (!pressed || !window) return;
            if (window->is_visible()) {
                window->hide();
            } else {
                window->show();
                window->set_focus();
            }
            say(describe(*window));
        });
        const auto accelerator = parse_accelerator("CommandOrControl+Shift+X");
        auto grabbed = backend.hotkeys().grab(1, accelerator.value());
        say(grabbed ? "hotkey registered " + accelerator->to_string() : "hotkey refused: " + grabbed.error().message);
    });
    say("closed");
    return status;
}
