#pragma once
// Small pieces for the area's callback flows: a completion that only the
// first of several racers delivers (an answer or its time limit), and waits
// on the runtime's timers. Internal to src/peer. Any thread; one mutex per
// completion, never held while a callback runs.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "peer/runtime.hpp"

namespace tarnwick::peer::flow {

template <class T>
class Once {
public:
    explicit Once(std::function<void(T)> done) : done_(std::move(done)) {}

    // Delivers `value` when nothing was delivered yet; false when too late.
    // The wait set with `bound` is cancelled first.
    bool settle(T value) {
        std::function<void(T)> done;
        Timers::Cancel cancel;
        {
            std::lock_guard lock(mutex_);
            if (settled_) return false;
            settled_ = true;
            done = std::move(done_);
            cancel = std::move(cancel_);
        }
        if (cancel) cancel();
        done(std::move(value));
        return true;
    }
    bool settled() const {
        std::lock_guard lock(mutex_);
        return settled_;
    }
    // The wait that bounds this completion; cancelled at once when late.
    void bound(Timers::Cancel cancel) {
        {
            std::lock_guard lock(mutex_);
            if (!settled_) {
                cancel_ = std::move(cancel);
                return;
            }
        }
        if (cancel) cancel();
    }

private:
    mutable std::mutex mutex_;
    bool settled_ = false;
    std::function<void(T)> done_;
    Timers::Cancel cancel_;
};

// Bounds a completion in time: after `limit`, `late()` is delivered.
template <class T>
void bound(const Runtime& runtime, const std::shared_ptr<Once<T>>& once, std::chrono::milliseconds limit,
           std::function<T()> late) {
    once->bound(runtime.timers->after(limit, [once, late = std::move(late)] { once->settle(late()); }));
}

// A completion bounded in time from now.
template <class T>
std::shared_ptr<Once<T>> within(const Runtime& runtime, std::chrono::milliseconds limit, std::function<T()> late,
                                std::function<void(T)> done) {
    auto once = std::make_shared<Once<T>>(std::move(done));
    bound(runtime, once, limit, std::move(late));
    return once;
}

}  // namespace tarnwick::peer::flow
