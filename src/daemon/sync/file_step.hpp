#pragma once
// The file step of one exchange with one door: brings the space folder's
// files level with the door's copy from the `_files` shelf, sends what this
// device changed, re-sends what the door asked for, and keeps the space's
// sync state (`_meta/sync/state.json`) as it goes.
//
// Blocking: one call on the blocking pool per exchange, under the space's
// exchange turn held by the caller. The filing turn is taken (blocking) only
// around each save of the state; the `_files` store's lock only around one
// read or one append, never across a door request.
//
// Paths come from other devices' rows: every one is checked (`ok_path`,
// `is_blob`) and every write, move and removal goes through the calls that
// stay beneath the space folder (or the home's frames library for
// `_library`) without following a link. A row under a folder link, or
// reached through a link on disk, is left alone, deletions included.
//
// A file replaced by a folder of its name, or a folder by a file, travels
// as the deletions and creations it is, in any order of their rows: a put
// that meets the other kind here waits for the rows it needs, and what
// this device alone holds there is kept under a conflict name.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/rows/rows.hpp"
#include "daemon/sync/exchange_rules.hpp"
#include "daemon/sync/file_door.hpp"
#include "model/space.hpp"
#include "store/sync_state.hpp"
#include "util/async_mutex.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon::files {

struct StepIn {
    std::filesystem::path folder;
    std::shared_ptr<AsyncMutex> filing_turn;  // none only in tests that need no turn
    std::shared_ptr<RowStore> files;          // the space's `_files` shelf
    std::string person;                       // the person's identity; rows are written as "owner:" it
    std::string label;                        // the person's short mark, for conflict copies
    space::Links links;
    bool on_demand = false;
    bool may_send = false;  // the door's view gives a role above viewer
    std::shared_ptr<std::atomic<std::uint64_t>> allowance;
    std::shared_ptr<std::atomic<std::uint64_t>> fetched;
    std::vector<std::string> wanted;  // paths the door asked for
    json view;                        // the door's space view
    // The other shelves' work, run first on the loaded state; none skips it.
    std::function<Result<void>(store::sync::State&)> shelves;
    // A line of the log, said once per path the rules refuse; none writes
    // it to standard error.
    std::function<void(std::string_view)> say;
    // Files fetched whole at once, and sends in flight at once, per batch.
    std::size_t batch = 64;
    Env* env = &Env::system();
};

struct StepOut {
    std::string name;  // the view's `name`, or empty
    store::sync::Status status;
};

Result<StepOut> file_step(FileDoor& door, const StepIn& in);

// Takes the filing turn (blocking), merges what others saved since `base`
// and saves; `base` becomes what was saved.
Result<void> save_state(const StepIn& in, store::sync::State& state, store::sync::Base& base);

}  // namespace tarnwick::daemon::files
