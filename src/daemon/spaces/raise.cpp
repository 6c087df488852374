// Raising a space into a live space served here.

#include "daemon/spaces/raise.hpp"

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/runtime.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "door/live_space.hpp"
#include "model/keeper.hpp"
#include "model/reach.hpp"
#include "rows/roster.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_owner_row = "settings/owner";
constexpr std::string_view k_name_row = "settings/name";

// A failure that does not stop a raise: one line on standard error.
void said(std::string_view address, std::string_view what, const Result<void>& done) {
    if (!done)
        diag(address, std::string(what) + ": " + done.error().message);
}

Error already_live(std::string_view address) {
    return Error(ErrorKind::conflict, std::string(address) + " is live here already");
}

// Puts the live space into the live map and the door's, unless the address
// has one already.
bool serve_new(Daemon& d, const std::shared_ptr<door::LiveSpace>& live) {
    const bool added = d.door_here().live.with([&live](DoorHere::LiveMap& map) {
        return map.emplace(live->address, live).second;
    });
    if (!added) return false;
    serve_live(d, live);
    return true;
}

// Step 6: the sessions whose frames draw the space, in record order.
void start_drawing_sessions(Daemon& d, const std::shared_ptr<door::LiveSpace>& live, const fs::path& dir,
                            const space::Space& record) {
    for (const auto& session : record.sessions) {
        if (!draws(d, dir, session)) continue;
        auto run = start_session(d, live, dir, session);
        if (!run) {
            diag("open", live->address + ": frame " + session.id + ": " + run.error().message);
            continue;
        }
        if (*run) live->runs.write([&run](auto& runs) { runs.push_back(*run); });
    }
}

// Step 13: the parts after the first failure are not run.
Result<void> take_place_in_log(Daemon& d, std::string_view address, const space::Space& record, Mine mine) {
    if (mine == Mine::yes) TRY(ensure_owner_row(d, address, record));
    TRY(announce_door(d, address, on_demand_of(d, record)));
    return reconcile_sessions(d, address);
}

}  // namespace

Drawers pick_drawers(const space::Space& record, const StartDrawer& start,
                     const std::function<std::shared_ptr<door::FrameRun>()>& own_default) {
    const std::string view(record.home ? door::k_home_drawer : door::k_space_drawer);
    const std::string first = !record.layout_id.empty() ? record.layout_id
                              : !record.renderer.empty() ? record.renderer
                                                         : view;
    auto drawer = start(first);
    if (first == view) return {std::move(drawer), nullptr};
    auto shown = start(view);
    if (drawer) return {std::move(drawer), std::move(shown)};
    if (!record.layout_id.empty() && !record.renderer.empty())
        if (auto renderer = start(record.renderer)) return {std::move(renderer), std::move(shown)};
    if (auto fallback = own_default()) return {std::move(fallback), std::move(shown)};
    return {std::move(shown), nullptr};
}

Result<void> ensure_settings_rows(Daemon& d, std::string_view address, const space::Space& record) {
    const bool named =
        from_log(d, address, [](const store::Store& rows) { return rows.get(k_name_row).has_value(); });
    if (named) return {};
    for (const auto& [key, value] : record.settings_rows()) TRY(write_row(d, address, key, value));
    return {};
}

Result<void> ensure_publish_secrets(Daemon& d, std::string_view address) {
    std::vector<std::pair<std::string, space::Reach>> bare;
    with_row_log(d, address, [&bare](const store::Store& rows) {
        for (const std::string_view prefix : {"publish/files/", "publish/frames/"})
            for (const auto& op : rows.list(prefix)) {
                auto mark = space::Reach::parse_mark(*op.value);
                if (!mark || mark->secret || mark->reach.kind() == space::Reach::Kind::open) continue;
                bare.emplace_back(std::string(op.key), mark->reach);
            }
    });
    for (const auto& [key, reach] : bare) {
        // The fragment alone is kept, in the row: members take it from there.
        const std::string fragment = hail::CapabilityKey::generate().to_fragment();
        TRY(write_row(d, address, key, reach.row_with(fragment)));
    }
    return {};
}

Result<void> ensure_owner_row(Daemon& d, std::string_view address, const space::Space& record) {
    const std::string space(address);
    const bool owned = from_log(d, address, [&space](const store::Store& rows) {
        return roles::owner_in(rows, space).has_value();
    });
    if (owned) return {};
    ordered_json owner = ordered_json::object();
    owner["did"] = d.user_did();
    owner["name"] = d.display().name;
    const hail::SigningKey key = TRY(space_key(d, record.index));
    const std::string did = "did:dht:" + space;
    const Signer signer{did, std::nullopt, key, {}};
    return put_row(d, address, k_owner_row, owner.dump(), "owner:" + did, signer);
}

Result<void> raise(Daemon& d, std::string_view address, const fs::path& dir, space::Space record,
                   hail::CapabilityKey cap, space::Tier tier, Mine mine) {
    if (live_space(d, address)) return std::unexpected(already_live(address));
    if (mine == Mine::yes) {
        // Seats not yet given count as unchanged, as everywhere else.
        auto seated = seat_all(d, address, record);
        if (seated && *seated) TRY(record.save(dir, d.env()));
    }
    // The live space holds its log from now on; one a quiet pass kept is let
    // go first, so the opening below may compact it.
    close_kept_log(d, address);
    const door::ShelfPaths paths = TRY(door::shelf_paths(dir, door::Shelf{door::Shelf::Rows{}}));
    std::shared_ptr<RowStore> rows = TRY(shared_log(d, paths, store::Compaction::allowed));

    auto access = std::make_unique<door::Access>(tier, roles::MemberList{}, cap, nonces_for(d, address), d.env());
    auto live = std::make_shared<door::LiveSpace>(std::string(address), device_did(d),
                                                  mine == Mine::yes ? d.user_did() : std::string(), dir, record,
                                                  std::move(rows), std::move(access), daemon_link(d), cap);
    if (mine == Mine::yes) live->access->owners.set(owner_dids(d));
    apply_roster(d, *live);
    start_drawing_sessions(d, live, dir, record);
    const Drawers drawers = pick_drawers(
        record, [&](std::string_view frame) { return start_drawer(d, live, dir, frame); },
        [&] { return start_own_default(d, live, dir, record); });
    live->drawer.set(drawers.drawer);
    live->kept_drawer.set(drawers.view);

    if (!serve_new(d, live)) return std::unexpected(already_live(address));
    wake_sessions(d, live);
    if (mine == Mine::yes) {
        said(address, "settings rows", ensure_settings_rows(d, address, record));
        said(address, "record key", ensure_record_row(d, address));
        said(address, "publish rows", ensure_publish_secrets(d, address));
    }
    // The trial space and the other own-tier spaces but the home are this
    // device's alone: nobody else reaches them, so they name no door.
    const bool alone = tier == space::Tier::own && !record.home && !record.replica;
    if (!alone) said(address, "this device is not in the log", take_place_in_log(d, address, record, mine));
    apply_cap_row(d, address);
    // The watcher runs on the runtime this raise runs under (it ends by
    // itself with the live space); a raise outside any runtime, on a test's
    // own thread, watches nothing.
    if (Runtime* runtime = Runtime::current()) watch_rows(d, *runtime, live);
    // Its folder too, once the sync loop runs, so that a person's edits
    // there are seen when made; the trial space is never scanned, so it is
    // not watched either.
    if (!record.trial) watch_space(d, address, dir);
    mirror_held(d, address, dir, record);
    note_on_demand(d, address);
    // Only the home, or a copy of it kept for another device, can be the
    // home: other own spaces need not look it up among every record.
    if ((record.home || record.replica) && home_address(d) == address) {
        (void)apply_me_rows(d, address);  // it reports its own failures
        said(address, "me rows", sync_me_rows(d));
    }
    return {};
}

}  // namespace tarnwick::daemon
