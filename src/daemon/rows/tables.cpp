#include "daemon/rows/tables.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

door::Shelf table_shelf(const std::string& name) { return door::Shelf{door::Shelf::Table{name}}; }

// The table's log and meta file go; errors are passed over.
void remove_local(Daemon& d, std::string_view address, const fs::path& folder, const door::Shelf& shelf) {
    if (const auto live = live_space(d, address)) live->forget(shelf);
    const auto paths = door::shelf_paths(folder, shelf);
    if (!paths) return;
    (void)d.env().remove(paths->log);
    (void)d.env().remove(paths->meta);
}

std::uint64_t last_seq(const store::Store& table) { return table.ops().empty() ? 0 : table.ops().back().seq; }

// One run over a space's tables.
struct Run {
    Daemon& d;
    std::string_view address;
    const fs::path& folder;
    std::set<std::string> on_disk;
    // Read where it is kept: only the tables' own paths are looked up, and
    // a copy of a large space's state for them cost its whole size.
    std::shared_ptr<const sync::State> state;
    Reconciled out;
    bool changed = false;

    std::uint64_t applied_to(const std::string& path) const {
        const auto found = state->applied.find(path);
        return found == state->applied.end() ? 0 : found->second;
    }

    Result<void> log_it(const std::string& name, bool present) {
        TRY(log_table(d, address, folder, name, present));
        ++out.logged;
        state = sync::State::shared_when_kept(folder, d.env());  // the log saved its own mark
        return {};
    }

    Result<void> mark(const std::string& path, std::uint64_t hlc) {
        TRY(sync::update_state(folder, [&](sync::State& saved) { saved.applied[path] = hlc; }));
        state = sync::State::shared_when_kept(folder, d.env());
        return {};
    }

    Result<void> one(const std::string& name, const TableRow* row, std::set<std::string>& passed) {
        const std::string path = name + ".table.jsonl";
        const std::uint64_t done = applied_to(path);
        const door::Shelf shelf = table_shelf(name);
        const bool here = on_disk.contains(name);
        if (large_away(d, address, name) && !(row && row->del)) {
            if (!here) return {};  // never opened on a device that leaves it to others
            if (let_large_go(d, address, folder, shelf)) {
                on_disk.erase(name);
                changed = true;
                return {};
            }
        }
        if (here) {
            if (!row) return log_it(name, true);
            if (row->del && done >= row->hlc) return log_it(name, true);  // came back after its removal
            if (row->del) {
                switch (table_outlives_delete(d, address, folder, shelf, row->hlc)) {
                    case Outlives::yes: return log_it(name, true);
                    case Outlives::unread:
                        // Its writes may be unsent: kept, and weighed again
                        // at the next exchange.
                        passed.insert(name);
                        return {};
                    case Outlives::no: break;
                }
                remove_local(d, address, folder, shelf);
                on_disk.erase(name);
                changed = true;
                return mark(path, row->hlc);
            }
            if (row->hlc > done) return mark(path, row->hlc);
            return {};
        }
        if (!row) return {};
        if (row->del) return row->hlc > done ? mark(path, row->hlc) : Result<void>{};
        if (done >= row->hlc) return log_it(name, false);  // it was here and is gone from disk
        TRY(hold(d, live_space(d, address), folder, shelf));
        on_disk.insert(name);
        changed = true;
        return mark(path, row->hlc);
    }
};

}  // namespace

Result<Reconciled> reconcile_tables(Daemon& d, std::string_view address, const fs::path& folder) {
    const space::Links links = links_of(d, address);
    Run run{d, address, folder, sync::tables_on_disk(folder, links, d.env()), nullptr, {}, false};
    // Row by row: only the tables' rows are kept, where a list of every
    // file row was as large as the space at each scan.
    std::map<std::string, TableRow> rows;
    each_file_row(d, address, folder, [&](const FileRow& row) { add_table_row(rows, row, links); });
    run.state = sync::State::shared_when_kept(folder, d.env());

    std::set<std::string> names = run.on_disk;
    for (const auto& [name, row] : rows) names.insert(name);
    std::set<std::string> passed;
    for (const auto& name : names) {
        const auto found = rows.find(name);
        TRY(run.one(name, found == rows.end() ? nullptr : &found->second, passed));
    }
    if (run.changed) tell_pages(d, address, "files");
    for (const auto& name : run.on_disk)
        if (!passed.contains(name)) run.out.tables.push_back(name);
    return std::move(run.out);
}

bool let_large_go(Daemon& d, std::string_view address, const fs::path& folder, const door::Shelf& shelf) {
    bool taken = false;
    with_shelf(d, address, folder, shelf, [&](store::Store& table) {
        taken = last_seq(table) <= table.taken().value_or(0);
    });
    if (!taken) return false;
    remove_local(d, address, folder, shelf);
    return true;
}

Outlives table_outlives_delete(Daemon& d, std::string_view address, const fs::path& folder, const door::Shelf& shelf,
                               std::uint64_t removal) {
    Outlives answer = Outlives::unread;
    with_shelf(d, address, folder, shelf, [&](store::Store& table) {
        answer = Outlives::no;
        if (table.ops().empty()) return;
        std::uint64_t newest = 0;
        for (const auto& op : table.ops()) newest = std::max(newest, op.hlc);
        if (newest > removal || last_seq(table) > table.taken().value_or(0)) {
            // Offered whole to the other doors again.
            (void)table.forget_peers();
            answer = Outlives::yes;
        }
    });
    return answer;
}

}  // namespace tarnwick::daemon
