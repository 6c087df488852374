/*
 * Counts request bytes held in memory and makes streams wait when a budget is full. A stream asks
 * with room_or_wait(), reports what it read with take() and gives it back with let_go(), which
 * wakes the waiters. Each change is also added to the door's sum when there is one. The budget's
 * mutex is taken before the door's, and the door's methods never call back into a budget, so the
 * order cannot turn round.
 */
#include "door/request_budget.hpp"

#include <algorithm>

namespace tarnwick::door {

void HeldRequests::add(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ += bytes;
        peak_ = std::max(peak_, held_);
    }
    changed_.notify_all();
}

void HeldRequests::remove(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // Giving back more than is held stops at zero, as the unsigned count would otherwise wrap
        // to a huge number.
        held_ -= std::min(bytes, held_);
    }
    changed_.notify_all();
}

std::size_t HeldRequests::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t HeldRequests::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void HeldRequests::hold_back(std::size_t streams) {
    {
        std::lock_guard lock(mutex_);
        held_back_ += streams;
    }
    changed_.notify_all();
}

void HeldRequests::resume(std::size_t streams) {
    {
        std::lock_guard lock(mutex_);
        held_back_ -= std::min(streams, held_back_);
    }
    changed_.notify_all();
}

std::size_t HeldRequests::held_back() const {
    std::lock_guard lock(mutex_);
    return held_back_;
}

bool HeldRequests::wait_held_back(std::size_t streams, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_back_ >= streams; });
}

RequestBudget::~RequestBudget() {
    // Callbacks still waiting are dropped without being called, but the door's count of held back
    // streams must lose them.
    if (door_) door_->resume(waiting_.size());
}

bool HeldRequests::wait_until(const std::function<bool(std::size_t held)>& wanted,
                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return wanted(held_); });
}

bool RequestBudget::room_or_wait(std::uint64_t who, std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    // The longest-standing holder may pass the limit, so that at least one request can finish and
    // free its bytes. With a limit of 10, A holding 6 since before B's 4, A reads on while B
    // waits. On true the callback is not kept.
    if (held_ < limit_ || (!holders_.empty() && holders_.front() == who)) return true;
    waiting_.push_back(std::move(resume));
    if (door_) door_->hold_back(1);
    return false;
}

std::size_t RequestBudget::take(std::uint64_t who, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(holders_, who) == holders_.end()) holders_.push_back(who);
    held_ += bytes;
    // Under our lock, so that the door's sum never sees a give-back first.
    if (door_) door_->add(bytes);
    return held_;
}

void RequestBudget::let_go(std::uint64_t who, std::size_t bytes, bool done) {
    std::deque<std::function<void()>> resumed;
    {
        std::lock_guard lock(mutex_);
        const std::size_t given = std::min(bytes, held_);
        held_ -= given;
        if (door_) door_->remove(given);
        // Giving back part of the bytes keeps the holder's place in line; only a finished one
        // leaves it.
        if (done) std::erase(holders_, who);
        resumed.swap(waiting_);
        if (door_) door_->resume(resumed.size());
    }
    // Each waiter asks again; those that still find no room wait anew.
    for (auto& resume : resumed) resume();
}

std::size_t RequestBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

bool RequestBudget::holding_back() const {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
}

}  // namespace tarnwick::door
