/*
 * Runs work on the io_context's own threads or on one of three separate pools: blocking, owner and
 * door. Tasks mark the thread they run on, and current and on_blocking_pool read those marks back.
 * The constructor starts the io threads; stop ends them first and then the pools.
 */
#include "daemon/runtime.hpp"

#include <algorithm>
#include <thread>

#include "daemon/asio.hpp"
#include "peer/runtime.hpp"

namespace tarnwick::daemon {
namespace {

thread_local Runtime* t_current = nullptr;
// Set by blocking and owner tasks; door tasks leave it alone, so a door thread does not count as
// the blocking pool.
thread_local bool t_blocking = false;

unsigned per_core(unsigned asked) {
    if (asked != 0) return asked;
    // hardware_concurrency may return 0 when the count is not known, which the floor of 2 covers.
    // On 8 cores an unset count gives 8, and the door pool gets max(128, 8) = 128.
    return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned threads, unsigned blocking_threads, unsigned door_threads, unsigned owner_threads)
    : parts_(std::make_unique<Parts>(per_core(blocking_threads),
                                     door_threads != 0 ? door_threads : std::max(128u, per_core(0)),
                                     owner_threads != 0 ? owner_threads : std::max(16u, per_core(0)))) {
    // Without the guard, run would return as soon as the context had no work, and the threads
    // would end.
    parts_->work.emplace(asio::make_work_guard(parts_->io));
    for (unsigned i = 0; i < per_core(threads); ++i)
        parts_->threads.emplace_back([this] {
            t_current = this;
            parts_->io.run();
        });
}

Runtime::~Runtime() { stop(); }

void Runtime::post(std::function<void()> work) { asio::post(parts_->io, std::move(work)); }

void Runtime::blocking(std::function<void()> work) {
    // A pool thread learns which runtime it serves from each task it runs.
    asio::post(parts_->pool, [this, work = std::move(work)] {
        t_current = this;
        t_blocking = true;
        work();
    });
}

void Runtime::owner(std::function<void()> work) {
    asio::post(parts_->owner_pool, [this, work = std::move(work)] {
        t_current = this;
        t_blocking = true;
        work();
    });
}

void Runtime::door(std::function<void()> work) {
    asio::post(parts_->door_pool, [this, work = std::move(work)] {
        t_current = this;
        work();
    });
}

void Runtime::after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
    // The handler holds the timer because destroying a timer cancels its wait; a cancelled wait
    // arrives with an error and the work is not run.
    auto timer = std::make_shared<asio::steady_timer>(parts_->io, delay);
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
        if (!ec) work();
    });
}

Runtime* Runtime::current() { return t_current; }

bool Runtime::on_blocking_pool() { return t_blocking; }

void Runtime::stop() {
    // The guard doubles as the mark that the runtime is up, so the destructor does nothing more
    // after an explicit stop.
    if (!parts_->work) return;
    parts_->work.reset();
    parts_->io.stop();
    for (auto& t : parts_->threads) {
        // Dropped from one of its own tasks, the runtime cannot wait for the
        // thread that drops it.
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }
    parts_->threads.clear();
    parts_->pool.stop();
    parts_->pool.join();
    parts_->door_pool.stop();
    parts_->door_pool.join();
    parts_->owner_pool.stop();
    parts_->owner_pool.join();
}

PeerOn::PeerOn(Runtime& runtime) { peer::run_on(runtime.parts().io, Env::system()); }

PeerOn::~PeerOn() { peer::stop(); }

}  // namespace tarnwick::daemon
