#pragma once
// The daemon's async runtime: one multi-threaded io_context run by a thread
// per core, and beside it the blocking pool for work that may sleep (file
// hashing, opening stores, outbound HTTP, connection attempts). Asio stays
// out of this header; code that awaits includes `daemon/asio.hpp`.
//
// Any thread may post to either side. `Runtime::current()` tells code whether
// it runs on one of a runtime's threads (either side), which is how the change
// feed decides whether it may start follow-up tasks. Dropping the runtime
// stops both sides and joins their threads; tasks still queued are dropped.

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick::daemon {

class Runtime {
public:
    // 0 threads: one per core (at least 2), and as many blocking threads.
    explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `work` on one of the runtime's threads, soon.
    void post(std::function<void()> work);
    // Runs `work` on the blocking pool, soon.
    void blocking(std::function<void()> work);
    // Runs `work` on the runtime after `delay`.
    void after(std::chrono::steady_clock::duration delay, std::function<void()> work);

    // The runtime whose thread calls, or null.
    static Runtime* current();

    // Stops both sides and joins their threads (also done when dropped).
    void stop();

    struct Parts;
    Parts& parts() { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// The peer transport runs on the runtime's threads and blocking pool, over
// the system's clock, while this lives; dropping it stops the transport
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
