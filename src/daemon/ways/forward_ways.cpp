/*
 * Turns the doors of a space into plain lists of ways, grouped by device or filtered by one
 * person's device ids.
 */
#include "daemon/ways/forward_ways.hpp"

#include "daemon/ways/door_ways.hpp"
#include "peer/locators.hpp"

namespace tarnwick::daemon {

std::vector<std::vector<std::string>> doors_per_device(Daemon& d, std::string_view space) {
    return peer::by_device(doors_of(d, space));
}

std::vector<std::string> linker_ways(Daemon& d, std::string_view space, std::string_view did,
                                     std::string_view device) {
    const std::string prefix = std::string(did) + "#";
    std::vector<std::string> out;
    for (auto& entry : ways_in(d, space, space)) {
        const std::string_view id = entry.device_id;
        if (!id.starts_with(prefix)) continue;
        const std::string_view name = id.substr(prefix.size());
        // For did "did:dht:abc" and an empty device, "did:dht:abc#laptop" is kept, while
        // "did:dht:abc#" and "did:dht:abc#laptop/x" are dropped; with device "laptop" the first
        // alone matches.
        const bool kept = device.empty() ? !name.empty() && name.find('/') == std::string_view::npos : name == device;
        if (kept) out.push_back(std::move(entry.way));
    }
    return out;
}

}  // namespace tarnwick::daemon
