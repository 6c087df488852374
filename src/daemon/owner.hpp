#pragma once
// Owner codes and sessions: something that already holds authority (the
// control socket, a pairing page, an admitted agent) mints a one-time code
// for a principal; whoever presents it within 120 s gets a bearer token,
// an owner session that lives 43,200 s after its last use. Nothing is kept
// on disk: a restart ends every code and session.
//
// Failed redemptions are counted per peer address over 60 s, and ten of
// them refuse that peer (not everyone) for the rest of the minute; failed
// device claims at the door are counted apart, so neither can lock the
// owner out of the other, and a remote peer's failures never block a
// browser on this computer.
//
// Any thread. Each map and window has its own lock; taking a code and
// checking its age happen under the code map's lock, so two redemptions of
// one code give one token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/principal.hpp"
#include "util/expiring.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::chrono::seconds k_code_lasts{120};
inline constexpr std::chrono::seconds k_code_kept{3'600};
inline constexpr std::chrono::seconds k_session_lasts{43'200};
inline constexpr std::chrono::seconds k_failure_window{60};
inline constexpr std::size_t k_failures_refused = 10;
// Why a device of someone's account hands out no code of its own.
inline constexpr std::string_view k_no_room_of_its_own =
    "no room of its own: a device of someone's is opened from another of their devices";

struct OwnerSession {
    Principal principal;
    Instant created;
};

struct OwnerCodes {
    explicit OwnerCodes(Env& env)
        : bootstrap(k_code_kept, env),
          sessions(k_session_lasts, env),
          recent_failures(k_failure_window, env),
          claim_failures(k_failure_window, env) {}

    Expiring<std::string, Principal> bootstrap;    // code -> principal
    Expiring<std::string, OwnerSession> sessions;  // token -> session
    RecentBy<std::string> recent_failures;         // peer -> failed redemptions
    RecentBy<std::string> claim_failures;          // peer -> failed device claims at the door
};

enum class Refusal { not_found, expired, too_many };

// "bootstrap code invalid or already used", "bootstrap code expired",
// "too many failed attempts — wait a minute".
std::string_view sentence(Refusal refusal);
// 401, 410, 429.
int status_of(Refusal refusal);

// Where a request came from: its address and whether that is this computer.
struct Peer {
    std::string address;  // the IP as text; IPv4-mapped IPv6 written as IPv4
    bool loopback = false;
    // 127.0.0.0/8, ::1 and their IPv4-mapped forms are loopback.
    static Peer of(std::string_view ip);
};

// A fresh code for the principal; on a device of someone's account none
// (an empty text) and the principal is dropped.
std::string mint_bootstrap_for(Daemon& d, Principal principal);
std::expected<Principal, Refusal> consume_bootstrap(Daemon& d, std::string_view code, const Peer& from);
// A token for the code: a `local` grant redeemed from beyond this computer
// becomes `manage`.
std::expected<std::string, Refusal> redeem_bootstrap_from(Daemon& d, std::string_view code, const Peer& from);
// The session of the token, renewed by this use.
std::optional<OwnerSession> session_principal(Daemon& d, std::string_view token);

}  // namespace tarnwick::daemon
