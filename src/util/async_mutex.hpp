#pragma once
// A mutex whose holder may wait (on the network, the disk, a timer) while
// holding it: per-space turn locks, a store's write lock, the compute lock.
// A std::mutex must never be held across an await; this one is made for it.
//
// Waiting is by continuation, so the type needs no async runtime: `lock`
// runs `then` with the guard at once when the mutex is free, and otherwise
// from whichever thread drops the guard before it, in the order asked
// (first come, first served). Coroutine code resumes itself on its own
// executor from there (`daemon/asio.hpp`). Any thread may call. The mutex
// must outlive its guards and its waiters.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick {

class AsyncMutex {
public:
    // Held while alive; dropping it hands the mutex to the next waiter.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool holds() const { return mutex_ != nullptr; }
        // Gives the mutex up before the guard goes.
        void release() {
            if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    using Then = std::function<void(Guard)>;

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    void lock(Then then) {
        {
            std::lock_guard lock(state_);
            if (held_) {
                waiters_.push_back(std::move(then));
                return;
            }
            held_ = true;
        }
        then(Guard(this));
    }

    // Blocks the calling thread until the mutex is its own: for work on the
    // blocking pool that takes a turn an async task may hold. Never call it
    // on a thread that a holder needs in order to let go.
    Guard lock_blocking() {
        struct Handed {
            std::mutex mutex;
            std::condition_variable ready;
            std::optional<Guard> guard;
        };
        auto handed = std::make_shared<Handed>();
        lock([handed](Guard guard) {
            std::lock_guard held(handed->mutex);
            handed->guard.emplace(std::move(guard));
            handed->ready.notify_one();
        });
        std::unique_lock held(handed->mutex);
        handed->ready.wait(held, [&handed] { return handed->guard.has_value(); });
        return std::move(*handed->guard);
    }
    std::optional<Guard> try_lock() {
        std::lock_guard lock(state_);
        if (held_) return std::nullopt;
        held_ = true;
        return Guard(this);
    }

    bool locked() const {
        std::lock_guard lock(state_);
        return held_;
    }

private:
    void unlock() {
        Then next;
        {
            std::lock_guard lock(state_);
            if (waiters_.empty()) {
                held_ = false;
                return;
            }
            // The mutex passes straight to the next waiter: it stays held,
            // so no newcomer can slip in between.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next(Guard(this));
    }

    mutable std::mutex state_;
    bool held_ = false;
    std::deque<Then> waiters_;
};

// A value that only the holder of its async mutex may touch.
template <class T>
struct AsyncLocked {
    AsyncMutex mutex;
    T value;
};

}  // namespace tarnwick
