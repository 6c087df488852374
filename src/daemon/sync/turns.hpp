#pragma once
// The locks and bookkeeping that keep a space's work in order: one
// exchange and one file placement of a space at a time (async mutexes, so
// they are held across the exchange's waits), the pushes still owed, and
// the marks that folder walks and the door consult. A task that needs both
// turns takes the exchange turn first.
//
// Any thread; the maps are behind their own std::mutex, held only to find
// or make an entry. The async mutexes are awaited outside those locks; a
// blocking caller (the state saver on the blocking pool) waits with
// `AsyncMutex::lock_blocking`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/sync/touches.hpp"
#include "daemon/sync/watch.hpp"
#include "model/space.hpp"
#include "store/sync_state.hpp"
#include "util/async_mutex.hpp"
#include "util/expiring.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// A push of a space still owed to its other doors, retried with back-off.
struct Owed {
    Instant first;
    Instant next;
    std::uint32_t tries = 0;
};

// A file the daemon itself just wrote: its size and modification time.
struct Written {
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;  // 0 when the system gives none
    bool operator==(const Written&) const = default;
};

struct Turns {
    using TurnMap = std::map<std::string, std::shared_ptr<AsyncMutex>>;

    Locked<TurnMap> exchange_turns;
    Locked<TurnMap> filing_turns;
    Locked<std::map<std::string, Owed>> owed;
    // Spaces whose full exchange succeeded since start or the last wake.
    Locked<std::set<std::string>> levels_noted;
    // space -> path -> the daemon's own last write of it. By space, so that
    // a space of a million files does not hold its address a million times.
    using WrittenIn = std::map<std::string, Written, std::less<>>;
    Locked<std::map<std::string, WrittenIn, std::less<>>> written;

    // The last status of each space's full exchange, its per-exchange
    // fields emptied: tells a real change of a space's sync from a repeat.
    Locked<std::map<std::string, store::sync::Status>> statuses;

    // The coalescing of local changes, one entry per space touched.
    Touches touches;

    // The watch of the open spaces' folders.
    HeldWatch folder_watch;

    // The sync tick's wall-clock second at its wake check and at its end; 0
    // before the first tick.
    std::atomic<std::uint64_t> last_tick{0};
};

// The space's exchange turn lock, made on first use and kept for the
// daemon's life. Does not wait.
std::shared_ptr<AsyncMutex> exchange_turn(Turns& turns, std::string_view space);
// The space's filing turn lock, the same way.
std::shared_ptr<AsyncMutex> filing_turn(Turns& turns, std::string_view space);

// The copy kept here of someone else's space, found once its exchange turn
// is held, with the turn: dropping `turn` frees it.
struct CopyInTurn {
    std::filesystem::path folder;
    space::Space record;
    AsyncMutex::Guard turn;
};
// Waits for the address's exchange turn, then looks the copy up, so that a
// copy left or moved meanwhile is not used. `then` runs once, from the
// thread that freed the turn (or this one when it was free); a failed
// lookup frees the turn before `then` sees its error.
void copy_in_turn(Daemon& d, std::string address, std::function<void(Result<CopyInTurn>)> then);

}  // namespace tarnwick::daemon
