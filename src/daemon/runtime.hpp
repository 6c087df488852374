#pragma once
// The daemon's async runtime: one multi-threaded io_context run by a thread
// per core, and beside it the blocking pool for work that may sleep (file
// hashing, opening stores, outbound HTTP, connection attempts), and the
// door pool for requests other devices send this one's door. Asio stays
// out of this header; code that awaits includes `daemon/asio.hpp`.
//
// The door has threads of its own because the blocking pool's work waits
// on other devices' doors: two devices whose blocking threads all wait on
// each other would answer nothing until their time-outs. The person's own
// requests (the room, the owner API, an agent) have a pool of their own
// too: background work that waits on a device gone away must not keep a
// page from drawing.
//
// Any thread may post to any side. `Runtime::current()` tells code whether
// it runs on one of a runtime's threads (either side), which is how the change
// feed decides whether it may start follow-up tasks. Dropping the runtime
// stops both sides and joins their threads; tasks still queued are dropped.

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick::daemon {

class Runtime {
public:
    // 0 threads: one per core (at least 2), and as many blocking threads;
    // door threads as many, and at least 128 (a door request may wait while
    // the files of others are placed, and files arriving together are
    // placed together: deletions as many as a connection's streams, 100,
    // wait in one batch); owner threads as many, and at least 16 (a browser
    // keeps six requests open at a time, and a few tabs and an agent may
    // each wait on a device).
    explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0, unsigned door_threads = 0,
                     unsigned owner_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `work` on one of the runtime's threads, soon.
    void post(std::function<void()> work);
    // Runs `work` on the blocking pool, soon.
    void blocking(std::function<void()> work);
    // Runs a request of another device's on the door pool, soon.
    void door(std::function<void()> work);
    // Runs the blocking side of one of the person's requests on the owner
    // pool, soon; it counts as the blocking pool for `on_blocking_pool`.
    void owner(std::function<void()> work);
    // Runs `work` on the runtime after `delay`.
    void after(std::chrono::steady_clock::duration delay, std::function<void()> work);

    // The runtime whose thread calls, or null.
    static Runtime* current();
    // Whether the caller runs a task of the blocking pool.
    static bool on_blocking_pool();

    // Stops every side and joins their threads (also done when dropped).
    void stop();

    struct Parts;
    Parts& parts() { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// The peer transport runs on the runtime's threads, over the system's
// clock, while this lives; its blocking jobs (a sign-in over an envelope
// way, an offer back) get threads of their own, since the blocking pool's
// threads are the ones that wait for them; dropping it stops the transport
// (every held connection closed), which must happen before the runtime
// goes. One per process: the transport's maps are process-wide.
class PeerOn {
public:
    explicit PeerOn(Runtime& runtime);
    ~PeerOn();
    PeerOn(const PeerOn&) = delete;
    PeerOn& operator=(const PeerOn&) = delete;
};

}  // namespace tarnwick::daemon
