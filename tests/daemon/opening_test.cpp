// Opening the person's own spaces over a real door, their announce tasks on
// a clock the test moves, and closing them: what is live, what is announced,
// what reaches the relay and when, and what is told.

#include <gtest/gtest.h>

#include <iostream>

#include "daemon/door_here.hpp"
#include "daemon/published/published.hpp"
#include "daemon/spaces/announce.hpp"
#include "door/live_space.hpp"
#include "opening_fixture.hpp"
#include "substrate/keys.hpp"
#include "substrate/publisher.hpp"

namespace tarnwick::daemon::opening_test {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

class Opening : public testing::OpeningTest {};

TEST(AnnounceTimes, PeriodSpreadAndRetry) {
    for (const auto& [set, period] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 5}, {1, 5}, {4, 5}, {5, 5}, {3600, 3600}})
        EXPECT_EQ(announce_period(set), period) << set;
    // "d" sums to 100; "c" to 99, the largest spread.
    EXPECT_EQ(spread_delay("d", 3600), 0s);
    EXPECT_EQ(spread_delay("c", 3600), 356s);
    EXPECT_EQ(spread_delay("c", 5), 0s);
    EXPECT_EQ(spread_delay("cc", 1000), 98s);  // 198 mod 100
    struct Case {
        std::uint64_t period, last;
        std::size_t relays;
        bool allowed;
        std::chrono::seconds wait;
    };
    for (const auto& c : std::vector<Case>{{3600, 1, 2, true, 300s},
                                           {3600, 2, 2, true, 3600s},
                                           {3600, 0, 2, false, 3600s},
                                           {100, 0, 2, true, 100s},
                                           {3600, 0, 0, true, 3600s}})
        EXPECT_EQ(next_wait(c.period, c.last, c.relays, c.allowed), c.wait)
            << c.period << " " << c.last << "/" << c.relays << " " << c.allowed;
}

TEST_F(Opening, AnOpenedSpaceIsLiveAnnouncedAndItsRecordPushed) {
    const std::string address = own("team", 7);
    auto info = on_runtime([&] { return open_announcing(*d, address, OpenMode::background); });
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ((*info)["address"], address);
    EXPECT_EQ((*info)["open"], true);
    EXPECT_TRUE((*info)["door"].is_string());
    EXPECT_TRUE(announced(*d, address));
    EXPECT_TRUE(live_space(*d, address));
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});

    // The first push runs on the blocking side; until then nothing is out.
    EXPECT_TRUE(puts_of(address).empty());
    EXPECT_EQ(pacer.run_jobs(), 1u);
    const auto pushed = puts_of(address);
    ASSERT_EQ(pushed.size(), 1u);
    const auto record = record_in(address, pushed[0]);
    ASSERT_TRUE(record);  // sealed under the record key this raise made
    EXPECT_TRUE(record->open);
    EXPECT_EQ(record->hours, "Closed right now. Try again later.");
    ASSERT_FALSE(record->executors.empty());
    EXPECT_EQ(record->executors[0].direct_addrs.at(0), "127.0.0.1:" + std::to_string(*door_port(*d)));
    EXPECT_TRUE(record->executors[0].cert_hash);

    // Opening it again answers at once: nothing raised, signed or told.
    const auto live = live_space(*d, address);
    auto again = on_runtime([&] { return open_announcing(*d, address, OpenMode::background); });
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["open"], true);
    EXPECT_EQ(live_space(*d, address), live);
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(pacer.jobs(), 0u);
    EXPECT_EQ(pacer.timers(), 1u);  // the one task's spread
}

class OpeningEvery600 : public testing::OpeningTest {
protected:
    ScopedEnv period{"TARNWICK1_REPUBLISH_SECS", "600"};
};

TEST_F(OpeningEvery600, TheTaskWaitsItsSpreadTheFirstPushThenEachPeriod) {
    const std::string address = own("team", 7);
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::start_up); }));
    const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(spread_delay(address, 600));
    EXPECT_EQ(pacer.fire(), spread);
    // The first push has not ended: it is looked for every 500 ms.
    EXPECT_EQ(pacer.fire(), 500ms);
    EXPECT_EQ(pacer.fire(), 500ms);
    ASSERT_EQ(pacer.run_jobs(), 1u);
    EXPECT_EQ(pacer.fire(), 500ms);
    // Every relay took it: the next cycle after the whole period.
    EXPECT_EQ(pacer.waiting(), std::vector<std::chrono::milliseconds>{600s});
    EXPECT_EQ(pacer.fire(), 600s);
    ASSERT_EQ(pacer.run_jobs(), 1u);
    EXPECT_EQ(puts_of(address).size(), 2u);
    EXPECT_EQ(pacer.waiting(), std::vector<std::chrono::milliseconds>{600s});

    // A relay that refuses: the next cycle comes after at most 300 s...
    relay.script([](const testing::RelayRequest&) {
        testing::RelayReply refused;
        refused.status = 400;
        refused.body = "no";
        return refused;
    });
    EXPECT_EQ(pacer.fire(), 600s);
    ASSERT_EQ(pacer.run_jobs(), 1u);
    EXPECT_EQ(pacer.waiting(), std::vector<std::chrono::milliseconds>{300s});
    // ...unless publishing is not allowed here.
    {
        ScopedEnv off{"TARNWICK1_ALLOW_PUBLISH", "0"};
        EXPECT_EQ(pacer.fire(), 300s);
        ASSERT_EQ(pacer.run_jobs(), 1u);
        EXPECT_EQ(pacer.waiting(), std::vector<std::chrono::milliseconds>{600s});
    }
    // Each cycle lists the space's doors again: a door announced meanwhile
    // by another device is in the next record.
    relay.script(nullptr);
    space::DoorRow other;
    other.url = "https://elsewhere/t/" + address;
    other.executor = hail::Executor{};
    other.executor->direct_addrs = {"192.0.2.7:4610"};
    other.at = clock.now_ms() / 1000;
    const std::string device = hail::SigningKey::generate().address();
    ASSERT_TRUE(put_row(*d, address, "door/did:dht:someone#" + device, other.to_text(), "owner:did:dht:someone",
                        std::nullopt));
    const std::size_t before = puts_of(address).size();
    EXPECT_EQ(pacer.fire(), 600s);
    ASSERT_EQ(pacer.run_jobs(), 1u);
    const auto pushed = puts_of(address);
    // The door row's own effects may push the record too, on the row
    // watcher's thread, landing before or after `before` was read.
    ASSERT_GE(pushed.size(), before + 1);
    ASSERT_LE(pushed.size(), before + 2);
    const auto record = record_in(address, pushed.back());
    ASSERT_TRUE(record);
    ASSERT_EQ(record->executors.size(), 2u);
    EXPECT_EQ(record->executors[1].device_pk, device);
}

TEST_F(Opening, TheTrialSpaceIsNeverOpenedHere) {
    const std::string address = own("trial", 3, [](space::Space& r) { r.trial = true; });
    auto opened = on_runtime([&] { return open_announcing(*d, address, OpenMode::background); });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "frames being tried are served here alone");
    EXPECT_FALSE(live_space(*d, address));
    EXPECT_TRUE(told().empty());
}

TEST_F(Opening, AChatIsServedButItsRecordIsNeverSignedNorPushed) {
    const std::string address = own("chat", 5, [](space::Space& r) { r.chat = "c1"; });
    auto opened = on_runtime([&] { return open_announcing(*d, address, OpenMode::background); });
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(live_space(*d, address));
    EXPECT_TRUE(door_port(*d));
    // The follow-up of the opening's touch tells the owner's chat list in
    // its own time; what the opening itself tells is the spaces.
    auto notices = told();
    std::erase_if(notices, [](const std::string& n) { return n.starts_with("chats "); });
    EXPECT_EQ(notices, std::vector<std::string>{"spaces"});
    EXPECT_EQ(pacer.run_jobs(), 1u);  // a first push of nothing
    EXPECT_TRUE(puts_of(address).empty());
    EXPECT_EQ(pacer.timers(), 0u);  // its task ended at once
}

class OpeningReported : public testing::OpeningTest {
protected:
    void SetUp() override {
        OpeningTest::SetUp();
        d->live_doors().pacer = inline_pacer.pacer();
    }
    testing::TestPacer inline_pacer{true};
};

TEST_F(OpeningReported, OnlyAReportedOpeningPrintsItsDoorLineAfterItsFirstPush) {
    const std::string reported = own("one", 1);
    const std::string quiet = own("two", 2);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, reported, OpenMode::reported); }));
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, quiet, OpenMode::background); }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "work: door open \xE2\x80\x94 " + reported + " \xE2\x9C\x93\n");
    EXPECT_EQ(puts_of(reported).size(), 1u);  // the line came after the push
}

TEST_F(Opening, ClosingEndsTheTaskSaysTheDoorIsClosedAndAnOpeningRaisesAgain) {
    const std::string address = own("team", 7);
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
    pacer.run_jobs();
    ASSERT_EQ(puts_of(address).size(), 1u);
    const auto first = live_space(*d, address);
    (void)told();

    ::testing::internal::CaptureStdout();
    auto closed = on_runtime([&] { return close(*d, address); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ((*closed)["open"], false);
    EXPECT_EQ(out, "work: door closed \xE2\x80\x94 " + address + " \xE2\x9C\x93\n");
    EXPECT_FALSE(announced(*d, address));
    EXPECT_FALSE(live_space(*d, address));
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});
    ASSERT_TRUE(wait_puts(address, 2));
    const auto record = record_in(address, puts_of(address).back());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->open);

    // The aborted task signs nothing more, whatever its timers do.
    while (pacer.fire()) pacer.run_jobs();
    EXPECT_EQ(puts_of(address).size(), 2u);

    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
    const auto second = live_space(*d, address);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(pacer.timers(), 1u);  // a new task
    EXPECT_EQ(pacer.run_jobs(), 1u);
    EXPECT_EQ(puts_of(address).size(), 3u);
}

TEST_F(Opening, ClosingASpaceLiveWithoutADoorSignsNothingButTellsSpaces) {
    const std::string address = own("team", 7);
    auto kept = space(*d, address);
    ASSERT_TRUE(kept);
    // As an opening leaves it whose door could not come up.
    ASSERT_TRUE(daemon::raise(*d, address, kept->folder, kept->record, hail::CapabilityKey::generate(),
                              space::Tier::members, Mine::yes));
    (void)told();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(on_runtime([&] { return close(*d, address); }));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(live_space(*d, address));
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});
    EXPECT_TRUE(puts_of(address).empty());
}

TEST_F(Opening, ASpaceLeftLiveByAFailedOpeningIsAnnouncedWithoutARaise) {
    const std::string address = own("team", 7);
    auto kept = space(*d, address);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(daemon::raise(*d, address, kept->folder, kept->record, *capability_of(*d, 7),
                              space::Tier::members, Mine::yes));
    const auto live = live_space(*d, address);
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
    EXPECT_TRUE(announced(*d, address));
    EXPECT_EQ(live_space(*d, address), live);  // the same live space, its frames and watcher kept
}

TEST_F(Opening, OverlappingOpeningsOfOneSpaceAnnounceItOnce) {
    const std::string address = own("team", 7);
    // The record key kept first: an opening that finds the space raised by
    // another before that raise kept the key builds its spec unsealed, and
    // the run of the published things after it seals and signs the record
    // once more, a second push this test is not about.
    ASSERT_TRUE(daemon::ensure_record_row(*d, address));
    constexpr int k_openings = 8;
    std::vector<std::future<Result<SpaceInfo>>> openings;
    for (int i = 0; i < k_openings; ++i) {
        auto done = std::make_shared<std::promise<Result<SpaceInfo>>>();
        openings.push_back(done->get_future());
        runtime.blocking([&, done] { done->set_value(open_announcing(*d, address, OpenMode::background)); });
    }
    for (auto& opening : openings) {
        auto info = opening.get();
        EXPECT_TRUE(info) << info.error().message;
    }
    // One task and one first push, whichever openings overlapped.
    EXPECT_EQ(pacer.timers(), 1u);
    EXPECT_EQ(pacer.run_jobs(), 1u);
    EXPECT_EQ(puts_of(address).size(), 1u);
    ASSERT_TRUE(on_runtime([&] { return close(*d, address); }));
    ASSERT_TRUE(wait_puts(address, 2));
    // Nothing republishes it once it is closed.
    while (pacer.fire()) pacer.run_jobs();
    EXPECT_EQ(puts_of(address).size(), 2u);
}

}  // namespace
}  // namespace tarnwick::daemon::opening_test
