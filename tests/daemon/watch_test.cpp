// The watch of a space's folders: which changes start a run (this
// program's own placements do not), how a burst folds into one, folders
// that appear or go, the stamp of what may hold tables, and the fall back
// to the tick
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
#include "store/staging.hpp"
#include "util/bytes.hpp"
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

    // The same folder's ordinary file does start a run.
    spill(space() / "docs" / "b.txt", "x");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], 1);
}

// What the placing does to bring a file in (folders made on its way, its
// bytes under a `.syncing` temporary, the rename into its name) starts
// nothing, and neither do removals noted as this program's own: whoever
// made them records them. A person's edits of the same
// shapes do start a run.
TEST_F(Watch, ThisProgramsOwnPlacementsStartNothing) {
    fs::create_directories(space() / "docs");
    ASSERT_TRUE(made->watch("s1", space()));

    // The folder is read before the bytes come: the placing writes and
    // flushes them between (a file placed sooner than the folder's walk
    // costs one run, never a miss).
    const auto place = [&](const fs::path& folder, const std::string& name) {
        fs::create_directories(folder);
        drain(*made);
        spill(folder / ("." + name + ".12.syncing"), "placed");
        fs::rename(folder / ("." + name + ".12.syncing"), folder / name);
    };
    place(space() / "docs", "a.txt");
    place(space() / "docs" / "new" / "deeper", "b.txt");
    for (int i = 0; i < 100; ++i) place(space() / "docs", "n" + std::to_string(i) + ".txt");
    drain(*made);
    EXPECT_TRUE(jobs.empty()) << jobs.size() << " quiet times asked for";
    // The same through the staging itself, which writes the bytes into a
    // file with no name where it can, new and over a file already there.
    for (int i = 0; i < 20; ++i) {
        const std::string rel = "docs/s" + std::to_string(i % 10) + ".txt";
        auto staged = store::sync::stage_write(space(), rel, as_bytes(std::string_view("staged")));
        ASSERT_TRUE(staged) << staged.error().message;
        ASSERT_TRUE(staged->land());
    }
    ASSERT_TRUE(store::sync::write_file(space(), "docs/w.txt", as_bytes(std::string_view("written"))));
    drain(*made);
    EXPECT_TRUE(jobs.empty()) << jobs.size() << " quiet times asked for by the staging's placements";
    spill(space() / "docs" / "new" / "deeper" / ".c.txt.13.syncing", "x");
    drain(*made);
    EXPECT_TRUE(jobs.empty()) << "the folders made on the way are watched";
    EXPECT_EQ(made->watches(), 4u);
    // Removals noted before they are made, as a batch of deletions does.
    const std::vector<fs::path> removed{space() / "docs" / "n1.txt", space() / "docs" / "new" / "deeper" / "b.txt"};
    note_own_removals(removed);
    for (const auto& file : removed) fs::remove(file);
    drain(*made);
    EXPECT_TRUE(jobs.empty()) << "noted removals";

    const struct {
        const char* what;
        std::function<void()> edit;
    } people[] = {
        {"a placed file written over",
         [&] { spill(space() / "docs" / "a.txt", "edited"); }},
        {"an editor's hidden temporary renamed into its name",
         [&] {
             spill(space() / "docs" / ".b.txt.tmp", "x");
             fs::rename(space() / "docs" / ".b.txt.tmp", space() / "docs" / "b.txt");
         }},
        {"a placing temporary's name given to another file by hand",
         [&] {
             spill(space() / "docs" / ".d.txt.14.syncing.bak", "x");
             fs::rename(space() / "docs" / ".d.txt.14.syncing.bak", space() / "docs" / "d.txt");
         }},
        {"a folder made with a file in it before its watch was set",
         [&] {
             fs::create_directories(space() / "docs" / "filled");
             spill(space() / "docs" / "filled" / "x.txt", "x");
         }},
        {"a placed file deleted", [&] { fs::remove(space() / "docs" / "n7.txt"); }},
        {"a file named as an unnamed file's closing is told", [&] { spill(space() / "docs" / "#123", "x"); }},
        {"that file written over", [&] { spill(space() / "docs" / "#123", "again"); }},

        {"a placed file renamed", [&] { fs::rename(space() / "docs" / "n8.txt", space() / "docs" / "m8.txt"); }},
    };
    int want = 0;
    for (const auto& c : people) {
        c.edit();
        drain(*made);
        quiet_ends();
        EXPECT_EQ(runs["s1"], ++want) << c.what;
    }
    // A noted removal is met once: the same file made again and deleted
    // by a person starts a run each time.
    spill(space() / "docs" / "n1.txt", "again");
    drain(*made);
    quiet_ends();
    fs::remove(space() / "docs" / "n1.txt");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], want + 2);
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
    // Folders made empty start nothing until a file comes into them.
    fs::create_directories(space() / "made" / "here");
    drain(*made);
    EXPECT_TRUE(jobs.empty());
    spill(space() / "made" / "here" / "x.txt", "z");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], 4);
    EXPECT_EQ(made->watches(), 5u) << "the top, tree, tree/deeper, made, made/here";

    // Moved out, its folders give their watches back and start nothing.
    fs::rename(space() / "tree", temp() / "outside" / "back");
    drain(*made);
    quiet_ends();
    EXPECT_EQ(runs["s1"], 5);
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

// The tables stamp moves with whatever could bring or take away a table's
// log, and with nothing else: a push keeps the tables it found while it
// stands.
TEST_F(Watch, TheTablesStampMovesWhenATableOrAFolderMayComeOrGo) {
    EXPECT_FALSE(made->tables_stamp("s1")) << "no stamp for a space not watched";
    fs::create_directories(space() / "docs" / "old");
    spill(space() / "docs" / "plans.table.jsonl", "");
    ASSERT_TRUE(made->watch("s1", space()));
    struct Case {
        const char* what;
        std::function<void()> change;
        bool moves;
    };
    const Case cases[] = {
        {"a file written", [&] { spill(space() / "docs" / "a.txt", "x"); }, false},
        {"a table's log appended", [&] { spill(space() / "docs" / "plans.table.jsonl", "{}\n"); }, false},
        {"a file removed", [&] { fs::remove(space() / "docs" / "a.txt"); }, false},
        {"a table made", [&] { spill(space() / "docs" / "todo.table.jsonl", ""); }, true},
        {"a table renamed",
         [&] { fs::rename(space() / "docs" / "todo.table.jsonl", space() / "docs" / "done.table.jsonl"); }, true},
        {"a table removed", [&] { fs::remove(space() / "docs" / "done.table.jsonl"); }, true},
        {"a folder made", [&] { fs::create_directories(space() / "docs" / "new"); }, false},
        {"a folder made with a table in it",
         [&] {
             fs::create_directories(space() / "docs" / "kept" / "deep");
             spill(space() / "docs" / "kept" / "deep" / "log.table.jsonl", "");
         },
         true},
        {"a folder made with a table moved in",
         [&] {
             spill(temp() / "outside.table.jsonl", "");
             fs::create_directories(space() / "docs" / "later");
             fs::rename(temp() / "outside.table.jsonl", space() / "docs" / "later" / "in.table.jsonl");
         },
         true},
        {"a folder moved", [&] { fs::rename(space() / "docs" / "old", space() / "older"); }, true},
        {"a folder removed", [&] { fs::remove(space() / "docs" / "new"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = made->tables_stamp("s1");
        ASSERT_TRUE(before);
        c.change();
        drain(*made);
        const auto after = made->tables_stamp("s1");
        ASSERT_TRUE(after);
        EXPECT_EQ(*after != *before, c.moves);
    }
    // Watched again, a space never shows a stamp it showed before.
    const auto last = made->tables_stamp("s1");
    ASSERT_TRUE(made->watch("s1", space()));
    EXPECT_NE(made->tables_stamp("s1"), last);
    made->unwatch("s1");
    EXPECT_FALSE(made->tables_stamp("s1"));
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
