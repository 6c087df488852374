#pragma once
// The pure rules of frame origins: every live space and every running
// session has an origin of its own, `v<address>.localhost`, on the
// loopback listener, so that each has its own browser storage and service
// worker. These functions sort a request's `Host` into its kind, judge
// fetch metadata, read the session token and a byte range, and build the
// texts of a frame page's policy headers. No state, no lock; any thread.
// Kept in a file of their own so that the fuzz program compiles them alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/manifest.hpp"
#include "web/http.hpp"

namespace tarnwick::web::origins {

inline constexpr std::string_view k_not_local = "frame origins are a local surface — visit over the frame's link";
inline constexpr std::string_view k_cross_site_write = "cross-site writes are refused at a frame origin";
inline constexpr std::string_view k_no_worker = "a frame has no worker of its own";
inline constexpr std::string_view k_no_space = "no space at this address is open here";
inline constexpr std::string_view k_not_running = "no such frame is running in this space";
inline constexpr std::string_view k_not_served = "this name is not served here";

// Every byte visible ASCII (0x20 to 0x7E) or a tab: the only header values
// these rules read.
bool readable(std::string_view value);
// The header's first value when readable, else none.
std::optional<std::string_view> readable_header(const Headers& headers, std::string_view name);
// The `Host` header when readable; an absent or unreadable one is empty.
std::string_view host_of(const Headers& headers);

enum class HostKind { frame_origin, link_host, loopback, foreign };

// The kind of a host text, decided in the enum's order.
HostKind host_kind(std::string_view host);
// The 52-letter address of `<address>.localhost[:anything]`, or none.
std::optional<std::string_view> link_host(std::string_view host);
// The address of `v<address>.localhost[:anything]`, or none.
std::optional<std::string_view> frame_label(std::string_view host);
// localhost, 127.0.0.1, [::1] or nothing, with an optional ":digits".
bool local_host(std::string_view host);
// ":digits" after the last ':' when there are digits and only digits, else "".
std::string port_of(std::string_view host);

// Cross-site by the browser's fetch metadata, else by `Origin`.
bool cross_site(const Headers& headers, std::string_view host);
// Whether the browser marks the request a top-level navigation.
bool navigation(const Headers& headers);
// Whether the request comes from a service worker's registration or
// update, by its `service-worker` header / its destination.
bool has_worker_header(const Headers& headers);
bool worker_destination(const Headers& headers);

// The 307 from a link host to its frame origin on a navigation, or none.
std::optional<Response> to_its_page(std::string_view label, std::string_view host, const Headers& headers,
                                    std::string_view path_and_query);
// Where a navigation to localhost or [::1] with a port moves, or none.
std::optional<std::string> canonical_move(std::string_view host, const Headers& headers,
                                          std::string_view path_and_query);

// Both isolation headers, replacing earlier values.
void isolate(Response& response);

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // included
    bool operator==(const ByteRange&) const = default;
};
// The one range a `range` value asks of a file of this length, or none.
std::optional<ByteRange> byte_range(std::string_view value, std::uint64_t length);

// The visitor's door session from `x-tarnwick-session`, or none.
std::optional<std::string> session_from(const Headers& headers);

// What a page of one frame origin is served under.
struct Policy {
    library::Manifest manifest;
    std::string framing;
    std::vector<std::string> handed;
};

// The framing rules for a port suffix (`port_of`).
std::string framing(std::string_view port);
// The content security policy without its framing.
std::string frame_csp(const library::Manifest& manifest);
std::string permissions_policy(const Policy& policy);
// Sets both policy headers, replacing earlier values.
void with_policy(Response& response, const Policy& policy);

// The element that tells the reserved pages where this daemon's web client is.
std::string viewer_root(std::string_view port);
// The HTML with `insert` after its first title, or unchanged without one.
std::string after_title(std::string_view html, std::string_view insert);

// The door request line for a request forwarded from a frame origin: HEAD
// goes as GET; the token and session id only when there are ones.
std::string door_line(std::string_view method, std::string_view path_and_query,
                      const std::optional<std::string>& token, const std::optional<std::string>& session);

}  // namespace tarnwick::web::origins
