#pragma once
// File rows: every path of a space that syncs (a content file or a table
// log) has one row in the space's own table `_files`, keyed by the path,
// whose value is a `sync::FileOp` (its content hash and size, whether it was
// deleted, whether it is a table log). Writing them, reading them back,
// keeping the sync state's picture of each file in step with what was
// logged, the daemon's note of files it wrote itself, and carrying a
// table's meta file along when its log moves.
//
// Any thread; blocking (the disk). A `_files` store is held locked only
// around one row's compare-and-append; the sync state is changed under its
// space's state lock (`sync::update_state`), once per batch of rows, never
// loaded and saved outside it. The written map's lock is held to insert.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/rows/table_reads.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;
struct Written;

inline constexpr std::string_view k_files_table = "_files";

// What a file holds now: its BLAKE3 hash (64 lower-case hexadecimal
// characters), its size and, when the caller read it, its modification
// time in milliseconds since the epoch.
struct FileContent {
    std::string h;
    std::uint64_t n = 0;
    std::optional<std::uint64_t> mtime;
};
// One path to log: its content now, none when it is gone.
struct FileChange {
    std::string path;
    std::optional<FileContent> content;
};

// Logs the changes as `author` ("owner:" or "member:" and an identity), in
// order, and saves the sync state once for the batch. A path that is not a
// table log and does not sync as content, or lies in a linked folder, gets
// no row; neither does a content file logged by this person in a space that
// is not the profile's own. A row is appended only when the content, or a
// table's or deletion's state, changed; a content file's `seen` entry is
// refreshed either way, a table's `applied` mark only for a row appended.
// Gives how many rows were appended. An error of the store ends the batch
// with the state untouched for what follows; rows appended stay.
Result<std::size_t> log_files_as(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                 std::span<const FileChange> changes, std::string_view author);
// The same, for a caller that loaded the sync state under its lock and
// saves it itself: what was logged goes into `state`. `done` counts the
// changes from the first that were logged or passed over before an error
// of the store (`error`); `appended` the rows appended.
struct FilesLogged {
    std::size_t done = 0;
    std::size_t appended = 0;
    std::optional<Error> error;
};
FilesLogged log_files_into(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                           std::span<const FileChange> changes, std::string_view author, store::sync::State& state);
// One change; whether a row was appended.
Result<bool> log_file_as(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                         std::string_view path, const std::optional<FileContent>& content, std::string_view author);
// The same with no modification time: the file's own on disk is recorded.
Result<bool> log_file_op(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                         std::string_view path, const std::optional<store::sync::FileHash>& content,
                         std::string_view author);
// Logs the table (its name without ".table.jsonl") as present or removed,
// as this person.
Result<bool> log_table(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                       std::string_view name, bool present);

// The space's file rows in key order; rows that do not read as a `FileOp`
// are left out and said once. Empty when `_files` has no log here or
// cannot be read.
std::vector<FileRow> file_rows(Daemon& d, std::string_view address, const std::filesystem::path& folder);
// The same rows one at a time, under the rows' guard (`use` must not reach
// the space's file rows again): a space of a million files is gone through
// without a list of its rows.
void each_file_row(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                   const std::function<void(const FileRow&)>& use);

// Runs `use` on the shelf's store when it has one here: the live space's
// (opened when its log exists), else the log on disk; false, without
// running it, when there is none or it does not open. Creates nothing.
bool with_shelf(Daemon& d, std::string_view address, const std::filesystem::path& folder, const door::Shelf& shelf,
                const std::function<void(store::Store&)>& use);

// Notes the file's size and modification time (milliseconds) as the
// daemon's own write, read without following a final link, and gives what
// it noted; a file that cannot be read leaves the note as it was.
std::optional<Written> note_written(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                                    std::string_view path);

// Whether the sync state's `seen` holds this write of the path: the same
// size and modification time.
bool seen_holds(const store::sync::State& state, const std::string& path, const Written& written);

// Drops each note that still holds the write given with it: once the sync
// state's `seen` holds that write (`seen_holds`), the note says nothing
// `seen` does not, and a space that received a million files would keep a
// million notes.
void forget_written(Daemon& d, std::string_view address, std::span<const std::pair<std::string, Written>> notes);

// After a path moved from `from` to `to` (none: deleted): a live space
// forgets its tables under either, and the tables' meta files under
// `_meta/tables` follow (a moved folder of tables, a moved table log), or
// are removed. Both paths must be safe space paths; nothing outside
// `_meta/tables` is touched and no symbolic link is followed. Failures are
// passed over (most sources do not exist).
void table_file_moved(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                      std::string_view from, std::optional<std::string_view> to);

// `table_file_moved` for each path deleted, in order. Whether `_meta/tables`
// holds anything under a path's first name is asked once per name, not per
// path: the files of a folder removed elsewhere share it, and a folder of
// plain files has nothing there.
void table_files_gone(Daemon& d, std::string_view address, const std::filesystem::path& folder,
                      std::span<const std::string_view> paths);

}  // namespace tarnwick::daemon
