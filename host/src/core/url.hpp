#pragma once

// Addresses as the host reads them. Every address that a page hands to the
// host (one to open, the page's own) is read here first; one that a URL
// parser would refuse (a port out of range, a host that is no host) reaches
// no handler, whichever backend runs.

#include <optional>
#include <string_view>

namespace orvane {

// The parts of an absolute address, as written (views into the text).
struct Url {
    std::string_view scheme;
    bool has_authority = false;  // "scheme://…"
    std::string_view userinfo;
    std::string_view host;  // "[…]" for an IPv6 address
    std::string_view port;  // digits, or empty
    std::string_view path;
    std::optional<std::string_view> query;     // after "?"
    std::optional<std::string_view> fragment;  // after "#"
};

// The parts of `text`, or nothing when it is not a valid absolute address:
// no scheme, a character that a serialised address never holds (controls,
// spaces, bytes from 0x80 up, backslashes), a port that is not a number up
// to 65535, an IP address out of form, or a host that the web's URL
// parser refuses (for http and https: an empty one, or one holding a
// character that no host name may hold).
std::optional<Url> parse_url(std::string_view text);

}  // namespace orvane
