#pragma once
// The runtime's Asio side, for the few translation units that await: the
// io_context, the blocking pool and the adapters that turn our own
// continuation-based types (async mutex, wake-up) and blocking work into
// awaitables. Private to the daemon and the program; never included by a
// header other than this one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/runtime.hpp"
#include "util/async_mutex.hpp"
#include "util/notify.hpp"

namespace tarnwick::daemon {

namespace asio = boost::asio;

struct Runtime::Parts {
    asio::io_context io;
    asio::thread_pool pool;
    asio::thread_pool door_pool;
    asio::thread_pool owner_pool;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    Parts(unsigned blocking_threads, unsigned door_threads, unsigned owner_threads)
        : pool(blocking_threads), door_pool(door_threads), owner_pool(owner_threads) {}
};

inline asio::io_context& io_of(Runtime& runtime) { return runtime.parts().io; }

// Resumes the awaiting coroutine on its own executor once `start` calls the
// handler it is given (from any thread, exactly once).
template <class T, class Start>
asio::awaitable<T> resume_when(Start start) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
        [start = std::move(start), executor](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start([shared, executor](T value) mutable {
                asio::post(executor, [shared, value = std::move(value)]() mutable {
                    (*shared)(std::move(value));
                });
            });
        },
        asio::use_awaitable);
}

// Holds the mutex from the resumption on.
inline asio::awaitable<AsyncMutex::Guard> co_lock(AsyncMutex& mutex) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(AsyncMutex::Guard)>(
        [&mutex, executor](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            mutex.lock([shared, executor](AsyncMutex::Guard guard) {
                asio::post(executor, [shared, guard = std::move(guard)]() mutable { (*shared)(std::move(guard)); });
            });
        },
        asio::use_awaitable);
}

// Waits for a wake-up.
inline asio::awaitable<void> co_wait(Notify& notify) {
    co_await resume_when<bool>([&notify](auto done) { notify.wait([done]() mutable { done(true); }); });
}

// Runs `work` on the blocking pool and resumes with its result.
template <class Work>
auto co_blocking(Runtime& runtime, Work work) -> asio::awaitable<std::invoke_result_t<Work>> {
    using R = std::invoke_result_t<Work>;
    co_return co_await resume_when<R>([&runtime, work = std::move(work)](auto done) mutable {
        runtime.blocking([work = std::move(work), done]() mutable { done(work()); });
    });
}

inline asio::awaitable<void> co_sleep(std::chrono::steady_clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tarnwick::daemon
