#pragma once

// The Windows backend: user32 and dwmapi for the window and the event loop,
// WebView2 for the webview, RegisterHotKey for global hotkeys, ShellExecuteW
// for the URL opener.

#include <windows.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/platform.hpp"
#include "platform/thread.hpp"
#include "platform/win32/win32_hotkeys.hpp"
#include "platform/win32/webview2.hpp"

namespace orvane::platform::win32 {

class Win32Platform final : public Platform {
public:
    struct Options {
        // Off only for the window check, which runs where no WebView2 runtime
        // is (Wine): the window then opens without a webview.
        bool webview = true;
        // The window check's view of the foreground, which under Wine has no
        // lock: with refuse_foreground every request for it is refused, as
        // Windows refuses one while another program holds the foreground;
        // on_foreground_request hears who asked and whether it was granted.
        bool refuse_foreground = false;
        std::function<void(std::string_view asker, bool granted)> on_foreground_request;
    };

    Win32Platform() : Win32Platform(Options{}) {}
    explicit Win32Platform(Options options) : m_options(options) {}
    ~Win32Platform() override;

    Result<void> run_on_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> fn) override {
        return run_with_stack(stack_bytes, name, std::move(fn));
    }
    Result<void> init(const std::string& application_id) override;
    void run(std::function<void()> on_ready) override;
    void quit() override;
    void post(std::function<void()> work) override;
    Result<std::unique_ptr<Window>> create_window(const WindowConfig& config, WebviewSetup setup) override;
    HotkeyBackend& hotkeys() override { return m_hotkeys; }
    Result<void> open_url(const std::string& url) override;
    void open_url_async(const std::string& url, const std::function<void(Result<void>)>& done) override;

    // Called by a window when its native window is gone; the loop ends with
    // the last one.
    void window_destroyed();

    [[nodiscard]] bool on_main_thread() const { return GetCurrentThreadId() == m_main_thread; }
    [[nodiscard]] const WebView2Loader& webview2() const { return m_webview2; }
    [[nodiscard]] bool webview_enabled() const { return m_options.webview; }
    [[nodiscard]] const std::wstring& user_data_folder() const { return m_user_data_folder; }
    [[nodiscard]] HotkeyPress& last_hotkey_press() { return m_hotkeys.last_press(); }
    [[nodiscard]] const Options& options() const { return m_options; }

private:
    static LRESULT CALLBACK events_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void run_posted();

    Options m_options;
    DWORD m_main_thread = 0;
    bool m_com_initialised = false;
    HWND m_events = nullptr;  // message-only window: posted work, hotkeys, the release timer
    Win32Hotkeys m_hotkeys;
    WebView2Loader m_webview2;
    std::wstring m_user_data_folder;
    std::mutex m_posted_mutex;
    std::deque<std::function<void()>> m_posted;
    int m_windows = 0;
    bool m_running = false;
};

// Shows a fatal start-up failure to the player (the program has no console).
void show_fatal_message(const std::string& text);

// Runs work on the main thread: now when called there, otherwise through the
// event loop.
void run_on_main(std::function<void()> work);

}  // namespace orvane::platform::win32
