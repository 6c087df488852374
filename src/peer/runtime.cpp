// The runtime handed to the area, and the Asio timers it uses when the
// caller gives none: one queue of deadlines under a mutex and one timer on
// a strand for the earliest, so that a wait costs a map entry, and a wait
// cancelled (most are: a request answered in time) is one erase.

#include "peer/runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/held.hpp"
#include "peer/marks.hpp"
#include "peer/race.hpp"

namespace tarnwick::peer {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class AsioTimers : public Timers, public std::enable_shared_from_this<AsioTimers> {
public:
    explicit AsioTimers(asio::io_context& io) : io_(io), strand_(asio::make_strand(io)), timer_(strand_) {}

    Cancel after(std::chrono::milliseconds delay, std::function<void()> fire) override {
        const Key key{Clock::now() + delay, 0};
        Key entered = key;
        bool earliest = false;
        {
            std::lock_guard lock(mutex_);
            entered.id = ++next_id_;
            const auto it = queue_.emplace(entered, std::move(fire)).first;
            earliest = it == queue_.begin();
        }
        if (earliest) asio::post(strand_, [self = shared_from_this()] { self->arm(); });
        return [weak = weak_from_this(), entered] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                self->queue_.erase(entered);
            }
        };
    }

private:
    struct Key {
        Clock::time_point at;
        std::uint64_t id;
        bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
    };

    // On the strand: the timer set for the earliest deadline.
    void arm() {
        Clock::time_point next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            next = queue_.begin()->first.at;
        }
        if (armed_ && armed_at_ <= next) return;
        armed_ = true;
        armed_at_ = next;
        timer_.expires_at(next);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;  // set again for an earlier deadline
            self->armed_ = false;
            self->fire_due();
            self->arm();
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
        }
        for (auto& f : due) asio::post(io_, std::move(f));
    }

    asio::io_context& io_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    bool armed_ = false;  // strand only
    Clock::time_point armed_at_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::map<Key, std::function<void()>> queue_;
};

std::mutex runtime_mutex;
std::shared_ptr<const Runtime> the_runtime;

}  // namespace

void run_on(asio::io_context& io, Env& env, std::shared_ptr<Timers> timers, Blocking blocking) {
    stop();
    auto r = std::make_shared<Runtime>();
    r->io = &io;
    r->env = &env;
    r->timers = timers ? std::move(timers) : std::make_shared<AsioTimers>(io);
    r->blocking = blocking ? std::move(blocking) : [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    std::lock_guard lock(runtime_mutex);
    the_runtime = std::move(r);
}

void stop() {
    {
        std::lock_guard lock(runtime_mutex);
        the_runtime.reset();
    }
    wt::detail::forget_hails();
    wt::detail::forget_held();
    detail::forget_marks();
}

namespace rt {

std::shared_ptr<const Runtime> current() {
    std::lock_guard lock(runtime_mutex);
    return the_runtime;
}

std::chrono::steady_clock::time_point now() {
    const auto r = current();
    return r ? r->env->steady_now() : Env::system().steady_now();
}

std::int64_t age_secs(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - then).count();
}

bool on_runtime_thread() {
    const auto r = current();
    return r && r->io->get_executor().running_in_this_thread();
}

Error not_running() { return Error{ErrorKind::unavailable, "the peer transport is not running"}; }

Error on_own_thread() {
    return Error{ErrorKind::internal, "a blocking peer request was made on a thread of the peer transport's own runtime"};
}

}  // namespace rt
}  // namespace tarnwick::peer
