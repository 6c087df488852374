// The watch of a space's folders: which changes start a run, how a burst
// folds into one, folders that appear or go, and the fall back to the tick
// past the limit of watches. Real inotify on a temporary folder; the quiet
// time is a hand pacer, so nothing here waits on the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/sync/watch.hpp"
#include "temp_folder.hpp"

namespace tarnwick::daemon::watch_test {
namespace {

namespace fs = std::filesystem;
using testing::TempFolderTest;

class Watch : public TempFolderTest {
protected:
    void SetUp() override { made = make({}); }

    std::shared_ptr<FolderWatch> make(std::optional<std::size_t> cap) {
        FolderWatch::Hooks hooks;
        hooks.pacer = [this](std::chrono::steady_clock::duration wait, std::function<void()> job) {
            waits.push_back(wait);
            jobs.push_back(std::move(job));
        };
        hooks.changed = [this](const std::string& address) { ++runs[address]; };
        hooks.cap = cap;
        hooks.limit = [] { return std::string("8192"); };
        hooks.log = &log;
        auto watch = FolderWatch::make(std::move(hooks));
        EXPECT_TRUE(watch) << watch.error().message;
        return watch ? *watch : nullptr;
    }
    // Everything queued now is handled: the kernel queues an event within
    // the call that caused it, so what the test did has been read.
    void drain(FolderWatch& watch) {
        while (watch.pump() > 0) {
        }
    }
    // The quiet times asked for so far end, in order.
    void quiet_ends() {
        auto due = std::exchange(jobs, {});
        for (auto& job : due) job();
    }

    fs::path space() const { return temp() / "space"; }

    std::shared_ptr<FolderWatch> made;
    std::vector<std::chrono::steady_clock::duration> waits;
    std::vector<std::function<void()>> jobs;
    std::map<std::string, int> runs;
    std::ostringstream log;
};

TEST(WatchNames, OwnTemporariesMetaAndHiddenNamesAreNotWatched) {
    const struct {
        std::string_view name;
        bool unwatched;
    } cases[] = {
        {"_meta", true},
        {"_META. ", true},  // what a file system may take for `_meta`
        {".hidden", true},
        {".notes.txt.17.syncing", true},
        {"notes.txt.4242.3.writing", true},
        {"notes.txt~0123456789abcdef.4242.3.writing", true},
        {"notes.writing", false},
        {"notes.3.writing", false},
        {"notes.x.3.writing", false},
        {"notes.txt", false},
        {"_metadata", false},
        {"notes (conflict, B, 2026-12-29).txt", false},
    };
    for (const auto& c : cases) EXPECT_EQ(unwatched_name(c.name), c.unwatched) << c.name;
}

TEST_F(Watch, ABurstOfAThousandWritesInOneFolderRunsOnce) {
    fs::create_directories(space() / "notes");
    ASSERT_TRUE(made->watch("s1", space()));

    for (int i = 0; i < 1000; ++i) spill(space() / "notes" / ("n" + std::to_string(i) + ".txt"), "x");
    drain(*made);
    ASSERT_EQ(jobs.size(), 1u) << "a burst asks for one quiet time";
    EXPECT_EQ(waits.front(), k_watch_quiet);
    EXPECT_LE(k_watch_quiet, std::chrono::milliseconds(250));
    EXPECT_TRUE(runs.empty()) << "nothing runs before the quiet time ends";
    quiet_ends();
    EXPECT_EQ(runs, (std::map<std::string, int>{{"s1", 1}}));

    // A change after the run starts a quiet time of its own.
    spill(space() / "notes" / "later.txt", "y");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], 2);
}

TEST_F(Watch, MetaHiddenNamesAndOwnTemporariesStartNothing) {
    fs::create_directories(space() / "_meta" / "sync");
    fs::create_directories(space() / ".cache");
    fs::create_directories(space() / "docs" / "_meta");
    ASSERT_TRUE(made->watch("s1", space()));

    spill(space() / "_meta" / "space.json", "{}");
    spill(space() / "_meta" / "sync" / "state.json", "{}");
    spill(space() / ".cache" / "inside.txt", "x");
    spill(space() / "docs" / "_meta" / "x.txt", "x");
    spill(space() / ".hidden", "x");
    spill(space() / "docs" / ".a.txt.3.syncing", "x");
    spill(space() / "docs" / "a.txt.77.1.writing", "x");
    fs::rename(space() / "docs" / "a.txt.77.1.writing", space() / "docs" / ".a.txt.4.syncing");
    fs::create_directories(space() / ".made-later");
    spill(space() / ".made-later" / "x.txt", "x");
    fs::remove(space() / "docs" / ".a.txt.3.syncing");
    drain(*made);
    EXPECT_TRUE(jobs.empty()) << jobs.size() << " quiet times asked for";

    // A placement's temporary renamed into place is this program's own
    // write: it starts nothing either.
    fs::rename(space() / "docs" / ".a.txt.4.syncing", space() / "docs" / "a.txt");
    drain(*made);
    EXPECT_TRUE(jobs.empty()) << "a placement renamed into place asked for a quiet time";

    // A person's rename of a hidden file into sight does start a run, and
    // so does an edit of the file placed.
    spill(space() / "docs" / ".draft", "x");
    fs::rename(space() / "docs" / ".draft", space() / "docs" / "draft.txt");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], 1);
    spill(space() / "docs" / "a.txt", "edited");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], 2);
}

TEST_F(Watch, FoldersMadeOrMovedInAreWatchedAndFoldersMovedOutNoLonger) {
    fs::create_directories(space());
    ASSERT_TRUE(made->watch("s1", space()));
    fs::create_directories(temp() / "outside" / "tree" / "deeper");
    for (int i = 0; i < 20; ++i) spill(temp() / "outside" / "tree" / ("f" + std::to_string(i)), "x");

    fs::rename(temp() / "outside" / "tree", space() / "tree");
    drain(*made);
    quiet_ends();
    ASSERT_EQ(runs["s1"], 1);
    // The moved-in folder and the one inside it are watched now.
    for (const fs::path& file : {space() / "tree" / "new.txt", space() / "tree" / "deeper" / "new.txt"}) {
        spill(file, "y");
        drain(*made);
        quiet_ends();
    }
    EXPECT_EQ(runs["s1"], 3);
    fs::create_directories(space() / "made" / "here");
    drain(*made);
    quiet_ends();
    spill(space() / "made" / "here" / "x.txt", "z");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], 5);
    EXPECT_EQ(made->watches(), 5u) << "the top, tree, tree/deeper, made, made/here";

    // Moved out, its folders give their watches back and start nothing.
    fs::rename(space() / "tree", temp() / "outside" / "back");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], 6);
    spill(temp() / "outside" / "back" / "deeper" / "after.txt", "w");
    drain(*made);
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(made->watches(), 3u);

    // A space no longer watched starts nothing either.
    made->unwatch("s1");
    spill(space() / "made" / "gone.txt", "v");
    drain(*made);
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(made->watches(), 0u);
}

TEST_F(Watch, PastTheLimitASpaceFallsBackToTheTickAndSaysSoOnce) {
    const auto watch = make(3);
    fs::create_directories(temp() / "small" / "one");
    for (const char* folder : {"a", "b", "c", "d"}) fs::create_directories(space() / folder);
    ASSERT_TRUE(watch->watch("small", temp() / "small"));

    EXPECT_FALSE(watch->watch("big", space()));
    EXPECT_FALSE(watch->watching("big"));
    EXPECT_TRUE(watch->watching("small"));
    EXPECT_EQ(watch->watches(), 2u) << "the big space gave back what it held";
    const std::string said = log.str();
    EXPECT_NE(said.find("watch big: "), std::string::npos) << said;
    EXPECT_NE(said.find("/proc/sys/fs/inotify/max_user_watches"), std::string::npos) << said;
    EXPECT_NE(said.find("8192"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    // Its changes start nothing now: they are the tick's.
    spill(space() / "a" / "x.txt", "x");
    drain(*watch);
    EXPECT_TRUE(jobs.empty());

    // Tried again (the space opened again) it falls back without a word.
    EXPECT_FALSE(watch->watch("big", space()));
    EXPECT_EQ(log.str(), said);

    // A space that grows past the limit falls back when its new folder
    // is refused, and says so once.
    fs::create_directories(temp() / "small" / "two");
    drain(*watch);
    EXPECT_TRUE(watch->watching("small"));
    EXPECT_EQ(watch->watches(), 3u);
    fs::create_directories(temp() / "small" / "three");
    drain(*watch);
    EXPECT_FALSE(watch->watching("small"));
    EXPECT_EQ(watch->watches(), 0u);
    EXPECT_FALSE(watch->watch("small", temp() / "small"));
    const std::string both = log.str();
    EXPECT_NE(both.find("watch small: "), std::string::npos) << both;
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2) << both;
}

}  // namespace
}  // namespace tarnwick::daemon::watch_test
