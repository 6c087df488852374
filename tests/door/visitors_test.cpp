/*
 * Drives a Visitors registry through its calls and checks what it lists, whom it reports as gone
 * and how long it asks a visit to wait. The fixture's hooks queue each notice, count changes and
 * record leaves, so a test decides when a notice runs, and time moves when the test advances the
 * clock. A connection is opened first and then noted by its id, while an envelope visit comes into
 * being when it is noted with a person and a token. Dropping the handle from open ends that visit.
 */
#include "door/visitors.hpp"

#include <gtest/gtest.h>

#include "fault_env.hpp"

namespace tarnwick::door::visitors_test {
namespace {

using namespace std::chrono_literals;

struct VisitorsTest : ::testing::Test {
    // Milliseconds: the listing below prints this start in whole seconds, as "since":1700000000.
    tarnwick::testing::TickEnv env{1'700'000'000'000};
    std::vector<std::function<void()>> pending;  // notices waiting for their second
    int changes = 0;
    std::vector<std::string> leaves;
    // Declared after the members its hooks write to, so it is destroyed before them. It is a
    // shared pointer so that a test can drop it while handles are still held.
    std::shared_ptr<Visitors> visitors = std::make_shared<Visitors>(
        VisitorsHooks{[this](std::function<void()> later) {
                          pending.push_back(std::move(later));
                          return true;
                      },
                      [this] { ++changes; },
                      [this](const std::string& address, const std::string& person, const std::string&) {
                          leaves.push_back(address + " " + person);
                      }},
        env);

    void run_pending() {
        // The queue is emptied before the first notice runs, so one that schedules another adds to
        // a fresh vector and not to the one being walked.
        auto now = std::move(pending);
        pending.clear();
        for (auto& f : now) f();
    }
    static Who who(std::string person, std::string token = "tok") {
        return Who{std::move(person), "did:dht:device", std::move(token)};
    }
};

TEST_F(VisitorsTest, AConnectionShowsOnceNotedAndNoticesCoalesce) {
    auto held = visitors->open("space", Wire::door, false);
    EXPECT_TRUE(visitors->list().empty());
    EXPECT_TRUE(pending.empty());
    auto [noted, id] = visitors->note(VisitOf::registered(held->id()), "space", std::nullopt, false, std::nullopt);
    EXPECT_TRUE(noted);
    EXPECT_EQ(id, held->id());
    // This second note comes before the queued notice has run, so it must not queue another; one
    // run then reports both changes.
    visitors->note(VisitOf::registered(id), "space", who("did:dht:p"), true, "frame1");
    EXPECT_EQ(pending.size(), 1u);  // one notice on its way for both changes
    run_pending();
    EXPECT_EQ(changes, 1);

    visitors->moved(id, 10, 20);
    auto listed = visitors->list();
    ASSERT_EQ(listed.size(), 1u);
    // The whole text is compared, so the order of the keys counts as well as their values. "copy"
    // comes from the second note, "relayed" from open.
    EXPECT_EQ(listed[0].to_json().dump(),
              R"({"address":"space","wire":"door","did":"did:dht:p","device":"did:dht:device","copy":true,)"
              R"("since":1700000000,"idle":0,"frames":["frame1"],"watching":0,"relayed":false,)"
              R"("bytes_in":10,"bytes_out":20})");
    EXPECT_EQ(visitors->way_of(id), "direct");
    EXPECT_EQ(visitors->wire_of(id), "webtransport");
    // A request that belongs to no visit is turned down even when it names a person.
    EXPECT_FALSE(visitors->note(VisitOf::none(), "space", who("did:dht:p"), false, std::nullopt).first);
}

TEST_F(VisitorsTest, EnvelopeVisitsByTokenAndTheirIdleLife) {
    // With no person there is no token to tell one envelope visit from another, so nothing is
    // noted.
    EXPECT_FALSE(visitors->note(VisitOf::envelope(), "space", std::nullopt, false, std::nullopt).first);
    auto first = visitors->note(VisitOf::envelope(), "space", who("did:dht:p", "a"), false, std::nullopt);
    auto again = visitors->note(VisitOf::envelope(), "space", who("did:dht:p", "a"), false, std::nullopt);
    auto other = visitors->note(VisitOf::envelope(), "space", who("did:dht:p", "b"), false, std::nullopt);
    EXPECT_EQ(first.second, again.second);
    EXPECT_NE(first.second, other.second);
    EXPECT_EQ(visitors->way_of(first.second), std::nullopt);
    EXPECT_EQ(visitors->wire_of(first.second), "http");
    auto held = visitors->open("space", Wire::bridge, true);
    visitors->note(VisitOf::registered(held->id()), "space", std::nullopt, false, std::nullopt);
    // Two envelope visits, for tokens a and b, and the held one.
    EXPECT_EQ(visitors->list().size(), 3u);
    // Past the minute, envelope visits drop out of the list, since no handle keeps them.
    env.advance(61s);
    auto listed = visitors->list();
    ASSERT_EQ(listed.size(), 1u);  // the held visit stays, idle or not
    EXPECT_EQ(listed[0].wire, Wire::bridge);
    EXPECT_EQ(listed[0].idle, 61u);
    env.advance(1h);
    EXPECT_EQ(visitors->list().size(), 1u);
}

TEST_F(VisitorsTest, EnvelopeVisitsAreEvictedOldestFirst) {
    for (std::size_t i = 0; i < k_envelope_visits_max; ++i) {
        visitors->note(VisitOf::envelope(), "space", who("did:dht:p", std::to_string(i)), false, std::nullopt);
        // Each visit gets its own millisecond, which makes "oldest" unambiguous.
        env.advance(1ms);
    }
    EXPECT_EQ(visitors->size(), k_envelope_visits_max);
    visitors->note(VisitOf::envelope(), "space", who("did:dht:p", "new"), false, std::nullopt);
    // The table is full, so the new visit first pushes out a whole sweep of old ones and then adds
    // itself, hence the plus one.
    EXPECT_EQ(visitors->size(), k_envelope_visits_max - k_evicted_per_sweep + 1);
    // The oldest went; a recent one still shares its visit.
    auto recent = visitors->note(VisitOf::envelope(), "space", who("did:dht:p", "4095"), false, std::nullopt);
    // An unchanged size shows that the token was still known; an evicted one would have added a
    // visit.
    EXPECT_EQ(visitors->size(), k_envelope_visits_max - k_evicted_per_sweep + 1);
    EXPECT_TRUE(recent.first);
}

TEST_F(VisitorsTest, TheLastConnectionOfAVisitorLeaves) {
    auto one = visitors->open("space", Wire::door, false);
    auto two = visitors->open("space", Wire::door, false);
    auto elsewhere = visitors->open("other", Wire::door, false);
    for (const auto* held : {one.get(), two.get(), elsewhere.get()})
        visitors->note(VisitOf::registered(held->id()), held == elsewhere.get() ? "other" : "space", who("did:dht:p"),
                       false, std::nullopt);
    one.reset();
    EXPECT_TRUE(leaves.empty());
    two.reset();
    // The same person is still connected at "other", so leaving is counted for each address by
    // itself.
    EXPECT_EQ(leaves, std::vector<std::string>{"space did:dht:p"});
    visitors.reset();  // the daemon is gone: dropping does nothing
    elsewhere.reset();
    EXPECT_EQ(leaves.size(), 1u);
}

TEST_F(VisitorsTest, IdleSyncsSlowARelayedVisit) {
    auto relayed = visitors->open("space", Wire::bridge, true);
    auto direct = visitors->open("space", Wire::door, false);
    // Forty idle syncs in a row cost nothing; the 41st is the first to be told to wait.
    for (int i = 1; i <= 40; ++i) EXPECT_EQ(visitors->asked_sync(relayed->id(), true), std::nullopt) << i;
    EXPECT_EQ(visitors->asked_sync(relayed->id(), true), 100ms);
    for (int i = 0; i < 100; ++i) visitors->asked_sync(relayed->id(), true);
    // The 142nd in a row: 41 above, 100 in the loop, and this one.
    EXPECT_EQ(visitors->asked_sync(relayed->id(), true), 3000ms);
    // A sync that is not idle gets no wait and sets the count back to zero.
    EXPECT_EQ(visitors->asked_sync(relayed->id(), false), std::nullopt);
    EXPECT_EQ(visitors->asked_sync(relayed->id(), true), std::nullopt);  // reset to 0, now 1
    // The count stands at 1 and stops at 0 rather than going to -39, so the 41st sync from here
    // waits again.
    env.advance(60s);  // drains 40 a minute
    for (int i = 0; i < 40; ++i) visitors->asked_sync(relayed->id(), true);
    EXPECT_EQ(visitors->asked_sync(relayed->id(), true), 100ms);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(visitors->asked_sync(direct->id(), true), std::nullopt);
}

TEST_F(VisitorsTest, WatchesKeepFramesShown) {
    auto held = visitors->open("space", Wire::door, false);
    const auto id = held->id();
    visitors->note(VisitOf::registered(id), "space", std::nullopt, false, "named");
    auto a = visitors->watch(id, std::string("w"));
    auto b = visitors->watch(id, std::string("w"));
    auto plain = visitors->watch(id, std::nullopt);
    auto shown = visitors->list().at(0);
    // Watches are counted one by one, with or without a frame name, while a frame watched twice is
    // listed once.
    EXPECT_EQ(shown.watching, 3u);
    EXPECT_EQ(shown.frames, (std::vector<std::string>{"named", "w"}));
    env.advance(60s);
    EXPECT_EQ(visitors->list().at(0).frames, (std::vector<std::string>{"named", "w"}));  // exactly 60 s counts
    // At 60.5 s "named" has expired, but "w" stays because b still watches it after a is dropped.
    env.advance(500ms);
    a.reset();
    EXPECT_EQ(visitors->list().at(0).frames, std::vector<std::string>{"w"});
    b.reset();
    plain.reset();
    EXPECT_TRUE(visitors->list().at(0).frames.empty());
    // An id that belongs to no visit gives no watch.
    EXPECT_EQ(visitors->watch(999, std::nullopt), nullptr);
}

TEST(VisitingTie, OwnMemberOther) {
    Visiting v;
    roles::MemberList roster{{roles::Member::make("did:dht:m", roles::Role::viewer)}};
    // A visit with no did yet is a stranger, whatever the roster holds.
    EXPECT_EQ(v.tie({"did:dht:me"}, &roster), Tie::other);
    v.did = "did:dht:me";
    EXPECT_EQ(v.tie({"did:dht:me"}, &roster), Tie::yours);
    v.did = "did:dht:m";
    EXPECT_EQ(v.tie({"did:dht:me"}, &roster), Tie::member);
    // Membership is read from the roster alone, so without one the same member counts as other.
    EXPECT_EQ(v.tie({"did:dht:me"}, nullptr), Tie::other);
}

}  // namespace
}  // namespace tarnwick::door
