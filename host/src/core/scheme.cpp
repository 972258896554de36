#include "core/scheme.hpp"

#include <array>

#include "core/config.hpp"
#include "core/permissions.hpp"

namespace orvane {
namespace {

struct ContentType {
    std::string_view extension;
    std::string_view mime;
};

constexpr std::array k_content_types = {
    ContentType{".html", "text/html"},
    ContentType{".css", "text/css"},
    ContentType{".js", "text/javascript"},
    ContentType{".mjs", "text/javascript"},
    ContentType{".json", "application/json"},
    ContentType{".svg", "image/svg+xml"},
    ContentType{".png", "image/png"},
    ContentType{".ico", "image/x-icon"},
    ContentType{".woff2", "font/woff2"},
    ContentType{".txt", "text/plain"},
};

// A "://" after the first "/", "?" or "#" belongs to the path, query or
// fragment.
bool is_whole_address(std::string_view uri_or_path) {
    const auto scheme_end = uri_or_path.find("://");
    return scheme_end != std::string_view::npos && scheme_end < uri_or_path.find_first_of("/?#");
}

}  // namespace

std::string page_key_for(std::string_view uri_or_path) {
    std::string_view path = uri_or_path;
    // Strip "scheme://host" when a whole address is given.
    if (is_whole_address(path)) {
        path.remove_prefix(path.find("://") + 3);
        const auto path_start = path.find_first_of("/?#");
        path = path_start == std::string_view::npos ? std::string_view{} : path.substr(path_start);
    }
    if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
    if (path.empty() || path == "/") return "/index.html";
    std::string key(path);
    if (key.front() != '/') key.insert(key.begin(), '/');
    return key;
}

std::string_view content_type_for(std::string_view key) {
    for (const auto& type : k_content_types) {
        if (key.ends_with(type.extension)) return type.mime;
    }
    return "application/octet-stream";
}

SchemeResponse serve(const PageStore& store, std::string_view uri_or_path) {
    // A whole address names a page file only as a valid address of the page
    // origin: not with another host, nor with a port (in range or not).
    if (is_whole_address(uri_or_path) && !is_page_origin(uri_or_path)) return SchemeResponse{{}, "text/plain", 404};
    // Keys are looked up exactly as written: "/../x" or "/%2e%2e/x" name no
    // page file, and nothing is ever read from disk.
    const std::string key = page_key_for(uri_or_path);
    auto body = store.read(key);
    if (!body) return SchemeResponse{{}, "text/plain", body.error().code == "not_found" ? 404 : 500};
    return SchemeResponse{std::move(body.value()), std::string(content_type_for(key)), 200};
}

}  // namespace orvane
