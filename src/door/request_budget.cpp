#include "door/request_budget.hpp"

#include <algorithm>

namespace tarnwick::door {

bool RequestBudget::room_or_wait(std::uint64_t who, std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (held_ < limit_ || (!holders_.empty() && holders_.front() == who)) return true;
    waiting_.push_back(std::move(resume));
    return false;
}

std::size_t RequestBudget::take(std::uint64_t who, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(holders_, who) == holders_.end()) holders_.push_back(who);
    held_ += bytes;
    return held_;
}

void RequestBudget::let_go(std::uint64_t who, std::size_t bytes, bool done) {
    std::deque<std::function<void()>> resumed;
    {
        std::lock_guard lock(mutex_);
        held_ -= std::min(bytes, held_);
        if (done) std::erase(holders_, who);
        resumed.swap(waiting_);
    }
    // Each waiter asks again; those that still find no room wait anew.
    for (auto& resume : resumed) resume();
}

std::size_t RequestBudget::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace tarnwick::door
