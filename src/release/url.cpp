/*
 * Decides from the text alone whether an address may be used: allowed_url first refuses control
 * characters and spaces, then takes the scheme, cuts out the authority and, for plain http, holds
 * it to the loopback address with an optional port.
 */
#include "release/url.hpp"

namespace tarnwick::release {

namespace {

constexpr std::string_view k_https = "https://";
constexpr std::string_view k_http = "http://";
constexpr std::string_view k_loopback = "127.0.0.1";

bool is_port(std::string_view text) {
    // At most five digits keeps the sum below 100,000, so it cannot overflow before the range
    // test.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool allowed_url(std::string_view url) {
    // Controls and spaces never belong in an address; a client could read
    // one differently from this check.
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    bool plain = false;
    std::string_view rest;
    if (url.starts_with(k_https)) {
        rest = url.substr(k_https.size());
    } else if (url.starts_with(k_http)) {
        rest = url.substr(k_http.size());
        plain = true;
    } else {
        return false;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos)
        return false;
    if (!plain)
        return authority.front() != ':';
    if (!authority.starts_with(k_loopback))
        return false;
    std::string_view after = authority.substr(k_loopback.size());
    if (after.empty())
        return true;
    return after.front() == ':' && is_port(after.substr(1));
}

}  // namespace tarnwick::release
