// The way race on the injected clock against scripted doors over
// 127.0.0.1: a held connection used without a hail, the preference window
// of an earlier way, a late direct connection displacing a relayed one,
// losers closed with their reasons, every attempt traced; joined hails of
// two spaces, refusals before "no way", and a handshake through a relay
// that outlasts its waiter.

#include <future>

#include "peer/held.hpp"
#include "peer/marks.hpp"
#include "peer/race.hpp"
#include "peer/streams.hpp"
#include "peer/ways.hpp"
#include "peer_test_util.hpp"
#include "substrate/test_relay.hpp"
#include "util/json.hpp"

namespace tarnwick::peer::race_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

const std::string k_closed_by_door = "closed by peer: application code 0: ";

// A direct door and a relayed one: two ports of one door (one certificate),
// the second's host noted as a relay.
class Race : public PeerTest {
protected:
    ScriptedDoor direct{io(), "127.0.0.1", {"A", "B"}};
    ScriptedDoor relay{io(), "127.0.0.1", {"A", "B"}};
    std::string direct_way = direct.way("127.0.0.1", "A");
    std::string relay_way = relay.way("127.0.0.1", "A");

    void SetUp() override {
        PeerTest::SetUp();
        wt::note_relay(host_of(relay_way));
    }

    static std::future<PeerResult<wt::Won>> race_later(std::vector<std::string> ways, std::string address = "A",
                                                       std::shared_ptr<const Signer> signer = nullptr) {
        return std::async(std::launch::async, [=] {
            return wt::race_blocking(ways, address, {key_of(1)}, signer, wt::DaemonRef{});
        });
    }
    static PeerResult<wt::Won> race_now(std::vector<std::string> ways, std::string address = "A",
                                        std::shared_ptr<const Signer> signer = nullptr) {
        return wt::race_blocking(std::move(ways), std::move(address), {key_of(1)}, std::move(signer), {});
    }
    template <class T>
    static T got(std::future<T>& f) {
        return net::test::await(f);
    }
    // The door holds back its answer to the link proof.
    static void hold_proofs(ScriptedDoor& door) {
        door.script([](const std::string&, const std::string& request) {
            if (request.find("HELLO") != std::string::npos) return ScriptedDoor::Answer{"200 0 text/plain\n", true};
            return ScriptedDoor::Answer{"200 2 application/json\n{}"};
        });
    }
    // The trace's hail records as "<host> <word> <detail>".
    static std::vector<std::string> traced() {
        std::vector<std::string> out;
        for (const auto& r : trace::records())
            if (r.kind == "hail") out.push_back(r.host.value_or("") + " " + r.outcome + " " + r.reason);
        return out;
    }
    std::string h(const std::string& way) { return host_of(way); }
};

TEST_F(Race, NoWaysOrOnlyUnsignedEnvelopesIsNoWayToHail) {
    auto none = race_now({});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(PeerError::Kind::no_way));
    EXPECT_EQ(none.error().message(), "no way to hail");
    auto unsigned_only = race_now({"https://door.example/t/A"});
    ASSERT_FALSE(unsigned_only);
    EXPECT_EQ(unsigned_only.error().message(), "no way to hail");
    EXPECT_EQ(traced(), std::vector<std::string>{"door.example skipped unsigned"});
    const auto records = trace::records();
    EXPECT_EQ(records[0].way, "envelope");
    EXPECT_EQ(records[0].wire, "http");
}

TEST_F(Race, AHeldConnectionIsUsedWithoutAHail) {
    ASSERT_TRUE(wt::request(direct_way, "A", key_of(1), "ONE", ""));
    trace::clear();
    // The way whose own host is held wins over an earlier one of the same door.
    auto won = race_now({relay_way, direct_way});
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->index, 1u);
    EXPECT_FALSE(won->sign_in);
    EXPECT_EQ(traced(), std::vector<std::string>{h(direct_way) + " ready held"});
    EXPECT_EQ(trace::records()[0].ms, 0u);
    EXPECT_EQ(relay.asked(), 0);
    EXPECT_EQ(direct.asked(), 1);

    // A held connection that has closed leaves HELD, and the ways are hailed.
    auto held = wt::held_under(wt::device_of(direct_way));
    held->close("gone");
    std::promise<void> closed;
    auto closed_future = closed.get_future();
    net::Session(held->conn).on_closed([&closed](Error) { closed.set_value(); });
    got(closed_future);
    held.reset();
    auto again = race_now({direct_way});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(direct.asked(), 2);
    EXPECT_NE(wt::held_under(wt::device_of(direct_way))->conn.closed(), true);
}

TEST_F(Race, AnEarlierWayThatAnswersWithinAQuarterSecondIsTaken) {
    hold_proofs(direct);
    auto race = race_later({direct_way, relay_way});
    direct.wait_held(1);
    timers->wait_for(wt::k_preference);  // the relay way answered
    timers->advance(std::chrono::milliseconds(100));
    direct.release();
    auto won = got(race);
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->index, 0u);
    // The relayed loser is closed; the direct connection is held.
    relay.wait_endings(1);
    EXPECT_EQ(relay.endings()[0], k_closed_by_door + "another way answered");
    const auto held = wt::held_under(wt::device_of(direct_way));
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->relayed);
    const auto records = trace::records();
    const std::vector<std::string> expected = {h(relay_way) + " ready answered", h(direct_way) + " ready answered",
                                               h(direct_way) + " ready taken"};
    EXPECT_EQ(traced(), expected);
    for (const auto& r : records) EXPECT_EQ(r.id, records[0].id);
    EXPECT_EQ(records[0].way, "relay");
    EXPECT_EQ(records[1].way, "direct");
    EXPECT_EQ(records[2].ms, 100u);
}

TEST_F(Race, ALateDirectConnectionDisplacesTheRelayedOne) {
    hold_proofs(direct);
    auto race = race_later({direct_way, relay_way});
    direct.wait_held(1);
    timers->wait_for(wt::k_preference);
    timers->advance(std::chrono::milliseconds(249));
    EXPECT_EQ(race.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    timers->advance(std::chrono::milliseconds(1));
    auto won = got(race);
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->index, 1u);
    EXPECT_TRUE(wt::held_under(wt::device_of(relay_way))->relayed);
    // The direct way answers after the race: it takes the door's place, and
    // the relayed connection, with nothing in flight, is closed at once.
    direct.release();
    relay.wait_endings(1);
    EXPECT_EQ(relay.endings()[0], k_closed_by_door + "a direct way answered");
    const auto held = wt::held_under(wt::device_of(direct_way));
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->relayed);
    EXPECT_EQ(held->host, h(direct_way));
    const std::vector<std::string> expected = {h(relay_way) + " ready answered", h(relay_way) + " ready taken",
                                               h(direct_way) + " ready upgraded"};
    eventually([] { return traced().size() == 3; }, "the late attempt traced");
    EXPECT_EQ(traced(), expected);
}

TEST_F(Race, ADisplacedConnectionWaitsForWhatRunsOnIt) {
    hold_proofs(direct);
    auto race = race_later({direct_way, relay_way});
    direct.wait_held(1);
    timers->wait_for(wt::k_preference);
    timers->advance(wt::k_preference);
    ASSERT_TRUE(got(race));
    const auto relayed = wt::held_under(wt::device_of(relay_way));
    std::optional<wt::InFlight> busy(relayed);
    direct.release();
    // Looked at once a second while busy.
    timers->wait_for(std::chrono::seconds(1));
    timers->advance(std::chrono::seconds(1));
    timers->wait_for(std::chrono::seconds(1));
    EXPECT_TRUE(relay.endings().empty());
    busy.reset();
    timers->advance(std::chrono::seconds(1));
    relay.wait_endings(1);
    EXPECT_EQ(relay.endings()[0], k_closed_by_door + "a direct way answered");
}

// Another request hailed the direct way first, so its wait on that hail
// hears the answer before the race's late attempt does, and adopts it while
// the relayed connection is held: the direct one still takes its place and
// stays open (it was closed there, then held by the race, closed).
TEST_F(Race, ADirectConnectionAnotherWaiterAdoptsFirstDisplacesTheRelayedOne) {
    hold_proofs(direct);
    std::promise<std::shared_ptr<wt::Held>> adopted;
    auto adopted_future = adopted.get_future();
    wt::hail(direct_way, "A", key_of(1), [&adopted, way = direct_way](PeerResult<wt::Hailed> h) {
        adopted.set_value(h ? wt::adopt(way, *h) : nullptr);
    });
    direct.wait_held(1);
    auto race = race_later({direct_way, relay_way});  // its direct attempt joins that hail
    timers->wait_for(wt::k_preference);
    timers->advance(wt::k_preference);
    auto won = got(race);
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->index, 1u);
    ASSERT_TRUE(wt::held_under(wt::device_of(relay_way))->relayed);

    direct.release();
    const auto held = got(adopted_future);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->relayed);
    relay.wait_endings(1);
    EXPECT_EQ(relay.endings()[0], k_closed_by_door + "a direct way answered");
    EXPECT_EQ(wt::held_under(wt::device_of(direct_way)), held);
    std::promise<PeerResult<Reply>> said;
    auto said_future = said.get_future();
    wt::Line(held).say("SPACE A", "", [&said](PeerResult<Reply> r) { said.set_value(std::move(r)); });
    const auto reply = got(said_future);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(direct.endings().empty());
}

TEST_F(Race, TheFirstListedWayAnsweringFirstDecidesAtOnce) {
    hold_proofs(relay);
    auto won = race_now({direct_way, relay_way});  // no clock moved
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->index, 0u);
    // The relayed one, answering late, is not wanted.
    relay.wait_held(1);
    relay.release();
    relay.wait_endings(1);
    EXPECT_EQ(relay.endings()[0], k_closed_by_door + "another way answered");
    EXPECT_FALSE(wt::held_under(wt::device_of(direct_way))->relayed);
}

TEST_F(Race, ALaterWayDecidesAtOnceWhenEveryEarlierOneFailed) {
    SilentHost silent;
    const std::string down_way = way_to("127.0.0.1", silent.port(), "A");
    wt::note_down(host_of(down_way));
    auto won = race_now({down_way, relay_way});
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->index, 1u);
    const std::vector<std::string> expected = {h(down_way) + " skipped down", h(relay_way) + " ready answered",
                                               h(relay_way) + " ready taken"};
    EXPECT_EQ(traced(), expected);
}

TEST_F(Race, AWayThatTakesNoPartHoldsTheRaceUntilThePreferenceEnds) {
    auto race = race_later({"https://door.example/t/A", relay_way});
    timers->wait_for(wt::k_preference);
    EXPECT_EQ(race.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    timers->advance(wt::k_preference);
    auto won = got(race);
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->index, 1u);
}

TEST_F(Race, ARefusalComesBeforeNoWay) {
    direct.script([](const std::string&, const std::string& request) {
        if (request.starts_with("HELLO")) return ScriptedDoor::Answer{"403 0 text/plain\n"};
        return ScriptedDoor::Answer{"200 2 application/json\n{}"};
    });
    const std::string unserved_way = relay.way("127.0.0.1", "C");
    auto refused = race_now({unserved_way, direct_way});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(PeerError::Kind::refused));
    const std::string rest = h(direct_way) + "/A";
    EXPECT_EQ(refused.error().message(), "peer refused this identity: the door at " + rest + " refused this link");

    // Without a refusal: every way tried, with why.
    auto none = race_now({unserved_way}, "C");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(PeerError::Kind::no_way));
    EXPECT_EQ(none.error().message(), unserved_way + ": the door at " + h(unserved_way) + " does not serve C");
    const auto records = traced();
    EXPECT_EQ(records.back(), h(unserved_way) + " refused not-served");
    EXPECT_NE(std::find(records.begin(), records.end(), h(direct_way) + " refused the door at " + rest + " refused this link"),
              records.end());
}

TEST_F(Race, AnEnvelopeWayWithASignerWaitsForSigningIn) {
    tarnwick::testing::ScopedEnv mode("TARNWICK1_TEST_MODE", "1");
    tarnwick::testing::TestRelay envelope_door;
    std::string answer = R"({"token":"tk"})";
    int status = 200;
    envelope_door.script([&](const tarnwick::testing::RelayRequest& request) {
        tarnwick::testing::RelayReply out;
        const auto opened = tarnwick::testing::unseal(key_of(1), request.body, "A");
        EXPECT_TRUE(opened && opened->starts_with("HELLO did:dht:me#dev "));
        const std::string plain = std::to_string(status) + " " + std::to_string(answer.size()) + " text/plain\n" + answer;
        out.body = tarnwick::testing::seal(key_of(1), plain, "A");
        return std::optional(out);
    });
    const std::string way = envelope_door.url() + "/t/A";
    auto signer = std::make_shared<Signer>(Signer{"did:dht:me#dev", std::nullopt, hail::SigningKey::generate()});
    auto won = race_now({way}, "A", signer);
    ASSERT_TRUE(won) << won.error().message();
    EXPECT_EQ(won->index, 0u);
    ASSERT_TRUE(won->sign_in);
    EXPECT_EQ(won->sign_in->hello.token, "tk");
    EXPECT_EQ(won->sign_in->key_index, 0u);
    EXPECT_TRUE(wt::all_held().empty());

    // A door that refuses the identity: its refusal, not "no way".
    status = 403;
    answer = "not you";
    trace::clear();
    auto refused = race_now({way}, "A", signer);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(PeerError::Kind::refused));
    EXPECT_EQ(refused.error().message(), "peer refused this identity: not you");
    EXPECT_EQ(traced().size(), 1u);
}

// A sign-in kept for an envelope way is checked with ME, which spends none
// of the door's sign-ins: taken while the door still knows its session,
// else a fresh HELLO.
TEST_F(Race, AnEnvelopeWayTakesAKeptSignInTheDoorStillKnows) {
    tarnwick::testing::ScopedEnv mode("TARNWICK1_TEST_MODE", "1");
    tarnwick::testing::TestRelay envelope_door;
    std::string me_did;  // what ME names for the kept session
    std::vector<std::string> asked;
    envelope_door.script([&](const tarnwick::testing::RelayRequest& request) {
        const auto opened = tarnwick::testing::unseal(key_of(1), request.body, "A");
        const std::string line = opened ? opened->substr(0, opened->find('\n')) : std::string();
        asked.push_back(line.substr(0, line.find(' ')) + (line.ends_with(" s:kept") ? " s:kept" : ""));
        const std::string answer = line.starts_with("ME ")
                                       ? json{{"did", me_did.empty() ? json(nullptr) : json(me_did)}}.dump()
                                       : std::string(R"({"token":"fresh"})");
        tarnwick::testing::RelayReply out;
        const std::string plain = "200 " + std::to_string(answer.size()) + " text/plain\n" + answer;
        out.body = tarnwick::testing::seal(key_of(1), plain, "A");
        return std::optional(out);
    });
    const std::string way = envelope_door.url() + "/t/A";
    auto signer = std::make_shared<Signer>(Signer{"did:dht:me#dev", std::nullopt, hail::SigningKey::generate()});
    const wt::KeptSignIns kept{{way, Hello{"kept", std::nullopt, std::uint64_t{7}, std::nullopt}}};
    struct Case {
        std::string me_did;
        std::string token;
        bool kept;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases{
        {"did:dht:me", "kept", true, {"ME s:kept"}},
        {"", "fresh", false, {"ME s:kept", "HELLO"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        me_did = c.me_did;
        asked.clear();
        auto won = wt::race_blocking({way}, "A", {key_of(1)}, signer, {}, kept);
        ASSERT_TRUE(won) << won.error().message();
        ASSERT_TRUE(won->sign_in);
        EXPECT_EQ(won->sign_in->hello.token, c.token);
        EXPECT_EQ(won->sign_in->kept, c.kept);
        EXPECT_EQ(won->sign_in->key_index, 0u);
        EXPECT_EQ(asked, c.asked);
    }
    // What the kept sign-in said of the door's card comes back with it.
    me_did = "did:dht:me";
    auto again = wt::race_blocking({way}, "A", {key_of(1)}, signer, {}, kept);
    ASSERT_TRUE(again && again->sign_in);
    EXPECT_EQ(again->sign_in->hello.card_at, std::optional<std::uint64_t>(7));
}

TEST_F(Race, RacesForTwoSpacesOfOneDoorShareOneHandshake) {
    direct.hold_sessions(true);
    auto for_a = race_later({direct_way}, "A");
    direct.wait_asked(1);
    auto for_b = race_later({direct.way("127.0.0.1", "B")}, "B");
    // Both wait on one hail: two waiters, one handshake limit.
    timers->wait_for(wt::k_wait_near, 3);
    direct.release_sessions();
    auto a = got(for_a);
    auto b = got(for_b);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(direct.asked(), 1);
    EXPECT_EQ(direct.sessions(), 1);
    EXPECT_EQ(wt::all_held().size(), 1u);
}

TEST_F(Race, ASharedHailTurnedDownForAnotherSpaceIsHailedAgainAlone) {
    direct.serve_only({"B"});
    direct.hold_sessions(true);
    auto for_a = race_later({direct_way}, "A");
    direct.wait_asked(1);
    const std::string way_b = direct.way("127.0.0.1", "B");
    auto for_b = race_later({way_b}, "B");
    timers->wait_for(wt::k_wait_near, 3);
    direct.release_sessions();
    auto a = got(for_a);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), direct_way + ": the door at " + h(direct_way) + " does not serve A");
    auto b = got(for_b);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(direct.asked(), 2);
    EXPECT_EQ(direct.sessions(), 1);
    // A is not asked for again over that way for ten minutes (the door's
    // connection, held now, let go first so that the race hails).
    const auto held = wt::held_under(wt::device_of(direct_way));
    wt::drop_held(wt::device_of(direct_way), held.get());
    trace::clear();
    EXPECT_FALSE(race_now({direct_way}, "A"));
    EXPECT_EQ(direct.asked(), 2);
    EXPECT_EQ(traced(), std::vector<std::string>{h(direct_way) + " refused not-served"});
}

TEST_F(Race, ALinkProofUnansweredForFourSecondsIsNoAnswer) {
    hold_proofs(direct);
    auto race = race_later({direct_way});
    direct.wait_held(1);
    timers->wait_for(wt::k_proof_reply);
    timers->wait_for(wt::k_wait_near);
    // The waiter's 2 s are over first: the hail goes on without it.
    timers->advance(wt::k_wait_near);
    EXPECT_FALSE(got(race));
    timers->advance(wt::k_proof_reply - wt::k_wait_near - std::chrono::milliseconds(1));
    EXPECT_EQ(timers->pending(wt::k_proof_reply), 1u);
    EXPECT_FALSE(wt::is_down(h(direct_way)));
    timers->advance(std::chrono::milliseconds(1));
    eventually([&] { return wt::is_down(h(direct_way)); }, "the host marked down");
    EXPECT_TRUE(wt::all_held().empty());
}

TEST_F(Race, AHandshakeThroughARelayOutlastsItsWaiter) {
    relay.hold_sessions(true);
    auto race = race_later({relay_way});
    relay.wait_asked(1);
    // The waiter gives up after its 2 s; the handshake may take 12.
    timers->wait_for(wt::k_relay_handshake);
    timers->wait_for(wt::k_wait_near);
    timers->advance(wt::k_wait_near);
    auto r = got(race);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), relay_way + ": the hail to " + h(relay_way) + " ended unanswered");
    timers->advance(std::chrono::seconds(1));
    relay.release_sessions();
    // Late, it is held all the same, and traced under an id of its own.
    eventually([&] { return wt::held_under(wt::device_of(relay_way)) != nullptr; }, "the late connection held");
    EXPECT_TRUE(wt::held_under(wt::device_of(relay_way))->relayed);
    eventually([] { return trace::records().size() == 2; }, "the late connection traced");
    const auto records = trace::records();
    EXPECT_EQ(records[0].outcome + " " + records[0].reason, "failed the hail to " + h(relay_way) + " ended unanswered");
    EXPECT_EQ(records[1].outcome + " " + records[1].reason, "ready late");
    EXPECT_EQ(records[1].ms, 3000u);
    EXPECT_NE(records[1].id, records[0].id);
}

TEST_F(Race, AHandshakeThroughARelayEndsAtTwelveSecondsAndMarksItDown) {
    relay.hold_sessions(true);
    auto race = race_later({relay_way});
    relay.wait_asked(1);
    timers->wait_for(wt::k_relay_handshake);
    // The waiter's own 2 s may be set after the handshake's: moved before
    // it is, they would never end.
    timers->wait_for(wt::k_wait_near);
    timers->advance(wt::k_wait_near);
    EXPECT_FALSE(got(race));
    timers->advance(wt::k_relay_handshake - wt::k_wait_near - std::chrono::milliseconds(1));
    EXPECT_EQ(timers->pending(wt::k_relay_handshake), 1u);
    EXPECT_FALSE(wt::is_down(h(relay_way)));
    timers->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(timers->pending(wt::k_relay_handshake), 0u);
    eventually([&] { return wt::is_down(h(relay_way)); }, "the relay host marked down");
    // Every way through that host, to any door, is refused at once now.
    auto again = race_now({relay.way("127.0.0.1", "B")}, "B");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              relay.way("127.0.0.1", "B") + ": " + h(relay_way) + " answered nobody within the last minute");
    EXPECT_EQ(relay.asked(), 1);
}

}  // namespace
}  // namespace tarnwick::peer::race_test
