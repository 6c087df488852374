// Expiring maps and event windows on a clock that stands still until moved.

#include "util/expiring.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fault_env.hpp"

namespace tarnwick::expiring_test {
namespace {

using std::chrono::seconds;
using testing::TickEnv;

TEST(Expiring, AnEntryLivesUntilExactlyItsTimeToLive) {
    TickEnv env;
    Expiring<std::string, int> map(seconds(30), env);
    map.put("a", 1);
    // The lifetime excludes its end: at 30 s less 1 ns the entry is still read, at exactly 30 s it
    // is gone.
    env.advance(seconds(30) - std::chrono::nanoseconds(1));
    EXPECT_EQ(map.get("a"), 1) << "just before the time to live";
    env.advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(map.get("a"), std::nullopt) << "at the time to live";
    EXPECT_EQ(map.size(), 0u) << "the read swept it";
}

TEST(Expiring, PutAndTouchRenewTheAge) {
    TickEnv env;
    Expiring<std::string, int> sessions(seconds(43'200), env);
    sessions.put("token", 7);
    // Five steps make 200,000 s in all. Had touch not renewed the age, the second step would
    // already reach 80,000 s, past the 43,200 s allowed.
    for (int i = 0; i < 5; ++i) {
        env.advance(seconds(40'000));
        ASSERT_EQ(sessions.touch("token"), 7) << "renewed every 40,000 s it never expires";
    }
    env.advance(seconds(43'200));
    EXPECT_FALSE(sessions.contains("token")) << "left idle for the whole time to live it is gone";

    sessions.put("code", 1);
    env.advance(seconds(43'000));
    sessions.put("code", 2);  // replaced, and its age reset
    // Now 86,000 s after the first put but 43,000 s after the second, so the entry lives only
    // because the second put restarted its age.
    env.advance(seconds(43'000));
    EXPECT_EQ(sessions.get("code"), 2);
}

TEST(Expiring, TakeGivesTheAgeOnce) {
    TickEnv env;
    Expiring<std::string, std::string> codes(seconds(3'600), env);
    codes.put("c", "principal");
    env.advance(seconds(119));
    // take hands back the value paired with its age and removes the entry, so the second take
    // finds nothing although the time to live has not run out.
    const auto taken = codes.take("c");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first, "principal");
    EXPECT_EQ(taken->second, seconds(119));
    EXPECT_EQ(codes.take("c"), std::nullopt);
}

TEST(Expiring, FindRetainAndEntries) {
    TickEnv env;
    Expiring<std::string, bool> claims(seconds(120), env);
    // The predicate is given the value, while find answers with the key of an entry that passes.
    EXPECT_EQ(claims.find([](bool accepted) { return !accepted; }), std::nullopt) << "empty map";
    claims.put("one", true);
    EXPECT_EQ(claims.find([](bool accepted) { return !accepted; }), std::nullopt) << "no value passes";
    claims.put("two", false);
    EXPECT_EQ(claims.find([](bool accepted) { return !accepted; }), "two");
    env.advance(seconds(7));
    // Renews "two" alone; "one" keeps its age, which is 7 + 3 = 10 s when the entries are listed
    // below.
    claims.touch("two");
    env.advance(seconds(3));
    // retain keeps the entries for which the predicate returns true, so this drops "two".
    claims.retain([](const std::string& key, bool) { return key != "two"; });
    const auto left = claims.entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].key, "one");
    EXPECT_EQ(left[0].age, seconds(10)) << "the age runs from the entry's last write";
    claims.touch("one");
    env.advance(seconds(2));
    EXPECT_EQ(claims.entries().at(0).age, seconds(2)) << "a touch starts the age again";

    ExpiringSet<std::string> marks(seconds(15), env);
    marks.put("record:x");
    EXPECT_TRUE(marks.contains("record:x"));
}

TEST(Recent, CountsWithinTheSlidingWindow) {
    TickEnv env;
    Recent window(seconds(60), env);
    // Notes fall at 0, 1, ... 9 s, and the loop leaves the clock at 10 s.
    for (int i = 0; i < 10; ++i) {
        window.note();
        env.advance(seconds(1));
    }
    EXPECT_EQ(window.count(), 10u);
    env.advance(seconds(50));  // 60 s after the first
    EXPECT_EQ(window.count(), 9u) << "the first no longer counts";
    // The clock is at 69 s, so the last note, made at 9 s, is exactly 60 s old and no longer
    // counts.
    env.advance(seconds(9));
    EXPECT_EQ(window.count(), 0u);
}

TEST(RecentBy, OnePeersEventsNeverCountForAnother) {
    TickEnv env;
    RecentBy<std::string> windows(seconds(60), env);
    // Ten notes at the same instant count as ten, not as one.
    for (int i = 0; i < 10; ++i) windows.note("203.0.113.9");
    EXPECT_EQ(windows.count("203.0.113.9"), 10u);
    EXPECT_EQ(windows.count("127.0.0.1"), 0u);
    env.advance(seconds(60));
    EXPECT_EQ(windows.count("203.0.113.9"), 0u);
}

}  // namespace
}  // namespace tarnwick::expiring_test
