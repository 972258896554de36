#pragma once

// The overlay window: a frameless, transparent, always-on-top GtkWindow that
// holds one WebKitWebView, and the webview's side of the page bridge.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/platform.hpp"
#include "platform/gtk/gobject.hpp"

namespace orvane::platform::gtk {

class GtkPlatform;

class GtkOverlayWindow final : public Window {
public:
    static Result<std::unique_ptr<GtkOverlayWindow>> create(GtkPlatform& platform, WebKitWebContext* context,
                                                            const WindowConfig& config, WebviewSetup setup);
    ~GtkOverlayWindow() override;

    [[nodiscard]] std::string label() const override { return m_label; }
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
    [[nodiscard]] bool is_fullscreen() const override;
    [[nodiscard]] bool is_decorated() const override;
    [[nodiscard]] bool is_always_on_top() const override { return m_always_on_top; }
    [[nodiscard]] Size inner_size() const override;
    [[nodiscard]] Size outer_size() const override;
    [[nodiscard]] Position inner_position() const override;
    [[nodiscard]] Position outer_position() const override;
    [[nodiscard]] double scale_factor() const override;
    [[nodiscard]] std::string title() const override;
    [[nodiscard]] std::vector<Monitor> monitors() const override;
    void set_outer_bounds(Rect bounds) override;
    void set_bounds_listener(std::function<void()> listener) override;

    void send_channel_message(std::uint32_t channel_id, const Json& message) override;
    void release_memory(std::function<void(Result<Json>)> done) override;

private:
    GtkOverlayWindow(GtkPlatform& platform, const WindowConfig& config, WebviewSetup setup);

    void assert_main_thread() const;
    Result<void> build(WebKitWebContext* context);
    void build_window();
    Result<void> build_webview(WebKitWebContext* context);
    void add_user_script(const std::string& source);
    // `pinned`: while not resizable, the size to hold (else the current one).
    void apply_size_limits(std::optional<Size> pinned = std::nullopt);
    void stop_bounds_timer();
    void deliver(const std::string& script);
    [[nodiscard]] bool allowed_address(const char* uri) const;
    [[nodiscard]] GdkWindowState window_state() const;
    // Follows the window manager's active window, to know which one had the
    // focus before this one (X11 with an EWMH window manager only).
    void watch_active_window();
    void unwatch_active_window();
    void note_active_window();
    [[nodiscard]] unsigned long own_xid() const;
    static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    // Signal handlers.
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static void on_console_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    static void on_zoom_changed(GObject* view, GParamSpec* pspec, gpointer self);
    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
    static gboolean on_bounds_settled(gpointer self);

    struct Press {
        guint button = 0;
        int x_root = 0;
        int y_root = 0;
        guint32 time = 0;
    };

    GtkPlatform& m_platform;
    WindowConfig m_config;
    WebviewSetup m_setup;
    std::string m_label;

    GtkWidget* m_window = nullptr;  // owned by GTK's toplevel list; null once destroyed
    WebKitWebView* m_view = nullptr;  // owned by m_window
    GObjectPtr<WebKitUserContentManager> m_content;
    std::vector<SignalConnection> m_connections;

    // Replies hold this; once the webview is gone they only drop their request.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    bool m_resizable = true;
    bool m_always_on_top = true;
    bool m_click_through = false;
    bool m_active_check_pending = false;
    GdkWindow* m_watched_root = nullptr;  // owned by GDK; non-null while on_root_event is installed
    unsigned long m_previous_active = 0;   // the last other window the window manager made active (an XID)
    bool m_page_ready = false;
    bool m_close_pending = false;
    std::vector<std::string> m_pending_deliveries;
    std::optional<Press> m_press;  // the primary-button press still held, if any
    std::optional<Press> m_drag;   // the press the page asked to move the window with
    std::optional<GdkRectangle> m_saved_geometry;  // position and size at the last hide
    std::function<void()> m_bounds_listener;      // told once a move or resize has come to rest
    guint m_bounds_timer = 0;                     // the pause after the latest configure event
};

}  // namespace orvane::platform::gtk
