#pragma once
// What a door's level answer and a copy's sync state say about sparing a
// full exchange. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "store/sync_state.hpp"

namespace tarnwick::daemon {

// A note older than this never spares a full exchange.
inline constexpr std::uint64_t k_level_fresh_secs = 3600;

// The door's answer to SYNC.LEVEL over one way: whether its mark is the
// one asked about, and its mark.
struct DoorLevel {
    bool level = false;
    std::string mark;
    bool operator==(const DoorLevel&) const = default;
};

// Whether the state leaves room for quiet at `now` (Unix seconds): nothing
// missing, over or sent, no error, a mark of the door, and a note under an
// hour old (one from the future counts as now).
bool may_be_quiet(const store::sync::State& state, std::uint64_t now);

// Whether an answer confirms the door is still level: level true with a
// mark. Anything else (no answer, not level, no mark) means a full exchange.
bool confirms_level(const std::optional<DoorLevel>& answer);

}  // namespace tarnwick::daemon
