/*
 * Assembles the application context from embedded pages and icon pixels, stopping with an error if
 * the start page is absent or the icon has the wrong size.
 */
#include "core/context.hpp"

#include "core/resources.hpp"

namespace orvane {

Result<AppContext> build_context(EmbeddedPages pages, std::string_view icon_rgba) {
    AppContext context;
    context.pages = PageStore(pages);
    // Store keys start with a slash and the configured url does not, so "index.html" is looked up
    // as "/index.html".
    const std::string start_key = "/" + context.config.window.url;
    if (context.pages.find(start_key) == nullptr) {
        return make_error("context", "the embedded pages have no " + start_key);
    }
    if (icon_rgba.size() != k_window_icon_bytes) {
        return make_error("context", "the window icon is " + std::to_string(icon_rgba.size()) + " bytes, expected " +
                                         std::to_string(k_window_icon_bytes));
    }
    context.window_icon.assign(icon_rgba.begin(), icon_rgba.end());
    if (context.config.security.global_page_api) context.page_api_scripts.push_back(page_api_script());
    return context;
}

Result<AppContext> build_context() { return build_context(embedded_pages(), window_icon_rgba()); }

}  // namespace orvane
