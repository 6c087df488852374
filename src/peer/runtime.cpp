// The runtime handed to the area, and the Asio timers it uses when the
// caller gives none: one queue of deadlines under a mutex and one timer on
// a strand for the earliest, so that a wait costs a map entry, and a wait
// cancelled (most are: a request answered in time) is one erase.

#include "peer/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "door/back.hpp"
#include "peer/held.hpp"
#include "peer/marks.hpp"
#include "peer/race.hpp"
#include "peer/reversal.hpp"

namespace tarnwick::peer {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class AsioTimers : public Timers, public std::enable_shared_from_this<AsioTimers> {
public:
    explicit AsioTimers(asio::io_context& io) : io_(io), strand_(asio::make_strand(io)), timer_(strand_) {}

    Cancel after(std::chrono::milliseconds delay, std::function<void()> fire) override {
        Key key{Clock::now() + delay, 0};
        bool sooner = false;
        {
            std::lock_guard lock(mutex_);
            key.id = ++next_id_;
            queue_.emplace(key, std::move(fire));
            // Most waits end later than the one the timer is set for already.
            if (key.at < armed_at_) {
                armed_at_ = key.at;
                sooner = true;
            }
        }
        if (sooner) asio::post(strand_, [self = shared_from_this()] { self->arm(); });
        return [weak = weak_from_this(), key] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->queue_.erase(key);
            }
        };
    }

private:
    struct Key {
        Clock::time_point at;
        std::uint64_t id;
        bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
    };

    // On the strand: the timer set for `armed_at_` (a wait cancelled since
    // costs one early wake-up that finds nothing due).
    void arm() {
        Clock::time_point at;
        {
            std::lock_guard lock(mutex_);
            at = armed_at_;
        }
        if (at == Clock::time_point::max()) return;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->fire_due();  // else set again for a sooner wait
        });
    }

    void fire_due() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            while (!queue_.empty() && queue_.begin()->first.at <= now) {
                due.push_back(std::move(queue_.begin()->second));
                queue_.erase(queue_.begin());
            }
            armed_at_ = queue_.empty() ? Clock::time_point::max() : queue_.begin()->first.at;
        }
        for (auto& f : due) asio::post(io_, std::move(f));
        arm();
    }

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;  // strand only
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<Key, std::function<void()>> queue_;
    Clock::time_point armed_at_ = Clock::time_point::max();  // what the timer is (being) set for
};

// Jobs of the default blocking runner, each on a thread of its own. `stop`
// waits for them: a job's last hold on a connection must go while the
// io_context that the connection's strands live on is still there.
struct Strays {
    std::mutex mutex;
    std::condition_variable done;
    int live = 0;
};
Strays strays;

void run_stray(std::function<void()> job) {
    {
        std::lock_guard lock(strays.mutex);
        ++strays.live;
    }
    std::thread([job = std::move(job)]() mutable {
        job();
        job = nullptr;  // what it holds goes before the count says so
        std::lock_guard lock(strays.mutex);
        if (--strays.live == 0) strays.done.notify_all();
    }).detach();
}

void wait_for_strays() {
    std::unique_lock lock(strays.mutex);
    strays.done.wait(lock, [] { return strays.live == 0; });
}

std::mutex runtime_mutex;
std::shared_ptr<const Runtime> the_runtime;
// The runtime's clock, read without the lock: every request reads it.
std::atomic<Env*> the_clock{nullptr};

}  // namespace

void run_on(asio::io_context& io, Env& env, std::shared_ptr<Timers> timers, Blocking blocking) {
    stop();
    auto r = std::make_shared<Runtime>();
    r->io = &io;
    r->env = &env;
    r->timers = timers ? std::move(timers) : std::make_shared<AsioTimers>(io);
    r->blocking = blocking ? std::move(blocking) : Blocking(&run_stray);
    {
        std::lock_guard lock(runtime_mutex);
        the_clock = r->env;
        the_runtime = std::move(r);
    }
    // Connections another door offers back are kept while this runs.
    door::set_take_back(&wt::take_back);
}

void stop() {
    door::set_take_back(nullptr);
    {
        std::lock_guard lock(runtime_mutex);
        the_runtime.reset();
        the_clock = nullptr;
    }
    wt::detail::forget_hails();
    wt::detail::forget_held();
    detail::forget_marks();
    wait_for_strays();
}

bool run_blocking(std::function<void()> job) {
    const auto r = rt::current();
    if (!r) return false;
    r->blocking(std::move(job));
    return true;
}

namespace rt {

std::shared_ptr<const Runtime> current() {
    std::lock_guard lock(runtime_mutex);
    return the_runtime;
}

std::chrono::steady_clock::time_point now() {
    Env* env = the_clock.load();
    return env != nullptr ? env->steady_now() : Env::system().steady_now();
}

std::int64_t age_secs(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - then).count();
}

bool on_runtime_thread() {
    const auto r = current();
    return r && on_thread_of(*r);
}

bool on_thread_of(const Runtime& runtime) { return runtime.io->get_executor().running_in_this_thread(); }

Error not_running() { return Error{ErrorKind::unavailable, "the peer transport is not running"}; }

Error on_own_thread() {
    return Error{ErrorKind::internal, "a blocking peer request was made on a thread of the peer transport's own runtime"};
}

}  // namespace rt
}  // namespace tarnwick::peer
