// An expired code asked at the daemon's own door over real QUIC: the
// daemon's wall clock is set by hand, apart from the peer client's, so
// that the code is minted seven days back while sign-ins are made now.

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/door_here.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/cert.hpp"
#include "net/net_test_util.hpp"
#include "opening_fixture.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::invites_door_test {
namespace {

using DoorAnswer = std::pair<std::uint16_t, std::string>;

// Each test gets a live home with its door open on a loopback port, plus a peer client on its own
// io loop. SetUp fills way and key, which ask and signed_in then use for each call.
class InvitesAtTheDoor : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        home = live_home();
        // The port is known only once the door is up, so the way is built after this. A failed
        // ASSERT leaves SetUp at once, before the port is read.
        const auto port = bring_door_up(*d, runtime);
        ASSERT_TRUE(port) << port.error().message;
        auto cert = door::KeptCert::from_json(*d->vault().get_str("door_cert"));
        ASSERT_TRUE(cert);
        // The fragment after # carries the second part of the door certificate's identity in
        // base64url, so the client is told which certificate to expect at that address.
        way = "wt://127.0.0.1:" + std::to_string(*port) + "/" + home + "#" + base64url_encode(cert->identity()->second);
        const auto link = home_link(*d);
        ASSERT_TRUE(link);
        // parse_link_keys takes address and capability joined by a colon, here without the leading
        // # that a written link has.
        auto keys = parse_link_keys(link->first + ":" + link->second);
        ASSERT_TRUE(keys) << keys.error().message;
        key = keys->door_key;
        peer::run_on(client.io);
    }
    void TearDown() override {
        // The client runs on client.io, a member that outlives TearDown, so it is stopped while
        // its loop still exists and before the base fixture takes the daemon down.
        peer::stop();
        HomeTest::TearDown();
    }
    DoorAnswer ask(const std::string& line) {
        auto reply = peer::wt::request(way, home, *key, line, std::string_view{});
        // Status 0 stands for a request that got no answer, so a transport failure shows its
        // message in a failed comparison instead of passing for a refusal by the door.
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }
    std::string signed_in(const hail::SigningKey& who) {
        auto token = peer::sign_in(way, home, *key, peer::Signer{"did:dht:" + who.address(), std::nullopt, who});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        // The leading space lets the result be appended straight to a request line. A failed
        // sign-in has already failed the test and adds nothing to the line.
        return token ? " s:" + *token : std::string();
    }
    static std::uint64_t wall_now_ms() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }

    std::string home;
    std::string way;
    std::optional<hail::CapabilityKey> key;
    net::test::Runner client;
};

TEST_F(InvitesAtTheDoor, AnExpiredCodeIsNoInvitationAndNothingIsWritten) {
    const std::uint64_t now_ms = wall_now_ms();
    // Minted ten seconds longer ago than an invitation lives, so at now_ms this code is ten
    // seconds past its end. The next one, minted 60 seconds inside that life, still has a minute
    // left.
    clock.set_wall(now_ms - (k_invite_life_s + 10) * 1000);
    const auto expired = mint_at_home(*d, "", roles::Role::viewer);
    clock.set_wall(now_ms - (k_invite_life_s - 60) * 1000);
    const auto open = mint_at_home(*d, "", roles::Role::viewer);
    ASSERT_TRUE(expired && open);
    // The clock must come forward before the first ask. Left at the second minting, the older code
    // would still be open.
    clock.set_wall(now_ms);
    const std::string old_code = *invite_code(*expired), code = *invite_code(*open);

    EXPECT_EQ(ask("INVITE.PEEK " + code).first, 200);
    EXPECT_EQ(ask("INVITE.PEEK " + old_code), DoorAnswer(404, "this space takes no invitations"));
    const auto before = invites(*d);
    const hail::SigningKey bo = hail::SigningKey::generate();
    // The sign-in is a good one, so the 404 comes from the code alone, and its text is the same
    // one a peek gets.
    EXPECT_EQ(ask("INVITE.REDEEM " + old_code + signed_in(bo)), DoorAnswer(404, "this space takes no invitations"));
    EXPECT_EQ(invites(*d), before) << "the expired row stands until a minting prunes it";
    EXPECT_FALSE(invite_spent(*d, old_code));
    for (const auto& c : book(*d)) EXPECT_NE(c.did, "did:dht:" + bo.address());

    // Redeemed at the door, the open one is spent; asked again, 410.
    const auto [status, body] = ask("INVITE.REDEEM " + code + signed_in(bo));
    ASSERT_EQ(status, 200) << body;
    // A fresh identity asks this time, so the 410 depends on the code being spent and not on who
    // spent it.
    EXPECT_EQ(ask("INVITE.REDEEM " + code + signed_in(hail::SigningKey::generate())),
              DoorAnswer(410, "this invitation has been used"));
}

}  // namespace
}  // namespace tarnwick::daemon::invites_door_test
