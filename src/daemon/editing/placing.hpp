#pragma once
// Within the editing area: whole files placed in batches, and the check for
// a local edit that sync never saw against a state the caller loaded.
//
// Blocking (the disk, the row logs); any thread of the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>

#include "store/sync_state.hpp"
#include "util/bytes.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Where a wire path of the space is written on this disk: `rest` beneath
// `root`, which the writes open with no symbolic link followed below it.
// That is the space folder and the path itself, except inside a folder
// this device linked in (a link row over the path whose link stands on
// this disk at the row's name): there the root is that link, the one link
// followed, and the rest is the path below it. A link that leads into this
// program's own data (`own_data_of`) is refused, as is the link itself
// taken for a file.
struct Placement {
    std::filesystem::path root;
    std::string rest;
};
Result<Placement> placement_of(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                               std::string_view wire);

// Writes the bytes at the wire path of the space as `writer` and logs them.
// The bytes are written and flushed beside the target on the calling
// thread; then the call waits while the file is placed together with the
// other writers of the space waiting at that moment, under one filing turn:
// it returns once the file, its folder's entry, its row and the sync state
// are on disk, or with the error met by this file alone.
Result<void> place_whole(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                         std::string_view wire, ByteView bytes, std::string_view writer);

// What `set_aside_unlogged` does with the state given rather than read
// from disk, leaving the conflict count to the caller: whether the file
// was moved aside. The caller holds the filing turn.
Result<bool> aside_if_unlogged(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                               std::string_view path, std::string_view hash, const store::sync::State& state);

// What stands where a file is to be written at the wire path, when it is
// of the other kind: a folder at the path, or a file (or anything but a
// folder) above it. Cheap (a look at each name on the way); takes no turn.
enum class InTheWay { nothing, folder_here, file_above };
InTheWay in_the_way(Env& env, const std::filesystem::path& folder, std::string_view path);

// Makes room for a file at the wire path against the state given; the
// caller holds the filing turn and counts the conflict when this answers
// true. A folder there holding nothing but folders is removed; one holding
// nothing sync knows unchanged (new or edited files, hidden ones, links)
// is set aside whole as a conflict copy, and so is a file above the path
// that sync never saw. A file that sync knows unchanged, in the folder or
// above the path, refuses the write (conflict): its deletion has not come
// from the writer yet, and the writer meets the file at its next exchange.
Result<bool> clear_for_file(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                            std::string_view path, const store::sync::State& state);

}  // namespace tarnwick::daemon
