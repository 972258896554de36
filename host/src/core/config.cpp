/*
 * Builds absolute page addresses, dropping leading slashes so that "/index.html" and "index.html"
 * agree.
 */
#include "core/config.hpp"

namespace orvane {

std::string page_url(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(k_page_origin);
    url += '/';
    url += path;
    return url;
}

}  // namespace orvane
