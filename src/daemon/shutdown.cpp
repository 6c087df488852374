#include "daemon/shutdown.hpp"

#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/closing.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/live_links.hpp"
#include "daemon/people/people.hpp"
#include "daemon/published/published.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/spaces/spaces.hpp"
#include "substrate/publisher.hpp"
#include "door/live_space.hpp"
#include "daemon/sync/sync.hpp"
#include "util/async_mutex.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// Takes each exchange turn of the snapshot in turn and lets it go at once,
// until `limit` has passed: an exchange that runs now ends first, and one
// that starts later is refused by the stopping mark.
void let_exchanges_finish(Daemon& d, Clock::duration limit) {
    std::vector<std::shared_ptr<AsyncMutex>> turns;
    d.turns().exchange_turns.with([&turns](const Turns::TurnMap& map) {
        for (const auto& [space, turn] : map) turns.push_back(turn);
    });
    const auto deadline = Clock::now() + limit;
    for (const auto& turn : turns) {
        // Shared with the callback, which may run after the deadline.
        struct Taken {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        auto taken = std::make_shared<Taken>();
        turn->lock([taken](AsyncMutex::Guard guard) {
            guard.release();
            std::lock_guard lock(taken->mutex);
            taken->done = true;
            taken->cv.notify_all();
        });
        std::unique_lock lock(taken->mutex);
        if (!taken->cv.wait_until(lock, deadline, [&taken] { return taken->done; })) return;
    }
}

// Step 4: the copies of other people's spaces served here leave the live
// map, with the signs that say their door here is closed.
void take_down_replicas(Daemon& d, std::vector<hail::SignedPacket>& signs) {
    std::vector<std::string> replicas;
    d.door_here().live.with([&replicas](const DoorHere::LiveMap& map) {
        for (const auto& [address, live] : map)
            if (live->space.read([](const space::Space& record) { return record.replica.has_value(); }))
                replicas.push_back(address);
    });
    for (const auto& address : replicas) {
        auto closed = closing_signs(d, address, nullptr);
        if (closed) signs.insert(signs.end(), closed->begin(), closed->end());
        else diag("daemon", address + ": " + closed.error().message);
        (void)unserve_live(d, address);
    }
}

// Step 5: every door announced here is closed: its task ended, its record
// signed closed (but a chat's, never published) with the closed signs of
// its published frames, and the space taken out of the live map. The
// reflector link ends with the door's instance. Answers the number
// of doors, said before they close.
std::vector<hail::SignedPacket> close_doors(Daemon& d, std::size_t& doors) {
    std::vector<hail::SignedPacket> signs;
    take_down_replicas(d, signs);
    // The map is taken out under its lock and closed after it: closing a
    // door's frames takes the space's publish turn, under which a run of
    // its published things may be waiting for this lock.
    LiveDoors& live = d.live_doors();
    decltype(live.doors) taken;
    {
        std::lock_guard lock(live.mutex);
        taken = std::exchange(live.doors, {});
    }
    doors = taken.size();
    if (doors > 0) std::cout << closing_line(d.profile_name(), doors) << std::endl;
    for (auto& [address, door] : taken) {
        door.task->abort();
        auto kept = space_any(d, address);
        if (!(kept && kept->record.chat)) {
            if (auto closed = d.publisher().store(*door.spec, hail::Door::closed)) signs.push_back(std::move(*closed));
            else diag("daemon", "sign for " + address + ": " + closed.error().message);
        }
        if (auto closing = closing_signs(d, address, nullptr))
            signs.insert(signs.end(), closing->begin(), closing->end());
        else
            diag("daemon", address + ": " + closing.error().message);
        (void)unserve_live(d, address);
    }
    return signs;
}

// The three branches of the last wait, together: the pushes of what was not
// handed off, the local tidy-up and the goodbye to contacts. Answers the
// number of pushes still running at their limit.
std::size_t push_and_tidy(Daemon& d, std::vector<hail::SignedPacket> signs, const ShutdownLimits& limits) {
    auto unpushed = std::make_shared<std::promise<std::size_t>>();
    auto counted = unpushed->get_future();
    push_signs(d, std::move(signs), limits.pushes, [unpushed](std::size_t k) { unpushed->set_value(k); });
    // The goodbye runs beside the pushes on a thread of its own, holding
    // the daemon until its last telling in flight ends; past its limit no
    // further telling starts.
    auto said = std::make_shared<std::promise<void>>();
    auto goodbye_done = said->get_future();
    auto cut = std::make_shared<std::atomic<bool>>(false);
    if (auto held = d.me().lock()) {
        std::thread([held, cut, said] {
            say_goodbye(*held, cut);
            said->set_value();
        }).detach();
        if (goodbye_done.wait_for(limits.goodbye) != std::future_status::ready) cut->store(true);
    }
    // The frame arbiter is told goodbye and let go of; its process ends
    // with the last holder. The router is asked to drop the mapping it
    // forwards (a second at most). The previews end first, while the
    // arbiter can still stop their code.
    end_previews(d);
    d.arbiter_slot().shutdown();
    remove_held(d);
    return counted.get();
}

}  // namespace

std::string closing_line(std::string_view profile, std::size_t doors) {
    return std::string(profile) + ": closing " + console::accent(std::to_string(doors)) + " door" +
           (doors == 1 ? "" : "s") + "\xE2\x80\xA6";
}

std::string closed_line(std::string_view profile, std::size_t doors, std::size_t unpushed) {
    std::string line = std::string(profile) + ": " + console::accent(std::to_string(doors)) + " door" +
                       (doors == 1 ? "" : "s") + " now closed";
    if (unpushed == 0) line += " " + console::ok("\xE2\x9C\x93");
    return line;
}

void shutdown(Daemon& d, const ShutdownLimits& limits) {
    d.stopping.store(true);
    let_exchanges_finish(d, limits.exchanges);
    // While the reflector link still stands: it closes with the doors.
    livelink_close_all(d);
    std::size_t doors = 0;
    std::vector<hail::SignedPacket> signs = close_doors(d, doors);
    // This computer's record says its door is closed, with the spaces'.
    if (auto closed = closed_device_record(d)) signs.push_back(std::move(*closed));
    const std::string profile = d.profile_name();
    if (hand_off_signs(d, signs)) signs.clear();
    const std::size_t unpushed = push_and_tidy(d, std::move(signs), limits);
    if (unpushed > 0)
        diag("daemon", std::to_string(unpushed) + " closed sign(s) did not reach a relay within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.pushes).count()) +
                           "s");
    withdraw_door(d);  // the door's tasks stop and the instance goes
    if (doors > 0) std::cout << closed_line(profile, doors, unpushed) << std::endl;
    std::lock_guard lock(d.vault_lock());
    d.vault().close();
}

}  // namespace tarnwick::daemon
