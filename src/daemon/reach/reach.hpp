#pragma once
// Reachability: this device's addresses and the door's direct ways, the
// summary of how it is reached, and its door row in the spaces it serves.
//
// The address rules (`seen_candidate`, `republic`, `readdress`) are pure.
// `lan_ip` and `global_v6` open one UDP socket each, connect it to learn the
// route and send nothing; any thread. `announce_door` blocks (the door's
// bring-up, the space's row log) and runs on the blocking pool.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/reach/network.hpp"
#include "daemon/reach/reflector.hpp"
#include "model/row_values.hpp"
#include "net/portmap.hpp"
#include "substrate/executor.hpp"
#include "substrate/publisher.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// A mapping the router granted that gave a public way, with the door port
// it was made for: what the shutdown removes.
struct Held {
    net::portmap::Mapped mapped;
    std::uint16_t port = 0;
};

// How this device is reached, as the owner is shown it. Each text is an
// address and the door port; `router` is the port mapping's state.
struct Reach {
    std::optional<std::string> lan;
    std::optional<std::string> v6;
    std::optional<std::string> seen;  // as a reflector sees it, its port included
    std::optional<std::string> door;  // the public direct way offered
    std::optional<std::string> mapped;
    std::string router = "not asked";
    // Written by the router loop, taken by the shutdown; never shown.
    std::optional<Held> held;

    // Fields in this order; `door` left out when absent, the others null.
    std::string to_json() const;
};

// What a record says about reaching a door.
struct DoorFacts {
    std::string hours;  // shown while the door is closed
    std::vector<std::string> direct_addrs;
    std::optional<std::string> relay_url;
    std::optional<std::string> envelope_base;
    std::array<std::uint8_t, 32> cert_hash{};  // all zero when closed

    // No way in, the closed-door text and a zero hash.
    static DoorFacts closed();
    // A published DoorSpec as it reads now, under its locks.
    static DoorFacts of_spec(const hail::DoorSpec& spec);
    // An executor as a door row carries it; none unless its certificate
    // hash is unpadded base64url of exactly 32 bytes. Its device key and
    // priority are not carried.
    static std::optional<DoorFacts> of_executor(const hail::Executor& executor);

    bool operator==(const DoorFacts&) const = default;
};

// The local IPv4 address the system would use to reach the internet, any
// range; none without such a route.
std::optional<std::string> lan_ip();
// The local address the system picks for an IPv6 route to the internet,
// as text; none without a route.
std::optional<std::string> route_v6();
using RouteLookup = std::function<std::optional<std::string>()>;
// That address when it is global: not unspecified, loopback, multicast,
// link- or site-local, unique-local or IPv4-mapped.
std::optional<std::string> global_v6(const RouteLookup& route = route_v6);

// "127.0.0.1:<port>", then "<lan>:<port>" and "[<v6>]:<port>" when known.
std::vector<std::string> direct_addrs(std::uint16_t port, const std::optional<std::string>& lan,
                                      const std::optional<std::string>& v6);
// The direct entry for the public socket address a reflector reports
// ("203.0.113.7:55000", "[2001:db8::7]:55000"): its IP with the door's own
// port, unless the IP is private, loopback, link-local, shared or otherwise
// not public, or the entry is listed already.
std::optional<std::string> seen_candidate(const std::optional<std::string>& seen, std::uint16_t port,
                                          const std::vector<std::string>& direct);
// Swaps the previous public candidate for the one of the newly seen address
// (appended); whether the list changed.
bool republic(std::vector<std::string>& direct, const std::optional<std::string>& previous,
              const std::optional<std::string>& seen, std::uint16_t port);
// Puts the new local entries where the first previous one stood (else at
// index 1), without duplicates; whether the list changed.
bool readdress(std::vector<std::string>& direct, const std::vector<std::string>& previous,
               const std::vector<std::string>& next);
// The IP of a socket address text; none when it is not one.
std::optional<std::string> ip_of(std::string_view socket_text);

// The LAN address the daemon holds, else `lan_ip`.
std::optional<std::string> lan(Daemon& d);
// [lan, global IPv6]: a peer at one of them is this very machine.
std::vector<std::string> own_addrs(Daemon& d);
// Those and the IPs a reflector and the router see this device at: a peer
// there is on this device's own network.
std::vector<std::string> near_addrs(Daemon& d);

// Whether a stored door row stands as it is: equal in every field but
// `at`, and younger than the republish period (at least 5 s) at `now`.
bool door_row_stands(const space::DoorRow& stored, const space::DoorRow& fresh, std::uint64_t period,
                     std::uint64_t now);

// Writes this device's door row into the space ("door/<person>#<device>":
// the envelope URL at the public base, the running door as executor, the
// time, this device's uptime, `keeps` false for a copy kept on demand),
// unless the stored one stands. A door that cannot be brought up is said
// ("<address>: no door to announce: <error>") and the row written without
// an executor. The rows' read error or the write's error.
Result<void> announce_door(Daemon& d, std::string_view address);
// The same with `keeps` known: raising a space has its record at hand and
// need not look the copy up among every record of the profile.
Result<void> announce_door(Daemon& d, std::string_view address, bool on_demand_only);
// Who writes the door rows, the same for every space of one refresh: the
// door row's key in the person's name, the public base and this device's
// uptime.
struct DoorAnnouncer {
    std::string key;
    std::string base;
    std::optional<std::string> uptime;

    static DoorAnnouncer of(Daemon& d);
};
// `announce_door` with those read once for many spaces.
Result<void> announce_door(Daemon& d, std::string_view address, bool on_demand_only, const DoorAnnouncer& as);

}  // namespace tarnwick::daemon

// The router loop builds on the reach record above.
#include "daemon/reach/router.hpp"
