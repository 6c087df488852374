#include "peer/ways.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "diag/trace.hpp"
#include "door/line.hpp"
#include "util/encoding.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::peer {

std::string host_of(std::string_view way) { return trace::host_of(way); }

std::string enc(std::string_view path) { return door::percent_encode(path); }

// The first text is matched at its start and the second at its end, since the host sits on the
// other side: "no answer at h:443" becomes "no answer".
std::string way_failure(std::string_view reason) {
    constexpr std::string_view no_answer = "no answer at ";
    constexpr std::string_view nobody = " answered nobody within the last minute";
    if (reason.starts_with(no_answer) || reason.ends_with(nobody)) return "no answer";
    return std::string(reason);
}

Result<void> envelope_url_ok(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://") && vault::is_test_mode()) {
        rest = url.substr(7);
    } else {
        return fail(ErrorKind::invalid, "an envelope way must be an https:// URL");
    }
    // The whole URL is scanned, path included. The unsigned cast keeps bytes from 0x80 up from
    // counting as negative, and so as control characters.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b <= 0x20 || b == 0x7f;
        })) {
        return fail(ErrorKind::invalid, "an envelope way may not hold blanks or control characters");
    }
    // The authority ends at the first '/', '?' or '#', or at the end of the text when there is
    // none. An '@' later on is allowed: "h/t/a@b" after the scheme has the authority "h".
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return fail(ErrorKind::invalid, "an envelope way may not carry user information");
    if (authority.empty()) return fail(ErrorKind::invalid, "an envelope way must name a host");
    return {};
}

// The views point at string literals and stay valid for good. `refusal_text` relies on the empty
// view to tell that a status has no phrase.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

namespace wt {

PeerResult<WtWay> read_way(std::string_view way) {
    const std::size_t hash_at = way.rfind('#');
    if (!is_wt(way) || hash_at == std::string_view::npos || hash_at < 5)
        return fail_peer(Error{ErrorKind::invalid, std::string(way) + " is not a WebTransport door"});
    WtWay out;
    out.rest = std::string(way.substr(5, hash_at - 5));
    const auto hash = base64url_decode(way.substr(hash_at + 1));
    if (!hash)
        return fail_peer(Error{ErrorKind::invalid, "the certificate hash of " + std::string(way) +
                                                       " is not unpadded base64url"});
    // The pin is a fixed array, so the size must match before the copy: a longer hash would write
    // past its end, and a shorter one would leave part of the pin zero.
    if (hash->size() != out.pin.size())
        return fail_peer(Error{ErrorKind::invalid, std::string(way) + " pins no certificate"});
    std::copy(hash->begin(), hash->end(), out.pin.begin());
    return out;
}

namespace {

bool port_ok(std::string_view port) {
    // Digits only and at most five of them: this keeps `stoul` from throwing on what follows.
    // "65535" passes, "65536" does not, and "00080" passes as 80.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(port)) <= 65535;
}

// The address is in network byte order, so b[0] is the first number of the dotted text on any
// machine. The mask keeps 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
bool near_v4(const in_addr& a) {
    const auto b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
}

// Loopback, fc00::/7 and fe80::/10 count as near. 0xfd & 0xfe is 0xfc, so fd00:: matches; febf::
// matches the link-local test (0xbf & 0xc0 is 0x80) and fec0:: does not.
bool near_v6(const in6_addr& a) {
    const std::uint8_t* b = a.s6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

}  // namespace

std::chrono::milliseconds wait_on(std::string_view host) {
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        // The size test comes before `host[close + 1]` is read, so "[::1]" without a port ends
        // here and not past the end of the view.
        if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':' ||
            !port_ok(host.substr(close + 2)))
            return k_wait_far;
        std::string ip(host.substr(1, close - 1));
        // `inet_pton` takes no zone, so "fe80::1%eth0" is cut to "fe80::1" first; otherwise a
        // link-local address would count as far.
        if (const std::size_t zone = ip.find('%'); zone != std::string::npos) ip.resize(zone);
        in6_addr a{};
        return inet_pton(AF_INET6, ip.c_str(), &a) == 1 && near_v6(a) ? k_wait_near : k_wait_far;
    }
    // The last colon splits off the port. An IPv6 address without brackets leaves colons in `ip`,
    // fails the IPv4 reading and gets the long wait.
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || !port_ok(host.substr(colon + 1))) return k_wait_far;
    const std::string ip(host.substr(0, colon));
    in_addr a{};
    return inet_pton(AF_INET, ip.c_str(), &a) == 1 && near_v4(a) ? k_wait_near : k_wait_far;
}

}  // namespace wt
}  // namespace tarnwick::peer
