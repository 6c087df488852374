// The lookups of the live map that other areas of the daemon use.

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"

namespace tarnwick::daemon {

Result<std::shared_ptr<door::LiveSpace>> live_space(Daemon& d, std::string_view address) {
    return d.door_here().live.with([address](const DoorHere::LiveMap& map) -> std::shared_ptr<door::LiveSpace> {
        auto it = map.find(address);
        return it == map.end() ? nullptr : it->second;
    });
}

Result<std::vector<std::shared_ptr<door::LiveSpace>>> own_live_spaces(Daemon& d) {
    std::vector<std::shared_ptr<door::LiveSpace>> all;
    d.door_here().live.with([&all](const DoorHere::LiveMap& map) {
        for (const auto& [address, live] : map) all.push_back(live);
    });
    // Each record's lock is taken with the map's released.
    std::erase_if(all, [](const auto& live) {
        return live->space.read([](const space::Space& record) { return record.tier != space::Tier::own; });
    });
    return all;
}

Result<void> push_page_message(const std::shared_ptr<door::LiveSpace>& space, std::string_view message) {
    if (!space) return {};
    auto rows = space->rows->lock();
    rows->push_from("daemon", message, std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
