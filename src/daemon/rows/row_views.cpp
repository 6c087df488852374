/*
 * Finds, opens and shares the stores behind a space's tables and lends them to readers under their
 * lock. A live space's shelves come first; otherwise the folder is looked up and shared_log opens
 * the log, using a registry of weak pointers so that callers naming one log share one store. The
 * kept map beside it holds strong pointers, so a log there stays open between calls. The prefix
 * reads rest on with_log: with_cells turns an absent log into an empty list, cells copies the rows
 * out, and has_door_row searches those copies.
 */
#include "daemon/rows/row_views.hpp"

#include <chrono>
#include <iostream>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/row_keys.hpp"
#include "rows/roster.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// How long an opening waits for a store of the same log that is closing.
constexpr std::chrono::seconds k_closing_within{5};

// The name the store registry knows a log by, so that two spellings of
// one path share one store.
std::string log_name(const fs::path& log) {
    // weakly_canonical follows links in the part that exists and tidies the rest, so a log not
    // created yet has a name too: "/s/./a/log" and "/s/a/log" come out alike. If it fails, the
    // path is only made absolute and tidied as text.
    std::error_code ec;
    fs::path name = fs::weakly_canonical(log, ec);
    if (ec) name = fs::absolute(log, ec).lexically_normal();
    return name.string();
}

bool on_disk(const fs::path& path) {
    std::error_code ignored;
    // A path that cannot be looked at counts as absent.
    return fs::exists(path, ignored);
}

// The store of the space's row log: the live one, else one from disk.
Result<std::shared_ptr<RowStore>> row_log(Daemon& d, std::string_view address) {
    // An error from the live space is returned as it is; the disk is tried only when the space is
    // not live.
    if (auto live = live_space(d, address)) return live->shelf(door::Shelf{door::Shelf::Rows{}});
    return store_on_disk(d, address, door::Shelf{door::Shelf::Rows{}});
}

}  // namespace

void say_once(Daemon& d, std::string_view address, std::string_view what) {
    const std::string line = std::string(address) + ": " + std::string(what);
    // Testing and inserting are one step under the set's lock, so of two threads with the same
    // line only one prints it. A line that differs in any detail counts as new.
    const bool fresh = d.rows().said.with([&](std::set<std::string>& said) { return said.insert(line).second; });
    if (fresh) std::cerr << line << "\n";
}

HeldStore hold_locked(std::shared_ptr<RowStore> handle) {
    // Locked before the handle is moved. Moving the pointer leaves the store where it is, so the
    // lock stays good.
    auto lock = handle->lock();
    return HeldStore{std::move(handle), std::move(lock)};
}

Result<std::shared_ptr<RowStore>> shared_log(Daemon& d, const door::ShelfPaths& paths, store::Compaction compaction) {
    const std::string name = log_name(paths.log);
    const std::string replica = device_did(d);
    // The map stays locked through the lookup, the opening and the wait, so two callers cannot
    // open one log twice, though other openings wait meanwhile. The compaction counts only when
    // the store is opened here; one already open is handed out as it is.
    return d.rows().logs.with([&](std::map<std::string, std::weak_ptr<RowStore>>& open)
                                  -> Result<std::shared_ptr<RowStore>> {
        bool closing = false;
        if (auto found = open.find(name); found != open.end()) {
            if (auto held = found->second.lock()) return held;
            // Noted before the sweep below removes the entry. Without such an entry, a conflict is
            // returned at once instead of being waited out.
            closing = true;
        }
        std::erase_if(open, [](const auto& entry) { return entry.second.expired(); });
        auto store = store::Store::open_with(paths.log, paths.meta, replica, compaction, d.env());
        // Its last holder may be closing it this moment: the store is no
        // longer shared but still holds the log until it is gone.
        if (!store && closing && store.error().to_error().kind == ErrorKind::conflict &&
            store::Store::wait_closed_within(paths.log, k_closing_within))
            store = store::Store::open_with(paths.log, paths.meta, replica, compaction, d.env());
        if (!store) return std::unexpected(store.error().to_error());
        auto held = std::make_shared<RowStore>(std::move(*store));
        // Only a weak pointer is stored, so the registry itself keeps no store open.
        open[name] = held;
        return held;
    });
}

void let_logs_go_under(Daemon& d, const fs::path& folder) {
    std::string under = log_name(folder);
    // With the slash, "/s/ab" takes in "/s/ab/log" but not "/s/abc/log".
    if (!under.ends_with('/')) under += '/';
    d.rows().logs.with([&](std::map<std::string, std::weak_ptr<RowStore>>& open) {
        // Dropping an entry closes nothing: a holder keeps its store, which can just no longer be
        // found by name.
        std::erase_if(open, [&](const auto& entry) { return entry.first.starts_with(under); });
    });
    store::Store::release_claims_under(folder);
}

Result<std::shared_ptr<RowStore>> store_on_disk(Daemon& d, std::string_view address, const door::Shelf& shelf) {
    const KeptSpace kept = TRY(space_any(d, address));
    const door::ShelfPaths paths = TRY(door::shelf_paths(kept.folder, shelf));
    return shared_log(d, paths);
}

Result<std::shared_ptr<RowStore>> store_on_disk_at(Daemon& d, const fs::path& folder) {
    const door::ShelfPaths paths = TRY(door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}}));
    return shared_log(d, paths);
}

Result<std::shared_ptr<RowStore>> kept_log_at(Daemon& d, std::string_view address, const fs::path& folder) {
    const std::string key(address);
    if (auto held = d.rows().kept.with([&](std::map<std::string, Rows::Kept>& kept) -> std::shared_ptr<RowStore> {
            if (auto found = kept.find(key); found != kept.end() && found->second.folder == folder)
                return found->second.log;
            return nullptr;
        }))
        return held;
    // Opened outside the kept map's lock. Two callers that both find nothing for one folder share
    // a store through shared_log, so the later entry replaces its equal. A changed folder also
    // lands here, and its log takes the old one's place.
    auto opened = TRY(store_on_disk_at(d, folder));
    d.rows().kept.with([&](std::map<std::string, Rows::Kept>& kept) { kept[key] = Rows::Kept{folder, opened}; });
    return opened;
}

void close_kept_log(Daemon& d, std::string_view address) {
    std::shared_ptr<RowStore> going;  // closed outside the map's lock
    d.rows().kept.with([&](std::map<std::string, Rows::Kept>& kept) {
        if (auto found = kept.find(std::string(address)); found != kept.end()) {
            going = std::move(found->second.log);
            kept.erase(found);
        }
    });
}

Result<std::shared_ptr<RowStore>> hold(Daemon& d, const std::shared_ptr<door::LiveSpace>& live, const fs::path& folder,
                                       const door::Shelf& shelf) {
    if (live) return live->shelf(shelf);
    const door::ShelfPaths paths = TRY(door::shelf_paths(folder, shelf));
    return shared_log(d, paths);
}

bool with_row_log(Daemon& d, std::string_view address, const std::function<void(const store::Store&)>& read) {
    auto store = row_log(d, address);
    // False covers both a store that failed to open and one that is absent; read is not called
    // then.
    if (!store || !*store) return false;
    auto rows = (*store)->lock();
    read(*rows);
    return true;
}

Result<void> with_log(Daemon& d, std::string_view address, std::string_view prefix, const LogVisit& visit) {
    // On success visit is called exactly once, with a null log when the table has none here; on an
    // error from the lookups or the opening it is not called.
    auto [shelf, within] = door::shelf_of(std::nullopt, prefix);
    std::shared_ptr<RowStore> store;
    const bool own_log = std::holds_alternative<door::Shelf::Rows>(shelf.value);
    const std::string presented = shelf.presented();
    if (auto live = live_space(d, address)) {
        store = own_log ? TRY(live->shelf(shelf)) : TRY(live->shelf_if_any(shelf));
    } else {
        const KeptSpace kept = TRY(space_any(d, address));
        // For a table the file is looked for first, so that reading one that is not here does not
        // open a store for it. The space's own row log is opened without this check.
        if (!own_log) {
            const fs::path log = TRY(door::shelf_log(kept.folder, shelf));
            if (!on_disk(log)) {
                visit(nullptr, within, presented);
                return {};
            }
        }
        const door::ShelfPaths paths = TRY(door::shelf_paths(kept.folder, shelf));
        store = TRY(shared_log(d, paths));
    }
    if (!store) {
        visit(nullptr, within, presented);
        return {};
    }
    auto rows = store->lock();
    visit(&*rows, within, presented);
    return {};
}

Result<void> with_cells(Daemon& d, std::string_view address, std::string_view prefix, const CellsReader& read) {
    return with_log(d, address, prefix,
                    [&read](const store::Store* log, std::string_view within, std::string_view presented) {
                        if (!log) return read({}, presented);
                        read(log->list(within), presented);
                    });
}

Result<std::vector<store::Op>> cells(Daemon& d, std::string_view address, std::string_view prefix) {
    std::vector<store::Op> out;
    const auto copy_out = [&out](std::span<const store::OpRef> ops, std::string_view presented) {
        out.reserve(ops.size());
        for (const auto& op : ops) {
            // The ops are lent only while the store is locked, hence the copies. Stored keys lack
            // the shelf's part: under the presented text "a/b/", the key "7" becomes "a/b/7".
            store::Op copy(op);
            copy.key = std::string(presented) + copy.key;
            out.push_back(std::move(copy));
        }
    };
    TRY(with_cells(d, address, prefix, copy_out));
    return out;
}

bool has_door_row(Daemon& d, std::string_view address) {
    const std::string key = space::door_key(d.user_did(), device_did(d));
    auto rows = cells(d, address, key);
    if (!rows) return false;
    // The read goes by prefix, so a key ending in dev1 can also bring one ending in dev10. Only
    // the exact key counts, and only with a value, which a deleted row lacks.
    for (const auto& op : *rows)
        if (op.key == key && op.value) return true;
    return false;
}

roles::MemberList space_members(Daemon& d, std::string_view address) {
    const std::string at(address);
    return from_log(d, address, [&](const store::Store& rows) { return roles::roster_of(rows, at); });
}

space::Links links_of(Daemon& d, std::string_view address) {
    return from_log(d, address, [](const store::Store& rows) { return space::links_in(rows); });
}

}  // namespace tarnwick::daemon
