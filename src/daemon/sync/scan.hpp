#pragma once
// The folder scan of a served space: what people changed in its folder
// with other programs becomes rows, so that it travels like any other
// change. The link rows of folders this device linked in follow their links
// on disk (changed, or removed with them; a link made by hand gets no row
// and is never followed for another device), published
// paths whose files went lose their publish rows, added, changed and
// removed files become file rows in the owner's name, and changed tables
// are logged.
//
// Blocking (walks the folder, appends to the space's stores): call it on
// the blocking pool. File changes are logged under the space's filing turn
// (taken with `lock_blocking`, a batch at a time) after the sync state is
// read again, so that a file the daemon wrote between the walk and the
// turn is not logged twice; the state is saved once per batch.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "daemon/rows/rows.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// How many file changes are logged under one hold of the filing turn and
// one save of the sync state.
inline constexpr std::size_t k_scan_batch = 256;

// Scans the space served here at the address; how many rows it logged.
// Stops at the first error; rows logged before it stay logged.
Result<std::size_t> scan_space(Daemon& d, std::string_view address);

// Of changes a walk found against `walked`, those still to log now (read
// under the filing turn): a path whose `seen` entry changed since the walk
// was recorded by another writer meanwhile, and a file gone at the walk
// that is back on disk is left for the next walk.
std::vector<FileChange> standing_changes(Daemon& d, const std::filesystem::path& folder,
                                         const store::sync::State& walked,
                                         std::span<const store::sync::Change> changes);

}  // namespace tarnwick::daemon
