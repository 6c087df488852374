/*
 * Handles both sides of a connection back. `hail_back` checks cheaply on the caller's thread, then
 * leaves finding ways, getting the key and connecting to a blocking task. `back_door` builds a
 * bundle of hash and callbacks that own what they use, so it can be used after the call returns.
 */
#include "daemon/ways/reversal.hpp"

#include <thread>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/door_ways.hpp"
#include "door/cert.hpp"
#include "peer/reach.hpp"
#include "peer/reversal.hpp"

namespace tarnwick::daemon {

void hail_back(Daemon& d, std::string_view address, std::string_view hash) {
    if (hash.empty()) return;
    Runtime* runtime = Runtime::current();
    if (!runtime) return;  // nothing to hold a connection on
    // Marked before the attempt, so a failed one also uses up the hash's minute. It comes after
    // the runtime check, so a call without a runtime uses up nothing.
    if (!d.caches().called_back.put_new(std::string(hash))) return;  // hailed back within the minute
    // The task holds the daemon weakly, so a queued task does not keep it alive, and copies both
    // views because it can run after the caller's text is gone.
    runtime->blocking([weak = d.me(), address = std::string(address), hash = std::string(hash)] {
        const auto strong = weak.lock();
        if (!strong) return;
        std::vector<std::string> ways;
        for (const auto& entry : ways_in(*strong, address, address)) ways.push_back(entry.way);
        ways = peer::wt::back_ways(ways, hash);
        if (ways.empty()) return;
        auto key = space_cap(*strong, address);
        if (!key) return;
        (void)peer::hold_any(std::move(ways), address, *key, daemon_link(*strong));
    });
}

Result<door::BackDoor> back_door(Daemon& d, std::string_view address) {
    std::optional<door::Door> door;
    if (auto instance = running_door(d)) door = instance->door;
    if (!door) return fail(ErrorKind::unavailable, "no door runs here");
    auto live = live_space(d, address);
    if (!live) return fail(ErrorKind::not_found, std::string(address) + " is not served here");
    door::BackDoor out;
    out.hash = door::hash_text(door->certificate().hash());
    out.prove = [cert = door->certificate()](std::string_view other) { return cert.prove_back(other); };
    // The door is copied and the live space shared, so both last as long as this callback does.
    out.serve = [door = *door, live = std::shared_ptr<const door::LiveSpace>(std::move(live))](
                    net::Session conn, std::function<void()> used) {
        door.serve_back(std::move(conn), live, std::move(used));
    };
    return out;
}

}  // namespace tarnwick::daemon
