#include "store/walk.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "model/space_paths.hpp"
#include "store/library.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store::sync {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_table_suffix = k_table_log_suffix;

constexpr std::string_view k_control_name = "a name holds a control character";
constexpr std::string_view k_plain_path = "a path is names joined by \"/\", none of them empty, \".\" or \"..\"";
constexpr std::string_view k_hidden_name = "a name beginning with a dot is not synced";
constexpr std::string_view k_meta_name = "_meta is the space's own folder";
constexpr std::string_view k_long_path = "a path longer than 256 bytes is not synced: a row names at most 256";
constexpr std::string_view k_tilde_path = "a name beginning with \"~\" at the top of a space is not synced";
// Read size for hashing: large enough to keep BLAKE3's wide kernels busy.
constexpr std::size_t k_hash_chunk = 256 * 1024;
// Files from this size are hashed on several threads.
constexpr std::uint64_t k_spread_from = 16u << 20;
constexpr unsigned k_spread_threads = 8;

// The entries of a folder with their own metadata (links not followed).
// Entries whose metadata cannot be read, and names that are not valid UTF-8
// (their text form would not lead back to them), are passed over.
std::vector<Listed> list_dir(const fs::path& dir, bool follow_self, Env& env) {
    auto listed = env.list(dir, follow_self ? Follow::links : Follow::no_links);
    if (!listed) return {};
    std::erase_if(*listed, [](const Listed& e) { return !utf8_valid(e.name); });
    return std::move(*listed);
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::optional<std::uint64_t> nanos(const FileInfo& info) {
    if (info.mtime_s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.mtime_s) * 1'000'000'000ULL + static_cast<std::uint64_t>(info.mtime_ns);
}

bool single_underscore_segment(std::string_view name) {
    return !name.empty() && name.front() == '_' && name.find('/') == std::string_view::npos;
}

// A walk's time is nearly all the listing of its folders (a read of each
// and a stat per entry, in the kernel), which threads share well: once a
// walk has listed this many entries with folders still waiting, it lists
// on up to `k_walk_threads` threads.
constexpr std::size_t k_spread_walk_after = 16;
constexpr unsigned k_walk_threads = 4;

// Threads kept for the walks, so that a walk does not start and end
// threads of its own each time (that costs as much as listing a folder).
// A walk offers its work to them and does it on its own thread too, so a
// walk ends even when every helper is busy with another, or none could be
// started.
class WalkHelpers {
public:
    static WalkHelpers& shared() {
        // Never destroyed: its threads wait for work until the process ends.
        static auto* helpers = new WalkHelpers;
        return *helpers;
    }

    // Runs `work` on this thread and on up to `more` helpers at once, and
    // returns once every run of it has ended. Helpers are started as a
    // walk first asks for them.
    void run(const std::function<void()>& work, unsigned more) {
        auto job = std::make_shared<Job>();
        job->work = &work;
        {
            std::lock_guard lock(guard_);
            try {
                while (threads_.size() < more) threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                // Past the system's limit on threads: the walk goes on with
                // those there are.
            }
            job->slots = more;
            jobs_.push_back(job);
        }
        posted_.notify_all();
        work();
        std::unique_lock lock(guard_);
        job->slots = 0;
        std::erase(jobs_, job);
        ended_.wait(lock, [&] { return job->running == 0; });
    }

private:
    struct Job {
        const std::function<void()>* work = nullptr;
        unsigned slots = 0;    // helpers that may still take it
        unsigned running = 0;  // helpers running it now
    };

    void serve() {
        std::unique_lock lock(guard_);
        while (true) {
            posted_.wait(lock, [&] { return std::ranges::any_of(jobs_, [](const auto& j) { return j->slots > 0; }); });
            const auto job = *std::ranges::find_if(jobs_, [](const auto& j) { return j->slots > 0; });
            --job->slots;
            ++job->running;
            lock.unlock();
            (*job->work)();
            lock.lock();
            --job->running;
            ended_.notify_all();
        }
    }

    std::mutex guard_;
    std::condition_variable posted_;
    std::condition_variable ended_;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::vector<std::thread> threads_;
};

// Walks the tree below `root`, whose space path is `top` ("" for the space
// folder itself), never following links: `visit` is given every entry the
// walks do not skip, with its space path and the folder it lies in, and
// answers whether to go into it; only folders are gone into.
// A path `walk_refuses` is passed over with all below it (a row cannot
// carry it), and noted in `refused` when given.
// Folders may be listed on several threads (when `env` allows it), but
// `visit` is called on one at a time, so it needs no guard of its own;
// the order of its calls is then not the tree's.
template <class Visit>
void walk_tree(const fs::path& root, const std::string& top, Env& env, Visit visit, Refusals* refused = nullptr) {
    std::mutex guard;
    std::condition_variable more;
    std::vector<std::string> stack{top};
    std::size_t listing = 0;  // folders being listed, whose entries may add more
    std::size_t listed = 0;
    std::exception_ptr failed;

    const auto dir_of = [&](const std::string& folder) {
        return folder == top ? root : root / (top.empty() ? folder : folder.substr(top.size() + 1));
    };
    // A folder's entries that the walks do not skip, each with its space
    // path and what refuses it, if anything: made where it was listed.
    struct Entry {
        Listed e;
        std::string path;
        std::optional<std::string_view> why;
    };
    struct Found {
        std::string folder;
        std::size_t listed = 0;
        std::vector<Entry> entries;
    };
    const auto list_of = [&](std::string folder) {
        Found found{std::move(folder), 0, {}};
        auto listed_here = list_dir(dir_of(found.folder), found.folder == top, env);
        found.listed = listed_here.size();
        found.entries.reserve(listed_here.size());
        for (auto& e : listed_here) {
            if (walk_skips(e.name)) continue;
            std::string path = join(found.folder, e.name);
            const auto why = walk_refuses(path);
            found.entries.push_back(Entry{std::move(e), std::move(path), why});
        }
        return found;
    };
    // Under `guard`: one folder's entries visited, its folders stacked.
    const auto take = [&](Found found) {
        listed += found.listed;
        const fs::path dir = dir_of(found.folder);
        for (auto& [e, path, why] : found.entries) {
            if (why) {
                if (refused) refused->emplace(std::move(path), std::string(*why));
                continue;
            }
            if (visit(e, path, dir) && e.info.kind == FileKind::folder) stack.push_back(std::move(path));
        }
    };

    const bool spread = env.concurrent() && cores_given() > 1;
    while (!stack.empty() && !(spread && listed >= k_spread_walk_after && stack.size() > 1)) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        take(list_of(std::move(folder)));
    }
    if (stack.empty()) return;

    // The rest on several threads, this one among them; each takes a
    // folder, lists it unguarded, and visits what it found under the guard.
    const auto work = [&] {
        std::unique_lock lock(guard);
        while (true) {
            more.wait(lock, [&] { return !stack.empty() || listing == 0 || failed; });
            if (stack.empty() || failed) break;
            std::string folder = std::move(stack.back());
            stack.pop_back();
            ++listing;
            lock.unlock();
            Found found;
            std::exception_ptr error;
            try {
                found = list_of(std::move(folder));
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            --listing;
            if (!error) {
                try {
                    take(std::move(found));
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error) {
                if (!failed) failed = error;
                break;
            }
            more.notify_all();
        }
        more.notify_all();
    };
    const unsigned threads = std::min(cores_given(), k_walk_threads);
    WalkHelpers::shared().run(work, threads - 1);
    if (failed) std::rethrow_exception(failed);
}

template <class Add>
void walk_library(const fs::path& frames, Add add, Env& env, Refusals* refused) {
    walk_tree(
        frames, std::string(space::k_library), env,
        [&](const auto& e, const std::string& path, const fs::path&) {
            if (library::skipped(path)) return false;
            if (e.info.kind == FileKind::file && is_blob(path)) add(path, FileMeta::of(e.info));
            return true;
        },
        refused);
}

}  // namespace

FileMeta FileMeta::of(const FileInfo& info) { return FileMeta{info.size, millis(info.mtime_s, info.mtime_ns)}; }

bool walk_skips(std::string_view name) { return space::is_hidden(name); }

bool is_blob(std::string_view space_path) {
    if (space_path.ends_with(k_table_suffix)) return false;
    if (space::is_meta_name(space_path.substr(0, space_path.find('/')))) return false;
    const auto slash = space_path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? space_path : space_path.substr(slash + 1);
    return !last.starts_with('.');
}

std::optional<std::string_view> walk_refuses(std::string_view path) {
    if (holds_control(path)) return k_control_name;
    if (path.size() > k_max_key_bytes) return k_long_path;
    if (path.starts_with('~')) return k_tilde_path;
    return std::nullopt;
}

std::optional<std::string_view> not_synced(std::string_view path) {
    if (path.empty()) return k_plain_path;
    if (const auto why = walk_refuses(path)) return why;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return k_plain_path;
        if (segment.starts_with('.')) return k_hidden_name;
        if (space::is_meta_name(segment)) return k_meta_name;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

Refusals take_refusals(State& state, const Refusals& found, RefusedBy source) {
    const auto owns = [source](const std::string& path) {
        const bool walked = walk_refuses(path).has_value();
        return source == RefusedBy::walk ? walked : !walked && not_synced(path).has_value();
    };
    state.refused.erase_if([&](const auto& entry) { return owns(entry.first) && !found.contains(entry.first); });
    Refusals fresh;
    for (const auto& [path, why] : found) {
        if (!owns(path)) continue;
        if (state.refused.emplace(path, why).second) fresh.emplace(path, why);
    }
    return fresh;
}

std::string refusal_line(std::string_view path, std::string_view why) {
    return escape_controls(path) + " is not synced: " + std::string(why);
}

std::optional<std::string> ok_path(std::string_view path) {
    if (not_synced(path)) return std::nullopt;
    return std::string(path);
}

namespace {

// The hash of a file of `size` bytes read on several threads; nullopt when
// a read falls short or the file has grown since its size was taken, and
// the caller reads it in one go instead.
std::optional<FileHash> spread_hash(ReadableFile& reader, std::uint64_t size) {
    // A read gives fewer bytes only at the file's end: then it is shorter.
    const auto read = [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
        const auto got = reader.read_at(offset, reinterpret_cast<char*>(out), n);
        return got && *got == n;
    };
    const unsigned threads = std::clamp(cores_given(), 1u, k_spread_threads);
    const auto digest = blake3_spread(size, read, threads);
    if (!digest) return std::nullopt;
    char past = 0;
    if (const auto more = reader.read_at(size, &past, 1); !more || *more != 0) return std::nullopt;
    return FileHash{hex_encode(ByteView(digest->data(), digest->size())), size};
}

// A table log met by a walk, by the rules of `tables_on_disk`: the path is
// not under a library folder that is skipped, nor through a link.
void note_table(const Listed& e, const std::string& path, std::set<std::string>& tables) {
    if (e.info.kind != FileKind::file || !path.ends_with(k_table_suffix)) return;
    std::string name = path.substr(0, path.size() - k_table_suffix.size());
    if (door::table_path_ok(name) && !single_underscore_segment(name)) tables.insert(std::move(name));
}

// The synced files below a space folder, each given to `add` with its
// space path, in no set order.
template <class Add>
void walk_synced_to(const fs::path& space_folder, const space::Links& links, Env& env, Refusals* refused,
                    std::set<std::string>* tables, Add add) {
    walk_tree(
        space_folder, "", env,
        [&](const auto& e, const std::string& path, const fs::path&) {
            if (e.info.kind == FileKind::link) return false;
            // Both rules hold for everything below a folder they hold for,
            // so one walk gives what two would.
            const bool for_tables = tables && !library::skipped(path);
            if (for_tables) note_table(e, path, *tables);
            if (space::link_over(links, path)) return for_tables;
            if (e.info.kind == FileKind::file && is_blob(path)) add(path, FileMeta::of(e.info));
            return true;
        },
        refused);
    auto record = space::Space::load(space_folder, env);
    if (record && record->home) {
        if (auto frames = space::library_of(space_folder)) walk_library(*frames, add, env, refused);
    }
}

}  // namespace

WalkResult walk_synced(const fs::path& space_folder, const space::Links& links, Env& env, Refusals* refused,
                       std::set<std::string>* tables) {
    WalkResult result;
    walk_synced_to(space_folder, links, env, refused, tables,
                   [&](const std::string& path, FileMeta meta) { result[path] = meta; });
    return result;
}

std::vector<Change> changes_as_walked(const fs::path& space_folder, const space::Links& links, const State& state,
                                      Env& env, Refusals* refused, std::set<std::string>* tables) {
    std::vector<Change> out;
    std::vector<Change> gone;
    // Gathered as a list and sorted once: a map's insert per file, under
    // the walk's guard, cost more than the sort.
    std::vector<std::pair<std::string, FileMeta>> walked;
    walk_synced_to(space_folder, links, env, refused, tables,
                   [&](const std::string& path, FileMeta meta) { walked.emplace_back(path, meta); });
    std::ranges::stable_sort(walked, {}, &std::pair<std::string, FileMeta>::first);
    // A path given twice keeps its last, as a map's assignment would.
    const auto last_of_each = std::ranges::unique(walked.rbegin(), walked.rend(), {},
                                                  &std::pair<std::string, FileMeta>::first);
    walked.erase(walked.begin(), last_of_each.begin().base());
    // Both are in path order, so one pass over the two pairs each file
    // walked with its entry and finds the entries of files no longer here.
    auto seen = state.seen.begin();
    const auto passed = [&](const std::string& path) {
        // A name no row can carry is not sent as gone either.
        if (!walk_refuses(path)) gone.push_back(Change{path, std::nullopt});
    };
    for (const auto& [path, meta] : walked) {
        for (; seen != state.seen.end() && seen->first < path; ++seen) passed(seen->first);
        const Seen* known = nullptr;
        if (seen != state.seen.end() && seen->first == path) known = &(seen++)->second;
        if (known && known->n == meta.size && known->mtime == meta.mtime_ms) continue;
        auto hash = hash_file(space::disk(space_folder, path), env);
        if (!hash) continue;
        if (known && known->h == hash->hex) continue;
        out.push_back(Change{path, Seen{hash->hex, hash->bytes, meta.mtime_ms}});
    }
    for (; seen != state.seen.end(); ++seen) passed(seen->first);
    out.insert(out.end(), std::make_move_iterator(gone.begin()), std::make_move_iterator(gone.end()));
    return out;
}

std::vector<std::pair<std::string, FileInfo>> held_below(const fs::path& dir, const std::string& top, Env& env) {
    std::vector<std::pair<std::string, FileInfo>> out;
    std::vector<std::pair<fs::path, std::string>> stack{{dir, top}};
    while (!stack.empty()) {
        auto [at, path] = std::move(stack.back());
        stack.pop_back();
        auto listed = env.list(at, Follow::no_links);
        if (!listed) continue;
        for (auto& e : *listed) {
            std::string below = join(path, e.name);
            if (e.info.kind == FileKind::folder) stack.emplace_back(at / e.name, std::move(below));
            else out.emplace_back(std::move(below), e.info);
        }
    }
    return out;
}

Result<void> remove_empty_folders(const fs::path& dir, Env& env) {
    const auto listed = TRY(env.list(dir, Follow::no_links));
    for (const auto& e : listed)
        if (e.info.kind == FileKind::folder) TRY(remove_empty_folders(dir / e.name, env));
    return env.remove_folder(dir);
}

ChangeSummary changes(const fs::path& space_folder, const space::Links& links, const State& state, Env& env) {
    ChangeSummary out;
    for (auto& change : changes_as_walked(space_folder, links, state, env)) {
        if (change.seen) out.emplace_back(change.path, std::make_pair(change.seen->h, change.seen->n));
        else out.emplace_back(change.path, std::nullopt);
    }
    return out;
}

Status status(const fs::path& space_folder, const space::Links& links, Pending pending, Env& env) {
    const State state = State::load(space_folder, env);
    Status s = summary_of(state);
    if (pending == Pending::skipped) return s;
    const ChangeSummary walked = changes(space_folder, links, state, env);
    s.pending = walked.size();
    // A conflict copy made here lies in the folder before it is sent; one
    // deleted here is gone before the deletion is.
    for (const auto& [path, now] : walked) {
        if (!is_conflict_copy(path)) continue;
        const bool known = state.seen.contains(path) || state.missing.contains(path);
        if (now && !known) ++s.conflicts;
        if (!now && known && s.conflicts > 0) --s.conflicts;
    }
    return s;
}

bool edited_here(const fs::path& space_folder, std::string_view space_path, const FileMeta& meta, const State& state,
                 Env& env) {
    auto seen = state.seen.find(std::string(space_path));
    if (seen == state.seen.end()) return true;
    if (seen->second.n == meta.size && seen->second.mtime == meta.mtime_ms) return false;
    auto hash = hash_file(space::disk(space_folder, space_path), env);
    if (!hash) return true;
    return hash->hex != seen->second.h;
}

Result<FileHash> hash_file(const fs::path& file, Env& env) {
    auto reader = TRY(env.open_readable(file));
    // A large file's subtrees are read and hashed on several threads: one
    // alone takes a third of a second a gigabyte, before the first part of
    // a new file can leave.
    const auto info = reader->info();
    const bool sized = info && info->kind == FileKind::file;
    if (sized && info->size >= k_spread_from) {
        if (auto spread = spread_hash(*reader, info->size)) return std::move(*spread);
    }
    // A buffer of the file's size and one byte more, to find its end, up to
    // a chunk, and not cleared first: a small file's hash was mostly the
    // clearing of a chunk it never filled.
    std::size_t chunk = sized && info->size < k_hash_chunk ? static_cast<std::size_t>(info->size) + 1 : k_hash_chunk;
    auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    Blake3 hasher;
    std::uint64_t total = 0;
    while (true) {
        const std::size_t n = TRY(reader->read_at(total, buffer.get(), chunk));
        if (n == 0) break;
        hasher.update(as_bytes(std::string_view(buffer.get(), n)));
        total += n;
        // Longer than it was when opened: the rest goes a whole chunk at a
        // time, not the size it said (a file said empty, a byte at a time).
        if (n == chunk && chunk < k_hash_chunk) {
            chunk = k_hash_chunk;
            buffer = std::make_unique_for_overwrite<char[]>(chunk);
        }
    }
    const auto digest = hasher.finish();
    return FileHash{hex_encode(ByteView(digest.data(), digest.size())), total};
}

std::string files_mark(std::span<const fs::path> files, Env& env) {
    Blake3 hasher;
    for (const auto& file : files) {
        std::uint64_t size = 0;
        std::uint64_t time = 0;
        if (const auto info = env.info(file, Follow::links); info && info->exists()) {
            size = info->size;
            time = nanos(*info).value_or(0);
        }
        const std::string line = file.string() + " " + std::to_string(size) + " " + std::to_string(time) + "\n";
        hasher.update(as_bytes(line));
    }
    const auto digest = hasher.finish();
    return hex_encode(ByteView(digest.data(), digest.size())).substr(0, 16);
}

std::optional<std::string> table_mark(const fs::path& space_folder, std::string_view table, Env& env) {
    auto paths = door::shelf_paths(space_folder, door::Shelf{door::Shelf::Table{std::string(table)}});
    if (!paths) return std::nullopt;
    const auto info = env.info(paths->log, Follow::links);
    if (!info || !info->exists()) return std::nullopt;
    auto ns = nanos(*info);
    if (!ns) return std::nullopt;
    return std::to_string(info->size) + "." + std::to_string(*ns);
}

std::map<std::string, std::string> table_marks(const fs::path& space_folder, Env& env) {
    std::map<std::string, std::string> out;
    for (const auto& table : tables_on_disk(space_folder, {}, env)) {
        if (auto mark = table_mark(space_folder, table, env)) out.emplace(table, std::move(*mark));
    }
    return out;
}

std::vector<std::string> tables_moved(const fs::path& space_folder, std::span<const std::string> tables,
                                      std::string_view door,
                                      const std::optional<std::map<std::string, std::string>>& theirs,
                                      const TableMarks& last, Env& env) {
    if (!theirs || last.door != door) return {tables.begin(), tables.end()};
    std::vector<std::string> out;
    for (const auto& table : tables) {
        auto recorded = last.tables.find(table);
        auto door_mark = theirs->find(table);
        bool still = recorded != last.tables.end() && door_mark != theirs->end();
        if (still) {
            auto now = table_mark(space_folder, table, env);
            still = now && recorded->second.first == door_mark->second && recorded->second.second == *now;
        }
        if (!still) out.push_back(table);
    }
    return out;
}

std::set<std::string> tables_on_disk(const fs::path& space_folder, const space::Links& links, Env& env) {
    std::set<std::string> out;
    walk_tree(space_folder, "", env, [&](const auto& e, const std::string& path, const fs::path&) {
        if (library::skipped(path) || e.info.kind == FileKind::link || space::link_over(links, path)) return false;
        note_table(e, path, out);
        return true;
    });
    return out;
}

std::optional<std::string> table_of(std::string_view space_path) {
    if (!space_path.ends_with(k_table_suffix)) return std::nullopt;
    const std::string_view name = space_path.substr(0, space_path.size() - k_table_suffix.size());
    if (!door::table_path_ok(name) || single_underscore_segment(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> table_at(std::string_view space_path, const space::Links& links) {
    if (walk_refuses(space_path) || library::skipped(space_path) || space::link_over(links, space_path))
        return std::nullopt;
    for (std::string_view rest = space_path;;) {
        const auto slash = rest.find('/');
        if (walk_skips(rest.substr(0, slash))) return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return table_of(space_path);
}

std::vector<std::string> own_tables_on_disk(const fs::path& space_folder, std::string_view session_id, Env& env) {
    std::vector<std::string> out;
    const auto session = space::session_dir(space_folder, session_id);
    if (!session) return out;
    for (const auto& e : list_dir(*session / "tables", true, env)) {
        if (e.name.ends_with(k_table_suffix)) out.push_back(e.name.substr(0, e.name.size() - k_table_suffix.size()));
    }
    return out;
}

space::Links links_on_disk(const fs::path& space_folder, Env& env) {
    space::Links out;
    walk_tree(space_folder, "", env, [&](const auto& e, const std::string& path, const fs::path& dir) {
        if (e.info.kind == FileKind::link) {
            space::Link link;
            if (const auto target = env.info(dir / e.name, Follow::links); target && target->exists()) {
                link.dir = target->kind == FileKind::folder;
                link.bytes = link.dir ? 0 : target->size;
            }
            out.emplace(path, std::move(link));
        }
        return true;
    });
    return out;
}

}  // namespace tarnwick::store::sync
