// Window check: the overlay window of the Windows backend without a webview,
// with the overlay hotkey wired as the overlay page wires it (a press toggles
// hidden and shown-and-focused) and the glance hotkey beside it (a press
// toggles click-through; turned on, the focus goes back to the window that had
// it). Prints what it sees, one line per event, so that tests can drive it
// from outside (under Wine, which has no WebView2 runtime). Ends with status 0
// when the window is closed.
//
// `orvane-window-check --styles HWND` instead prints the extended styles of
// another process's window, as seen from outside it, and ends;
// `orvane-window-check --foreground` prints which window is in the
// foreground and which window of its thread has the keyboard focus.
// `--refuse-foreground` runs the window with Windows' foreground lock played
// (Wine has none): every request for the foreground is refused. Each request
// for the foreground is printed with its outcome, and the words show, hide
// and focus on the standard input ask for those operations without a hotkey.
// `bounds X Y WIDTH HEIGHT` places the window as the page's set_bounds does
// (brought on screen by the core first), `monitors` prints the monitors, and
// each move or resize that has come to rest prints "settled" with the
// window's outer rectangle.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/accelerator.hpp"
#include "core/config.hpp"
#include "core/placement.hpp"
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
           " resizable=" + std::to_string(static_cast<int>(window.is_resizable())) +
           " click_through=" + std::to_string(static_cast<int>(window.is_click_through())) + " title=" + window.title();
}

std::string rect_text(const orvane::platform::Rect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

std::string outer_text(const orvane::platform::Window& window) {
    const auto position = window.outer_position();
    const auto size = window.outer_size();
    return rect_text({position.x, position.y, size.width, size.height});
}

// `bounds X Y WIDTH HEIGHT`, as the page's set_bounds: on screen first.
void place(orvane::platform::Window& window, const std::string& line) {
    orvane::platform::Rect wanted;
    if (std::sscanf(line.c_str(), "bounds %d %d %d %d", &wanted.x, &wanted.y, &wanted.width, &wanted.height) != 4) {
        say("bad bounds: " + line);
        return;
    }
    const auto placed = orvane::place_on_screen(wanted, window.monitors());
    window.set_outer_bounds(placed);
    say("placed " + rect_text(placed));
}

void print_monitors(const orvane::platform::Window& window) {
    for (const auto& monitor : window.monitors()) {
        say("monitor " + monitor.name + " " + rect_text(monitor.bounds) + " work=" + rect_text(monitor.work_area) +
            " scale=" + std::to_string(monitor.scale_factor) + " primary=" + std::to_string(static_cast<int>(monitor.primary)));
    }
}

// As the page asks for the focus after a show; a refusal is printed.
void focus(orvane::platform::Window& window) {
    if (auto focused = window.set_focus(); !focused) say("focus refused: " + focused.error().message);
}

std::string hex(std::uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The top-level window of this process with the overlay's title.
HWND own_window() {
    struct Search {
        DWORD process = GetCurrentProcessId();
        HWND found = nullptr;
    } search;
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            wchar_t title[64] = {};
            GetWindowTextW(window, title, 64);
            if (process == s->process && std::wstring_view(title) == L"orvane-overlay") {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

int print_styles(const char* handle) {
    auto* window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(handle, nullptr, 16)));
    if (IsWindow(window) == FALSE) {
        say("no window " + std::string(handle));
        return 1;
    }
    const auto styles = static_cast<std::uintptr_t>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    const auto has = [&](std::uintptr_t bit) { return std::to_string(static_cast<int>((styles & bit) != 0)); };
    say("styles ex=" + hex(styles) + " layered=" + has(WS_EX_LAYERED) + " transparent=" + has(WS_EX_TRANSPARENT) +
        " noactivate=" + has(WS_EX_NOACTIVATE) + " topmost=" + has(WS_EX_TOPMOST));
    return 0;
}

std::string class_of(HWND window) {
    wchar_t name[128] = {};
    if (window != nullptr) GetClassNameW(window, name, 128);
    std::string text;
    for (const wchar_t* c = name; *c != L'\0'; ++c) text += static_cast<char>(*c < 128 ? *c : '?');
    return text.empty() ? "-" : text;
}

int print_foreground() {
    HWND foreground = GetForegroundWindow();
    GUITHREADINFO thread{};
    thread.cbSize = sizeof(thread);
    const DWORD owner = foreground == nullptr ? 0 : GetWindowThreadProcessId(foreground, nullptr);
    if (owner == 0 || GetGUIThreadInfo(owner, &thread) == FALSE) thread.hwndFocus = nullptr;
    say("foreground hwnd=" + hex(reinterpret_cast<std::uintptr_t>(foreground)) + " class=" + class_of(foreground) +
        " focus=" + hex(reinterpret_cast<std::uintptr_t>(thread.hwndFocus)) + " focus_class=" + class_of(thread.hwndFocus));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvane;
    if (argc == 3 && std::string_view(argv[1]) == "--styles") return print_styles(argv[2]);
    if (argc == 2 && std::string_view(argv[1]) == "--foreground") return print_foreground();
    platform::win32::Win32Platform::Options options;
    options.webview = false;
    options.refuse_foreground = argc == 2 && std::string_view(argv[1]) == "--refuse-foreground";
    options.on_foreground_request = [](std::string_view asker, bool granted) {
        say("foreground asked by " + std::string(asker) + (granted ? ": granted" : ": refused"));
    };
    platform::win32::Win32Platform backend(std::move(options));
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

        say("hwnd " + hex(reinterpret_cast<std::uintptr_t>(own_window())));
        window->set_bounds_listener([&window] {
            if (window) say("settled " + outer_text(*window));
        });

        constexpr std::uint32_t k_show_hide = 1;
        constexpr std::uint32_t k_glance = 2;
        backend.hotkeys().set_sink([&](std::uint32_t id, platform::KeyState state) {
            const bool pressed = state == platform::KeyState::pressed;
            say("hotkey " + std::to_string(id) + (pressed ? " Pressed" : " Released"));
            if (!pressed || !window) return;
            if (id == k_glance) {
                const bool on = !window->is_click_through();
                auto done = window->set_click_through(on);
                if (!done) say("click-through refused: " + done.error().message);
                if (done && on) say("focus restored=" + std::to_string(static_cast<int>(window->restore_previous_focus())));
                if (done && !on) focus(*window);
            } else if (window->is_visible()) {
                window->hide();
            } else {
                window->show();
                // As the page does, also in glance mode (where the game keeps the focus).
                focus(*window);
            }
            say(describe(*window));
        });
        // Window operations without a hotkey press, one word a line on the
        // standard input, as a page may ask for them at any time.
        std::thread([&backend, &window] {
            std::string word;
            while (std::getline(std::cin, word)) {
                if (!word.empty() && word.back() == '\r') word.pop_back();
                backend.post([&window, word] {
                    if (!window) return;
                    if (word == "show") window->show();
                    if (word == "hide") window->hide();
                    if (word == "focus") focus(*window);
                    if (word.starts_with("bounds ")) place(*window, word);
                    if (word == "monitors") print_monitors(*window);
                    say("did " + word + " " + describe(*window));
                });
            }
        }).detach();
        for (const auto& [id, text] : {std::pair{k_show_hide, "CommandOrControl+Shift+X"}, std::pair{k_glance, "Ctrl+Shift+Z"}}) {
            const auto accelerator = parse_chord(text);
            auto grabbed = backend.hotkeys().grab(id, accelerator.value());
            say(grabbed ? "hotkey registered " + accelerator->to_string()
                        : "hotkey refused: " + grabbed.error().message);
        }
    });
    say("closed");
    return status;
}
