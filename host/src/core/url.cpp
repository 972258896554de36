/*
 * Splits an address into its parts and returns nothing when a part is malformed, where a browser
 * might repair it. parse_url first checks the characters and the scheme, then cuts off fragment,
 * query and path, and last takes the authority apart. The host check depends on its form: brackets
 * need a valid IPv6 address, and web schemes need a domain or IPv4 address. The helpers keep no
 * state and only judge or convert the text they are given.
 */
#include "core/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything but a hex digit. ipv4_number relies on this and compares the value with
// its base, so '8' is refused in an octal part.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_hex(char c) { return hex_value(c) >= 0; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The schemes whose addresses always name a host (the web's special schemes,
// less file:, whose host may be empty).
constexpr std::array<std::string_view, 5> k_host_schemes = {"http", "https", "ws", "wss", "ftp"};

// What no host may hold; a domain (the host of an address of those schemes)
// may hold no percent sign either once its escapes are undone.
constexpr std::string_view k_forbidden_in_host = "#/:<>?@[\\]^|";

// Applied to the decoded name, so a percent sign here comes from a double escape: "%2541" decodes
// to "%41" and is refused.
bool forbidden_in_domain(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7f || c == '%' || k_forbidden_in_host.find(c) != std::string_view::npos;
}

// One part of a dotted IPv4 address as the URL standard reads it: decimal,
// octal after a leading 0, or hexadecimal after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned base = 10;
    // The 0x test comes before the test for a leading 0, which would match too. "10" gives 10,
    // "010" gives 8 and "0x10" gives 16; a bare "0x" leaves no digits and reads as 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
        if (value > 0xffffffffULL) return std::nullopt;  // past any address
    }
    return value;
}

// A domain whose last label is a number is an IPv4 address, or no host.
bool ends_in_number(std::string_view domain) {
    if (domain.ends_with('.')) domain.remove_suffix(1);
    const auto dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), is_hex);
}

bool valid_ipv4(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    std::size_t count = 0;
    for (;;) {
        const auto dot = host.find('.');
        const auto number = ipv4_number(host.substr(0, dot));
        if (!number || ++count > 4) return false;
        // The last part fills the bytes that the others left.
        if (dot == std::string_view::npos) return *number < (std::uint64_t{1} << (8 * (5 - count)));
        if (*number > 255) return false;
        host.remove_prefix(dot + 1);
    }
}

// The dotted decimal tail of an IPv6 address: four numbers up to 255, no
// leading zeros.
bool valid_ipv6_tail(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        // Each of the first three numbers needs a dot after it and the fourth must have none, so
        // three or five numbers both fail.
        if ((part < 3) == (dot == std::string_view::npos)) return false;
        const std::string_view number = text.substr(0, dot);
        if (number.empty() || number.size() > 3 || !std::all_of(number.begin(), number.end(), is_digit)) return false;
        if (number.size() > 1 && number[0] == '0') return false;
        if (std::stoi(std::string(number)) > 255) return false;
        if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
    }
    return true;
}

bool valid_ipv6(std::string_view text) {
    int pieces = 0;
    bool compressed = false;
    if (text.starts_with("::")) {
        compressed = true;
        text.remove_prefix(2);
        if (text.empty()) return true;
    }
    for (;;) {
        if (pieces == 8) return false;
        std::size_t length = 0;
        while (length < text.size() && length < 4 && is_hex(text[length])) ++length;
        if (length < text.size() && text[length] == '.') {
            // The tail takes the place of two groups, so at most six may precede it. It is read
            // from the start of the current group and must use up the text.
            if (length == 0 || pieces > 6 || !valid_ipv6_tail(text)) return false;
            pieces += 2;
            break;
        }
        if (length == 0) return false;
        ++pieces;
        text.remove_prefix(length);
        if (text.empty()) break;
        if (text.front() != ':') return false;
        text.remove_prefix(1);
        if (text.starts_with(':')) {
            if (compressed) return false;
            compressed = true;
            text.remove_prefix(1);
            if (text.empty()) break;
        } else if (text.empty()) {
            // A single colon at the end, as in "1:2:", has no group after it.
            return false;
        }
    }
    // "::" has to stand for at least one group; without it there must be exactly eight.
    return compressed ? pieces < 8 : pieces == 8;
}

// A domain with its escapes undone, or nothing when an escape is broken.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text, so "%4" at the end is broken. "%41" becomes 4 * 16
        // + 1 = 65, the letter A.
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::nullopt;
        out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        i += 2;
    }
    return out;
}

bool valid_domain(std::string_view host) {
    const auto domain = percent_decoded(host);
    // Bytes from 0x80 up would need the international form of the name,
    // which the host does not build: such names come in punycode.
    if (!domain || domain->empty() || std::any_of(domain->begin(), domain->end(), forbidden_in_domain)) return false;
    return !ends_in_number(*domain) || valid_ipv4(*domain);
}

bool valid_port(std::string_view port) {
    if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    return port.size() < 5 || (port.size() == 5 && port <= "65535");
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    const bool clean = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != '\\';
    });
    const auto colon = text.find(':');
    // The missing colon is tested before front() is called, which an empty text would not allow.
    if (!clean || colon == std::string_view::npos || colon == 0 || !is_alpha(text.front())) return std::nullopt;
    Url url;
    url.scheme = text.substr(0, colon);
    if (!std::all_of(url.scheme.begin(), url.scheme.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    // The fragment is cut off before the query, since a question mark after '#' belongs to the
    // fragment: "a:b#c?d" has the fragment "c?d" and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    const bool needs_host = std::any_of(k_host_schemes.begin(), k_host_schemes.end(),
                                        [&](std::string_view s) { return equals_ignoring_case(s, url.scheme); });
    if (!rest.starts_with("//")) {
        // "https:example.com" is read as an address only by repairing it.
        if (needs_host) return std::nullopt;
        url.path = rest;
        return url;
    }
    url.has_authority = true;
    rest.remove_prefix(2);
    const auto path_start = rest.find('/');
    std::string_view authority = rest.substr(0, path_start);
    url.path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    // The last '@' separates the user information from the host, so "u@v@h" gives the host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    std::string_view after_host;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !valid_ipv6(authority.substr(1, close - 1))) return std::nullopt;
        // The host keeps its brackets.
        url.host = authority.substr(0, close + 1);
        after_host = authority.substr(close + 1);
    } else {
        const auto port_start = authority.find(':');
        url.host = authority.substr(0, port_start);
        after_host = port_start == std::string_view::npos ? std::string_view{} : authority.substr(port_start);
        if (std::any_of(url.host.begin(), url.host.end(),
                        [](char c) { return k_forbidden_in_host.find(c) != std::string_view::npos; })) {
            return std::nullopt;
        }
        if (needs_host && !valid_domain(url.host)) return std::nullopt;
    }
    if (!after_host.empty()) {
        if (after_host.front() != ':' || url.host.empty()) return std::nullopt;
        url.port = after_host.substr(1);
        if (!valid_port(url.port)) return std::nullopt;
    }
    return url;
}

}  // namespace orvane
