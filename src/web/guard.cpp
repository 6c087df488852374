#include "web/guard.hpp"

#include <algorithm>

namespace tarnwick::web {
namespace {

// The frame runtime's routes that speak for frames to the daemon, and the
// report log: internal to this computer.
bool internal(std::string_view path) {
    return path == "/ctl" || path == "/fs" || path == "/net" || path == "/report" || path.starts_with("/code/") ||
           path.starts_with("/boot/");
}

bool frame_code(std::string_view path) {
    return path.starts_with("/boot/") || path.starts_with("/code/") || path.starts_with("/v/h/");
}

// The hosted arbiter's page, its scripts, its workers' code and their
// calls: served under the one name the page runs at, so that no page of
// the owner's origin (or another loopback name) shares an origin with
// frame code.
bool hosted_arbiter(std::string_view path) {
    return path == "/arbiter/" || path == "/arbiter-page.js" || path == "/shim.js" || path == "/framecore.js" ||
           path.starts_with("/boot/") || path.starts_with("/code/") || path == "/fs" || path == "/net" ||
           path == "/ctl";
}

}  // namespace

std::string host_text(std::string_view ip, std::uint16_t port) {
    const bool v6 = ip.find(':') != std::string_view::npos;
    return (v6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" + std::to_string(port);
}

OwnHosts OwnHosts::loopback(std::uint16_t port, std::optional<std::string> reached_at) {
    OwnHosts own;
    own.hosts = {host_text("127.0.0.1", port), "localhost:" + std::to_string(port), host_text("::1", port)};
    if (reached_at) {
        std::string extra = host_text(*reached_at, port);
        if (std::find(own.hosts.begin(), own.hosts.end(), extra) == own.hosts.end())
            own.hosts.push_back(std::move(extra));
    }
    return own;
}

OwnHosts OwnHosts::lan(std::string_view ip, std::uint16_t port) { return OwnHosts{{host_text(ip, port)}}; }

std::optional<Response> listener_refusal(const Request& request, const OwnHosts& own) {
    const auto host = header(request.headers, "host");
    if (!host || std::find(own.hosts.begin(), own.hosts.end(), *host) == own.hosts.end())
        return text(403, k_foreign_host);
    return path_refusal(request);
}

std::optional<Response> path_refusal(const Request& request) {
    const auto host = header(request.headers, "host");
    const std::string_view path = request.path();
    const bool at_localhost = host && host->starts_with("localhost:");
    if (frame_code(path) && !(at_localhost && hosted_arbiter(path))) return text(403, k_no_frame_code);
    const bool here = request.listener == Listener::loopback && request.peer && is_loopback_ip(*request.peer);
    if (!here && internal(path)) return text(403, k_this_computer);
    if (hosted_arbiter(path) && !at_localhost) return text(403, k_arbiter_at_localhost);
    return std::nullopt;
}

}  // namespace tarnwick::web
