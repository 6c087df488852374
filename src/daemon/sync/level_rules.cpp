/*
 * Judges from a saved state and a door's answer alone whether a full exchange can be spared; every
 * doubtful case answers false.
 */
#include "daemon/sync/level_rules.hpp"

namespace tarnwick::daemon {

bool may_be_quiet(const store::sync::State& state, std::uint64_t now) {
    if (!state.missing.empty() || !state.over.empty() || !state.sent.empty() || !state.error.empty()) return false;
    if (state.level.theirs.empty()) return false;
    const std::uint64_t age = now > state.level.full_at ? now - state.level.full_at : 0;
    // A 3599-second-old note still counts, a 3600-second-old one does not.
    return age < k_level_fresh_secs;
}

bool confirms_level(const std::optional<DoorLevel>& answer) { return answer && answer->level && !answer->mark.empty(); }

}  // namespace tarnwick::daemon
