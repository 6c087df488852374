#pragma once
// Live invites in memory: the one badge this profile shows with the people
// waiting on it, the hash of the badge closed last, and the live invites
// this person asked at other homes and still waits on. Nothing of it is
// written anywhere; a restart forgets it all.
//
// Three mutexes, each held briefly and never across a network request:
// the slot, then (only with the slot held, or alone) the last closed hash;
// the asked list alone. The steps below are pure: the daemon's operations
// (invites.hpp) take the locks and read the clocks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/invites/ask_rules.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {

// A badge not reported shown for longer than this is closed.
inline constexpr std::chrono::seconds k_live_lapse{60};
// People waiting on one badge; a further one is told it is closed.
inline constexpr std::size_t k_live_askers = 100;
// A card larger than this is kept as the empty text (the name then falls
// back to the identity's mark).
inline constexpr std::size_t k_live_card_bytes = 16 * 1024;
// The asking side asks again this often, for at most this long.
inline constexpr std::chrono::seconds k_live_poll{2};
inline constexpr std::chrono::seconds k_live_wait_for{600};

enum class LiveAnswer { waiting, accepted, declined };

// One person waiting on the badge.
struct LiveAsk {
    std::string did;
    std::string name;
    std::string card;
    std::uint64_t at = 0;  // Unix seconds of the first redeem
    LiveAnswer answer = LiveAnswer::waiting;
};

// The badge itself.
struct LiveInvite {
    std::string hash;
    std::vector<LiveAsk> askers;
    std::chrono::steady_clock::time_point clock;  // minted, or last reported shown
    std::uint64_t minted = 0;                     // Unix seconds
};

// One live invite asked at someone else's home.
struct Asked {
    std::string link;  // up to its first '+'
    std::string code;
    std::string from;
    std::string from_name;
    std::uint64_t at = 0;
};

struct LiveInvites {
    std::mutex slot_mutex;
    std::optional<LiveInvite> slot;
    std::mutex closed_mutex;
    std::optional<std::string> last_closed;
    std::mutex asked_mutex;
    std::vector<Asked> asked;
    // The asks to join each peer group left at each door this hour.
    AskFlood ask_flood;
};

// Strictly more than the lapse since the badge's clock.
bool live_lapsed(const LiveInvite& invite, std::chrono::steady_clock::time_point now);

// What a redeem did to the waiting list.
enum class Joined { added, again, full };
// Puts the caller on the list unless they are on it already; a new caller
// past `k_live_askers` is refused. `card` over `k_live_card_bytes` is kept
// empty; `name` is the name already read from the kept card.
Joined join_live(LiveInvite& invite, std::string_view did, std::string_view card, std::string_view name,
                 std::uint64_t at);
// The card a redeem's body is kept as.
std::string_view kept_card(std::string_view body);

// The caller's state: "accepted", "declined" or "waiting" (also for one
// not on the list).
std::string_view live_state_of(const LiveInvite& invite, std::string_view did);

// Settles the first still-waiting asker of that identity; the settled
// asker, or none when nobody of that identity waits.
std::optional<LiveAsk> settle_live(LiveInvite& invite, std::string_view did, bool accept);

// {"asks": [{at, decided, did, name}...], "id", "live": true, "minted"}.
json live_entry(const LiveInvite& invite);
// {"address", "at", "from", "from_name", "id": "asked:<from>", "sent": true}.
json asked_entry(const Asked& asked);

// The link of an invitation cut at its first '+'.
std::string_view link_before_code(std::string_view link);

}  // namespace tarnwick::daemon
