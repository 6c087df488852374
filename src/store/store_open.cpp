// Opening a store (its folders, its meta file, reading the log into memory),
// peeking at a log without opening it, checkpoints and compaction.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "model/space_paths.hpp"
#include "store/log_reader.hpp"
#include "store/store.hpp"
#include "store/store_util.hpp"
#include "util/files.hpp"

namespace tarnwick::store {
namespace fs = std::filesystem;
namespace {

// A compaction writes its lines in pieces of about this size.
constexpr std::size_t k_write_piece = 1 << 20;

// The nearest enclosing folder named `_meta`, the meta path itself first;
// the folder holding it is the space folder.
std::optional<fs::path> space_folder_of(const fs::path& meta) {
    fs::path p = meta;
    while (true) {
        if (p.filename() == space::k_meta) return p.parent_path();
        if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
        fs::path parent = p.parent_path();
        if (parent.empty()) return std::nullopt;
        p = parent;
    }
}

bool lies_within(const fs::path& root, const fs::path& folder) {
    auto r = root.begin();
    auto f = folder.begin();
    for (; r != root.end(); ++r, ++f) {
        if (r->empty()) continue;
        while (f != folder.end() && f->empty()) ++f;
        if (f == folder.end() || *r != *f) return false;
    }
    return true;
}

StoreResult<void> create_folder(const std::optional<fs::path>& space, const fs::path& folder, Env& env) {
    if (folder.empty()) return {};
    if (space && lies_within(*space, folder)) TRY(space::make_within(*space, folder, env));
    else TRY(make_folders(folder, env));
    return {};
}

// Cuts a torn tail off an open log and ends a last line left without its
// line feed, so the next append starts on a line of its own. No flush of its
// own: the flush of the next write covers it, and until then a reopening
// mends the same tail again.
template <class Shape>
StoreResult<void> mend_tail(WritableFile& file, const Shape& shape) {
    if (shape.torn) TRY(file.truncate(shape.whole_bytes));
    if (shape.unterminated) TRY(file.write("\n").status);
    return {};
}

std::mutex g_registry_mutex;
// Told whenever a log is let go, for those waiting on a folder's logs.
std::condition_variable g_registry_released;
// Each open log's path with the state of the claim that holds it, set
// once the claim is let go with its folder.
std::map<std::string, std::shared_ptr<std::atomic<bool>>>& registry() {
    static std::map<std::string, std::shared_ptr<std::atomic<bool>>> open;
    return open;
}

std::string registry_key(const fs::path& log) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(log, ec);
    if (ec) p = fs::absolute(log, ec).lexically_normal();
    return p.string();
}

StoreError seqs_spent(const fs::path& log) {
    return StoreError(Error{ErrorKind::too_large, "the op log " + log.string() + " has used every sequence number"});
}

}  // namespace

StoreResult<std::vector<Op>> read_log(std::string_view bytes) {
    std::vector<Op> out;
    TRY(parse_log(bytes, 0, [&](const OpRef& op) { out.emplace_back(op); }));
    return out;
}

// ---- the registry of open logs ----

namespace {

// The registry's key of a path, and the start of the keys inside it.
std::pair<std::string, std::string> keys_at(const fs::path& path) {
    std::string at = registry_key(path);
    while (at.size() > 1 && at.ends_with('/')) at.pop_back();
    std::string under = at + '/';
    return {std::move(at), std::move(under)};
}

}  // namespace

Store::Claim& Store::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        Claim dropped(std::move(*this));
        key_ = std::exchange(other.key_, std::string());
        let_go_ = std::move(other.let_go_);
    }
    return *this;
}

Store::Claim::~Claim() {
    if (key_.empty()) return;
    {
        std::lock_guard lock(g_registry_mutex);
        // A claim let go with its folder no longer holds the path, which a
        // later store may hold by now.
        if (const auto found = registry().find(key_); found != registry().end() && found->second == let_go_)
            registry().erase(found);
    }
    g_registry_released.notify_all();
}

bool Store::wait_closed_within(const fs::path& path, std::chrono::milliseconds within) {
    const auto [at, under] = keys_at(path);
    std::unique_lock lock(g_registry_mutex);
    return g_registry_released.wait_for(lock, within, [&] {
        if (registry().contains(at)) return false;
        const auto found = registry().lower_bound(under);
        return found == registry().end() || !found->first.starts_with(under);
    });
}

void Store::release_claims_under(const fs::path& folder) {
    const auto [at, under] = keys_at(folder);
    {
        std::lock_guard lock(g_registry_mutex);
        if (const auto found = registry().find(at); found != registry().end()) {
            *found->second = true;
            registry().erase(found);
        }
        auto found = registry().lower_bound(under);
        while (found != registry().end() && found->first.starts_with(under)) {
            *found->second = true;
            found = registry().erase(found);
        }
    }
    g_registry_released.notify_all();
}

std::optional<Store::Claim> Store::Claim::take(const fs::path& log) {
    std::string key = registry_key(log);
    std::lock_guard lock(g_registry_mutex);
    auto let_go = std::make_shared<std::atomic<bool>>(false);
    if (!registry().emplace(key, let_go).second) return std::nullopt;
    return Claim(std::move(key), std::move(let_go));
}

Store::~Store() = default;

// ---- opening ----

StoreResult<Store> Store::open(const fs::path& log, std::string_view replica, Env& env) {
    return open_with(log, log.parent_path() / k_space_meta_name, replica, Compaction::allowed, env);
}

StoreResult<Store> Store::open_at(const fs::path& log, const fs::path& meta, std::string_view replica, Env& env) {
    return open_with(log, meta, replica, Compaction::allowed, env);
}

StoreResult<Store> Store::open_as_is(const fs::path& log, const fs::path& meta, std::string_view replica, Env& env) {
    return open_with(log, meta, replica, Compaction::never, env);
}

StoreResult<Store> Store::open_with(const fs::path& log, const fs::path& meta_file, std::string_view replica,
                                    Compaction compaction, Env& env) {
    auto claim = Claim::take(log);
    // A second open value of one log would hand out the same seq twice.
    if (!claim)
        return std::unexpected(StoreError::io_failure(
            Error{ErrorKind::conflict, "the op log " + log.string() + " is already open in this process"}));

    Store s;
    s.env_ = &env;
    s.claim_ = std::move(*claim);
    s.path_ = log;
    s.meta_path_ = meta_file;
    s.replica_ = std::string(replica);

    const auto space = space_folder_of(meta_file);
    TRY(create_folder(space, log.parent_path(), env));
    TRY(create_folder(space, meta_file.parent_path(), env));

    const bool meta_missing = !TRY(env.info(meta_file, Follow::links)).exists();
    if (!meta_missing) {
        const std::string text = TRY(env.read_file(meta_file));
        auto parsed = Meta::from_text(text);
        if (!parsed) return std::unexpected(StoreError::corrupt(0, "log meta: " + parsed.error().message));
        s.meta_ = std::move(*parsed);
    }

    const FileInfo log_info = TRY(env.info(log, Follow::links));
    const bool log_missing = !log_info.exists();
    Loaded loaded;
    if (!log_missing) loaded = TRY(s.load(env, log, log_info.size));
    else s.index_.build(s.slots_, s.names_);
    const std::uint64_t top = loaded.top;

    s.file_ = TRY(env.open_writable(log, OpenMode::append, 0666));
    // A new log is there after a power cut only once its folder says so.
    if (log_missing) TRY(env.sync_folder(folder_of(log)));
    TRY(mend_tail(*s.file_, loaded));
    const auto opened = s.file_->info();
    s.size_ = opened ? opened->size : 0;
    s.all_durable();

    s.next_seq_ = std::max(s.meta_.next_seq, s.slots_.empty() ? std::uint64_t{1} : sat_add(top, 1));
    // Every later op would repeat the last seq, and a peer would take only
    // one of them.
    if (s.next_seq_ == k_u64_max) return std::unexpected(seqs_spent(log));
    s.meta_.next_seq = s.next_seq_;
    s.rebuild_held();

    if (meta_missing) TRY(s.save_meta());
    TRY(s.checkpoint());
    if (compaction == Compaction::allowed && s.slots_.size() >= k_compact_min_ops &&
        s.slots_.size() >= 2 * s.index_.size())
        TRY(s.compact());
    return s;
}

StoreResult<Store::Loaded> Store::load(Env& env, const fs::path& log, std::uint64_t size) {
    // Room for lines of 64 bytes or more; space never written to is never
    // made resident.
    slots_.reserve(static_cast<std::size_t>(size / 64) + 1);
    Loaded out;
    const LogShape shape = TRY(parse_log_file(env, log, [&](const OpRef& read) {
        OpRef op = read;
        // Lines of old logs name no origin: they are this replica's own.
        if (op.by.empty()) {
            op.by = replica_;
            op.oseq = op.seq;
        }
        out.top = std::max(out.top, op.seq);
        hlc_ = std::max(hlc_, op.hlc);
        slots_.push_back(slot_of(op, arena_, names_));
    }));
    out.whole_bytes = shape.whole_bytes;
    out.torn = shape.torn;
    out.unterminated = shape.unterminated;
    index_.build(slots_, names_);
    return out;
}

StoreResult<std::vector<Op>> Store::peek(const fs::path& log, std::string_view prefix, Env& env) {
    Arena arena;
    Names names;
    Slots slots;
    TRY(parse_log_file(env, log, [&](const OpRef& op) { slots.push_back(slot_of(op, arena, names)); }));
    KeyIndex index;
    index.build(slots, names);
    std::vector<Op> out;
    index.scan(prefix, slots, [&](std::size_t position) {
        const OpRef op = slots[position].ref(names);
        if (!op.key.starts_with(prefix)) return false;
        out.emplace_back(op);
        return true;
    });
    return out;
}

void Store::rebuild_held() {
    held_.clear();
    for (const Slot& slot : slots_) held_.insert(HeldId{names_.text(slot.by), slot.oseq});
}

StoreError Store::gone_with_folder() const {
    return StoreError::io_failure(
        Error{ErrorKind::not_found, "the op log " + path_.string() + " went with its folder"});
}

StoreResult<void> Store::save_meta() {
    // The file at that path is another store's now.
    if (claim_.let_go()) return std::unexpected(gone_with_folder());
    meta_.next_seq = next_seq_;
    TRY(write_whole(meta_path_, meta_.to_text(), {}, *env_));
    return {};
}

StoreResult<void> Store::checkpoint() {
    const std::uint64_t last = slots_.empty() ? 0 : slots_.back().seq;
    if (!meta_.marks.empty() && meta_.marks.back().first == last) return {};
    meta_.marks.emplace_back(last, env_->now_ms());
    if (meta_.marks.size() > k_max_checkpoints)
        meta_.marks.erase(meta_.marks.begin(), meta_.marks.end() - static_cast<std::ptrdiff_t>(k_max_checkpoints));
    return save_meta();
}

StoreResult<void> Store::rewrite_keeping(std::span<const std::size_t> kept) {
    if (claim_.let_go()) return std::unexpected(gone_with_folder());
    fs::path rewriting = path_;
    rewriting.replace_extension(k_rewriting_extension);
    {
        // A failed rewrite takes its half-written file with it, so nothing
        // stray stays among the members' files.
        auto rewrite = [&]() -> StoreResult<void> {
            auto out = TRY(env_->open_writable(rewriting, OpenMode::truncate, 0666));
            std::string buffer;
            for (const std::size_t position : kept) {
                slots_[position].ref(names_).append_json_text(buffer);
                buffer.push_back('\n');
                if (buffer.size() >= k_write_piece) {
                    TRY(write_all(*out, buffer));
                    buffer.clear();
                }
            }
            TRY(write_all(*out, buffer));
            TRY(out->sync());
            TRY(out->close());
            TRY(env_->rename(rewriting, path_));
            return {};
        };
        if (auto done = rewrite(); !done) {
            (void)env_->remove(rewriting);
            return std::unexpected(done.error());
        }
    }
    TRY(env_->sync_folder(folder_of(path_)));
    file_ = TRY(env_->open_writable(path_, OpenMode::append_existing, 0666));

    // The kept ops move to a fresh arena; the old one goes with its slots.
    Arena fresh_arena;
    Names fresh_names;
    Slots fresh;
    fresh.reserve(kept.size());
    for (const std::size_t position : kept)
        fresh.push_back(slot_of(slots_[position].ref(names_), fresh_arena, fresh_names));
    slots_ = std::move(fresh);
    names_ = std::move(fresh_names);
    arena_ = std::move(fresh_arena);
    rebuild_held();
    index_.build(slots_, names_);
    reserved_ = 0;
    const auto rewritten = file_->info();
    size_ = rewritten ? rewritten->size : 0;
    all_durable();
    return save_meta();
}

StoreResult<std::size_t> Store::forget_ops(const std::function<bool(const OpRef&)>& drop) {
    TRY(mend());
    std::vector<std::size_t> kept;
    kept.reserve(slots_.size());
    for (std::size_t position = 0; position < slots_.size(); ++position)
        if (!drop(slots_[position].ref(names_))) kept.push_back(position);
    if (kept.size() == slots_.size()) return std::size_t{0};
    const std::size_t removed = slots_.size() - kept.size();
    TRY(rewrite_keeping(kept));
    return removed;
}

StoreResult<std::size_t> Store::compact() {
    TRY(mend());
    std::uint64_t lowest = 0;
    if (!meta_.readers.empty()) {
        lowest = k_u64_max;
        for (const auto& [name, mark] : meta_.readers) lowest = std::min(lowest, mark);
    } else if (std::ranges::all_of(slots_, [&](const Slot& slot) { return names_.text(slot.by) == replica_; })) {
        lowest = slots_.empty() ? 0 : slots_.back().seq;
    }
    const std::uint64_t now = env_->now_ms();
    const std::uint64_t threshold = now >= k_compact_age_ms ? now - k_compact_age_ms : 0;
    std::uint64_t old_checkpoint = 0;
    for (const auto& [seq, at] : meta_.marks)
        if (at <= threshold) old_checkpoint = std::max(old_checkpoint, seq);
    const std::uint64_t cut = std::min(lowest, old_checkpoint);

    std::vector<std::size_t> kept;
    kept.reserve(index_.size());
    index_.scan("", slots_, [&](std::size_t position) {
        const Slot& slot = slots_[position];
        if ((slot.present & Slot::k_has_value) || slot.seq > cut) kept.push_back(position);
        return true;
    });
    std::ranges::sort(kept, {}, [&](std::size_t position) { return slots_[position].seq; });
    if (kept.size() == slots_.size()) return std::size_t{0};

    const std::size_t removed = slots_.size() - kept.size();
    const std::uint64_t last_seq = slots_.empty() ? 0 : slots_.back().seq;
    TRY(rewrite_keeping(kept));

    meta_.compacted_to = last_seq;
    meta_.compacted_at = env_->now_ms();
    meta_.folded = sat_add(meta_.folded, removed);
    TRY(save_meta());
    return removed;
}

}  // namespace tarnwick::store
