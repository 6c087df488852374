#pragma once
// Within the editing area: files and folders dropped in batches.
//
// Blocking (the disk, the row logs); any thread of the blocking pool.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Removes what is at the wire path of the space and logs its deletion as
// `writer`, together with the other deletions of the space waiting at that
// moment and those that come while they are removed, under one filing
// turn: it returns once the removal (its folder flushed), the deletion row
// and the sync state are on disk, and the rows bound to the path are
// withdrawn, or with the error met by this path alone.
Result<void> drop_together(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                           std::string_view wire, std::string_view writer);

// How many deletions of the space folder wait for a batch to take them.
std::size_t drops_waiting(const std::filesystem::path& folder);

}  // namespace tarnwick::daemon
