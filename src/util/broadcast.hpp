#pragma once
// A bounded broadcast channel: one sender, any number of receivers, each of
// which sees every message sent after it subscribed. A receiver that falls
// more than `capacity` messages behind skips to the oldest message still
// held and is told how many it missed. Sending never waits and never fails.
//
// Receivers can be polled (`try_receive`), waited on by a blocking thread
// (`receive`, `receive_for`), or woken through a callback (`on_ready`) that
// async code turns into a resumption of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace tarnwick {

// What a receiver gets: a message, word that it missed some, that nothing
// is waiting yet, or that the sender is gone and everything was read.
struct Lagged {
    std::uint64_t missed = 0;
};
struct Empty {};
struct Closed {};

template <class T>
using Received = std::variant<T, Lagged, Empty, Closed>;

template <class T>
class Broadcast {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::size_t capacity = 0;
        std::deque<T> buffer;        // the newest messages, at most `capacity`
        std::uint64_t first = 0;     // number of buffer.front()
        std::uint64_t next = 0;      // number the next message sent gets
        std::size_t receivers = 0;
        bool closed = false;
        std::uint64_t next_waker = 0;
        std::map<std::uint64_t, std::function<void()>> wakers;
    };

public:
    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept
            : shared_(std::move(other.shared_)), position_(other.position_), waker_(other.waker_) {
            other.waker_.reset();
        }
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                release();
                shared_ = std::move(other.shared_);
                position_ = other.position_;
                waker_ = other.waker_;
                other.waker_.reset();
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        Received<T> try_receive() {
            std::lock_guard lock(shared_->mutex);
            return take();
        }

        // Blocks until something other than Empty can be given.
        Received<T> receive() {
            std::unique_lock lock(shared_->mutex);
            shared_->ready.wait(lock, [&] { return has_news(); });
            return take();
        }

        // Gives Empty when nothing came within the time.
        Received<T> receive_for(std::chrono::milliseconds timeout) {
            std::unique_lock lock(shared_->mutex);
            shared_->ready.wait_for(lock, timeout, [&] { return has_news(); });
            return take();
        }

        // Calls `wake` (from the sender's thread, without the channel's lock)
        // after each send and when the channel closes; replaces an earlier one.
        void on_ready(std::function<void()> wake) {
            std::lock_guard lock(shared_->mutex);
            if (waker_) shared_->wakers.erase(*waker_);
            waker_ = shared_->next_waker++;
            shared_->wakers.emplace(*waker_, std::move(wake));
        }

    private:
        friend class Broadcast;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->receivers;
            position_ = shared_->next;
        }

        void release() {
            if (!shared_) return;
            std::lock_guard lock(shared_->mutex);
            if (waker_) shared_->wakers.erase(*waker_);
            --shared_->receivers;
            shared_.reset();
        }

        // Whether take() would give anything but Empty; lock held.
        bool has_news() const { return position_ < shared_->next || shared_->closed; }

        Received<T> take() {
            Shared& s = *shared_;
            if (position_ < s.first) {
                const std::uint64_t missed = s.first - position_;
                position_ = s.first;
                return Lagged{missed};
            }
            if (position_ < s.next) return s.buffer[static_cast<std::size_t>(position_++ - s.first)];
            return s.closed ? Received<T>(Closed{}) : Received<T>(Empty{});
        }

        std::shared_ptr<Shared> shared_;
        std::uint64_t position_ = 0;
        std::optional<std::uint64_t> waker_;
    };

    explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>()) { shared_->capacity = capacity; }
    Broadcast(Broadcast&&) noexcept = default;
    Broadcast& operator=(Broadcast&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { close(); }

    Receiver subscribe() { return Receiver(shared_); }

    // With no receiver the message is dropped.
    void send(const T& message) {
        send_made([&] { return message; });
    }

    // As send, with the message made only when some receiver can read it.
    template <class Make>
    void send_made(Make&& make) {
        send_made_n(1, [&](std::size_t) { return make(); });
    }

    // As `count` calls of send_made in one go, the i-th message made by
    // make(i), each receiver woken once. Only the newest `capacity` are
    // made: the older ones would be dropped as soon as they were held.
    template <class Make>
    void send_made_n(std::size_t count, Make&& make) {
        if (count == 0) return;
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(shared_->mutex);
            Shared& s = *shared_;
            if (s.receivers == 0) {
                // Nobody can ever read what is held now: new receivers start
                // after it.
                s.buffer.clear();
                s.first = s.next;
                return;
            }
            const std::size_t skipped = count > s.capacity ? count - s.capacity : 0;
            if (skipped > 0) {
                s.next += skipped;
                s.buffer.clear();
                s.first = s.next;
            }
            for (std::size_t i = skipped; i < count; ++i) {
                s.buffer.push_back(make(i));
                ++s.next;
            }
            while (s.buffer.size() > s.capacity) {
                s.buffer.pop_front();
                ++s.first;
            }
            for (const auto& [id, w] : s.wakers) wake.push_back(w);
        }
        shared_->ready.notify_all();
        for (auto& w : wake) w();
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }

private:
    void close() {
        if (!shared_) return;
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->closed = true;
            for (const auto& [id, w] : shared_->wakers) wake.push_back(w);
        }
        shared_->ready.notify_all();
        for (auto& w : wake) w();
        shared_.reset();
    }

    std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick
