/*
 * Converts links between the plain, staged and root forms by cutting and joining text. stage_link
 * builds the form to hand out, plain_link undoes the staged one, and pair_link_parts relies on
 * plain_link before it looks for the code. is_address decides in both directions whether a text
 * may stand as a host label. Text that does not fit is passed on in the root form or unchanged, so
 * most callers meet no error.
 */
#include "model/pairing_links.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace tarnwick::pairing {

namespace {

constexpr std::string_view k_z32_alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::size_t k_address_chars = 52;

std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// The host of an "https://" origin, its port dropped; empty for any other
// origin.
std::string_view https_host(std::string_view base) {
    constexpr std::string_view scheme = "https://";
    if (!base.starts_with(scheme)) return {};
    std::string_view host = base.substr(scheme.size());
    host = host.substr(0, host.find('/'));
    // Both cuts keep the whole text when the mark is absent: "t.example:8443/x" after the scheme
    // gives "t.example".
    return host.substr(0, host.find(':'));
}

std::size_t label_count(std::string_view host) {
    std::size_t dots = 0;
    for (char c : host) dots += c == '.' ? 1 : 0;
    // An empty host counts as one label, so an origin without https fails the two-label test in
    // stage_link.
    return dots + 1;
}

// The last two labels of the host, or the whole host when it has fewer.
std::string_view zone_of(std::string_view host) {
    const auto last = host.rfind('.');
    // A dot at position 0 returns early, as `last - 1` would otherwise wrap around.
    if (last == std::string_view::npos || last == 0) return host;
    const auto before = host.rfind('.', last - 1);
    // "go.t.example" gives "t.example", so the address label replaces "go" and does not stand in
    // front of it.
    return before == std::string_view::npos ? host : host.substr(before + 1);
}

bool only_digits_and_dots(std::string_view host) {
    for (char c : host) {
        if ((c < '0' || c > '9') && c != '.') return false;
    }
    return true;
}

}  // namespace

std::string stage() {
    const char* set = std::getenv("TARNWICK1_STAGE");
    std::string_view origin = k_builtin_stage;
    if (set != nullptr && utf8_valid(set)) origin = set;
    return std::string(trim_trailing_slashes(origin));
}

bool is_address(std::string_view text) {
    if (text.size() != k_address_chars) return false;
    for (char c : text) {
        if (k_z32_alphabet.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string stage_link(std::string_view origin, std::string_view link) {
    const std::string_view base = trim_trailing_slashes(origin);
    std::string_view h = link;
    while (h.starts_with('#')) h.remove_prefix(1);

    const std::string_view host = https_host(base);
    const auto slash = h.find('/');
    const std::string_view first = h.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : h.substr(slash);
    const auto colon = first.find(':');
    const std::string_view address = first.substr(0, colon);
    const std::string_view key = colon == std::string_view::npos ? std::string_view{} : first.substr(colon + 1);

    // A "?" in the path rules out the staged form because plain_link drops the query, and the link
    // could not be turned back whole.
    const bool staged = is_address(address) && label_count(host) >= 2 && host != "localhost" &&
                        !only_digits_and_dots(host) && rest.find('?') == std::string_view::npos;
    if (!staged) return std::string(base) + "/#" + std::string(h);

    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::string out = "https://";
    out += address;
    out += '.';
    out += zone_of(host);
    out += '/';
    out += rest;
    // With address A, key K and zone t.example, "#A:K/p" becomes host A.t.example, path "/p" and
    // fragment K. An empty key, as in "#A:", writes no "#".
    if (!key.empty()) {
        out += '#';
        out += key;
    }
    return out;
}

std::string plain_link(std::string_view link) {
    std::string_view r;
    if (link.starts_with("https://")) {
        r = link.substr(8);
    } else if (link.starts_with("http://")) {
        r = link.substr(7);
    } else {
        return std::string(link);
    }
    // The fragment is split off first, so a "/" or "?" inside it is not taken for the path or
    // query.
    const auto hash = r.find('#');
    const std::string_view where = r.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : r.substr(hash + 1);
    const auto slash = where.find('/');
    const std::string_view host = where.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : where.substr(slash + 1);
    const std::string_view label = host.substr(0, host.find('.'));
    // The host must go on after the address label; a bare address without a zone is no staged
    // link.
    if (!is_address(label) || host.size() <= label.size()) return std::string(link);

    path = path.substr(0, path.find('?'));
    std::string out = "#";
    out += label;
    if (!fragment.empty()) {
        out += ':';
        out += fragment;
    }
    if (!path.empty()) {
        out += '/';
        out += path;
    }
    return out;
}

std::string served_origin(std::string_view link) {
    std::size_t scheme = 0;
    if (link.starts_with("https://")) {
        scheme = 8;
    } else if (link.starts_with("http://")) {
        scheme = 7;
    } else {
        return {};
    }
    const auto path = link.find("/v/#", scheme);
    // `path == scheme` means that no host stands before the marker.
    if (path == std::string_view::npos || path == scheme) return {};
    const std::string_view host = link.substr(scheme, path - scheme);
    for (char c : host)
        if (c == '/' || c == '#' || c == '?' || c == '@' || static_cast<unsigned char>(c) <= ' ') return {};
    return std::string(link.substr(0, path));
}

Result<std::pair<std::string, std::string>> pair_link_parts(std::string_view link) {
    // The code sits in the path, and a staged link puts the key after it: "/h+12#K" must first
    // become "#A:K/h+12", or the code would read "12#K".
    const std::string p = plain_link(link);
    // The last "+" splits, so an earlier one stays in the home's link: "#A/x+y+12" gives "#A/x+y"
    // and "12".
    const auto plus = p.rfind('+');
    if (plus == std::string::npos || plus + 1 == p.size()) {
        return fail(ErrorKind::invalid, "that is not a pairing link: it carries no code");
    }
    return std::pair{p.substr(0, plus), p.substr(plus + 1)};
}

}  // namespace tarnwick::pairing
