#pragma once
// A watched value: one sender, any number of receivers that read the latest
// value and wait for the next change, and learn when the sender is gone.
// Unlike `Broadcast`, nothing queues: a receiver that looks late sees only
// the value as it is now.
//
// Any thread. The internal std::mutex is held only to read or replace the
// value; continuations run on the thread that sends (or drops the sender),
// never under the lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnwick {

namespace watch_detail {

template <class T>
struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    struct Waiter {
        std::uint64_t seen;
        std::function<void(bool)> done;
    };
    std::vector<Waiter> waiters;

    explicit State(T first) : value(std::move(first)) {}

    // Runs, outside the lock, every waiter that a change or the close ends.
    void release(std::unique_lock<std::mutex>& lock) {
        std::vector<Waiter> due;
        for (auto it = waiters.begin(); it != waiters.end();) {
            if (closed || it->seen != version) {
                due.push_back(std::move(*it));
                it = waiters.erase(it);
            } else {
                ++it;
            }
        }
        const bool open = !closed;
        lock.unlock();
        for (auto& w : due) w.done(open || w.seen != version);
    }
};

}  // namespace watch_detail

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    explicit WatchReceiver(std::shared_ptr<watch_detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }

    // The latest value; marks it seen.
    T take() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    // The latest value, leaving what was seen as it was.
    T peek() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    void mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    // `done(true)` once the value changed since it was last seen (at once
    // when it has), `done(false)` when the sender is gone with nothing new.
    // One call of `done` per call of `next`; `take` then reads the change.
    void next(std::function<void(bool)> done) const {
        std::unique_lock lock(state_->mutex);
        if (state_->version != seen_ || state_->closed) {
            const bool changed = state_->version != seen_;
            lock.unlock();
            done(changed);
            return;
        }
        state_->waiters.push_back({seen_, std::move(done)});
    }
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<watch_detail::State<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    explicit WatchSender(T first = T()) : state_(std::make_shared<watch_detail::State<T>>(std::move(first))) {}
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    WatchSender(WatchSender&&) = default;
    WatchSender& operator=(WatchSender&& other) {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Announces the value, equal to the last or not.
    void send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->version;
        state_->release(lock);
    }
    // Announces the value only when it differs from the current one.
    bool send_if_different(T value) {
        std::unique_lock lock(state_->mutex);
        if (state_->value == value) return false;
        state_->value = std::move(value);
        ++state_->version;
        state_->release(lock);
        return true;
    }
    // Changes the value in place and announces it.
    template <class Change>
    void modify(Change change) {
        std::unique_lock lock(state_->mutex);
        change(state_->value);
        ++state_->version;
        state_->release(lock);
    }
    T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
    void close() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->release(lock);
    }
    std::shared_ptr<watch_detail::State<T>> state_;
};

}  // namespace tarnwick
