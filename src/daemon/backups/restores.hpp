#pragma once
// Putting snapshots back: a space whole or chosen files and folders of it
// (its files written again, its logs rewritten as new rows), one file out
// of a profile snapshot through a space's door, and a frame of the library
// with its history kept before every change.
//
// A restore never rolls history back: every file and row it puts back is a
// new change written by "owner:" and the person, whoever asked, so the
// person's other devices receive it through ordinary sync. A space restore
// first takes a safety snapshot of the space, a frame restore a history
// snapshot of the frame; what fails after that leaves what was done, and
// that snapshot puts the state before back.
//
// Blocking (the disk, the backup thread, the stores): call them where a
// thread may block. They take no lock of their own; the snapshot they take
// runs on a backup thread and is waited for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backups.hpp"
#include "model/space.hpp"
#include "store/shelf.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// ---- sentences ----
inline constexpr std::string_view k_profile_elsewhere =
    "a whole profile is put back from the Backup page, on this computer";
inline constexpr std::string_view k_frame_whole = "a frame comes back whole";
inline constexpr std::string_view k_not_this_space = "no such snapshot of this space";

// "owner:" and the person's identity: who every restore writes as.
std::string restore_writer(Daemon& d);

// ---- what a space snapshot's items are ----
// The caller's paths without leading and trailing "/", the empty ones
// dropped; an empty result is a whole restore.
std::vector<std::string> clean_selection(const std::vector<std::string>& paths);
// Whether an item's path is chosen: a whole restore takes everything, else
// the path equals a cleaned one or lies beneath it.
bool is_selected(std::string_view path, const std::vector<std::string>& cleaned);

// Where an item of a space snapshot goes back to, given the space's
// record as it is now: a member's file, one of the space's logs, or
// nowhere (the space record, the state log, sync state, sessions no
// longer in the record, top-level logs of hidden tables).
struct ItemPlace {
    enum class Kind { file, log, none };
    Kind kind = Kind::none;
    std::optional<door::Shelf> shelf;  // for a log
    bool operator==(const ItemPlace&) const = default;
};
ItemPlace place_of(std::string_view path, const space::Space& record);

// ---- putting back ----
// A snapshot by its id: a space snapshot into its space, a frame snapshot
// into the frame (only whole: "a frame comes back whole" for any paths);
// a profile snapshot is refused here (`k_profile_elsewhere`). "no such
// backup" for an id that names none.
Result<backup::Restored> restore_backup(Daemon& d, std::string_view id,
                                        const std::optional<std::vector<std::string>>& paths);
// A space snapshot into the own space of its `of`, else into the copy
// kept here: the safety snapshot, the chosen files, the removal of files
// that came since (a whole restore, or under a chosen folder that exists
// now), the logs as new rows; tells "spaces".
Result<backup::Restored> restore_space(Daemon& d, const backup::Snapshot& snapshot,
                                       const std::optional<std::vector<std::string>>& paths);
// What the door of `address` puts back: a snapshot of exactly that space,
// or chosen plain files out of a profile snapshot; anything else is
// `k_not_this_space`.
Result<backup::Restored> restore_into_space(Daemon& d, std::string_view address, std::string_view id,
                                            const std::vector<std::string>& paths);
// One stored file into the space folder at `path`, logged as `writer`'s
// change; false when the file there has those bytes already or the path is
// not a safe one.
Result<bool> restore_space_file(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                std::string_view path, std::string_view hash, std::uint64_t size,
                                std::string_view writer);
// Rewrites one log of the space to what the backed-up log of that hash
// held: every key whose winner differs is written again or deleted as a
// new row. Keys beginning with "~", and reserved keys of the space's rows,
// are never rolled back. How many rows were written.
Result<std::uint64_t> restore_shelf(Daemon& d, std::string_view address, const door::Shelf& shelf,
                                    std::string_view hash);

// ---- frames ----
// Keeps the library frame's present source as a frame snapshot, labelled by
// its last prompt when it has one, else by `label`. None when it equals
// the frame's previous snapshot, which is then all there is. Callers run
// it just before they change the frame's folder and stop when it fails.
Result<std::optional<backup::Snapshot>> keep_frame_history(Daemon& d, std::string_view id, std::string_view label,
                                                           bool automatic);
// Puts a frame snapshot back into the frame's folder (its history kept
// first), then restarts the frame's sessions; tells "frames". `rows` is 0.
Result<backup::Restored> restore_frame(Daemon& d, const backup::Snapshot& snapshot);
// Reloads every session of that frame in the profile's own spaces, in
// their order; a reload that fails is passed over.
void reload_frame_sessions(Daemon& d, std::string_view frame);

}  // namespace tarnwick::daemon
