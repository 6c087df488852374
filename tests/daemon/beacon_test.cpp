// The pairing beacon against a scripted door: attaching while a code
// lives or the keeper keeps remote devices, letting go once nothing needs
// it, the record signed again each run with the relay it has then, the
// refusals of a run with nowhere to attach, and the turn that keeps runs
// apart. Codes expire on the daemon's clock.

#include "daemon/devices/beacon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "model/identity_mark.hpp"
#include "model/keeper.hpp"
#include "opening_fixture.hpp"

namespace tarnwick::daemon::beacon_test {
namespace {

constexpr std::string_view k_relay = "https://127.0.0.1:7001/";

// A door whose link is a flag: attaches say which reflectors they were
// given and answer a relay URL, or the refusal the test set.
struct ScriptedDoor final : BeaconDoor {
    bool reflected = false;
    std::vector<std::vector<std::string>> attaches;
    int detaches = 0;
    std::optional<Error> refuse;

    bool is_reflected() const override { return reflected; }
    Result<std::string> attach(const std::vector<std::string>& reflectors) override {
        attaches.push_back(reflectors);
        if (refuse) return std::unexpected(*refuse);
        reflected = true;
        return std::string(k_relay);
    }
    void detach() override {
        ++detaches;
        reflected = false;
    }
};

class BeaconTest : public testing::OpeningTest {
protected:
    void SetUp() override {
        OpeningTest::SetUp();
        home = own("Home", 4, [](space::Space& r) {
            r.home = true;
            r.tier = space::Tier::own;
        });
        auto opened = on_runtime([&] { return open_announcing(*d, home, OpenMode::background); });
        ASSERT_TRUE(opened) << opened.error().message;
        script(*d);
    }
    void TearDown() override {
        // Background runs an offer started end before the script goes.
        (void)run();
        d->door_here().beacon_parts.set(nullptr);
        OpeningTest::TearDown();
    }

    // The daemon's own signing and pushing; the scripted door in place of
    // the running one.
    void script(Daemon& daemon) {
        daemon.door_here().beacon_parts.set(nullptr);
        auto parts = std::make_shared<BeaconParts>(*beacon_parts(daemon, runtime));
        parts->endpoint = [this]() -> Result<std::shared_ptr<BeaconDoor>> {
            ++endpoints;
            if (no_endpoint) return std::unexpected(*no_endpoint);
            return door;
        };
        if (push_counts) {
            parts->push = [this, took = *push_counts](const hail::DoorSpec&) -> Result<std::uint64_t> {
                ++pushes;
                return took;
            };
        }
        daemon.door_here().beacon_parts.set(parts);
    }

    Result<std::uint64_t> run() {
        return on_runtime([&] { return beacon_one(*d, home); });
    }
    std::string mint() {
        auto link = on_runtime([&] { return pair_link(*d, false, false); });
        EXPECT_TRUE(link) << link.error().message;
        return link ? link->url : std::string();
    }
    // The relay URL of the latest record the relay took for the home.
    std::optional<std::string> relay_in_record() {
        const auto puts = puts_of(home);
        if (puts.empty()) return std::string("no record");
        const auto record = record_in(home, puts.back());
        if (!record || record->executors.empty()) return std::string("unreadable record");
        return record->executors.front().relay_url;
    }

    testing::ScopedEnv reflectors{"TARNWICK1_PAIR_REFLECTOR", " 127.0.0.1:9 , ,127.0.0.2:9"};
    testing::ScopedEnv stage{"TARNWICK1_STAGE", "https://go.example.org/"};
    std::string home;
    std::shared_ptr<ScriptedDoor> door = std::make_shared<ScriptedDoor>();
    std::atomic<int> endpoints{0};
    std::atomic<int> pushes{0};
    std::optional<Error> no_endpoint;
    std::optional<std::uint64_t> push_counts;
};

TEST_F(BeaconTest, ALiveCodeAttachesAndALaterRunLetsGoEachTimeRepublished) {
    // Nothing asks for it: only the record is signed again.
    auto idle = run();
    ASSERT_TRUE(idle) << idle.error().message;
    EXPECT_EQ(*idle, 1u);
    EXPECT_TRUE(door->attaches.empty());
    EXPECT_EQ(door->detaches, 0);
    EXPECT_EQ(relay_in_record(), std::nullopt);

    mint();
    const std::size_t before = puts_of(home).size();
    auto attached = run();
    ASSERT_TRUE(attached) << attached.error().message;
    EXPECT_EQ(*attached, 1u);
    ASSERT_EQ(door->attaches.size(), 1u);
    EXPECT_EQ(door->attaches[0], (std::vector<std::string>{"127.0.0.1:9", "127.0.0.2:9"}));
    EXPECT_EQ(puts_of(home).size(), before + 1);
    EXPECT_EQ(relay_in_record(), std::string(k_relay));

    // Still live: attached already, republished with the relay.
    auto again = run();
    ASSERT_TRUE(again);
    EXPECT_EQ(door->attaches.size(), 1u);
    EXPECT_EQ(relay_in_record(), std::string(k_relay));

    // The code's life is over: the next run lets go.
    clock.advance(std::chrono::seconds(121));
    auto gone = run();
    ASSERT_TRUE(gone) << gone.error().message;
    EXPECT_EQ(*gone, 1u);
    EXPECT_EQ(door->detaches, 1);
    EXPECT_FALSE(door->reflected);
    EXPECT_EQ(relay_in_record(), std::nullopt);
    EXPECT_EQ(puts_of(home).size(), before + 3);
}

TEST_F(BeaconTest, DevicesThatReachTheHomeFromAwayKeepItAttached) {
    ASSERT_TRUE(edit_keeper(*d, [](keeper::Keeper& k) { k.remote.push_back("did:dht:away"); }));
    ASSERT_TRUE(run());
    EXPECT_TRUE(door->reflected);
    clock.advance(std::chrono::seconds(600));
    ASSERT_TRUE(run());
    EXPECT_TRUE(door->reflected);
    EXPECT_EQ(door->detaches, 0);

    ASSERT_TRUE(edit_keeper(*d, [](keeper::Keeper& k) { k.remote.clear(); }));
    ASSERT_TRUE(run());
    EXPECT_FALSE(door->reflected);
    EXPECT_EQ(relay_in_record(), std::nullopt);
}

TEST_F(BeaconTest, ARunThatCannotAttachFailsWithItsSentenceAndChangesNothing) {
    struct Case {
        const char* reflectors;  // null: unset
        const char* allow;       // TARNWICK1_ALLOW_PUBLISH, null: unset
        std::optional<Error> refuse;
        std::string sentence;
        bool asked;  // whether an attach was tried
    };
    const std::vector<Case> cases = {
        {", ,", nullptr, std::nullopt, std::string(k_no_beacon_reflector), false},
        {"", nullptr, std::nullopt, std::string(k_no_beacon_reflector), false},
        {nullptr, "0", std::nullopt, std::string(k_beacon_publishes_nowhere), false},
        {", ,", "0", std::nullopt, std::string(k_beacon_publishes_nowhere), false},
        {"127.0.0.1:9", nullptr, Error{ErrorKind::unavailable, "no reflector answered"}, "no reflector answered", true},
    };
    mint();
    for (const auto& c : cases) {
        testing::ScopedEnv set("TARNWICK1_PAIR_REFLECTOR", c.reflectors);
        testing::ScopedEnv allow("TARNWICK1_ALLOW_PUBLISH", c.allow);
        door->refuse = c.refuse;
        door->attaches.clear();
        const std::size_t before = puts_of(home).size();
        auto got = run();
        ASSERT_FALSE(got) << c.sentence;
        EXPECT_EQ(got.error().message, c.sentence);
        EXPECT_EQ(door->attaches.size(), c.asked ? 1u : 0u) << c.sentence;
        EXPECT_FALSE(door->reflected) << c.sentence;
        EXPECT_EQ(puts_of(home).size(), before) << c.sentence;
    }
}

TEST_F(BeaconTest, WithoutADoorSpecOrAnEndpointNothingIsPushed) {
    auto none = on_runtime([&] { return beacon_one(*d, "nosuchspace"); });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(endpoints, 0);

    no_endpoint = Error{ErrorKind::io, "the door could not be bound"};
    const std::size_t before = puts_of(home).size();
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "the door could not be bound");
    EXPECT_EQ(puts_of(home).size(), before);
}

TEST_F(BeaconTest, ARecordNoRelayTookCountsZero) {
    push_counts = 0;
    script(*d);
    mint();
    auto got = run();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, 0u);
    EXPECT_TRUE(door->reflected);
}

TEST_F(BeaconTest, RunsWaitForTheTurnHoldingNoThread) {
    auto held = d->door_here().beacon_turn.try_lock();
    ASSERT_TRUE(held);
    std::promise<Result<std::uint64_t>> done;
    auto answer = done.get_future();
    beacon_one_then(d, runtime, home, [&done](Result<std::uint64_t> got) { done.set_value(std::move(got)); });
    // Both blocking threads stay free while the run waits.
    EXPECT_TRUE(on_runtime([] { return true; }));
    EXPECT_TRUE(on_runtime([] { return true; }));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(endpoints, 0);
    held->release();
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(endpoints, 1);
}

TEST_F(BeaconTest, ADaemonWithReflectorsOfItsOwnOnlyRepublishes) {
    auto own_reflected = make("reflected", Reaches{{relay.url()}, {"127.0.0.1:9"}});
    ASSERT_TRUE(own_reflected);
    own_reflected->live_doors().pacer = pacer.pacer();
    auto record = space::Space::make(4, "Home", clock);
    record.home = true;
    record.tier = space::Tier::own;
    ASSERT_TRUE(record.save(profile("reflected") / "spaces" / "Home", clock));
    const auto key = own_reflected->vault().seed()->frame_key(4);
    ASSERT_TRUE(own_reflected->vault().put("space_key/4", key.secret().view()));
    const std::string its_home = key.address();
    auto opened = on_runtime([&] { return open_announcing(*own_reflected, its_home, OpenMode::background); });
    ASSERT_TRUE(opened) << opened.error().message;
    script(*own_reflected);
    (void)on_runtime([&] { return pair_link(*own_reflected, false, false); });
    auto got = on_runtime([&] { return beacon_one(*own_reflected, its_home); });
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(endpoints, 0);
    EXPECT_TRUE(door->attaches.empty());
    own_reflected->door_here().beacon_parts.set(nullptr);
    withdraw_door(*own_reflected);
}

// The remote pairing's offer: its fields in record order, and what it
// says of the home's reach after one beacon run.
TEST_F(BeaconTest, ARemoteOfferSaysWhatTheBeaconFound) {
    struct Case {
        const char* reflectors;
        std::optional<std::uint64_t> took;  // the relays the push reaches
        bool reachable;
        bool resolvable;
    };
    const std::vector<Case> cases = {
        {", ,", std::nullopt, false, false},  // nowhere to attach: the offer still stands
        {"127.0.0.1:9", 0, true, false},      // attached, but no relay took the record
        {"127.0.0.1:9", 1, true, true},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv set("TARNWICK1_PAIR_REFLECTOR", c.reflectors);
        testing::ScopedEnv allow("TARNWICK1_ALLOW_PUBLISH", nullptr);
        push_counts = c.took;
        script(*d);
        (void)run();  // the previous case's background runs first
        door->reflected = false;
        auto offer = on_runtime([&] { return remote_pair(*d); });
        ASSERT_TRUE(offer) << offer.error().message;
        std::vector<std::string> keys;
        for (const auto& [key, value] : offer->items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"url", "svg", "mark", "expires_in", "resolvable", "reachable"}));
        EXPECT_EQ((*offer)["reachable"], c.reachable) << c.reflectors;
        EXPECT_EQ((*offer)["resolvable"], c.resolvable) << c.reflectors;
        EXPECT_EQ((*offer)["expires_in"], 120);
        EXPECT_EQ((*offer)["mark"], mark::of_did(d->user_did()));
        const std::string url = (*offer)["url"];
        EXPECT_TRUE(url.starts_with("https://" + home + ".example.org/#")) << url;
        // The code waits for the owner's answer.
        EXPECT_EQ(d->caches().claim_codes.get(url.substr(url.rfind('+') + 1)), false) << url;
    }
}

TEST_F(BeaconTest, ARemoteOfferTrustsARecordThatJustLanded) {
    const auto own_reflected = make("landed", Reaches{{relay.url()}, {"127.0.0.1:9"}});
    ASSERT_TRUE(own_reflected);
    own_reflected->live_doors().pacer = pacer.pacer();
    auto record = space::Space::make(4, "Home", clock);
    record.home = true;
    record.tier = space::Tier::own;
    ASSERT_TRUE(record.save(profile("landed") / "spaces" / "Home", clock));
    const auto key = own_reflected->vault().seed()->frame_key(4);
    ASSERT_TRUE(own_reflected->vault().put("space_key/4", key.secret().view()));
    auto opened = on_runtime([&] { return open_announcing(*own_reflected, key.address(), OpenMode::background); });
    ASSERT_TRUE(opened) << opened.error().message;
    script(*own_reflected);
    // Lands the record on the relay.
    auto landed = on_runtime([&] { return beacon_one(*own_reflected, key.address()); });
    ASSERT_TRUE(landed);
    ASSERT_EQ(*landed, 1u);
    // A run now would find no relay: the answer does not come from one.
    push_counts = 0;
    script(*own_reflected);
    auto offer = on_runtime([&] { return remote_pair(*own_reflected); });
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_EQ((*offer)["reachable"], true);
    EXPECT_EQ((*offer)["resolvable"], true);
    EXPECT_EQ(endpoints, 0);
    // The offer's two background runs only republish; they end before the
    // script goes.
    for (int waited = 0; pushes < 2 && waited < 60'000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pushes, 2);
    own_reflected->door_here().beacon_parts.set(nullptr);
    withdraw_door(*own_reflected);
}

// The browser pairing's staging task: its count is the beacon's, reported
// once; the door stays attached while the agreed code lives.
TEST_F(BeaconTest, TheStagingTaskReportsTheBeaconsCount) {
    for (const std::optional<std::uint64_t> took : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(0)}) {
        push_counts = took;
        script(*d);
        auto answer = on_runtime([&] { return pair_browser(*d, true); });
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ((*answer)["resolvable"], *took != 0) << *took;
        (void)run();  // the staging task's own runs end first
        EXPECT_TRUE(door->reflected);
        EXPECT_EQ(door->attaches.size(), 1u);
    }
}

TEST(LandingWindow, TheRepublishPeriodButAtLeastFiveSeconds) {
    EXPECT_EQ(landing_window(0), std::chrono::seconds(5));
    EXPECT_EQ(landing_window(4), std::chrono::seconds(5));
    EXPECT_EQ(landing_window(5), std::chrono::seconds(5));
    EXPECT_EQ(landing_window(3600), std::chrono::seconds(3600));
}

}  // namespace
}  // namespace tarnwick::daemon::beacon_test
