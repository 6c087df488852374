#pragma once
// The request bytes one connection's streams hold, read but not yet
// answered, kept within a budget: a stream that finds the budget spent stops
// reading (so the transport's flow control holds its sender back) until
// bytes are let go or its own read time runs out. The oldest stream still
// holding bytes may always read on, so the connection always makes
// progress; it alone may take the budget past its limit, by at most one
// request. Without it every stream of a connection could hold a whole
// request's limit at once. A door adds up what all its connections hold in
// one `HeldRequests`, so that a flood can be checked against the bound.
// Any thread; one mutex each, never held while a waiter is resumed; a
// budget updates the door's sum while holding its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "door/line.hpp"
#include "net/transport.hpp"

namespace tarnwick::door {

// Two requests of the largest size at once, per connection.
inline constexpr std::size_t k_request_budget = 2 * k_max_request;
// A stream reads its request in pieces of at most this many bytes.
inline constexpr std::size_t k_read_piece = 4096;

// The most request bytes one connection's streams hold at once under
// `budget`: the budget itself, one piece for every stream that found room
// at the same moment, and the oldest stream's request, which reads on past
// the budget (`largest`: the longest request it may hold).
constexpr std::size_t held_bound(std::size_t budget, std::size_t streams = net::k_max_streams_per_connection,
                                 std::size_t largest = k_max_request) {
    return budget + streams * k_read_piece + largest;
}
inline constexpr std::size_t k_connection_request_bound = held_bound(k_request_budget);
// What all connections from one address can hold: the transport admits at
// most `k_max_connections_per_address` of them. (Bytes not read yet stay in
// the transport, at most its connection window per connection.)
inline constexpr std::size_t k_address_request_bound =
    net::k_max_connections_per_address * k_connection_request_bound;

// Request bytes held by all the connections of a door, and the most ever held.
class HeldRequests {
public:
    void add(std::size_t bytes);
    void remove(std::size_t bytes);
    std::size_t held() const;
    std::size_t peak() const;
    // Streams of all the door's connections waiting for room in their budget.
    void hold_back(std::size_t streams);
    void resume(std::size_t streams);
    std::size_t held_back() const;
    // Waits until what is held satisfies `wanted`; false when `limit` passes first.
    bool wait_until(const std::function<bool(std::size_t held)>& wanted, std::chrono::milliseconds limit) const;
    bool wait_held_back(std::size_t streams, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t held_ = 0;
    std::size_t peak_ = 0;
    std::size_t held_back_ = 0;
};

class RequestBudget {
public:
    explicit RequestBudget(std::size_t limit = k_request_budget, std::shared_ptr<HeldRequests> door = nullptr)
        : limit_(limit), door_(std::move(door)) {}
    ~RequestBudget();
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;
    // True when `who` may read now; otherwise `resume` runs once bytes are
    // let go (on the thread that lets them go), and `who` asks again.
    bool room_or_wait(std::uint64_t who, std::function<void()> resume);
    // Counts bytes `who` now holds; gives how many are held in all.
    std::size_t take(std::uint64_t who, std::size_t bytes);
    // Gives bytes back; `done`: `who` holds nothing more.
    void let_go(std::uint64_t who, std::size_t bytes, bool done);
    std::size_t held() const;
    // True while some stream waits for room.
    bool holding_back() const;

private:
    const std::size_t limit_;
    const std::shared_ptr<HeldRequests> door_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::deque<std::uint64_t> holders_;  // oldest first
    std::deque<std::function<void()>> waiting_;
};

}  // namespace tarnwick::door
