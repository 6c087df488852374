/*
 * Describes the visits at this device's door as JSON, joining each one with the space it is at,
 * the visitor's tie to the owner and, for the trial space, the preview being looked at. `visiting`
 * first gathers the owner's identities, the trial space's previews and the keeper, and then walks
 * the registry under the lock of the served spaces, so the row log is not read while that lock is
 * held.
 */
#include <mutex>
#include <optional>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "door/endpoint.hpp"
#include "door/live_space.hpp"
#include "door/visitors.hpp"
#include "model/keeper.hpp"
#include "model/row_keys.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_did = "did:dht:";

// The device's address as the keeper names it: every leading "did:dht:"
// taken off.
std::string_view device_key(std::string_view device) {
    while (device.starts_with(k_did)) device.remove_prefix(k_did.size());
    // "did:dht:did:dht:abc" becomes "abc", and a bare key comes back unchanged. The result points
    // into the caller's string, which must outlive it.
    return device;
}

// For a visit of the trial space: who asked for the first of its frames
// that has a preview running, "" when none has.
std::string look_of(const door::Visiting& visit, const std::map<std::string, space::Preview>& running) {
    // The order of the visit's frames decides, not the order of the map.
    for (const std::string& frame : visit.frames)
        if (auto it = running.find(frame); it != running.end()) return it->second.by;
    return "";
}

}  // namespace

std::map<std::string, space::Preview> previews(Daemon& d, std::string_view trial_address) {
    return from_log(d, trial_address, [](const store::Store& rows) {
        std::map<std::string, space::Preview> out;
        for (const store::OpRef& op : rows.list(space::k_preview_rows)) {
            if (!op.value) continue;
            auto preview = space::Preview::parse(*op.value);
            // The rest of the key after the prefix is the session id: `settings/preview/s1` is
            // kept under `s1`.
            if (preview) out.emplace(std::string(op.key.substr(space::k_preview_rows.size())), std::move(*preview));
        }
        return out;
    });
}

json visiting(Daemon& d) {
    const std::vector<std::string> own = owner_dids(d);
    std::optional<std::string> trial_address;
    std::map<std::string, space::Preview> running;
    // Without a trial space the address stays unset, and `look` is null for every visit.
    if (auto kept = trial(d)) {
        trial_address = kept->address;
        running = previews(d, kept->address);
    }
    const keeper::Keeper kept = d.keeper();

    json visits = json::array();
    DoorHere& here = d.door_here();
    if (here.visitors) {
        std::lock_guard served(here.served->mutex);
        for (const door::Visiting& visit : here.visitors->list()) {
            // Parsing the text again gives a `json`, whose keys are sorted, so the fields added
            // below take their places among the visit's own.
            json one = json::parse(visit.to_json().dump());
            // When the address is not served, `space` and `name` are null and the tie is worked
            // out without a member list.
            const auto live = door::space_at(*here.served, visit.address);
            one["space"] = live ? json(live->address) : json(nullptr);
            one["name"] = live ? json(live->space.read([](const space::Space& record) { return record.name; }))
                               : json(nullptr);
            const bool you = visit.did && std::ranges::find(own, *visit.did) != own.end();
            one["you"] = you;
            const door::Tie tie =
                live ? live->access->roster.read([&](const roles::MemberList& roster) { return visit.tie(own, &roster); })
                     : visit.tie(own, nullptr);
            one["tie"] = door::to_string(tie);
            std::optional<std::string> device_name;
            // Only the owner's own devices are looked up in the keeper; for anyone else the name
            // stays null.
            if (you && visit.device) device_name = kept.device_named(device_key(*visit.device));
            one["device_name"] = device_name ? json(*device_name) : json(nullptr);
            // Null means a visit to some other space; an empty string means the trial space with
            // no preview running in the visit's frames.
            one["look"] = trial_address && visit.address == *trial_address ? json(look_of(visit, running))
                                                                            : json(nullptr);
            visits.push_back(std::move(one));
        }
    }
    json out = json::object();
    out["visits"] = std::move(visits);
    return out;
}

}  // namespace tarnwick::daemon
