#include "daemon/sync/scan.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/turns.hpp"
#include "model/roles.hpp"
#include "rows/published.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

enum class Folders { count, gone };

bool is_there(Env& env, const fs::path& file, Folders folders = Folders::count) {
    const auto info = env.info(file, Follow::no_links);
    return info && info->exists() && (folders == Folders::count || info->kind != FileKind::folder);
}

// Steps 3 and 4: the rows of this device's folder links kept level with them.
Result<void> links_as_rows(Daemon& d, std::string_view address, const fs::path& folder) {
    const std::string me = device_did(d);
    const std::string person(roles::trim_identity(d.user_did()));
    const space::Links rows = links_of(d, address);
    const space::Links disk = sync::links_on_disk(folder, d.env());
    for (const auto& [path, link] : disk) {
        // A link made by hand is not linked in: only the entries route
        // makes a link row, and the door follows no link without one.
        const auto row = rows.find(path);
        if (row == rows.end()) continue;
        if (row->second.origin != me) continue;  // another device's link there
        if (row->second.dir == link.dir && row->second.bytes == link.bytes) continue;
        TRY(note_link(d, address, path, link));
    }
    for (const auto& [path, row] : rows) {
        if (row.origin != me || roles::trim_identity(row.linked_by) != person) continue;
        if (disk.contains(path)) continue;
        TRY(note_link(d, address, path, std::nullopt));
    }
    return {};
}

// Step 6: published paths whose file is gone from disk.
Result<void> published_gone(Daemon& d, std::string_view address, const fs::path& folder, const space::Links& links) {
    const auto published = from_log(d, address, [](const store::Store& rows) { return space::Published::of(rows); });
    for (const auto& [path, reach] : published.files) {
        if (path.empty() || space::link_over(links, path)) continue;
        if (is_there(d.env(), space::disk(folder, path))) continue;
        TRY(move_published(d, address, path, std::nullopt));
    }
    return {};
}

// The names the walk passed over, into the state and said, each once.
Result<void> keep_refusals(std::string_view address, const fs::path& folder, const sync::State& walked,
                           const sync::Refusals& refused) {
    // Nothing new nor gone: the state file is not written again.
    sync::State probe;
    probe.refused = walked.refused;
    (void)sync::take_refusals(probe, refused, sync::RefusedBy::walk);
    if (probe.refused == walked.refused) return {};
    sync::Refusals fresh;
    TRY(sync::update_state(folder, [&](sync::State& state) {
        fresh = sync::take_refusals(state, refused, sync::RefusedBy::walk);
    }));
    for (const auto& [path, why] : fresh) std::cerr << "sync " << address << ": " << sync::refusal_line(path, why) << '\n';
    return {};
}

}  // namespace

std::vector<FileChange> standing_changes(Daemon& d, const fs::path& folder, const sync::State& walked,
                                         std::span<const sync::Change> batch) {
    // Read where it is kept, not copied: a batch of 256 paths copied every
    // entry of a large space, under the filing turn that placements wait
    // for, and a space receiving files while it was walked met one such
    // batch for every 256 files placed meanwhile.
    const auto kept = sync::State::shared_when_kept(folder, d.env());
    const sync::State& fresh = *kept;
    std::vector<FileChange> out;
    out.reserve(batch.size());
    for (const auto& change : batch) {
        const auto before = walked.seen.find(change.path);
        const auto now = fresh.seen.find(change.path);
        const bool had = before != walked.seen.end();
        const bool has = now != fresh.seen.end();
        // Someone recorded this path since the walk: it is theirs to log.
        if (had != has || (had && !(before->second == now->second))) continue;
        if (!change.seen) {
            // Gone at the walk, back now: the next walk sees what it is. A
            // folder of the same name is no file back: the file is gone.
            if (is_there(d.env(), space::disk(folder, change.path), Folders::gone)) continue;
            out.push_back(FileChange{change.path, std::nullopt});
        } else {
            out.push_back(FileChange{change.path, FileContent{change.seen->h, change.seen->n, change.seen->mtime}});
        }
    }
    return out;
}

Result<std::size_t> scan_space(Daemon& d, std::string_view address) {
    const auto kept = TRY(space(d, address));
    const fs::path& folder = kept.folder;
    const std::string writer = "owner:" + d.user_did();

    TRY(links_as_rows(d, address, folder));
    const space::Links links = links_of(d, address);
    TRY(published_gone(d, address, folder, links));

    std::size_t logged = 0;
    const auto as_walked = sync::State::shared_when_kept(folder, d.env());
    const sync::State& walked = *as_walked;
    sync::Refusals refused;
    const auto changes = sync::changes_as_walked(folder, links, walked, d.env(), &refused);
    const auto turn = filing_turn(d.turns(), address);
    TRY(keep_refusals(address, folder, walked, refused));
    for (std::size_t at = 0; at < changes.size(); at += k_scan_batch) {
        const std::span<const sync::Change> batch(changes.data() + at, std::min(k_scan_batch, changes.size() - at));
        auto held = turn->lock_blocking();
        const auto standing = standing_changes(d, folder, walked, batch);
        logged += TRY(log_files_as(d, address, folder, standing, writer));
    }

    const auto tables = TRY(reconcile_tables(d, address, folder));
    return logged + tables.logged;
}

}  // namespace tarnwick::daemon
