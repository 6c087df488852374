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
    const auto rest_of = [&](const std::optional<Instant>& last, std::chrono::steady_clock::duration window) {
        if (!last) return std::chrono::steady_clock::duration::zero();
        const auto since = now - *last;
        return since >= window ? std::chrono::steady_clock::duration::zero() : window - since;
    };
    if (folded == Folded::yes) {
        // Only folded tasks space folded ones: the tasks the window paces
        // never hold a person's edit back.
        const auto wait = rest_of(entry.last_folded,
                                  std::min<std::chrono::steady_clock::duration>(timing.window, k_folded_window));
        if (entry.pending) {
            entry.pending->exchange = entry.pending->exchange || flags.exchange;
            entry.pending->push = entry.pending->push || flags.push;
            // The task waiting starts soon enough: it takes these flags.
            if (entry.due <= now + wait) return std::nullopt;
        } else {
            entry.pending = flags;
        }
        entry.due = now + wait;
        entry.last_folded = entry.due;
        return wait;
    }
    if (entry.pending) {
        entry.pending->exchange = entry.pending->exchange || flags.exchange;
        entry.pending->push = entry.pending->push || flags.push;
        return std::nullopt;
    }
    entry.pending = flags;
    const auto wait = std::max<std::chrono::steady_clock::duration>(first, rest_of(entry.last_run, timing.window));
    entry.due = now + wait;
    return wait;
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
    it->second.last_run = now;
    const TouchFlags taken = it->second.pending.value_or(TouchFlags{});
    it->second.pending.reset();
    return taken;
}

}  // namespace tarnwick::daemon
