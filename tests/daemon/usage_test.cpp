// The resource meter: reading the kernel's tables, the first sample after a
// pause, the usage answer and its ring of 720.

#include <gtest/gtest.h>

#include <thread>

#include "daemon/door_here.hpp"
#include "daemon/usage.hpp"
#include "daemon_fixture.hpp"
#include "diag/meter.hpp"
#include "door/visitors.hpp"
#include "util/env.hpp"

namespace tarnwick::daemon::usage_test {
namespace {

using std::chrono::seconds;

// Checks the daemon's resource meter from its text parsers up to the JSON answer. The `Usage`
// tests move a clock by hand and call `sample`, `meter_tick` and `usage`, which all feed one ring.
// Rates come from the difference between two readings, so the order of clock steps and calls
// decides what a sample holds. The last tests cover how a sample is printed and how people at the
// door are counted.
TEST(ProcTables, StatAndMeminfo) {
    // A name holding ") " and spaces is read from the last ")".
    const std::string stat =
        "42 (a) b (c) d) S 1 2 3 4 5 6 7 8 9 10 300 100 0 0 20 0 1 0 99 123456 250 18446744073709551615";
    // With 100 ticks a second, the 300 and 100 give (300 + 100) / 100 = 4.0 s of CPU, and 250
    // pages of 4096 bytes give 1,024,000. Counting fields from an earlier ")" would shift both.
    const auto read = meter::parse_proc_stat(stat, 100, 4096);
    ASSERT_TRUE(read);
    EXPECT_DOUBLE_EQ(read->cpu_secs, 4.0);
    EXPECT_EQ(read->rss, 250u * 4096);
    EXPECT_FALSE(meter::parse_proc_stat("42 (x) S 1 2 3", 100, 4096)) << "too few fields";
    EXPECT_FALSE(meter::parse_proc_stat("no parenthesis", 100, 4096));
    EXPECT_TRUE(meter::proc_stat(static_cast<int>(::getpid()))) << "this process reads";

    const auto memory = status::parse_meminfo("MemTotal:       16000 kB\nMemFree: 1 kB\nMemAvailable: +8000 kB\n");
    EXPECT_EQ(memory.total, 16000u * 1024);
    EXPECT_EQ(memory.available, 8000u * 1024);
    EXPECT_EQ(status::parse_meminfo("MemTotal: lots kB\n").total, std::nullopt);
}

class Usage : public testing::DaemonTest {
protected:
    void SetUp() override { d = make(); }
    std::shared_ptr<Daemon> d;
};

TEST_F(Usage, TheFirstSampleAfterAPauseHasNoRates) {
    sample(*d);
    clock.advance(seconds(5));
    // The counter outlives a single sample, so the next one must hold its growth since the last
    // reading, here 100, and not its value.
    meter::DOOR_IN += 100;
    sample(*d);
    const auto& ring = d->meter().ring;
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_FALSE(ring[0].cpu);
    EXPECT_FALSE(ring[0].door_in);
    EXPECT_TRUE(ring[1].cpu);
    EXPECT_EQ(ring[1].door_in, 100u);
    EXPECT_FALSE(ring[1].frames_cpu) << "no frame runtime runs";
    EXPECT_EQ(ring[1].frames, 0u);
    EXPECT_GT(ring[1].mem, 0u);

    clock.advance(std::chrono::milliseconds(500));
    sample(*d);
    EXPECT_EQ(ring.size(), 2u) << "within a second of the last reading nothing is added";

    meter_tick(*d);  // nobody listens and nobody asked: a pause
    clock.advance(seconds(5));
    EXPECT_EQ(ring.size(), 2u);
    // Five seconds have passed, so this adds a third sample. Had it not, `back()` would be the
    // second one, which has a CPU rate, and the check below would fail.
    sample(*d);
    EXPECT_FALSE(ring.back().cpu) << "the pause forgot the last reading";
}

TEST_F(Usage, TheAnswerAndItsRing) {
    const auto first = usage(*d, 0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cores", "every", "memory", "samples"}));
    EXPECT_EQ(first["every"], 5);
    ASSERT_EQ(first["samples"].size(), 1u) << "the first ask takes a sample";
    const auto sample_keys = first["samples"][0];
    std::vector<std::string> fields;
    for (const auto& [key, value] : sample_keys.items()) fields.push_back(key);
    // These names are not alphabetical: the JSON keeps the order in which the fields were put in.
    EXPECT_EQ(fields, (std::vector<std::string>{"at", "cpu", "mem", "frames_cpu", "frames_mem", "door_in",
                                                "door_out", "relay", "people", "frames"}));

    clock.advance(seconds(1));
    EXPECT_EQ(usage(*d, 0)["samples"].size(), 1u) << "a second ask within 60 s takes none";
    // One second after the last sample is enough for a new one, where 500 ms was not.
    meter_tick(*d);
    EXPECT_EQ(d->meter().ring.size(), 2u) << "after an ask the loop keeps sampling";

    // 2 + 730 samples make 732, so the 12 oldest fall out of the ring.
    for (int i = 0; i < 730; ++i) {
        clock.advance(seconds(5));
        sample(*d);
    }
    EXPECT_EQ(d->meter().ring.size(), 720u);
    const std::uint64_t at = d->meter().ring[100].at;
    const auto newer = usage(*d, at)["samples"];
    // Indices 101 to 719 are newer than sample 100, which makes 619. The ask adds none of its own,
    // as the last sample was taken at this same clock time.
    EXPECT_EQ(newer.size(), 619u) << "`since` equal to a sample's time leaves it out";
}

TEST_F(Usage, ATickAndAnAskAtOnceAddOneSample) {
    sample(*d);
    for (int round = 1; round <= 40; ++round) {
        clock.advance(seconds(61));  // the ask is due a sample of its own
        std::thread tick([&] { sample(*d); });
        std::thread ask([&] { usage(*d, 0); });
        // Both threads are joined before the ring is read, and before an ASSERT can return:
        // destroying a joinable thread ends the program.
        tick.join();
        ask.join();
        ASSERT_EQ(d->meter().ring.size(), static_cast<std::size_t>(round + 1)) << "round " << round;
        const auto cpu = d->meter().ring.back().cpu;
        ASSERT_TRUE(cpu);
        EXPECT_LE(*cpu, 100.0f * static_cast<float>(cores_given()) + 1) << "a rate over a whole interval";
    }
}

TEST(Samples, PercentagesInTheFloatsShortestForm) {
    meter::Sample s;
    s.at = 7;
    s.cpu = 12.3f;
    s.frames_cpu = 0.1f;
    // Widened to a double, 12.3f would print as 12.300000190734863. The comma in the searched text
    // makes sure the digits stop after 12.3.
    const std::string text = to_compact(s.to_json());
    EXPECT_NE(text.find("\"cpu\":12.3,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"frames_cpu\":0.1,"), std::string::npos) << text;
}

TEST_F(Usage, PeopleAtTheDoorByTie) {
    auto& visitors = *d->door_here().visitors;
    const std::string own = d->user_did();
    const auto signed_in = [&](const std::string& did, const std::string& device, const std::string& token) {
        visitors.note(door::VisitOf::envelope(), "space", door::Who{did, device, token}, false, std::nullopt);
    };
    EXPECT_EQ(people_now(*d), (std::array<std::uint32_t, 3>{0, 0, 0}));
    signed_in(own, "laptop", "t1");
    signed_in(own, "laptop", "t2");  // two visits from one device: once
    signed_in("did:dht:stranger", "one", "t3");
    signed_in("did:dht:stranger", "two", "t4");  // the same person on another device: again
    std::vector<std::unique_ptr<door::Held>> held;
    for (int i = 0; i < 2; ++i) {  // no identity: one other each time
        held.push_back(visitors.open("space", door::Wire::door, false));
        visitors.note(door::VisitOf::registered(held.back()->id()), "space", std::nullopt, false, std::nullopt);
    }
    // One own device comes first; two devices of the stranger and two visits without identity make
    // the 4.
    EXPECT_EQ(people_now(*d), (std::array<std::uint32_t, 3>{1, 0, 4}));
}

}  // namespace
}  // namespace tarnwick::daemon::usage_test
