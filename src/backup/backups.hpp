#pragma once
// The backups store of a profile: snapshots of the profile folder, of one
// frame's folder or of one space's folder, kept in `<profile>/backups`.
//
// A snapshot is a header (`snapshots/<id>.json`) and a list of entries
// (`snapshots/<id>.list`, one JSON line each); every file's bytes are kept
// once, as one gzip stream under `blobs/<h[0..2]>/<h>`, named by the BLAKE3
// hash of the plain bytes, so snapshots share the blobs of files that did
// not change. `index.json` remembers what the last profile snapshot stored,
// so that the next one does not read unchanged files again; `stats.json`
// holds the last sweep's figures.
//
// Durability: a blob is flushed before it is renamed into place and its
// folder after; a list and its header are put in place only once every blob
// they name is durable, and never over another snapshot's files. So a
// snapshot exists when its header exists, and then its bytes exist too. The
// index is a cache, written unflushed: a torn one reads as empty.
//
// Every call blocks and goes through the `Env` the store was made with.
// The caller keeps profile snapshots and sweeps apart; snapshots of a space
// or a frame may run beside a sweep when both share one `Takes`.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/keeper_parts.hpp"
#include "store/sync_state.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::backup {

// ---- fixed figures ----
inline constexpr std::size_t k_piece_bytes = 262'144;       // one read of a file, one write of a restore
inline constexpr int k_gzip_level = 1;                      // the fastest
inline constexpr std::uint64_t k_blob_grace_s = 3'600;      // an unreferenced blob is kept this long
inline constexpr std::uint64_t k_day_s = 86'400;
inline constexpr std::size_t k_max_id_bytes = 128;
inline constexpr std::size_t k_said_chars = 160;            // a frame's last prompt, as a label

// ---- sentences ----
inline constexpr std::string_view k_no_such_backup = "no such backup";
inline constexpr std::string_view k_missing_bytes = "this backup is missing a file's bytes";
inline constexpr std::string_view k_hash_mismatch = "a backed-up file did not match its hash";

// What a snapshot is of.
enum class Kind { profile, frame, space };
std::string_view kind_name(Kind kind);
// "profile", "frame" or "space", or the one-key object {"<name>": null}.
Result<Kind> read_kind(const json& value);

// The header of one snapshot.
struct Snapshot {
    std::uint32_t v = 1;
    std::string id;
    std::uint64_t at = 0;  // seconds since the epoch
    Kind kind = Kind::profile;
    std::string of;     // a space's address, a frame's id; empty for the profile
    std::string label;
    bool automatic = false;  // `auto`: taken ahead of a change, not asked for
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;

    bool operator==(const Snapshot&) const = default;

    static Result<Snapshot> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Snapshot> deserialize(const J& value);
    // Keys in field order; `of` and `label` only when not empty, `auto` only when true.
    ordered_json serialize() const;
    std::string to_text() const;  // compact, no newline
};

// One entry of a snapshot's list: a regular file (`h`, `n`) or a symbolic
// link (`l`, `n` 0).
struct Item {
    std::string p;                 // relative path, segments joined by "/"
    std::optional<std::string> h;  // BLAKE3 hex of the plain bytes
    std::uint64_t n = 0;
    std::optional<std::string> l;  // a link's target as read

    bool operator==(const Item&) const = default;

    static Result<Item> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Item> deserialize(const J& value);
    ordered_json serialize() const;
    std::string to_text() const;  // compact, no newline
};

// The last sweep's figures, `stats.json`.
struct Stats {
    std::uint64_t at = 0;
    std::uint64_t profile = 0;  // compressed bytes of the blobs a profile snapshot holds
    std::uint64_t frame = 0;    // ... a frame snapshot and no profile snapshot holds
    std::uint64_t space = 0;    // ... only space snapshots hold
    std::optional<std::uint64_t> cap;
    bool over = false;
    // Fills the record's tail: libc++ 16's std::expected keeps its flag in
    // a value's tail padding, and copying this trivially copyable record
    // wrote over it.
    std::array<char, 7> tail_{};

    bool operator==(const Stats&) const = default;

    // An object, or an array of the six values in this order (the last two optional).
    static Result<Stats> deserialize(std::string_view text);
    template <std::same_as<json> J>
    static Result<Stats> deserialize(const J& value);
    ordered_json serialize() const;  // `cap` only when present, `over` only when true
};

// What a restore into a space put back.
struct Restored {
    std::uint64_t restored = 0;
    std::uint64_t removed = 0;
    std::uint64_t rows = 0;

    bool operator==(const Restored&) const = default;
    ordered_json serialize() const;
    std::string to_text() const;
};

// The file index: relative path -> what the last profile snapshot stored.
using Index = store::sync::SeenMap;
// Reads and writes the index's form: compact JSON, keys in byte order.
Index read_index(std::string_view text);  // anything wrong: empty
std::string index_text(const Index& index);

// A relative path ("a/b") -> true to leave the entry out.
using Skip = std::function<bool(std::string_view rel)>;

struct Walked {
    std::string path;  // relative, segments joined by "/"
    FileInfo info;     // of the entry itself; links not followed
};

// The regular files and symbolic links below `root`, sorted by path in
// byte order. Hidden names (a leading "."), "*.writing" and "*.syncing" are
// left out, and so is everything `skip` answers true for (a folder is not
// entered). Links are not followed. Never fails: what cannot be read is
// left out.
std::vector<Walked> walk(const std::filesystem::path& root, const Skip& skip, Env& env = Env::system());
// The same entries handed to `visit` one at a time in the same order, each
// folder listed as the walk reaches it; `visit` answers false to stop.
void walk_each(const std::filesystem::path& root, const Skip& skip, Env& env,
               const std::function<bool(Walked)>& visit);

// What a profile snapshot leaves out: the backups themselves, catalogs, the
// vault and its companions, the control socket, the instance record, the
// local certificate, `profile.json`, the trial space, and top-level logs.
bool profile_skip(std::string_view rel);
// What a frame snapshot leaves out: its top-level "data".
bool frame_skip(std::string_view rel);

// The text of a frame's last prompt (frame.json: conjure.prompts[-1].prompt),
// cut to 160 characters, or none.
std::optional<std::string> said(const std::filesystem::path& frame_folder, Env& env = Env::system());

// The relative path a stored or asked `/`-separated text names, or none
// when it could leave its folder or is not plain: empty pieces, "." or
// "..", a NUL, ":" or "\" in a piece.
std::optional<std::filesystem::path> safe_rel(std::string_view text);

// Whether an id may name a snapshot: 1 to 128 of [A-Za-z0-9_-].
bool valid_id(std::string_view id);

// Makes `target` a symbolic link holding `content`, replacing what is
// there (a folder with everything in it); a link with the same content
// already is left alone.
Result<void> relink(const std::filesystem::path& target, const std::filesystem::path& content,
                    Env& env = Env::system());

// The takes in flight, for the sweep: their start instants, and one
// lock that keeps a sweep's removals apart from a take's reuse of a blob
// and from takes starting. Thread safe; the daemon keeps one for its
// backups folder and gives it to every `Backups` it makes.
class Takes {
public:
    class Held {
    public:
        Held() = default;
        Held(Held&& other) noexcept;
        Held& operator=(Held&& other) noexcept;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held();

    private:
        friend class Takes;
        Held(Takes* takes, std::uint64_t serial) : takes_(takes), serial_(serial) {}
        void release();
        Takes* takes_ = nullptr;
        std::uint64_t serial_ = 0;
    };

    // Marks a take started at `at_s` (seconds since the epoch) until the
    // `Held` is dropped. Waits while a sweep is removing.
    Held begin(std::uint64_t at_s);
    // The oldest start instant of the takes in flight, if any.
    std::optional<std::uint64_t> oldest() const;

private:
    friend class Backups;
    mutable std::mutex mutex_;
    std::mutex removing_;  // held by a sweep's removals and a take's reuse of a blob
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::uint64_t> running_;  // serial -> start
};

// A reader of a blob's plain bytes.
class BlobReader {
public:
    virtual ~BlobReader() = default;
    // Up to `size` bytes; 0 at the end of the stream. A damaged stream is an error.
    virtual Result<std::size_t> read(char* out, std::size_t size) = 0;
};

// A stored file: its hash and the bytes read.
struct Kept {
    std::string h;
    std::uint64_t n = 0;
};

class Backups {
public:
    // `root` is the backups folder: the profile folder joined with "backups".
    // With `takes`, every take is marked in flight there and the sweep
    // spares what those takes may still name.
    explicit Backups(std::filesystem::path root, Env& env = Env::system(), Takes* takes = nullptr);

    const std::filesystem::path& root() const { return root_; }

    // ---- records and folder ----
    Index index() const;
    Result<void> save_index(const Index& index) const;
    // Every readable header, newest first (greater `at`, then greater id).
    std::vector<Snapshot> list() const;
    std::filesystem::path header_path(std::string_view id) const;
    std::filesystem::path list_path(std::string_view id) const;
    std::filesystem::path blob_path(std::string_view h) const;
    // A fresh name in `tmp/`: "<tag>-<pid>-<nanos>"; creates the folder, not the file.
    Result<std::filesystem::path> tmp_file(std::string_view tag) const;

    // ---- taking ----
    // Walks `folder`, stores every file, writes the list and then the
    // header. For a profile snapshot `index` loses the paths not seen; the
    // caller saves it.
    Result<Snapshot> take(Kind kind, std::string_view of, std::string_view label, bool automatic,
                          const std::filesystem::path& folder, const Skip& skip, Index& index) const;
    // Stores one file as a durable blob; an existing blob of the same hash
    // is kept (its modification time set to now, so a sweep spares it).
    Result<Kept> keep(const std::filesystem::path& file) const;

    // ---- reading and restoring ----
    Result<Snapshot> get(std::string_view id) const;
    Result<std::vector<Item>> items(std::string_view id) const;
    Result<std::unique_ptr<BlobReader>> open_blob(std::string_view h) const;
    Result<std::string> read(std::string_view h) const;
    // Writes the blob's bytes to `target` through a hidden temporary file
    // beside it, flushed and renamed into place once the hash matched.
    Result<void> restore(std::string_view h, const std::filesystem::path& target) const;
    Result<void> drop(std::string_view id) const;
    Stats stats() const;

    // ---- sweeping ----
    // Drops snapshots past `days` and, with a cap, the oldest removable
    // ones until the blobs still named fit; deletes unreferenced blobs past
    // the hour's grace, empties `tmp/` and writes `stats.json`. While takes
    // are in flight (`Takes`) `tmp/` is left alone and unreferenced blobs
    // modified at or after the oldest take's start are spared.
    Result<Stats> sweep(std::uint32_t days, std::uint64_t now_s, std::optional<std::uint64_t> cap) const;

private:
    // A blob written to `tmp/` and not yet flushed or in place.
    struct Pending {
        std::unique_ptr<WritableFile> file;
        std::filesystem::path temporary;
        Kept kept;
    };
    Result<Pending> write_blob(const std::filesystem::path& file) const;
    // Flushes the blobs, puts each in place (or keeps the one already
    // there) and flushes their folders: flushing many at once lets the
    // disk write them together.
    Result<void> settle(std::vector<Pending>& pending) const;
    // Removes blobs written and not settled.
    void drop(std::vector<Pending>& pending) const;
    // Writes `bytes` to a new temporary file, unflushed.
    Result<Pending> write_temporary(std::string_view tag, std::string_view bytes) const;
    // Puts the list, written unflushed to `list`, and then the header of
    // `id` in place, never over a name already there (conflict while `list`
    // still names its temporary file: the id is another take's). Once the
    // list is at the id's name, `list` names nothing.
    Result<void> place_snapshot(std::string_view id, Pending& list, std::string_view header_text) const;

    std::filesystem::path root_;
    Env* env_;
    Takes* takes_;
};

// One sweep under the person's settings, as the backup thread runs it:
// makes the folder, takes the cap from the volume's size and the time from
// the Env's clock.
Result<Stats> sweep_job(const std::filesystem::path& folder, const Settings& settings, Takes* takes = nullptr,
                        Env& env = Env::system());

// Lowers the calling thread to nice 19 and the idle I/O class; failures
// are ignored.
void lower_this_thread();

}  // namespace tarnwick::backup
