#include "daemon/rows/take_back.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "door/live_space.hpp"
#include "model/identity_mark.hpp"
#include "model/listing.hpp"
#include "model/space_paths.hpp"
#include "rows/roster.hpp"
#include "store/staging.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
namespace ss = store::sync;

struct TakenFile {
    std::string path;
    std::optional<std::string> hash;  // none: the row deleted the file
};

// The files that taken-back file rows had brought: each set aside as a
// conflict copy while it still holds what the row placed (an edit made here
// since stays where it is), and forgotten by the sync state, so that the
// next file step brings back what stood before.
Result<void> set_aside(Daemon& d, std::string_view address, const fs::path& folder,
                       const std::vector<TakenFile>& taken) {
    if (taken.empty()) return {};
    auto turn = filing_turn(d.turns(), address)->lock_blocking();
    const ss::State state = ss::State::load(folder, d.env());
    std::size_t aside = 0;
    for (const TakenFile& file : taken) {
        if (!file.hash || !ss::ok_path(file.path) || !ss::is_blob(file.path)) continue;
        const auto seen = state.seen.find(file.path);
        if (seen == state.seen.end() || seen->second.h != *file.hash) continue;
        if (space::linked_on_disk(folder, file.path)) continue;
        const fs::path disk = space::disk(folder, file.path);
        const auto info = d.env().info(disk, Follow::no_links);
        if (!info || info->kind != FileKind::file) continue;
        if (auto held = ss::hash_file(disk, d.env()); !held || held->hex != *file.hash) continue;
        const std::string copy = ss::conflict_name(folder, file.path, mark::of_did(d.user_did()), d.env());
        std::error_code ec;
        fs::rename(disk, space::disk(folder, copy), ec);
        if (ec) return fail(ErrorKind::io, "setting " + file.path + " aside: " + ec.message());
        ++aside;
    }
    return ss::update_state(folder, [&](ss::State& kept) {
        for (const TakenFile& file : taken) {
            kept.applied.erase(file.path);
            kept.seen.erase(file.path);
            kept.missing.erase(file.path);
        }
        kept.conflicts += aside;
    });
}

}  // namespace

Result<std::size_t> take_back_removed(Daemon& d, std::string_view address) {
    const KeptSpace kept = TRY(space_any(d, address));
    const auto live = live_space(d, address);
    const auto rows = TRY(hold(d, live, kept.folder, door::Shelf{door::Shelf::Rows{}}));
    roles::Removals removals;
    {
        auto held = rows->lock();
        removals = roles::others_removed(roles::removals_in(*held, address), d.user_did());
    }
    // The door judges a table's incoming changes by the live space's
    // removals, which the row watcher brings up to date only after the rows
    // were merged: known there before anything is taken back, a change
    // taken back cannot come in again from its member in the meantime.
    if (live)
        live->access->removals.write([&](roles::Removals& known) { roles::add_removals(known, removals); });
    // Only removals not looked for yet in this run; one is marked once its
    // changes are gone from every shelf, so a failed run is tried again.
    const auto named = [&](const auto& entry) {
        return std::string(address) + " " + entry.first + " " + std::to_string(entry.second);
    };
    d.rows().taken_back.with([&](const std::set<std::string>& done) {
        std::erase_if(removals, [&](const auto& entry) { return done.contains(named(entry)); });
    });
    if (removals.empty()) return std::size_t{0};

    std::vector<door::Shelf> shelves{door::Shelf{door::Shelf::Rows{}}, door::Shelf{door::Shelf::Table{"_files"}}};
    for (const std::string& table : store::sync::tables_on_disk(kept.folder, {}, d.env()))
        if (table != "_files") shelves.push_back(door::Shelf{door::Shelf::Table{table}});
    std::size_t dropped = 0;
    std::vector<TakenFile> files;
    for (const door::Shelf& shelf : shelves) {
        const auto* table = std::get_if<door::Shelf::Table>(&shelf.value);
        const bool file_rows = table && table->name == "_files";
        auto store = TRY(hold(d, live, kept.folder, shelf));
        auto held = store->lock();
        dropped += TRY(held->forget_ops([&](const store::OpRef& op) {
            if (!roles::after_removal(removals, op)) return false;
            if (file_rows && op.value)
                if (const auto row = ss::FileOp::content(*op.value))
                    files.push_back({std::string(op.key), row->del ? std::nullopt : row->h});
            return true;
        }));
    }
    TRY(set_aside(d, address, kept.folder, files));
    d.rows().taken_back.with([&](std::set<std::string>& done) {
        for (const auto& entry : removals) done.insert(named(entry));
    });
    if (dropped > 0) {
        std::cerr << "sync " << address << ": took back " << dropped
                  << " change(s) made by a removed member after their removal\n";
        tell_pages(d, address, "tables");
        if (!files.empty()) tell_pages(d, address, "files");
    }
    return dropped;
}

}  // namespace tarnwick::daemon
