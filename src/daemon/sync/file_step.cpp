#include "daemon/sync/file_step.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "model/space_paths.hpp"
#include "store/library.hpp"
#include "store/staging.hpp"
#include "store/walk.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon::files {

namespace fs = std::filesystem;
namespace ss = store::sync;

Result<void> save_state(const StepIn& in, ss::State& state, ss::Base& base) {
    std::optional<AsyncMutex::Guard> turn;
    if (in.filing_turn) turn.emplace(in.filing_turn->lock_blocking());
    return state.save_merged(in.folder, base, *in.env);
}

namespace {

bool in_library(std::string_view path) { return space::library_rest(path).has_value(); }

class Step {
public:
    Step(FileDoor& door, const StepIn& in) : door_(door), in_(in), env_(*in.env) {
        state_ = ss::State::load_held(in.folder, base_, env_);
        auto record = space::Space::load(in.folder);
        home_ = record && record->home;
    }

    Result<StepOut> run() {
        auto done = steps();
        if (!done) {
            if (auto saved = save_last(); !saved) return std::unexpected(saved.error());
            return std::unexpected(done.error());
        }
        StepOut out{view_name(in_.view), {}};
        state_.error.clear();
        state_.synced_at = env_.now_ms() / 1000;
        TRY(save_last());
        out.status = ss::status(in_.folder, in_.links, in_.may_send ? ss::Pending::walked : ss::Pending::skipped, env_);
        return out;
    }

private:
    // The state saved, once the folders of the files removed since the last
    // save are flushed.
    Result<void> save() {
        flush_removals();
        return save_state(in_, state_, base_);
    }
    // The step's last save: its copy of the state goes in as the kept one
    // rather than being copied there, and is not used again.
    Result<void> save_last() {
        flush_removals();
        std::optional<AsyncMutex::Guard> turn;
        if (in_.filing_turn) turn.emplace(in_.filing_turn->lock_blocking());
        return std::move(state_).keep_merged(in_.folder, base_, env_);
    }
    // A removal a power cut undid must not find its file forgotten, or the
    // next walk would take it for a new one and send it back everywhere. A
    // folder that does not flush leaves its files known and their deletions
    // to apply again.
    void flush_removals() {
        for (const auto& [folder, removed] : removed_) {
            if (env_.sync_folder(folder)) continue;
            for (const auto& r : removed) {
                if (r.seen) state_.seen[r.path] = *r.seen;
                if (r.applied) state_.applied[r.path] = *r.applied;
                else state_.applied.erase(r.path);
            }
        }
        removed_.clear();
    }

    // What the state knew of a file just removed, for a folder that fails
    // to flush.
    struct Removed {
        std::string path;
        std::optional<ss::Seen> seen;
        std::optional<std::uint64_t> applied;
    };
    void removing(const fs::path& root, const std::string& rest, const std::string& path) {
        Removed r{path, std::nullopt, std::nullopt};
        if (const auto s = state_.seen.find(path); s != state_.seen.end()) r.seen = s->second;
        if (const auto a = state_.applied.find(path); a != state_.applied.end()) r.applied = a->second;
        removed_[(root / rest).parent_path()].push_back(std::move(r));
    }

    // ---- where a space path lies on disk ----

    // The root and the path below it at which a space path lives, or none
    // for `_library` itself.
    std::optional<std::pair<fs::path, std::string>> placed(const std::string& path) const {
        if (home_) {
            if (const auto rest = space::library_rest(path)) {
                const auto frames = space::library_of(in_.folder);
                if (rest->empty() || !frames) return std::nullopt;
                return std::make_pair(*frames, std::string(*rest));
            }
        }
        return std::make_pair(in_.folder, path);
    }

    // Whether a folder on the way to the path is a link or anything else
    // but a plain folder or file: such a path is left alone. A file on the
    // way is one replaced here or there by a folder (`file_above`).
    bool through_link(const fs::path& root, const std::string& rest) {
        std::size_t slash = 0;
        while ((slash = rest.find('/', slash)) != std::string::npos) {
            const std::string folder = rest.substr(0, slash++);
            const std::string key = root.string() + '\0' + folder;
            auto it = plain_.find(key);
            if (it == plain_.end()) {
                const auto info = env_.info(root / folder, Follow::no_links);
                const bool bad = info && info->exists() && info->kind != FileKind::folder &&
                                 info->kind != FileKind::file;
                it = plain_.emplace(key, !bad).first;
            }
            if (!it->second) return true;
        }
        return false;
    }

    // The space path of a plain file on the way to the path, if one is.
    std::optional<std::string> file_above(const std::string& path) const {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            std::string above = path.substr(0, slash);
            const auto info = env_.info(space::disk(in_.folder, above), Follow::no_links);
            if (!info || !info->exists() || info->kind != FileKind::folder)
                return info && info->kind == FileKind::file ? std::optional(std::move(above)) : std::nullopt;
        }
        return std::nullopt;
    }

    // Opens the folder holding the path without making any, never through
    // a link.
    Result<std::pair<std::unique_ptr<Folder>, std::string>> parent_of(const fs::path& root, const std::string& rest) {
        auto dir = TRY(env_.open_folder(root));
        std::size_t start = 0;
        for (std::size_t slash; (slash = rest.find('/', start)) != std::string::npos; start = slash + 1)
            dir = TRY(dir->open_folder(rest.substr(start, slash - start)));
        return std::make_pair(std::move(dir), rest.substr(start));
    }

    // ---- the rows ----

    std::vector<Row> rows() {
        std::vector<Row> out;
        ss::Refusals refused;
        {
            auto held = in_.files->lock();
            for (const store::OpRef& op : held->list("")) {
                if (!op.value) continue;
                if (auto row = read_row(op.key, op.hlc, *op.value)) out.push_back(std::move(*row));
                else if (const auto why = ss::not_synced(op.key)) refused.emplace(op.key, *why);
            }
        }
        say_fresh(ss::take_refusals(state_, refused, ss::RefusedBy::rows));
        return out;
    }

    // ---- refusals ----

    void say_fresh(const ss::Refusals& fresh) const {
        for (const auto& [path, why] : fresh) {
            const std::string line = ss::refusal_line(path, why);
            if (in_.say) in_.say(line);
            else std::cerr << "sync: " << line << '\n';
        }
    }
    // A send the door refused as a bad request: that one file stays here,
    // said once, and the others go on.
    void refused_by_door(const std::string& path, const std::string& why) {
        if (state_.refused.insert_or_assign(path, why).second) say_fresh(ss::Refusals{{path, why}});
    }
    void taken_by_door(const std::string& path) {
        if (!ss::not_synced(path)) state_.refused.erase(path);
    }

    std::optional<std::string> hash_at(const std::string& path) {
        auto h = ss::hash_file(space::disk(in_.folder, path), env_);
        if (!h) return std::nullopt;
        return std::move(h->hex);
    }

    void prune_missing(const std::vector<Row>& all) {
        std::map<std::string_view, const Row*> by_path;
        for (const auto& r : all) by_path.emplace(r.path, &r);
        for (auto it = state_.missing.begin(); it != state_.missing.end();) {
            const auto found = by_path.find(*it);
            bool stays = found != by_path.end() && !found->second->del;
            if (stays) {
                const auto here = hash_at(*it);
                stays = !here || *here != found->second->h;
            }
            it = stays ? std::next(it) : state_.missing.erase(it);
        }
    }

    void forget(const std::string& path) {
        state_.seen.erase(path);
        state_.missing.erase(path);
        state_.over.erase(path);
    }
    void forget_below(const std::string& folder) {
        const std::string prefix = folder + "/";
        const auto below = [&](const std::string& path) { return path.starts_with(prefix); };
        state_.seen.erase_if([&](const auto& entry) { return below(entry.first); });
        state_.missing.erase_if(below);
        state_.over.erase_if([&](const auto& entry) { return below(entry.first); });
    }
    void record(const Row& row) { state_.applied[row.path] = row.hlc; }

    // Moves the file edited here aside; touches no state, so that several
    // files may land at once.
    Result<void> move_aside(const std::string& path) {
        const auto where = placed(path);
        if (!where) return fail(ErrorKind::invalid, "refused path " + path);
        const std::string aside = ss::conflict_name(in_.folder, path, in_.label, env_);
        auto [dir, name] = TRY(parent_of(where->first, where->second));
        const auto slash = aside.rfind('/');
        TRY(dir->rename(name, *dir, slash == std::string::npos ? aside : aside.substr(slash + 1)));
        return dir->sync();
    }
    Result<void> conflict_out(const std::string& path) {
        TRY(move_aside(path));
        ++state_.conflicts;
        return {};
    }

    // Takes the size from the allowance before a fetch; false (the path
    // goes to `over`) when it does not fit. The library ignores the room.
    bool take_room(const Row& row) {
        const bool library = in_library(row.path);
        if (in_.allowance) {
            std::uint64_t room = in_.allowance->load();
            while (true) {
                if (!library && row.n > room) {
                    state_.over[row.path] = row.n;
                    return false;
                }
                if (in_.allowance->compare_exchange_weak(room, room - std::min(row.n, room))) break;
            }
        }
        if (in_.fetched) in_.fetched->fetch_add(row.n);
        state_.over.erase(row.path);
        return true;
    }

    struct Pending {
        Row row;
        bool changed_here = false;
    };

    // The disk side of one whole file: the edit moved aside (one saved while
    // the bytes came too), the bytes written; true when an edit went aside.
    // Each flushes before it returns, so files land side by side and only
    // their bookkeeping waits for its turn.
    Result<bool> land_on_disk(const Pending& p, const std::string& bytes) {
        const bool aside = p.changed_here || edited_meanwhile(p.row.path);
        if (aside) TRY(move_aside(p.row.path));
        TRY(ss::write_file(in_.folder, p.row.path, as_bytes(bytes), env_));
        return aside;
    }

    void landed(const Row& row) {
        ss::note_seen(state_, in_.folder, row.path, row.h, env_);
        state_.missing.erase(row.path);
        record(row);
    }

    // Whole files asked for together; each lands in order as it would alone.
    Result<void> flush() {
        if (window_.empty()) return {};
        std::vector<std::string> paths;
        paths.reserve(window_.size());
        for (const auto& p : window_) paths.push_back(p.row.path);
        auto answers = door_.get_files(paths);
        auto pending = std::move(window_);
        window_.clear();
        // Which answers hold the row's content: only those touch the disk.
        std::vector<char> good(pending.size(), 0);
        for (std::size_t i = 0; i < pending.size(); ++i)
            good[i] = answers[i] && *answers[i] && blake3_hex(as_bytes(**answers[i])) == pending[i].row.h;
        std::vector<std::optional<Result<bool>>> disk(pending.size());
        {
            std::atomic<std::size_t> next{0};
            const auto work = [&] {
                for (std::size_t i = next++; i < pending.size(); i = next++)
                    if (good[i]) disk[i].emplace(land_on_disk(pending[i], **answers[i]));
            };
            std::vector<std::thread> pool;
            const std::size_t width = std::min<std::size_t>(k_landing, pending.size());
            for (std::size_t t = 1; t < width; ++t) pool.emplace_back(work);
            work();
            for (auto& t : pool) t.join();
        }
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!answers[i]) return std::unexpected(Error(answers[i].error()));
            if (!good[i]) {
                state_.missing.insert(pending[i].row.path);
                continue;
            }
            if (!*disk[i]) return std::unexpected(disk[i]->error());
            if (**disk[i]) ++state_.conflicts;
            landed(pending[i].row);
        }
        return {};
    }

    // A fetch takes a while, one in parts above all: a file saved here
    // meanwhile, at a path that was known unchanged or held nothing when the
    // fetch began, is an edit the placement would otherwise lose.
    bool edited_meanwhile(const std::string& path) {
        const auto info = env_.info(space::disk(in_.folder, path), Follow::no_links);
        return info && info->kind == FileKind::file &&
               ss::edited_here(in_.folder, path, ss::FileMeta::of(*info), state_, env_);
    }

    Result<void> fetch_parts(const Pending& p) {
        const fs::path staged = TRY(ss::staging(in_.folder, p.row.h));
        auto complete = door_.get_parts(p.row.path, p.row.n, staged);
        if (!complete) return std::unexpected(Error(complete.error()));
        bool placed_ok = false;
        if (*complete) {
            // The digest kept as the parts came spares a read of the whole file.
            std::optional<std::string> h = ss::staged_digest(staged, p.row.n);
            if (!h)
                if (auto read = ss::hash_file(staged, env_)) h = std::move(read->hex);
            if (h && *h == p.row.h) {
                if (p.changed_here || edited_meanwhile(p.row.path)) TRY(conflict_out(p.row.path));
                TRY(ss::place_file(in_.folder, p.row.path, staged, env_));
                landed(p.row);
                placed_ok = true;
            }
        }
        if (!placed_ok) {
            const auto info = env_.info(staged, Follow::no_links);
            if (info && info->exists() && info->size >= p.row.n) (void)ss::drop_staged(staged, env_);
            state_.missing.insert(p.row.path);
        }
        return {};
    }

    Result<void> fetch(const Row& row, bool local, bool changed_here) {
        if (in_.on_demand && !local && !in_library(row.path)) return {};
        if (!take_room(row)) return {};
        Pending p{row, changed_here};
        if (row.n <= k_whole_max) {
            window_bytes_ += row.n;
            window_.push_back(std::move(p));
            if (window_.size() >= in_.batch || window_bytes_ >= k_window_bytes) {
                window_bytes_ = 0;
                return flush();
            }
            return {};
        }
        window_bytes_ = 0;
        TRY(flush());
        return fetch_parts(p);
    }

    // ---- a file and a folder of one name ----

    // Whether what stands here is a file this device knows unchanged whose
    // row still says it is there: the other side's deletion of it has yet
    // to come, and the row that needs its place waits for it.
    bool still_listed(const std::string& path, const FileInfo& info) {
        if (info.kind != FileKind::file || !ss::ok_path(path) || !ss::is_blob(path)) return false;
        const auto seen = state_.seen.find(path);
        if (seen == state_.seen.end()) return false;
        const auto here = ss::hash_file(space::disk(in_.folder, path), env_);
        if (!here || here->hex != seen->second.h) return false;
        std::optional<Row> row;
        {
            auto held = in_.files->lock();
            if (auto op = held->get(path); op && op->value) row = read_row(op->key, op->hlc, *op->value);
        }
        return row && !row->del && row->h == seen->second.h;
    }

    // A put whose file meets a folder of its name, or a file above it, once
    // the other rows had their turn (the deletions in that folder above
    // all). A folder left holding only folders goes; one holding what the
    // other side never had (a file made or edited here, a hidden one) is
    // set aside whole as a conflict copy, and so is a file above that is
    // not the one last known. Then the row applies as any other.
    Result<void> make_room(const Row& row) {
        if (const auto s = state_.seen.find(row.path); s != state_.seen.end() && s->second.h == row.h) {
            record(row);  // replaced here by the other kind, which is still to be sent
            return {};
        }
        const fs::path disk = space::disk(in_.folder, row.path);
        const auto info = env_.info(disk, Follow::no_links);
        if (info && info->kind == FileKind::folder) {
            bool aside = false;
            for (const auto& [below, meta] : ss::held_below(disk, row.path, env_)) {
                if (still_listed(below, meta)) return {};
                aside = true;
            }
            if (!aside) {
                TRY(ss::remove_empty_folders(disk, env_));
            } else {
                TRY(conflict_out(row.path));
                forget_below(row.path);
            }
        } else if (const auto above = file_above(row.path)) {
            const auto held = env_.info(space::disk(in_.folder, *above), Follow::no_links);
            if (held && still_listed(*above, *held)) return {};
            TRY(conflict_out(*above));
            forget(*above);
        }
        return apply(row);
    }

    Result<void> pull() {
        const auto all = rows();
        prune_missing(all);
        std::vector<const Row*> met;  // puts that meet the other kind here
        for (const Row& row : all) {
            if (space::link_over(in_.links, row.path)) continue;
            if (const auto a = state_.applied.find(row.path); a != state_.applied.end() && a->second >= row.hlc)
                continue;
            if (library::skipped(row.path)) continue;
            const auto where = placed(row.path);
            if (!where || through_link(where->first, where->second)) continue;
            if (!row.del) {
                if (const auto s = state_.sent.find(row.path); s != state_.sent.end() && s->second == row.h) {
                    state_.sent.erase(s);
                    state_.seen[row.path] = ss::Seen{row.h, row.n, 0};
                }
            }
            const auto info = env_.info(space::disk(in_.folder, row.path), Follow::no_links);
            if (info && info->kind == FileKind::folder) {
                if (!row.del) {
                    met.push_back(&row);
                    continue;
                }
                // The file it deletes is gone here already.
                forget(row.path);
                record(row);
                continue;
            }
            if (info && info->exists() && info->kind != FileKind::file) continue;  // not ours to replace
            if (!row.del && file_above(row.path)) {
                met.push_back(&row);
                continue;
            }
            TRY(apply(row));
        }
        window_bytes_ = 0;
        TRY(flush());
        for (const Row* row : met) TRY(make_room(*row));
        window_bytes_ = 0;
        return flush();
    }

    // What one row does to the file at its path, which is a file or none.
    Result<void> apply(const Row& row) {
        const auto where = placed(row.path);
        const auto info = env_.info(space::disk(in_.folder, row.path), Follow::no_links);
        Local local;
        if (info && info->exists()) local.hash = hash_at(row.path);
        if (const auto s = state_.seen.find(row.path); s != state_.seen.end()) local.seen = s->second;
        switch (decide(row, local)) {
        case Act::forget:
            forget(row.path);
            record(row);
            break;
        case Act::conflict_out:
            TRY(conflict_out(row.path));
            forget(row.path);
            record(row);
            break;
        case Act::remove:
            // A file that stays must stay known, or the next walk would
            // send it back everywhere.
            if (!ss::remove_beneath(where->first, where->second, env_)) break;
            removing(where->first, where->second, row.path);
            forget(row.path);
            record(row);
            break;
        case Act::record:
            record(row);
            break;
        case Act::note:
            landed(row);
            break;
        case Act::fetch:
            TRY(fetch(row, local.hash.has_value(), changed_here(local)));
            break;
        }
        return {};
    }

    // ---- sends ----

    // The rows of the sends the door took, appended together and flushed
    // once under one hold of the store's lock.
    Result<void> append(std::vector<store::LocalRow>& rows) {
        if (rows.empty()) return {};
        auto held = in_.files->lock();
        const store::LocalBatch batch = held->put_many(rows);
        rows.clear();
        if (batch.error) return std::unexpected(batch.error->to_error());
        return {};
    }
    store::LocalRow row_of(const std::string& path, const ss::FileOp& op) const {
        return store::LocalRow{"owner:" + in_.person, path, op.to_text()};
    }

    Result<void> push_batch(std::span<const ss::Change> changes) {
        std::map<std::string, std::optional<ss::Seen>> before;
        for (const auto& c : changes) {
            const auto s = state_.seen.find(c.path);
            before[c.path] = s == state_.seen.end() ? std::nullopt : std::optional(s->second);
        }
        {
            auto lock = ss::lock_state(in_.folder);
            state_.take_others(in_.folder, base_, &looked_);
        }
        std::vector<const ss::Change*> going;
        std::vector<Send> sends;
        for (const auto& c : changes) {
            const auto s = state_.seen.find(c.path);
            const auto now = s == state_.seen.end() ? std::nullopt : std::optional(s->second);
            if (now != before[c.path]) {  // another writer handled it meanwhile
                state_.sent.erase(c.path);
                continue;
            }
            Send send{c.path, now ? std::optional(now->h) : std::nullopt, std::nullopt, {}, 0};
            if (c.seen) {
                send.local = space::disk(in_.folder, c.path);
                send.hash = c.seen->h;
                send.size = c.seen->n;
            }
            going.push_back(&c);
            sends.push_back(std::move(send));
        }
        const auto answers = door_.send(sends);
        std::vector<store::LocalRow> rows;
        for (std::size_t i = 0; i < going.size(); ++i) {
            const ss::Change& c = *going[i];
            if (!answers[i] && answers[i].error().error_kind() == ErrorKind::invalid) {
                state_.sent.erase(c.path);
                refused_by_door(c.path, answers[i].error().message());
                continue;
            }
            if (!answers[i]) {
                // What the door took before the failure is still logged.
                TRY(append(rows));
                return std::unexpected(Error(answers[i].error()));
            }
            const std::uint16_t status = *answers[i];
            taken_by_door(c.path);
            if (c.seen) {
                state_.sent.erase(c.path);
                if (status != 200) continue;
                state_.seen[c.path] = *c.seen;
                rows.push_back(row_of(c.path, ss::FileOp{c.seen->h, c.seen->n, false, false}));
            } else {
                if (status == 409) continue;
                state_.seen.erase(c.path);
                rows.push_back(row_of(c.path, ss::FileOp{std::nullopt, 0, true, false}));
            }
        }
        return append(rows);
    }

    Result<void> push() {
        {
            auto lock = ss::lock_state(in_.folder);
            state_.take_others(in_.folder, base_, &looked_);
        }
        std::vector<ss::Change> changes;
        if (in_.may_send) {
            ss::Refusals refused;
            changes = ss::changes_as_walked(in_.folder, in_.links, state_, env_, &refused);
            say_fresh(ss::take_refusals(state_, refused, ss::RefusedBy::walk));
        }
        state_.sent.clear();
        for (const auto& c : changes)
            if (c.seen) state_.sent[c.path] = c.seen->h;
        if (!state_.sent.empty()) TRY(save());
        // The door places no file where a folder of its name still holds
        // files, nor below a file: the deletions that make way go first,
        // in batches of their own.
        const std::size_t first = ways_first(changes);
        const std::span<const ss::Change> all(changes);
        for (const auto part : {all.first(first), all.subspan(first)})
            for (std::size_t at = 0; at < part.size();) {
                const std::size_t n = batch_at(part, at);
                TRY(push_batch(part.subspan(at, n)));
                at += n;
            }
        return {};
    }

    // How many changes from `at` go in one batch: `in_.batch` puts at most,
    // and the deletions beside them. A deletion carries no bytes: a run of
    // them (a folder removed here) goes in batches far wider than the
    // requests kept in flight, so that the door always holds a full window
    // of them to file together, and this side reads the state and appends
    // their rows once per such batch rather than per window.
    std::size_t batch_at(std::span<const ss::Change> part, std::size_t at) const {
        const std::size_t most = std::min(k_deletions_batch * in_.batch, part.size() - at);
        std::size_t n = 0;
        for (std::size_t puts = 0; n < most && (!part[at + n].seen || puts < in_.batch); ++n)
            if (part[at + n].seen) ++puts;
        return n;
    }

    // Moves to the front the deletions that make way for a put of the same
    // walk (a file deleted where a folder of its name now holds files, or
    // one below a name that is now a file), keeping the order otherwise;
    // how many they are.
    static std::size_t ways_first(std::vector<ss::Change>& changes) {
        std::set<std::string> puts;
        for (const auto& c : changes)
            if (c.seen) puts.insert(c.path);
        const auto makes_way = [&](const ss::Change& c) {
            if (c.seen) return false;
            const std::string prefix = c.path + "/";
            if (const auto it = puts.lower_bound(prefix); it != puts.end() && it->starts_with(prefix)) return true;
            for (std::size_t slash = c.path.find('/'); slash != std::string::npos; slash = c.path.find('/', slash + 1))
                if (puts.contains(c.path.substr(0, slash))) return true;
            return false;
        };
        const auto rest = std::stable_partition(changes.begin(), changes.end(), makes_way);
        return static_cast<std::size_t>(rest - changes.begin());
    }

    Result<void> resend() {
        if (!in_.may_send) return {};
        std::vector<Send> sends;
        for (const auto& wanted : in_.wanted) {
            auto path = ss::ok_path(wanted);
            if (!path || !ss::is_blob(*path) || space::link_over(in_.links, *path)) continue;
            const auto where = placed(*path);
            if (!where || through_link(where->first, where->second)) continue;
            std::optional<Row> row;
            {
                auto held = in_.files->lock();
                if (auto op = held->get(*path); op && op->value) row = read_row(op->key, op->hlc, *op->value);
            }
            if (!row || row->del) continue;
            const auto info = env_.info(space::disk(in_.folder, *path), Follow::no_links);
            if (!info || info->kind != FileKind::file) continue;
            auto h = ss::hash_file(space::disk(in_.folder, *path), env_);
            if (!h || h->hex != row->h) continue;
            sends.push_back(Send{*path, std::nullopt, space::disk(in_.folder, *path), row->h, h->bytes});
        }
        for (std::size_t at = 0; at < sends.size(); at += in_.batch) {
            const std::span<const Send> part(sends.data() + at, std::min(in_.batch, sends.size() - at));
            for (auto& answer : door_.send(part))
                if (!answer) return std::unexpected(Error(answer.error()));
        }
        return {};
    }

    Result<void> steps() {
        if (in_.shelves) TRY(in_.shelves(state_));
        TRY(pull());
        TRY(push());
        return resend();
    }

    static constexpr std::uint64_t k_window_bytes = 32ull << 20;
    static constexpr std::size_t k_deletions_batch = 16;  // batches of sends
    static constexpr std::size_t k_landing = 8;

    FileDoor& door_;
    const StepIn& in_;
    Env& env_;
    ss::State state_;
    ss::Base base_;
    bool home_ = false;
    std::uint64_t looked_ = 0;  // the state file's version at the last `take_others`
    std::map<std::string, bool> plain_;
    std::vector<Pending> window_;
    std::uint64_t window_bytes_ = 0;
    std::map<fs::path, std::vector<Removed>> removed_;
};

}  // namespace

Result<StepOut> file_step(FileDoor& door, const StepIn& in) { return Step(door, in).run(); }

}  // namespace tarnwick::daemon::files
