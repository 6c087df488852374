// The network watch, the public direct way and the republish of every
// record that says how this device is reached.

#include <algorithm>
#include <atomic>

#include "daemon/door_here.hpp"
#include "daemon/daemon.hpp"
#include "daemon/published/published.hpp"
#include "daemon/published/published.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"

namespace tarnwick::daemon {
namespace {

// The near ways of a port and addresses: the direct ways without the
// loopback one.
std::vector<std::string> near_ways(std::uint16_t port, const Seen& seen) {
    std::vector<std::string> ways = direct_addrs(port, seen.lan, seen.v6);
    if (!ways.empty()) ways.erase(ways.begin());
    return ways;
}

// One network watch: it ends when stopped or when the daemon is gone.
struct Watching {
    std::weak_ptr<Daemon> daemon;
    Runtime* runtime = nullptr;
    std::atomic<bool> stopped{false};
    Watch watch;  // touched by one tick at a time
};

void watch_round(const std::shared_ptr<Watching>& watching) {
    if (watching->stopped.load()) return;
    watching->runtime->after(k_watch_tick, [watching] {
        watching->runtime->blocking([watching] {
            if (watching->stopped.load()) return;
            const Seen now = seen_now();
            {
                const auto d = watching->daemon.lock();
                if (!d) return;
                network_tick(*d, watching->watch, now);
            }  // no strong handle while sleeping
            watch_round(watching);
        });
    });
}

}  // namespace

bool every_spec(hail::DoorSpec&) { return true; }

std::vector<std::string> republish_all(Daemon& d, const SpecStep& step) {
    std::vector<std::pair<std::string, std::shared_ptr<hail::DoorSpec>>> doors;
    {
        LiveDoors& live = d.live_doors();
        std::lock_guard lock(live.mutex);
        for (const auto& [address, door] : live.doors) doors.emplace_back(address, door.spec);
    }
    std::vector<std::string> went;
    hail::Publisher& publisher = d.publisher();
    for (auto& [address, spec] : doors) {
        if (!spec || !step(*spec)) continue;
        // Failures of background republishing are dropped: the next
        // change or period signs again.
        if (auto packet = publisher.store_with(*spec, hail::Door::open, hail::Own::first))
            (void)publisher.push_among(publisher.relays(), *packet, hail::NewerHeld::counts);
        apply_published(d, address, Force::yes);
        went.push_back(address);
    }
    (void)publish_device_record(d);
    return went;
}

void set_direct(Daemon& d, Instance& instance, std::string_view way, bool on) {
    instance.direct->update([&](std::vector<std::string>& list) {
        std::erase(list, way);
        if (on) list.insert(list.begin(), std::string(way));
    });
    (void)republish_all(d, every_spec);
}

Seen seen_now() { return Seen{lan_ip(), global_v6()}; }

std::uint64_t watch_gap(Watch& watch, std::uint64_t now_ms) {
    const std::uint64_t gap = now_ms > watch.noted_ms ? now_ms - watch.noted_ms : 0;
    watch.noted_ms = now_ms;
    return gap;
}

void network_tick(Daemon& d, Watch& watch, const Seen& now) {
    const std::uint64_t at = d.env().now_ms();
    const std::uint64_t gap = watch_gap(watch, at);
    if (now == watch.seen) {
        // A clock before the epoch reads 0 and tells of no wake.
        if (at != 0 && gap >= k_wake_gap_ms)
            if (const auto instance = running_door(d)) instance->reach_again();
        return;
    }
    moved(d, watch.seen, now);
    watch.seen = now;
}

void moved(Daemon& d, const Seen& was, const Seen& now) {
    const auto instance = running_door(d);
    if (!instance) return;
    instance->reach_again();
    const std::uint16_t port = instance->port();
    const std::vector<std::string> old_ways = near_ways(port, was);
    const std::vector<std::string> new_ways = near_ways(port, now);
    const bool changed =
        instance->direct->update([&](std::vector<std::string>& list) { return readdress(list, old_ways, new_ways); });
    if (!changed) return;
    (void)republish_all(d, every_spec);
    announce_doors(d);
    forget_levels(d);
}

void keep_network(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance) {
    auto watching = std::make_shared<Watching>();
    watching->daemon = d.me();
    watching->runtime = &runtime;
    watching->watch = Watch{seen_now(), d.env().now_ms()};
    instance->add_task([watching] { watching->stopped.store(true); });
    watch_round(watching);
}

}  // namespace tarnwick::daemon
