/*
 * Sorts hosts, judges fetch metadata, reads ranges and session tokens, and builds policy header
 * texts, all as functions of their arguments. `host_kind` rests on `frame_label`, `link_host` and
 * `local_host`, while `port_of` gives the port suffix that redirects and policy texts put back
 * behind a name. A header that `readable_header` cannot read counts as absent. Returned views
 * point into the caller's host or headers, which must outlive them.
 */
#include "web/frame_origin_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace tarnwick::web::origins {
namespace {

// There is no `v` and no capital letter here, so the `v` that leads a frame origin can never be
// taken for part of an address, and an upper-case label is refused.
constexpr std::string_view k_z32 = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::size_t k_label_size = 52;
constexpr std::string_view k_localhost_suffix = ".localhost";

constexpr std::string_view k_frame_csp =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' blob:; "
    "worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' data: blob:; font-src 'self' data: blob:; connect-src 'self' blob: data:; "
    "form-action 'none'";
// Must stay a verbatim part of `k_frame_csp`: `frame_csp` finds it there to replace it, and
// `replace` would throw if the search came back with `npos`.
constexpr std::string_view k_media_src = "media-src 'self' data: blob:";

// The order here is the order in the `permissions-policy` header.
constexpr std::array k_features = {library::FrontendPermission::camera, library::FrontendPermission::microphone,
                                   library::FrontendPermission::display_capture,
                                   library::FrontendPermission::fullscreen};

// True for an empty text, so a caller that needs at least one digit has to test for that itself.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool address_label(std::string_view text) {
    return text.size() == k_label_size &&
           std::all_of(text.begin(), text.end(), [](char c) { return k_z32.find(c) != std::string_view::npos; });
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A decimal number with an optional leading '+', as an unsigned 64-bit value.
std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number past 64 bits ends here: 18446744073709551616 is all digits, but `from_chars`
    // reports it out of range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool readable(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return (c >= 0x20 && c <= 0x7e) || c == '\t'; });
}

std::optional<std::string_view> readable_header(const Headers& headers, std::string_view name) {
    const auto value = header(headers, name);
    if (!value || !readable(*value)) return std::nullopt;
    return value;
}

std::string_view host_of(const Headers& headers) { return readable_header(headers, "host").value_or(""); }

// Cuts at the first ':' and does not look at what follows, so any port text is accepted. The label
// must be one address and nothing more: `a.<address>.localhost` fails on its length.
std::optional<std::string_view> link_host(std::string_view host) {
    const std::string_view name = host.substr(0, host.find(':'));
    if (name.size() < k_localhost_suffix.size() || !name.ends_with(k_localhost_suffix)) return std::nullopt;
    const std::string_view label = name.substr(0, name.size() - k_localhost_suffix.size());
    if (!address_label(label)) return std::nullopt;
    return label;
}

std::optional<std::string_view> frame_label(std::string_view host) {
    if (!host.starts_with('v')) return std::nullopt;
    return link_host(host.substr(1));
}

bool local_host(std::string_view host) {
    // The last colon counts as a port's only when digits follow. In `[::1]` it is followed by
    // `1]`, so the name stays whole; `[::1]:8080` loses `:8080` and then matches.
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && all_digits(host.substr(colon + 1))) host = host.substr(0, colon);
    return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// A name under `.localhost` whose label is not an address matches none of the three tests and is
// foreign, not loopback.
HostKind host_kind(std::string_view host) {
    if (frame_label(host)) return HostKind::frame_origin;
    if (link_host(host)) return HostKind::link_host;
    if (local_host(host)) return HostKind::loopback;
    return HostKind::foreign;
}

std::string port_of(std::string_view host) {
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view digits = host.substr(colon + 1);
    if (digits.empty() || !all_digits(digits)) return {};
    return ":" + std::string(digits);
}

bool cross_site(const Headers& headers, std::string_view host) {
    // `same-site` counts as cross-site too: each frame has its own origin, so a neighbouring frame
    // must not pass as this one.
    if (const auto site = readable_header(headers, "sec-fetch-site")) return *site != "same-origin" && *site != "none";
    if (const auto origin = readable_header(headers, "origin")) {
        // The seven characters of the scheme are cut off and the rest must equal the host, port
        // included. An `Origin` of `null` or one with another scheme is therefore cross-site.
        return !(origin->starts_with("http://") && origin->substr(7) == host);
    }
    // With neither header there is nothing to judge by, as with a client that is not a browser,
    // and the request passes as not cross-site.
    return false;
}

bool navigation(const Headers& headers) {
    const auto dest = readable_header(headers, "sec-fetch-dest");
    return dest && *dest == "document";
}

bool has_worker_header(const Headers& headers) { return header(headers, "service-worker").has_value(); }

bool worker_destination(const Headers& headers) {
    const auto dest = readable_header(headers, "sec-fetch-dest");
    return dest && *dest == "serviceworker";
}

// Only a navigation moves, so a subresource or script request to the link host gets none. The port
// and query are kept: `<address>.localhost:8080` with `/a?b` moves to
// `v<address>.localhost:8080/a?b`.
std::optional<Response> to_its_page(std::string_view label, std::string_view host, const Headers& headers,
                                    std::string_view path_and_query) {
    if (!navigation(headers)) return std::nullopt;
    Response moved = empty(307);
    const std::string_view rest = path_and_query.empty() ? std::string_view("/") : path_and_query;
    moved.headers.emplace_back("location", "http://v" + std::string(label) + std::string(k_localhost_suffix) +
                                               port_of(host) + std::string(rest));
    return moved;
}

std::optional<std::string> canonical_move(std::string_view host, const Headers& headers,
                                          std::string_view path_and_query) {
    if (!navigation(headers)) return std::nullopt;
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view digits = host.substr(colon + 1);
    if (!all_digits(digits)) return std::nullopt;
    const std::string_view name = host.substr(0, colon);
    if (name != "localhost" && name != "[::1]") return std::nullopt;
    const std::string_view rest = path_and_query.empty() ? std::string_view("/") : path_and_query;
    // The hosted arbiter's page lives at localhost alone.
    if (rest.size() > 8 && rest.starts_with("/arbiter/")) return std::nullopt;
    return "http://127.0.0.1:" + std::string(digits) + std::string(rest);
}

// A frame page is embedded by pages of other origins, which the resource policy permits;
// `credentialless` makes the page's own no-CORS requests to other origins go without credentials.
void isolate(Response& response) {
    set_header(response.headers, "cross-origin-embedder-policy", "credentialless");
    set_header(response.headers, "cross-origin-resource-policy", "cross-origin");
}

// Handles one range only: `bytes=0-1,5-6` leaves `1,5-6` as the right side, which is no number.
// For a length of 1000, `bytes=-300` gives 700 to 999, `bytes=900-2000` is cut to 900 to 999, and
// `bytes=1000-` gives none.
std::optional<ByteRange> byte_range(std::string_view value, std::uint64_t length) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    const std::string_view rest = trimmed(value.substr(6));
    const auto dash = rest.find('-');
    // An empty file has no last byte, and `length - 1` below would wrap around.
    if (dash == std::string_view::npos || length == 0) return std::nullopt;
    const std::string_view left = trimmed(rest.substr(0, dash));
    const std::string_view right = trimmed(rest.substr(dash + 1));
    ByteRange range;
    if (left.empty()) {
        const auto count = decimal(right);
        if (!count) return std::nullopt;
        const std::uint64_t n = std::max<std::uint64_t>(*count, 1);
        // A suffix longer than the file means the whole file; the test also keeps the subtraction
        // from wrapping.
        range.first = n >= length ? 0 : length - n;
        range.last = length - 1;
    } else {
        const auto first = decimal(left);
        if (!first) return std::nullopt;
        range.first = *first;
        if (right.empty()) {
            range.last = length - 1;
        } else {
            const auto last = decimal(right);
            if (!last) return std::nullopt;
            range.last = std::min(*last, length - 1);
        }
    }
    if (range.first >= length || range.first > range.last) return std::nullopt;
    return range;
}

std::optional<std::string> session_from(const Headers& headers) {
    const auto value = readable_header(headers, "x-tarnwick-session");
    if (!value) return std::nullopt;
    const std::string_view token = trimmed(*value);
    // The token later becomes a word of the door line, so a space or colon inside it would change
    // how that line reads.
    if (token.empty() || !std::all_of(token.begin(), token.end(), token_char)) return std::nullopt;
    return std::string(token);
}

// `port` is a suffix with its colon, or empty: `:8080` is appended as it stands to each local
// name, so only pages on the same port may frame this one.
std::string framing(std::string_view port) {
    const std::string p(port);
    return "frame-ancestors 'self' http://127.0.0.1" + p + " http://localhost" + p + " http://*.localhost" + p +
           "; frame-src 'self' http://*.localhost" + p;
}

std::string frame_csp(const library::Manifest& manifest) {
    std::string csp(k_frame_csp);
    if (manifest.permissions_media.empty()) return csp;
    std::string media(k_media_src);
    for (const auto& origin : manifest.permissions_media) media += " " + origin;
    // Extends the directive in place instead of adding a second `media-src`, since browsers ignore
    // a repeated directive in one policy.
    csp.replace(csp.find(k_media_src), k_media_src.size(), media);
    return csp;
}

std::string permissions_policy(const Policy& policy) {
    std::string value;
    for (const auto feature : k_features) {
        const std::string_view name = library::to_string(feature);
        const auto& declared = policy.manifest.permissions_frontend;
        // A feature is on when the manifest declares it or its name is among those handed over.
        // One that is off is still written, as `=()`, which denies it outright.
        const bool on = std::find(declared.begin(), declared.end(), feature) != declared.end() ||
                        std::find(policy.handed.begin(), policy.handed.end(), name) != policy.handed.end();
        if (!value.empty()) value += ", ";
        value += std::string(name) + (on ? "=*" : "=()");
    }
    return value;
}

void with_policy(Response& response, const Policy& policy) {
    set_header(response.headers, "content-security-policy", frame_csp(policy.manifest) + "; " + policy.framing);
    set_header(response.headers, "permissions-policy", permissions_policy(policy));
}

// The port goes into the HTML unescaped, so pass only what `port_of` returns: a colon and digits,
// or nothing.
std::string viewer_root(std::string_view port) {
    return "\n<meta name=\"tarnwick-viewer-root\" content=\"http://127.0.0.1" + std::string(port) + "/v/\">";
}

std::string after_title(std::string_view html, std::string_view insert) {
    const auto open = html.find("<title>");
    if (open == std::string_view::npos) return std::string(html);
    const auto close = html.find("</title>", open);
    if (close == std::string_view::npos) return std::string(html);
    // The insert lands right behind the closing tag. Both tags are matched literally, so a title
    // with attributes or capitals leaves the HTML unchanged.
    const auto at = close + std::string_view("</title>").size();
    std::string out;
    out.reserve(html.size() + insert.size());
    out.append(html.substr(0, at)).append(insert).append(html.substr(at));
    return out;
}

// `path_and_query` must start with '/', because it is joined directly to the session id. A HEAD
// for `/a` with token `t1` and session `s9` becomes `GET /frames/s9/a s:t1 f:s9`; an empty path
// without either becomes `GET /`.
std::string door_line(std::string_view method, std::string_view path_and_query,
                      const std::optional<std::string>& token, const std::optional<std::string>& session) {
    const std::string_view verb = method == "HEAD" ? std::string_view("GET") : method;
    const std::string_view rest = path_and_query.empty() ? std::string_view("/") : path_and_query;
    std::string line(verb);
    line += ' ';
    if (session) line += "/frames/" + *session;
    line += rest;
    if (token) line += " s:" + *token;
    if (session) line += " f:" + *session;
    return line;
}

}  // namespace tarnwick::web::origins
