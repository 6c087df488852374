#pragma once
// The calls that wait for the arbiter's answer: a table from request id to
// a one-shot waiter, shared by the record and every reader it starts.
//
// Any thread. The table's mutex is held only to enter, take out or drain
// waiters; a waiter is completed at most once, because whoever completes it
// takes it out of the table first. `Waiter::wait_for` blocks its caller.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::arbiter {

// A worker's answer to a call.
struct Reply {
    std::uint16_t status = 200;
    std::string ctype = "text/plain; charset=utf-8";
    std::string body;  // bytes

    bool operator==(const Reply&) const = default;
};

// A reply, or the error text that came instead.
using Outcome = std::expected<Reply, std::string>;

class Waiter {
public:
    void complete(Outcome outcome);
    // The outcome, or none when `limit` passed first.
    std::optional<Outcome> wait_for(std::chrono::steady_clock::duration limit);

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Outcome> outcome_;
};

class Replies {
public:
    // `channel` names the channel the call's line went out on, so that the
    // end of one channel fails only the calls made on it.
    std::shared_ptr<Waiter> enter(std::uint64_t id, const void* channel);
    // Hands the outcome to the call waiting under `id`; false when none.
    bool complete(std::uint64_t id, Outcome outcome);
    void remove(std::uint64_t id);
    // Fails every call waiting on `channel` with `text`.
    void fail_all(const std::string& text, const void* channel);
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    struct Entry {
        std::shared_ptr<Waiter> waiter;
        const void* channel;
    };
    std::map<std::uint64_t, Entry> waiters_;
};

}  // namespace tarnwick::arbiter
