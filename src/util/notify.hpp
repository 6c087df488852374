#pragma once
// A wake-up that one side gives and another waits for: the daemon's stop
// notification, the wake of a settled claim. A wake given while nobody waits
// is kept (one at most) for the next waiter, so a wake is never lost
// between a check and a wait.
//
// Waiting is by continuation (`wait`), called from the waking thread, or by
// blocking a thread (`wait_for`). Any thread may call; the internal
// std::mutex is never held while a continuation runs.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnwick {

class Notify {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Wakes the first waiter, or keeps the wake for the next one.
    void notify_one() {
        std::function<void()> then;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                permit_ = true;
                ready_.notify_one();
                return;
            }
            then = std::move(waiters_.front());
            waiters_.pop_front();
        }
        then();
    }

    // Wakes every waiter now; keeps nothing for later ones.
    void notify_waiters() {
        std::deque<std::function<void()>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(waiters_);
            ++generation_;
        }
        ready_.notify_all();
        for (auto& then : all) then();
    }

    void wait(std::function<void()> then) {
        {
            std::lock_guard lock(mutex_);
            if (!permit_) {
                waiters_.push_back(std::move(then));
                return;
            }
            permit_ = false;
        }
        then();
    }

    // Blocks until woken or the time is up; true when woken.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        const auto generation = generation_;
        const bool woken = ready_.wait_for(lock, timeout, [&] { return permit_ || generation_ != generation; });
        if (woken && permit_) permit_ = false;
        return woken;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool permit_ = false;
    unsigned long generation_ = 0;
    std::deque<std::function<void()>> waiters_;
};

}  // namespace tarnwick
