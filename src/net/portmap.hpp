#pragma once
// Asking a home router to forward the door's UDP port: UPnP IGD (SSDP, the
// device description and SOAP over a small HTTP/1.1 client of our own),
// PCP and NAT-PMP (one UDP question to port 5351), and removing the
// mapping again.
//
// The text helpers and the request builders are pure and take any thread.
// The network operations are asynchronous on the io_context they are
// given: each opens its own socket, bounds every wait with a timer, never
// throws, and calls `done` exactly once on one of the io_context's threads.
// They share no state. Nothing here prints.
//
// A router's answers are outside input. A location is followed only on
// the answering device's own IP (never loopback, link-local or another
// host), and an absolute control URL only on the host the location named,
// so that an answer to the search cannot point the client at a service of
// this machine or another host of the LAN.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::net::portmap {

using Nonce = std::array<std::uint8_t, 12>;

// An IP address and port, IPv4 or IPv6, as a value: "a.b.c.d" or an IPv6
// text without brackets.
struct Peer {
    std::string ip;
    std::uint16_t port = 0;
    bool operator==(const Peer&) const = default;
};

struct Upnp {
    std::string host;     // "host:port" of the control URL
    std::string path;     // begins with "/"
    std::string service;  // one of `k_services`
    bool operator==(const Upnp&) const = default;
};
struct Pcp {
    Peer server;
    std::string client;  // the LAN IPv4 address the mapping was made for
    Nonce nonce{};
    bool operator==(const Pcp&) const = default;
};
struct NatPmp {
    Peer server;
    bool operator==(const NatPmp&) const = default;
};
// What it takes to remove a mapping again.
using Via = std::variant<Upnp, Pcp, NatPmp>;

// One mapping a router granted.
struct Mapped {
    Via via;
    std::string_view how;  // "upnp", "pcp" or "nat-pmp"
    std::uint16_t port = 0;         // the external port forwarded to the door
    std::optional<std::string> ip;  // the router's public address as it said
    bool operator==(const Mapped&) const = default;
};

inline constexpr std::string_view k_ssdp_target = "239.255.255.250:1900";
inline constexpr std::array<std::string_view, 3> k_services = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};
inline constexpr std::string_view k_description = "Tarnwick";
inline constexpr std::uint32_t k_lease = 3600;
inline constexpr std::uint16_t k_server_port = 5351;

// ---- Pure texts ----

// The value of the first line "<name>:..." (name in any ASCII case, white
// space around it ignored), trimmed.
std::optional<std::string> header(std::string_view text, std::string_view name);
// The trimmed content of the first "<name>" up to the next "</name>".
std::optional<std::string_view> tag(std::string_view text, std::string_view name);
// "http://<authority><path>" as (authority, path); path "/" when absent.
std::optional<std::pair<std::string, std::string>> split_url(std::string_view url);

// The datagram of the SSDP search.
std::string search_request();
// What `http` sends: the head, the content length and the body.
std::string http_request(std::string_view head, std::string_view body);
std::string description_head(std::string_view host, std::string_view path);
std::string soap_head(std::string_view host, std::string_view path, std::string_view service,
                      std::string_view action);
std::string soap_body(std::string_view action, std::string_view service, std::string_view args);
std::string upnp_add_args(std::string_view lan, std::uint16_t port);
std::string upnp_delete_args(std::uint16_t port);
// The first line (without its CR) holds " 200 ".
bool soap_accepted(std::string_view answer);
// Whether the answer read so far is complete by its content length.
bool complete_by_length(std::string_view answer);

struct Control {
    std::string host;
    std::string path;
    std::string service;
    bool operator==(const Control&) const = default;
};
// The control point named by a description read from `location`, the
// location's authority being the host a relative URL is taken on. An
// absolute control URL on another host than the location's is refused.
std::optional<Control> control_in(std::string_view location, std::string_view description);
// Whether a location found at a device at `sender_ip` may be read: its
// authority is that IP (with a port), and the IP is neither loopback nor
// link-local. `allow_loopback` lets the tests' routers on 127.0.0.1 pass.
bool location_allowed(std::string_view location, std::string_view sender_ip, bool allow_loopback);

std::array<std::uint8_t, 60> pcp_request(const Nonce& nonce, std::string_view client, std::uint16_t port,
                                         std::uint32_t lifetime);
std::array<std::uint8_t, 12> natpmp_request(std::uint16_t internal, std::uint16_t external,
                                            std::uint32_t lifetime);
// A PCP MAP answer granting `port` for `nonce`: the external port and
// address; none when any check fails.
std::optional<std::pair<std::uint16_t, std::string>> pcp_granted(std::string_view answer, const Nonce& nonce,
                                                                 std::uint16_t port);
// A NAT-PMP map answer's external port; none unless granted and not 0.
std::optional<std::uint16_t> natpmp_granted(std::string_view answer);
// A NAT-PMP public-address answer's IPv4 address.
std::optional<std::string> natpmp_address(std::string_view answer);
// Whether the router confirmed a removal.
bool pcp_removed(std::string_view answer);
bool natpmp_removed(std::string_view answer);

// ---- Network ----

template <class T>
using Done = std::function<void(T)>;

// Where the questions go. The defaults are the real ones; tests point them
// at their routers on loopback.
struct Where {
    std::string ssdp = std::string(k_ssdp_target);
    std::uint16_t server_port = k_server_port;  // PCP and NAT-PMP
    bool allow_loopback = false;                // locations on 127.0.0.0/8
    // The PCP mapping nonce; each attempt draws a fresh one.
    std::function<Nonce()> nonce;
};

// Set once an overall limit has passed: an operation under way asks no
// further router and reports none.
struct Stop {
    std::atomic<bool> stopped{false};
};

struct Found {
    Peer sender;
    std::string location;
};

// The first answer to the search whose location `location_allowed` lets
// be read, within 1 s of the send.
void discover(boost::asio::io_context& io, std::string target, bool allow_loopback,
              Done<std::optional<Found>> done);
// The whole answer, or the error of connecting or writing.
void http(boost::asio::io_context& io, std::string host, std::string head, std::string body,
          Done<Result<std::string>> done);
void soap(boost::asio::io_context& io, Upnp at, std::string action, std::string args,
          Done<std::optional<std::string>> done);
void control_of(boost::asio::io_context& io, std::string location, Done<std::optional<Control>> done);
void upnp_map(boost::asio::io_context& io, std::string location, std::string lan, std::uint16_t port,
              Done<std::optional<Mapped>> done);
// Two sends of `request`, each followed by a wait of up to 1 s, on a UDP
// socket connected to `server` from `bind_ip`: the first datagram of at
// least `min` bytes whose first byte is `version`.
void ask_version(boost::asio::io_context& io, std::string bind_ip, Peer server, std::vector<std::uint8_t> request,
                 std::size_t min, std::uint8_t version, Done<std::optional<std::string>> done);
// PCP and NAT-PMP ask `gateway` at the port it names (`k_server_port`).
void pcp_map(boost::asio::io_context& io, Peer gateway, std::string lan, std::uint16_t port, Nonce nonce,
             Done<std::optional<Mapped>> done);
void natpmp_map(boost::asio::io_context& io, Peer gateway, std::uint16_t port, Done<std::optional<Mapped>> done);

// UPnP at the device that answered the search, PCP and NAT-PMP at it, then
// PCP and NAT-PMP at the guessed gateway (the LAN address with its last
// byte 1; none when that is the LAN address itself): the first grant.
// `stop`, once set, ends the attempts before the next question.
void map(boost::asio::io_context& io, std::string lan, std::uint16_t port, Where where,
         std::shared_ptr<Stop> stop, Done<std::optional<Mapped>> done);
// Whether the router confirmed the removal of `mapped` (made for the door
// port `port`).
void unmap(boost::asio::io_context& io, Mapped mapped, std::uint16_t port, Done<bool> done);
// `map` under an overall limit: once `limit` passes the result is none and
// no further router is asked.
void map_within(boost::asio::io_context& io, std::string lan, std::uint16_t port, Where where,
                std::chrono::steady_clock::duration limit, Done<std::optional<Mapped>> done);

// `TARNWICK1_PORTMAP`: "1" or "true" in any case switch mapping on, any
// other value off; unset, the publish switch decides (`publish_allowed`).
bool enabled(std::optional<std::string_view> value, bool publish_allowed);

}  // namespace tarnwick::net::portmap
