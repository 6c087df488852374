/*
 * Keeps, per signed-in line and log, a short sorted list of seq ranges that note() adds and
 * above() reads and prunes. Both stamp the line with a counter that stands in for time, and the
 * smallest stamp is the one evicted when the table is full. One mutex covers the map and the
 * counter.
 */
#include "door/pushed_ranges.hpp"

#include <algorithm>

namespace tarnwick::door {
namespace {

std::string key_of(std::string_view token, std::string_view log) {
    std::string key(token);
    key += '\n';
    key += log;
    return key;
}

}  // namespace

void PushedRanges::note(std::string_view token, std::string_view log, Range range) {
    if (range.upto <= range.after) return;
    std::lock_guard lock(mutex_);
    // A line already in the table never causes an eviction; only a new one does.
    if (!lines_.contains(key_of(token, log)) && lines_.size() >= k_pushed_lines_max) {
        const auto oldest = std::ranges::min_element(lines_, {}, [](const auto& entry) { return entry.second.used; });
        lines_.erase(oldest);
    }
    Line& line = lines_[key_of(token, log)];
    line.used = ++clock_;
    // Batches of one push follow each other: one range grows.
    if (!line.ranges.empty() && line.ranges.back().upto == range.after) {
        line.ranges.back().upto = range.upto;
        return;
    }
    line.ranges.push_back(range);
    std::ranges::sort(line.ranges, {}, &Range::after);
    // After the sort the front is the range with the lowest start, so that one is dropped.
    if (line.ranges.size() > k_pushed_ranges_max) line.ranges.erase(line.ranges.begin());
}

std::vector<PushedRanges::Range> PushedRanges::above(std::string_view token, std::string_view log,
                                                     std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    const auto it = lines_.find(key_of(token, log));
    if (it == lines_.end()) return {};
    // A range that straddles the mark is kept whole: at mark 20, 10 to 20 goes but 15 to 25 stays
    // uncut.
    std::erase_if(it->second.ranges, [mark](const Range& range) { return range.upto <= mark; });
    if (it->second.ranges.empty()) {
        lines_.erase(it);
        return {};
    }
    it->second.used = ++clock_;
    return it->second.ranges;
}

std::size_t PushedRanges::lines() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

}  // namespace tarnwick::door
