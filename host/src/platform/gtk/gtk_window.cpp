#include "platform/gtk/gtk_window.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <functional>
#include <string_view>
#include <utility>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "platform/gtk/gtk_platform.hpp"
#include "platform/gtk/web_process_protocol.hpp"


namespace orvane::platform::gtk {
namespace {

constexpr const char* k_bridge_handler = "orvane";
constexpr const char* k_console_handler = "orvane_console";

// Width of the band along the outer edge in which a press resizes the
// frameless window instead of reaching the page.
constexpr double k_resize_band = 6.0;

// A move or resize counts as come to rest once no configure event has
// followed for this long (a drag sends one per step).
constexpr guint k_bounds_settle_ms = 400;

Rect scaled(const GdkRectangle& r, int scale) {
    return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// Test builds: how the console forwarder reaches the host's
// "orvane_console" handler (see console_forwarder_script).
constexpr std::string_view k_console_sender =
    "(() => { const handler = window.webkit?.messageHandlers?.orvane_console; "
    "return handler && handler.postMessage.bind(handler); })()";

struct ScriptReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// True when `uri` is the origin itself or an address below it.
bool in_origin(std::string_view uri, std::string_view origin) {
    if (uri.substr(0, origin.size()) != origin) {
        return false;
    }
    const std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

GdkWindowEdge edge_at(double x, double y, int width, int height, bool& found) {
    const bool left = x < k_resize_band;
    const bool right = x >= width - k_resize_band;
    const bool top = y < k_resize_band;
    const bool bottom = y >= height - k_resize_band;
    found = true;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    found = false;
    return GDK_WINDOW_EDGE_NORTH;
}

}  // namespace

void GtkOverlayWindow::assert_main_thread() const {
    assert(m_platform.on_main_thread() && "the window is used only on the event-loop thread");
}

GtkOverlayWindow::GtkOverlayWindow(GtkPlatform& platform, const WindowConfig& config, WebviewSetup setup)
    : m_platform(platform),
      m_config(config),
      m_setup(std::move(setup)),
      m_label(config.label),
      m_resizable(config.resizable),
      m_always_on_top(config.always_on_top) {}

Result<std::unique_ptr<GtkOverlayWindow>> GtkOverlayWindow::create(GtkPlatform& platform, WebKitWebContext* context,
                                                                   const WindowConfig& config, WebviewSetup setup) {
    std::unique_ptr<GtkOverlayWindow> window(new GtkOverlayWindow(platform, config, std::move(setup)));
    if (auto built = window->build(context); !built) {
        return built.error();
    }
    return window;
}

GtkOverlayWindow::~GtkOverlayWindow() {
    stop_bounds_timer();
    unwatch_active_window();
    m_alive.reset();
    m_connections.clear();
    if (m_view != nullptr) {
        g_signal_handlers_disconnect_by_data(m_view, this);
    }
    if (m_window != nullptr) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        gtk_widget_destroy(m_window);
        m_window = nullptr;
        m_platform.window_destroyed();
    }
}

Result<void> GtkOverlayWindow::build(WebKitWebContext* context) {
    build_window();
    if (auto made = build_webview(context); !made) {
        return made.error();
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    webkit_web_view_load_uri(m_view, m_setup.start_url.c_str());
    // Before the window takes the focus at start: the one that has it now is
    // where the focus goes back to.
    watch_active_window();
    if (m_config.visible) {
        gtk_widget_show_all(m_window);
        if (m_config.focus) {
            gtk_window_present(GTK_WINDOW(m_window));
            gtk_widget_grab_focus(GTK_WIDGET(m_view));
        }
    } else {
        gtk_widget_show(GTK_WIDGET(m_view));
    }
    return {};
}

void GtkOverlayWindow::build_window() {
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_config.title.c_str());
    gtk_window_set_decorated(window, m_config.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(window, m_config.always_on_top ? TRUE : FALSE);
    gtk_window_set_keep_below(window, m_config.always_on_bottom ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, m_config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, m_config.focusable ? TRUE : FALSE);
    gtk_window_set_default_size(window, m_config.width, m_config.height);
    if (m_config.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (m_config.maximized) {
        gtk_window_maximize(window);
    }
    if (m_config.fullscreen) {
        gtk_window_fullscreen(window);
    }
    if (m_config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(m_window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual != nullptr) {
            gtk_widget_set_visual(m_window, visual);
        }
        gtk_widget_set_app_paintable(m_window, TRUE);
    }
    const int side = m_setup.icon_size;
    if (side > 0 && m_setup.icon_rgba.size() == static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4U) {
        auto bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>(
            g_bytes_new(m_setup.icon_rgba.data(), m_setup.icon_rgba.size()), &g_bytes_unref);
        auto icon = adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4));
        gtk_window_set_icon(window, icon.get());
    }
    apply_size_limits();
    g_signal_connect(m_window, "destroy", G_CALLBACK(&GtkOverlayWindow::on_destroy), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(&GtkOverlayWindow::on_configure), this);
}

Result<void> GtkOverlayWindow::build_webview(WebKitWebContext* context) {
    m_content = adopt(webkit_user_content_manager_new());
    if (webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), k_bridge_handler,
                                                                               nullptr) == FALSE) {
        return make_error("platform", "could not register the page bridge's message handler");
    }
    m_connections.emplace_back(
        m_content.get(), g_signal_connect(m_content.get(), "script-message-with-reply-received::orvane",
                                          G_CALLBACK(&GtkOverlayWindow::on_script_message), this));
    if (m_setup.forward_console) {
        webkit_user_content_manager_register_script_message_handler(m_content.get(), k_console_handler);
        m_connections.emplace_back(
            m_content.get(), g_signal_connect(m_content.get(), "script-message-received::orvane_console",
                                              G_CALLBACK(&GtkOverlayWindow::on_console_message), this));
        add_user_script(console_forwarder_script(k_console_sender));
    }
    for (const auto& script : m_setup.startup_scripts) {
        add_user_script(script);
    }

    auto settings = adopt(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), m_setup.devtools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    // One page that stays loaded and plays no media: no back-forward cache,
    // and no WebGL, audio or media engines started for it.
    webkit_settings_set_enable_page_cache(settings.get(), FALSE);
    webkit_settings_set_enable_webgl(settings.get(), FALSE);
    webkit_settings_set_enable_webaudio(settings.get(), FALSE);
    webkit_settings_set_enable_media(settings.get(), FALSE);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              m_content.get(), "settings", settings.get(), nullptr));
    if (view == nullptr) {
        return make_error("platform", "could not create the webview");
    }
    m_view = WEBKIT_WEB_VIEW(view);
    if (m_config.transparent) {
        const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
        webkit_web_view_set_background_color(m_view, &clear);
    }
    // The view's handlers are cut with the view itself (on_destroy).
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkOverlayWindow::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkOverlayWindow::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkOverlayWindow::on_web_process_terminated),
                     this);
    if (!m_config.zoom_hotkeys_enabled) {
        g_signal_connect(view, "notify::zoom-level", G_CALLBACK(&GtkOverlayWindow::on_zoom_changed), this);
    }
    gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_MOTION_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkOverlayWindow::on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&GtkOverlayWindow::on_button_release), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(&GtkOverlayWindow::on_motion), this);
    return {};
}

void GtkOverlayWindow::add_user_script(const std::string& source) {
    // Only the top frame, and only pages of the page origin: a frame or a
    // page from elsewhere never gets the bridge's token.
    const std::string pattern = m_setup.origin + "/*";
    const std::array<const gchar*, 2> allow = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    webkit_user_content_manager_add_script(m_content.get(), script);
    webkit_user_script_unref(script);
}

void GtkOverlayWindow::apply_size_limits(std::optional<Size> pinned) {
    if (m_window == nullptr) {
        return;
    }
    GdkGeometry geometry{};
    auto hints = GDK_HINT_MIN_SIZE;
    if (m_resizable) {
        geometry.min_width = m_config.min_width;
        geometry.min_height = m_config.min_height;
    } else {
        // Pinned to the size it has now; GTK's own non-resizable mode would
        // fall back to the default size instead.
        int width = pinned ? pinned->width : 0;
        int height = pinned ? pinned->height : 0;
        if (!pinned) gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        geometry.min_width = geometry.max_width = width;
        geometry.min_height = geometry.max_height = height;
        hints = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, hints);
}

// --- Window operations ------------------------------------------------------

void GtkOverlayWindow::show() {
    assert_main_thread();
    if (m_window == nullptr) {
        return;
    }
    GtkWindow* window = GTK_WINDOW(m_window);
    // Some window managers place a re-mapped window afresh (openbox centres
    // it), so the geometry saved at hide is put back before and after mapping.
    if (m_saved_geometry && !gtk_widget_get_visible(m_window)) {
        gtk_window_move(window, m_saved_geometry->x, m_saved_geometry->y);
        gtk_window_resize(window, m_saved_geometry->width, m_saved_geometry->height);
        gtk_widget_show(m_window);
        gtk_window_move(window, m_saved_geometry->x, m_saved_geometry->y);
    } else {
        gtk_widget_show(m_window);
    }
    // Keep-above is a window-manager state that is dropped with the mapping.
    gtk_window_set_keep_above(window, m_always_on_top ? TRUE : FALSE);
}

void GtkOverlayWindow::hide() {
    assert_main_thread();
    if (m_window == nullptr || !gtk_widget_get_visible(m_window)) {
        return;
    }
    GdkRectangle geometry{};
    gtk_window_get_position(GTK_WINDOW(m_window), &geometry.x, &geometry.y);
    gtk_window_get_size(GTK_WINDOW(m_window), &geometry.width, &geometry.height);
    m_saved_geometry = geometry;
    m_press.reset();
    gtk_widget_hide(m_window);
}

Result<void> GtkOverlayWindow::set_focus() {
    assert_main_thread();
    if (m_window == nullptr) {
        return make_error("platform", "The window is closed");
    }
    if (!gtk_widget_get_visible(m_window)) {
        show();
    }
    // The window manager answers later, if at all: what it does with the
    // request is not known here.
    gtk_window_present_with_time(GTK_WINDOW(m_window), gtk_get_current_event_time());
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    return {};
}

void GtkOverlayWindow::close() {
    assert_main_thread();
    if (m_window == nullptr || m_close_pending) {
        return;
    }
    // The request usually comes from inside the webview's own message
    // handler; destroying the view there would pull it from under WebKit.
    m_close_pending = true;
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer widget) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(widget));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(m_window), g_object_unref);
}

void GtkOverlayWindow::set_resizable(bool resizable) {
    assert_main_thread();
    m_resizable = resizable;
    apply_size_limits();
}

Result<void> GtkOverlayWindow::start_dragging() {
    assert_main_thread();
    if (m_window == nullptr) {
        return make_error("platform", "The window is closed");
    }
    if (!m_press) {
        return make_error("platform", "start_dragging needs the primary mouse button held down on the window");
    }
    // The move itself begins once the pointer leaves the press's spot with the
    // button still down (on_motion). A move begun at once would hand the
    // pointer to the window manager even for a plain click, and the second
    // press of a double press, which asks to maximise, would never reach the
    // page.
    m_drag = m_press;
    return {};
}

void GtkOverlayWindow::toggle_maximize() {
    assert_main_thread();
    if (m_window == nullptr || !m_resizable) {
        return;
    }
    if (gtk_window_is_maximized(GTK_WINDOW(m_window)) != FALSE) {
        gtk_window_unmaximize(GTK_WINDOW(m_window));
    } else {
        gtk_window_maximize(GTK_WINDOW(m_window));
    }
}

// --- Glance mode ------------------------------------------------------------

namespace {

Display* x_display_of(GtkWidget* widget) {
    GdkDisplay* display = gtk_widget_get_display(widget);
    return GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

// The window manager's active window (_NET_ACTIVE_WINDOW), or 0.
::Window active_window(Display* display) {
    const Atom property = gdk_x11_get_xatom_by_name("_NET_ACTIVE_WINDOW");
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    ::Window active = 0;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &remaining, &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data != nullptr) {
        // Format 32 comes as longs, whatever the size of a long.
        active = static_cast<::Window>(*reinterpret_cast<const unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return active;
}

}  // namespace

Result<void> GtkOverlayWindow::set_click_through(bool click_through) {
    assert_main_thread();
    if (m_window == nullptr) {
        return make_error("platform", "The window is closed");
    }
    GtkWindow* window = GTK_WINDOW(m_window);
    if (click_through) {
        if (x_display_of(m_window) == nullptr ||
            gdk_display_supports_input_shapes(gtk_widget_get_display(m_window)) == FALSE) {
            return make_error("platform",
                              "Clicks cannot pass through the window here: the X server has no input shapes");
        }
        // An empty input region, not none: none means the whole window again.
        cairo_region_t* nothing = cairo_region_create();
        gtk_widget_input_shape_combine_region(m_window, nothing);
        cairo_region_destroy(nothing);
        // Clicks no longer reach it, and neither must the window manager's
        // focus, on a show either.
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
    } else {
        gtk_widget_input_shape_combine_region(m_window, nullptr);
        gtk_window_set_accept_focus(window, m_config.focusable ? TRUE : FALSE);
        gtk_window_set_focus_on_map(window, TRUE);
    }
    m_click_through = click_through;
    return {};
}

unsigned long GtkOverlayWindow::own_xid() const {
    GdkWindow* native = m_window != nullptr ? gtk_widget_get_window(m_window) : nullptr;
    return native != nullptr && GDK_IS_X11_WINDOW(native) ? GDK_WINDOW_XID(native) : 0;
}

void GtkOverlayWindow::watch_active_window() {
    Display* display = m_window != nullptr ? x_display_of(m_window) : nullptr;
    if (display == nullptr || m_watched_root != nullptr) {
        return;
    }
    m_watched_root = gdk_get_default_root_window();
    // Added to whatever this connection already hears from the root window.
    const ::Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, root, &attributes) != 0) {
        XSelectInput(display, root, attributes.your_event_mask | PropertyChangeMask);
    }
    gdk_window_add_filter(m_watched_root, &GtkOverlayWindow::on_root_event, this);
    note_active_window();
}

void GtkOverlayWindow::unwatch_active_window() {
    if (m_watched_root != nullptr) {
        gdk_window_remove_filter(m_watched_root, &GtkOverlayWindow::on_root_event, this);
        m_watched_root = nullptr;
    }
}

void GtkOverlayWindow::note_active_window() {
    Display* display = m_window != nullptr ? x_display_of(m_window) : nullptr;
    if (display == nullptr) {
        return;
    }
    const ::Window active = active_window(display);
    if (active != 0 && active != own_xid()) {
        m_previous_active = active;
    }
}

GdkFilterReturn GtkOverlayWindow::on_root_event(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type != PropertyNotify || event->xproperty.atom != gdk_x11_get_xatom_by_name("_NET_ACTIVE_WINDOW") ||
        self->m_active_check_pending) {
        return GDK_FILTER_CONTINUE;
    }
    // Read once the event is handled: a filter may run where the X
    // connection must not be asked anything.
    self->m_active_check_pending = true;
    auto* check = new std::function<void()>([self, alive = std::weak_ptr<bool>(self->m_alive)] {
        if (alive.expired()) {
            return;
        }
        self->m_active_check_pending = false;
        self->note_active_window();
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer work) -> gboolean {
            (*static_cast<std::function<void()>*>(work))();
            return G_SOURCE_REMOVE;
        },
        check, [](gpointer work) { delete static_cast<std::function<void()>*>(work); });
    return GDK_FILTER_CONTINUE;
}

bool GtkOverlayWindow::restore_previous_focus() {
    assert_main_thread();
    Display* display = m_window != nullptr ? x_display_of(m_window) : nullptr;
    if (display == nullptr || m_previous_active == 0 || !is_visible()) {
        return false;
    }
    const ::Window own = own_xid();
    if (active_window(display) != own && gtk_window_is_active(GTK_WINDOW(m_window)) == FALSE) {
        return false;  // the focus is elsewhere already: nothing of ours to give back
    }
    // The window may have gone meanwhile (the game ended).
    GdkDisplay* gdk_display = gtk_widget_get_display(m_window);
    XWindowAttributes attributes{};
    gdk_x11_display_error_trap_push(gdk_display);
    const Status found = XGetWindowAttributes(display, m_previous_active, &attributes);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0 || found == 0 || attributes.map_state != IsViewable) {
        return false;
    }
    // Asked of the window manager as a pager would (source 2): a request in
    // the player's name, which focus-stealing prevention lets through.
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = m_previous_active;
    request.xclient.message_type = gdk_x11_get_xatom_by_name("_NET_ACTIVE_WINDOW");
    request.xclient.format = 32;
    request.xclient.data.l[0] = 2;
    request.xclient.data.l[1] = static_cast<long>(gdk_x11_get_server_time(gtk_widget_get_window(m_window)));
    request.xclient.data.l[2] = static_cast<long>(own);
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &request);
    XFlush(display);
    return true;
}

// --- Queries ----------------------------------------------------------------

GdkWindowState GtkOverlayWindow::window_state() const {
    if (m_window == nullptr) {
        return static_cast<GdkWindowState>(0);
    }
    GdkWindow* native = gtk_widget_get_window(m_window);
    return native != nullptr ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

bool GtkOverlayWindow::is_visible() const { return m_window != nullptr && gtk_widget_get_visible(m_window) != FALSE; }

bool GtkOverlayWindow::is_focused() const {
    return m_window != nullptr && gtk_window_is_active(GTK_WINDOW(m_window)) != FALSE;
}

bool GtkOverlayWindow::is_maximized() const {
    return m_window != nullptr && gtk_window_is_maximized(GTK_WINDOW(m_window)) != FALSE;
}

bool GtkOverlayWindow::is_minimized() const { return (window_state() & GDK_WINDOW_STATE_ICONIFIED) != 0; }

bool GtkOverlayWindow::is_fullscreen() const { return (window_state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; }

bool GtkOverlayWindow::is_decorated() const {
    return m_window != nullptr && gtk_window_get_decorated(GTK_WINDOW(m_window)) != FALSE;
}

double GtkOverlayWindow::scale_factor() const {
    return m_window != nullptr ? static_cast<double>(gtk_widget_get_scale_factor(m_window)) : 1.0;
}

// Sizes and positions are in physical pixels, like the window system's own.
Size GtkOverlayWindow::inner_size() const {
    if (m_window == nullptr) {
        return {};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    const int scale = gtk_widget_get_scale_factor(m_window);
    return {width * scale, height * scale};
}

Size GtkOverlayWindow::outer_size() const {
    GdkWindow* native = m_window != nullptr ? gtk_widget_get_window(m_window) : nullptr;
    if (native == nullptr) {
        return inner_size();
    }
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    const int scale = gtk_widget_get_scale_factor(m_window);
    return {frame.width * scale, frame.height * scale};
}

Position GtkOverlayWindow::inner_position() const {
    GdkWindow* native = m_window != nullptr ? gtk_widget_get_window(m_window) : nullptr;
    if (native == nullptr) {
        return outer_position();
    }
    int x = 0;
    int y = 0;
    gdk_window_get_origin(native, &x, &y);
    const int scale = gtk_widget_get_scale_factor(m_window);
    return {x * scale, y * scale};
}

Position GtkOverlayWindow::outer_position() const {
    if (m_window == nullptr) {
        return {};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
    const int scale = gtk_widget_get_scale_factor(m_window);
    return {x * scale, y * scale};
}

std::vector<Monitor> GtkOverlayWindow::monitors() const {
    std::vector<Monitor> list;
    GdkDisplay* display = m_window != nullptr ? gtk_widget_get_display(m_window) : gdk_display_get_default();
    if (display == nullptr) {
        return list;
    }
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (monitor == nullptr) {
            continue;
        }
        const int scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle geometry{};
        gdk_monitor_get_geometry(monitor, &geometry);
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        // On X11 the model is the output's name ("DP-1"), which stays with the
        // connector; two alike are told apart by their order.
        const char* model = gdk_monitor_get_model(monitor);
        std::string name = model != nullptr && *model != '\0' ? model : "monitor " + std::to_string(i + 1);
        const auto same = std::count_if(list.begin(), list.end(), [&](const Monitor& m) {
            return m.name == name || m.name.starts_with(name + " (");
        });
        if (same > 0) name += " (" + std::to_string(same + 1) + ")";
        list.push_back(Monitor{std::move(name), scaled(geometry, scale), scaled(work, scale),
                               static_cast<double>(scale), gdk_monitor_is_primary(monitor) != FALSE});
    }
    return list;
}

void GtkOverlayWindow::set_outer_bounds(Rect bounds) {
    assert_main_thread();
    if (m_window == nullptr) {
        return;
    }
    GtkWindow* window = GTK_WINDOW(m_window);
    const int scale = std::max(1, gtk_widget_get_scale_factor(m_window));
    const GdkRectangle logical{bounds.x / scale, bounds.y / scale, std::max(1, bounds.width / scale),
                               std::max(1, bounds.height / scale)};
    if (gtk_window_is_maximized(window) != FALSE) {
        gtk_window_unmaximize(window);
    }
    // A locked size holds the new one from now on.
    if (!m_resizable) {
        apply_size_limits(Size{logical.width, logical.height});
    }
    gtk_window_move(window, logical.x, logical.y);
    gtk_window_resize(window, logical.width, logical.height);
    // Hidden, the window shows there (show() puts back the saved geometry).
    if (!gtk_widget_get_visible(m_window)) {
        m_saved_geometry = logical;
    }
}

void GtkOverlayWindow::set_bounds_listener(std::function<void()> listener) {
    assert_main_thread();
    m_bounds_listener = std::move(listener);
    if (!m_bounds_listener) {
        stop_bounds_timer();
    }
}

void GtkOverlayWindow::stop_bounds_timer() {
    if (m_bounds_timer != 0) {
        g_source_remove(m_bounds_timer);
        m_bounds_timer = 0;
    }
}

gboolean GtkOverlayWindow::on_configure(GtkWidget* /*widget*/, GdkEventConfigure* /*event*/, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    if (self->m_bounds_listener) {
        self->stop_bounds_timer();
        self->m_bounds_timer = g_timeout_add(k_bounds_settle_ms, &GtkOverlayWindow::on_bounds_settled, self);
    }
    return FALSE;
}

gboolean GtkOverlayWindow::on_bounds_settled(gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    self->m_bounds_timer = 0;
    if (self->m_bounds_listener && self->m_window != nullptr) {
        self->m_bounds_listener();
    }
    return G_SOURCE_REMOVE;
}

std::string GtkOverlayWindow::title() const {
    const char* text = m_window != nullptr ? gtk_window_get_title(GTK_WINDOW(m_window)) : nullptr;
    return text != nullptr ? text : m_config.title;
}

// --- Host to page -----------------------------------------------------------

void GtkOverlayWindow::send_channel_message(std::uint32_t channel_id, const Json& message) {
    deliver(channel_delivery_script(channel_id, message));
}

void GtkOverlayWindow::deliver(const std::string& script) {
    assert_main_thread();
    if (m_view == nullptr) {
        return;
    }
    if (!m_page_ready) {
        m_pending_deliveries.push_back(script);
        return;
    }
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// --- Memory -----------------------------------------------------------------

namespace {

using ReleaseDone = std::function<void(Result<Json>)>;

void release_answered(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<ReleaseDone> done(static_cast<ReleaseDone*>(data));
    GErrorSlot error;
    auto answer = adopt(webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
    if (!answer) {
        if (error.matches(WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) {
            (*done)(make_error("platform", "Memory cannot be released: the web process extension is not loaded"));
        } else {
            (*done)(make_error("platform", std::string("Memory could not be released: ") + error.message()));
        }
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(answer.get());
    if (parameters == nullptr || g_variant_is_of_type(parameters, G_VARIANT_TYPE(web_process::k_release_memory_answer)) == FALSE) {
        (*done)(make_error("platform", "Memory release: the web process gave an answer of another form"));
        return;
    }
    gboolean collected = FALSE;
    const gchar* why_not = nullptr;
    double heap_before = 0.0;
    double heap_after = 0.0;
    double milliseconds = 0.0;
    g_variant_get(parameters, web_process::k_release_memory_answer, &collected, &why_not, &heap_before, &heap_after,
                  &milliseconds);
    if (collected == FALSE) {
        (*done)(make_error("platform", std::string("Memory could not be released: ") + why_not));
        return;
    }
    (*done)(Json{{"collected", true}, {"heapBefore", heap_before}, {"heapAfter", heap_after}, {"ms", milliseconds}});
}

}  // namespace

void GtkOverlayWindow::release_memory(std::function<void(Result<Json>)> done) {
    assert_main_thread();
    if (m_view == nullptr) {
        done(make_error("platform", "The window is closed"));
        return;
    }
    // Answered by the host's extension in the page's web process
    // (web_process/extension.cpp); the task holds the view until then.
    webkit_web_view_send_message_to_page(m_view, webkit_user_message_new(web_process::k_release_memory, nullptr),
                                         nullptr, &release_answered, new ReleaseDone(std::move(done)));
}

// --- Signal handlers --------------------------------------------------------

gboolean GtkOverlayWindow::on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                             WebKitScriptMessageReply* script_reply, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    std::shared_ptr<WebKitScriptMessageReply> answer(webkit_script_message_reply_ref(script_reply),
                                                     ScriptReplyUnref{});
    std::shared_ptr<JSCContext> js(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), GObjectUnref{});
    std::weak_ptr<bool> alive = self->m_alive;

    Reply reply([answer, js, alive](Result<Json> result) {
        // Replies may be finished off the main thread; WebKit is only
        // touched on it.
        run_on_main([answer, js, alive, result = std::move(result)]() {
            if (alive.expired()) {
                return;  // the page is gone with its view
            }
            if (result.ok()) {
                const std::string text = result.value().dump(-1, ' ', false, Json::error_handler_t::replace);
                auto reply_value = adopt(jsc_value_new_from_json(js.get(), text.c_str()));
                webkit_script_message_reply_return_value(answer.get(), reply_value.get());
            } else {
                webkit_script_message_reply_return_error_message(answer.get(), result.error().message.c_str());
            }
        });
    });

    const GCharPtr json(jsc_value_to_json(value, 0));
    if (!json) {
        // Values that JSON cannot carry (undefined, cyclic objects) leave an
        // exception in the context.
        jsc_context_clear_exception(js.get());
        reply.reject("The bridge request is not a JSON value");
        return TRUE;
    }
    const gchar* uri = self->m_view != nullptr ? webkit_web_view_get_uri(self->m_view) : nullptr;
    if (self->m_setup.on_request) {
        try {
            self->m_setup.on_request(json.get(), uri != nullptr ? uri : "", std::move(reply));
        } catch (...) {
            // Nothing may unwind into WebKit's C frames; the reply, dropped
            // unanswered on the way out, has rejected the request.
        }
    }
    return TRUE;
}

void GtkOverlayWindow::on_console_message(WebKitUserContentManager* /*manager*/, WebKitJavascriptResult* result,
                                          gpointer /*data*/) {
    const GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    std::fprintf(stderr, "[page] %s\n", text ? text.get() : "");
    std::fflush(stderr);
}

bool GtkOverlayWindow::allowed_address(const char* uri) const {
    if (uri == nullptr) {
        return false;
    }
    const std::string_view address(uri);
    // Frames that a page of ours builds itself inherit its origin.
    return in_origin(address, m_setup.origin) || address == "about:blank" || address == "about:srcdoc";
}

gboolean GtkOverlayWindow::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The application has one window; links that ask for another open nothing.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    // Frame and page loads both arrive here. Only pages of the page origin
    // may run in the view: the bridge's message handler is reachable from
    // every frame, and the signal does not say which frame posted.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!self->allowed_address(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void GtkOverlayWindow::on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    // The new document has replaced the old one: channels of the old page
    // are gone. Scripts evaluated from now on run after the start-up scripts.
    if (self->m_setup.on_page_changed) {
        self->m_setup.on_page_changed();
    }
    self->m_page_ready = true;
    auto pending = std::exchange(self->m_pending_deliveries, {});
    for (const auto& script : pending) {
        self->deliver(script);
    }
}

void GtkOverlayWindow::on_web_process_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    self->m_page_ready = false;
    self->m_pending_deliveries.clear();
    // One that the host ended stays ended.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->m_setup.on_page_crashed) {
        return;
    }
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "it crashed";
    const auto delay = self->m_setup.on_page_crashed(why);
    if (!delay) {
        return;
    }
    // A crashed page comes back after the delay; the reload is dropped with the window.
    std::weak_ptr<bool> alive = self->m_alive;
    auto* reload = new std::function<void()>([self, alive] {
        if (!alive.expired() && self->m_view != nullptr) {
            webkit_web_view_load_uri(self->m_view, self->m_setup.start_url.c_str());
        }
    });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay->count()),
        [](gpointer work) -> gboolean {
            (*static_cast<std::function<void()>*>(work))();
            return G_SOURCE_REMOVE;
        },
        reload, [](gpointer work) { delete static_cast<std::function<void()>*>(work); });
}

void GtkOverlayWindow::on_zoom_changed(GObject* view, GParamSpec* /*pspec*/, gpointer /*data*/) {
    // Zoom controls are off: whatever zoomed the page (keys, wheel, pinch),
    // it goes back to its own size.
    auto* web_view = WEBKIT_WEB_VIEW(view);
    if (webkit_web_view_get_zoom_level(web_view) != 1.0) {
        webkit_web_view_set_zoom_level(web_view, 1.0);
    }
}

gboolean GtkOverlayWindow::on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) {
        return FALSE;
    }
    const auto x_root = static_cast<int>(event->x_root);
    const auto y_root = static_cast<int>(event->y_root);
    if (self->m_resizable && self->m_window != nullptr && !self->is_maximized()) {
        bool on_edge = false;
        const GdkWindowEdge edge = edge_at(event->x, event->y, gtk_widget_get_allocated_width(widget),
                                           gtk_widget_get_allocated_height(widget), on_edge);
        if (on_edge) {
            self->m_press.reset();
            gtk_window_begin_resize_drag(GTK_WINDOW(self->m_window), edge, GDK_BUTTON_PRIMARY, x_root, y_root,
                                         event->time);
            return TRUE;
        }
    }
    // Remembered for the page's drag handler, whose request comes a moment later.
    self->m_press = Press{event->button, x_root, y_root, event->time};
    return FALSE;
}

gboolean GtkOverlayWindow::on_button_release(GtkWidget* /*widget*/, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    if (event->button == GDK_BUTTON_PRIMARY) {
        self->m_press.reset();
        self->m_drag.reset();
    }
    return FALSE;
}

gboolean GtkOverlayWindow::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    if (!self->m_drag || self->m_window == nullptr) return FALSE;
    if ((event->state & GDK_BUTTON1_MASK) == 0) {
        self->m_drag.reset();
        return FALSE;
    }
    gint threshold = 8;
    g_object_get(gtk_widget_get_settings(widget), "gtk-dnd-drag-threshold", &threshold, nullptr);
    const Press press = *self->m_drag;
    const double dx = event->x_root - press.x_root;
    const double dy = event->y_root - press.y_root;
    if (dx * dx + dy * dy < static_cast<double>(threshold * threshold)) return FALSE;
    // The window manager takes the pointer from here, so the release never
    // reaches the view: the press is used up now. Starting from the press's
    // spot keeps that spot under the pointer.
    self->m_drag.reset();
    self->m_press.reset();
    gtk_window_begin_move_drag(GTK_WINDOW(self->m_window), static_cast<gint>(press.button), press.x_root,
                               press.y_root, event->time);
    return FALSE;
}

void GtkOverlayWindow::on_destroy(GtkWidget* /*widget*/, gpointer data) {
    auto* self = static_cast<GtkOverlayWindow*>(data);
    self->stop_bounds_timer();
    self->unwatch_active_window();
    // Pending replies now only drop their requests.
    self->m_alive.reset();
    self->m_connections.clear();
    if (self->m_view != nullptr) {
        g_signal_handlers_disconnect_by_data(self->m_view, self);
    }
    self->m_window = nullptr;
    self->m_view = nullptr;
    self->m_pending_deliveries.clear();
    self->m_platform.window_destroyed();
}

}  // namespace orvane::platform::gtk
