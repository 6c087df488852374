/*
 * Keeps, per address, the flags waiting for a follow-up task and the instant a task last took
 * them. Touches add flags under the mutex; take empties them and moves the instant that later
 * waits are measured from. Entries are not erased, so that instant outlives a burst.
 */
#include "daemon/sync/touches.hpp"

#include <algorithm>

namespace tarnwick::daemon {

std::optional<std::chrono::steady_clock::duration> Touches::touch(std::string_view address, bool fast,
                                                                  TouchFlags flags, Instant now, Folded folded) {
    const TouchTiming& timing = fast ? k_fast_touch : k_slow_touch;
    const std::chrono::steady_clock::duration first = flags.push ? timing.first_with_push : timing.first_without_push;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) it = entries_.emplace(std::string(address), Entry{}).first;
    Entry& entry = it->second;
    if (entry.pending) {
        entry.pending->exchange = entry.pending->exchange || flags.exchange;
        entry.pending->push = entry.pending->push || flags.push;
        // The task already waiting is not cancelled: whichever task calls take first gets the
        // merged flags.
        if (folded == Folded::yes) return std::chrono::steady_clock::duration::zero();
        return std::nullopt;
    }
    entry.pending = flags;
    if (folded == Folded::yes) return std::chrono::steady_clock::duration::zero();
    if (!entry.last_run) return first;
    const auto since = now - *entry.last_run;
    // A slow space last run 1 s ago rests 4 s, which outlasts the 400 ms first delay of a push;
    // after 6 s the rest is zero and the 400 ms stand.
    const std::chrono::steady_clock::duration rest =
        since >= timing.window ? std::chrono::steady_clock::duration::zero()
                               : std::chrono::steady_clock::duration(timing.window) - since;
    return std::max(first, rest);
}

bool Touches::merge_if_pending(std::string_view address, TouchFlags flags) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(address);
    if (it == entries_.end() || !it->second.pending) return false;
    it->second.pending->exchange = it->second.pending->exchange || flags.exchange;
    it->second.pending->push = it->second.pending->push || flags.push;
    return true;
}

TouchFlags Touches::take(std::string_view address, Instant now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) it = entries_.emplace(std::string(address), Entry{}).first;
    // Set even when nothing is pending, so a task that finds no flags still restarts the window.
    it->second.last_run = now;
    const TouchFlags taken = it->second.pending.value_or(TouchFlags{});
    it->second.pending.reset();
    return taken;
}

}  // namespace tarnwick::daemon
