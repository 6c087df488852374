#pragma once
// The locks and bookkeeping that keep a space's work in order: one
// exchange and one file placement of a space at a time (async mutexes, so
// they are held across the exchange's waits), the open store handles, the
// pushes still owed, and the marks that folder walks and the door consult.
//
// Any thread; the maps are behind their own std::mutex, held only to find
// or make an entry. The async mutexes are awaited outside those locks.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/async_mutex.hpp"
#include "util/expiring.hpp"
#include "util/locked.hpp"

namespace tarnwick::store {
class Store;
}

namespace tarnwick::daemon {

// A push of a space still owed to its other doors, retried with back-off.
struct Owed {
    Instant first;
    Instant next;
    std::uint32_t tries = 0;
};

// A file the daemon itself just wrote: its size and modification time.
struct Written {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
};

struct Turns {
    using TurnMap = std::map<std::string, std::shared_ptr<AsyncMutex>>;
    using StoreSlot = AsyncLocked<std::unique_ptr<store::Store>>;

    Locked<TurnMap> exchange_turns;
    Locked<TurnMap> filing_turns;
    Locked<std::map<std::string, std::shared_ptr<StoreSlot>>> stores;  // dataset -> store
    Locked<std::map<std::string, Owed>> owed;
    Locked<std::set<std::string>> quiet;
    Locked<std::map<std::pair<std::string, std::string>, Written>> written;  // (space, path)
    // Rows refused because their writer was not their author: (space, peer) -> count.
    struct Refusals {
        mutable std::shared_mutex mutex;
        std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
    };
    std::shared_ptr<Refusals> refusals = std::make_shared<Refusals>();
};

// The space's exchange turn lock, made on first use.
std::shared_ptr<AsyncMutex> exchange_turn(Turns& turns, std::string_view space);
// The space's filing turn lock, made on first use.
std::shared_ptr<AsyncMutex> filing_turn(Turns& turns, std::string_view space);

}  // namespace tarnwick::daemon
