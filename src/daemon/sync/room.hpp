#pragma once
// Room on this computer: letting go of fetched files of a copy kept on
// demand when the profile uses more than its storage budget, and the
// copies whose files wait for room.
//
// Blocking (the disk, the exchange turn through `lock_blocking`): call on
// the blocking pool. The sync state is changed under the space's state
// lock (`sync::lock_state`), loaded and saved inside one hold of it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/storage.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// What one walk of letting go did.
struct LetGo {
    std::size_t files = 0;
    std::uint64_t bytes = 0;  // the recorded sizes of the files let go
};

// Lets go of files of the copy in `folder` until `excess` bytes are
// covered: never-opened files first in path order, then those opened
// longest ago; never a file under `_library`, one that is not a regular
// file, or one edited here since it was last seen. Each file removed
// leaves `seen` and `opened` at once, and the state is saved when any was
// let go, also when a later removal failed (then that error is returned
// after the save), so that no removed file stays recorded as present.
Result<LetGo> let_go_of(const std::filesystem::path& folder, std::uint64_t excess, Env& env = Env::system());

// The step of the sync pass for one copy: when it is kept on demand, is
// not a chat, and the profile uses more than its budget, lets go under
// the copy's exchange turn. Logs its failure as "replica <address>:
// letting go of kept files: <error>". Files let go empty the storage
// measurement.
void evict_kept(Daemon& d, std::string_view address);
// The same with the use and budget given.
void evict_kept_over(Daemon& d, std::string_view address, StorageUse use);

// A copy whose files wait for room: its name, its address, the waiting
// paths in path order and their recorded sizes summed.
struct Waiting {
    std::string name;
    std::string address;
    std::vector<std::string> paths;
    std::uint64_t bytes = 0;
    bool operator==(const Waiting&) const = default;
};
// Every copy with files under `over`, in the order the copies are listed.
// Never fails.
std::vector<Waiting> unsynced(Daemon& d);

}  // namespace tarnwick::daemon
