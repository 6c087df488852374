/*
 * Drives an Access object directly on a clock moved by hand, so that expiry edges can be hit to
 * the millisecond or the second. The fixture builds a new Access for each test, so nonces,
 * sessions, push marks and buckets do not leak between tests. The usual pattern is to fill or age
 * a table, probe just inside its limit, then just past it. The order of calls matters, since one
 * call may spend a nonce, renew a session or push out an older entry. The last test needs no
 * Access and checks how peer addresses are grouped.
 */
#include "door/access.hpp"

#include <gtest/gtest.h>

#include "door/peer.hpp"
#include "fault_env.hpp"
#include "sealing.hpp"
#include "util/encoding.hpp"

namespace tarnwick::door::access_test {
namespace {

using tarnwick::testing::key_of;

using namespace std::chrono_literals;
using testing::TickEnv;

// In milliseconds, like the times inside nonces and pushes, so the 300'000 used below is five
// minutes.
constexpr std::uint64_t k_now = 1'700'000'000'000;

struct AccessTest : ::testing::Test {
    // Must stay declared before access, which is constructed from it; members are built in
    // declaration order.
    TickEnv env{k_now};
    Access access{space::Tier::members, roles::MemberList{}, std::nullopt, nullptr, env};
};

TEST(SessionToken, Is43CharactersOfBase64url) {
    auto token = session_token();
    // 32 bytes make 43 characters without padding: 256 bits at 6 bits a character, rounded up.
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(token, session_token());
}

TEST_F(AccessTest, NonceTimePartsAndWindow) {
    struct Case {
        std::string nonce;
        bool ok;
    };
    const std::string now = std::to_string(k_now);
    const Case cases[] = {
        {std::to_string(k_now - 300'000) + "-a", true},   // window edge, inclusive
        {std::to_string(k_now + 300'000) + "-b", true},
        {std::to_string(k_now - 300'001) + "-c", false},  // one past
        {std::to_string(k_now + 300'001) + "-d", false},
        {now, true},                                      // no '-': read whole
        {"+" + now + "-e", true},                         // one plus sign
        {"++" + now + "-f", false},
        {"-" + now, false},                               // begins with '-'
        {"", false},
        {"+", false},
        {now + "x-g", false},
        {"99999999999999999999999-h", false},             // overflow
    };
    for (const auto& c : cases) {
        // One Access serves the whole table, so the accepted nonces must be different strings; a
        // repeated one would be refused as spent.
        auto got = access.fresh(c.nonce);
        EXPECT_EQ(got.has_value(), c.ok) << c.nonce;
        if (!c.ok) {
            // The refusal carries the door's own time, not the nonce's, whatever was wrong with
            // the nonce.
            EXPECT_EQ(got.error(), "clock " + now) << c.nonce;
        }
    }
}

TEST_F(AccessTest, NonceIsSpentOnceEvenAcrossARaise) {
    auto book = std::make_shared<Nonces>(env);
    // The oldest time still accepted, so the nonce sits on the edge of the window and must still
    // be remembered there.
    const std::string nonce = std::to_string(k_now - 300'000) + "-xyz";
    {
        Access first(space::Tier::open, {}, std::nullopt, book, env);
        ASSERT_TRUE(first.fresh(nonce, "p"));
        EXPECT_EQ(first.fresh(nonce, "p").error(), k_nonce_used);
    }
    // The space was closed and raised again: the door's book remembers.
    Access again(space::Tier::open, {}, std::nullopt, book, env);
    // Asked by another peer than the one that spent it: a nonce is spent for everyone, not per
    // peer.
    EXPECT_EQ(again.fresh(nonce, "q").error(), k_nonce_used);
}

TEST_F(AccessTest, OnePeerCannotFillTheNonceTable) {
    // All share one time, so the counter after the dash is what makes them different nonces.
    for (std::size_t i = 0; i < k_nonces_per_peer; ++i)
        ASSERT_TRUE(access.fresh(std::to_string(k_now) + "-" + std::to_string(i), "10.0.0.1"));
    EXPECT_EQ(access.fresh(std::to_string(k_now) + "-over", "10.0.0.1").error(), k_nonce_flood);
    EXPECT_TRUE(access.fresh(std::to_string(k_now) + "-other", "10.0.0.2"));
    // Its nonces age out of the window and its share comes back.
    env.advance(300'001ms);
    // The clock is now 1 ms past the window of the nonces stamped k_now. The new nonce needs the
    // new time, or it would be refused as stale.
    EXPECT_TRUE(access.fresh(std::to_string(k_now + 300'001) + "-later", "10.0.0.1"));
}

TEST_F(AccessTest, AFullNonceTableRefusesEveryone) {
    // The division has to come out even. With a remainder the loops would leave room, and the
    // nonce after them would be accepted.
    const std::size_t groups = k_nonces_max / k_nonces_per_peer;
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t i = 0; i < k_nonces_per_peer; ++i)
            ASSERT_TRUE(access.fresh(std::to_string(k_now) + "-" + std::to_string(g) + "." + std::to_string(i),
                                     "peer" + std::to_string(g)));
    // This peer has used none of its share and the nonce is new, yet a full table answers with the
    // same error as a replay.
    EXPECT_EQ(access.fresh(std::to_string(k_now) + "-new", "fresh peer").error(), k_nonce_used);
}

TEST_F(AccessTest, SessionsLiveWhileUsedAndLapsedOnesApart) {
    auto token = access.new_device_session("did:dht:p", "did:dht:d", "dlg");
    auto idle = access.new_device_session("did:dht:q", "did:dht:q", std::nullopt);
    for (int i = 0; i < 3; ++i) {
        // One second short of the twelve-hour limit. Each lookup restarts the count for token,
        // which outlives three rounds, while idle is untouched for 86'398 s by the second round
        // and expires.
        env.advance(43'199s);
        auto who = access.session_for(token);
        ASSERT_TRUE(who) << i;
        EXPECT_EQ(*who, (SessionOf{"did:dht:p", "did:dht:d", "dlg"}));
    }
    EXPECT_FALSE(access.session_for(idle));
    EXPECT_EQ(access.session_count(), 1u);
    env.advance(43'200s);
    // Exactly 43'200 s unused is already too long. The lookup names a different token, so the
    // expired session must go without being asked for itself.
    EXPECT_FALSE(access.session_for("anything"));
    EXPECT_EQ(access.session_count(), 0u);

    auto lapsed = access.new_lapsed_session("did:dht:p", "did:dht:d");
    auto live = access.new_device_session("did:dht:p", "did:dht:d", std::nullopt);
    EXPECT_FALSE(access.session_for(lapsed));
    EXPECT_FALSE(access.lapsed_for(live));
    env.advance(359s);
    ASSERT_TRUE(access.lapsed_for(lapsed));
    EXPECT_EQ(access.lapsed_for(lapsed)->signer, "did:dht:d");
    env.advance(1s);
    // 360 s after creation it is gone, although it was looked up a second earlier: unlike a live
    // session, a lapsed one is not renewed by use.
    EXPECT_FALSE(access.lapsed_for(lapsed));
}

TEST_F(AccessTest, SessionsAreBoundedLeastRecentlyUsedFirst) {
    auto kept = access.new_device_session("did:dht:kept", "did:dht:kept", std::nullopt);
    access.note_synced(kept);
    auto first_other = access.new_device_session("did:dht:x", "did:dht:x", std::nullopt);
    access.note_synced(first_other);
    ASSERT_TRUE(access.session_for(kept));  // now the most recently used
    // Adds k_sessions_max - 1 sessions to the two above, one more than fits, so exactly one is
    // pushed out. The clock never moves here, so the order of use has to decide which.
    for (std::size_t i = 2; i < k_sessions_max + 1; ++i) access.new_device_session("did:dht:y", "did:dht:y", {});
    EXPECT_EQ(access.session_count(), k_sessions_max);
    EXPECT_TRUE(access.session_for(kept));
    EXPECT_FALSE(access.session_for(first_other));
    EXPECT_TRUE(access.has_synced(kept));
    EXPECT_FALSE(access.has_synced(first_other));
    access.note_synced("not a session");
    EXPECT_FALSE(access.has_synced("not a session"));
}

TEST_F(AccessTest, RotationGraceForOpenAndHailKeys) {
    access.rotate_to(key_of(1));
    auto sealed = key_of(1).seal(as_bytes("hello"), as_bytes("ad"));
    ASSERT_TRUE(sealed);
    auto opened = access.open(*sealed, as_bytes("ad"));
    ASSERT_TRUE(opened);
    // The second half of the result tells whether the current key opened the message; after the
    // next rotation it is false for the same bytes.
    EXPECT_TRUE(opened->second);
    EXPECT_FALSE(access.open(*sealed, as_bytes("other")));

    access.rotate_to(key_of(2));
    opened = access.open(*sealed, as_bytes("ad"));
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->second);
    auto keys = access.hail_keys();
    ASSERT_EQ(keys.size(), 2u);
    // Newest first: the current key, then the one still in its grace period.
    EXPECT_TRUE(keys[0] == key_of(2));
    EXPECT_TRUE(keys[1] == key_of(1));

    // If this call shifted the keys, key 2 would also become the previous one and key 1 would be
    // lost, failing the open at 599 s.
    access.rotate_to(key_of(2));  // the same key: nothing moves
    env.advance(599s);
    EXPECT_TRUE(access.open(*sealed, as_bytes("ad")));
    env.advance(1s);
    EXPECT_FALSE(access.open(*sealed, as_bytes("ad")));
    EXPECT_EQ(access.hail_keys().size(), 1u);
}

TEST_F(AccessTest, RolesOwnersRosterAndLooks) {
    access.roster.set(roles::MemberList{{roles::Member{"did:dht:o", roles::Role::viewer, "Olga"},
                                         roles::Member{"did:dht:m", roles::Role::admin, "Max"}}});
    access.owners.set({"did:dht:o"});
    access.note_look("did:dht:m");
    access.note_look("did:dht:l");
    // The owner set wins over the roster, where the same DID is only a viewer.
    EXPECT_EQ(access.role_of("did:dht:o"), roles::Member::make("did:dht:o", roles::Role::owner));
    // A look does not lower a listed member: Max stays admin, while the unlisted DID below becomes
    // a collaborator through its look alone.
    EXPECT_EQ(access.role_of("did:dht:m"), (roles::Member{"did:dht:m", roles::Role::admin, "Max"}));
    EXPECT_EQ(access.role_of("did:dht:l"), roles::Member::make("did:dht:l", roles::Role::collaborator));
    EXPECT_FALSE(access.role_of("did:dht:nobody"));
    EXPECT_FALSE(access.role_of(""));
}

TEST_F(AccessTest, FirstPushOnceWithinItsWindowAndAFullTableSeesEverything) {
    EXPECT_TRUE(access.first_push("a", k_now, "did:dht:x"));
    EXPECT_FALSE(access.first_push("a", k_now, "did:dht:x"));
    EXPECT_TRUE(access.first_push("b", k_now - 300'001, "did:dht:x"));  // stored, then pruned at the next use
    EXPECT_TRUE(access.first_push("b", k_now, "did:dht:x"));
    // Many members' pushes fill the table, each within their share.
    for (std::size_t i = 2; i < k_first_pushes_max; ++i)
        access.first_push("k" + std::to_string(i), k_now, "did:dht:m" + std::to_string(i % 16));
    // "a" and "b" plus k_first_pushes_max - 2 from the loop fill the table exactly. Asking twice
    // shows that a push met by a full table is not recorded, or the second answer would be seen.
    EXPECT_EQ(access.mark_push("new", k_now, "did:dht:y"), Access::PushMark::full);
    EXPECT_EQ(access.mark_push("new", k_now, "did:dht:y"), Access::PushMark::full);
    env.advance(300'001ms);
    EXPECT_TRUE(access.first_push("new", k_now + 300'001, "did:dht:y"));
}

TEST_F(AccessTest, OneAuthorsPushesFillOnlyTheirShare) {
    for (std::size_t i = 0; i < k_first_pushes_per_author; ++i)
        ASSERT_EQ(access.mark_push("own" + std::to_string(i), k_now, "did:dht:loud"), Access::PushMark::fresh) << i;
    // The next one of theirs is refused; a repeat is still seen as one.
    EXPECT_EQ(access.mark_push("one more", k_now, "did:dht:loud"), Access::PushMark::author_full);
    // The check for a repeat has to come before the check of the share, or an author at the limit
    // would get author_full for a push already known.
    EXPECT_EQ(access.mark_push("own0", k_now, "did:dht:loud"), Access::PushMark::seen);
    // Everyone else's pushes are taken as before.
    EXPECT_EQ(access.mark_push("quiet", k_now, "did:dht:quiet"), Access::PushMark::fresh);
    // Once their marks age out, their share is theirs again.
    env.advance(300'001ms);
    EXPECT_EQ(access.mark_push("one more", k_now + 300'001, "did:dht:loud"), Access::PushMark::fresh);
}

TEST_F(AccessTest, SpentBucketRefills) {
    // The bucket holds 20 and gains 1 a second, so after it is emptied one second buys exactly one
    // more take. Each key has its own bucket.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(access.page_errors.take("t", 20, 1)) << i;
    EXPECT_FALSE(access.page_errors.take("t", 20, 1));
    EXPECT_TRUE(access.page_errors.take("other", 20, 1));
    env.advance(1s);
    EXPECT_TRUE(access.page_errors.take("t", 20, 1));
    EXPECT_FALSE(access.page_errors.take("t", 20, 1));
}

TEST(PeerGroup, IPv6ByItsSlash64) {
    const std::pair<std::string, std::string> cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::99", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    // IPv6 addresses that differ only in their lower 64 bits share one group, a mapped IPv4
    // address counts as plain IPv4, and text that is no address is its own group.
    for (const auto& [ip, group] : cases) EXPECT_EQ(peer_group(ip), group) << ip;
}

}  // namespace
}  // namespace tarnwick::door::access_test
