// The rows other devices and people leave for the person's people lists,
// as the own rows give them (one JSON value per line), and the
// `following.json` text. The first byte picks: the read marks, or the
// rows through every list reader. Every list reads without failing, keeps
// to its bounds and its order; the marks read back as written.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "model/people_rules.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_people_rows {

namespace {
constexpr std::size_t k_max_input = 256 * 1024;

// Reads one JSON value per line and drops a line that does not parse, so the result can be shorter
// than the text has lines. The bounds checked in the target count these rows, not the lines.
std::vector<tarnwick::json> rows_of(std::string_view text) {
    std::vector<tarnwick::json> rows;
    while (!text.empty()) {
        // A last line without a line feed gives npos, which the minimum turns into the text's
        // length.
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (auto row = tarnwick::parse_json(text.substr(0, end))) rows.push_back(std::move(*row));
        // Steps past the line feed too, but never past the end: for a last line "ab", end is 2 and
        // end + 1 would be 3, more than remove_prefix may take.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return rows;
}
}  // namespace

TARNWICK_FUZZ_TARGET(people_rows) {
    using namespace tarnwick;
    // An empty input has no byte to pick with, and size - 1 would wrap round.
    if (size == 0 || size > k_max_input) return -1;
    // Only the parity counts: '0' (48) goes to the marks, '1' (49) to the rows.
    const std::uint8_t pick = data[0] % 2;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (pick == 0) {
        const people::Marks marks = people::marks_of(text);
        const std::string written = people::marks_text(marks);
        // Compares the marks, not the texts, as the input may spell the same marks in another way.
        fuzz::require(people::marks_of(written) == marks, "marks: what is written reads back the same");
        for (const auto& [did, mark] : marks) {
            for (const auto back : {people::FollowBack::yes, people::FollowBack::no, people::FollowBack::no_answer,
                                    people::FollowBack::no_home}) {
                // Hands the mark its own card one step after its last read, so only the
                // follow-back answer varies.
                const people::Read next = people::next_read(mark, mark.card, back, mark.read + 1);
                fuzz::require(next.changed == mark.changed, "marks: the same card never moves changed");
                fuzz::require(next.unanswered == (back == people::FollowBack::no_answer), "marks: unanswered");
            }
        }
        (void)people::follow_back_of(text);
        for (const bool door : {false, true}) {
            const auto line = people::knock_line(text, door);
            if (line) {
                fuzz::require(line->size() <= text.size(), "knock: the line is trimmed, never longer");
                // Controls are ruled out only with door set; without it the line may hold them.
                fuzz::require(!door || !holds_control(*line), "knock: no control reaches the door's row");
            }
        }
        return 0;
    }

    const std::vector<json> rows = rows_of(text);
    const people::Dids blocked = people::blocked_from(rows);
    const auto follows = people::follows_from(rows);
    const auto names = people::follow_names_from(rows);
    fuzz::require(follows.size() <= rows.size() && names.size() <= rows.size(), "follows: one per row at most");
    // Takes a blocked sender when the rows give one, so that planning meets that case too.
    const std::string sender = blocked.empty() ? "did:dht:sender" : *blocked.begin();
    // The two ends of the range try times before every row's and sums that could wrap.
    for (const std::uint64_t now : {std::uint64_t{0}, std::uint64_t{1'700'000'000}, ~std::uint64_t{0}}) {
        const people::KnockPlan plan = people::plan_knock(rows, blocked, sender, now);
        fuzz::require(plan.drop.size() <= rows.size(), "knocks: only rows that stand are dropped");
        // A plan that is too soon may carry any count, even 0.
        fuzz::require(plan.too_soon || plan.count >= 1, "knocks: a kept knock counts");
        const auto followers = people::followers_from(rows, blocked, now);
        // Followers with equal times pass in either order.
        fuzz::require(std::ranges::is_sorted(followers, std::greater<>{}, &people::Follower::first),
                      "followers: newest first");
        for (const auto& f : followers) fuzz::require(!blocked.contains(f.did), "followers: none blocked");
    }
    fuzz::require(people::followers_over(rows, sender).size() <= rows.size(), "followers: the cap drops rows that stand");
    const json opened = people::bookmarks_opened(rows, "http://127.0.0.1:1/v/");
    // Rows can be any JSON value, such as a number or an array, and even those must keep their
    // place in the count.
    fuzz::require(opened.size() == rows.size(), "bookmarks: every row is listed");
    // Sorts a copy, since the sort works in place and the rows are read again below.
    std::vector<json> sorted = rows;
    people::sort_newest(sorted);
    fuzz::require(sorted.size() == rows.size(), "lists: sorting keeps every row");
    fuzz::require(people::without(rows, "from", blocked).size() <= rows.size(), "lists: leaving out keeps the rest");
    return 0;
}

}  // namespace tarnwick::fuzz::target_people_rows
