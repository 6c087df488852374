#pragma once
// Pairing offers: single-use codes, good for 120 seconds, carried in a
// link a new device opens or scans. A code minted with `yes` is the
// keeper's agreement given in advance (browser pairing); without it the
// claim that spends the code waits for the owner's answer.
//
// Blocking (the home's view is read from disk); call on the blocking pool.
// The pairing-code map has its own lock; nothing else is held.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/devices/beacon.hpp"
#include "daemon/principal.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// How long every offer's code lives: the pairing-code map's life (120 s,
// shorter only in test mode).
std::uint64_t offer_lasts_secs(Daemon& d);

inline constexpr std::string_view k_no_home_to_open = "no home space on this device to open";
inline constexpr std::string_view k_home_closed = "your home is closed — start it before letting a phone in";

// The query of a sign-in link for the page `go` names: "qr", "waiting" and
// "settings" have theirs; any other word none.
std::string_view pair_query(std::string_view go);

// Whether the public base names an address on the local network: its host
// is not a loopback host.
bool lan_base(std::string_view public_base);

// The staged pairing link: the home's link fragment, "+", a fresh code put
// in the code map with `yes`, and with `back` "/?back=<local web port>",
// staged under the short-link origin; with the home's view.
struct PairLink {
    std::string url;
    ordered_json info;
};
Result<PairLink> pair_link(Daemon& d, bool yes, bool back);

// The answer of the owner's pair route: on the loopback only, a sign-in
// link for this computer's other browsers; on the local network a "/v/#"
// link carrying a fresh code that waits for the owner. Keys sorted.
Result<json> pair_offer_here(Daemon& d, std::string_view go, const Principal& principal);

// The browser pairing: a code the keeper already agreed to, and the
// staging of the link. With `back` it waits (at most `k_staging_wait`, no
// lock held) for the count of relays that took the home's record, and
// answers whether any did. Keys sorted.
inline constexpr std::chrono::seconds k_staging_wait{25};
Result<json> pair_browser(Daemon& d, bool back);

// The staging task of a staged link: the beacon for the home, then for the
// keeper's other surfaces, and once more after the code's life. Reports
// the count of relays that took the record (0 when the beacon failed) once
// through `reported`. False (nothing started) off the runtime.
bool stage_pair_link(const std::shared_ptr<Daemon>& d, std::string address, std::promise<std::uint64_t> reported);

// The record-landing window: the daemon's record republish period, but
// at least 5 seconds; a home record landed within it needs no beacon run
// before an offer says the home can be found.
std::chrono::seconds landing_window(std::uint64_t republish_secs);

// The offer of a pairing to a computer away from this network: a staged
// link whose code waits for the owner, the home made findable and
// reachable (its record freshly landed, else one beacon run waited for),
// the beacon run again at once and after the code's life. `PairOffer`, in
// record order.
Result<ordered_json> remote_pair(Daemon& d);

// Whether this device's control room answers the person's other devices;
// `fixed` on a server, where it always does.
struct RemoteRoom {
    bool on = false;
    bool fixed = false;
    bool operator==(const RemoteRoom&) const = default;
};
inline constexpr std::string_view k_server_room_fixed =
    "a server's control room is always reachable from your other devices";
RemoteRoom remote_room(Daemon& d);
// Writes the profile's "remote_room" flag; on a server a conflict with
// `k_server_room_fixed`, nothing written.
Result<RemoteRoom> set_remote_room(Daemon& d, bool on);
ordered_json remote_room_json(const RemoteRoom& room);

}  // namespace tarnwick::daemon
