#include "daemon/sync/loop.hpp"

#include <utility>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/loops.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/pass.hpp"
#include "daemon/sync/push.hpp"
#include "daemon/sync/turns.hpp"
#include "daemon/sync/watch.hpp"
#include "daemon/sync/ways.hpp"
#include "daemon/tasks.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "model/row_keys.hpp"
#include "peer/marks.hpp"
#include "peer/reach.hpp"
#include "util/log.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::daemon {

bool woke_between(std::uint64_t prev, std::uint64_t now) {
    const std::uint64_t gap = now > prev ? now - prev : 0;
    return prev != 0 && gap >= k_wake_gap_secs;
}

TickSteps tick_steps() {
    return TickSteps{[](Daemon& d) { hold_own_doors(d); }, [](Daemon& d) { sync_pass(d); },
                     [](Daemon& d) { push_owed(d); }};
}

void sync_tick(Daemon& d, const TickSteps& steps) {
    steps.hold_own_doors(d);
    const std::uint64_t now = d.env().now_ms() / 1000;
    const std::uint64_t prev = d.turns().last_tick.exchange(now);
    if (woke_between(prev, now)) forget_levels(d);
    steps.sync_pass(d);
    steps.push_owed(d);
    // Stored again at the end, so that the next gap is the idle time
    // between ticks and a long pass never looks like a sleep.
    d.turns().last_tick.store(d.env().now_ms() / 1000);
}

void sync_tick(Daemon& d) { sync_tick(d, tick_steps()); }

void OneAtATime::beat(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            again_ = true;
            return;
        }
        running_ = true;
    }
    run(std::move(job));
}

void OneAtATime::run(std::function<void()> job) {
    // A running job holds the gate, which its loop may drop meanwhile.
    start_([self = shared_from_this(), job = std::move(job)]() mutable {
        job();
        bool again = false;
        {
            std::lock_guard lock(self->mutex_);
            again = std::exchange(self->again_, false);
            self->running_ = again;
        }
        if (again) self->run(std::move(job));
    });
}

// ---- holding lines to own doors ----

void hold_own_doors(Daemon& d) {
    Runtime* runtime = Runtime::current();
    hold_own_doors(
        d,
        [link = daemon_link(d)](std::vector<std::string> ways, std::string address, hail::CapabilityKey key) {
            return peer::hold_any(std::move(ways), std::move(address), std::move(key), link).has_value();
        },
        [runtime](std::function<void()> job) {
            if (runtime != nullptr) runtime->blocking(std::move(job));
        });
}

void hold_own_doors(Daemon& d, const HoldLine& hold, const StartJob& start) {
    const auto home = home_address(d);
    if (!home) return;
    peer::keep_always(*home);
    auto key = space_cap(d, *home);
    if (!key) return;
    const auto devices = doors_by_device(mine(d, ways_in(d, *home, *home)));
    // Devices that stopped serving the home leave without a notice.
    d.caches().answered.with([&](std::map<std::string, bool>& reach) {
        std::erase_if(reach, [&](const auto& entry) { return !devices.contains(entry.first); });
    });
    for (const auto& [device, ways] : devices) {
        start([hold, ways, address = *home, key = *key, device, strong = d.arc()]() mutable {
            const bool answered = hold(std::move(ways), address, std::move(key));
            if (strong) note_reach(*strong, device, answered);
        });
    }
}

// ---- door rows ----

void announce_doors(Daemon& d) {
    // Each space's record is at hand in the live map, so whether a copy is
    // kept on demand is read there rather than looked up on disk.
    std::vector<std::pair<std::string, bool>> served;
    d.door_here().live.with([&](const DoorHere::LiveMap& live) {
        served.reserve(live.size());
        for (const auto& [address, space] : live)
            served.emplace_back(address, space->space.read([&](const space::Space& record) {
                return record.replica.has_value();
            }));
    });
    const DoorAnnouncer as = DoorAnnouncer::of(d);
    for (const auto& [address, copy] : served) {
        // Only rows that stand are kept current; a deleted one stays deleted.
        if (!has_door_row(d, address)) continue;
        const bool kept_on_demand = copy && on_demand(d, address);
        if (auto done = announce_door(d, address, kept_on_demand, as); !done)
            diag(address, "door row: " + done.error().message);
    }
}

// ---- the loop ----

Result<void> start_sync_loop(const std::shared_ptr<Daemon>& d) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr || !d) return fail(ErrorKind::internal, "the sync loop starts on the daemon's runtime");
    auto ticks = std::make_shared<OneAtATime>([runtime](std::function<void()> job) { runtime->blocking(std::move(job)); });
    // Under test mode `TARNWICK1_TEST_TICK_SECS` moves the first tick and
    // the period, so that a test can tell what the tick found from what a
    // watched folder started.
    const auto tick = test_seconds(vault::is_test_mode(), env_text("TARNWICK1_TEST_TICK_SECS"));
    every(d, tick.value_or(k_tick_first), tick.value_or(k_tick_period), [ticks](Daemon& daemon) {
        ticks->beat([weak = daemon.me()] {
            if (const auto strong = weak.lock()) sync_tick(*strong);
        });
    });
    auto doors = std::make_shared<OneAtATime>([runtime](std::function<void()> job) { runtime->blocking(std::move(job)); });
    every(d, k_tick_first, k_tick_period, [doors](Daemon& daemon) {
        doors->beat([weak = daemon.me()] {
            if (const auto strong = weak.lock()) announce_doors(*strong);
        });
    });
    // Between ticks, a person's edits are seen as they are made.
    start_watch(*d);
    return {};
}

}  // namespace tarnwick::daemon
