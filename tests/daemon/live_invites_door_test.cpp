// INVITE.WAIT through the daemon's real door over QUIC, at a live home
// whose badge the daemon mints, people redeem and the owner answers.

#include <gtest/gtest.h>

#include "daemon/door_here.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "daemon/runtime.hpp"
#include "door_client.hpp"
#include "opening_fixture.hpp"
#include "util/json.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::daemon::live_invites_door_test {
namespace {

using namespace std::chrono_literals;
using WaitAnswer = std::pair<int, std::string>;

// Splits a reply at its first newline: "200\nhi" gives 200 and "hi". A reply with no newline, or
// shorter than three characters, gives status 0 with the full text, so a failed comparison shows
// what arrived.
WaitAnswer wait_answer_of(const std::string& reply) {
    const auto newline = reply.find('\n');
    if (newline == std::string::npos || reply.size() < 3) return {0, reply};
    return {std::atoi(reply.substr(0, 3).c_str()), reply.substr(newline + 1)};
}

class LiveInviteDoor : public testing::HomeTest {
protected:
    // The home has to exist before the client connects, because the connection names it in its
    // path. A failed ASSERT here also keeps the test body from running.
    void SetUp() override {
        HomeTest::SetUp();
        home = live_home();
        const auto up = bring_door_up(*d, runtime);
        ASSERT_TRUE(up) << up.error().message;
        port = *up;
        auto connected = door.connect(*d, port, "/" + home);
        ASSERT_TRUE(connected) << connected.error().message;
        session = *connected;
    }
    // Runs before the members are destroyed, so the door is withdrawn while the runtime it was
    // brought up on still exists.
    void TearDown() override { withdraw_door(*d); }

    // One request at the home's door, signed in as `who` or anonymous.
    WaitAnswer ask(const std::string& line, const std::optional<std::string>& who) {
        std::string request = line;
        // Identity travels with each request as a trailing s: token from a new device session. One
        // connection can therefore speak for ann, bob and nobody in turn.
        if (who) request += " s:" + live->access->new_device_session(*who, *who, std::nullopt);
        return wait_answer_of(door.ask(session, request + "\n"));
    }

    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    // Declared before the client and its session, and so destroyed after them.
    Runtime runtime{2, 2};
    testing::DoorClient door;
    net::Session session;
    std::uint16_t port = 0;
    std::string home;
};

TEST_F(LiveInviteDoor, PeekRedeemAndWaitAtTheHomesDoorUntilTheOwnerAnswers) {
    auto minted = mint_live(*d);
    ASSERT_TRUE(minted) << minted.error().message;
    const std::string id = (*minted)["id"];
    const std::string code = *invite_code(std::string((*minted)["link"]));
    const std::string ann = "did:dht:" + hail::SigningKey::generate().address();
    const std::string bob = "did:dht:" + hail::SigningKey::generate().address();

    EXPECT_EQ(ask("INVITE.WAIT " + code, std::nullopt),
              WaitAnswer(401, "say who you are before waiting on a live invite"));
    // Ann has not redeemed yet and already hears "waiting": asking for the state does not depend
    // on having asked to come in.
    EXPECT_EQ(ask("INVITE.WAIT " + code, ann), WaitAnswer(200, R"({"state":"waiting"})"));
    // The live code is answered by the badge at both verbs.
    const json from{{"from", d->user_did()}, {"from_name", d->display().name}, {"live", true}};
    EXPECT_EQ(ask("INVITE.PEEK " + code, std::nullopt), WaitAnswer(200, to_compact(from)));
    json waiting = from;
    waiting["state"] = "waiting";
    EXPECT_EQ(ask("INVITE.REDEEM " + code, ann), WaitAnswer(200, to_compact(waiting)));
    // The same code serves a second person, so redeeming does not use a live badge up.
    EXPECT_EQ(ask("INVITE.REDEEM " + code, bob), WaitAnswer(200, to_compact(waiting)));
    EXPECT_EQ(ask("INVITE.REDEEM " + code, d->user_did()), WaitAnswer(403, "that is your own badge"));
    // A blocked person is told what a spent code says, and is not listed.
    const std::string cy = "did:dht:" + hail::SigningKey::generate().address();
    ASSERT_TRUE(block(*d, cy));
    EXPECT_EQ(ask("INVITE.REDEEM " + code, cy), WaitAnswer(403, "that invitation has been used, or has expired"));
    // Ann and bob only. The owner's own attempt and the blocked person's left no entry.
    EXPECT_EQ((*live_listed(*d))["asks"].size(), 2u);
    EXPECT_EQ(ask("INVITE.WAIT " + code, ann), WaitAnswer(200, R"({"state":"waiting"})"));

    // One badge id carries a separate decision for each person, so accepting ann leaves bob's ask
    // open until the next line.
    ASSERT_TRUE(live_decide(*d, id, ann, true));
    ASSERT_TRUE(live_decide(*d, id, bob, false));
    // The fields are checked one by one because the accepted answer also carries a card, whose
    // content is not pinned here.
    const auto [status, body] = ask("INVITE.WAIT " + code, ann);
    ASSERT_EQ(status, 200) << body;
    const json accepted = json::parse(body);
    EXPECT_EQ(accepted["state"], "accepted");
    EXPECT_EQ(accepted["from"], d->user_did());
    EXPECT_TRUE(accepted.contains("card"));
    EXPECT_EQ(ask("INVITE.WAIT " + code, bob), WaitAnswer(200, R"({"state":"declined"})"));
    // One accepted and one declined ask leave a single entry in the owner's book.
    EXPECT_EQ(book(*d).size(), 1u);

    // The badge lapses; everyone then hears "closed".
    clock.advance(61s);
    // Closing outranks an earlier decision: ann, accepted a moment ago, now hears "closed" too.
    // WAIT reports this as a state with 200, while PEEK and REDEEM refuse with 403.
    EXPECT_EQ(ask("INVITE.WAIT " + code, ann), WaitAnswer(200, R"({"state":"closed"})"));
    EXPECT_EQ(ask("INVITE.PEEK " + code, std::nullopt), WaitAnswer(403, "this live invite is closed"));
    EXPECT_EQ(ask("INVITE.REDEEM " + code, bob), WaitAnswer(403, "this live invite is closed"));
    // A code that was not minted here gets the same answer from WAIT as a lapsed one.
    EXPECT_EQ(ask("INVITE.WAIT 0123456789abcdef01234567", bob), WaitAnswer(200, R"({"state":"closed"})"));
}

}  // namespace
}  // namespace tarnwick::daemon::live_invites_door_test
