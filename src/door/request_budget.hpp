#pragma once
// The request bytes one connection's streams hold, read but not yet
// answered, kept within a budget: a stream that finds the budget spent stops
// reading (so the transport's flow control holds its sender back) until
// bytes are let go or its own read time runs out. The oldest stream still
// holding bytes may always read on, so the connection always makes
// progress; it alone may take the budget past its limit, by at most one
// request. Without it every stream of a connection could hold a whole
// request's limit at once. Any thread; one mutex, never held while a waiter
// is resumed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "door/line.hpp"

namespace tarnwick::door {

// Two requests of the largest size at once, per connection.
inline constexpr std::size_t k_request_budget = 2 * k_max_request;

class RequestBudget {
public:
    explicit RequestBudget(std::size_t limit = k_request_budget) : limit_(limit) {}
    // True when `who` may read now; otherwise `resume` runs once bytes are
    // let go (on the thread that lets them go), and `who` asks again.
    bool room_or_wait(std::uint64_t who, std::function<void()> resume);
    // Counts bytes `who` now holds; gives how many are held in all.
    std::size_t take(std::uint64_t who, std::size_t bytes);
    // Gives bytes back; `done`: `who` holds nothing more.
    void let_go(std::uint64_t who, std::size_t bytes, bool done);
    std::size_t held() const;

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::deque<std::uint64_t> holders_;  // oldest first
    std::deque<std::function<void()>> waiting_;
};

}  // namespace tarnwick::door
