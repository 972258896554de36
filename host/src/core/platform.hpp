#pragma once

// What the host needs from the system: a window with its webview, the event
// loop, a thread with a given stack, system-wide hotkeys and the URL opener.
// The core owns this port and one backend per platform implements it
// (platform/gtk/ on Linux, platform/win32/ on Windows); the core and the
// start-up sequence speak only to this interface, and the tests to a fake of
// it. It includes core headers alone, so the arrows run from the backends to
// the core and never back.
//
// Threading: every call is made on the main (event-loop) thread, except
// run_on_thread's function and post(), which may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accelerator.hpp"
#include "core/bridge.hpp"
#include "core/config.hpp"
#include "core/result.hpp"
#include "core/scheme.hpp"

namespace orvane::platform {

struct Size {
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// One monitor of the desktop, in the same pixels as the window's positions.
struct Monitor {
    std::string name;  // the system's name for it ("DP-1", "\\.\DISPLAY1")
    Rect bounds;
    Rect work_area;    // without the panels and task bars
    double scale_factor = 1.0;
    bool primary = false;
};

// Everything the webview of a window needs from the core.
struct WebviewSetup {
    std::string scheme;     // "orvane"
    std::string origin;     // "orvane://localhost"
    std::string start_url;  // "orvane://localhost/index.html"
    std::string application_id;
    // Start-up scripts, in order, placed at document start into every page of
    // the origin (top frame only).
    std::vector<std::string> startup_scripts;
    // Serves one request of the page scheme (the full request address).
    std::function<SchemeResponse(const std::string& uri)> serve;
    // One bridge request: the message's JSON text, the address of the page
    // that sent it (the main frame's), and the reply to answer it with.
    std::function<void(const std::string& message, const std::string& page_url, Reply reply)> on_request;
    // The webview has begun to show another page (or reloaded).
    std::function<void()> on_page_changed;
    // The page's web process ended without the host asking (a crash, or the
    // system ending it). Answers how long to wait before loading the start
    // page again, or nothing when the host gives up (and ends the run).
    std::function<std::optional<std::chrono::milliseconds>(const std::string& reason)> on_page_crashed;
    bool devtools = false;
    bool forward_console = false;  // test builds: page console to stderr
    std::vector<std::uint8_t> icon_rgba;  // 16x16 RGBA window icon
    int icon_size = 16;
};

// The overlay window and its webview.
class Window {
public:
    Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;
    virtual ~Window() = default;

    [[nodiscard]] virtual std::string label() const = 0;

    virtual void show() = 0;
    virtual void hide() = 0;
    // Brings the window to the front with the keyboard focus in its page.
    // Fails with a reason when the system keeps another window in front
    // (Windows' foreground lock); the window is then shown but not focused.
    // In glance mode it only shows the window, which never takes the focus.
    virtual Result<void> set_focus() = 0;
    // Closes and destroys the window; the event loop ends once no window is left.
    virtual void close() = 0;
    virtual void set_resizable(bool resizable) = 0;
    // Starts a system move from the press that the page's drag handler saw.
    virtual Result<void> start_dragging() = 0;
    // Maximise or restore; does nothing while not resizable.
    virtual void toggle_maximize() = 0;

    // Glance mode. On, the window lets the pointer and every click through to
    // whatever lies beneath it, stays shown and never takes the focus; off,
    // it takes clicks and the focus again. Fails with a reason when the
    // system cannot do it; the window then stays as it was.
    virtual Result<void> set_click_through(bool click_through) = 0;
    [[nodiscard]] virtual bool is_click_through() const = 0;
    // Hands the focus back to the window that had it before this one took it
    // (the game, after a reply typed in the overlay). Answers false, changing
    // nothing, when this window does not have the focus or that window is
    // gone.
    virtual bool restore_previous_focus() = 0;

    [[nodiscard]] virtual bool is_visible() const = 0;
    [[nodiscard]] virtual bool is_focused() const = 0;
    [[nodiscard]] virtual bool is_resizable() const = 0;
    [[nodiscard]] virtual bool is_maximized() const = 0;
    [[nodiscard]] virtual bool is_minimized() const = 0;
    [[nodiscard]] virtual bool is_fullscreen() const = 0;
    [[nodiscard]] virtual bool is_decorated() const = 0;
    [[nodiscard]] virtual bool is_always_on_top() const = 0;
    [[nodiscard]] virtual Size inner_size() const = 0;
    [[nodiscard]] virtual Size outer_size() const = 0;
    [[nodiscard]] virtual Position inner_position() const = 0;
    [[nodiscard]] virtual Position outer_position() const = 0;
    [[nodiscard]] virtual double scale_factor() const = 0;
    [[nodiscard]] virtual std::string title() const = 0;

    // The desktop's monitors, the primary one marked.
    [[nodiscard]] virtual std::vector<Monitor> monitors() const = 0;
    // Moves and sizes the window to `bounds`, its outer rectangle as
    // outer_position() and outer_size() read it; a maximised window is
    // restored first. Also while the size is locked (the lock then holds the
    // new size), and while hidden (it shows there). The core has put `bounds`
    // on screen; the system may still hold the window to its minimum size.
    virtual void set_outer_bounds(Rect bounds) = 0;
    // `listener` runs once the window has been moved or resized and has come
    // to rest (every change, whoever made it, settles into one call). An
    // empty function stops the calls.
    virtual void set_bounds_listener(std::function<void()> listener) = 0;

    // Sends one callback-channel message to the page now shown; messages sent
    // before the page's scripts can take them wait until they can.
    virtual void send_channel_message(std::uint32_t channel_id, const Json& message) = 0;

    // The page chose a quiet moment (the overlay hidden, lines stopped
    // arriving) for its webview to give back what it holds but no longer
    // uses. `done` gets, once and on the main thread, what the webview did
    // as a JSON object { collected, ... }, or why it could not.
    virtual void release_memory(std::function<void(Result<Json>)> done) = 0;
};

enum class KeyState { pressed, released };

// The error code of a grab that the system refused because another program
// (or another instance of this one) holds the keys.
inline constexpr std::string_view k_hotkey_taken = "hotkey_taken";

// System-wide hotkeys. Each grab has the caller's id; key events of a grab
// arrive at the sink, one per press and one per release, in order, with no
// repeats while the key is held.
class HotkeyBackend {
public:
    using Sink = std::function<void(std::uint32_t id, KeyState state)>;

    HotkeyBackend() = default;
    HotkeyBackend(const HotkeyBackend&) = delete;
    HotkeyBackend& operator=(const HotkeyBackend&) = delete;
    virtual ~HotkeyBackend() = default;

    virtual void set_sink(Sink sink) = 0;
    // Fails with a text when the system refuses (code k_hotkey_taken when
    // another program, or another instance of this one, holds the keys);
    // nothing stays grabbed then.
    virtual Result<void> grab(std::uint32_t id, const Accelerator& accelerator) = 0;
    virtual void ungrab(std::uint32_t id) = 0;
};

class Platform {
public:
    Platform() = default;
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;
    virtual ~Platform() = default;

    // Runs fn on a new thread with at least the given stack size and waits
    // for it to end.
    virtual Result<void> run_on_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> fn) = 0;

    // Start-up step 6: the toolkit and the webview's profile. The page scheme
    // is registered by create_window, with the webview that uses it.
    virtual Result<void> init(const std::string& application_id) = 0;

    // Runs the event loop on the calling thread. on_ready runs once, when the
    // loop is ready. Returns when quit() was called or no window is left.
    virtual void run(std::function<void()> on_ready) = 0;
    virtual void quit() = 0;

    // Hands work to the event-loop thread.
    virtual void post(std::function<void()> work) = 0;

    virtual Result<std::unique_ptr<Window>> create_window(const WindowConfig& config, WebviewSetup setup) = 0;
    virtual HotkeyBackend& hotkeys() = 0;
    // Hands a URL to the system's default handler; no shell takes part.
    virtual Result<void> open_url(const std::string& url) = 0;
    // The same without holding up the event loop: `done` learns, on the
    // event-loop thread, whether the handler was started (possibly after this
    // returns). Backends whose open_url never waits keep this default.
    virtual void open_url_async(const std::string& url, const std::function<void(Result<void>)>& done) {
        done(open_url(url));
    }
};

// The backend of the platform this host is built for (gtk/ or win32/).
std::unique_ptr<Platform> create_platform();

// The script that hands `message` to the page's channel `channel_id`.
std::string channel_delivery_script(std::uint32_t channel_id, const Json& message);

// Test builds: a start-up script that sends the page's console (and its
// uncaught errors) to the host, one text per call, "<level> <text>".
// `sender` is a script expression giving the function that posts a text to
// the host, or nothing when the page has no way to.
std::string console_forwarder_script(std::string_view sender);

}  // namespace orvane::platform
