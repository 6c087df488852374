#pragma once
// The map of live doors: one entry per space this device announces, with
// the door spec (`hail::DoorSpec`) its record is signed from and the task that signs and
// pushes it again. A space counts as announced here exactly while the map
// holds its address.
//
// Any thread. The mutex is held for a look-up, an insert or a removal, and
// by an opening from its signing of the record to its insert (signing is
// local); never while pushing to relays and never across an opening, which
// can reach itself again.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::hail {
struct DoorSpec;
}

namespace tarnwick::daemon {

class Announcer;
class Runtime;

// How announce tasks wait and where they run their blocking steps: the
// runtime's timers and blocking pool, or a test's own clock.
struct Pacer {
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    std::function<void(std::function<void()>)> blocking;

    static Pacer of(Runtime& runtime);
};

struct LiveDoor {
    std::shared_ptr<hail::DoorSpec> spec;
    std::shared_ptr<Announcer> task;
};

struct LiveDoors {
    std::mutex mutex;
    std::map<std::string, LiveDoor, std::less<>> doors;
    // Set by tests; else the runtime of the thread that opens the space.
    std::optional<Pacer> pacer;
};

}  // namespace tarnwick::daemon
