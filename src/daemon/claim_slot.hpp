#pragma once
// The one pending device claim the daemon keeps, beside its pairing codes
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

namespace tarnwick::daemon {

class ClaimCalls;

struct PendingClaim {
    std::string did;
    std::string mark;
    std::optional<keeper::About> about;
    std::chrono::steady_clock::time_point made;
    std::optional<bool> answer;  // the person's yes or no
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
