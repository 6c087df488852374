// A space's signed record names the doors of the person's other devices
// that serve it; when its door rows change the set of those devices, the
// record is published again at once rather than at the next period.

#include <mutex>
#include <set>
#include <shared_mutex>

#include "daemon/daemon.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/touched.hpp"
#include "daemon/ways/ways.hpp"
#include "substrate/publisher.hpp"

namespace tarnwick::daemon {
namespace {

// Only which devices are listed counts: a door that changes its addresses
// or its rank is picked up by the next periodic publishing.
std::set<std::string> devices_of(const std::vector<hail::Executor>& executors) {
    std::set<std::string> out;
    for (const auto& executor : executors) out.insert(executor.device_pk);
    return out;
}

}  // namespace

Result<void> refresh_others(Daemon& d, std::string_view address) {
    std::shared_ptr<hail::DoorSpec> spec;
    {
        LiveDoors& live = d.live_doors();
        std::lock_guard lock(live.mutex);
        auto found = live.doors.find(address);
        if (found == live.doors.end() || !found->second.spec) return {};  // not published from here
        spec = found->second.spec;
    }
    auto listed = listed_doors(d, address, OwnDoor::left_out);
    {
        std::shared_lock lock(spec->executors->mutex());
        if (devices_of(spec->executors->unlocked()) == devices_of(listed)) return {};
    }
    spec->executors->write(std::move(listed));
    // A failed signature or push leaves the new list for the next one.
    (void)d.publisher().publish(*spec, hail::Door::open);
    return {};
}

}  // namespace tarnwick::daemon
