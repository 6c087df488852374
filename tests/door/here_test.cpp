/*
 * Drives a Here through say, leave and watch, and checks both what it remembers and what it tells
 * its listeners. A watch gives a snapshot of the present ops together with a feed of later ones,
 * so a test has to watch before the call whose op it wants to read. Expiry is tested by advancing
 * the TickEnv instead of waiting. The last test covers knock_text on its own.
 */
#include "door/here.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fault_env.hpp"

namespace tarnwick::door::here_test {
namespace {

using namespace std::chrono_literals;

// Sorted so that tests need not rely on the order of the snapshot. The members are raw JSON text,
// which is why expected values keep their quotes.
std::vector<std::string> who(const Here::Watched& watched) {
    std::vector<std::string> out;
    for (const auto& op : watched.present) out.push_back(std::string(*op.extra_member("from")));
    std::ranges::sort(out);
    return out;
}

// Polls the feed once. Whatever is not an op becomes nullopt, so a test can also assert that
// nothing was told.
std::optional<store::Op> next(Broadcast<store::Op>::Receiver& feed) {
    auto got = feed.try_receive();
    if (auto* op = std::get_if<store::Op>(&got)) return *op;
    return std::nullopt;
}

TEST(Here, SaysAndRemembersPresence) {
    tarnwick::testing::TickEnv env;
    Here here(env);
    EXPECT_FALSE(here.say("did:dht:a", "did:dht:a#d1", R"({"at":"desk"})"));  // nobody watching
    auto watched = here.watch();
    // The false from say meant that nobody heard it, not that it was dropped: the presence is in
    // the snapshot all the same.
    ASSERT_EQ(watched.present.size(), 1u);
    const store::Op& op = watched.present.front();
    EXPECT_EQ(op.writer, "member:did:dht:a");
    EXPECT_EQ(op.key, "~here");
    EXPECT_EQ(op.value, R"({"at":"desk"})");
    EXPECT_EQ(op.hlc, env.now_ms());
    EXPECT_EQ(op.by, "");
    EXPECT_FALSE(op.sig);
    EXPECT_EQ(op.extra_member("from"), R"("did:dht:a")");
    EXPECT_EQ(op.extra_member("device"), R"("did:dht:a#d1")");

    EXPECT_TRUE(here.say("did:dht:b", "did:dht:b", "hi"));
    auto said = next(watched.feed);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->extra_member("from"), R"("did:dht:b")");
    EXPECT_EQ(who(here.watch()), (std::vector<std::string>{R"("did:dht:a")", R"("did:dht:b")"}));
}

TEST(Here, ByeAndSilenceEndPresence) {
    tarnwick::testing::TickEnv env;
    Here here(env);
    // Only a JSON bye of true ends a presence. The last case leaves "dev" present, which the count
    // of two below relies on.
    const std::pair<std::string, bool> cases[] = {
        {R"({"bye":true})", false}, {R"({"bye":false})", true}, {R"({"bye":"true"})", true}, {"bye", true}};
    for (const auto& [text, stays] : cases) {
        here.say("did:dht:a", "dev", "here");
        here.say("did:dht:a", "dev", text);
        EXPECT_EQ(here.watch().present.size(), stays ? 1u : 0u) << text;
    }
    // A later device of the same member is a presence of its own.
    here.say("did:dht:a", "other", "here");
    EXPECT_EQ(here.size(), 2u);

    // The limit is inclusive: at 75 seconds both are present, at 76 neither is.
    env.advance(75s);
    EXPECT_EQ(here.watch().present.size(), 2u);
    env.advance(1s);
    EXPECT_TRUE(here.watch().present.empty());
}

TEST(Here, LeaveTellsOnlyForARememberedPresence) {
    tarnwick::testing::TickEnv env;
    Here here(env);
    auto watched = here.watch();
    here.leave("did:dht:a", "dev");
    EXPECT_FALSE(next(watched.feed));
    here.say("did:dht:a", "dev", "here");
    // Reads the "here" op off the feed, so that the next one read is the goodbye.
    ASSERT_TRUE(next(watched.feed));
    here.leave("did:dht:a", "dev");
    auto bye = next(watched.feed);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->value, R"({"bye":true})");
    EXPECT_EQ(here.size(), 0u);
}

TEST(Here, AFullMapStillTellsButRemembersNoNewcomer) {
    tarnwick::testing::TickEnv env;
    Here here(env);
    // Filled before watching, so the feed holds nothing but what is said afterwards.
    for (std::size_t i = 0; i < k_here_max; ++i) here.say("did:dht:m" + std::to_string(i), "d", "x");
    auto watched = here.watch();
    EXPECT_TRUE(here.say("did:dht:late", "d", "x"));
    EXPECT_TRUE(next(watched.feed));
    EXPECT_EQ(here.size(), k_here_max);
    // An existing presence is still replaced.
    here.say("did:dht:m0", "d", "changed");
    auto again = here.watch();
    auto m0 = std::ranges::find_if(again.present, [](const store::Op& op) { return op.writer == "member:did:dht:m0"; });
    ASSERT_NE(m0, again.present.end());
    EXPECT_EQ(m0->value, "changed");
    EXPECT_TRUE(std::ranges::none_of(again.present,
                                     [](const store::Op& op) { return op.writer == "member:did:dht:late"; }));
}

TEST(KnockText, OnlyAStringText) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"text":"hi"})", "hi"}, {R"({"text":5})", ""}, {"not json", ""}, {R"({"other":"x"})", ""},
        {R"(["text"])", ""},        {"", ""},
    };
    for (const auto& [body, text] : cases) EXPECT_EQ(knock_text(body), text) << body;
}

}  // namespace
}  // namespace tarnwick::door::here_test
