// The pure rules of the person's people: the knock line at its limits, the
// knock plan (the hour, the count, the newest kept), the followers list and
// its cap, the read marks as the file holds them, the card fingerprint,
// and the bookmark id.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "model/people_rules.hpp"
#include "util/blake3.hpp"

namespace tarnwick::people::people_rules_test {
namespace {

// Repeats a whole piece, which std::string(n, c) can't do for a character of several bytes. Four
// bytes taken 140 times make a line of 560 bytes that still counts as 140 characters, so a limit
// counted in bytes would fail here.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Both sides trim the ends first and then count; the door also refuses control characters left
// inside. The order matters: the padded line has a tab and a newline at its edges and still passes
// at the door, because they are gone before that check.
TEST(KnockLine, CountsScalarValuesAfterTrimmingAndRefusesControlsAtTheDoor) {
    struct Case {
        const char* what;
        std::string line;
        bool sender_ok;
        bool door_ok;
        // The line after trimming, compared only where the line is accepted. The line of blanks is
        // accepted too, so its empty text is a real result, unlike the empty text in the refused
        // rows.
        std::string kept;
    };
    const std::string a140(140, 'a');
    const Case cases[] = {
        {"140 letters", a140, true, true, a140},
        {"141 letters", std::string(141, 'a'), false, false, ""},
        {"140 four-byte characters", repeat("\xF0\x9F\x98\x80", 140), true, true, repeat("\xF0\x9F\x98\x80", 140)},
        {"141 four-byte characters", repeat("\xF0\x9F\x98\x80", 141), false, false, ""},
        {"140 letters in white space", "  \t" + a140 + "\n ", true, true, a140},
        {"a tab inside", "knock\tknock", true, false, "knock\tknock"},
        {"a newline inside", "knock\nknock", true, false, "knock\nknock"},
        {"U+0085 inside", "knock\xC2\x85knock", true, false, "knock\xC2\x85knock"},
        {"DEL inside", "knock\x7Fknock", true, false, "knock\x7Fknock"},
        {"an accent and an emoji", "caf\xC3\xA9 \xF0\x9F\x91\x8B", true, true, "caf\xC3\xA9 \xF0\x9F\x91\x8B"},
        {"empty", "   ", true, true, ""},
    };
    for (const auto& c : cases) {
        for (const bool door : {false, true}) {
            const auto got = knock_line(c.line, door);
            const bool ok = door ? c.door_ok : c.sender_ok;
            // An assert, not an expect, because the branches below read the value or the error,
            // and each may be read only when it is the one held.
            ASSERT_EQ(got.has_value(), ok) << c.what << (door ? " at the door" : " when sent");
            if (ok) {
                EXPECT_EQ(*got, c.kept) << c.what;
            } else {
                EXPECT_EQ(got.error().message, "a knock is one line of up to 140 characters") << c.what;
            }
        }
    }
}

// Builds a stored knock row. Passing nullopt leaves the count key out altogether, so a test can
// show how a row without one is read.
json knock(const std::string& from, std::uint64_t at, std::optional<std::uint64_t> count = 1) {
    json row{{"from", from}, {"at", at}, {"text", "hi"}};
    if (count) row["count"] = *count;
    return row;
}

// The hour runs from the time in the sender's own row, so a row from did:dht:b doesn't hold back
// did:dht:a. With at 1000, a now of 4599 is 3599 s later and too soon, while 4600 is a full hour
// and passes. The new count is the stored one plus one; a missing or text count is taken as 1,
// which gives 2.
TEST(KnockPlan, OneAnHourFromASenderCountingOnFromTheirRow) {
    const std::set<std::string, std::less<>> none;
    struct Case {
        const char* what;
        std::vector<json> rows;
        std::uint64_t now;
        bool too_soon;
        std::uint64_t count;
    };
    // Damaged times are read as 0 instead of failing. A missing at with now 3600 is a full hour,
    // so count 4 becomes 5. An at of -5 with now 3599 is one second short; had the -5 been kept,
    // 3604 s would have passed and the knock would have been let in.
    const Case cases[] = {
        {"a first knock", {knock("did:dht:b", 10)}, 5000, false, 1},
        {"3599 s after the last", {knock("did:dht:a", 1000, 3)}, 4599, true, 0},
        {"3600 s after the last", {knock("did:dht:a", 1000, 1)}, 4600, false, 2},
        {"a row without a count", {knock("did:dht:a", 1000, std::nullopt)}, 4600, false, 2},
        {"a row whose count is text", {json{{"from", "did:dht:a"}, {"at", 1000}, {"count", "7"}}}, 4600, false, 2},
        {"a row whose at is missing", {json{{"from", "did:dht:a"}, {"count", 4}}}, 3600, false, 5},
        {"a row whose at is negative counts as 0", {json{{"from", "did:dht:a"}, {"at", -5}, {"count", 1}}}, 3599, true, 0},
    };
    for (const auto& c : cases) {
        const KnockPlan plan = plan_knock(c.rows, none, "did:dht:a", c.now);
        EXPECT_EQ(plan.too_soon, c.too_soon) << c.what;
        // A refused knock's count is not checked, so the 0 in those rows promises nothing about
        // the plan.
        if (!c.too_soon) {
            EXPECT_EQ(plan.count, c.count) << c.what;
        }
        EXPECT_TRUE(plan.drop.empty()) << c.what;
    }
}

TEST(KnockPlan, KeepsTheNewOneAndThe199NewestOthers) {
    std::vector<json> rows;
    // The times run from 1000 for s0 to 1199 for s199. One more sender would make 201 rows, one
    // above the 200 that may stay, and s0 is the oldest.
    for (std::uint64_t i = 0; i < 200; ++i) rows.push_back(knock("did:dht:s" + std::to_string(i), 1000 + i));
    rows.push_back(json{{"at", 1}, {"text", "no sender"}});  // left alone
    // The shuffle makes sure the oldest row is found by its time and not by its place. The fixed
    // seed repeats the same order on each run.
    std::shuffle(rows.begin(), rows.end(), std::mt19937(7));
    const KnockPlan plan = plan_knock(rows, {}, "did:dht:new", 100'000);
    EXPECT_EQ(plan.count, 1u);
    // The row without a sender has the lowest time, 1, and still isn't dropped: the plan lists
    // drops by sender, and that row has none to list.
    EXPECT_EQ(plan.drop, std::vector<std::string>{"did:dht:s0"});

    // The sender's own row is no other: replacing it drops nothing.
    const KnockPlan again = plan_knock(rows, {}, "did:dht:s0", 100'000);
    // The last knock from s0 was at 1000, far more than an hour before 100,000, so its count goes
    // from 1 to 2. The other 199 rows fill the remaining places exactly.
    EXPECT_EQ(again.count, 2u);
    EXPECT_TRUE(again.drop.empty());

    // Blocked senders' rows take no place among the kept, and are not
    // this sweep's to delete.
    const std::set<std::string, std::less<>> blocked{"did:dht:s199", "did:dht:s198"};
    const KnockPlan less = plan_knock(rows, blocked, "did:dht:new", 100'000);
    // Without the two blocked rows, 198 others remain. That is under the 199 that may stay beside
    // the new one, so even s0 is kept.
    EXPECT_TRUE(less.drop.empty());
}

// Thirty days are 2,592,000 s, and a row of exactly that age is out while one a second younger is
// in. A last ahead of now is kept and not cut back to now. Code that takes now - last on unsigned
// numbers must check for this case, or the age wraps to a huge value and the row is lost.
TEST(Followers, TheListCutsAtThirtyDaysAndLeavesOutTheBlockedAndTheMalformed) {
    // Large enough that taking thirty days off this unsigned value doesn't wrap below 0.
    const std::uint64_t now = 10'000'000;
    const std::vector<json> rows = {
        json{{"did", "did:dht:old"}, {"first", 5}, {"last", now - 2'592'000}},
        json{{"did", "did:dht:edge"}, {"first", 6}, {"last", now - 2'591'999}},
        json{{"did", "did:dht:ahead"}, {"first", 9}, {"last", now + 50}},
        json{{"did", "did:dht:blocked"}, {"first", 9}, {"last", now}},
        json{{"did", "did:dht:negative"}, {"first", -1}, {"last", now}},
        json{{"did", 7}, {"first", 1}, {"last", now}},
        json{{"did", "did:dht:text"}, {"first", 1}, {"last", "now"}},
        json{{"did", "did:dht:same"}, {"first", 6}, {"last", now}},
    };
    const auto list = followers_from(rows, std::set<std::string, std::less<>>{"did:dht:blocked"}, now);
    std::vector<std::string> dids;
    for (const auto& f : list) dids.push_back(f.did);
    // The good rows go in as edge, ahead, same, so the list is sorted and not left in its input
    // order. It isn't sorted by last either: edge comes before same, though same was heard from
    // much later.
    EXPECT_EQ(dids, (std::vector<std::string>{"did:dht:ahead", "did:dht:edge", "did:dht:same"}));
    EXPECT_EQ(list[0].last, now + 50);
}

TEST(Followers, AtTheCapTheRowsLeastRecentlyHeardGo) {
    std::vector<json> rows;
    // Scatters the times instead of letting them rise with i: f0 gets 500, f1 gets 1419 and f2
    // gets 1338. No row can be lower than the 500 of f0.
    for (std::uint64_t i = 0; i < k_follower_rows_kept; ++i)
        rows.push_back(json{{"did", "did:dht:f" + std::to_string(i)}, {"first", 1}, {"last", 500 + (i * 7919) % 1000}});
    // The rows already fill the cap, so a follower without a row needs one place, and exactly one
    // row has to go.
    const auto over = followers_over(rows, "did:dht:new");
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0], "did:dht:f0");  // last 500, the oldest
    // A row for f3 is already among these, so hearing from it again adds none and nothing has to
    // go.
    EXPECT_TRUE(followers_over(rows, "did:dht:f3").empty());
}

TEST(Marks, TheFileIsCompactInByteOrderAndAnyBadEntryReadsAsNone) {
    Marks marks;
    marks["did:dht:b"] = Read{7, std::string(64, 'a'), 5, std::nullopt, true};
    marks["did:dht:Z"] = Read{0, "", std::nullopt, 3, false};
    const std::string text = marks_text(marks);
    // Z sorts before b because its byte is lower; an order that ignores case would swap them.
    // Unset times and a false unanswered are left out, while read and card are written even when
    // they are 0 and empty.
    EXPECT_EQ(text, R"({"did:dht:Z":{"read":0,"card":"","follows_you":3},"did:dht:b":{"read":7,"card":")" +
                        std::string(64, 'a') + R"(","changed":5,"unanswered":true}})");
    EXPECT_EQ(marks_of(text), marks);

    // One entry that is not a mark spoils the whole file.
    const std::string good = R"("did:dht:a":{"read":1,"card":"","extra":[1]})";
    // Shows first that this entry reads by itself, unknown key included, so the empty results
    // below can only come from the bad entry beside it.
    EXPECT_EQ(marks_of("{" + good + "}").size(), 1u);
    // Both read and card are required. The other known keys may be absent, but when present they
    // must hold the right type: whole, non-negative counts, and a boolean for unanswered. The bad
    // entry stands after the good one, so a reader that has already stored did:dht:a must still
    // give it up.
    for (const std::string bad : {R"(1)", R"({"card":""})", R"({"read":1})", R"({"read":-1,"card":""})",
                                  R"({"read":1.5,"card":""})", R"({"read":1,"card":5})",
                                  R"({"read":1,"card":"","changed":"x"})", R"({"read":1,"card":"","follows_you":1.5})",
                                  R"({"read":1,"card":"","unanswered":1})"})
        EXPECT_TRUE(marks_of("{" + good + R"(,"did:dht:c":)" + bad + "}").empty()) << bad;
    // Input that isn't one whole JSON object, even an object with text after it, gives empty marks
    // and not an error.
    for (const std::string bad : {"not json", "[]", "", "{", R"({"a":1} x)"}) EXPECT_TRUE(marks_of(bad).empty()) << bad;
}

TEST(Marks, EachReadSetsItsFlagsFromTheOldMarkAndTheAnswer) {
    const std::string card1(64, '1');
    const std::string card2(64, '2');
    // The braces fill read, card, changed, follows_you and unanswered in that order. The two in
    // the middle, changed and follows_you, both take a number or nullopt, so swapping them would
    // still compile.
    const Read had{100, card1, 50, 90, false};
    // They are known to follow, but their card has not been read yet. The first card then is no
    // change, so changed stays unset, and a yes brings no news.
    const Read first_answered{0, "", std::nullopt, 90, false};
    struct Case {
        const char* what;
        std::optional<Read> old;
        std::string card;
        FollowBack back;
        Read want;
        bool tells;
    };
    const std::uint64_t now = 200;
    // A yes sets follows_you to now, no and no_home clear it, and no_answer keeps the old value
    // and sets unanswered. So an unreachable home leaves the 90 in place and doesn't look like an
    // unfollow. The time in changed moves to now when an earlier card differs, and otherwise the
    // 50 is carried over.
    const Case cases[] = {
        {"first read, no home", std::nullopt, card1, FollowBack::no_home, {now, card1, std::nullopt, std::nullopt, false}, false},
        {"first read, follows back", std::nullopt, card1, FollowBack::yes, {now, card1, std::nullopt, now, false}, true},
        {"first read, no answer", std::nullopt, card1, FollowBack::no_answer, {now, card1, std::nullopt, std::nullopt, true}, false},
        {"a mark from their FOLLOWED, then a read", first_answered, card1, FollowBack::yes, {now, card1, std::nullopt, now, false}, false},
        {"same card, still following", had, card1, FollowBack::yes, {now, card1, 50, now, false}, false},
        {"a new card", had, card2, FollowBack::yes, {now, card2, now, now, false}, true},
        {"they stopped following", had, card1, FollowBack::no, {now, card1, 50, std::nullopt, false}, true},
        {"their home is unreachable", had, card1, FollowBack::no_answer, {now, card1, 50, 90, true}, false},
        {"their record names no home now", had, card1, FollowBack::no_home, {now, card1, 50, std::nullopt, false}, true},
    };
    for (const auto& c : cases) {
        const Read got = next_read(c.old, c.card, c.back, now);
        EXPECT_EQ(got, c.want) << c.what;
        // News is a changed card, or follows_you going from unset to set or back. A later time in
        // it, 90 to 200, is no news, or each read of a steady follower would tell again. A first
        // card alone tells nothing either.
        EXPECT_EQ(read_tells(c.old, got), c.tells) << c.what;
    }
}

// A body without a real boolean is no_answer and not no. The difference matters in next_read,
// which clears follows_you on no but keeps it on no_answer: a broken body read as no would pass
// for an unfollow.
TEST(Marks, AFollowedAnswerCountsOnlyAsABoolean) {
    struct Case {
        std::string body;
        FollowBack back;
    };
    const Case cases[] = {
        {R"({"follows":true})", FollowBack::yes},   {R"({"follows":false,"x":1})", FollowBack::no},
        {R"({"follows":"yes"})", FollowBack::no_answer}, {R"({"follows":1})", FollowBack::no_answer},
        {R"({})", FollowBack::no_answer},           {"not json", FollowBack::no_answer},
        {R"([true])", FollowBack::no_answer},
    };
    for (const auto& c : cases) EXPECT_EQ(follow_back_of(c.body), c.back) << c.body;
}

TEST(CardFingerprint, HashesTheFourShownFieldsAsOneCompactArray) {
    const hail::Face face{"AB", 120, 7, 2};
    const std::string print = card_fingerprint("Ann", "Oslo", "hi", face);
    // Written out by hand to pin the key order and the lack of spaces. The hash is over these
    // exact bytes, so a moved key or an added space would change the print of a card that stayed
    // the same.
    const std::string array = R"(["Ann","Oslo","hi",{"text":"AB","hue":120,"seed":7,"style":2}])";
    EXPECT_EQ(print, blake3_hex(as_bytes(array)));
    EXPECT_EQ(print.size(), 64u);
    EXPECT_NE(card_fingerprint("Anne", "Oslo", "hi", face), print);
    EXPECT_NE(card_fingerprint("Ann", "Bergen", "hi", face), print);
    EXPECT_NE(card_fingerprint("Ann", "Oslo", "hello", face), print);
    EXPECT_NE(card_fingerprint("Ann", "Oslo", "hi", hail::Face{"AB", 121, 7, 2}), print);
    // The parts stay apart: moving text between fields changes the print.
    EXPECT_NE(card_fingerprint("AnnO", "slo", "hi", face), print);
}

TEST(BookmarkId, SixteenCharactersOfTheLinkAloneAndTheKindByItsPath) {
    const std::string link = "#ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uwi:key";
    const std::string id = bookmark_id(link);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id, bookmark_id(link));
    EXPECT_NE(id, bookmark_id(link + "/frames/x"));
    EXPECT_EQ(bookmark_kind(link + "/frames/chess"), "frame");
    // The place in the path decides, not the word: an item named frames under /files/ is still a
    // space.
    EXPECT_EQ(bookmark_kind(link + "/files/frames"), "space");
    EXPECT_EQ(bookmark_kind(link), "space");
}

// The written form is compared as text, so the key order counts. Reading is lenient: a state that
// is missing or not text, or a word that is no object, gives offline and not an error.
TEST(PresenceWord, IsCompactWithCanFirstAndReadsOnlyATextState) {
    EXPECT_EQ(presence_word("active"), R"({"can":{},"state":"active"})");
    const std::pair<const char*, const char*> states[] = {
        {R"({"state":"online"})", "online"}, {R"({"state":"busy"})", "busy"}, {R"({"state":1})", "offline"},
        {R"({})", "offline"},                 {R"("online")", "offline"},      {R"(null)", "offline"},
    };
    for (const auto& [word, state] : states) EXPECT_EQ(presence_state(json::parse(word)), state) << word;
}

// A state that differs from the last one told goes out at once, even after 60 s. The same state is
// repeated only after more than 1200 s, so 1200 still waits and 1201 tells. With no time on record
// it is told as well.
TEST(PresenceTick, WhomToTell) {
    struct Case {
        const char* last;
        std::optional<std::uint64_t> since_told;
        bool told;
    };
    const Case cases[] = {
        {"online", 1200, false}, {"online", 1201, true}, {"online", std::nullopt, true},
        {"active", 60, true},    {"", 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tell_on_tick(c.last, "online", c.since_told), c.told) << c.last << " " << c.since_told.value_or(0);
}

// The unanswered flag of a mark picks the wait before the next read: 300 s when set, 86,400 s when
// not. Both limits are inclusive.
TEST(PresenceTick, FollowedPeopleDue) {
    const std::string a = "did:dht:a", b = "did:dht:b";
    const std::uint64_t now = 10'000'000;
    Marks marks;
    marks[a] = Read{now - 300, "c", std::nullopt, std::nullopt, true};  // unanswered 300 s ago: due
    marks[b] = Read{now - 86'399, "c", std::nullopt, std::nullopt, false};  // answered: one second short
    EXPECT_EQ(followed_due(json::parse(R"([{"did":"did:dht:a","since":1},{"did":"did:dht:b","since":1}])"), marks, now),
              std::vector<std::string>{a});
    // The two change sides: b reaches exactly one day and is due, while a is now one second short
    // of its 300.
    marks[b].read = now - 86'400;
    marks[a].read = now - 299;
    EXPECT_EQ(followed_due(json::parse(R"([{"did":"did:dht:a","since":1},{"did":"did:dht:b","since":1}])"), marks, now),
              std::vector<std::string>{b});

    // Never read: `since` plus the spread of the identity, a day at most.
    const std::string c = "did:dht:c";
    // The delay comes from the identity alone and stays the same for it, so people followed at the
    // same moment need not come due together.
    const std::uint64_t spread = read_spread(c);
    EXPECT_LT(spread, 86'400u);
    EXPECT_NE(spread, read_spread("did:dht:d"));
    // json::array makes this a list of one for certain; plain braces around a single object may be
    // taken as the object itself.
    const json one = json::array({json{{"did", c}, {"since", now}}});
    EXPECT_TRUE(followed_due(one, {}, now + spread - 1).empty() || spread == 0);
    EXPECT_EQ(followed_due(one, {}, now + spread), std::vector<std::string>{c});
    // A `since` that is no count is now; a `did` that is no text is never due.
    EXPECT_EQ(followed_due(json::parse(R"([{"did":5,"since":0},{"did":"did:dht:c","since":"x"}])"), {}, now),
              spread == 0 ? std::vector<std::string>{c} : std::vector<std::string>{});

    // Twenty-five due: the first twenty in the list's order.
    json many = json::array();
    // A since of 0 plus a spread below 86,400 lies far before now, so these are all due and only
    // the cap shortens the list.
    for (int i = 0; i < 25; ++i) many.push_back(json{{"did", "did:dht:p" + std::to_string(i)}, {"since", 0}});
    const auto due = followed_due(many, {}, now);
    ASSERT_EQ(due.size(), 20u);
    EXPECT_EQ(due.front(), "did:dht:p0");
    // Ending at p19 shows the list's own order was kept; sorted as text, the twentieth would be
    // p4.
    EXPECT_EQ(due.back(), "did:dht:p19");
}

TEST(PresenceTick, FollowersToPrune) {
    const std::uint64_t now = 10'000'000;
    const std::vector<json> rows = {
        json{{"did", "did:dht:old"}, {"last", now - 2'592'000}},
        json{{"did", "did:dht:young"}, {"last", now - 2'591'999}},
        json{{"did", "did:dht:nolast"}},
        json{{"did", 3}, {"last", 0}},
    };
    // The limit meets that of followers_from: a row of exactly thirty days is neither listed nor
    // kept. A row without a last counts as old and goes. The row with a number as did is passed
    // over, old as its last is, because the result names rows by their did.
    EXPECT_EQ(followers_to_prune(rows, now), (std::vector<std::string>{"did:dht:old", "did:dht:nolast"}));
}

// A number is shown for a whole, non-negative unread other than 1, and that includes 0. A count
// that is text, negative or a fraction falls back to the wording for one note.
TEST(Notices, TheSaidTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind":"chat","last":{"name":"Ann"}})", "New message from Ann"},
        {R"({"kind":"chat","last":{"name":""}})", "New message"},
        {R"({"kind":"chat"})", "New message"},
        {R"({"kind":"mail","unread":3})", "3 new notes"},
        {R"({"kind":"mail","unread":1})", "A new note"},
        {R"({"kind":"mail","unread":0})", "0 new notes"},
        {R"({"kind":"mail","unread":"3"})", "A new note"},
        {R"({"kind":"mail","unread":-3})", "A new note"},
        {R"({"kind":"mail","unread":2.5})", "A new note"},
        {R"({"kind":"lease"})", "An AI tool is asking to connect"},
        {R"({"kind":"invite"})", "A new invitation"},
        {R"({"kind":"joined"})", "Someone joined a space"},
        {R"({"kind":"device"})", "A device is asking to sign in"},
        {R"({"kind":"notice"})", "Another device of yours needs you"},
        {R"({"kind":"ask"})", "Someone asked to join a space"},
        {R"({"kind":"other"})", "Something is waiting for you"},
        {R"({"kind":5})", "Something is waiting for you"},
        {R"([])", "Something is waiting for you"},
    };
    // An unknown kind, a kind that isn't text and an item that is no object share the general
    // sentence, so a damaged item still has something to show.
    for (const auto& [item, text] : cases) EXPECT_EQ(said(json::parse(item)), text) << item;
}

}  // namespace
}  // namespace tarnwick::people::people_rules_test
