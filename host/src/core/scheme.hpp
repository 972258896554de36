#pragma once

// The page scheme: answers the webview's requests from the page store.

#include <string>
#include <string_view>

#include "core/page_store.hpp"

namespace orvane {

struct SchemeResponse {
    std::string body;
    std::string mime;
    int status = 200;
};

// The key that a request address selects: "orvane://localhost/a/b.js?x#y" and
// "/a/b.js" both give "/a/b.js"; the empty path and "/" give "/index.html".
std::string page_key_for(std::string_view uri_or_path);

std::string_view content_type_for(std::string_view key);

SchemeResponse serve(const PageStore& store, std::string_view uri_or_path);

}  // namespace orvane
