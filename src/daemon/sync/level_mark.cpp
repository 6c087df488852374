/*
 * Computes one mark over the files behind a space's stores, so that two marks can be compared
 * instead of the stores. level_mark gathers the person's sessions and, for the home space, the
 * frame logs; level_files turns them into a sorted list of paths, and files_mark makes the mark.
 * OnePassHome remembers the home address for the length of a pass on one thread, which spares
 * asking for each space.
 */
#include "daemon/sync/level_mark.hpp"

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/space_paths.hpp"
#include "rows/row_readers.hpp"
#include "store/frame_store.hpp"
#include "store/own_files.hpp"
#include "store/shelf.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {
namespace fs = std::filesystem;

namespace {

void add_log(std::vector<fs::path>& files, const fs::path& folder, door::Shelf shelf) {
    // A shelf without a place of its own (an id the rules refuse) adds no line.
    if (auto log = door::shelf_log(folder, shelf)) files.push_back(std::move(*log));
}

// The innermost pass of this thread; passes on other threads are not seen.
thread_local OnePassHome* t_pass = nullptr;

}  // namespace

// Each pass links to the one before it and its destructor restores that link, so passes must end
// on the thread that began them, in reverse order, as local variables do.
OnePassHome::OnePassHome(Daemon& d) : d_(d), outer_(t_pass) { t_pass = this; }

OnePassHome::~OnePassHome() { t_pass = outer_; }

std::optional<std::string> OnePassHome::home_of(Daemon& d) {
    // The outermost for this daemon answers, so a nested pass asks nothing.
    OnePassHome* pass = nullptr;
    for (OnePassHome* at = t_pass; at; at = at->outer_)
        if (&at->d_ == &d) pass = at;
    if (!pass) return home_address(d);
    // Asked on first need and kept, so a home that changes during a pass is seen only after it
    // ends.
    if (!pass->home_) pass->home_ = home_address(d);
    return *pass->home_;
}

std::vector<fs::path> level_files(const fs::path& folder, OwnStores own, const std::vector<std::string>& sessions,
                                  const std::vector<fs::path>& frame_logs, const std::set<std::string>* tables) {
    std::vector<fs::path> files;
    add_log(files, folder, door::Shelf{door::Shelf::Rows{}});
    add_log(files, folder, door::Shelf{door::Shelf::Table{"_files"}});
    // A null set means the tables found on disk, while an empty set means no tables, and a given
    // set spares the walk.
    const std::set<std::string> walked = tables ? std::set<std::string>{} : store::sync::tables_on_disk(folder, {});
    for (const auto& table : tables ? *tables : walked) {
        // The file rows were added above, and a second entry would list their log twice.
        if (table != "_files") add_log(files, folder, door::Shelf{door::Shelf::Table{table}});
    }
    if (own == OwnStores::yes) {
        for (const auto& id : sessions) {
            // Checked before the id is used to look for anything on disk.
            if (!space::session_id_ok(id)) continue;
            for (const auto& table : store::sync::own_tables_on_disk(folder, id))
                add_log(files, folder, door::Shelf{door::Shelf::OwnTable{id, table}});
            for (auto& file : store::ownfiles::paths_on_disk(folder, id)) files.push_back(std::move(file));
            add_log(files, folder, door::Shelf{door::Shelf::Own{id}});
        }
        files.insert(files.end(), frame_logs.begin(), frame_logs.end());
    }
    // Path order, component by component: the order tables and sessions
    // were found in never moves the mark.
    std::sort(files.begin(), files.end());
    return files;
}

// Several rows may name one session: c, a, a by this person give a, c, so no session's files are
// listed twice.
std::vector<std::string> own_sessions_in(const store::Store& rows, std::string_view person) {
    std::vector<std::string> ids;
    for (const auto& row : space::sessions_in(rows))
        if (row.by == person) ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::string level_mark(Daemon& d, std::string_view address, const fs::path& folder, OwnStores own,
                       const std::set<std::string>* tables) {
    std::vector<std::string> sessions;
    std::vector<fs::path> frame_logs;
    if (own == OwnStores::yes) {
        std::shared_ptr<door::RowStore> rows;
        // The store already open is preferred to opening the one on disk. When neither can be had,
        // the sessions stay empty and the mark covers the remaining files.
        if (auto live = live_space(d, address)) rows = live->rows;
        else if (auto opened = store_on_disk_at(d, folder)) rows = std::move(*opened);
        if (rows) {
            const std::string person = d.user_did();
            // The lock ends with this block, before the home address and the frame logs are looked
            // up.
            auto held = rows->lock();
            sessions = own_sessions_in(*held, person);
        }
        // With no home address the comparison is false, and no frame logs are added.
        if (OnePassHome::home_of(d) == std::optional<std::string>(address)) {
            for (const auto& id : frame_stores_to_exchange(d, address))
                frame_logs.push_back(store::framestore::paths(d.dir() / "frames" / id).log);
        }
    }
    const auto files = level_files(folder, own, sessions, frame_logs, tables);
    return store::sync::files_mark(files);
}

}  // namespace tarnwick::daemon
