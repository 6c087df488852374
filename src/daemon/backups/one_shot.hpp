#pragma once
// A one-shot channel: the backup thread sends one result, and its caller
// either waits for it (`wait`, on a thread that may block) or hands over a
// continuation (`then`, which never blocks: the loop on the runtime's
// threads uses it). A sender dropped without sending, as when its job
// ended abnormally, closes the channel: the receiver then reads "the backup
// thread stopped".
//
// Any thread may send or receive. A continuation runs on the sending
// thread, or at once on the caller's when the result is already there.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tarnwick::daemon {

inline constexpr std::string_view k_backup_thread_stopped = "the backup thread stopped";

template <class T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<Result<T>> value;
        std::function<void(Result<T>)> then;
    };

public:
    class Sender {
    public:
        Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::exchange(other.state_, nullptr);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // The first send counts; a receiver that is gone lets it drop.
        void send(Result<T> value) {
            if (!state_) return;
            std::function<void(Result<T>)> then;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->then)
                    then = std::move(state_->then);
                else
                    state_->value.emplace(std::move(value));
                state_->arrived.notify_all();
            }
            if (then) then(std::move(value));
            state_.reset();
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void close() {
            if (state_) send(fail(ErrorKind::internal, std::string(k_backup_thread_stopped)));
        }
        std::shared_ptr<State> state_;
    };

    // A channel: its sending end and this receiving end.
    static std::pair<Sender, OneShot> channel() {
        auto state = std::make_shared<State>();
        return {Sender(state), OneShot(state)};
    }
    // A receiver whose result is there already.
    static OneShot ready(Result<T> value) {
        auto [sender, receiver] = channel();
        sender.send(std::move(value));
        return std::move(receiver);
    }

    // Blocks until the result comes. Never on a thread of the runtime.
    Result<T> wait() && {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait(lock, [this] { return state_->value.has_value(); });
        return std::move(*state_->value);
    }
    // Runs `then` with the result once it comes, without waiting for it.
    void then(std::function<void(Result<T>)> then) && {
        std::optional<Result<T>> now;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value)
                now = std::move(state_->value);
            else
                state_->then = std::move(then);
        }
        if (now) then(std::move(*now));
    }

private:
    explicit OneShot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::daemon
