/*
 * Opens a frame's log once, keeps the handle in the door's `frame_stores` map and hands it out
 * locked. A log that was not on disk before the open also leads to a "me/store/" row in the home,
 * and `frame_stores_to_exchange` adds such rows for logs it finds on disk without one. The map's
 * lock is released before a store is locked or a row is written, so neither holds up the opening
 * of another frame.
 */
#include "daemon/rows/frame_stores.hpp"

#include <iostream>
#include <set>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/tasks.hpp"
#include "store/frame_store.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_named = "me/store/";

// A lookup that fails counts as not there; the error code keeps it from throwing.
bool on_disk(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Both the opening and the peeking function take the map key from here, so they agree on the entry
// for a folder.
std::string key_of(const fs::path& folder) { return utf8_replace_bad_runs(store::framestore::paths(folder).log.string()); }

void name_now(Daemon& d, const std::string& home, const std::string& id) {
    const std::string key = std::string(k_named) + id;
    bool named = false;
    with_row_log(d, home, [&](const store::Store& rows) {
        auto row = rows.winner(key);
        // A row whose value was deleted does not count as named, so it is written again.
        named = row && row->value;
    });
    if (named) return;
    if (auto written = write_row(d, home, key, "1"); !written)
        std::cerr << home << ": " << key << ": " << written.error().message << "\n";
}

}  // namespace

Result<HeldStore> frame_store_at(Daemon& d, const fs::path& folder) {
    if (folder.empty()) return fail(ErrorKind::io, "a frame held in a space keeps no store of its own");
    const auto paths = store::framestore::paths(folder);
    const std::string key = key_of(folder);
    const std::string replica = device_did(d);
    bool fresh = false;
    auto handle = TRY(d.door_here().frame_stores.with(
        [&](std::map<std::string, std::shared_ptr<RowStore>>& open) -> Result<std::shared_ptr<RowStore>> {
            if (auto found = open.find(key); found != open.end()) return found->second;
            // Asked before the open, since afterwards a new log could not be told from an old one.
            // A store found in the map returns earlier and leaves `fresh` false.
            fresh = !on_disk(paths.log);
            auto store = store::Store::open_at(paths.log, paths.meta, replica, d.env());
            // A failed open adds nothing to the map, so the next call tries again.
            if (!store) return std::unexpected(store.error().to_error());
            auto held = std::make_shared<RowStore>(std::move(*store));
            open.emplace(key, held);
            return held;
        }));
    if (fresh)
        if (auto id = store::framestore::frame_of(d.dir(), folder)) name_frame_store(d, *id);
    return hold_locked(std::move(handle));
}

Result<HeldStore> frame_store(Daemon& d, std::string_view id) {
    if (!store::framestore::name_ok(id)) return fail(ErrorKind::io, "not a frame of the library");
    return frame_store_at(d, d.dir() / "frames" / std::string(id));
}

std::optional<HeldStore> frame_store_if_open(Daemon& d, const fs::path& folder) {
    if (folder.empty()) return std::nullopt;
    const std::string key = key_of(folder);
    auto handle = d.door_here().frame_stores.with(
        [&](const std::map<std::string, std::shared_ptr<RowStore>>& open) -> std::shared_ptr<RowStore> {
            auto found = open.find(key);
            return found == open.end() ? nullptr : found->second;
        });
    if (!handle) return std::nullopt;
    return hold_locked(std::move(handle));
}

void name_frame_store(Daemon& d, std::string_view id) {
    auto home = home_address(d);
    if (!home) return;
    // The work may run after this call has returned, so it owns its strings and holds the daemon
    // weakly; with the daemon gone it does nothing.
    auto work = [weak = d.me(), home = std::move(*home), id = std::string(id)]() -> Result<void> {
        if (auto daemon = weak.lock()) name_now(*daemon, home, id);
        return {};
    };
    if (!soon("me/store", work)) (void)work();
}

std::vector<std::string> frame_stores_to_exchange(Daemon& d, std::string_view address) {
    std::set<std::string> named;
    with_row_log(d, address, [&](const store::Store& rows) {
        for (const auto& op : rows.list(k_named)) named.insert(std::string(op.key.substr(k_named.size())));
    });
    // A `frames` folder that cannot be read ends the loop at once, and the ids from the home still
    // go on to the last check.
    const fs::path frames = d.dir() / "frames";
    std::error_code ec;
    for (fs::directory_iterator it(frames, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!utf8_valid(name) || !store::framestore::name_ok(name)) continue;
        if (!on_disk(store::framestore::paths(it->path()).log) || named.contains(name)) continue;
        name_frame_store(d, name);
        named.insert(name);
    }
    std::vector<std::string> out;
    // Ids taken from row keys were not checked above, so the id rule is applied before the id
    // becomes part of a path.
    for (const auto& id : named)
        if (store::framestore::name_ok(id) && on_disk(frames / id / "frame.json")) out.push_back(id);
    return out;
}

}  // namespace tarnwick::daemon
