#pragma once
// The sync bookkeeping of one space folder, `_meta/sync/state.json`: what this
// device last knew of every synced file, which file rows it applied, what it
// still has to fetch, and the marks and outcome of the last exchange.
//
// The state file is written whole now and then; between, each save appends
// what it changed to `_meta/sync/state.log` (store/state_log.hpp), so that a
// batch of a few files costs a line, not a rewrite of every file's entry.
// A state file written before the log existed reads as it always did.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "store/hash_text.hpp"
#include "store/noted.hpp"
#include "util/env.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::store::sync {

// What this device last knew of one file's content.
struct Seen {
    HashText h;               // BLAKE3, 64 lower-case hexadecimal characters
    std::uint64_t n = 0;      // size in bytes
    std::uint64_t mtime = 0;  // milliseconds since the epoch; 0 when unknown

    bool operator==(const Seen&) const = default;

    ordered_json to_json() const;
    // All three keys are required.
    static Result<Seen> from_json(const json& value);
};

using SeenMap = std::map<std::string, Seen>;

// Paths that are not synced because the path rules refuse them, each with
// the sentence saying why. Kept so that each is said once, not on every
// pass: a name with a control character found on this device's disk (the
// walks keep these), another path that another device's row names (the
// file step keeps these), or a path of this device that a door refused.
using Refusals = std::map<std::string, std::string>;

struct TableMarks {
    std::string door;
    // table name -> (the door's mark, this device's mark)
    std::map<std::string, std::pair<std::string, std::string>> tables;

    bool operator==(const TableMarks&) const = default;
};

bool is_default_marks(const TableMarks& marks);

struct Level {
    std::string door;
    std::string theirs;
    std::string ours;
    std::uint64_t full_at = 0;

    bool operator==(const Level&) const = default;
};

struct Base;

struct State {
    Noted<SeenMap> seen;
    Noted<std::map<std::string, std::uint64_t>> applied;
    Noted<std::set<std::string>> missing;
    Noted<std::map<std::string, std::uint64_t>> opened;
    Noted<std::map<std::string, std::uint64_t>> over;
    Noted<std::map<std::string, std::string>> sent;
    TableMarks marks;
    Level level;
    std::uint64_t conflicts = 0;
    // Unix seconds of the last exchange that brought this copy level. The
    // one field that may be written without a flush (`save_synced_at`): if
    // a power cut loses it, the older time left makes the copy look due and
    // costs one more exchange, nothing else. Every other field keeps its
    // flushed whole write: a lost `seen`, `applied`, `missing` or `sent` would
    // send back a file deleted elsewhere, or take an edit for a conflict;
    // `level` could be as cheap to lose (one full exchange), but it is
    // written only by full exchanges, where its flush costs little.
    std::uint64_t synced_at = 0;
    std::string error;
    Noted<std::map<std::string, std::string>> ways;
    std::string via;
    std::uint64_t lapsed = 0;
    Noted<Refusals> refused;

    // What this state was read as: the saved version it is a copy of (0
    // for none) and the small fields it held then. With the maps' notes, it
    // says what a save must write. Not part of the state: two states are
    // equal whatever they were read as, and a save sets it (hence mutable).
    struct Origin {
        std::uint64_t version = 0;
        TableMarks marks;
        Level level;
        std::uint64_t conflicts = 0;
        std::uint64_t synced_at = 0;
        std::string error;
        std::string via;
        std::uint64_t lapsed = 0;

        bool operator==(const Origin&) const { return true; }

        static Origin of(const State& state, std::uint64_t version);
    };
    mutable Origin origin;

    bool operator==(const State&) const = default;

    // The state as it stands is saved version `version`: its notes are
    // forgotten and its origin is what it holds now.
    void saved_as(std::uint64_t version) const;

    // `_meta/sync/state.json` of a space folder.
    static std::filesystem::path file(const std::filesystem::path& space_folder);
    // `_meta/sync/state.log`: the changes saved since the state file was
    // last written whole.
    static std::filesystem::path log_file(const std::filesystem::path& space_folder);
    // `_meta/sync/synced.json`: the `synced_at` written since the state
    // file's last save, when one was.
    static std::filesystem::path synced_file(const std::filesystem::path& space_folder);

    // Never fails: a missing, unreadable or damaged file gives the empty
    // state. A `synced_at` saved apart since the last save is taken in.
    static State load(const std::filesystem::path& space_folder, Env& env = Env::system());
    static Result<State> parse(std::string_view text);
    // The state a state file's text and its log's give: the log's whole
    // changes applied in order when it follows that state file, up to a
    // torn or damaged line; a log that follows another is passed over.
    static Result<State> parse(std::string_view base, std::string_view log);
    // What `load` gives, for a reader that only looks: the state kept from
    // the last load or save, shared rather than copied. Its `synced_at` is
    // the state file's own (the one saved apart is not read). Never changes
    // once given: a later save keeps a state of its own.
    static std::shared_ptr<const State> shared(const std::filesystem::path& space_folder, Env& env = Env::system());
    // `shared` for a reader that holds no `lock_state` of the folder: waits
    // for a writer that has the state taken out to keep it, where `shared`
    // would parse the files again (at a million files, a parse holds
    // several times the state's size at once, and takes seconds).
    static std::shared_ptr<const State> shared_when_kept(const std::filesystem::path& space_folder,
                                                         Env& env = Env::system());
    // The `synced_at` that `load` gives, without copying the state.
    static std::uint64_t synced_at_of(const std::filesystem::path& space_folder, Env& env = Env::system());
    // Two-space indented JSON, no line feed at the end.
    std::string to_text() const;

    // Creates `_meta/sync` and saves the state, flushed: the change from
    // what the files held appended to the log, or, the first time after an
    // open, once the log has grown past a share of the state file's size, or when
    // another program changed the files, the state file replaced whole and
    // a fresh log begun. The `synced_at` saved apart is in it, so that file
    // goes.
    Result<void> save(const std::filesystem::path& space_folder, Env& env = Env::system()) const;

    // `load` and `save` for a caller that holds `lock_state` from one to
    // the other: the state kept from the last load or save moves out and
    // back in rather than being copied (ten thousand files are thousands
    // of nodes, copied twice per batch of files placed). `keep` leaves the
    // state empty once saved; on a failure it is left as it was.
    static State take(const std::filesystem::path& space_folder, Env& env = Env::system());
    Result<void> keep(const std::filesystem::path& space_folder, Env& env = Env::system()) &&;

    // For a caller that keeps a copy across a long exchange: `load`, with
    // `base` set to what the copy starts from.
    static State load_held(const std::filesystem::path& space_folder, Base& base, Env& env = Env::system());

    // Three-way merge of `seen` with what other writers saved since `base`
    // was taken; `base`'s `seen` becomes the saved file's. Hold
    // `lock_state` around it and the save that follows. `looked`, when
    // given, is kept by the caller from one call to the next (0 at first):
    // while the file is still the one its last call read, nothing is done.
    void take_others(const std::filesystem::path& space_folder, Base& base, std::uint64_t* looked = nullptr);

    // Three-way merge of every field against `disk`, taking base as what
    // this copy started from: a field (or map entry, or set member) that this
    // copy left as in base takes the disk's value; one it changed keeps its own.
    // `disk_synced_at` is the disk's time, which may be saved apart from it.
    void merge_from(const State& disk, std::uint64_t disk_synced_at, const Base& base);

    // For a caller that keeps a copy across a long exchange: under the
    // space's state lock, merges every field with what others saved since
    // `base`, saves, and sets `base` to what was saved.
    Result<void> save_merged(const std::filesystem::path& space_folder, Base& base, Env& env = Env::system());
    // `save_merged` for a caller done with its copy: merged the same way,
    // then moved in as the kept state rather than copied, and left empty
    // (on a failure, as merged). `base` is only read. A copy of a million
    // files' state is hundreds of MiB, held beside the kept one.
    Result<void> keep_merged(const std::filesystem::path& space_folder, const Base& base,
                             Env& env = Env::system()) &&;
};

// What a copy held across a long exchange started from: the kept states
// it was read or saved as, shared rather than copied (a copy of a million
// files' state is hundreds of MiB). A kept state never changes once given;
// a writer that takes one out while a base holds it gets a copy, and the
// next finds its own kept state alone again.
struct Base {
    std::shared_ptr<const State> rest;  // every field but `seen` and `synced_at`
    std::shared_ptr<const State> seen;  // whose `seen` is the base's: `take_others` moves it on alone
    std::uint64_t synced_at = 0;        // as `load` gave it: it may be saved apart

    // A base of a state of the caller's own.
    static Base of(State state);
};

// One lock per space folder (keyed by its canonical path), held around every
// load-modify-save of the state file so that no writer's update is lost.
std::unique_lock<std::mutex> lock_state(const std::filesystem::path& space_folder);

// Saves `synced_at` alone beside the state file, without a flush: a quiet
// exchange moves only this time, and rewriting and flushing every file's
// entry for it cost most of such an exchange. A torn or lost file is read
// as none. Hold `lock_state` around it, as around a save.
Result<void> save_synced_at(const std::filesystem::path& space_folder, std::uint64_t at, Env& env = Env::system());

// Loads, changes and saves the state under the space's state lock.
Result<void> update_state(const std::filesystem::path& space_folder, const std::function<void(State&)>& change);

// Sets the path's `seen` entry to the hash with the file's size and time now;
// changes nothing when the file's metadata cannot be read.
void note_seen(State& state, const std::filesystem::path& space_folder, std::string_view space_path,
               std::string_view hash, Env& env = Env::system());

// The value of a row of the `_files` table store.
struct FileOp {
    std::optional<std::string> h;
    std::uint64_t n = 0;
    bool del = false;
    bool table = false;

    bool operator==(const FileOp&) const = default;

    // Compact JSON, keys h, n, del, table; absent ones left out.
    std::string to_text() const;
    static Result<FileOp> parse(std::string_view text);
    // The row as file content: none when it does not read or names a table log.
    static std::optional<FileOp> content(std::string_view text);
};

// The owner-facing summary of a space's sync.
struct Status {
    std::uint64_t synced_at = 0;
    std::uint64_t pending = 0;
    std::uint64_t conflicts = 0;
    std::uint64_t missing = 0;
    std::string error;
    std::map<std::string, std::string> ways;
    std::string via;
    std::uint64_t lapsed = 0;

    // Never serialized; the device sync engine fills them from its exchange.
    std::map<std::string, std::uint64_t> tallies;
    std::uint64_t fetched = 0;
    std::uint64_t pushed = 0;

    bool operator==(const Status&) const = default;

    ordered_json to_json() const;
    // The same keys in the same order, as a response body.
    std::string to_body() const;
};

// Whether the path's last name is one a conflict copy is given: "<stem>
// (conflict, <label>, <YYYY-MM-DD>)", a counter " <n>" or not, then the
// extension or none.
bool is_conflict_copy(std::string_view path);

// The summary of a state as it stands, `pending` 0. Its `conflicts` are the
// conflict copies among the files this copy knows (seen or missing here),
// wherever they were made: each copy that holds one counts it.
Status summary_of(const State& state);

// Milliseconds since the epoch of a modification time; 0 before the epoch.
std::uint64_t millis(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace tarnwick::store::sync
