#include "daemon/pointers.hpp"

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows.hpp"
#include "door/live_space.hpp"
#include "substrate/names.hpp"

namespace tarnwick::daemon {

std::optional<ordered_json> public_pointer_of(const keeper::Keeper& record, std::string_view name) {
    const auto found = record.pointers.find(hail::person::fold_name(name));
    if (found == record.pointers.end() || !found->second.public_) return std::nullopt;
    return found->second.shown();
}

ordered_json public_pointers_of(const keeper::Keeper& record) {
    ordered_json out = ordered_json::object();
    for (const auto& [name, pointer] : record.pointers)
        if (pointer.public_) out[name] = pointer.shown();
    return out;
}

std::optional<ordered_json> public_pointer(Daemon& d, std::string_view name) {
    return public_pointer_of(d.keeper(), name);
}

ordered_json public_pointers(Daemon& d) { return public_pointers_of(d.keeper()); }

Result<void> drop_pointer(Daemon& d, std::string_view name) {
    const std::string folded = hail::person::fold_name(name);
    if (!d.keeper().pointers.contains(folded)) return fail(ErrorKind::not_found, "no such pointer");
    TRY(d.change_keeper([&folded](keeper::Keeper& record) { record.pointers.erase(folded); }));
    tell_my_devices(d);
    changed(d, "pointers");
    return {};
}

Result<std::vector<std::pair<std::string, std::string>>> pointer_targets(Daemon& d) {
    std::vector<std::pair<std::string, std::string>> targets;
    d.door_here().live.with([&targets](const DoorHere::LiveMap& map) {
        for (const auto& [address, live] : map) {
            live->space.read([&](const space::Space& record) {
                if (!record.replica && !record.chat && !record.trial) targets.emplace_back(address, record.name);
            });
        }
    });
    return targets;
}

}  // namespace tarnwick::daemon
