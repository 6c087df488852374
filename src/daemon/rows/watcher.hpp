#pragma once
// What the row watcher of a live space does for callers outside it, and
// the watcher itself as raising a space starts it. The watcher comes with
// its own work; until then these are seams.

#include <memory>
#include <string_view>

#include "store/store.hpp"
#include "util/broadcast.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
class LiveSpace;
}

namespace tarnwick::daemon {

class Daemon;

// Puts into effect which frame draws the space and refreshes its seats,
// then tells "spaces". Seam: the row watcher is not built yet.
Result<void> apply_renderer(Daemon& d, std::string_view address);

// Starts the row watcher of a live space as a task of its own: each new
// operation of the space's row log (`rows`, subscribed while its store was
// held) goes to its applier, until the live space or the daemon is gone;
// the task holds neither. Returns at once. Seam: as above.
Result<void> watch_rows(Daemon& d, Broadcast<store::Op>::Receiver rows, std::weak_ptr<door::LiveSpace> live);
// Records in the live space the set of doors its "door/" rows name, and
// for a space kept whole lets its stores forget the marks of doors that are
// gone. Seam: as above.
Result<void> note_on_demand(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
