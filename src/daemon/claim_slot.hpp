#pragma once
// The one pending claim the daemon keeps (a device's claim, a tap for a
// data key, an agent's knock or ask), beside its pairing codes
// (`Caches::claim_codes`) and failure counter (`OwnerCodes::claim_failures`).
// Plain state; `ClaimDesk` (claims.hpp) reads and changes it under its mutex.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/keeper_device.hpp"
#include "model/space.hpp"

namespace tarnwick::daemon {

class ClaimCalls;

// An agent's ask that a space be opened to a tier; two are the same ask
// when all three fields are.
struct AccessAsk {
    std::string space;
    std::string name;
    space::Tier tier = space::Tier::members;

    bool operator==(const AccessAsk&) const = default;
};

// The person's answer to a claim.
enum class Decision { undecided, no, yes };

struct PendingClaim {
    std::string did;  // the claimant: a device's identity, or the agent's name
    std::string mark;
    std::optional<keeper::About> about;
    std::optional<AccessAsk> ask;  // an agent's access ask
    std::chrono::steady_clock::time_point at;
    bool agent = false;  // an agent's ask or knock, not a device's claim
    bool tap = false;    // a device of the person asking for its data key back
    bool settled = false;  // the answer has been carried out
    Decision decision = Decision::undecided;
};

// The one pending claim, and a counter that moves whenever it changes, so
// that a waiter that read the counter before the state misses no change.
struct ClaimSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
    std::optional<PendingClaim> claim;
    // While set, claims at the door make these calls instead of the
    // daemon's own, so that a test records what pairing is asked.
    std::shared_ptr<ClaimCalls> calls;
};

}  // namespace tarnwick::daemon
