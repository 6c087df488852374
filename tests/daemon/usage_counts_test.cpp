// The daemon's frame use counts on its standing clock: counted and saved on
// each opening, read by the session's summary and the library's fold, kept
// in memory when a save fails or the file did not read, read again after a
// restore, and serialised across threads by one lock.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/reload.hpp"
#include "daemon_fixture.hpp"

namespace tarnwick::daemon::usage_counts_test {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spill;

constexpr std::uint64_t k_day = 20'000;  // a day number, 2024-10-04
constexpr std::uint64_t ms_at(std::uint64_t day, std::uint64_t s) { return (day * 86'400 + s) * 1000; }

class UsageCounts : public testing::DaemonTest {
protected:
    fs::path file() const { return profile() / "usage.json"; }
    usage::Entries on_disk() const {
        auto read = usage::parse(slurp(file()));
        EXPECT_TRUE(read) << slurp(file());
        return read ? *read : usage::Entries{};
    }
};

TEST_F(UsageCounts, EachOpeningIsCountedNowAndSaved) {
    auto d = make();
    ASSERT_TRUE(d);
    clock.set_wall(ms_at(k_day, 100));
    note_open(*d, "A", "s");
    clock.set_wall(ms_at(k_day + 1, 5));
    note_open(*d, "A", "s");
    note_open(*d, "B", "t");
    const std::uint64_t first = k_day * 86'400 + 100, last = (k_day + 1) * 86'400 + 5;
    EXPECT_EQ(usage_of(*d, "A", "s"), (usage::Summary{2, 2, last, first}));
    EXPECT_EQ(usage_fold(*d, {{"A", "s"}, {"B", "t"}, {"C", "u"}}), (usage::Summary{3, 3, last, first}));
    EXPECT_EQ(on_disk().at("A/s"), (usage::Entry{2, first, last, {{k_day, 1}, {k_day + 1, 1}}}));
    // Thirty days on the window is empty; the totals stay.
    clock.set_wall(ms_at(k_day + 31, 0));
    EXPECT_EQ(usage_of(*d, "A", "s"), (usage::Summary{0, 2, last, first}));
    forget_usage(*d, "A", "s");
    EXPECT_EQ(usage_of(*d, "A", "s"), usage::Summary{});
    EXPECT_FALSE(on_disk().contains("A/s"));
    EXPECT_TRUE(on_disk().contains("B/t"));
}

TEST_F(UsageCounts, AFailedSaveSaysSoAndTheNextSaveWritesWhatWasKept) {
    auto d = make();
    ASSERT_TRUE(d);
    // Nothing can be renamed over a folder in usage.json's place.
    spill(file() / "in-the-way", "x");
    ::testing::internal::CaptureStderr();
    note_open(*d, "A", "s");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(said.starts_with("usage: ")) << said;
    EXPECT_EQ(usage_of(*d, "A", "s").total, 1u);
    fs::remove_all(file());
    note_open(*d, "A", "s");
    EXPECT_EQ(on_disk().at("A/s").opens, 2u);
}

TEST_F(UsageCounts, AFileThatDidNotReadStaysUntilARestoreReplacesIt) {
    const std::string broken = R"({"A/s":{"opens":"many"}})";
    spill(file(), broken);
    spill(profile() / "frames.json", "[]");
    ::testing::internal::CaptureStderr();
    auto d = make();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d);
    EXPECT_NE(said.find("usage.json: "), std::string::npos) << said;
    EXPECT_TRUE(d->use_counts().not_saved());
    note_open(*d, "A", "s");
    forget_usage(*d, "B", "t");
    EXPECT_EQ(usage_of(*d, "A", "s").total, 1u) << "counted in memory";
    EXPECT_EQ(slurp(file()), broken);
    EXPECT_EQ(slurp(profile() / "frames.json"), "[]");

    // A restore puts a good file back: it is read, and counting saves again.
    spill(file(), R"({"A/s":{"opens":7,"first":1,"last":2}})");
    reload_from_disk(*d);
    EXPECT_FALSE(d->use_counts().not_saved());
    EXPECT_EQ(usage_of(*d, "A", "s").total, 7u);
    note_open(*d, "A", "s");
    EXPECT_EQ(on_disk().at("A/s").opens, 8u);
}

TEST_F(UsageCounts, OpeningsFromManyThreadsAreAllCounted) {
    auto d = make();
    ASSERT_TRUE(d);
    constexpr int k_threads = 6, k_each = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_each; ++i) {
                note_open(*d, "A", "shared");
                note_open(*d, "A", "own" + std::to_string(t));
                (void)usage_of(*d, "A", "shared");
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(usage_of(*d, "A", "shared").total, std::uint64_t{k_threads * k_each});
    const auto saved = on_disk();
    EXPECT_EQ(saved.at("A/shared").opens, std::uint64_t{k_threads * k_each});
    EXPECT_EQ(saved.size(), std::size_t{k_threads + 1});
}

}  // namespace
}  // namespace tarnwick::daemon::usage_counts_test
