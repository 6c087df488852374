#pragma once
// The op-log store: an append-only JSON Lines log of operations, a meta file
// beside it, and while open an in-memory value holding every operation, the
// winner of each key and the bookkeeping of marks and checkpoints.
//
// A Store has no lock of its own; its holder serialises every use. Opening
// and every operation do blocking file I/O. The one part shared beyond the
// holder's lock is the log's `Flusher`, so that writers who let the lock go
// before waiting for their flush share one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/broadcast.hpp"
#include "store/op.hpp"
#include "store/store_memory.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::store {

inline constexpr std::size_t k_max_key_bytes = 256;
inline constexpr std::size_t k_max_value_bytes = 65'536;
// How much of a refused key its error shows, in characters.
inline constexpr std::size_t k_bad_key_shown = 80;
inline constexpr std::size_t k_broadcast_capacity = 256;
inline constexpr std::size_t k_max_checkpoints = 64;
inline constexpr std::size_t k_compact_min_ops = 1'000;
// Deletions are kept until a checkpoint this old covers them.
inline constexpr std::uint64_t k_compact_age_ms = 2'592'000'000;
// A merged operation stamped further ahead of this machine's clock is passed
// over: it would win its key against every later write and drag every local
// clock after it.
inline constexpr std::uint64_t k_max_clock_ahead_ms = 86'400'000;
inline constexpr std::uint32_t k_meta_version = 2;
inline constexpr std::string_view k_space_meta_name = "space.meta.json";
inline constexpr std::string_view k_push_key = "~push";
inline constexpr std::string_view k_rewriting_extension = "rewriting";

struct StoreError {
    enum Kind { BadKey, ValueTooLarge, Io, Corrupt };
    Kind kind = Io;
    std::string key;      // BadKey: the key's first 80 characters
    Error io;             // Io: the I/O error (its kind tells not_found apart)
    std::uint64_t line = 0;  // Corrupt
    std::string message;     // Corrupt

    StoreError() = default;
    // Any other failure on the way (a file call, a folder) is an Io error,
    // so TRY carries it into a StoreResult.
    StoreError(Error error) : kind(Io), io(std::move(error)) {}

    static StoreError bad_key(std::string_view key);
    static StoreError value_too_large();
    static StoreError io_failure(Error error) { return StoreError(std::move(error)); }
    static StoreError corrupt(std::uint64_t line, std::string message);

    // The error's text, as callers pass it on.
    std::string text() const;
    const char* name() const;  // "BadKey", "ValueTooLarge", "Io", "Corrupt"
    Error to_error() const;
    operator Error() const { return to_error(); }
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

struct Meta {
    std::uint32_t version = k_meta_version;
    std::uint64_t compacted_to = 0;
    std::uint64_t compacted_at = 0;
    std::uint64_t folded = 0;
    std::uint64_t next_seq = 1;
    std::map<std::string, std::uint64_t> peers;
    std::uint64_t synced_at = 0;
    std::map<std::string, std::uint64_t> readers;
    std::map<std::string, std::uint64_t> pushed;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> marks;  // [seq, ms]

    // The meta file's bytes: two-space indent, members in this order.
    std::string to_text() const;
    // Errors carry the JSON reader's message.
    static Result<Meta> from_text(std::string_view text);

    bool operator==(const Meta&) const = default;
};

struct HeldId {
    std::string_view by;
    std::uint64_t oseq = 0;
    bool operator==(const HeldId&) const = default;
};

// The (by, oseq) pairs a store holds. Each origin numbers its operations one
// by one, so the pairs are kept as runs of consecutive oseq per origin: a
// lookup is one hash of the origin and one search among its runs, and a log
// of a million operations from a few origins costs a few runs.
class Held {
public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    bool contains(const HeldId& id) const;
    // False when the pair was held already.
    bool insert(const HeldId& id);
    void clear();
    std::size_t size() const { return count_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    // First oseq of a run -> last oseq of it.
    using Runs = std::map<std::uint64_t, std::uint64_t>;
    using Origins = std::unordered_map<std::string, Runs, TextHash, std::equal_to<>>;
    Origins origins_;
    std::size_t count_ = 0;
    // The origin of the last insert: runs of a log share their origin.
    Origins::iterator last_ = origins_.end();
};

// Makes the text of a signature for a finished operation without `sig`.
using Signer = std::function<std::string(const OpRef&)>;
using Check = std::function<bool(const Op&)>;

struct MergeOutcome {
    std::size_t merged = 0;
    std::vector<Op> refused;  // reserved-key operations the check refused
};

// One row of a batched local write.
struct LocalRow {
    std::string writer;
    std::string key;
    std::optional<std::string> value;
};

// What a batched local write did (see `Store::put_many`).
struct LocalBatch {
    std::vector<Op> written;
    std::optional<StoreError> error;
    bool flushed = false;
};

struct QueryResult {
    std::vector<OpRef> rows;  // the stored operations, in key order
    std::size_t total = 0;    // every match, before offset and limit
};

// Operations of a store in log order, as OpRefs.
class OpRange {
public:
    class iterator {
    public:
        using value_type = OpRef;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const Slot* at, const Names* names) : at_(at), names_(names) {}
        OpRef operator*() const { return at_->ref(*names_); }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        const Slot* at_ = nullptr;
        const Names* names_ = nullptr;
    };

    OpRange() = default;
    OpRange(const Slot* first, const Slot* last, const Names* names) : first_(first), last_(last), names_(names) {}
    iterator begin() const { return iterator(first_, names_); }
    iterator end() const { return iterator(last_, names_); }
    std::size_t size() const { return static_cast<std::size_t>(last_ - first_); }
    bool empty() const { return first_ == last_; }
    OpRef operator[](std::size_t i) const { return first_[i].ref(*names_); }
    OpRef front() const { return first_->ref(*names_); }
    OpRef back() const { return (last_ - 1)->ref(*names_); }

private:
    const Slot* first_ = nullptr;
    const Slot* last_ = nullptr;
    const Names* names_ = nullptr;
};

// Parses the bytes of a log file; a last line cut short is dropped.
StoreResult<std::vector<Op>> read_log(std::string_view bytes);
// The op's compact JSON and one line feed.
std::string line_of(const OpRef& op);
// Nothing or null: ""; a string: its text; anything else: its compact JSON.
std::string as_text(const json* value);
// The key rule: 1 to 256 bytes of UTF-8, no C0 or C1 control character or
// DEL, not beginning with "~".
bool key_ok(std::string_view key);

// Whether an opening may compact the log when it has grown to twice its
// live keys.
enum class Compaction { allowed, never };

// Whether a write flushes the log before it returns, or leaves the flush
// owed to its caller, who waits on `Store::owed()` once the store's lock is
// let go.
enum class Flush { now, later };

// The flushes of one open log. A flush is the slowest step of a durable
// write, and writers that append while one is under way need not each pay
// for their own: the first writer to wait leads a flush of everything
// appended so far, and those who come meanwhile wait for it and then lead
// one flush for all of them together. A writer alone leads at once, so it
// waits for no one.
//
// A failed flush leaves unknown what reached the disk since the last good
// one, and a later flush that succeeds says nothing of those bytes. So every
// write appended since then is told the failure, whichever flush it waited
// for, and the store cuts the log back to what was flushed before its next
// write (`Store::mend`).
class Flusher {
public:
    // Waits until the ops counted up to `upto` in `epoch` are on disk,
    // leading the flush when none is under way.
    StoreResult<void> wait(std::uint64_t upto, std::uint64_t epoch);
    // Flushes done so far, failed ones included.
    std::uint64_t flushes() const;

private:
    friend class Store;
    // Where the log stands: ops appended through the store since it opened
    // (never going back), the file's length and the store's slots.
    struct Mark {
        std::uint64_t ops = 0;
        std::uint64_t size = 0;
        std::size_t slots = 0;
    };
    // Why a flush failed, and how many ops were durable before it.
    struct Lost {
        std::uint64_t kept = 0;
        Error why;
    };

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<WritableFile> file_;
    Mark appended_;
    Mark durable_;
    bool flushing_ = false;
    bool failed_ = false;  // until the store mends the log
    std::uint64_t flushes_ = 0;
    // A failure ends an epoch: its writes beyond `kept` are lost.
    std::uint64_t epoch_ = 0;
    std::vector<Lost> lost_;
};

// The flush a write left owed: everything appended up to it.
struct Owed {
    std::shared_ptr<Flusher> flusher;
    std::uint64_t upto = 0;
    std::uint64_t epoch = 0;
    // Nothing owed waits for nothing.
    StoreResult<void> wait() const { return flusher ? flusher->wait(upto, epoch) : StoreResult<void>{}; }
};

class Store {
public:
    // Every file call and the clock go through `env`, which must outlive
    // the store.
    static StoreResult<Store> open(const std::filesystem::path& log, std::string_view replica,
                                   Env& env = Env::system());
    static StoreResult<Store> open_at(const std::filesystem::path& log, const std::filesystem::path& meta,
                                      std::string_view replica, Env& env = Env::system());
    static StoreResult<Store> open_as_is(const std::filesystem::path& log, const std::filesystem::path& meta,
                                         std::string_view replica, Env& env = Env::system());
    static StoreResult<Store> open_with(const std::filesystem::path& log, const std::filesystem::path& meta,
                                        std::string_view replica, Compaction compaction, Env& env = Env::system());
    // The winners under a prefix, deletions included, read from the log file
    // alone; opens nothing and writes nothing.
    static StoreResult<std::vector<Op>> peek(const std::filesystem::path& log, std::string_view prefix,
                                             Env& env = Env::system());
    // Waits, at most `within`, until no store of this process holds open the
    // log at `path` or any log inside it: whether none does. A log stays
    // claimed under its path until its store is gone, also when its folder
    // was moved away, and no second store may open that path until then.
    static bool wait_closed_within(const std::filesystem::path& path, std::chrono::milliseconds within);
    // Lets the logs at and inside `folder` be opened again while the stores
    // that hold them open live on: for a folder moved away or removed, whose
    // logs are no longer files at those paths. Those stores still read what
    // they hold, and refuse every write (what they would write by path is
    // another store's file now).
    static void release_claims_under(const std::filesystem::path& folder);

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) noexcept = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // ---- what the store holds ----
    // An OpRef handed out by a store views the store's own memory, and an
    // OpRange walks it: both stay valid until the next write, merge or
    // compaction of that store, and no longer than the store. Copy an op
    // into an `Op` to keep it past that.
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& meta_path() const { return meta_path_; }
    const std::string& replica() const { return replica_; }
    std::uint64_t hlc() const { return hlc_; }
    std::uint64_t next_seq() const { return next_seq_; }
    // Callers may change the meta file's values and then save them.
    Meta& meta() { return meta_; }
    const Meta& meta() const { return meta_; }
    // Every operation, in log order.
    OpRange ops() const { return OpRange(slots_.data(), slots_.data() + slots_.size(), &names_); }
    // Keys with a winner, deletions included, and the winner of one.
    std::size_t key_count() const { return index_.size(); }
    std::optional<OpRef> winner(std::string_view key) const;
    bool holds(const HeldId& id) const { return held_.contains(id); }
    std::size_t held_count() const { return held_.size(); }

    // ---- files, checkpoints, compaction ----
    StoreResult<void> save_meta();
    StoreResult<void> checkpoint();
    StoreResult<std::size_t> compact();
    // Rewrites the log without the ops `drop` picks, as if they had never
    // come: each key's winner among the rest stands again, and a merge may
    // take such an op again (its caller's rules refuse it). Seqs stay as
    // they were. How many went.
    StoreResult<std::size_t> forget_ops(const std::function<bool(const OpRef&)>& drop);

    // ---- writes and merges ----
    // Local writes flush the log to disk before returning, unless told
    // `Flush::later`. Texts that are not UTF-8 are stored with U+FFFD in
    // place of each bad byte, so that every line written reads back.
    StoreResult<Op> put_signed_as(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
                                  const Signer& signer, std::optional<std::string_view> dlg,
                                  Flush flush = Flush::now);
    StoreResult<Op> put(std::string_view writer, std::string_view key, std::optional<std::string_view> value);
    StoreResult<Op> put_at(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
                           std::uint64_t hlc, std::string_view sig, std::optional<std::string_view> dlg,
                           Flush flush = Flush::now);
    StoreResult<Op> add(std::string_view writer, std::string_view key, std::uint64_t delta, Flush flush = Flush::now);
    // The flush that makes every write appended so far durable.
    Owed owed() const;
    // After a failed flush, cuts the log back to what the last good flush
    // covered and forgets the ops past it, so the store holds exactly what
    // a reopening would read. Every write and merge does this first; a writer told of
    // the failure calls it too, so that no one reads those ops meanwhile.
    StoreResult<void> mend();
    // Several local writes with no signer, appended in one write and flushed
    // once. A refused key or value refuses the whole batch before anything
    // is written. Otherwise `written` holds, in order, the ops whose lines
    // reached the log (all of them, or the ones before a failed write), and
    // `error` what stopped the batch; `flushed` says whether those lines
    // were flushed to disk, which a failed write still tries.
    LocalBatch put_many(std::span<const LocalRow> rows);
    StoreResult<void> append_unsynced(const Op& op);
    // Operations from another replica: those already held, breaking the key
    // or value rule, not UTF-8, or stamped more than k_max_clock_ahead_ms
    // ahead of this machine's clock are passed over; reserved keys go to
    // `check` (an empty check refuses them all).
    StoreResult<MergeOutcome> merge_checked(std::span<const Op> incoming, const Check& check,
                                            Flush flush = Flush::now);
    StoreResult<std::size_t> merge_for(std::span<const Op> incoming, std::string_view scope);

    // ---- reads ----
    std::optional<OpRef> get(std::string_view key) const;
    std::vector<OpRef> list(std::string_view prefix) const;
    // What `list` gives, one row at a time in key order until `use` says
    // false, without gathering them: a table of a million rows is gone
    // through without a list of them all.
    void each_listed(std::string_view prefix, const std::function<bool(const OpRef&)>& use) const;
    std::vector<OpRef> latest(std::string_view prefix) const;
    OpRange since(std::uint64_t mark) const;
    QueryResult query(std::string_view prefix, const json& where, std::optional<std::size_t> limit,
                      std::size_t offset) const;

    // ---- marks ----
    StoreResult<void> set_peer_mark(std::string_view name, std::uint64_t mark);
    StoreResult<void> set_pushed_mark(std::string_view name, std::uint64_t mark);
    StoreResult<void> set_reader_mark(std::string_view name, std::uint64_t mark);
    StoreResult<void> forget_reader(std::string_view name);
    StoreResult<void> forget_peers();
    StoreResult<void> adopt_marks(std::string_view old_name, std::string_view new_name);
    StoreResult<void> mark_synced();
    std::optional<std::uint64_t> taken() const;

    // ---- broadcast ----
    Broadcast<Op>::Receiver subscribe();
    // How many receivers follow the store's broadcast now.
    std::size_t listeners() const { return tx_.receiver_count(); }
    void push_from(std::string_view writer, std::string_view value, std::optional<std::string_view> sender);
    void push_event(std::string_view writer, std::string_view value);

private:
    // Keeps a log path registered as open in this process while it lives.
    class Claim {
    public:
        Claim() = default;
        Claim(std::string key, std::shared_ptr<std::atomic<bool>> let_go)
            : key_(std::move(key)), let_go_(std::move(let_go)) {}
        Claim(Claim&& other) noexcept
            : key_(std::exchange(other.key_, std::string())), let_go_(std::move(other.let_go_)) {}
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim();
        static std::optional<Claim> take(const std::filesystem::path& log);

        // Whether the claim was let go with its folder (`release_claims_under`).
        bool let_go() const { return let_go_ && *let_go_; }

    private:
        std::string key_;
        std::shared_ptr<std::atomic<bool>> let_go_;
    };

    Store() = default;

    // Reads the log into memory and builds the index; gives the highest
    // seq read and the shape of the file's end.
    struct Loaded {
        std::uint64_t top = 0;
        std::uint64_t whole_bytes = 0;
        bool torn = false;
        bool unterminated = false;
    };
    StoreResult<Loaded> load(Env& env, const std::filesystem::path& log, std::uint64_t size);
    // Writes the lines of `batch` (whose seqs are set) in one go and takes
    // them into memory; on a failed write, those written whole are kept.
    StoreResult<void> commit(std::span<const OpRef> batch, std::string& lines);
    StoreResult<void> ensure_attached();
    // The error of a write to a log let go with its folder.
    StoreError gone_with_folder() const;
    // Writes the slots at `kept` (in seq order) as the whole log, durably,
    // and holds only them.
    StoreResult<void> rewrite_keeping(std::span<const std::size_t> kept);
    // Everything in the log file is durable (it was written anew and
    // flushed, or just opened): the flusher starts from here.
    void all_durable();
    // Takes ops (their texts copied) into memory and hands them to the
    // broadcast.
    void take_in(std::span<const OpRef> ops);
    void rebuild_held();
    enum class Deletions { kept, left_out };
    std::vector<OpRef> winners_under(std::string_view prefix, Deletions deletions) const;
    // The seq the next op gets, or an error once every seq is spent.
    StoreResult<std::uint64_t> claim_seq();
    StoreResult<Op> write_local(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
                                std::uint64_t hlc, const Signer& signer, std::optional<std::string_view> sig,
                                std::optional<std::string_view> dlg, Flush flush);

    std::filesystem::path path_;
    std::filesystem::path meta_path_;
    std::string replica_;
    Slots slots_;
    Arena arena_;
    Names names_;
    KeyIndex index_;
    Held held_;
    Meta meta_;
    Broadcast<Op> tx_{k_broadcast_capacity};
    std::uint64_t hlc_ = 0;
    std::uint64_t next_seq_ = 1;
    Env* env_ = &Env::system();
    std::shared_ptr<WritableFile> file_;  // the open log, appends only; the flusher holds it too
    std::uint64_t size_ = 0;              // the log file's length, as this store wrote it
    std::uint64_t reserved_ = 0;          // the end of the disk blocks set aside for it
    std::shared_ptr<Flusher> flusher_ = std::make_shared<Flusher>();
    Claim claim_;
};

}  // namespace tarnwick::store
