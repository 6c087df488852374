#pragma once
// The runtime the peer transport runs its asynchronous work on. Asio has no
// ambient runtime and the daemon's sits above this area, so the io_context
// (and the clock and the timers) are handed here once: the hails, request
// streams, the way race and the idle watchers run on its threads, and the
// blocking entry points wait on their caller's thread for what they started
// there. A call that would wait from one of the io_context's own threads is
// refused, since it would wait on the thread that must answer it.
//
// The process-wide maps of the transport (held connections, marks, hails)
// belong to the runtime: `stop` closes and forgets them. Any thread; the
// runtime is swapped under its own mutex, never held across a wait.

#include <chrono>
#include <functional>
#include <memory>

#include "util/env.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::peer {

// The area's waits. Tests put timers in place that fire when the test
// moves its clock, so that every time limit is tested at its boundary.
class Timers {
public:
    using Cancel = std::function<void()>;
    virtual ~Timers() = default;
    // Runs `fire` on a thread of the runtime once `delay` has passed on the
    // Env's steady clock, unless cancelled first; never inside this call.
    // Cancelling after it fired does nothing.
    virtual Cancel after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
};

// Runs a job that may block (an envelope sign-in) off the runtime's threads.
using Blocking = std::function<void(std::function<void()> job)>;

struct Runtime {
    boost::asio::io_context* io = nullptr;
    Env* env = nullptr;
    std::shared_ptr<Timers> timers;
    Blocking blocking;
};

// Hands the area its runtime. Without timers, Asio timers on the io_context
// over the steady clock (then `env` should be the system's); without a
// blocking runner, a job gets a short-lived thread of its own, which `stop`
// waits for. A second call stops the first runtime's work first, as `stop`
// does.
void run_on(boost::asio::io_context& io, Env& env = Env::system(), std::shared_ptr<Timers> timers = nullptr,
            Blocking blocking = nullptr);

// Closes every held connection, forgets every mark, hail and warm space,
// detaches the runtime (later requests fail until `run_on` again) and waits
// for the jobs of the default blocking runner to end. Call it before the
// io_context goes, never from such a job.
void stop();

// Runs a job that waits on other doors on the area's runner for blocking
// jobs (threads of the transport's own, which `stop` waits for); false,
// without running it, while the area is not running.
bool run_blocking(std::function<void()> job);

// For this area's own files.
namespace rt {

// The runtime, or none when the area is not running.
std::shared_ptr<const Runtime> current();
// The steady clock of the runtime's Env (the system's when not running).
std::chrono::steady_clock::time_point now();
// Whole seconds from `then` to now.
std::int64_t age_secs(std::chrono::steady_clock::time_point then);
// Whether the calling thread is one of the runtime's io_context threads.
bool on_runtime_thread();
bool on_thread_of(const Runtime& runtime);
// The error of a call made while the area is not running.
Error not_running();
// The error of a blocking call made on a thread of the runtime.
Error on_own_thread();

}  // namespace rt
}  // namespace tarnwick::peer
