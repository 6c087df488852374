// The exchange of a copy over its ways against scripted doors, on the
// test's clock: which device answers, the level path and the full one,
// what the copy's state keeps of failures and the answering way, the lapse
// mark, the quiet check's boundaries, reach marks, and state writes that
// race the file writers of the same copy without losing theirs.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "daemon/feed.hpp"
#include "daemon/sync/sync.hpp"
#include "peer/marks.hpp"
#include "spaces_fixture.hpp"
#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::exchange_ways_test {
namespace {

namespace fs = std::filesystem;
namespace ss = store::sync;

constexpr std::uint64_t k_now = 1'700'000'000;  // the fixture clock's seconds

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Doors whose answers the test plants, every call written down.
class Doors : public WayDoors {
public:
    std::vector<ExchangeWay> list;
    std::map<std::string, peer::PeerError> unreached;  // a group's first way -> its failure
    std::map<std::string, Error> full_fails;           // way -> failure of the full exchange
    std::optional<DoorLevel> level;                    // the answer to every level question
    std::string ours = "aaaaaaaaaaaaaaaa";
    std::uint64_t merged = 0;
    std::vector<std::string> calls;
    int nudged = 0;

    std::vector<ExchangeWay> ways(Daemon&, std::string_view) override { return list; }
    peer::PeerResult<std::string> reach(Daemon&, const std::vector<std::string>& group, std::string_view) override {
        calls.push_back("reach " + group.front());
        if (auto it = unreached.find(group.front()); it != unreached.end()) return peer::fail_peer(it->second);
        return group.front();
    }
    std::optional<DoorLevel> ask_level(Daemon&, std::string_view, const std::string& way,
                                       std::string_view mark) override {
        calls.push_back("level " + way + " " + std::string(mark));
        return level;
    }
    Result<Exchanged> full(Daemon&, std::string_view, const std::string& way,
                           const std::optional<std::string>&) override {
        calls.push_back("full " + way);
        if (auto it = full_fails.find(way); it != full_fails.end()) return std::unexpected(it->second);
        Exchanged done;
        done.status.synced_at = k_now;
        done.merged = merged;
        return done;
    }
    std::string mark(Daemon&, std::string_view, const fs::path&) override { return ours; }
    void nudge_own(Daemon&, std::string_view) override { ++nudged; }

    bool ran_full() const {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("full "); });
    }
};

const std::string k_a1 = "wt://a:1/x#ha";
const std::string k_a2 = "wt://a:2/x#ha";
const std::string k_b = "wt://b:1/x#hb";
const std::string k_c = "wt://c:1/x#hc";

class ExchangeWays : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = hail::SigningKey::generate().address();
        copy("shared", address);
        folder = folder_of("shared");
        changes.emplace(d->feed().changes.subscribe());
    }
    space::Space record() { return *space::Space::load(folder); }
    ss::State state() { return ss::State::load(folder); }
    Result<ss::Status> run(bool quiet = false) { return exchange_ways(*d, address, folder, record(), quiet, doors); }
    // The topics told since the last call.
    std::vector<std::string> told() {
        std::vector<std::string> out;
        for (;;) {
            auto got = changes->try_receive();
            if (auto* text = std::get_if<std::string>(&got)) out.push_back(*text);
            else break;
        }
        return out;
    }
    int count(const std::string& topic) {
        const auto all = told();
        return static_cast<int>(std::count(all.begin(), all.end(), topic));
    }
    // A note from a full exchange `age` seconds ago with door B, and the
    // space counted as exchanged since start.
    void noted(std::uint64_t age, const std::string& way = k_b) {
        ASSERT_TRUE(ss::update_state(folder, [&](ss::State& s) {
            s.level = ss::Level{peer::wt::device_of(way), "bbbbbbbbbbbbbbbb", doors.ours, k_now - age};
        }));
        d->turns().levels_noted.with([&](auto& set) { set.insert(address); });
    }

    std::string address;
    fs::path folder;
    Doors doors;
    std::optional<Broadcast<std::string>::Receiver> changes;
};

TEST_F(ExchangeWays, RefusedBeforeAnyDoorWithoutAReplicaOrWhenPaused) {
    own("mine", 1);
    auto own_record = *space::Space::load(folder_of("mine"));
    auto out = exchange_ways(*d, "zzz", folder_of("mine"), own_record, false, doors);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "zzz is not a replica here");
    EXPECT_FALSE(fs::exists(ss::State::file(folder_of("mine"))));

    copy("paused", address, [](space::Space& s) { s.replica->paused = true; });
    out = exchange_ways(*d, address, folder_of("paused"), *space::Space::load(folder_of("paused")), false, doors);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, address + " is paused");
    EXPECT_FALSE(fs::exists(ss::State::file(folder_of("paused"))));
    EXPECT_TRUE(doors.calls.empty());
}

TEST_F(ExchangeWays, NoWaysAtAllIsNoDoorAnswered) {
    auto out = run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "no door for " + address + " answered");
    EXPECT_EQ(state().error, out.error().message);
    EXPECT_TRUE(state().ways.empty());
    EXPECT_TRUE(state().via.empty());
}

TEST_F(ExchangeWays, TheSecondDeviceAnswersAfterTheFirstDidNot) {
    doors.list = {{k_a1, false, std::nullopt}, {k_a2, false, std::nullopt}, {k_b, false, "devB"}};
    doors.unreached.emplace(k_a1, peer::PeerError::no_way({{k_a1, "no answer at a:1"}, {k_a2, "refused: busy"}}));
    told();
    auto out = run();
    ASSERT_TRUE(out) << out.error().message;
    // Both ways of the first device were raced together, then the second device.
    EXPECT_EQ(doors.calls, (std::vector<std::string>{"reach " + k_a1, "reach " + k_b, "full " + k_b,
                                                     "level " + k_b + " -"}));
    const std::map<std::string, std::string> want{{k_a1, "no answer"}, {k_a2, "refused: busy"}};
    EXPECT_EQ(state().ways, want);
    EXPECT_EQ(state().via, k_b);
    EXPECT_EQ(out->ways, want);
    EXPECT_EQ(out->via, k_b);
    EXPECT_EQ(count("joined"), 1);

    // The same outcome again changes neither: nothing more is told.
    ASSERT_TRUE(run());
    EXPECT_EQ(count("joined"), 0);
}

TEST_F(ExchangeWays, FailuresOfEveryDeviceAreJoinedAndKept) {
    doors.list = {{k_a1, false, std::nullopt}, {k_b, false, std::nullopt}};
    doors.unreached.emplace(k_a1, peer::PeerError::down("a:1"));
    doors.full_fails.emplace(k_b, Error{ErrorKind::io, "disk full"});
    auto out = run();
    ASSERT_FALSE(out);
    // A way that answered nobody is listed short.
    const std::string text = k_a1 + ": no answer; " + k_b + ": disk full";
    EXPECT_EQ(out.error().message, text);
    EXPECT_EQ(state().error, text);
    EXPECT_EQ(state().ways.at(k_b), "disk full");
    EXPECT_TRUE(state().via.empty());
    EXPECT_EQ(state().lapsed, 0u);
}

struct LapseCase {
    const char* name;
    std::vector<WayFailed> failures;
    bool lapsed;
};

TEST(LapseRule, OwnersDoorOrTwoOthersRefusingMembership) {
    const auto refused = [](std::string way, bool owner) { return WayFailed{way, owner, "403: members only", true}; };
    const WayFailed unreachable{"wt://u", false, "no answer at u", false};
    const std::vector<LapseCase> cases = {
        {"the owner's door", {refused("wt://o", true)}, true},
        {"one other and one unreachable", {refused("wt://m", false), unreachable}, false},
        {"two others", {refused("wt://m", false), refused("wt://n", false)}, true},
        {"only unreachable", {unreachable, unreachable}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(lapse_of(c.failures), c.lapsed) << c.name;
}

// The door's refusals of a person off its roster, found anywhere along an
// error's text; other refusals and failures are not one.
TEST(LapseRule, RefusalsThatSayThePersonIsOut) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"opening: 403: members only", true},
        {"http://127.0.0.1:1/t/abc: peer refused this identity: this link was rotated", true},
        {"http://127.0.0.1:1/t/abc: peer refused the envelope: HTTP 403 Forbidden", true},
        {"403: forbidden", false},
        {"peer refused this identity: no delegation vouches for this device", false},
        {"peer refused the envelope: HTTP 404 Not Found", false},
        {"no answer", false},
    };
    for (const auto& [text, out] : cases) EXPECT_EQ(says_not_a_member(text), out) << text;
}

TEST_F(ExchangeWays, DoorsThatNoLongerTakeThisDeviceMarkTheCopyLapsedUntilAnExchangeSucceeds) {
    doors.list = {{k_a1, false, std::nullopt}, {k_b, false, std::nullopt}, {k_c, true, std::nullopt}};
    doors.unreached.emplace(k_a1, peer::PeerError::not_a_member());
    doors.full_fails.emplace(k_b, Error{ErrorKind::unavailable, "could not open: 403: members only"});
    doors.unreached.emplace(k_c, peer::PeerError::down("c:1"));
    told();
    ASSERT_FALSE(run());
    EXPECT_EQ(state().lapsed, k_now);
    EXPECT_EQ(count("joined"), 1);

    doors.unreached.clear();
    doors.full_fails.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(state().lapsed, 0u);
    EXPECT_EQ(state().via, k_a1);
}

TEST_F(ExchangeWays, OneRefusalAndOneUnreachableDoorLeaveNoLapse) {
    doors.list = {{k_a1, false, std::nullopt}, {k_b, false, std::nullopt}};
    doors.unreached.emplace(k_a1, peer::PeerError::not_a_member());
    doors.unreached.emplace(k_b, peer::PeerError::down("b:1"));
    ASSERT_FALSE(run());
    EXPECT_EQ(state().lapsed, 0u);
}

struct OwnDelegationCase {
    const char* name;
    std::optional<std::uint64_t> issued;  // this device's delegation, none without one
    bool marks_lapse;
};

// Doors refusing a device whose own delegation ran out say nothing about
// the copy: the device must renew, not give the copy up.
TEST_F(ExchangeWays, AnExpiredOwnDelegationNeverMarksTheCopyLapsed) {
    const auto person = hail::SigningKey::generate();
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::vector<OwnDelegationCase> cases = {
        {"no delegation", std::nullopt, true},
        {"a current delegation", now, true},
        {"an expired delegation", 1'000'000'000, false},
    };
    doors.list = {{k_a1, false, std::nullopt}, {k_c, true, std::nullopt}};
    doors.unreached.emplace(k_a1, peer::PeerError::not_a_member());
    doors.unreached.emplace(k_c, peer::PeerError::not_a_member());
    for (const auto& c : cases) {
        ASSERT_TRUE(ss::update_state(folder, [](ss::State& s) { s.lapsed = 0; }));
        if (c.issued) {
            auto made = hail::person::delegate_device(person, hail::SigningKey::generate().address(), *c.issued);
            ASSERT_TRUE(made);
            ASSERT_TRUE(d->vault().put("delegation", as_bytes(made->to_base64url())));
        }
        auto out = run();
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(state().error, out.error().message) << c.name;  // the failure is kept either way
        EXPECT_EQ(state().lapsed, c.marks_lapse ? k_now : 0u) << c.name;
    }
}

TEST_F(ExchangeWays, AConfirmedLevelSparesTheFullExchange) {
    doors.list = {{k_b, false, std::nullopt}};
    noted(10);
    doors.level = DoorLevel{true, "bbbbbbbbbbbbbbbb"};
    clock.advance(std::chrono::seconds(5));
    // Through the turn, as the sync loop asks: the check takes the state
    // read for the outcome before.
    auto out = exchange_once(*d, address, true, doors).outcome;
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_FALSE(doors.ran_full());
    EXPECT_EQ(doors.calls.back(), "level " + k_b + " bbbbbbbbbbbbbbbb");
    EXPECT_EQ(state().synced_at, k_now + 5);
    EXPECT_EQ(out->via, k_b);
    EXPECT_EQ(state().via, k_b);
    EXPECT_EQ(doors.nudged, 0);
    EXPECT_EQ(state().level.full_at, k_now - 10);  // the note is left as it was
}

// The level path keeps in one save what the full path keeps in several:
// the synced time, the failed ways before the answering one, that way, and
// the lapse cleared; what else the state holds stays, and the answer is
// that state with nothing pending.
TEST_F(ExchangeWays, TheLevelPathKeepsWaysAndClearsTheLapseAndLeavesTheRest) {
    doors.list = {{k_a1, false, std::nullopt}, {k_b, false, std::nullopt}};
    doors.unreached.emplace(k_a1, peer::PeerError::no_way({{k_a1, "no answer at a:1"}}));
    noted(10);
    const std::string aside = "t (conflict, Ann, 2026-12-15)";
    write_file(folder / aside, "aside");
    ASSERT_TRUE(ss::update_state(folder, [&](ss::State& s) {
        s.conflicts = 3;
        ss::note_seen(s, folder, aside, "h");
        s.applied["t"] = 7;
        s.ways = {{k_c, "old"}};
    }));
    set_lapsed(*d, folder, address, true);
    ASSERT_NE(state().lapsed, 0u);
    told();
    doors.level = DoorLevel{true, "bbbbbbbbbbbbbbbb"};
    clock.advance(std::chrono::seconds(5));
    auto out = run(true);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_FALSE(doors.ran_full());
    const std::map<std::string, std::string> want{{k_a1, "no answer"}};
    const auto kept = state();
    EXPECT_EQ(kept.synced_at, k_now + 5);
    EXPECT_EQ(kept.ways, want);
    EXPECT_EQ(kept.via, k_b);
    EXPECT_EQ(kept.lapsed, 0u);
    EXPECT_EQ(kept.conflicts, 3u);
    EXPECT_EQ(kept.applied.at("t"), 7u);
    EXPECT_EQ(out->synced_at, k_now + 5);
    EXPECT_EQ(out->pending, 0u);
    EXPECT_EQ(out->conflicts, 1u);  // the conflict copy held, not the state's own count
    EXPECT_EQ(out->ways, want);
    EXPECT_EQ(out->via, k_b);
    EXPECT_EQ(count("joined"), 2);  // the ways moved, and the lapse was cleared

    // The same outcome again: only the time moves, nothing is told, and
    // the state file is not written again (the time is saved apart).
    noted(10);
    told();
    const std::string before = tarnwick::testing::slurp(ss::State::file(folder));
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(run(true));
    EXPECT_FALSE(doors.ran_full());
    EXPECT_EQ(state().synced_at, k_now + 6);
    EXPECT_EQ(count("joined"), 0);
    EXPECT_EQ(tarnwick::testing::slurp(ss::State::file(folder)), before);
    EXPECT_TRUE(fs::exists(ss::State::synced_file(folder)));
}

struct LevelAnswerCase {
    const char* name;
    std::optional<DoorLevel> answer;
};

TEST_F(ExchangeWays, AnyOtherLevelAnswerRunsTheFullExchange) {
    const std::vector<LevelAnswerCase> cases = {
        {"no answer", std::nullopt},
        {"not level", DoorLevel{false, "bbbbbbbbbbbbbbbb"}},
        {"level without a mark", DoorLevel{true, ""}},
    };
    doors.list = {{k_b, false, std::nullopt}};
    for (const auto& c : cases) {
        noted(10);
        doors.calls.clear();
        doors.level = c.answer;
        ASSERT_TRUE(run(true)) << c.name;
        EXPECT_TRUE(doors.ran_full()) << c.name;
    }
}

TEST_F(ExchangeWays, QuietButAnotherDeviceAnsweringFirstGetsAFullExchange) {
    doors.list = {{k_a1, false, std::nullopt}, {k_b, false, std::nullopt}};
    noted(10);
    doors.level = DoorLevel{true, "bbbbbbbbbbbbbbbb"};
    ASSERT_TRUE(run(true));
    EXPECT_EQ(doors.calls.at(1), "full " + k_a1);
}

TEST_F(ExchangeWays, AFullExchangeNotesTheLevelAndNudgesOnlyAfterAMerge) {
    doors.list = {{k_a1, false, std::nullopt}};
    doors.level = DoorLevel{false, "cccccccccccccccc"};
    ASSERT_TRUE(run());
    EXPECT_EQ(doors.calls.back(), "level " + k_a1 + " -");
    EXPECT_EQ(state().level, (ss::Level{"wt://#ha", "cccccccccccccccc", doors.ours, k_now}));
    EXPECT_TRUE(levels_noted(*d, address));
    EXPECT_EQ(doors.nudged, 0);

    doors.merged = 3;
    doors.level.reset();  // a door with no level answer leaves the empty note
    ASSERT_TRUE(run());
    EXPECT_EQ(doors.nudged, 1);
    EXPECT_EQ(state().level, ss::Level{});
}

struct QuietCase {
    const char* name;
    std::function<void(ss::State&)> shape;
    bool quiet;
};

TEST(QuietState, TheNotesAgeAndWhatIsPending) {
    const auto fresh = [](std::uint64_t age) {
        return [age](ss::State& s) { s.level = ss::Level{"d", "t", "o", k_now - age}; };
    };
    const std::vector<QuietCase> cases = {
        {"just now", fresh(0), true},
        {"3599 s ago", fresh(3599), true},
        {"3600 s ago", fresh(3600), false},
        {"in the future", [](ss::State& s) { s.level = ss::Level{"d", "t", "o", k_now + 500}; }, true},
        {"no note", [](ss::State&) {}, false},
        {"a missing file", [&](ss::State& s) { fresh(1)(s); s.missing.insert("a"); }, false},
        {"a file too large", [&](ss::State& s) { fresh(1)(s); s.over["a"] = 9; }, false},
        {"a file being sent", [&](ss::State& s) { fresh(1)(s); s.sent["a"] = "h"; }, false},
        {"an error", [&](ss::State& s) { fresh(1)(s); s.error = "x"; }, false},
    };
    for (const auto& c : cases) {
        ss::State s;
        c.shape(s);
        EXPECT_EQ(may_be_quiet(s, k_now), c.quiet) << c.name;
    }
}

TEST_F(ExchangeWays, TheQuietCheckNeedsAnExchangeSinceStartAnUnchangedMarkAndAnUnchangedFolder) {
    noted(1);
    EXPECT_EQ(quiet_with(*d, address, folder, doors), (QuietNote{"wt://#hb", "bbbbbbbbbbbbbbbb"}));

    forget_levels(*d);  // as after a sleep
    EXPECT_FALSE(quiet_with(*d, address, folder, doors));
    noted(1);

    doors.ours = "changed000000000";
    EXPECT_FALSE(quiet_with(*d, address, folder, doors));
    doors.ours = "aaaaaaaaaaaaaaaa";

    write_file(folder / "new.txt", "new");  // a file the state has not seen
    EXPECT_FALSE(quiet_with(*d, address, folder, doors));
}

// Counts the openings of row logs (a store opens its log for appending).
class CountingOpens : public EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    Result<std::unique_ptr<WritableFile>> open_writable(const fs::path& path, tarnwick::OpenMode how, mode_t mode) override {
        if (path.filename() == "space.jsonl") ++opens;
        return EnvWrapper::open_writable(path, how, mode);
    }
    std::atomic<int> opens{0};
};

TEST_F(ExchangeWays, TheQuietPassKeepsACopysRowLogOpenUntilTheSpaceCloses) {
    CountingOpens env(clock);
    d.reset();
    auto made = Daemon::make(profile(), ListenAddress{"127.0.0.1", 41000}, {}, env);
    ASSERT_TRUE(made) << made.error().message;
    d = *made;
    noted(1);

    for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(quiet_with(*d, address, folder, doors)) << pass;
    EXPECT_EQ(env.opens.load(), 1) << "the log was opened again by a later pass";

    // A row written meanwhile goes through the same held store, and the
    // next pass reads it there without opening the log again.
    ASSERT_TRUE(write_row_as(*d, address, "note/kept", R"({"n":1})", std::nullopt));
    EXPECT_EQ(env.opens.load(), 1);
    ASSERT_TRUE(quiet_with(*d, address, folder, doors));
    EXPECT_EQ(env.opens.load(), 1);

    (void)unserve_live(*d, address);  // the space closes: its log goes with it
    ASSERT_TRUE(quiet_with(*d, address, folder, doors));
    EXPECT_EQ(env.opens.load(), 2);
}

TEST_F(ExchangeWays, OnceAfterTheStopBeganSendsNothing) {
    doors.list = {{k_a1, false, std::nullopt}};
    ASSERT_TRUE(ss::update_state(folder, [](ss::State& s) { s.error = "X"; }));
    doors.full_fails.emplace(k_a1, Error{ErrorKind::io, "X"});
    auto once = exchange_once(*d, address, false, doors);
    EXPECT_EQ(once.previous, "X");
    ASSERT_FALSE(once.outcome);

    d->stopping.store(true);
    doors.calls.clear();
    once = exchange_once(*d, address, false, doors);
    EXPECT_EQ(once.previous, "");
    ASSERT_FALSE(once.outcome);
    EXPECT_EQ(once.outcome.error().message, "this Tarnwick has shut down");
    EXPECT_TRUE(doors.calls.empty());
}

TEST_F(ExchangeWays, OnceForASpaceNotKeptHereGivesTheLookupsErrorAndFreesTheTurn) {
    const auto other = hail::SigningKey::generate().address();
    auto once = exchange_once(*d, other, false, doors);
    ASSERT_FALSE(once.outcome);
    EXPECT_EQ(once.outcome.error().message, "this device did not join " + other);
    EXPECT_TRUE(doors.calls.empty());
    // The turn is free again.
    auto turn = exchange_turn(d->turns(), other);
    bool got = false;
    turn->lock([&](AsyncMutex::Guard) { got = true; });
    EXPECT_TRUE(got);
}

TEST_F(ExchangeWays, LapseMarksAreWrittenOnceAndToldOnce) {
    told();
    set_lapsed(*d, folder, address, false);  // not lapsed: nothing
    EXPECT_EQ(count("joined"), 0);
    EXPECT_FALSE(fs::exists(ss::State::file(folder)));

    set_lapsed(*d, folder, address, true);
    set_lapsed(*d, folder, address, true);
    EXPECT_EQ(state().lapsed, k_now);
    EXPECT_EQ(count("joined"), 1);

    set_lapsed(*d, folder, address, false);
    EXPECT_EQ(state().lapsed, 0u);
    EXPECT_EQ(count("joined"), 1);

    clock.set_wall(0);  // a clock at the epoch still marks the lapse
    set_lapsed(*d, folder, address, true);
    EXPECT_EQ(state().lapsed, 1u);
}

struct ReachStep {
    const char* door;
    bool answered;
    bool tells;
};

TEST_F(ExchangeWays, ReachIsToldOnAChangeOrAFirstAnswer) {
    const std::vector<ReachStep> steps = {
        {"me#a", true, true},   {"me#a", true, false},  {"me#b", false, false},
        {"me#b", true, true},   {"me#b", false, true},  {"me#a", false, true},
    };
    told();
    for (const auto& s : steps) {
        note_reach(*d, s.door, s.answered);
        EXPECT_EQ(count("status"), s.tells ? 1 : 0) << s.door << " " << s.answered;
    }
}

// The exchange's own state writes against the writers of files into the
// same copy (placements and the door's file requests): nobody's entry is
// lost.
TEST_F(ExchangeWays, StateWritesRacingFileWritersLoseNothing) {
    constexpr int k_files = 60;
    std::atomic<bool> done{false};
    std::thread files([&] {
        for (int i = 0; i < k_files; ++i) {
            const std::string path = "f" + std::to_string(i);
            write_file(folder / path, path);
            auto turn = filing_turn(d->turns(), address)->lock_blocking();
            ASSERT_TRUE(ss::update_state(folder, [&](ss::State& s) {
                ss::note_seen(s, folder, path, std::string(64, 'a'));
                s.opened[path] = 1;
            }));
        }
        done = true;
    });
    std::thread opened([&] {
        for (int i = 0; i < k_files; ++i)
            ASSERT_TRUE(ss::update_state(folder, [&](ss::State& s) { s.applied["t" + std::to_string(i)] = 1; }));
    });
    doors.list = {{k_a1, false, std::nullopt}};
    doors.level = DoorLevel{true, "bbbbbbbbbbbbbbbb"};
    while (!done.load()) {
        set_lapsed(*d, folder, address, true);
        noted(1, k_a1);
        ASSERT_TRUE(run(true));  // the level path's save, or a full exchange once files show; the lapse cleared
        note_level(*d, address, folder, k_a1, doors);
    }
    files.join();
    opened.join();
    const auto kept = state();
    EXPECT_EQ(kept.seen.size(), static_cast<std::size_t>(k_files));
    EXPECT_EQ(kept.opened.size(), static_cast<std::size_t>(k_files));
    EXPECT_EQ(kept.applied.size(), static_cast<std::size_t>(k_files));
    EXPECT_EQ(kept.lapsed, 0u);
    EXPECT_EQ(kept.via, k_a1);
    EXPECT_EQ(kept.level, (ss::Level{"wt://#ha", "bbbbbbbbbbbbbbbb", doors.ours, k_now}));
}

}  // namespace
}  // namespace tarnwick::daemon
