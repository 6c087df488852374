// The sync loop's tick on an injected clock: the order of its steps, the
// wake check (which gaps forget the level notes), one tick at a time with
// an overrun run again at once; the pass's decisions on a copy (when a
// quiet one is exchanged, which outcomes are said); and the lines held to
// the person's own doors with `door_reach` kept to the home's devices.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "daemon/caches.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon {
namespace {

using namespace std::chrono_literals;

TEST(WakeCheck, OnlyAGapOf91SecondsAfterAKnownTickForgetsTheLevels) {
    struct Case {
        std::uint64_t prev, now;
        bool woke;
    };
    const Case cases[] = {
        {0, 1000, false},     // the first tick after start, however long the program was away
        {1000, 1030, false},  // the ordinary beat
        {1000, 1090, false},
        {1000, 1091, true},
        {1000, 1600, true},   // ten minutes asleep
        {1000, 900, false},   // a clock set back gives no gap
    };
    for (const auto& c : cases) EXPECT_EQ(woke_between(c.prev, c.now), c.woke) << c.prev << " -> " << c.now;
}

class Tick : public testing::SpacesTest {
protected:
    // Steps that note their order; the pass may move the clock on.
    TickSteps noting(std::chrono::seconds pass_takes = 0s) {
        return TickSteps{[this](Daemon&) { order.push_back("hold"); },
                         [this, pass_takes](Daemon&) {
                             order.push_back("pass");
                             clock.advance(pass_takes);
                         },
                         [this](Daemon&) { order.push_back("owed"); }};
    }
    void note_level(const std::string& address) {
        d->turns().levels_noted.with([&](std::set<std::string>& noted) { noted.insert(address); });
    }
    bool noted(const std::string& address) {
        return d->turns().levels_noted.with([&](std::set<std::string>& noted) { return noted.contains(address); });
    }
    std::uint64_t now_secs() { return clock.now_ms() / 1000; }

    std::vector<std::string> order;
};

TEST_F(Tick, StepsRunInOrderAndTheMarkIsStoredAtTheEnd) {
    sync_tick(*d, noting(100s));
    EXPECT_EQ(order, (std::vector<std::string>{"hold", "pass", "owed"}));
    EXPECT_EQ(d->turns().last_tick.load(), now_secs()) << "stored after the pass, not before";
}

TEST_F(Tick, WhichGapsForgetTheLevelNotes) {
    struct Case {
        const char* what;
        std::chrono::seconds pass_takes;  // of the tick before
        std::chrono::seconds idle;        // between its end and the next tick
        bool forgets;
    };
    const Case cases[] = {
        {"the ordinary beat", 0s, 30s, false},
        {"90 s apart", 0s, 90s, false},
        {"91 s apart", 0s, 91s, true},
        {"a pass of 100 s followed at once", 100s, 0s, false},
        {"a suspend of ten minutes", 0s, 600s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sync_tick(*d, noting(c.pass_takes));
        note_level("space");
        clock.advance(c.idle);
        sync_tick(*d, noting());
        EXPECT_EQ(noted("space"), !c.forgets);
    }
}

TEST_F(Tick, TheFirstTickNeverForgets) {
    note_level("space");
    clock.advance(1000s);
    ASSERT_EQ(d->turns().last_tick.load(), 0u);
    sync_tick(*d, noting());
    EXPECT_TRUE(noted("space"));
}

TEST(OneAtATime, ABeatWhileRunningRunsOnceMoreRightAfterNeverSideBySide) {
    std::deque<std::function<void()>> queued;  // jobs started, run by hand
    auto gate = std::make_shared<OneAtATime>([&](std::function<void()> job) { queued.push_back(std::move(job)); });
    int runs = 0;
    const auto job = [&] { ++runs; };
    gate->beat(job);
    ASSERT_EQ(queued.size(), 1u);
    gate->beat(job);  // overran: three beats came while it ran
    gate->beat(job);
    gate->beat(job);
    EXPECT_EQ(queued.size(), 1u) << "never two at a time";
    auto first = std::move(queued.front());
    queued.pop_front();
    first();
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(queued.size(), 1u) << "runs again at once";
    auto second = std::move(queued.front());
    queued.pop_front();
    second();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(queued.empty()) << "not in a burst";
    gate->beat(job);
    EXPECT_EQ(queued.size(), 1u) << "idle again: the next beat starts at once";
}

TEST(SyncPass, WhenAQuietCopyIsExchanged) {
    struct Case {
        bool quiet;
        std::uint64_t synced_at, now;
        bool due;
    };
    const Case cases[] = {
        {false, 1000, 1000, true},  // not quiet: always
        {true, 1000, 1599, false},  // 599 s
        {true, 1000, 1600, true},   // 600 s
        {true, 2000, 1000, false},  // synced in the future: 0 s
        {true, 0, 1000, true},      // never synced
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange_due(c.quiet, c.synced_at, c.now), c.due) << c.quiet << " " << c.synced_at << " " << c.now;
}

TEST(SyncPass, WhichOutcomesAreSaid) {
    const Result<store::sync::Status> ok = store::sync::Status{};
    const Result<store::sync::Status> x = fail(ErrorKind::unavailable, "X");
    struct Case {
        const char* previous;
        const Result<store::sync::Status>* outcome;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"", &x, "X"},                  // a new failure
        {"X", &x, std::nullopt},        // the same failure again: once is enough
        {"Y", &x, "X"},                 // another failure
        {"X", &ok, "answering again"},  // recovered
        {"", &ok, std::nullopt},        // still well
    };
    for (const auto& c : cases) EXPECT_EQ(exchange_line(c.previous, *c.outcome), c.line) << c.previous;
}

class OwnDoors : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        home = own("home", 1, [](space::Space& r) { r.home = true; });
        ASSERT_TRUE(capability_of(*d, 1));
    }
    void door_row(const std::string& device_id) {
        const std::string url = "https://" + device_id.substr(device_id.find('#') + 1) + ".example/t/" + home;
        ASSERT_TRUE(write_row(*d, home, "door/" + device_id, space::DoorRow{url, std::nullopt, 1'700'000'000,
                                                                            std::nullopt, std::nullopt}.to_text()));
    }
    // Holds every line at once, answering for the devices in `answering`.
    void hold(const std::set<std::string>& answering) {
        tried.clear();
        hold_own_doors(
            *d,
            [&](std::vector<std::string> ways, std::string, hail::CapabilityKey) {
                tried.push_back(ways.at(0));
                for (const auto& host : answering)
                    if (ways.at(0).find("//" + host + ".") != std::string::npos) return true;
                return false;
            },
            [](std::function<void()> job) { job(); });
    }
    std::map<std::string, bool> reach() {
        return d->caches().answered.with([](std::map<std::string, bool>& m) { return m; });
    }
    std::uint64_t changes() { return d->feed().change_seq.load(); }

    std::string home;
    std::vector<std::string> tried;
};

TEST_F(OwnDoors, EachOwnDeviceOfTheHomeIsHeldAndNoted) {
    const std::string me = d->user_did();
    door_row(me + "#laptop");
    door_row(me + "#pc");
    door_row("did:key:someone-else#theirs");  // not the person's
    d->caches().answered.with([&](std::map<std::string, bool>& m) { m[me + "#gone"] = true; });

    auto before = changes();
    hold({"laptop"});
    EXPECT_EQ(tried.size(), 2u) << "one attempt per own device";
    EXPECT_EQ(reach(), (std::map<std::string, bool>{{me + "#laptop", true}, {me + "#pc", false}}))
        << "a device no longer serving the home leaves";
    EXPECT_GT(changes(), before) << "a first answer is told";

    before = changes();
    hold({"laptop"});
    EXPECT_EQ(changes(), before) << "the same outcome again tells nothing";

    hold({});
    EXPECT_EQ(reach().at(me + "#laptop"), false);
    EXPECT_GT(changes(), before) << "a device that stops answering is told";
}

TEST_F(OwnDoors, WithoutAHomeNothingIsTried) {
    d->caches().answered.with([&](std::map<std::string, bool>& m) { m["x#y"] = true; });
    std::filesystem::remove_all(folder_of("home"));
    hold({"laptop"});
    EXPECT_TRUE(tried.empty());
    EXPECT_EQ(reach().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::daemon

namespace tarnwick::daemon {
namespace {

class Pass : public testing::SpacesTest {};

TEST_F(Pass, ServedSpacesAreScannedButNotTheTrialAndPausedCopiesAreNotExchanged) {
    const std::string served = own("served", 1);
    const std::string trial = own("trial", 2, [](space::Space& r) { r.trial = true; });
    own("unserved", 3);
    raise(served);
    raise(trial);
    for (const char* name : {"served", "trial", "unserved"}) std::ofstream(folder_of(name) / "new.txt") << name;
    copy("going", "going1address");
    copy("paused", "paused1address", [](space::Space& r) { r.replica->paused = true; });

    sync_pass(*d);

    EXPECT_EQ(file_rows(*d, served, folder_of("served")).size(), 1u);
    EXPECT_TRUE(file_rows(*d, trial, folder_of("trial")).empty()) << "the trial space is never scanned";
    EXPECT_TRUE(file_rows(*d, "", folder_of("unserved")).empty()) << "a space not served here is not scanned";
    EXPECT_FALSE(store::sync::State::load(folder_of("going")).error.empty()) << "a copy with no door was tried";
    EXPECT_TRUE(store::sync::State::load(folder_of("paused")).error.empty()) << "a paused copy is left";
}

}  // namespace
}  // namespace tarnwick::daemon
