#pragma once
// Which paths of a space folder travel as file content, walks that find them,
// the change list against the sync state, file hashes, and the cheap marks by
// which two devices see that nothing needs exchanging.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/space.hpp"
#include "store/sync_state.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::store::sync {

// Size and modification time of a file as a walk or a caller read them.
struct FileMeta {
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;  // 0 when unavailable or before the epoch

    static FileMeta of(const FileInfo& info);
    bool operator==(const FileMeta&) const = default;
};

using WalkResult = std::map<std::string, FileMeta>;

struct Change {
    std::string path;
    std::optional<Seen> seen;  // none: the file is gone
    bool operator==(const Change&) const = default;
};

struct FileHash {
    std::string hex;  // 64 lower-case hexadecimal characters
    std::uint64_t bytes = 0;
    bool operator==(const FileHash&) const = default;
};

// (path, none) for a file gone; (path, (hash, size)) for a new or changed one.
using ChangeSummary = std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::uint64_t>>>>;

// The name rule of every walk: a hidden name (`space::is_hidden`: one
// beginning with "." or `_meta` in any case once trailing full stops and
// spaces are removed) is left out with all below it.
bool walk_skips(std::string_view name);

bool is_blob(std::string_view space_path);

// Why a path is neither synced nor placed, as a sentence for the person;
// none when it may be. Refused: an empty, `.` or `..` segment, a segment
// beginning with a dot, a `_meta` segment at any depth (any case, trailing
// dots and spaces ignored), and whatever `walk_refuses` refuses (a control
// character anywhere, U+0000 to U+001F and U+007F to U+009F, a path over
// 256 bytes, a first "~": the row key rule refuses them, so such a file
// could be written but never logged).
std::optional<std::string_view> not_synced(std::string_view path);

// Why every walk passes a path over, with all below it, though it lies in
// the space: a name with a control character, or a path that cannot name
// a file's row (longer than a row key's 256 bytes, or beginning with "~",
// which marks a row that is never kept). Each such path is said once and
// kept in the sync state's `refused`; the files beside it travel. None when
// the walks take it.
std::optional<std::string_view> walk_refuses(std::string_view path);

// A path received from another device, accepted only in canonical form:
// the path itself when `not_synced` has nothing against it.
std::optional<std::string> ok_path(std::string_view path);

// Which refusals a source keeps in `State::refused`: the walks those of
// names with a control character, the file step those of the other paths
// another device's rows name. (A path a door refused is the sender's, kept
// until a send of it is taken.)
enum class RefusedBy { walk, rows };

// Takes all that one source found in a pass into `state.refused`: entries
// of that source not found again go, new ones come in. Gives the new ones,
// each to be said once.
Refusals take_refusals(State& state, const Refusals& found, RefusedBy source);

// "<path> is not synced: <why>", the path's control characters escaped.
std::string refusal_line(std::string_view path, std::string_view why);

// The walks read through `env`, the system's by default. A name holding a
// control character is passed over, with everything below it, by every
// walk; `refused`, when given, receives each such path with the sentence.
// `tables`, when given, receives what `tables_on_disk(space_folder, {})`
// would find, from the same walk.
WalkResult walk_synced(const std::filesystem::path& space_folder, const space::Links& links, Env& env = Env::system(),
                       Refusals* refused = nullptr, std::set<std::string>* tables = nullptr);

std::vector<Change> changes_as_walked(const std::filesystem::path& space_folder, const space::Links& links,
                                      const State& state, Env& env = Env::system(), Refusals* refused = nullptr,
                                      std::set<std::string>* tables = nullptr);

ChangeSummary changes(const std::filesystem::path& space_folder, const space::Links& links, const State& state,
                      Env& env = Env::system());

// What a folder holds below it besides folders: every file, link or other
// entry, hidden names too, as the space path below `top` (the folder's own
// space path) with its own metadata. Links are not followed; a folder that
// holds only folders gives nothing. Used where a file and a folder of one
// name meet.
std::vector<std::pair<std::string, FileInfo>> held_below(const std::filesystem::path& dir, const std::string& top,
                                                         Env& env = Env::system());

// Removes a folder that holds nothing but folders, the deepest first. An
// entry that is not a folder (one written meanwhile too) stays, and so do
// the folders above it: the removal then fails.
Result<void> remove_empty_folders(const std::filesystem::path& dir, Env& env = Env::system());

// Whether a status walks the folder to count the pending changes (slow on
// a large folder) or leaves `pending` at 0.
enum class Pending { walked, skipped };

Status status(const std::filesystem::path& space_folder, const space::Links& links, Pending pending,
              Env& env = Env::system());

bool edited_here(const std::filesystem::path& space_folder, std::string_view space_path, const FileMeta& meta,
                 const State& state, Env& env = Env::system());

// Streams the file through BLAKE3; never holds it whole.
Result<FileHash> hash_file(const std::filesystem::path& file, Env& env = Env::system());

// The first 16 hexadecimal characters of BLAKE3 over one line per path:
// "<path> <size> <mtime ns>\n" (0 and 0 when the metadata cannot be read).
std::string files_mark(std::span<const std::filesystem::path> files, Env& env = Env::system());

// "<size>.<mtime ns>" of the table's log, or none.
std::optional<std::string> table_mark(const std::filesystem::path& space_folder, std::string_view table,
                                      Env& env = Env::system());

std::map<std::string, std::string> table_marks(const std::filesystem::path& space_folder, Env& env = Env::system());

std::vector<std::string> tables_moved(const std::filesystem::path& space_folder, std::span<const std::string> tables,
                                      std::string_view door,
                                      const std::optional<std::map<std::string, std::string>>& theirs,
                                      const TableMarks& last, Env& env = Env::system());

// What a table's log is named: the table's name and this.
inline constexpr std::string_view k_table_log_suffix = ".table.jsonl";

std::set<std::string> tables_on_disk(const std::filesystem::path& space_folder, const space::Links& links,
                                     Env& env = Env::system());

std::optional<std::string> table_of(std::string_view space_path);
// The table whose log lies at `space_path`, as `tables_on_disk` would find
// it there without looking at the disk: none for a path its walk skips,
// refuses or meets only below one of `links`.
std::optional<std::string> table_at(std::string_view space_path, const space::Links& links);

// In the order the folder was listed.
std::vector<std::string> own_tables_on_disk(const std::filesystem::path& space_folder, std::string_view session_id,
                                            Env& env = Env::system());

space::Links links_on_disk(const std::filesystem::path& space_folder, Env& env = Env::system());

}  // namespace tarnwick::store::sync
