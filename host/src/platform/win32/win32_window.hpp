#pragma once

// The overlay window: a frameless, transparent, always-on-top popup with the
// system's shadow and resize band, holding one WebView2 controller, and the
// webview's side of the page bridge.

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/win32_visual.hpp"

namespace orvane::platform::win32 {

class Win32Platform;

// Registers the overlay window's class once (icon from the resources).
Result<void> register_window_class();

class Win32Window final : public Window {
public:
    static Result<std::unique_ptr<Win32Window>> create(Win32Platform& platform, const WindowConfig& config,
                                                       WebviewSetup setup);
    ~Win32Window() override;

    [[nodiscard]] std::string label() const override { return m_config.label; }
    void show() override;
    void hide() override;
    Result<void> set_focus() override;
    void close() override;
    void set_resizable(bool resizable) override;
    Result<void> start_dragging() override;
    void toggle_maximize() override;
    Result<void> set_click_through(bool click_through) override;
    [[nodiscard]] bool is_click_through() const override { return m_click_through; }
    bool restore_previous_focus() override;

    [[nodiscard]] bool is_visible() const override;
    [[nodiscard]] bool is_focused() const override;
    [[nodiscard]] bool is_resizable() const override { return m_resizable; }
    [[nodiscard]] bool is_maximized() const override;
    [[nodiscard]] bool is_minimized() const override;
    [[nodiscard]] bool is_fullscreen() const override { return false; }
    [[nodiscard]] bool is_decorated() const override { return false; }
    [[nodiscard]] bool is_always_on_top() const override;
    [[nodiscard]] Size inner_size() const override;
    [[nodiscard]] Size outer_size() const override;
    [[nodiscard]] Position inner_position() const override;
    [[nodiscard]] Position outer_position() const override;
    [[nodiscard]] double scale_factor() const override { return static_cast<double>(m_dpi) / USER_DEFAULT_SCREEN_DPI; }
    [[nodiscard]] std::string title() const override;
    [[nodiscard]] std::vector<Monitor> monitors() const override;
    void set_outer_bounds(Rect bounds) override;
    void set_bounds_listener(std::function<void()> listener) override;

    void send_channel_message(std::uint32_t channel_id, const Json& message) override;
    void release_memory(std::function<void(Result<Json>)> done) override;

    // Width (logical pixels) of the invisible band around the page in which a
    // press resizes the window (the page's area, the inner size, lies inside it).
    static constexpr int k_resize_band = 6;

    // The window class's procedure.
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

private:
    Win32Window(Win32Platform& platform, const WindowConfig& config, WebviewSetup setup);

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

    void assert_main_thread() const;
    Result<void> build_window();
    Result<void> build_webview();
    Result<void> configure_webview();
    Result<void> add_startup_script(const std::string& source);
    void add_event_handlers();
    [[nodiscard]] RECT page_rect() const;
    void layout();
    [[nodiscard]] int band() const;
    [[nodiscard]] int physical(int logical) const;  // logical pixels in the monitor's
    LRESULT hit_test(LPARAM lparam) const;
    void on_message_received(ICoreWebView2WebMessageReceivedEventArgs* args);
    void on_resource_requested(ICoreWebView2WebResourceRequestedEventArgs* args);
    void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    void on_content_loading(ICoreWebView2ContentLoadingEventArgs* args);
    void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    // True while a navigation of the top document that the host let start
    // has not yet put its document in or ended: the page still shown is on
    // its way out.
    [[nodiscard]] bool page_replacing() const { return !m_navigations.empty(); }
    // The page's document is gone or not ours: nothing more reaches it.
    void leave_document();
    // Shows the webview unless the window is minimised or the page is
    // still (re)loading.
    void update_webview_visibility();
    [[nodiscard]] bool allowed_address(const std::string& url, bool frame) const;
    void deliver(const std::string& script);
    void poll_drag();
    // The page is gone (its renderer crashed) or the whole webview is (the
    // browser process exited): the core's crash hook decides when it comes back.
    void page_lost(bool browser_gone, const char* reason);
    void reload_page();
    void destroyed();
    // The window that had the focus before this one took it (win32_glance.cpp).
    void note_previous_foreground(HWND previous);
    // Asks Windows for the foreground; false when it refused.
    bool bring_forward(std::string_view asker);
    // Pointer input over the page, handed to the webview (win32_pointer.cpp);
    // false for messages that are not pointer input.
    bool forward_pointer(UINT message, WPARAM wparam, LPARAM lparam);
    bool set_page_cursor(LPARAM lparam);

    Win32Platform& m_platform;
    WindowConfig m_config;
    WebviewSetup m_setup;
    HWND m_window = nullptr;  // null once destroyed
    HICON m_small_icon = nullptr;

    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2CompositionController> m_composition;  // the same controller, for input
    ComPtr<ICoreWebView2> m_view;
    VisualHost m_visual;

    // Replies hold this; once the window is gone they only drop their request.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // Counts page loads: answers meant for a page that was left are dropped.
    std::uint64_t m_page_generation = 0;

    // Top-document navigations that the host let start, oldest first, until
    // their document comes in (ContentLoading) or they end. Several may be
    // under way at once: a second one starts before the first has ended.
    std::vector<std::uint64_t> m_navigations;
    // The navigation whose document is shown; 0 when that document is not
    // one the host let in (or there is none).
    std::uint64_t m_document_navigation = 0;

    bool m_resizable = true;
    bool m_page_ready = false;
    bool m_close_pending = false;
    bool m_recreate_webview = false;      // the next reload makes the webview anew
    bool m_webview_hidden = false;        // while minimised
    bool m_page_loading = true;           // the webview stays hidden until the page has loaded
    std::optional<bool> m_webview_shown;  // what the controller was last told
    bool m_pointer_tracked = false;       // a leave is reported when the pointer goes
    UINT m_pointer_buttons = 0;           // buttons pressed over the page (the capture is held)
    bool m_move_loop = false;             // the system's move or size loop runs
    bool m_sizing = false;                // ... and it may change the size
    bool m_loop_maximizable = false;      // the maximise box was on when it began
    std::vector<std::string> m_pending_deliveries;
    std::optional<POINT> m_drag_from;             // where the press that asked to move the window was
    SIZE m_locked_size{};                         // the outer size pinned while not resizable
    UINT m_locked_dpi = USER_DEFAULT_SCREEN_DPI;  // the monitor's DPI when it was pinned
    UINT m_dpi = USER_DEFAULT_SCREEN_DPI;         // of the monitor the window is on
    bool m_click_through = false;
    LONG_PTR m_glance_styles = 0;  // the extended styles that click-through added
    HWND m_previous_foreground = nullptr;
    std::function<void()> m_bounds_listener;  // told once a move or resize has come to rest
};

}  // namespace orvane::platform::win32
