// Connection reversal on the peer transport's side: which ways a hail back
// opens, what an offer says on a held connection (once per connection),
// when this device starts serving the other door over it, and how a
// connection another door offered is kept against one already held.

#include <gtest/gtest.h>

#include <future>

#include "door/back.hpp"
#include "door/fake_daemon.hpp"
#include "peer/held.hpp"
#include "peer/marks.hpp"
#include "peer/race.hpp"
#include "peer/reversal.hpp"
#include "peer/streams.hpp"
#include "peer_test_util.hpp"
#include "sealing.hpp"

namespace tarnwick::peer::reversal_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

const std::string k_hash = std::string(43, 'Q');

TEST(ReversalWays, AHailBackOpensOnlyTheAskersDirectWays) {
    wt::note_relay("relay.example:443");
    const std::vector<std::string> ways{
        "wt://10.0.0.2:4433/S#" + k_hash,           // direct
        "wt://relay.example:443/S#" + k_hash,       // through a relay
        "https://door.example/t/S",                 // the envelope way
        "wt://10.0.0.3:4433/S#" + std::string(43, 'R'),  // another door
        "wt://10.0.0.4:4433/S#x" + k_hash,          // a hash that only ends the same
        "wt://10.0.0.5:4433#" + k_hash,             // no path
        "wt://[fe80::1]:4433/S#" + k_hash,          // direct, IPv6
        k_hash,                                      // no way at all
    };
    EXPECT_EQ(wt::back_ways(ways, k_hash),
              (std::vector<std::string>{ways[0], ways[5], ways[6]}));
    EXPECT_TRUE(wt::back_ways(ways, "").empty());
    EXPECT_TRUE(wt::back_ways({"wt://relay.example:443/S#" + k_hash}, k_hash).empty());
    detail::forget_marks();
}

TEST(ReversalWays, TheOtherDoorsHashIsWhatFollowsTheLastHash) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"wt://h:1/S#abc", "abc"}, {"wt://h:1/S#a#b", "b"}, {"wt://h:1/S#", std::nullopt},
        {"wt://h:1/S", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [way, hash] : cases) EXPECT_EQ(wt::door_hash_of(way), hash) << way;
    EXPECT_EQ(wt::offer_line(true, k_hash), "HAIL.BACK " + k_hash);
    EXPECT_EQ(wt::offer_line(false, k_hash), "DOOR.BACK");
}

// The daemon as an offer sees it: a door here for the space "A" only.
struct BackDaemon : door::testing::FakeDaemon {
    std::atomic<int> asked{0};
    std::atomic<int> served{0};
    Result<door::BackDoor> back_door(std::string_view address) override {
        ++asked;
        if (address != "A") return fail(ErrorKind::not_found, "not served here");
        door::BackDoor out;
        out.hash = "mine";
        out.prove = [](std::string_view other) -> Result<std::string> { return "proof for " + std::string(other); };
        out.serve = [this](net::Session, std::function<void()> used) {
            ++served;
            used();
        };
        return out;
    }
};

class Reversal : public PeerTest {
protected:
    ScriptedDoor door{io(), "127.0.0.1", {"A"}};
    std::string way = door.way("127.0.0.1", "A");
    std::string host = "127.0.0.1:" + std::to_string(door.port());
    std::shared_ptr<BackDaemon> daemon = std::make_shared<BackDaemon>();

    void TearDown() override { detail::forget_marks(); }

    // A connection held to the door, made by one request.
    std::shared_ptr<wt::Held> held() {
        EXPECT_TRUE(wt::request(way, "A", key_of(1), "ONE", ""));
        return wt::held_under(wt::device_of(way));
    }
    // Runs one offer to its end; whether it serves back.
    bool offer_to_end(const std::string& at, const std::string& address, const std::shared_ptr<wt::Held>& on) {
        std::promise<bool> ended;
        auto future = ended.get_future();
        wt::offer_back(at, address, on, daemon, [&ended](bool served) { ended.set_value(served); });
        return await(future);
    }
    // The requests the door saw after the first `before`.
    std::vector<std::string> since(std::size_t before) {
        auto all = door.requests();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())));
        return all;
    }
};

TEST_F(Reversal, ADirectConnectionIsOfferedWithItsProofAndServedBackOnlyOnA200) {
    struct Case {
        const char* answer;
        bool served;
    };
    for (const Case c : {Case{"200 0 text/plain\n", true}, Case{"403 9 text/plain\nforbidden", false},
                         Case{"501 0 text/plain\n", false}}) {
        door.script([&c](const std::string&, const std::string& request) {
            if (request.starts_with("DOOR.BACK")) return ScriptedDoor::Answer{c.answer};
            return ScriptedDoor::Answer{"200 0 text/plain\n"};
        });
        daemon->served = 0;
        const auto on = held();
        ASSERT_TRUE(on);
        EXPECT_FALSE(on->relayed);
        const std::size_t before = door.requests().size();
        EXPECT_EQ(offer_to_end(way, "A", on), c.served) << c.answer;
        ASSERT_EQ(door.requests().size(), before + 1);
        EXPECT_EQ(door.requests().back(), "DOOR.BACK\nproof for " + *wt::door_hash_of(way)) << c.answer;
        EXPECT_EQ(daemon->served.load(), c.served ? 1 : 0) << c.answer;
    }
}

TEST_F(Reversal, ARelayedConnectionAsksToBeHailedBackAndServesNothing) {
    wt::note_relay(host);
    const auto on = held();
    ASSERT_TRUE(on);
    ASSERT_TRUE(on->relayed);
    const std::size_t before = door.requests().size();
    EXPECT_FALSE(offer_to_end(way, "A", on));
    EXPECT_EQ(since(before), std::vector<std::string>{"HAIL.BACK mine\n"});
    EXPECT_EQ(daemon->served.load(), 0);
}

TEST_F(Reversal, NothingIsSaidForASpaceNotServedHereOrAWayWithoutADoorHash) {
    const auto on = held();
    ASSERT_TRUE(on);
    const std::size_t before = door.requests().size();
    EXPECT_FALSE(offer_to_end(way, "B", on));
    EXPECT_FALSE(offer_to_end("wt://" + host + "/A", "A", on));
    EXPECT_TRUE(since(before).empty());
}

TEST_F(Reversal, AConnectionIsOfferedOnce) {
    door.script([](const std::string&, const std::string&) { return ScriptedDoor::Answer{"200 0 text/plain\n"}; });
    const auto on = held();
    ASSERT_TRUE(on);
    const std::size_t before = door.requests().size();
    ASSERT_TRUE(wt::offer(way, "A", on, daemon));
    ASSERT_TRUE(wt::offer(way, "A", on, daemon));  // the race kept it again
    door.wait_requests(before + 1);
    EXPECT_EQ(since(before), std::vector<std::string>{"DOOR.BACK\nproof for " + *wt::door_hash_of(way)});
    EXPECT_TRUE(on->offered.load());
    EXPECT_EQ(daemon->asked.load(), 1);
    // A daemon that is gone offers nothing, and leaves the mark unset.
    std::shared_ptr<wt::Held> other = on;
    auto gone = std::make_shared<BackDaemon>();
    const wt::DaemonRef weak = gone;
    gone.reset();
    on->offered.store(false);
    ASSERT_TRUE(wt::offer(way, "A", other, weak));
    EXPECT_FALSE(on->offered.load());
}

TEST_F(Reversal, ATakenBackConnectionReplacesOnlyARelayedOne) {
    const auto on = held();
    ASSERT_TRUE(on);
    const std::string key = "wt://#" + k_hash;
    // None held under the door's key: kept, marked offered already.
    ASSERT_TRUE(wt::take_back(k_hash, on->conn));
    const auto kept = wt::held_under(key);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->offered.load());
    EXPECT_TRUE(kept->address.empty());
    EXPECT_EQ(kept->host, on->conn.remote_address());
    EXPECT_FALSE(kept->relayed);
    // A direct one held: a second offer is not kept.
    EXPECT_FALSE(wt::take_back(k_hash, on->conn));
    EXPECT_EQ(wt::held_under(key), kept);

    // Through a relay end of this device it counts as relayed, and a later
    // direct one replaces it.
    const std::string relayed_hash = std::string(43, 'Z');
    wt::note_relay(on->conn.remote_address());
    ASSERT_TRUE(wt::take_back(relayed_hash, on->conn));
    EXPECT_TRUE(wt::held_under("wt://#" + relayed_hash)->relayed);
    detail::forget_marks();
    EXPECT_TRUE(wt::take_back(relayed_hash, on->conn));
    EXPECT_FALSE(wt::held_under("wt://#" + relayed_hash)->relayed);
}

}  // namespace
}  // namespace tarnwick::peer
