#pragma once
// Editing a space's files from this device: a whole file written, a file
// assembled from uploaded parts moved into place, a file or folder dropped
// with the rows bound to its path, a folder made, whether a name is free,
// and a local edit the daemon never logged set aside as a conflict copy
// before it is overwritten. Also what the door keeps of other devices'
// files for an on-demand copy: a fetched file kept here, and a file read
// marked opened. Other areas include this header only.
//
// Blocking (the disk, the row logs): callers run these on the blocking
// pool. `keep_file`, `keep_staged` and `drop_file` hold the space's filing
// turn (waited for with `lock_blocking`) from before the first change to
// after the last row, so two placements in one space never interleave;
// `keep_fetched` and `note_opened` return at once and do their work under
// the space's exchange turn.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Writes the whole file as `writer` and logs it: {"bytes", "path"}, the path
// as given. "a file has a name"; "_library is a name home keeps for the
// library" outside the home; the linker rule of `may_write_path`.
Result<ordered_json> keep_file(Daemon& d, std::string_view address, std::string_view path, std::string_view bytes,
                               std::string_view writer);

// Places a completed upload (its staging file, lower-case hash `h`, size
// `n`) at the path as `writer` and logs it: {"path", "bytes"}.
Result<ordered_json> keep_staged(Daemon& d, std::string_view address, std::string_view path,
                                 const std::filesystem::path& staged, std::string_view h, std::uint64_t n,
                                 std::string_view writer);

// A fresh staging file for a whole file the person writes into the space
// as its bytes arrive (the owner's large uploads): in the person's own
// staging folder of the space, made here, so that the sweep takes a file
// left behind; placed by `keep_staged`. The space must be one this device
// writes.
Result<std::filesystem::path> upload_staging(Daemon& d, std::string_view address);

// Before a file is overwritten with content hashing to `hash`: a local edit
// that sync never saw (and the daemon did not write) moves to a conflict
// copy beside it, and the space's conflict count goes up. `path` is a wire
// path. Takes no turn: callers hold the filing turn.
Result<void> set_aside_unlogged(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                std::string_view path, std::string_view hash);

// Removes whatever is at a file-system path, a folder with all it holds, a
// symbolic link itself: "nothing at <path>" when there is nothing.
Result<void> remove_at(const std::filesystem::path& path);

// Deletes a file or folder and withdraws what was bound to the path (its
// file row or link row, publish, pin and place rows): {"dropped", "path"}.
Result<ordered_json> drop_file(Daemon& d, std::string_view address, std::string_view path, std::string_view writer);
// The same in a space whose folder, and whether it is the home, the caller
// holds (the door's live space): a deletion from another device then reads
// none of the profile's records.
Result<ordered_json> drop_file_in(Daemon& d, std::string_view address, const std::filesystem::path& folder, bool home,
                                  std::string_view path, std::string_view writer);

// Moves the "publish/files/" rows of the path and everything below it to
// the same place under `to`, each with its reach but without its key, or
// deletes them when there is no `to`; an empty `from` moves nothing. Both
// are wire paths. "spaces" is told when a row moved (the caller tells of
// the change to the path itself); the first write's error.
Result<void> move_published(Daemon& d, std::string_view address, std::string_view from,
                            std::optional<std::string_view> to);

// Moves a file or folder of the space from `from` to `to` (relative space
// paths) and carries along what is bound to the path: its file rows
// (logged again as `writer`), a link row named exactly `from`, publish,
// pin and place rows, table meta files and the open paths of the space's
// frame sessions. Nothing changes before every check passed: {"from",
// "to"} as passed in, or the refusal's sentence. Takes no filing turn.
Result<ordered_json> move_path(Daemon& d, std::string_view address, std::string_view from, std::string_view to,
                               std::string_view writer);

// "there is already something called <name>" when something is at the path
// on disk, a link covers it, or the file log holds a live file at or below
// it; unreadable logs count as empty.
Result<void> name_free(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                       std::string_view path);

// Makes the folder and its missing parents: "bad name" for a refused or
// empty path, the entry name rule per name, `name_free`.
Result<void> make_folder(Daemon& d, std::string_view address, std::string_view name);

// The wire form of the linked-in folder's root that the wire path lies at
// or under: the space's link rows first, else the first name along the
// path that is a symbolic link in the space folder (own space, else the
// copy kept here). None when neither holds or no space is at the address.
std::optional<std::string> linked_at(Daemon& d, std::string_view address, std::string_view path);

// In the background, for a copy kept on demand: the fetched bytes written at
// the path and noted as seen and opened. Failures go to standard error.
void keep_fetched(Daemon& d, std::string address, std::string path, std::string bytes);
// In the background, for a copy kept on demand: a file sync has seen is
// marked opened now. Failures are dropped.
void note_opened(Daemon& d, std::string address, std::string path);

}  // namespace tarnwick::daemon
