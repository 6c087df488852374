#pragma once
// What each signed-in line put into a log with plain pushes (the SYNC mark
// of all ones): the seqs those merges took, in memory only. The answer to
// that line's next exchange of the same log leaves them out, since the
// asker holds every op it sent; without this a client that pushes a large
// log batch after batch and asks only with its last would get back all it
// pushed. A range is noted only once its merge is on disk, so a log cut
// back after a failed flush never has other ops under a noted seq.
// Forgetting costs only that echo, so the table is bounded and
// forgets freely. Any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::door {

// Lines and ranges kept at most; past either the oldest go.
inline constexpr std::size_t k_pushed_lines_max = 1'024;
inline constexpr std::size_t k_pushed_ranges_max = 64;

class PushedRanges {
public:
    // The seqs above `after` up to `upto`.
    struct Range {
        std::uint64_t after = 0;
        std::uint64_t upto = 0;
        bool operator==(const Range&) const = default;
    };
    // `log` names the store (its file), `token` the signed-in line.
    void note(std::string_view token, std::string_view log, Range range);
    // The line's ranges that reach above `mark`, in seq order; those that
    // do not are forgotten, the asker having read past them.
    std::vector<Range> above(std::string_view token, std::string_view log, std::uint64_t mark);
    std::size_t lines() const;

private:
    struct Line {
        std::vector<Range> ranges;
        std::uint64_t used = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Line, std::less<>> lines_;
    std::uint64_t clock_ = 0;
};

}  // namespace tarnwick::door
