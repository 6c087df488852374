// Owner codes and sessions: one use each, the 120 s limit, and a failure
// window kept per peer so that no peer can lock out another.

#include <gtest/gtest.h>

#include "daemon/owner.hpp"
#include "daemon_fixture.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::owner_test {
namespace {

using std::chrono::seconds;

// One loopback address and one remote address. Failures are counted by address, and the grant a
// session receives depends on which kind of peer redeems the code.
const Peer k_here = Peer::of("127.0.0.1");
const Peer k_far = Peer::of("203.0.113.7");

class OwnerTest : public testing::DaemonTest {
protected:
    void SetUp() override { d = make(); }
    std::shared_ptr<Daemon> d;
};

TEST_F(OwnerTest, ACodeIsGoodOnceWithin120Seconds) {
    const std::string code = mint_bootstrap_for(*d, Principal{});
    ASSERT_EQ(code.size(), 32u);
    // 119 s still passes, while a wait of exactly 120 s further down is already too late, so the
    // limit itself is excluded.
    clock.advance(seconds(119));
    const auto token = redeem_bootstrap_from(*d, code, k_here);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(redeem_bootstrap_from(*d, code, k_here).error(), Refusal::not_found) << "reuse is refused";

    const std::string late = mint_bootstrap_for(*d, Principal{});
    clock.advance(seconds(120));
    EXPECT_EQ(redeem_bootstrap_from(*d, late, k_here).error(), Refusal::expired);
    // The order of these two tries matters: the first answers expired and removes the code, so the
    // second gets the answer an unknown code gets.
    EXPECT_EQ(redeem_bootstrap_from(*d, late, k_here).error(), Refusal::not_found) << "an expired code is gone";
    EXPECT_EQ(sentence(Refusal::expired), "bootstrap code expired");
    EXPECT_EQ(status_of(Refusal::too_many), 429);
}

TEST_F(OwnerTest, TenFailuresRefuseThatPeerOnlyForAMinute) {
    // The tenth failure is itself still answered with not_found; only the attempt after it meets
    // too_many.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(consume_bootstrap(*d, "nope", k_far).error(), Refusal::not_found);
    const std::string code = mint_bootstrap_for(*d, Principal{});
    // The refusal does not spend the code, which is why the same code still works for the loopback
    // peer on the next line.
    EXPECT_EQ(consume_bootstrap(*d, code, k_far).error(), Refusal::too_many) << "even a good code, from that peer";
    EXPECT_TRUE(consume_bootstrap(*d, code, k_here)) << "this computer is not blocked by a remote peer";

    const std::string next = mint_bootstrap_for(*d, Principal{});
    // The clock has stood still since the failures, so all ten are now exactly 60 s old. The code
    // was minted before the wait and is well inside its own 120 s.
    clock.advance(seconds(60));
    EXPECT_TRUE(consume_bootstrap(*d, next, k_far)) << "a minute after the failures the peer is heard again";
}

TEST_F(OwnerTest, DeviceClaimFailuresAreCountedApart) {
    // Ten would be enough to refuse this peer if bootstrap codes shared the counter. The count
    // read at the end shows that a good code does not clear claim failures either.
    for (int i = 0; i < 10; ++i) d->owner().claim_failures.note(k_far.address);
    const std::string code = mint_bootstrap_for(*d, Principal{});
    EXPECT_TRUE(consume_bootstrap(*d, code, k_far));
    EXPECT_EQ(d->owner().claim_failures.count(k_far.address), 10u);
}

TEST_F(OwnerTest, GrantsSessionsAndDevices) {
    const std::string code = mint_bootstrap_for(*d, Principal{});
    const auto remote = redeem_bootstrap_from(*d, code, Peer::of("::ffff:198.51.100.2"));
    ASSERT_TRUE(remote);
    EXPECT_EQ(session_principal(*d, *remote)->principal.grant, Grant::manage) << "local from afar becomes manage";
    for (const char* loopback : {"127.0.0.1", "::1", "127.9.9.9", "::ffff:127.0.0.1"}) {
        const auto token = redeem_bootstrap_from(*d, mint_bootstrap_for(*d, Principal{}), Peer::of(loopback));
        ASSERT_TRUE(token) << loopback;
        EXPECT_EQ(session_principal(*d, *token)->principal.grant, Grant::local) << loopback;
    }
    Principal agent;
    agent.grant = Grant::agent;
    agent.agent = "helper";
    const auto kept = redeem_bootstrap_from(*d, mint_bootstrap_for(*d, agent), k_far);
    EXPECT_EQ(session_principal(*d, *kept)->principal, agent) << "other grants stay";

    // Each lookup renews the session. Four waits of 40,000 s make 160,000 s, far past the 43,200 s
    // idle limit, yet no single gap reaches it.
    for (int i = 0; i < 4; ++i) {
        clock.advance(seconds(40'000));
        ASSERT_TRUE(session_principal(*d, *kept)) << "used every few hours, a session lives on";
    }
    clock.advance(seconds(43'200));
    EXPECT_FALSE(session_principal(*d, *kept)) << "idle for 43,200 s it is gone";

    ASSERT_TRUE(d->vault().put("device_of", as_bytes("account")));
    // A profile with device_of in its vault gets an empty string instead of a code, so callers
    // must check for that.
    EXPECT_EQ(mint_bootstrap_for(*d, Principal{}), "");
}

TEST(Principal, GrantNames) {
    for (const Grant g : {Grant::local, Grant::manage, Grant::home, Grant::agent})
        EXPECT_EQ(grant_named(to_string(g)), g);
    // Names match by exact case, and an unknown one gives no grant instead of a default.
    EXPECT_EQ(grant_named("Local"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::daemon::owner_test
