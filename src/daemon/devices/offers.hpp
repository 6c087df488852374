#pragma once
// Pairing offers: single-use codes, good for 120 seconds, carried in a
// link a new device opens or scans. A code minted with `yes` is the
// keeper's agreement given in advance (browser pairing); without it the
// claim that spends the code waits for the owner's answer.
//
// Blocking (the home's view is read from disk); call on the blocking pool.
// The pairing-code map has its own lock; nothing else is held.

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/principal.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Every offer's code lives this long.
inline constexpr std::uint64_t k_offer_lasts_secs = 120;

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

// The pairing beacon: keeps the home's door reachable through a reflector
// while a code lives. Seam: it needs the reflector's attach, which is not
// on this branch yet; it fails rather than report a record it never pushed.
Result<std::uint64_t> beacon_one(Daemon& d, std::string_view address);
// `beacon_one` for the home this device keeps; 0 without one.
Result<std::uint64_t> beacon_sync(Daemon& d);

}  // namespace tarnwick::daemon
