// The level mark of a space: which store files it counts and in what
// order, and the mark of a fixed folder against its lines written out by
// hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/sync/level_mark.hpp"
#include "store/walk.hpp"
#include "temp_folder.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon::level_mark_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LevelMark : public ::testing::Test {
protected:
    fs::path write(const std::string& place, const std::string& bytes, std::int64_t mtime_s) {
        const fs::path file = dir() / place;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        // A whole second since the epoch: the nanoseconds are then exact.
        fs::last_write_time(file, fs::file_time_type::clock::from_sys(
                                      std::chrono::sys_seconds(std::chrono::seconds(mtime_s))));
        return file;
    }
    const fs::path& dir() const { return temp.path(); }
    std::vector<std::string> names(const std::vector<fs::path>& files) const {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.lexically_relative(dir()).generic_string());
        return out;
    }
    std::string mark(OwnStores own, const std::vector<std::string>& sessions = {},
                     const std::vector<fs::path>& frames = {}) const {
        return store::sync::files_mark(level_files(dir(), own, sessions, frames));
    }

    tarnwick::testing::TempFolder temp;
};

TEST_F(LevelMark, AFixedFolderAgainstItsLinesWrittenOutByHand) {
    write("_meta/space.jsonl", "0123456789", 1'700'000'000);
    write("notes.table.jsonl", "abc", 1'700'000'100);
    write("_meta/space.meta.json", "{}", 1'700'000'200);  // a meta file never counts
    const std::string d = dir().string();
    // "_files" has no log yet: its line stays, with 0 0.
    const std::string lines = d + "/_meta/space.jsonl 10 1700000000000000000\n" +
                              d + "/_meta/tables/_files.table.jsonl 0 0\n" +
                              d + "/notes.table.jsonl 3 1700000100000000000\n";
    const auto files = level_files(dir(), OwnStores::no, {}, {});
    ASSERT_EQ(names(files), (std::vector<std::string>{"_meta/space.jsonl", "_meta/tables/_files.table.jsonl",
                                                      "notes.table.jsonl"}));
    const std::string expected = blake3_hex(as_bytes(lines)).substr(0, 16);
    EXPECT_EQ(mark(OwnStores::no), expected);
    EXPECT_EQ(expected.size(), 16u);
}

TEST_F(LevelMark, WhatMovesTheMarkAndWhatDoesNot) {
    write("_meta/space.jsonl", "a\n", 1'700'000'000);
    write("notes.table.jsonl", "t\n", 1'700'000'000);
    const std::string first = mark(OwnStores::no);
    EXPECT_EQ(mark(OwnStores::no), first);  // nothing touched

    write("_meta/space.jsonl", "a\nb\n", 1'700'000'000);  // one more row, same time
    const std::string appended = mark(OwnStores::no);
    EXPECT_NE(appended, first);

    write("_meta/space.jsonl", "a\nb\n", 1'700'000'001);  // only the time moved
    const std::string touched = mark(OwnStores::no);
    EXPECT_NE(touched, appended);

    fs::remove(dir() / "notes.table.jsonl");  // its line goes
    const std::string removed = mark(OwnStores::no);
    EXPECT_NE(removed, touched);
    EXPECT_EQ(level_files(dir(), OwnStores::no, {}, {}).size(), 2u);

    fs::create_directories(dir() / "_meta/tables");
    const auto files_log = level_files(dir(), OwnStores::no, {}, {})[1];
    write(files_log.lexically_relative(dir()).string(), "f\n", 1'700'000'000);  // the file rows begin
    EXPECT_NE(mark(OwnStores::no), removed);
}

TEST_F(LevelMark, PathOrderComponentByComponentNotBytes) {
    write("_meta/space.jsonl", "a\n", 1);
    write("notes-b.table.jsonl", "t\n", 1);
    write("notes/a.table.jsonl", "t\n", 1);
    // By bytes "notes-" sorts before "notes/"; by components "notes" comes
    // before "notes-b.table.jsonl".
    const auto got = names(level_files(dir(), OwnStores::no, {}, {}));
    EXPECT_EQ(got, (std::vector<std::string>{"_meta/space.jsonl", "_meta/tables/_files.table.jsonl",
                                             "notes/a.table.jsonl", "notes-b.table.jsonl"}));
}

TEST_F(LevelMark, OwnStoresOnlyWhenAsked) {
    write("_meta/space.jsonl", "a\n", 1);
    const fs::path frame = write("frames/f1/data/store.jsonl", "x\n", 5);
    const std::string without = mark(OwnStores::no);
    // Without the own stores the sessions and frames make no difference.
    EXPECT_EQ(mark(OwnStores::no, {"s1", "s2"}, {frame}), without);
    const auto with = level_files(dir(), OwnStores::yes, {"s2", "s1", "../up", "bad id"}, {frame});
    const auto got = names(with);
    // Each good session's own store line (missing here: 0 0) and the frame
    // store; ids the session rule refuses add nothing.
    EXPECT_EQ(got.size(), 5u);
    EXPECT_TRUE(std::ranges::is_sorted(with));
    EXPECT_NE(std::ranges::find(got, "frames/f1/data/store.jsonl"), got.end());
    for (const auto& name : got) EXPECT_EQ(name.find("up"), std::string::npos) << name;
    // The order sessions are found in does not move the mark.
    EXPECT_EQ(store::sync::files_mark(level_files(dir(), OwnStores::yes, {"s1", "s2"}, {frame})),
              store::sync::files_mark(with));
    EXPECT_NE(store::sync::files_mark(with), without);
}

}  // namespace
}  // namespace tarnwick::daemon::level_mark_test
