/*
 * Records file changes of a space as rows in the shelf of the files table, and keeps the matching
 * sync state and table metadata in step. `log_table` goes through `log_file_op`, `log_file_as` and
 * `log_files_as`, which saves the state itself, while `log_files_into` fills a state the caller
 * holds; both rest on `append_rows`, which filters, compares and appends. Rows come first and
 * state second, so the state takes in only changes whose rows landed or were not needed. Reading
 * goes through `with_shelf`. The rest notes files just written and moves or removes what lies
 * under `_meta/tables`.
 */
#include "daemon/rows/file_rows.hpp"

#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "door/live_space.hpp"
#include "model/listing.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "util/files.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

constexpr std::string_view k_table_suffix = ".table.jsonl";

door::Shelf files_shelf() { return door::Shelf{door::Shelf::Table{std::string(k_files_table)}}; }

// What one change comes to once its rules are applied.
struct Logged {
    // Points into the caller's span of changes, which must therefore outlive every `Logged` and
    // `Appended` made from it. `log_files_into` also relies on this to turn an entry back into an
    // index of that span.
    const FileChange* change = nullptr;
    bool table = false;
    // Stays empty when the newest row already said the same or when the append failed; `take_into`
    // then leaves a table's `applied` mark as it was.
    std::optional<std::uint64_t> appended;  // the new row's hlc
};

// Whether a row of the same path already says what this one would.
bool same_as(const store::Store& files, std::string_view path, const sync::FileOp& now) {
    const auto held = files.winner(path);
    if (!held || !held->value) return false;
    const auto before = sync::FileOp::parse(*held->value);
    if (!before) return false;
    // For a table only presence counts: a second "present" or a second "deleted" in a row is the
    // same, whatever the table holds.
    if (now.table) return before->table && before->del == now.del;
    // A content file is the same only when both rows carry an equal hash. A deletion has no hash,
    // so it never matches here and gets a row each time it is logged.
    return !before->del && !before->table && before->h && now.h && *before->h == *now.h;
}

// Absent content means a deletion. A table's row carries neither hash nor size, so any content
// given for a table serves only to say that it exists.
sync::FileOp op_of(const FileChange& change, bool table) {
    sync::FileOp op;
    op.table = table;
    op.del = !change.content;
    if (!table && change.content) {
        op.h = change.content->h;
        op.n = change.content->n;
    }
    return op;
}

// The state after the batch: tables' `applied` for rows appended, content
// files' `seen` whether or not a row was.
void take_into(sync::State& state, const fs::path& folder, std::span<const Logged> logged, Env& env) {
    for (const auto& entry : logged) {
        const FileChange& change = *entry.change;
        if (entry.table) {
            // Only a row appended by this batch moves the mark, since only then is there a new hlc
            // to store.
            if (entry.appended) state.applied[change.path] = *entry.appended;
        } else if (!change.content) {
            state.seen.erase(change.path);
        } else if (change.content->mtime) {
            state.seen[change.path] = sync::Seen{change.content->h, change.content->n, *change.content->mtime};
        } else {
            // Without a modification time in the change there is nothing to build a `Seen` from
            // directly, so `note_seen` is given the folder and environment to work with instead.
            sync::note_seen(state, folder, change.path, change.content->h, env);
        }
    }
}

// The names of a safe space path, or none: no "..", no empty, absolute or
// "." segment, nothing at all.
std::optional<std::vector<std::string>> names_of(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    const auto safe = space::safe_path(path);
    // The path must come back unchanged from its parsed form, so a second spelling of the same
    // place is refused rather than normalised.
    if (!safe || safe->empty() || space::wire_path(*safe) != path) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& name : *safe) names.push_back(name.string());
    return names;
}

// The folder `_meta/tables/<names...>` opened name by name, never through
// a link; with `make`, missing levels are made.
Result<std::unique_ptr<Folder>> tables_folder(Env& env, const fs::path& folder, std::span<const std::string> names,
                                              bool make) {
    // Each level is opened from the folder handle of the one before, not from a joined path. With
    // `make` false a missing level ends in an error, which callers here take as nothing to do.
    // Empty `names` yields `_meta/tables` itself.
    auto at = TRY(env.open_folder(folder));
    std::vector<std::string> levels{std::string(space::k_meta), "tables"};
    levels.insert(levels.end(), names.begin(), names.end());
    for (const auto& name : levels) {
        if (make) TRY(at->make_folder(name, 0777));
        at = TRY(at->open_folder(name));
    }
    return at;
}

// Moves (or, with no target, removes) `_meta/tables/<from>` to
// `_meta/tables/<to>`, the parents of either reached without a link.
void move_meta(Env& env, const fs::path& folder, const std::vector<std::string>& from,
               const std::optional<std::vector<std::string>>& to) {
    // The parent spans below take `size() - 1`, which would wrap round to a huge length for an
    // empty list.
    if (from.empty() || (to && to->empty())) return;
    const std::span<const std::string> from_parent(from.data(), from.size() - 1);
    auto source = tables_folder(env, folder, from_parent, false);
    if (!source) return;
    auto there = (*source)->info(from.back());
    if (!there || !there->exists()) return;
    if (!to) {
        if (there->kind == FileKind::folder)
            (void)remove_tree((*source)->path() / from.back());
        else
            (void)(*source)->remove(from.back());
        return;
    }
    const std::span<const std::string> to_parent(to->data(), to->size() - 1);
    // The target's parents are made only now, once the source is known to exist, so moving
    // something that has no metadata leaves no empty folders behind.
    auto target = tables_folder(env, folder, to_parent, true);
    if (!target) return;
    (void)(*source)->rename(from.back(), **target, to->back());
}

// The meta file's names of a table log's path, as `door::shelf_paths`
// places it under `_meta/tables`.
std::optional<std::vector<std::string>> meta_names(const fs::path& folder, std::string_view path) {
    const auto table = sync::table_of(path);
    if (!table) return std::nullopt;
    const auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Table{*table}});
    if (!paths) return std::nullopt;
    const fs::path under = paths->meta.lexically_relative(space::tables_dir(folder));
    // A first segment of ".." means the metadata path lies outside the tables folder, where
    // `move_meta` must not reach.
    if (under.empty() || *under.begin() == "..") return std::nullopt;
    return names_of(space::wire_path(under));
}

}  // namespace

namespace {

// The rows of a batch of changes, appended: which changes get a row, which
// were done before an error of the store, and that error.
struct Appended {
    std::vector<Logged> logged;
    // A prefix length: entries from 0 up to this one are settled, either by a row that landed or
    // because none was needed. Callers take exactly that prefix into the state.
    std::size_t done = 0;  // entries of `logged`
    std::size_t appended = 0;
    std::optional<Error> failed;
};

// Works in two passes: the first picks the changes that may be logged, the second compares them
// with the log and appends under one lock. A failure to open the store is returned as an error,
// but a failed append is carried in `failed`, so that the rows already written are still reported
// with it.
Result<Appended> append_rows(Daemon& d, std::string_view address, const fs::path& folder,
                             std::span<const FileChange> changes, std::string_view author) {
    Appended out;
    if (changes.empty()) return out;
    // Whether this person is the author: "member:" or "owner:" with the
    // person's identity, or an author of no such form.
    bool mine = true;
    // With "member:abc" as author and "xyz" as this person's identity, `mine` turns false;
    // "member:xyz", or an author with neither prefix, leaves it true.
    for (const std::string_view prefix : {std::string_view("member:"), std::string_view("owner:")})
        if (author.starts_with(prefix)) mine = author.substr(prefix.size()) == d.user_did();
    const bool own_space = space(d, address).has_value();
    const space::Links links = links_of(d, address);

    // Whether a link stands on the way down to a path, the folders above it
    // examined once each: the changes of a batch share them.
    Env& env = d.env();
    // Keyed by parent folder, so a hundred changes in one folder walk its ancestors once. The file
    // itself is still examined for each change, since it may be a link on its own.
    std::map<std::string, bool, std::less<>> above_linked;
    const auto linked_above_or_at = [&](std::string_view path) {
        const auto relative = door::safe_relative(path);
        if (!relative) return false;
        const std::string parent = relative->parent_path().generic_string();
        auto above = above_linked.find(parent);
        if (above == above_linked.end())
            above = above_linked.emplace(parent, space::linked_on_disk(folder, parent, env).has_value()).first;
        if (above->second) return true;
        const auto info = env.info(folder / *relative, Follow::no_links);
        return info && info->kind == FileKind::link;
    };

    std::vector<Logged>& logged = out.logged;
    for (const auto& change : changes) {
        const bool table = sync::table_of(change.path).has_value();
        // Tables always pass this test. A content file passes only if `is_blob` accepts it, and in
        // a space that `space` does not find here only when the author is someone else.
        if (!table && (!sync::is_blob(change.path) || (!own_space && mine))) continue;
        // Files of a linked folder are the linking computer's alone.
        if (space::link_over(links, change.path) || linked_above_or_at(change.path)) continue;
        logged.push_back(Logged{&change, table, std::nullopt});
    }
    // With nothing left to log, the store is not opened at all.
    if (logged.empty()) return out;

    const auto live = live_space(d, address);
    const auto files = TRY(hold(d, live, folder, files_shelf()));
    std::size_t& appended = out.appended;
    std::size_t& done = out.done;
    std::optional<Error>& failed = out.failed;
    {
        // The rows go in one append and one flush. A path met twice ends a
        // run there, so that its second change is compared with the first.
        auto held = files->lock();
        // The lock taken above spans both the comparisons and the appends, so a row compared
        // against is still the newest one when the new row goes in.
        std::vector<store::LocalRow> rows;
        // Needed because unchanged entries make no row, so row and entry numbers drift apart. If
        // entry 1 of 0 to 3 is unchanged, this holds 0, 2, 3.
        std::vector<std::size_t> row_of;  // the entry of each row
        std::set<std::string_view> paths;
        const auto write = [&]() {
            const store::LocalBatch batch = held->put_many(rows);
            for (std::size_t k = 0; k < batch.written.size(); ++k) logged[row_of[k]].appended = batch.written[k].hlc;
            appended += batch.written.size();
            if (batch.error) {
                // With entries 0, 2, 3 in `row_of` and one row written, `done` becomes
                // `row_of[1]`, which is 2: entry 0 landed, entry 1 needed no row, and 2 and 3 are
                // left to be tried again.
                failed = batch.error->to_error();
                // Entries before the first row that did not land are done.
                if (batch.written.size() < row_of.size()) done = row_of[batch.written.size()];
            }
            // All three are cleared together, since `row_of` matches `rows` by position and
            // `paths` names just the rows still waiting.
            rows.clear();
            row_of.clear();
            paths.clear();
        };
        for (std::size_t i = 0; i < logged.size() && !failed; ++i) {
            const std::string& path = logged[i].change->path;
            // For changes a, b, a the third meets its own path: a and b are written first, then
            // the third is compared with the row just written for a. Otherwise it would be judged
            // against the row from before the batch.
            if (paths.contains(path)) write();
            // `write` may have failed just above and set `done` back; going on would overwrite
            // that with `i + 1` and count lost rows as done.
            if (failed) break;
            const sync::FileOp op = op_of(*logged[i].change, logged[i].table);
            if (!same_as(*held, path, op)) {
                rows.push_back(store::LocalRow{std::string(author), path, op.to_text()});
                row_of.push_back(i);
                paths.insert(path);
            }
            // Runs ahead of the append: waiting rows are counted here already, and `write` pulls
            // the number back if one of them does not land.
            done = i + 1;
        }
        if (!failed && !rows.empty()) write();
    }
    // Also reached after a partial failure, as the rows that did land have changed the space.
    if (appended > 0) touch(d, address);
    return out;
}

}  // namespace

// Returns the number of rows appended, which can be below the number of changes, even zero,
// without an error. If saving the state fails, that error is returned in place of one from the
// store.
Result<std::size_t> log_files_as(Daemon& d, std::string_view address, const fs::path& folder,
                                 std::span<const FileChange> changes, std::string_view author) {
    const Appended rows = TRY(append_rows(d, address, folder, changes, author));
    if (rows.logged.empty()) return std::size_t{0};
    // What was logged before a failure is still taken into the state.
    const std::span<const Logged> taken(rows.logged.data(), rows.done);
    // `taken` stops at the first row that did not land, so the state never claims a change the log
    // lacks.
    TRY(sync::update_state(folder, [&](sync::State& state) { take_into(state, folder, taken, d.env()); }));
    if (rows.failed) return std::unexpected(*rows.failed);
    return rows.appended;
}

// Works on a state the caller already holds and does not save it; saving is left to the caller.
// Errors come back inside the result, beside the progress made.
FilesLogged log_files_into(Daemon& d, std::string_view address, const fs::path& folder,
                           std::span<const FileChange> changes, std::string_view author, sync::State& state) {
    FilesLogged out;
    auto rows = append_rows(d, address, folder, changes, author);
    if (!rows) {
        out.error = rows.error();
        return out;
    }
    take_into(state, folder, std::span<const Logged>(rows->logged.data(), rows->done), d.env());
    out.appended = rows->appended;
    out.error = rows->failed;
    // Changes passed over before the first one not done count as done.
    out.done = rows->done < rows->logged.size() ? static_cast<std::size_t>(rows->logged[rows->done].change - changes.data())
                                                : changes.size();
    return out;
}

Result<bool> log_file_as(Daemon& d, std::string_view address, const fs::path& folder, std::string_view path,
                         const std::optional<FileContent>& content, std::string_view author) {
    const FileChange change{std::string(path), content};
    // True only when a row was appended; false covers both a change passed over and one the log
    // already held.
    return TRY(log_files_as(d, address, folder, std::span<const FileChange>(&change, 1), author)) > 0;
}

Result<bool> log_file_op(Daemon& d, std::string_view address, const fs::path& folder, std::string_view path,
                         const std::optional<sync::FileHash>& content, std::string_view author) {
    std::optional<FileContent> given;
    // No modification time is known here, so the state is brought up to date through `note_seen`.
    if (content) given = FileContent{content->hex, content->bytes, std::nullopt};
    return log_file_as(d, address, folder, path, given, author);
}

Result<bool> log_table(Daemon& d, std::string_view address, const fs::path& folder, std::string_view name,
                       bool present) {
    std::optional<sync::FileHash> content;
    // An empty hash is enough: for a table only the presence of content is looked at.
    if (present) content = sync::FileHash{};
    return log_file_op(d, address, folder, std::string(name) + std::string(k_table_suffix), content,
                       "owner:" + d.user_did());
}

// `use` runs while the store's lock is held, so it should be short and must not take that lock
// again. Rows that cannot be read are skipped and reported after the lock is released. Without a
// files shelf, `use` is not called.
void each_file_row(Daemon& d, std::string_view address, const fs::path& folder,
                   const std::function<void(const FileRow&)>& use) {
    std::vector<std::string> unread;
    with_shelf(d, address, folder, files_shelf(), [&](store::Store& files) {
        files.each_listed("", [&](const store::OpRef& op) {
            if (const auto row = file_row_of(op, &unread)) use(*row);
            return true;
        });
    });
    for (const auto& path : unread) say_once(d, address, "the file row " + path + " does not read");
}

std::vector<FileRow> file_rows(Daemon& d, std::string_view address, const fs::path& folder) {
    std::vector<FileRow> out;
    each_file_row(d, address, folder, [&out](const FileRow& row) { out.push_back(row); });
    return out;
}

// Returns false, without calling `use`, when the shelf is absent or cannot be opened. A live space
// supplies its own store; otherwise the log is looked for on disk first, so that asking for a
// missing shelf does not go on to open one.
bool with_shelf(Daemon& d, std::string_view address, const fs::path& folder, const door::Shelf& shelf,
                const std::function<void(store::Store&)>& use) {
    std::shared_ptr<RowStore> store;
    if (const auto live = live_space(d, address)) {
        auto found = live->shelf_if_any(shelf);
        if (!found || !*found) return false;
        store = std::move(*found);
    } else {
        const auto paths = door::shelf_paths(folder, shelf);
        if (!paths) return false;
        auto there = d.env().info(paths->log, Follow::links);
        if (!there || !there->exists()) return false;
        auto opened = shared_log(d, *paths);
        if (!opened) return false;
        store = std::move(*opened);
    }
    auto held = store->lock();
    use(*held);
    return true;
}

// Remembers the size and modification time a file has right now, under its space and path; a later
// note for the same path replaces the earlier one. A missing file leaves no note.
std::optional<Written> note_written(Daemon& d, std::string_view address, const fs::path& folder,
                                    std::string_view path) {
    const auto info = d.env().info(space::disk(folder, path), Follow::no_links);
    if (!info || !info->exists()) return std::nullopt;
    const Written written{info->size, sync::millis(info->mtime_s, info->mtime_ns)};
    d.turns().written.with([&](auto& spaces) {
        auto in = spaces.find(address);
        if (in == spaces.end()) in = spaces.emplace(std::string(address), Turns::WrittenIn{}).first;
        in->second.insert_or_assign(std::string(path), written);
    });
    return written;
}

// Both size and time must agree, so a file rewritten at the same length is still told apart by its
// time.
bool seen_holds(const sync::State& state, const std::string& path, const Written& written) {
    const auto seen = state.seen.find(path);
    return seen != state.seen.end() && seen->second.n == written.size && seen->second.mtime == written.mtime_ms;
}

void forget_written(Daemon& d, std::string_view address, std::span<const std::pair<std::string, Written>> notes) {
    if (notes.empty()) return;
    d.turns().written.with([&](auto& spaces) {
        const auto in = spaces.find(address);
        if (in == spaces.end()) return;
        // A note is dropped only if it still equals the one passed in. If the file was written
        // again meanwhile and its note went from size 10 to size 12, the newer note stays.
        for (const auto& [path, written] : notes)
            if (const auto found = in->second.find(path); found != in->second.end() && found->second == written)
                in->second.erase(found);
        if (in->second.empty()) spaces.erase(in);
    });
}

void table_file_moved(Daemon& d, std::string_view address, const fs::path& folder, std::string_view from,
                      std::optional<std::string_view> to) {
    const auto from_names = names_of(from);
    std::optional<std::vector<std::string>> to_names;
    if (to) to_names = names_of(*to);
    // A path that is not a plain space path moves nothing: joined under
    // `_meta/tables` it could name the folder itself or lead out of it.
    if (!from_names || (to && !to_names)) return;
    // The live space is told to forget both paths before anything moves on disk.
    if (const auto live = live_space(d, address)) {
        live->forget_under(from);
        if (to) live->forget_under(*to);
    }
    Env& env = d.env();
    move_meta(env, folder, *from_names, to_names);
    if (const auto from_meta = meta_names(folder, from)) {
        std::optional<std::vector<std::string>> to_meta;
        // If the new path is not that of a table, `to_meta` stays empty and `move_meta` removes
        // the old metadata instead of moving it.
        if (to) to_meta = meta_names(folder, *to);
        move_meta(env, folder, *from_meta, to_meta);
    }
}

void table_files_gone(Daemon& d, std::string_view address, const fs::path& folder,
                      std::span<const std::string_view> paths) {
    const auto live = live_space(d, address);
    Env& env = d.env();
    // Remembers per first path segment whether `_meta/tables` holds anything of that name. For
    // "a/x" and "a/y" the folder is examined once, and if "a" is absent there both skip the walk
    // down.
    std::map<std::string, bool, std::less<>> held_under;
    for (const std::string_view path : paths) {
        const auto names = names_of(path);
        if (!names) continue;
        if (live) live->forget_under(path);
        auto held = held_under.find(names->front());
        if (held == held_under.end()) {
            bool any = false;
            if (const auto tables = tables_folder(env, folder, {}, false))
                if (const auto there = (*tables)->info(names->front())) any = there->exists();
            held = held_under.emplace(names->front(), any).first;
        }
        if (held->second) move_meta(env, folder, *names, std::nullopt);
        // Done whatever `held` says, because the metadata's place comes from `shelf_paths` and
        // need not lie under the same first segment.
        if (const auto meta = meta_names(folder, path)) move_meta(env, folder, *meta, std::nullopt);
    }
}

}  // namespace tarnwick::daemon
