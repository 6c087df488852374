#include "frames/replies.hpp"

#include <utility>
#include <vector>

namespace tarnwick::arbiter {

// The first outcome wins and later ones are dropped. Table entries are taken out under the table's
// lock but completed after it is released, so waking a caller never holds up other calls.
void Waiter::complete(Outcome outcome) {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
    done_.notify_all();
}

std::optional<Outcome> Waiter::wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    const auto has = [&] { return outcome_.has_value(); };
    // A limit too large to add to the clock means no limit.
    const auto now = std::chrono::steady_clock::now();
    // Subtracting from the clock's maximum avoids the overflow that `now + limit` could cause. A
    // zero limit only checks whether the outcome is already there.
    if (limit >= std::chrono::steady_clock::time_point::max() - now) {
        done_.wait(lock, has);
    } else if (!done_.wait_until(lock, now + limit, has)) {
        return std::nullopt;
    }
    // The outcome is moved out, so a waiter serves one successful wait.
    return std::move(*outcome_);
}

std::shared_ptr<Waiter> Replies::enter(std::uint64_t id, const void* channel) {
    auto waiter = std::make_shared<Waiter>();
    std::lock_guard lock(mutex_);
    // Enter the id before its request goes out: an answer that finds no entry is dropped with
    // false. Entering an id again replaces the earlier waiter.
    waiters_[id] = Entry{waiter, channel};
    return waiter;
}

bool Replies::complete(std::uint64_t id, Outcome outcome) {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        auto it = waiters_.find(id);
        if (it == waiters_.end()) return false;
        waiter = std::move(it->second.waiter);
        waiters_.erase(it);
    }
    waiter->complete(std::move(outcome));
    return true;
}

void Replies::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // This wakes nobody; it only makes a later answer to this id return false.
    waiters_.erase(id);
}

void Replies::fail_all(const std::string& text, const void* channel) {
    std::vector<std::shared_ptr<Waiter>> failed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            // Channels are compared by address and never dereferenced.
            if (it->second.channel != channel) {
                ++it;
                continue;
            }
            failed.push_back(std::move(it->second.waiter));
            it = waiters_.erase(it);
        }
    }
    for (auto& waiter : failed) waiter->complete(std::unexpected(text));
}

std::size_t Replies::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace tarnwick::arbiter
