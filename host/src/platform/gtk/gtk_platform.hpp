#pragma once

// The Linux backend: GTK 3 for the window and the event loop, WebKitGTK 4.1
// for the webview, X11 for global hotkeys, GIO for the URL opener.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "core/platform.hpp"
#include "platform/gtk/gobject.hpp"
#include "platform/gtk/x11_hotkeys.hpp"
#include "platform/thread.hpp"

namespace orvane::platform::gtk {

class GtkPlatform final : public Platform {
public:
    GtkPlatform() = default;
    ~GtkPlatform() override;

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

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

private:
    static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
    Result<void> register_scheme(const std::string& scheme, const std::function<SchemeResponse(const std::string&)>& serve);

    GObjectPtr<WebKitWebContext> m_context;
    std::map<std::string, std::function<SchemeResponse(const std::string&)>, std::less<>> m_schemes;
    X11Hotkeys m_hotkeys;
    std::thread::id m_main_thread;
    int m_windows = 0;
    bool m_running = false;
};

// Runs work on the main thread: now when called there, otherwise through
// the event loop.
void run_on_main(std::function<void()> work);

}  // namespace orvane::platform::gtk
