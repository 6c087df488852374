#pragma once
// Owner requests that came through the door, run through the local router
// in-process: the door builds the request and its principal, this turns
// it into the router's request, waits for the answer and collects its
// body (at most 256 MiB). The program hands the callable to the daemon at
// start; it holds the router weakly, so that the daemon never keeps the
// router (which holds the daemon) alive.
//
// The callable blocks its caller until the router answers: call it from
// the door's blocking pool, never from a thread the router answers on.
// Those door threads come from the same pool the router's blocking work
// goes to, so a burst of owner requests could hold every thread of it
// while the work they wait for queues behind them. Each callable therefore
// has threads of its own (`ThroughPool`), and the site's blocking side
// (`through_blocking`) sends the work an owner request of the door starts
// there. Only the thread-local mark of the pool is read on the way; no
// lock is held while the router runs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "door/keeper_asks.hpp"
#include "util/result.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

class Site;

inline constexpr std::size_t k_through_body_limit = 268'435'456;

using OwnerRouter = std::function<Result<door::OwnerAnswer>(const door::OwnerAsk&)>;

// The router's request for an owner request of the door.
Request owner_request(const door::OwnerAsk& ask);
// The answer the door gives for the router's response: its status, its
// content type when all of it is visible ASCII or tab (else "text/plain"),
// and its body, collected up to the limit; 500 with the error's text when
// the body cannot be collected.
door::OwnerAnswer collected(Response response, std::size_t limit = k_through_body_limit);

// Threads that run the router's blocking work for owner requests of the
// door. Work posted runs in order of posting on any of its threads; the
// destructor lets what was posted run, then joins.
class ThroughPool {
public:
    explicit ThroughPool(std::size_t threads);
    ~ThroughPool();
    ThroughPool(const ThroughPool&) = delete;
    ThroughPool& operator=(const ThroughPool&) = delete;

    void post(std::function<void()> work);
    // The pool whose owner request this thread serves now, or null.
    static ThroughPool* current();

    // Marks this thread as serving an owner request of the pool's callable
    // for the mark's lifetime.
    class Serving {
    public:
        explicit Serving(ThroughPool& pool);
        ~Serving();
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        ThroughPool* before_;
    };

private:
    // Shared with the threads, so that a pool let go of by its own work
    // does not pull the state from under that thread.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;  // under mutex
        bool stopping = false;                    // under mutex
    };
    static void run(ThroughPool* self, std::shared_ptr<State> state);
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<std::thread> threads_;
};

inline constexpr std::size_t k_through_threads = 4;

// The site's blocking side: work started while an owner request of the
// door is served goes to that request's pool; any other to `shared` (in
// place when empty).
Blocking through_blocking(Blocking shared);

OwnerRouter door_through(std::weak_ptr<const Site> site, std::size_t threads = k_through_threads);

}  // namespace tarnwick::web
