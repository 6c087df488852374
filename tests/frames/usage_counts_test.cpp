// Frame use counts on a clock the test hands in: openings counted per day
// inside the 30-day window, summaries and folds, and `usage.json` as read
// and written, including files that must never be overwritten.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_folder.hpp"
#include "frames/usage_counts.hpp"
#include "util/json.hpp"

namespace tarnwick::usage::usage_counts_test {
namespace {

namespace fs = std::filesystem;

using Days = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Unix seconds `s` into day `n`.
constexpr std::uint64_t at(std::uint64_t n, std::uint64_t s = 0) { return n * k_day_seconds + s; }

TEST(UsageCounts, OpeningsOnTheInjectedClock) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> openings;
        std::uint64_t asked_at;
        Days days;
        Summary summary;
    };
    const std::vector<Case> cases = {
        {"twice on one day", {at(100, 10), at(100, 500)}, at(100, 600), {{100, 2}}, {2, 2, at(100, 500), at(100, 10)}},
        {"the next day appends", {at(100), at(101, 7)}, at(101, 8), {{100, 1}, {101, 1}}, {2, 2, at(101, 7), at(100)}},
        {"30 days on drops the old day", {at(100), at(130)}, at(130), {{130, 1}}, {1, 2, at(130), at(100)}},
        {"29 days on keeps both", {at(100), at(129)}, at(129), {{100, 1}, {129, 1}}, {2, 2, at(129), at(100)}},
        {"a summary on the window's last day", {at(100)}, at(129, 86'399), {{100, 1}}, {1, 1, at(100), at(100)}},
        {"a late summary keeps the totals", {at(100)}, at(130), {{100, 1}}, {0, 1, at(100), at(100)}},
        // Only the last pair is compared: a clock put back appends.
        {"a clock put back", {at(101), at(100)}, at(101), {{101, 1}, {100, 1}}, {2, 2, at(100), at(101)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Usage counts;
        for (const auto now : c.openings) counts.note("A/s", now);
        ASSERT_EQ(counts.entries().size(), 1u);
        const Entry& entry = counts.entries().at("A/s");
        EXPECT_EQ(entry.days, c.days);
        EXPECT_EQ(entry.opens, c.openings.size());
        EXPECT_EQ(counts.summary("A/s", c.asked_at), c.summary);
    }
}

TEST(UsageFile, ReadsWhatItCanAndRefusesTheRestWhole) {
    const std::string written = R"({"A/1":{"opens":2,"first":5,"last":9,"days":[[0,2]]},)"
                                R"("B/x y":{"opens":0,"first":0,"last":0,"days":[]}})";
    const auto read = parse(written);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(text_of(*read), written) << "compact, members in order";

    // Missing members read as 0 or no days; others are ignored.
    const auto sparse = parse(R"({"A/1":{"days":[[3,4]],"note":"x","opens":1}, "B/2":{}})");
    ASSERT_TRUE(sparse) << sparse.error().message;
    EXPECT_EQ(sparse->at("A/1"), (Entry{1, 0, 0, {{3, 4}}}));
    EXPECT_EQ(sparse->at("B/2"), Entry{});

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"an array", "[]"},
        {"broken JSON", R"({"A/1":{"opens":1})"},
        {"a string opens", R"({"A/1":{"opens":"3"}})"},
        {"a negative count", R"({"A/1":{"last":-1}})"},
        {"a fraction", R"({"A/1":{"first":1.5}})"},
        {"null", R"({"A/1":{"opens":null}})"},
        {"an entry not an object", R"({"A/1":[1,2]})"},
        {"days not a list", R"({"A/1":{"days":{}}})"},
        {"a day of one number", R"({"A/1":{"days":[[3]]}})"},
        {"a day's opens past 32 bits", R"({"A/1":{"days":[[3,4294967296]]}})"},
        {"a count past 64 bits", R"({"A/1":{"opens":18446744073709551616}})"},
        {"one bad entry among good", R"({"A/1":{"opens":1},"B/2":{"opens":true}})"},
        {"not UTF-8", "{\"A/\xff\":{}}"},
        {"a NUL after the object", std::string(R"({"A/1":{}})") + '\0'},
        {"deep nesting", R"({"A/1":{"x":)" + std::string(300, '[') + std::string(300, ']') + "}}"},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse(text));
    }
}

class UsageLoad : public testing::TempFolderTest {
protected:
    fs::path file() const { return temp() / "usage.json"; }
};

TEST_F(UsageLoad, AMissingFileIsSilentAndTheFirstOpeningCreatesIt) {
    ::testing::internal::CaptureStderr();
    Usage counts = Usage::load(temp());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(counts.not_saved());
    EXPECT_EQ(counts.summary("A/1", at(10)), Summary{});
    counts.note("A/1", at(10, 1));
    ASSERT_TRUE(counts.save(temp()));
    EXPECT_EQ(slurp(file()), R"({"A/1":{"opens":1,"first":864001,"last":864001,"days":[[10,1]]}})");
    EXPECT_EQ(Usage::load(temp()).entries(), counts.entries());
}

TEST_F(UsageLoad, FoldsTheSessionsThatHaveEntries) {
    spill(file(), R"({"A/1":{"opens":3,"first":100,"last":300,"days":[[90,1],[99,2]]},)"
                  R"("B/2":{"opens":4,"first":50,"last":200,"days":[[99,1]]}})");
    const Usage counts = Usage::load(temp());
    ASSERT_EQ(counts.entries().size(), 2u);
    // Day 90 is outside the window of day 120, day 99 inside.
    EXPECT_EQ(counts.fold({{"A", "1"}, {"B", "2"}, {"C", "3"}}, at(120)), (Summary{3, 7, 300, 50}));
    EXPECT_EQ(counts.fold({{"B", "2"}}, at(120)), (Summary{1, 4, 200, 50}));
    EXPECT_EQ(counts.fold({{"C", "3"}}, at(120)), Summary{}) << "a session never opened adds nothing";
    EXPECT_EQ(counts.fold({}, at(120)), Summary{});
    EXPECT_EQ(counts.summary("C/3", at(120)), Summary{});
    EXPECT_EQ(to_compact(to_json(Summary{})), R"({"opens30":0,"total":0})");
}

TEST_F(UsageLoad, EachSaveWritesTheEntriesAsTheyStandNow) {
    spill(file(), R"({"A/1": {"opens": 1, "first": 7, "last": 7, "days": [[0, 1]]}, "B/2": {"opens": 2}})");
    Usage counts = Usage::load(temp());
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"as read", [] {}},
        {"A counted again", [&] { counts.note("A/1", at(1, 3)); }},
        {"B forgotten, C counted", [&] { counts.forget("B/2"); counts.note("C/3", at(1, 4)); }},
        {"A counted once more", [&] { counts.note("A/1", at(2)); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        ASSERT_TRUE(counts.save(temp()));
        EXPECT_EQ(slurp(file()), text_of(counts.entries()));
    }
    EXPECT_EQ(counts.entries().at("A/1").opens, 3u);
    EXPECT_FALSE(counts.entries().contains("B/2"));
}

TEST_F(UsageLoad, ForgettingAnAbsentKeyStillRewritesTheFile) {
    spill(file(), "{ \"A/1\": { \"opens\": 1 } }\n");
    Usage counts = Usage::load(temp());
    counts.forget("B/2");
    ASSERT_TRUE(counts.save(temp()));
    EXPECT_EQ(slurp(file()), R"({"A/1":{"opens":1,"first":0,"last":0,"days":[]}})");
    counts.forget("A/1");
    ASSERT_TRUE(counts.save(temp()));
    EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(UsageLoad, AFileThatDoesNotReadIsNeverOverwritten) {
    const std::string huge = R"({"A/1":{"opens":1}})" + std::string(k_file_max, ' ');
    const std::vector<std::pair<std::string, std::string>> files = {
        {"an array", "[]"},
        {"broken JSON", "{\"A/1\":"},
        {"a string opens", R"({"A/1":{"opens":"3"}})"},
        {"huge", huge},
        {"deeply nested", std::string(100'000, '[') + std::string(100'000, ']')},
        {"not UTF-8", "{\"A/1\":{\"opens\":1},\"\xc3\x28\":{}}"},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        spill(file(), bytes);
        ::testing::internal::CaptureStderr();
        Usage counts = Usage::load(temp());
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(said.starts_with("usage.json: ")) << said;
        EXPECT_TRUE(said.ends_with("; opens are not counted until it is moved aside\n")) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        ASSERT_TRUE(counts.not_saved());
        // Counting goes on in memory; saving writes nothing.
        counts.note("B/2", at(5));
        counts.forget("A/1");
        EXPECT_TRUE(counts.save(temp()));
        EXPECT_EQ(counts.summary("B/2", at(5)).total, 1u);
        EXPECT_TRUE(slurp(file()) == bytes) << "the damaged file was written over";
    }
    // A folder where the file should be cannot be read either.
    fs::remove(file());
    fs::create_directory(file());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(Usage::load(temp()).not_saved());
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(UsageLoad, AFailedSaveSaysWhyAndKeepsTheCounts) {
    Usage counts = Usage::load(temp() / "gone");
    counts.note("A/1", at(3));
    const auto saved = counts.save(temp() / "gone");
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message, "");
    EXPECT_EQ(counts.summary("A/1", at(3)).total, 1u);
    fs::create_directory(temp() / "gone");
    ASSERT_TRUE(counts.save(temp() / "gone"));
    EXPECT_EQ(Usage::load(temp() / "gone").entries(), counts.entries());
}

}  // namespace
}  // namespace tarnwick::usage::usage_counts_test
