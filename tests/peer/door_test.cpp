// Requests to the real door over QUIC on 127.0.0.1 and ::1, a live space
// and a second one raised in this test program: many threads and two
// spaces on one handshake, the second space opened with its link proof, a
// certificate that is not the pinned one, and the idle watcher letting an
// idle connection go but keeping one with a warm space.

#include <set>
#include <thread>

#include "peer/envelope.hpp"
#include "peer/held.hpp"
#include "peer/marks.hpp"
#include "peer/streams.hpp"
#include "peer_test_util.hpp"
#include "real_door.hpp"

namespace tarnwick::peer::door_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

const std::string k_one = "spaceone";
const std::string k_two = "spacetwo";

class DoorWays : public RealDoorTest, public ::testing::WithParamInterface<std::string> {
protected:
    std::map<std::string, std::string> token;

    void raise(const std::string& address, const hail::CapabilityKey& key) {
        const auto folder = space_folder(address);
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<door::Access>(
            space::Tier::open, roles::MemberList{{roles::Member{"did:dht:ed", roles::Role::collaborator, ""}}}, key);
        auto live = std::make_shared<door::LiveSpace>(address, "door", "did:dht:person", folder, space::Space{},
                                                      std::make_shared<door::RowStore>(std::move(*rows)),
                                                      std::move(access), daemon, key);
        auto table = live->shelf(door::Shelf{door::Shelf::Table{"notes"}});
        ASSERT_TRUE(table);
        ASSERT_TRUE((*table)->lock()->put("member:did:dht:ed", "a", R"({"in":")" + address + R"("})"));
        token[address] = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
        serve(live);
    }

    void SetUp() override {
        PeerTest::SetUp();
        raise(k_one, key_of(1));
        raise(k_two, key_of(9));
        open_door({"localhost", "127.0.0.1", "::1"});
    }

    std::string host() const { return GetParam() == "::1" ? "[::1]" : GetParam(); }
    std::string way(const std::string& address, const net::CertHash& pin = test_pin()) const {
        return way_to(host(), door->port(), address, pin);
    }
    PeerResult<Reply> get(const std::string& address) {
        return envelope_within(way(address), address, address == k_one ? key_of(1) : key_of(9),
                               "KV.GET t/notes/a s:" + token[address], "", k_envelope_secs);
    }
    // The row's value in a KV.GET reply.
    static std::string value_of(const Reply& reply) {
        const auto row = json::parse(reply.body, nullptr, false);
        return row.is_object() && row.contains("value") && row["value"].is_string() ? row["value"].get<std::string>() : "";
    }
};

TEST_P(DoorWays, ManyThreadsAndTwoSpacesShareOneHandshake) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string& address = (t + i) % 2 ? k_two : k_one;
                auto r = get(address);
                if (r && r->status == 200 && value_of(*r) == R"({"in":")" + address + R"("})") {
                    ++good;
                } else {
                    std::lock_guard lock(mutex);
                    failures.push_back(r ? std::to_string(r->status) + " " + r->body : r.error().message());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 200) << (failures.empty() ? "" : failures.front());
    // One connection, both spaces open on it.
    const auto held = wt::all_held();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].second->has_opened(k_one));
    EXPECT_TRUE(held[0].second->has_opened(k_two));
    // The door served every request on one visit, both spaces' included.
    std::set<std::string> visits;
    std::set<std::string> spaces;
    for (const auto& r : trace::records()) {
        if (r.kind != "access" || !r.line || !r.line->starts_with("KV.GET")) continue;
        visits.insert(r.id);
        spaces.insert(r.address.value_or(""));
    }
    EXPECT_EQ(visits.size(), 1u);
    EXPECT_EQ(spaces, (std::set<std::string>{k_one, k_two}));
}

TEST_P(DoorWays, ACertificateThatIsNotThePinnedOneIsRefused) {
    auto pin = test_pin();
    pin[5] ^= 0x40;
    auto r = envelope_within(way(k_one, pin), k_one, key_of(1), "KV.GET t/notes/a s:" + token[k_one], "", 10);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("handshake failed"), std::string::npos) << r.error().message();
    EXPECT_TRUE(wt::all_held().empty());
    // The right pin goes on working.
    EXPECT_TRUE(get(k_one));
}

TEST_P(DoorWays, TheIdleWatcherLetsAnIdleConnectionGoAndKeepsAWarmOne) {
    ASSERT_TRUE(get(k_one));
    auto idle = wt::all_held().at(0).second;
    timers->wait_for(wt::k_idle_look);
    timers->advance(wt::k_idle_look);
    timers->wait_for(wt::k_idle_look);
    timers->advance(wt::k_idle_look);
    std::promise<void> closed;
    auto closed_future = closed.get_future();
    net::Session(idle->conn).on_closed([&closed](Error) { closed.set_value(); });
    net::test::await(closed_future);
    EXPECT_TRUE(wt::all_held().empty());

    // The second space, warm, opened on the next connection: kept.
    keep_always(k_two);
    ASSERT_TRUE(get(k_one));
    ASSERT_TRUE(get(k_two));
    const auto warm = wt::all_held().at(0).second;
    EXPECT_NE(warm, idle);
    for (int look = 0; look < 4; ++look) {
        timers->wait_for(wt::k_idle_look);
        timers->advance(wt::k_idle_look);
    }
    timers->wait_for(wt::k_idle_look);
    EXPECT_EQ(wt::all_held().at(0).second, warm);
    EXPECT_FALSE(warm->conn.closed());
    EXPECT_TRUE(get(k_two));
}

// A request that reaches the door while it is still opening its spaces
// fails with "not yet" and marks nothing: once the space is open, the very
// next request is served, not one ten minutes later.
TEST_P(DoorWays, ASpaceAskedForWhileTheDoorOpensIsServedOnceOpen) {
    const std::string k_three = "spacethree";
    door::set_opening(*served, true);
    auto early = envelope_within(way(k_three), k_three, key_of(3), "KV.GET t/notes/a s:none", "", k_envelope_secs);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "the session was refused with status 503");
    EXPECT_FALSE(wt::is_unserved(way(k_three), k_three));
    EXPECT_FALSE(wt::is_down(host() + ":" + std::to_string(door->port())));

    raise(k_three, key_of(3));
    door::set_opening(*served, false);
    auto r = envelope_within(way(k_three), k_three, key_of(3), "KV.GET t/notes/a s:" + token[k_three], "",
                             k_envelope_secs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(value_of(*r), R"({"in":"spacethree"})");
}

INSTANTIATE_TEST_SUITE_P(Loopback, DoorWays, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace tarnwick::peer::door_test
