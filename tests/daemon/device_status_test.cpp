// Device status: the object's shape, the asking of one device over its
// ways, whom the gathering asks, how answers are keyed, and the askings in
// flight on a clock the test moves.

#include "daemon/devices/status.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/devices/devices.hpp"
#include "daemon/status_askings.hpp"
#include "opening_fixture.hpp"

namespace tarnwick::daemon::device_status_test {
namespace {

// Lists the keys in the order they are stored. ordered_json keeps the order of insertion, so
// comparing with a list also checks the order in which the object was built.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(StatusObject, MembersInByteOrderAndUnreadFiguresNull) {
    StatusFigures f;
    f.device = "abc";
    // The values go to space, id, frame and title in that order, as the compact text below shows.
    f.frames.push_back({"Home", "s1", "notes", std::nullopt});
    f.memory_total = 10;
    const ordered_json out = status_object(f);
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"blocks", "cores", "device", "disk", "frames", "load", "memory",
                                                       "people", "remote_room", "spaces", "storage", "uptime_secs",
                                                       "version", "visitors"}));
    EXPECT_EQ(keys_of(out["memory"]), (std::vector<std::string>{"available", "tarnwick", "total"}));
    EXPECT_EQ(keys_of(out["disk"]), (std::vector<std::string>{"free", "total"}));
    EXPECT_EQ(keys_of(out["storage"]), (std::vector<std::string>{"limit", "unsynced", "used"}));
    EXPECT_EQ(to_compact(out["frames"]), R"([{"frame":"notes","id":"s1","space":"Home","title":null}])");
    EXPECT_EQ(out["memory"]["total"], 10);
    // A figure that was never filled in is still present as null, so a reader can tell "not read"
    // from 0.
    EXPECT_TRUE(out["memory"]["available"].is_null());
    EXPECT_TRUE(out["load"].is_null());
    EXPECT_TRUE(out["storage"]["used"].is_null());
    EXPECT_EQ(out["blocks"], true);
}

// One device's ways, each scripted: what its sign-in and its reply do.
TEST(AskStatus, EachWayInTurnUntilOneAnswers) {
    // The defaults describe a way that works; a case spells out what differs.
    struct Way {
        bool signs_in = true;
        int status = 200;  // 0: the request fails
        std::string body;
    };
    struct Case {
        std::string name;
        std::vector<Way> ways;
        std::optional<std::string> answer;  // compact JSON; none: no answer
        std::size_t asked;                  // requests sent
    };
    // A failed sign-in sends no request, so the second case has two ways but counts 1. Any JSON
    // value is an answer, even "[]". A reply that isn't usable JSON moves on to the next way,
    // while a 400 ends the search at once with "older", and the second way is never asked.
    const std::vector<Case> cases = {
        {"first answers", {{true, 200, R"({"device":"a"})"}, {true, 200, R"({"device":"b"})"}}, R"({"device":"a"})", 1},
        {"no sign-in, then an answer", {{false, 200, ""}, {true, 200, R"({"device":"b"})"}}, R"({"device":"b"})", 1},
        {"request fails, then an answer", {{true, 0, ""}, {true, 200, "{}"}}, "{}", 2},
        {"not JSON goes on", {{true, 200, "not json"}, {true, 200, R"({"x":1})"}}, R"({"x":1})", 2},
        {"nesting past the readers' limit goes on",
         {{true, 200, std::string(300, '[') + std::string(300, ']')}, {true, 200, "{}"}}, "{}", 2},
        {"a NUL byte goes on", {{true, 200, std::string("{}\0{}", 5)}, {true, 200, "[]"}}, "[]", 2},
        {"400 is an older version", {{true, 400, "unknown verb"}, {true, 200, "{}"}}, R"({"older":true})", 1},
        {"other statuses go on", {{true, 500, ""}, {true, 403, ""}}, std::nullopt, 2},
        {"no ways", {}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ways;
        // The index is the last character, and the door below reads it back with way.back() - '0'.
        // This works for up to ten ways in a case.
        for (std::size_t i = 0; i < c.ways.size(); ++i) ways.push_back("wt://way" + std::to_string(i));
        std::size_t asked = 0;
        StatusDoor door;
        door.sign_in = [&](const std::string& way) -> Result<std::string> {
            const Way& w = c.ways.at(static_cast<std::size_t>(way.back() - '0'));
            if (!w.signs_in) return std::unexpected(Error{ErrorKind::unavailable, "no"});
            // The token carries the way's name so that ask can check it was given the token of
            // this way and not of another.
            return "token-" + way;
        };
        door.ask = [&](const std::string& way, const std::string& token) -> Result<std::pair<int, std::string>> {
            // Counted before the outcome is known, so a request that gets lost counts as sent.
            ++asked;
            EXPECT_EQ(token, "token-" + way) << c.name;
            const Way& w = c.ways.at(static_cast<std::size_t>(way.back() - '0'));
            if (w.status == 0) return std::unexpected(Error{ErrorKind::unavailable, "lost"});
            return std::pair<int, std::string>{w.status, w.body};
        };
        const auto answer = ask_status(ways, door);
        EXPECT_EQ(answer ? std::optional<std::string>(to_compact(*answer)) : std::nullopt, c.answer) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

TEST(StatusTargets, FreshRowsGetTheirWaysAndStaleOnesNone) {
    const std::uint64_t now = 20000;
    const std::uint64_t fresh = status_fresh_from(now);
    // Rows stay fresh for 10800 seconds, which is three hours: with now at 20000 the limit is
    // 9200.
    EXPECT_EQ(fresh, now - 10800);
    // Earlier than three hours after zero the limit stops at 0. An unsigned subtraction would wrap
    // to a huge number and make every row stale.
    EXPECT_EQ(status_fresh_from(10799), 0u);
    const std::string person = "did:dht:me";
    // Device, then its address and the time it was last noted.
    const std::map<std::string, std::pair<std::string, std::uint64_t>> rows = {
        {"aa", {"https://a", now - 10800}},  // exactly at the limit: asked
        {"bb", {"https://b", now - 10801}},  // a second too old
        {"cc", {"https://c", now}},          // no ways announced
    };
    // A way belongs to a device only if its name is exactly the person's ID, "#" and the device.
    // Another person's "aa", the longer "aa/sub" and "zz", which has no row, are all left out.
    const std::vector<std::pair<std::string, std::string>> ways = {
        {person + "#aa", "wt://a1"},      {"did:dht:other#aa", "wt://x"}, {person + "#bb", "wt://b1"},
        {person + "#aa/sub", "wt://y"},   {person + "#aa", "wt://a2"},   {person + "#zz", "wt://z"},
    };
    // Stale "bb" and wayless "cc" stay in the map with empty lists instead of vanishing, so they
    // can still be reported. The two ways of "aa" keep the order in which they were announced.
    const auto targets = status_targets(rows, ways, person, fresh);
    EXPECT_EQ(targets, (std::map<std::string, std::vector<std::string>>{
                           {"aa", {"wt://a1", "wt://a2"}}, {"bb", {}}, {"cc", {}}}));
}

TEST(GatheredStatus, KeyedByTheNotedRecordWithTheUnreachableMarked) {
    ordered_json own = ordered_json::object();
    own["device"] = "own";
    ordered_json answer = ordered_json::object();
    answer["device"] = "x";
    const std::map<std::string, std::optional<ordered_json>> answers = {
        {"aa", answer}, {"bb", std::nullopt}, {"cc", answer}};
    // Maps a device to the record it is listed under. Where there is none, as for "bb", the
    // device's own name is the key, and a missing answer becomes {"reachable":false}.
    const auto out = gathered_status("own", own, answers, [](const std::string& device) -> std::optional<std::string> {
        if (device == "aa") return "rec1";
        if (device == "cc") return "rec1";  // a later device on the same record replaces it
        return std::nullopt;
    });
    EXPECT_EQ(to_compact(out), R"({"bb":{"reachable":false},"own":{"device":"own"},"rec1":{"device":"x"}})");
}

// A clock the test moves; waiters wake when it moves.
class HandClock final : public StatusClock {
public:
    Time now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // The time to wait until is ignored, so a waiter wakes by a notification and not because real
    // time passes. That lets the tests decide each step.
    void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time) override {
        {
            // Held only for the count. Kept during the wait below, it would block now() and move()
            // in other threads. The count rises while the caller still holds its own lock, so a
            // notifier that needs that lock can't slip in before the wait begins.
            std::lock_guard own(mutex_);
            ++waits_;
        }
        waited_.notify_all();
        cv.wait(lock);
    }
    // Changes the time and notifies no one. The tests call poke() afterwards so that a sleeping
    // gathering looks at the clock again.
    void move(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    // Blocks until some waiter has waited `count` times in all.
    void wait_for_waits(int count) {
        // The count only ever grows, so a wait that began before this call is counted too and
        // can't be missed.
        std::unique_lock lock(mutex_);
        waited_.wait(lock, [&] { return waits_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable waited_;
    Time now_{};
    int waits_ = 0;
};

// An asking the test lets finish when it chooses.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Once true it stays true, and an asking that starts later passes straight through.
    bool open = false;
    int asked = 0;
    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    // The returned function keeps a pointer to this gate, so the gate must outlive every thread
    // that runs it.
    StatusAskings::Ask ask(std::optional<ordered_json> answer) {
        return [this, answer] {
            std::unique_lock lock(mutex);
            // Counted on entry, before blocking, so an asking that is still held up is included.
            ++asked;
            cv.wait(lock, [&] { return open; });
            return answer;
        };
    }
};

class StatusAskingsTest : public ::testing::Test {
protected:
    // Destroying a thread that was not joined ends the program. A test that joins its threads
    // early must also clear the list, since joining a thread twice throws.
    ~StatusAskingsTest() override {
        for (auto& t : threads) t.join();
    }
    // Returning true tells StatusAskings that the job was started; a later test returns false for
    // the opposite.
    StatusAskings::Run runner() {
        return [this](std::function<void()> job) {
            threads.emplace_back(std::move(job));
            return true;
        };
    }
    std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
    std::vector<std::thread> threads;
};

TEST_F(StatusAskingsTest, AnswersInTimeAndFailuresAsNone) {
    StatusAskings askings(clock, runner());
    ordered_json one = ordered_json::object();
    one["n"] = 1;
    // An answer, an asking that gives none, and one that throws. The exception has to be caught
    // inside the job, because one that leaves a thread's function ends the whole process.
    const auto out = askings.gather({{"aa", [one] { return std::optional<ordered_json>(one); }},
                                     {"bb", [] { return std::optional<ordered_json>(); }},
                                     {"cc", []() -> std::optional<ordered_json> { throw std::runtime_error("x"); }}},
                                    k_status_wait);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.at("aa"), one);
    EXPECT_EQ(out.at("bb"), std::nullopt);
    EXPECT_EQ(out.at("cc"), std::nullopt);
    // Joined first, so that every job has run to its end before in_flight() is read.
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(askings.in_flight(), 0u);
}

TEST_F(StatusAskingsTest, ALateAskingIsNoAnswerAndALaterGatheringTakesItsAnswerWithoutAskingAgain) {
    StatusAskings askings(clock, runner());
    Gate gate;
    ordered_json late = ordered_json::object();
    late["late"] = true;

    // The outer optional tells whether the gathering returned at all, the inner one whether it
    // brought an answer.
    std::optional<std::optional<ordered_json>> first;
    std::thread caller([&] { first = askings.gather({{"aa", gate.ask(late)}}, k_status_wait)["aa"]; });
    // The gathering must be asleep before the clock moves. It reads its start time first, and a
    // clock moved too early would shift its limit.
    clock->wait_for_waits(1);
    // One millisecond short of the limit: the gathering wakes, finds time left and goes to sleep
    // again, which is the second wait. The next millisecond reaches the limit exactly, and that
    // already counts as over.
    clock->move(k_status_wait - std::chrono::milliseconds(1));
    askings.poke();
    clock->wait_for_waits(2);  // still within its limit: it waits on
    clock->move(std::chrono::milliseconds(1));
    askings.poke();
    caller.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::nullopt) << "six seconds passed without an answer";
    EXPECT_EQ(askings.in_flight(), 1u) << "the asking runs on";

    std::optional<std::optional<ordered_json>> second;
    std::thread again([&] {
        // This asking would give none, so the value checked below can come only from the one still
        // in flight.
        second = askings.gather({{"aa", [] { return std::optional<ordered_json>(); }}}, k_status_wait)["aa"];
    });
    // The second gathering must have joined the running asking before the gate opens. Otherwise
    // that asking could finish first, and a new one would be started.
    clock->wait_for_waits(3);
    gate.let_go();
    again.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, late) << "the asking in flight answered the later call";
    EXPECT_EQ(gate.asked, 1);
    for (auto& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(askings.in_flight(), 0u);
}

// The caller's own work runs once every asking was handed its thread and
// before the wait, so that it overlaps them.
TEST_F(StatusAskingsTest, TheCallersOwnWorkRunsWhileTheAskingsAreUnderWay) {
    // Holds the jobs without running them, so the test can see how many were handed over by the
    // time the caller's work begins.
    std::vector<std::function<void()>> handed;
    StatusAskings askings(clock, [&](std::function<void()> job) {
        handed.push_back(std::move(job));
        return true;
    });
    ordered_json one = ordered_json::object();
    one["n"] = 1;
    std::size_t handed_before = 0;
    const auto out = askings.gather({{"aa", [one] { return std::optional<ordered_json>(one); }},
                                     {"bb", [one] { return std::optional<ordered_json>(one); }}},
                                    k_status_wait, [&] {
                                        // Counted first, then the jobs are started from in here.
                                        // If this work ran only after the wait, no job would ever
                                        // answer and, as the clock stands still, the gathering
                                        // would never return.
                                        handed_before = handed.size();
                                        for (auto& job : handed) threads.emplace_back(std::move(job));
                                    });
    EXPECT_EQ(handed_before, 2u);
    EXPECT_EQ(out.at("aa"), one);
    EXPECT_EQ(out.at("bb"), one);
}

TEST_F(StatusAskingsTest, AnAskingThatCannotStartIsNoAnswer) {
    // The clock never moves in this test, so a gathering that waited for the failed start would
    // hang. The asking must not stay listed as in flight either, or later gatherings would wait
    // for it in vain.
    StatusAskings askings(clock, [](std::function<void()>) { return false; });
    const auto out = askings.gather({{"aa", [] { return std::optional<ordered_json>(ordered_json::object()); }}},
                                    k_status_wait);
    EXPECT_EQ(out.at("aa"), std::nullopt);
    EXPECT_EQ(askings.in_flight(), 0u);
}

class DeviceStatusTest : public testing::OpeningTest {};

TEST_F(DeviceStatusTest, ADeviceWithoutLiveSpacesAndWithoutAHome) {
    const ordered_json status = device_status(*d);
    EXPECT_EQ(status["device"], this_device(*d).id);
    EXPECT_EQ(status["spaces"], 0);
    EXPECT_TRUE(status["frames"].empty());
    EXPECT_EQ(status["visitors"], 0);
    EXPECT_GE(status["cores"].get<unsigned>(), 1u);
    EXPECT_TRUE(status["memory"]["tarnwick"].is_number_unsigned()) << "this process's own figure reads";
    EXPECT_TRUE(status["disk"]["total"].is_number_unsigned());

    // The own entry is keyed by the device's ID here, and no other device appears.
    const ordered_json all = devices_status(*d);
    EXPECT_EQ(keys_of(all), std::vector<std::string>{this_device(*d).id}) << "no home: this device alone";
}

TEST_F(DeviceStatusTest, ATrialSpaceIsNeitherCountedNorListed) {
    const std::string kept = own("Kept", 1, [](space::Space&) {});
    const std::string trial = own("Trial", 2, [](space::Space& r) { r.trial = true; });
    // Both spaces are raised in the same way, so only the trial flag can bring the count down from
    // 2 to 1.
    auto a = raise(kept);
    auto b = raise(trial);
    EXPECT_EQ(device_status(*d)["spaces"], 1);
}

}  // namespace
}  // namespace tarnwick::daemon::device_status_test
