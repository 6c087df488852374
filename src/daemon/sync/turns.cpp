/*
 * Finds or makes a space's async mutex in one of two separate maps, and builds on the exchange one
 * a wait that hands its callback either the local copy with the guard still held, or an error.
 */
#include "daemon/sync/turns.hpp"

#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"

namespace tarnwick::daemon {
namespace {

std::shared_ptr<AsyncMutex> turn_of(Locked<Turns::TurnMap>& map, std::string_view space) {
    return map.with([&](Turns::TurnMap& turns) {
        // A first request inserts a null pointer, filled before the map is unlocked, so two
        // callers racing on a new space share one mutex.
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

void copy_in_turn(Daemon& d, std::string address, std::function<void(Result<CopyInTurn>)> then) {
    // Looked up before the capture below moves `address` away.
    auto turn = exchange_turn(d.turns(), address);
    // The lock is held by the map for the daemon's life; the waiter holds
    // the daemon weakly and gives up when it is gone.
    turn->lock([weak = d.me(), address = std::move(address), then = std::move(then)](AsyncMutex::Guard guard) {
        // Once obtained, this strong pointer keeps the daemon alive until `then` returns.
        const auto daemon = weak.lock();
        if (!daemon) {
            guard.release();
            then(fail(ErrorKind::unavailable, "this device is stopping"));
            return;
        }
        auto copy = replica_dir(*daemon, address);
        if (!copy) {
            guard.release();
            then(std::unexpected(copy.error()));
            return;
        }
        then(CopyInTurn{std::move(copy->folder), std::move(copy->record), std::move(guard)});
    });
}

}  // namespace tarnwick::daemon
