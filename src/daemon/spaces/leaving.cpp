// Pausing, resuming, forgetting and leaving spaces.

#include "daemon/spaces/leaving.hpp"

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_home_stays = "your home stays open: it is where your other devices come in";
constexpr std::string_view k_trial_never = "a trial space is never online; Stop ends a look";

Result<ordered_json> switch_own(Daemon& d, std::string_view address, bool online) {
    // The flag is saved before the space is opened or closed, so a failed save leaves the space
    // running, or not, as it was.
    TRY(edit_space(d, address, [online](space::Space& record) {
        record.online = online;
        return true;
    }));
    if (online) return open_announcing(d, address, OpenMode::background);
    return close(d, address);
}

ordered_json copy_state(std::string_view address, bool pause) {
    ordered_json out = ordered_json::object();
    out["address"] = address;
    out["online"] = !pause;
    return out;
}

Result<void> forget_own(Daemon& d, std::string_view address) {
    // Read before anything is taken down: the folder and the index are needed below, when the
    // record can no longer be looked up.
    const KeptSpace kept = TRY(space(d, address));
    if (kept.record.home) return fail(ErrorKind::conflict, "your home is not something to forget");
    // Taken down before its folder goes, so that no live space is left working on removed files;
    // if it cannot be shut, the folder stays.
    TRY(shut(d, address));
    TRY(remove_space_dir(d, kept.folder));
    d.forget_space_address(kept.record.index);
    drop_tools_for(d, address);
    changed(d, "spaces");
    return {};
}

}  // namespace

Result<ordered_json> pause_here(Daemon& d, std::string_view address, bool pause) {
    if (auto own = space(d, address)) {
        if (own->record.home && pause) return fail(ErrorKind::conflict, std::string(k_home_stays));
        if (own->record.trial) return fail(ErrorKind::conflict, std::string(k_trial_never));
        return switch_own(d, address, !pause);
    }
    const KeptSpace copy = TRY(replica_dir(d, address));
    // A copy of the home refuses resuming as well as pausing, while an own home above refuses only
    // pausing.
    if (copy.record.home) return fail(ErrorKind::conflict, std::string(k_home_stays));
    if (!copy.record.replica) return fail(ErrorKind::not_found, "this device did not join " + std::string(address));
    // Already as asked: it answers without waiting for the exchange turn, and no change is
    // announced.
    if (copy.record.replica->paused == pause) return copy_state(address, pause);
    auto turn = exchange_turn(d.turns(), address)->lock_blocking();
    TRY(edit_space(d, address, [pause](space::Space& record) {
        // The record was read before the turn was taken, so the edit checks again that it is still
        // a copy; returning false leaves it as it is.
        if (!record.replica) return false;
        record.replica->paused = pause;
        return true;
    }));
    if (pause) {
        if (live_space(d, address)) TRY(close(d, address));
    } else {
        TRY(open_replica(d, address));
        touch(d, address);
    }
    changed(d, "joined");
    return copy_state(address, pause);
}

Result<ordered_json> set_online(Daemon& d, std::string_view address, bool online) {
    // Only own spaces are found here, so the address of a copy gets the look-up's error. Unlike
    // `pause_here`, a trial space is refused only when it is to go online.
    const KeptSpace kept = TRY(space(d, address));
    if (kept.record.home && !online) return fail(ErrorKind::conflict, std::string(k_home_stays));
    if (kept.record.trial && online) return fail(ErrorKind::conflict, std::string(k_trial_never));
    return switch_own(d, address, online);
}

Result<void> leave_here(Daemon& d, std::string_view address) {
    if (space(d, address)) return forget_own(d, address);
    auto turn = exchange_turn(d.turns(), address)->lock_blocking();
    bool was_live = false;
    // A missing copy is no error: the list entry and the tools are still dropped, so leaving can
    // be repeated after a try that stopped halfway.
    if (auto copy = replica_dir(d, address)) {
        if (copy->record.home) return fail(ErrorKind::conflict, "home is never left");
        if (live_space(d, address)) {
            TRY(shut(d, address));
            was_live = true;
        }
        // The folder goes before the key: if the removal fails, the space is still in the joined
        // list and leaving can be tried again.
        TRY(remove_space_dir(d, copy->folder));
    }
    (void)unserve_live(d, address);
    TRY(drop_joined(d, address));
    drop_tools_for(d, address);
    if (was_live) changed(d, "spaces");
    changed(d, "joined");
    return {};
}

Result<void> leave(Daemon& d, std::string_view address) {
    // This device comes first: when leaving fails here, no row tells the other devices to forget
    // the space.
    TRY(leave_here(d, address));
    const auto home = home_address(d);
    if (!home || !me_key(d, *home)) return {};  // nowhere to write the rows
    if (auto said = say_left(d, *home, address); !said)
        diag("me", "leaving " + std::string(address) + ": " + said.error().message);
    return {};
}

}  // namespace tarnwick::daemon
