// The frame origins' pure rules over hostile header values: the host kinds
// agree with their parts (a frame origin's label is a link host's), the
// port suffix is digits only, a byte range lies inside the file, the
// session token is plain, and the redirects lead only to the names they may.

#include <algorithm>
#include <cctype>

#include "fuzz_util.hpp"
#include "web/frame_origin_rules.hpp"

namespace tarnwick::fuzz::target_frame_origins {

TARNWICK_FUZZ_TARGET(frame_origins) {
    using namespace tarnwick::web;
    const std::string_view input = fuzz::text_of(data, size);
    // The first line is the host; the rest are header values in turn.
    const auto cut = input.find('\n');
    const std::string_view host = input.substr(0, cut);
    const std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    const auto kind = origins::host_kind(host);
    const auto label = origins::link_host(host);
    if (kind == origins::HostKind::frame_origin) {
        require(host.starts_with('v') && origins::link_host(host.substr(1)).has_value(), "a frame origin has a label");
    }
    if (label) require(label->size() == 52 && host.starts_with(*label), "a label is the host's start");
    if (kind == origins::HostKind::loopback) require(origins::local_host(host) && !label, "loopback is local");

    const std::string port = origins::port_of(host);
    if (!port.empty()) {
        require(port[0] == ':' && host.ends_with(port.substr(1)), "a port suffix ends the host");
        require(std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }),
                "a port suffix is digits");
    }

    Headers headers = {{"host", std::string(host)},
                       {"sec-fetch-site", std::string(rest.substr(0, rest.size() / 2))},
                       {"origin", std::string(rest)},
                       {"sec-fetch-dest", "document"},
                       {"x-tarnwick-session", std::string(rest)}};
    (void)origins::cross_site(headers, host);
    if (label) {
        const auto moved = origins::to_its_page(*label, host, headers, rest);
        require(moved && header(moved->headers, "location")->starts_with("http://v" + std::string(*label)),
                "a link host moves to its own frame origin");
    }
    if (const auto target = origins::canonical_move(host, headers, rest))
        require(target->starts_with("http://127.0.0.1:"), "a move goes to 127.0.0.1");

    if (const auto token = origins::session_from(headers)) {
        require(!token->empty(), "a token is not empty");
        for (char c : *token)
            require(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_', "a token is plain");
    }

    for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4096}, ~std::uint64_t{0}}) {
        if (const auto range = origins::byte_range(rest, length))
            require(range->first <= range->last && range->last < length, "a range lies inside the file");
    }
    (void)origins::after_title(rest, origins::viewer_root(port));
    return 0;
}

}  // namespace tarnwick::fuzz::target_frame_origins
