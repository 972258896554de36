#pragma once

// Who the application is and its one window, fixed at build time.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::string_view k_product_name = "orvane-overlay";
inline constexpr std::string_view k_identifier = "com.tarnwick.orvane-overlay";
inline constexpr std::string_view k_version = "0.1.4";

// The page scheme and its one origin. Local storage (settings, the signed-in
// session) belongs to this origin, so it must never change between runs or
// builds.
inline constexpr std::string_view k_page_scheme = "orvane";
inline constexpr std::string_view k_page_origin = "orvane://localhost";

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = std::string(k_product_name);
    int width = 400;
    int height = 500;
    int min_width = 260;
    int min_height = 220;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = false;
    bool transparent = true;
    bool shadow = true;
    bool always_on_top = true;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool center = true;
    bool content_protected = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool create_at_start = true;
};

struct SecurityConfig {
    // No content security policy: pages are served exactly as stored.
    bool send_csp = false;
    bool freeze_prototype = false;
    bool global_page_api = true;
};

struct PackageInfo {
    std::string name = std::string(k_product_name);
    std::string version = std::string(k_version);
};

struct AppConfig {
    std::string product_name = std::string(k_product_name);
    std::string identifier = std::string(k_identifier);
    std::string version = std::string(k_version);
    WindowConfig window;
    SecurityConfig security;
};

// The absolute address of a page of the page origin, e.g. "index.html" ->
// "orvane://localhost/index.html".
std::string page_url(std::string_view path);

}  // namespace orvane
