#include "daemon/sync/turns.hpp"

namespace tarnwick::daemon {
namespace {

std::shared_ptr<AsyncMutex> turn_of(Locked<Turns::TurnMap>& map, std::string_view space) {
    return map.with([&](Turns::TurnMap& turns) {
        auto& slot = turns[std::string(space)];
        if (!slot) slot = std::make_shared<AsyncMutex>();
        return slot;
    });
}

}  // namespace

std::shared_ptr<AsyncMutex> exchange_turn(Turns& turns, std::string_view space) {
    return turn_of(turns.exchange_turns, space);
}

std::shared_ptr<AsyncMutex> filing_turn(Turns& turns, std::string_view space) {
    return turn_of(turns.filing_turns, space);
}

}  // namespace tarnwick::daemon
