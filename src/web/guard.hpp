#pragma once
// What a listener refuses before the router sees a request:
// - a `Host` that is not one of the listener's own names, so that a page of
//   another site whose name was pointed at this computer (DNS rebinding)
//   cannot read its answers;
// - frame and worker code on the owner's origin, whose pages pass the
//   owner's token between tabs in a way every page of the origin can read
//   (the hosted arbiter's workers' code alone is served, at
//   `localhost:<port>`, the one name its page and its calls answer at);
// - the frame runtime's internal routes and the report log to anyone but
//   this computer.
// Pure.

#include <optional>
#include <string>
#include <vector>

#include "web/http.hpp"

namespace tarnwick::web {

// The `Host` values a listener answers to, e.g. "127.0.0.1:8080".
struct OwnHosts {
    std::vector<std::string> hosts;
    // 127.0.0.1, localhost and [::1] with the port, and any extra address
    // the listener was reached at (a steward's own address).
    static OwnHosts loopback(std::uint16_t port, std::optional<std::string> reached_at = std::nullopt);
    // The LAN address with the port only.
    static OwnHosts lan(std::string_view ip, std::uint16_t port);
};

// "host:port", with an IPv6 address in brackets.
std::string host_text(std::string_view ip, std::uint16_t port);

inline constexpr std::string_view k_foreign_host = "this server does not answer to that host name";
inline constexpr std::string_view k_no_frame_code = "frame code is not served on the owner's origin";
inline constexpr std::string_view k_arbiter_at_localhost = "the hosted arbiter is served at localhost only";
inline constexpr std::string_view k_this_computer = "this is served only to this computer";

// The refusal, or none to go on.
std::optional<Response> listener_refusal(const Request& request, const OwnHosts& own);
// The same without the check of the `Host`, for the loopback listener,
// whose hosts were sorted before (web/frame_origins.hpp).
std::optional<Response> path_refusal(const Request& request);

}  // namespace tarnwick::web
