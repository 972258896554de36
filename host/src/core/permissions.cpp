#include "core/permissions.hpp"

#include <algorithm>
#include <array>

#include "core/config.hpp"
#include "core/url.hpp"

namespace orvane {
namespace {

// Every operation that the overlay window's local pages may use: the ones the
// pages call, plus each service's standard read-only and housekeeping set.
// Anything else, e.g. resizing or moving the window freely from script, is
// refused; the one way to place it (set_bounds) puts it on screen whatever
// the page asks.
constexpr std::array<std::string_view, 107> k_granted_operations = {
    // window: actions
    "window.close", "window.hide", "window.show", "window.set_focus", "window.set_resizable",
    "window.start_dragging", "window.toggle_maximize",
    // glance mode: clicks pass through the window, and the focus goes back to the game
    "window.set_click_through", "window.restore_previous_focus",
    // the window's place, remembered by the page per monitor: put back at
    // start (always on screen) and reported after every move or resize
    "window.set_bounds", "window.watch_bounds",
    // window: queries
    "window.get_all_windows", "window.scale_factor", "window.inner_position", "window.outer_position",
    "window.inner_size", "window.outer_size", "window.title", "window.theme", "window.current_monitor",
    "window.primary_monitor", "window.monitor_from_point", "window.available_monitors", "window.cursor_position",
    "window.is_visible", "window.is_focused", "window.is_enabled", "window.is_decorated", "window.is_resizable",
    "window.is_maximizable", "window.is_minimizable", "window.is_closable", "window.is_maximized",
    "window.is_minimized", "window.is_fullscreen", "window.is_always_on_top",
    "window.is_click_through",
    // global-shortcut service
    "global_shortcut.register", "global_shortcut.unregister", "global_shortcut.unregister_all",
    "global_shortcut.is_registered", "global_shortcut.rebind",
    // URL opener
    "opener.open_url", "opener.reveal_item_in_dir",
    // webview
    "webview.get_all_webviews", "webview.webview_position", "webview.webview_size", "webview.toggle_devtools",
    // the page gives its webview a quiet moment to give memory back
    "webview.release_memory",
    // application
    "app.name", "app.version", "app.identifier", "app.bundle_type", "app.platform_version", "app.add_listener",
    "app.remove_listener",
    // events
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // paths
    "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
    "path.basename", "path.is_absolute",
    // images
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // menus
    "menu.new", "menu.get", "menu.items", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
    "menu.remove_at", "menu.popup", "menu.create_default", "menu.set_as_app_menu", "menu.set_as_window_menu",
    "menu.set_as_help_menu", "menu.set_as_windows_menu", "menu.text", "menu.set_text", "menu.is_enabled",
    "menu.set_enabled", "menu.is_checked", "menu.set_checked", "menu.set_accelerator", "menu.set_icon",
    // tray
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_menu", "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path", "tray.set_title",
    "tray.set_tooltip", "tray.set_visible",
    // resources
    "resources.close",
};

constexpr std::array<std::string_view, 4> k_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};

// Characters that never belong in an address handed to the system opener.
// Bytes from 0x80 up (and with them every bidirectional control character,
// which could make an address read as another one) must come percent-encoded,
// and host names in punycode.
bool has_forbidden_characters(std::string_view url) {
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '`';
    });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query parameter's name as a mail program reads it: percent-decoded, in
// lower case.
std::string parameter_name(std::string_view text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                c = static_cast<char>(high * 16 + low);
                i += 2;
            }
        }
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return name;
}

// Mail programs attach the files that these parameters name to the new
// message: a page must never be able to send the player's files away.
constexpr std::array<std::string_view, 3> k_mail_file_parameters = {"attach", "attachment", "file"};

bool mail_names_a_file(std::string_view url) {
    const auto query = url.find('?');
    if (query == std::string_view::npos) return false;
    std::string_view rest = url.substr(query + 1);
    while (!rest.empty()) {
        const auto end = rest.find('&');
        const std::string_view parameter = rest.substr(0, end);
        const std::string name = parameter_name(parameter.substr(0, parameter.find('=')));
        if (std::find(k_mail_file_parameters.begin(), k_mail_file_parameters.end(), name) !=
            k_mail_file_parameters.end()) {
            return true;
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_page_origin(std::string_view url) {
    const std::string_view origin = k_page_origin;
    if (!url.starts_with(origin) || !parse_url(url)) return false;
    return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
           url[origin.size()] == '#';
}

Permissions::Permissions() : m_url_scope(k_url_scope) {
    m_grants.reserve(k_granted_operations.size());
    for (std::string_view operation : k_granted_operations) {
        m_grants.push_back(GrantEntry{operation, true, {"main"}, {}});
    }
    std::sort(m_grants.begin(), m_grants.end(),
              [](const GrantEntry& a, const GrantEntry& b) { return a.operation < b.operation; });
}

const GrantEntry* Permissions::is_granted(std::string_view operation, const Caller& caller) const {
    const auto it = std::lower_bound(m_grants.begin(), m_grants.end(), operation,
                                     [](const GrantEntry& entry, std::string_view op) { return entry.operation < op; });
    if (it == m_grants.end() || it->operation != operation) return nullptr;
    if (it->local_pages_only && !caller.local_page) return nullptr;
    const bool window_matches = std::any_of(it->window_patterns.begin(), it->window_patterns.end(),
                                            [&](std::string_view p) { return glob_match(p, caller.window_label); });
    const bool webview_matches = std::any_of(it->webview_patterns.begin(), it->webview_patterns.end(),
                                             [&](std::string_view p) { return glob_match(p, caller.webview_label); });
    return window_matches || webview_matches ? &*it : nullptr;
}

bool Permissions::url_in_scope(std::string_view url) const {
    if (url.empty() || url.size() > 8192 || has_forbidden_characters(url)) return false;
    // Not an address at all ("https://" alone, "http:///etc", a port past
    // 65535): the system's handler would have to guess what is meant.
    const auto parsed = parse_url(url);
    if (!parsed) return false;
    const bool matches = std::any_of(m_url_scope.begin(), m_url_scope.end(),
                                     [&](std::string_view pattern) { return glob_match(pattern, url); });
    if (!matches) return false;
    if (parsed->scheme == "mailto" && mail_names_a_file(url)) return false;
    return url.size() > parsed->scheme.size() + 1;  // "mailto:" alone names no one
}

}  // namespace orvane
