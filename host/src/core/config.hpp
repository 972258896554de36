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
    bool decorations = false;
    bool transparent = true;
    // Drawn by the system around the frameless window where the platform
    // lets the host ask for it; on X11 the window manager and compositor
    // decide alone.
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
    bool zoom_hotkeys_enabled = false;
};

struct SecurityConfig {
    // The start-up scripts install the global page API in every page.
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
