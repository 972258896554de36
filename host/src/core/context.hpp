#pragma once

// The application context: everything fixed at build time, built once at
// start-up and read-only afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/page_store.hpp"
#include "core/permissions.hpp"
#include "core/result.hpp"

namespace orvane {

inline constexpr int k_window_icon_size = 16;
inline constexpr std::size_t k_window_icon_bytes = std::size_t{16} * 16 * 4;

struct AppContext {
    AppConfig config;
    Permissions permissions;
    PageStore pages{embedded_pages()};
    std::vector<std::uint8_t> window_icon;  // 16x16 RGBA
    PackageInfo package;
    // The global page API: the host's page interface, then the global-shortcut
    // service's and the URL opener's (all three live in one script here).
    std::vector<std::string_view> page_api_scripts;
};

// Checks what the build embedded (the start page, the icon, the scripts)
// and assembles the context.
Result<AppContext> build_context();
Result<AppContext> build_context(EmbeddedPages pages, std::string_view icon_rgba);

}  // namespace orvane
