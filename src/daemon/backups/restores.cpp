// Putting space and frame snapshots back, file by file and row by row.

#include "daemon/backups/restores.hpp"

#include <map>
#include <set>
#include <system_error>

#include "daemon/backups/backups.hpp"
#include "daemon/backups/views.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/roles.hpp"
#include "model/row_auth.hpp"
#include "rows/row_auth.hpp"
#include "store/store.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_restored_table_log = ".table.jsonl";
constexpr std::string_view k_restored_sessions = "_meta/sessions/";

std::unexpected<Error> restore_refused(std::string sentence) { return fail(ErrorKind::invalid, std::move(sentence)); }

// A key -> its winner's value, none where the winner deletes it.
using RowView = std::map<std::string, std::optional<std::string>>;

// Keys and values are copied out, so the view may outlive the store and its lock, which
// `restore_shelf` relies on. A deleted key stays in the view with no value; a key that was never
// written is absent.
RowView winners_of(const store::Store& rows) {
    RowView out;
    for (const auto& op : rows.latest(""))
        out.emplace(std::string(op.key), op.value ? std::optional<std::string>(std::string(*op.value)) : std::nullopt);
    return out;
}

// Rows the restore never rolls back: a device's own marks, and on the
// space's rows the reserved families (members, settings, publishing, ...).
bool never_rolled_back(const door::Shelf& shelf, std::string_view key) {
    // The mark "~" holds back a key on every shelf. Reserved names count only on the space's own
    // rows; in a table such a key is an ordinary one and is put back.
    if (key.starts_with("~")) return true;
    return std::holds_alternative<door::Shelf::Rows>(shelf.value) && roles::is_reserved(key);
}

// The signature a row of that shelf must carry, as every other write of
// this device would sign it: signed and chat tables' rows; none else (the
// reserved rows, which alone need one on the space's rows, are never put back).
store::Signer restore_signer(Daemon& d, std::string_view address, const door::Shelf& shelf, std::string_view key,
                             const space::Space& record, std::optional<std::string>& delegation) {
    const auto* table = std::get_if<door::Shelf::Table>(&shelf.value);
    if (!table) return {};
    const bool chat = roles::chat_row_author(table->name, key).has_value();
    // A row with a signed author is signed in any case; a chat row without one is signed only
    // while `record.chat` is unset. An empty signer means the row is written unsigned.
    if (!roles::signed_row_author(table->name, key) && !(chat && !record.chat)) return {};
    const Signer signer = daemon::signer(d);
    delegation = signer.delegation;
    // Scope, table name and key are held by value, so the signer does not depend on the arguments
    // of this call. The delegation goes out through the parameter because the write takes it
    // separately.
    return [scope = std::string(address), name = table->name, key = signer.key](const store::OpRef& op) {
        return roles::sign_row(key, scope, roles::chat_named(name, op));
    };
}

// The space's folder and record: the own space, else the copy kept here.
Result<KeptSpace> restore_target(Daemon& d, std::string_view address) {
    if (auto own = space(d, address)) return own;
    return replica_dir(d, address);
}

bool beneath_any(std::string_view path, const std::vector<std::string>& folders) {
    // The slash after the folder's name is what counts: "docs" covers "docs/a.txt", but neither
    // "docs" itself nor "docs-old/a.txt".
    for (const auto& folder : folders)
        if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') return true;
    return false;
}

// The chosen paths that are folders of the space now: only beneath those
// (or everywhere, for a whole restore) does a restore remove files.
std::vector<std::string> chosen_folders_now(Daemon& d, const fs::path& folder,
                                            const std::vector<std::string>& cleaned) {
    std::vector<std::string> out;
    for (const auto& path : cleaned) {
        const auto rel = backup::safe_rel(path);
        if (!rel) continue;
        // Links are not followed, so a chosen path that is now a link is no folder here and
        // nothing beneath it is removed.
        auto info = d.env().info(folder / *rel, Follow::no_links);
        if (info && (info->kind == FileKind::folder)) out.push_back(path);
    }
    return out;
}

// Deletes the member files the snapshot does not hold, in the walk's
// order; never a hidden file, a log, `_meta`, or a file inside a folder
// linked in from someone's own disk.
Result<std::uint64_t> remove_added_since(Daemon& d, std::string_view address, const fs::path& folder, bool whole,
                                          const std::vector<std::string>& folders, const std::set<std::string>& kept,
                                          const std::string& writer) {
    // When only single files were chosen, nothing can have been added beneath them, and the walk
    // is spared.
    if (!whole && folders.empty()) return 0;
    const space::Links links = links_of(d, address);
    std::uint64_t removed = 0;
    for (const auto& entry : backup::walk(folder, {}, d.env())) {
        if (!(entry.info.kind == FileKind::file)) continue;
        if (!backup::safe_rel(entry.path)) continue;
        if (!whole && !beneath_any(entry.path, folders)) continue;
        // `kept` must hold every selected file of the snapshot, also those that needed no writing;
        // a file missing from it is deleted here.
        if (!store::sync::is_blob(entry.path) || kept.contains(entry.path)) continue;
        if (space::link_over(links, entry.path)) continue;
        TRY(drop_file(d, address, entry.path, writer));
        ++removed;
    }
    return removed;
}

bool same_frame_items(const std::vector<backup::Item>& a, const std::vector<backup::Item>& b) {
    // Items are compared by position, so the same items in another order count as different. Only
    // path, hash, size and link take part.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].p != b[i].p || a[i].h != b[i].h || a[i].n != b[i].n || a[i].l != b[i].l) return false;
    return true;
}

}  // namespace

// The one writer for all that a restore does in a space: the permission check, the file log and
// the rows name the same owner.
std::string restore_writer(Daemon& d) { return "owner:" + d.user_did(); }

// Cuts slashes from both ends and keeps those inside: "/docs/a/" becomes "docs/a". An empty path,
// or one of slashes only, is dropped.
std::vector<std::string> clean_selection(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        const auto first = path.find_first_not_of('/');
        if (first == std::string::npos) continue;
        const auto last = path.find_last_not_of('/');
        out.push_back(path.substr(first, last - first + 1));
    }
    return out;
}

// An empty selection means everything. The chosen paths must have gone through `clean_selection`:
// "docs" selects "docs" and "docs/a.txt", while "docs/" would not match "docs/a.txt".
bool is_selected(std::string_view path, const std::vector<std::string>& cleaned) {
    if (cleaned.empty()) return true;
    for (const auto& chosen : cleaned)
        if (path == chosen || beneath_any(path, {chosen})) return true;
    return false;
}

// Decides how an item of a space snapshot comes back: as a file copied into place, as a log whose
// rows are merged into a shelf, or not at all, which is what the empty place stands for. Both
// passes of `restore_space` ask here, so an item is handled by one of them at most.
ItemPlace place_of(std::string_view path, const space::Space& record) {
    const auto log = [](door::Shelf shelf) { return ItemPlace{ItemPlace::Kind::log, std::move(shelf)}; };
    const bool table_log = path.ends_with(k_restored_table_log);
    if (path.starts_with("_meta/")) {
        if (path == "_meta/space.jsonl") return log(door::Shelf{door::Shelf::Rows{}});
        if (!path.starts_with(k_restored_sessions)) return {};
        const std::string_view rest = path.substr(k_restored_sessions.size());
        const auto slash = rest.find('/');
        // "_meta/sessions/s1/state.jsonl" leaves "s1/state.jsonl", and "s1" is the session. It
        // must still be in the record; the rows of a session that is gone have no shelf to go to.
        if (slash != std::string_view::npos && rest.substr(slash) == "/state.jsonl") {
            const std::string id(rest.substr(0, slash));
            if (record.session(id)) return log(door::Shelf{door::Shelf::Own{id}});
        }
        const auto tables = rest.find("/tables/");
        if (tables == std::string_view::npos || !table_log) return {};
        const std::string id(rest.substr(0, tables));
        const std::string_view name_end = rest.substr(tables + 8);
        // A file called just ".table.jsonl" has no table name; the check also keeps the
        // subtraction below from wrapping round.
        if (name_end.size() <= k_restored_table_log.size()) return {};
        const std::string name(name_end.substr(0, name_end.size() - k_restored_table_log.size()));
        // The name becomes a path of the session's folder: only a table name.
        if (!record.session(id) || !door::table_path_ok(name)) return {};
        return log(door::Shelf{door::Shelf::OwnTable{id, name}});
    }
    if (!table_log) return ItemPlace{ItemPlace::Kind::file, std::nullopt};
    const std::string name(path.substr(0, path.size() - k_restored_table_log.size()));
    if (!door::table_path_ok(name)) return {};
    // A hidden table's log lies under `_meta`; one at the top is no table's.
    if (name.starts_with("_") && name.find('/') == std::string::npos) return {};
    return log(door::Shelf{door::Shelf::Table{name}});
}

Result<backup::Restored> restore_backup(Daemon& d, std::string_view id,
                                        const std::optional<std::vector<std::string>>& paths) {
    const backup::Snapshot snapshot = TRY(backups_of(d).get(id));
    // Only a space snapshot can be put back in part. A frame takes no paths, and a profile is
    // refused here whatever was chosen.
    switch (snapshot.kind) {
        case backup::Kind::profile:
            return restore_refused(std::string(k_profile_elsewhere));
        case backup::Kind::frame:
            if (paths && !paths->empty()) return restore_refused(std::string(k_frame_whole));
            return restore_frame(d, snapshot);
        case backup::Kind::space:
            break;
    }
    return restore_space(d, snapshot, paths);
}

Result<backup::Restored> restore_space(Daemon& d, const backup::Snapshot& snapshot,
                                       const std::optional<std::vector<std::string>>& paths) {
    const std::string& address = snapshot.of;
    const KeptSpace kept = TRY(restore_target(d, address));
    const std::vector<backup::Item> items = TRY(backups_of(d).items(snapshot.id));
    const bool listed = paths && !paths->empty();
    // Waited for, so the present state is kept before the first write; if that fails, the restore
    // ends with the space untouched. An unknown address or an unreadable list has already ended it
    // by then.
    TRY(keep_before(d, address, listed ? std::string_view(paths->front()) : "the space").wait());

    const std::vector<std::string> cleaned = clean_selection(listed ? *paths : std::vector<std::string>{});
    // Every chosen path is checked before any file is written, so one wrong name among several
    // ends the restore with the space as it was. A folder counts as found when some item lies
    // beneath it.
    for (const auto& chosen : cleaned) {
        bool found = false;
        for (const auto& item : items) found = found || item.p == chosen || beneath_any(item.p, {chosen});
        if (!found) return restore_refused(chosen + " is not in this snapshot");
    }

    const std::string writer = restore_writer(d);
    backup::Restored done;
    std::set<std::string> kept_paths;
    for (const auto& item : items) {
        if (!item.h || !is_selected(item.p, cleaned)) continue;
        if (place_of(item.p, kept.record).kind != ItemPlace::Kind::file) continue;
        // Noted before the file is compared or written: one that already holds the right bytes
        // must also survive `remove_added_since`.
        kept_paths.insert(item.p);
        if (TRY(restore_space_file(d, address, kept.folder, item.p, *item.h, item.n, writer))) ++done.restored;
    }
    const bool whole = cleaned.empty();
    // Looked up after the files are back, so a chosen folder that had been deleted and was just
    // made again counts as a folder too.
    const std::vector<std::string> folders = chosen_folders_now(d, kept.folder, cleaned);
    done.removed = TRY(remove_added_since(d, address, kept.folder, whole, folders, kept_paths, writer));
    // Logs are not copied over the present ones. Each is compared with what stands now and the
    // differences are written as new rows, so `rows` counts writes, not the rows in the snapshot.
    for (const auto& item : items) {
        if (!item.h || !is_selected(item.p, cleaned)) continue;
        const ItemPlace place = place_of(item.p, kept.record);
        if (place.kind != ItemPlace::Kind::log) continue;
        done.rows += TRY(restore_shelf(d, address, *place.shelf, *item.h));
    }
    // Reached only on success; a step that fails returns earlier and nothing is told.
    tell_changed(d, "spaces", std::nullopt);
    return done;
}

Result<backup::Restored> restore_into_space(Daemon& d, std::string_view address, std::string_view id,
                                            const std::vector<std::string>& paths) {
    const backup::Snapshot snapshot = TRY(backups_of(d).get(id));
    // A snapshot of this very space takes the general way, where an empty list means the whole
    // space. From a profile snapshot only named files can be taken, so an empty list is refused
    // below.
    if (snapshot.kind == backup::Kind::space && snapshot.of == address) return restore_backup(d, id, paths);
    if (snapshot.kind != backup::Kind::profile || paths.empty()) return restore_refused(std::string(k_not_this_space));

    const KeptSpace kept = TRY(restore_target(d, address));
    const std::vector<backup::Item> items = TRY(backups_of(d).items(snapshot.id));
    TRY(keep_before(d, address, paths.front()).wait());
    const std::string writer = restore_writer(d);
    backup::Restored done;
    for (const auto& path : paths) {
        // This way only copies files, and a table's log copied over the present one would replace
        // rows instead of merging them.
        if (!store::sync::is_blob(path))
            return restore_refused(path + " comes back from a snapshot of the space, as rows");
        // Profile items are named from the profile's folder, the chosen paths from the space's.
        // The translated place serves to find the item; the write and the file log use the path
        // within the space.
        const auto place = snapshot_path(d, backup::Kind::profile, kept.folder, path);
        if (!place) return restore_refused(std::string(k_bad_path));
        const backup::Item* found = nullptr;
        for (const auto& item : items)
            if (item.h && item.p == *place) found = &item;
        if (!found) return restore_refused(path + " is not in this copy");
        if (TRY(restore_space_file(d, address, kept.folder, path, *found->h, found->n, writer))) ++done.restored;
    }
    tell_changed(d, "spaces", std::nullopt);
    return done;
}

// True when the file was written, false when the path is not a usable relative one or the file
// already has these bytes, so callers count real changes only.
Result<bool> restore_space_file(Daemon& d, std::string_view address, const fs::path& folder, std::string_view path,
                                std::string_view hash, std::uint64_t size, std::string_view writer) {
    const auto rel = backup::safe_rel(path);
    if (!rel) return false;
    const fs::path target = folder / *rel;
    // Comes before the permission check: an unchanged file needs no right to write and leaves no
    // entry in the file log.
    if (auto now = store::sync::hash_file(target, d.env()); now && now->hex == hash) return false;
    TRY(may_write_path(d, address, path, writer));
    TRY(backups_of(d).restore(hash, target));
    // Logged last, once the bytes are in place; the other way round, a failed copy would leave an
    // entry for a file that never arrived.
    TRY(log_file_op(d, address, folder, path, store::sync::FileHash{std::string(hash), size}, writer));
    return true;
}

// Makes the shelf's winners equal to those of the snapshot's log by writing only the differences.
// With a=1, b=2 wanted and a=1, b=3, d=4 standing, a is left alone, b is written as 2, d is
// deleted and the result is 2.
Result<std::uint64_t> restore_shelf(Daemon& d, std::string_view address, const door::Shelf& shelf,
                                    std::string_view hash) {
    const KeptSpace kept = TRY(restore_target(d, address));
    RowView wanted;
    {
        // The log is copied into `tmp/`, which a sweep empties unless a take
        // is in flight: this copy counts as one until its folder is gone.
        const backup::Backups store = backups_of(d);
        // Must be held before the folder is made, and lasts to the end of this block, after the
        // folder is removed.
        const backup::Takes::Held in_flight = d.backups().takes.begin(backup_env(d).now_ms() / 1000);
        const fs::path tmp = TRY(store.tmp_file("shelf"));
        std::error_code ec;
        fs::create_directories(tmp, ec);
        if (ec) return fail(ErrorKind::internal, "cannot make " + tmp.string() + ": " + ec.message());
        // Streamed and checked against its hash, never held whole.
        std::optional<Error> problem;
        if (auto copied = store.restore(hash, tmp / "log.jsonl"); !copied) {
            problem = std::move(copied.error());
        } else {
            // Opened only to read the winners once, so the copy is never compacted. The store goes
            // out of scope before its folder is deleted.
            auto rows = store::Store::open_with(tmp / "log.jsonl", tmp / "meta.json", device_did(d),
                                                store::Compaction::never, d.env());
            if (rows) wanted = winners_of(*rows);
            else problem = rows.error().to_error();
        }
        // Errors are kept in `problem` until here, so the folder is removed on failure as well. A
        // failed removal is ignored, as it does not change what was read.
        fs::remove_all(tmp, ec);
        if (problem) return std::unexpected(std::move(*problem));
    }
    RowView current;
    if (const auto live = live_space(d, address)) {
        // A live space's log is read under its store's lock, let go before
        // the rows are written.
        const auto found = TRY(live->shelf_if_any(shelf));
        // The lock is a temporary that ends with this statement. A shelf that does not exist yet
        // leaves `current` empty, and every wanted value is written.
        if (found) current = winners_of(*found->lock());
    } else {
        // A log that cannot be opened counts as empty: every wanted row is written.
        with_shelf(d, address, kept.folder, shelf, [&](store::Store& rows) { current = winners_of(rows); });
    }

    const std::string writer = restore_writer(d);
    std::uint64_t written = 0;
    const auto put = [&](const std::string& key, const std::optional<std::string>& value) -> Result<void> {
        // Declared for each row: `restore_signer` fills it only for rows that need a signature, so
        // none carries over from the row before. It must live until the write returns, which is
        // given a view of it.
        std::optional<std::string> delegation;
        const store::Signer sign = restore_signer(d, address, shelf, key, kept.record, delegation);
        std::optional<std::string_view> as_value;
        if (value) as_value = *value;
        TRY(put_shelved_as(d, address, shelf, key, as_value, writer, sign,
                           delegation ? std::optional<std::string_view>(*delegation) : std::nullopt));
        ++written;
        return {};
    };
    for (const auto& [key, value] : wanted) {
        if (never_rolled_back(shelf, key)) continue;
        const auto now = current.find(key);
        // Absent and deleted both become none, so a key deleted in the snapshot and never seen
        // here needs no write, while one with a value here gets a deletion.
        const std::optional<std::string> standing = now == current.end() ? std::nullopt : now->second;
        if (standing == value) continue;
        TRY(put(key, value));
    }
    for (const auto& [key, value] : current) {
        // Only keys the snapshot does not know at all are left for this loop; those it holds as
        // deleted were dealt with above. A key already deleted is not deleted again.
        if (!value || never_rolled_back(shelf, key) || wanted.contains(key)) continue;
        TRY(put(key, std::nullopt));
    }
    return written;
}

// Takes a snapshot of the frame and keeps it only if something differs from the previous one. None
// in the result means that the frame was unchanged and the new snapshot was dropped; it is not an
// error.
Result<std::optional<backup::Snapshot>> keep_frame_history(Daemon& d, std::string_view id, std::string_view label,
                                                           bool automatic) {
    const fs::path folder = TRY(own_source(d, id));
    const backup::Backups store = backups_of(d);
    std::optional<std::string> previous;
    // Has to run before the take, or the new snapshot could be found and compared with itself. The
    // first match in the order of `list` is used.
    for (const auto& snapshot : store.list())
        if (snapshot.kind == backup::Kind::frame && snapshot.of == id) {
            previous = snapshot.id;
            break;
        }
    // The text found in the folder goes before the caller's label, which is used only when there
    // is none.
    std::string said = backup::said(folder, d.env()).value_or(std::string(label));
    TakeArgs args{backup::Kind::frame, std::string(id), std::move(said), automatic, folder, backup::frame_skip};
    const backup::Snapshot taken = TRY(take_backup(d, std::move(args)).wait());
    if (!previous) return taken;
    const auto before = TRY(store.items(*previous));
    const auto after = TRY(store.items(taken.id));
    if (!same_frame_items(before, after)) return taken;
    TRY(store.drop(taken.id));
    return std::nullopt;
}

Result<backup::Restored> restore_frame(Daemon& d, const backup::Snapshot& snapshot) {
    const fs::path folder = TRY(own_source(d, snapshot.of));
    const backup::Backups store = backups_of(d);
    const std::vector<backup::Item> items = TRY(store.items(snapshot.id));
    // The present frame is kept before any file changes, and a failure ends the restore here. If
    // the frame equals its previous snapshot, that one already holds it and no second is kept.
    TRY(keep_frame_history(d, snapshot.of, "you", false));

    backup::Restored done;
    std::set<std::string> kept;
    for (const auto& item : items) {
        // The same `frame_skip` guards the write and the walk below, so what snapshots leave out
        // is neither overwritten nor deleted.
        if (!item.h || backup::frame_skip(item.p)) continue;
        const auto rel = backup::safe_rel(item.p);
        if (!rel) continue;
        // Unchanged files are noted as well, or the walk below would delete them.
        kept.insert(item.p);
        const fs::path target = folder / *rel;
        if (auto now = store::sync::hash_file(target, d.env()); now && now->hex == *item.h) continue;
        TRY(store.restore(*item.h, target));
        ++done.restored;
    }
    for (const auto& entry : backup::walk(folder, backup::frame_skip, d.env())) {
        // Only plain files are deleted; folders and links stay, even when the snapshot does not
        // hold them.
        if (!(entry.info.kind == FileKind::file) || kept.contains(entry.path)) continue;
        TRY(d.env().remove(folder / entry.path));
        ++done.removed;
    }
    // Follows the last write and deletion, so the sessions do not load a frame that is half old
    // and half new.
    reload_frame_sessions(d, snapshot.of);
    tell_changed(d, "frames", std::nullopt);
    return done;
}

void reload_frame_sessions(Daemon& d, std::string_view frame) {
    // Only own spaces are searched, not copies kept for others. A session that fails to reload
    // does not stop the rest, and the restore still counts as done.
    for (const auto& own : spaces(d))
        for (const auto& session : own.record.sessions)
            if (session.frame == frame) (void)reload_session(d, own.address, session.id);
}

}  // namespace tarnwick::daemon
