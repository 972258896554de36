#pragma once

// Which bridge operations the pages may use, and which addresses the URL
// opener may open. Built once into the application context; never changes.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct GrantEntry {
    std::string_view operation;
    bool local_pages_only = true;
    std::vector<std::string_view> window_patterns;
    std::vector<std::string_view> webview_patterns;
};

// Who is asking: the calling webview's window and label, and whether its page
// is one of ours (served from the page origin).
struct Caller {
    std::string window_label;
    std::string webview_label;
    bool local_page = false;
};

class Permissions {
public:
    Permissions();

    // The applying entry, or nullptr when the operation is refused.
    [[nodiscard]] const GrantEntry* is_granted(std::string_view operation, const Caller& caller) const;
    [[nodiscard]] bool url_in_scope(std::string_view url) const;
    [[nodiscard]] std::span<const GrantEntry> grants() const { return m_grants; }

private:
    std::vector<GrantEntry> m_grants;  // sorted by operation
    std::span<const std::string_view> m_url_scope;
};

// Glob match with '*' (any run) and '?' (one character).
bool glob_match(std::string_view pattern, std::string_view text);

// True when a page address belongs to the page origin.
bool is_page_origin(std::string_view url);

}  // namespace orvane
