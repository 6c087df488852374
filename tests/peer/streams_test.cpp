// Held connections and request streams against a scripted door on our own
// transport over 127.0.0.1, on the injected clock: what goes on the wire,
// a second space on one connection, doors that take one space per
// connection, kept connections that had gone, the idle watcher, bad
// replies and the bounds of a reply.

#include <future>
#include <thread>

#include "door/cert.hpp"
#include "peer/held.hpp"
#include "peer/marks.hpp"
#include "peer/reply.hpp"
#include "peer/streams.hpp"
#include "peer/ways.hpp"
#include "net/cut_relay.hpp"
#include "peer_test_util.hpp"

namespace tarnwick::peer::streams_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

const hail::CapabilityKey k_key_a = key_of(1);
const hail::CapabilityKey k_key_b = key_of(2);

// The requests a door saw, each link proof that opens under the key of its
// space shown as "<prefix>HELLO <proof of X>".
std::vector<std::string> shown(std::vector<std::string> requests) {
    const std::map<std::string, hail::CapabilityKey> keys = {{"A", key_of(1)}, {"B", key_of(2)}};
    for (auto& r : requests) {
        const std::size_t at = r.find("HELLO o:");
        if (at == std::string::npos || !r.ends_with("\n")) continue;
        const std::string prefix = r.substr(0, at);
        const auto sealed = base64url_decode(r.substr(at + 8, r.size() - at - 9));
        if (!sealed) continue;
        for (const auto& [address, key] : keys) {
            if (!prefix.empty() && prefix != "a:" + address + " ") continue;
            if (tarnwick::testing::unseal(key, as_text(*sealed), address) == "open")
                r = prefix + "HELLO <proof of " + address + ">\n";
        }
    }
    return requests;
}

class Streams : public PeerTest {
protected:
    ScriptedDoor door{io(), "127.0.0.1", {"A", "B"}};
    std::string way_a = door.way("127.0.0.1", "A");
    std::string way_b = door.way("127.0.0.1", "B");
    std::string host = "127.0.0.1:" + std::to_string(door.port());

    static PeerResult<Reply> ask(const std::string& way, const std::string& address, const hail::CapabilityKey& key,
                                 const std::string& line, const std::string& body = "") {
        return wt::request(way, address, key, line, body);
    }
    // The same, on a thread of its own, so that the test can move the clock.
    static std::future<PeerResult<Reply>> ask_later(const std::string& way, const std::string& address,
                                                    const hail::CapabilityKey& key, const std::string& line) {
        return std::async(std::launch::async, [=] { return wt::request(way, address, key, line, ""); });
    }
    template <class T>
    static T got(std::future<T>& f) {
        return net::test::await(f);
    }
};

TEST_F(Streams, RepliesComeBackAsStatusAndBody) {
    struct Case {
        std::string answer;
        std::optional<Reply> reply;  // none: "the door answered nothing"
    };
    const Case cases[] = {
        {"200 2 application/json\n{}", Reply{200, "{}"}},
        {"404 9 text/plain\nnot found", Reply{404, "not found"}},
        {"abc 3 text/plain\nxyz", Reply{0, "xyz"}},
        {"201\nbody", Reply{201, "body"}},
        {"500 0 text/plain\n", Reply{500, ""}},
        {"200 0 text/plain", std::nullopt},
        {"", std::nullopt},
        {std::string(5000, '\x01'), std::nullopt},
    };
    for (const auto& c : cases) {
        door.script([&](const std::string&, const std::string& request) {
            return request.starts_with("HELLO") ? ScriptedDoor::Answer{"200 0 text/plain\n"}
                                                : ScriptedDoor::Answer{c.answer};
        });
        auto reply = ask(way_a, "A", k_key_a, "KV.GET k s:tok");
        if (!c.reply) {
            ASSERT_FALSE(reply) << c.answer.substr(0, 40);
            EXPECT_EQ(reply.error().message(), "the door answered nothing");
        } else {
            ASSERT_TRUE(reply) << reply.error().message();
            EXPECT_EQ(*reply, *c.reply);
        }
    }
    // One handshake and one proof for all of them, then the lines as sent.
    EXPECT_EQ(door.sessions(), 1);
    const auto requests = door.requests();
    ASSERT_EQ(requests.size(), std::size(cases) + 1);
    EXPECT_EQ(shown(requests)[0], "HELLO <proof of A>\n");
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i], "KV.GET k s:tok\n");
    // A body follows the newline; an empty one still ends the request.
    door.script(nullptr);
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "KV.PUT k s:tok", "{\"v\":1}"));
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "SPACE s:tok", ""));
    EXPECT_EQ(door.requests().at(requests.size()), "KV.PUT k s:tok\n{\"v\":1}");
    EXPECT_EQ(door.requests().at(requests.size() + 1), "SPACE s:tok\n");
}

TEST_F(Streams, ASecondSpaceIsOpenedOnceAndItsRequestsCarryThePrefix) {
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    ASSERT_TRUE(ask(way_b, "B", k_key_b, "TWO"));
    ASSERT_TRUE(ask(way_b, "B", k_key_b, "THREE"));
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "FOUR"));
    const std::vector<std::string> expected = {"HELLO <proof of A>\n", "ONE\n", "a:B HELLO <proof of B>\n",
                                               "a:B TWO\n", "a:B THREE\n", "FOUR\n"};
    EXPECT_EQ(shown(door.requests()), expected);
    EXPECT_EQ(door.sessions(), 1);
    const auto held = wt::held_under(wt::device_of(way_a));
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->has_opened("A"));
    EXPECT_TRUE(held->has_opened("B"));
}

TEST_F(Streams, ADoorThatTakesOneSpaceAConnectionGetsAConnectionPerWay) {
    door.script([](const std::string&, const std::string& request) {
        if (request.starts_with("a:B HELLO")) return ScriptedDoor::Answer{"403 0 text/plain\n"};
        return ScriptedDoor::Answer{"200 2 application/json\n{}"};
    });
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    const auto first = wt::held_under(wt::device_of(way_a));
    auto two = ask(way_b, "B", k_key_b, "TWO");
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->status, 200);
    // The refused proof, then a connection of its own for B's way.
    const std::vector<std::string> expected = {"HELLO <proof of A>\n", "ONE\n", "a:B HELLO <proof of B>\n",
                                               "HELLO <proof of B>\n", "TWO\n"};
    EXPECT_EQ(shown(door.requests()), expected);
    EXPECT_EQ(door.sessions(), 2);
    EXPECT_EQ(wt::key_of(way_b), way_b);
    EXPECT_EQ(wt::held_under(wt::device_of(way_a)), first);  // the first stays held for A
    ASSERT_TRUE(wt::held_under(way_b));
    EXPECT_EQ(wt::held_under(way_b)->address, "B");
}

TEST_F(Streams, AKeptConnectionThatHadGoneIsRetriedOnceOnAFreshOne) {
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    auto held = wt::held_under(wt::device_of(way_a));
    ASSERT_TRUE(held);
    held->close("gone");
    door.wait_endings(1);
    auto again = ask(way_a, "A", k_key_a, "TWO");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(door.sessions(), 2);
    EXPECT_NE(wt::held_under(wt::device_of(way_a)), held);

    // When the fresh hail fails too, its error is the result, without Stale.
    wt::held_under(wt::device_of(way_a))->close("gone");
    door.wait_endings(2);
    door.serve_only({});
    auto refused = ask(way_a, "A", k_key_a, "THREE");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(PeerError::Kind::unserved));
    EXPECT_FALSE(refused.error().stale);
    EXPECT_EQ(refused.error().message(), "the door at " + host + " does not serve A");
}

// A door that stopped without closing its connections (its datagrams stop,
// as a process that ended would leave them): a request on the kept
// connection fails once its probes go unanswered, with no time limit of
// ours run out, and the next request hails the door anew (started again
// on the same port).
TEST_F(Streams, ARequestToADoorThatStoppedFailsAtOnceAndTheNextHailsAnew) {
    net::test::CutRelay relay(door.port());
    const std::string way = way_to("127.0.0.1", relay.port(), "A");
    ASSERT_TRUE(ask(way, "A", k_key_a, "ONE"));
    auto kept = wt::held_under(wt::device_of(way));
    ASSERT_TRUE(kept);
    relay.cut();
    auto two = ask_later(way, "A", k_key_a, "TWO");
    auto failed = got(two);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "connection lost: the peer stopped answering");
    EXPECT_TRUE(kept->conn.closed());
    auto three = ask(way, "A", k_key_a, "THREE");
    ASSERT_TRUE(three) << three.error().message();
    EXPECT_EQ(door.sessions(), 2);
    EXPECT_NE(wt::held_under(wt::device_of(way)), kept);
    EXPECT_FALSE(wt::is_down("127.0.0.1:" + std::to_string(relay.port())));
}

TEST_F(Streams, AStreamThatWillNotOpenOnAKeptConnectionGoesToAFreshOne) {
    door.script([](const std::string&, const std::string& request) {
        if (request.starts_with("HANG")) return ScriptedDoor::Answer{"", false, true};
        return ScriptedDoor::Answer{"200 2 application/json\n{}"};
    });
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    auto first = wt::held_under(wt::device_of(way_a));
    // Every stream the door allows on the connection (the session's own
    // stream counts), left unanswered.
    const std::uint64_t hanging = net::k_max_streams_per_connection - 1;
    std::atomic<std::uint64_t> ended_count{0};
    std::atomic<std::uint64_t> timed_out{0};
    std::promise<void> all_ended;
    auto all_ended_future = all_ended.get_future();
    for (std::uint64_t i = 0; i < hanging; ++i)
        wt::send(way_a, "A", k_key_a, "HANG", "", [&, hanging](PeerResult<Reply> r) {
            if (!r && r.error().message() == "the door did not answer in time") ++timed_out;
            if (++ended_count == hanging) all_ended.set_value();
        });
    door.wait_requests(2 + hanging);
    auto next = ask_later(way_a, "A", k_key_a, "TWO");
    timers->wait_for(wt::k_stream_open);
    timers->advance(wt::k_stream_open);
    auto two = got(next);
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(door.sessions(), 2);
    // The fresh connection took the key; the first was let go of, not closed.
    EXPECT_NE(wt::held_under(wt::device_of(way_a)), first);
    EXPECT_FALSE(first->conn.closed());
    EXPECT_EQ(first->busy.load(), hanging);
    // Its hanging requests end at their limit; then, once nothing holds it,
    // it closes.
    const std::weak_ptr<wt::Held> weak = first;
    first.reset();
    timers->advance(wt::k_exchange);
    got(all_ended_future);
    EXPECT_EQ(timed_out.load(), hanging);
    door.wait_endings(1);
    EXPECT_FALSE(weak.lock());
}

TEST_F(Streams, AReplyThatNeverEndsRunsIntoTheTimeLimit) {
    door.script([](const std::string&, const std::string& request) {
        if (request.starts_with("WATCH")) return ScriptedDoor::Answer{"", false, true};
        return ScriptedDoor::Answer{"200 2 application/json\n{}"};
    });
    auto watch = ask_later(way_a, "A", k_key_a, "WATCH");
    door.wait_requests(2);
    timers->wait_for(wt::k_exchange);
    timers->advance(wt::k_exchange - std::chrono::milliseconds(1));
    EXPECT_EQ(watch.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    timers->advance(std::chrono::milliseconds(1));
    auto r = got(watch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the door did not answer in time");
    // The connection stays held and serves the next request.
    EXPECT_TRUE(wt::held_under(wt::device_of(way_a)));
    EXPECT_TRUE(ask(way_a, "A", k_key_a, "NEXT"));
    EXPECT_EQ(door.sessions(), 1);
}

TEST_F(Streams, EachReplyIsBoundedAtItsLimit) {
    for (const auto& c : k_bound_cases) {
        for (const std::size_t extra : {std::size_t(0), std::size_t(1)}) {
            SCOPED_TRACE(std::string(c.line) + (extra ? " one byte over" : " at the limit"));
            const std::string reply = reply_of(c.limit, extra);
            door.script([&](const std::string&, const std::string& request) {
                if (request.starts_with("HELLO")) return ScriptedDoor::Answer{"200 0 text/plain\n"};
                return ScriptedDoor::Answer{reply};
            });
            auto r = ask(way_a, "A", k_key_a, c.line);
            if (extra == 0) {
                ASSERT_TRUE(r) << r.error().message();
                EXPECT_EQ(r->body.size(), c.limit - reply.find('\n') - 1);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().message(), "the door's answer is longer than " + std::to_string(c.limit) + " bytes");
            }
        }
    }
    // None of it cost the connection.
    door.script(nullptr);
    EXPECT_TRUE(ask(way_a, "A", k_key_a, "NEXT"));
    EXPECT_EQ(door.sessions(), 1);
}

TEST_F(Streams, IdleConnectionsAreLetGoUnlessBusyOrWarm) {
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    auto held = wt::held_under(wt::device_of(way_a));
    ASSERT_TRUE(held);
    // Busy at every look: kept however long.
    {
        wt::InFlight busy(held);
        for (int look = 0; look < 3; ++look) {
            timers->wait_for(wt::k_idle_look);
            timers->advance(wt::k_idle_look);
        }
        timers->wait_for(wt::k_idle_look);
        EXPECT_EQ(wt::held_under(wt::device_of(way_a)), held);
    }
    // Warm: kept too.
    keep_always("A");
    for (int look = 0; look < 3; ++look) {
        timers->wait_for(wt::k_idle_look);
        timers->advance(wt::k_idle_look);
    }
    timers->wait_for(wt::k_idle_look);
    EXPECT_EQ(wt::held_under(wt::device_of(way_a)), held);
    const auto before_stop = door.endings().size();
    stop();  // forgets the warm space and the connection
    // Its closing reaches the door on the door's own time: counted before
    // the idle one below, or the idle one's wait would take it for its own.
    door.wait_endings(before_stop + 1);
    run_on(io(), clock, timers);

    // Idle 360 s at a look: kept; exactly 720 s at the next: let go.
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "TWO"));
    held = wt::held_under(wt::device_of(way_a));
    ASSERT_TRUE(held);
    const auto endings = door.endings().size();
    timers->wait_for(wt::k_idle_look);
    timers->advance(wt::k_idle_look);
    timers->wait_for(wt::k_idle_look);
    EXPECT_EQ(wt::held_under(wt::device_of(way_a)), held);
    timers->advance(wt::k_idle_look);
    door.wait_endings(endings + 1);
    EXPECT_FALSE(wt::held_under(wt::device_of(way_a)));
    std::promise<void> closed;
    auto closed_future = closed.get_future();
    net::Session(held->conn).on_closed([&closed](Error) { closed.set_value(); });
    got(closed_future);
    EXPECT_TRUE(held->conn.closed());
    EXPECT_EQ(door.endings().back(), "closed by peer: application code 0: idle");
}

TEST_F(Streams, AWrongPinIsRefusedAndMarksNothing) {
    const std::string wrong = way_to("127.0.0.1", door.port(), "A", [] {
        auto pin = test_pin();
        pin[0] ^= 1;
        return pin;
    }());
    auto r = ask(wrong, "A", k_key_a, "ONE");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("handshake failed"), std::string::npos) << r.error().message();
    EXPECT_FALSE(wt::is_down(host));
    EXPECT_TRUE(wt::all_held().empty());
    EXPECT_EQ(door.sessions(), 0);
}

TEST_F(Streams, ASpaceTheDoorDoesNotServeIsNotAskedForAgainForTenMinutes) {
    const std::string way_c = door.way("127.0.0.1", "C");
    auto r = ask(way_c, "C", k_key_a, "ONE");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the door at " + host + " does not serve C");
    EXPECT_EQ(door.asked(), 1);
    timers->advance(std::chrono::seconds(599));
    EXPECT_TRUE(ask(way_c, "C", k_key_a, "ONE").error().is(PeerError::Kind::unserved));
    EXPECT_EQ(door.asked(), 1);
    // Another space of the same way is asked for.
    EXPECT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    timers->advance(std::chrono::seconds(1));
    door.serve_only({"A", "B", "C"});
    EXPECT_TRUE(ask(way_c, "C", k_key_a, "ONE"));
}

// Only a 404 says the door does not serve the space; a door still opening
// its spaces says 503, which marks nothing, so the next ask goes through.
TEST_F(Streams, OnlyANotServedRefusalIsRemembered) {
    struct Case {
        std::uint16_t status;
        bool remembered;
        std::string message;
    };
    const std::string way_c = door.way("127.0.0.1", "C");
    const Case cases[] = {
        {503, false, "the session was refused with status 503"},
        {404, true, "the door at " + host + " does not serve C"},
    };
    int asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        door.serve_only({"A", "B"});
        door.refuse_with(c.status);
        auto r = ask(way_c, "C", k_key_a, "ONE");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().is(PeerError::Kind::unserved), c.remembered);
        EXPECT_EQ(wt::is_unserved(way_c, "C"), c.remembered);
        EXPECT_FALSE(wt::is_down(host));
        EXPECT_EQ(door.asked(), ++asked);
        // Once the door serves the space, it is reached at once, or only
        // after the ten minutes.
        door.serve_only({"A", "B", "C"});
        auto again = ask(way_c, "C", k_key_a, "TWO");
        EXPECT_EQ(bool(again), !c.remembered);
        if (again) ++asked;
        EXPECT_EQ(door.asked(), asked);
        if (again) {
            // The next case hails anew.
            wt::held_under(wt::device_of(way_c))->close("done");
            door.wait_endings(1);
        }
    }
}

TEST_F(Streams, AHostThatAnswersNobodyIsDownForAMinute) {
    SilentHost silent;
    const std::string way = way_to("127.0.0.1", silent.port(), "A");
    const std::string silent_host = "127.0.0.1:" + std::to_string(silent.port());
    auto first = ask_later(way, "A", k_key_a, "ONE");
    // The waiter and the handshake both wait 2 s on a loopback host.
    timers->wait_for(wt::k_wait_near, 2);
    timers->advance(wt::k_wait_near);
    auto r = got(first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no answer at " + silent_host);
    EXPECT_TRUE(wt::is_down(silent_host));
    // Refused at once while marked, also for another space.
    auto again = ask(way_to("127.0.0.1", silent.port(), "B"), "B", k_key_b, "ONE");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), silent_host + " answered nobody within the last minute");
}

TEST_F(Streams, AMissSweepsClosedConnectionsOfOtherDoorsAndKeepsOpenOnes) {
    const door::KeptCert other_cert = *door::KeptCert::mint({"127.0.0.1"});
    const auto [other_identity, other_pin] = *other_cert.identity();
    ScriptedDoor other(io(), "127.0.0.1", {"A"}, other_identity, other_pin);
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    ASSERT_TRUE(ask(other.way("127.0.0.1", "A"), "A", k_key_a, "ONE"));
    ASSERT_EQ(wt::all_held().size(), 2u);  // the second door's miss kept the first, open
    auto closed = wt::held_under(wt::device_of(way_a));
    closed->close("gone");
    std::promise<void> gone;
    auto gone_future = gone.get_future();
    net::Session(closed->conn).on_closed([&gone](Error) { gone.set_value(); });
    got(gone_future);
    // A third door, down: its miss sweeps before it fails.
    SilentHost silent;
    net::CertHash third{};
    third.fill(3);
    const std::string down_way = way_to("127.0.0.1", silent.port(), "A", third);
    wt::note_down(host_of(down_way));
    EXPECT_TRUE(ask(down_way, "A", k_key_a, "ONE").error().is(PeerError::Kind::down));
    const auto held = wt::all_held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].first, wt::device_of(other.way("127.0.0.1", "A")));
}

TEST_F(Streams, AdoptingTheHeldConnectionAgainStartsNoSecondWatcher) {
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    auto held = wt::held_under(wt::device_of(way_a));
    timers->wait_for(wt::k_idle_look);
    EXPECT_EQ(wt::adopt(way_a, held), held);
    EXPECT_EQ(wt::adopt(way_b, held), held);
    EXPECT_EQ(timers->pending(wt::k_idle_look), 1u);
    EXPECT_EQ(wt::all_held().size(), 1u);
    EXPECT_FALSE(wt::prefer(wt::device_of(way_a), held));
}

// A connection offered for a door whose held one has closed takes its
// place; a live direct one is never replaced by another direct one.
TEST_F(Streams, AConnectionThatClosedGivesWayToALiveOne) {
    const door::KeptCert other_cert = *door::KeptCert::mint({"127.0.0.1"});
    const auto [other_identity, other_pin] = *other_cert.identity();
    ScriptedDoor other(io(), "127.0.0.1", {"A"}, other_identity, other_pin);
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    ASSERT_TRUE(ask(other.way("127.0.0.1", "A"), "A", k_key_a, "ONE"));
    const std::string key = wt::device_of(way_a);
    auto first = wt::held_under(key);
    auto live = wt::held_under(wt::device_of(other.way("127.0.0.1", "A")));
    ASSERT_TRUE(first && live && !first->relayed && !live->relayed);
    EXPECT_FALSE(wt::prefer(key, live));
    EXPECT_EQ(wt::held_under(key), first);

    first->close("gone");
    std::promise<void> gone;
    auto gone_future = gone.get_future();
    net::Session(first->conn).on_closed([&gone](Error) { gone.set_value(); });
    got(gone_future);
    EXPECT_TRUE(wt::prefer(key, live));
    EXPECT_EQ(wt::held_under(key), live);
}

TEST_F(Streams, ALineSpeaksAsItIsAndMarksItsConnectionUsed) {
    door.script([](const std::string&, const std::string& request) {
        if (request.starts_with("SLOW")) return ScriptedDoor::Answer{"", false, true};
        return ScriptedDoor::Answer{"200 5 text/plain\nhello"};
    });
    ASSERT_TRUE(ask(way_a, "A", k_key_a, "ONE"));
    const wt::Line line(wt::held_under(wt::device_of(way_a)));
    std::promise<PeerResult<Reply>> said;
    auto said_future = said.get_future();
    line.say("DOOR.BACK", "{}", [&said](PeerResult<Reply> r) { said.set_value(std::move(r)); });
    auto r = got(said_future);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (Reply{200, "hello"}));
    EXPECT_EQ(door.requests().back(), "DOOR.BACK\n{}");
    // A reply not whole within 4 s: "the door went quiet", and the
    // connection stays held.
    std::promise<PeerResult<Reply>> slow;
    auto slow_future = slow.get_future();
    const std::size_t before = door.requests().size();
    line.say("SLOW", "", [&slow](PeerResult<Reply> r) { slow.set_value(std::move(r)); });
    door.wait_requests(before + 1);
    timers->wait_for(wt::k_line_reply);
    timers->advance(wt::k_line_reply);
    auto quiet = got(slow_future);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().message(), "the door went quiet");
    EXPECT_EQ(wt::held_under(wt::device_of(way_a)), line.held());
    // Use from the other side counts as use.
    timers->advance(std::chrono::seconds(100));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(line.held()->idle_for()).count(), 100);
    line.used()();
    EXPECT_EQ(line.held()->idle_for().count(), 0);
}

TEST_F(Streams, ABlockingRequestFromTheRuntimesOwnThreadIsRefused) {
    std::promise<PeerResult<Reply>> p;
    auto f = p.get_future();
    boost::asio::post(io(), [&] { p.set_value(ask(way_a, "A", k_key_a, "ONE")); });
    auto r = got(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), rt::on_own_thread().message);
    EXPECT_EQ(door.asked(), 0);
    stop();
    EXPECT_EQ(ask(way_a, "A", k_key_a, "ONE").error().message(), "the peer transport is not running");
    run_on(io(), clock, timers);
}

}  // namespace
}  // namespace tarnwick::peer::streams_test
