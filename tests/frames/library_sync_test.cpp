// Keeping the built-in frames of the library in line with the shipped ones,
// and settling an old `_library` placement of the home space: what each
// copy holds afterwards, what the person's own folders keep, and the exact
// lines on standard error.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/temp_folder.hpp"
#include "frames/library.hpp"
#include "frames/remix_util.hpp"
#include "model/space.hpp"

namespace tarnwick::library::library_sync_test {
namespace {

namespace fs = std::filesystem;

using testing::files_under;
using Files = std::map<std::string, std::string>;

// Exercises two operations on real folders: sync_bundled, which brings the library's built-in
// frames in line with a shipped root, and settle, which moves an old `_library` folder of the home
// space to the profile's frames. The sync tests fill the shipped root with ship(), alter the
// library, run sync() and compare maps of path to content. The settle tests write space records
// with space_at() and read what settled() caught on standard error. Both sets put links to folders
// outside the library in the way, and the files behind those links must survive.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    // EXPECT and not ASSERT, since the function returns a value; if stat fails, the zeroed struct
    // makes the result 0.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

class LibrarySyncTest : public testing::TempFolderTest {
protected:
    fs::path profile() const { return temp() / "profile"; }
    fs::path shipped() const { return temp() / "shipped"; }
    // Asks the library's own dir() for the folder, so these tests follow it if the place changes.
    fs::path library() const { return dir(profile()); }

    // Writes the shipped data and .git files for every frame, so each comparison of a whole copy
    // also shows that neither was copied.
    void ship(const std::string& name, const std::string& page) {
        spill(shipped() / name / "frame.json", R"({"name":")" + name + R"("})");
        spill(shipped() / name / "index.html", page);
        spill(shipped() / name / "data" / "seed.json", "shipped data");
        spill(shipped() / name / ".git" / "HEAD", "ref");
    }
    // Without an id all built-in frames are brought in line; with one, at most that frame.
    Result<void> sync(std::optional<std::string_view> id = std::nullopt) {
        return sync_bundled(shipped(), profile(), id);
    }
};

TEST_F(LibrarySyncTest, CopiesEachShippedBuiltInWithoutDataOrGitAndSkipsTheRest) {
    ship("wheel", "v1");
    ship("week", "v1");
    // "mine" is complete but not among the built-in names, while home_cards is a built-in name
    // without a frame.json: each lacks one of the two conditions for being copied.
    ship("mine", "not built in");
    spill(shipped() / "home_cards" / "index.html", "no frame.json: skipped");
    ASSERT_TRUE(sync());
    const Files wheel = {{"frame.json", R"({"name":"wheel"})"}, {"index.html", "v1"}};
    EXPECT_EQ(files_under(library() / "wheel"), wheel);
    EXPECT_EQ(files_under(library() / "week").size(), 2u);
    EXPECT_FALSE(fs::exists(library() / "mine"));
    EXPECT_FALSE(fs::exists(library() / "home_cards"));
}

TEST_F(LibrarySyncTest, ACurrentCopyIsLeftWholeAndAnOutOfDateOneKeepsOnlyItsData) {
    ship("wheel", "v1");
    ship("week", "v1");
    ASSERT_TRUE(sync());
    // Files under data do not count in the comparison, so wheel is still current with this one
    // added.
    spill(library() / "wheel" / "data" / "mine.json", "person's data");
    spill(library() / "week" / "data" / "mine.json", "person's data");
    // The shipped files in week are unchanged; two extra files outside data are enough to make the
    // copy out of date.
    spill(library() / "week" / "stale.js", "gone after");
    spill(library() / "week" / "old" / "deep.js", "gone after");
    // The content would be the same after a needless rewrite, so the inode is compared: a file
    // that was removed and made again would normally have another one.
    const ino_t page = inode_of(library() / "wheel" / "index.html");
    ASSERT_TRUE(sync());
    EXPECT_EQ(inode_of(library() / "wheel" / "index.html"), page) << "a current copy is only read";
    const Files kept = {{"data/mine.json", "person's data"}, {"frame.json", R"({"name":"week"})"}, {"index.html", "v1"}};
    EXPECT_EQ(files_under(library() / "week"), kept);

    // Now the shipped page changes and the copy does not: wheel is refreshed to v2 and keeps its
    // data file.
    spill(shipped() / "wheel" / "index.html", "v2");
    ASSERT_TRUE(sync());
    const Files refreshed = {{"data/mine.json", "person's data"}, {"frame.json", R"({"name":"wheel"})"}, {"index.html", "v2"}};
    EXPECT_EQ(files_under(library() / "wheel"), refreshed);
}

TEST_F(LibrarySyncTest, APersonsEditedCopyMovesToTheNextFreeNameAndAFreshCopyTakesItsPlace) {
    ship("wheel", "v1");
    // The modified_by_user flag marks the copy as the person's, so it is moved aside instead of
    // being overwritten.
    spill(library() / "wheel" / "frame.json", R"({"name":"My wheel","modified_by_user":true})");
    spill(library() / "wheel" / "index.html", "mine");
    spill(library() / "wheel_2" / "frame.json", "{}");  // taken already
    ASSERT_TRUE(sync());
    const Files mine = {{"frame.json", R"({"name":"My wheel","modified_by_user":true})"}, {"index.html", "mine"}};
    // wheel_2 exists, so the edited copy goes to wheel_3, with its files and the flag unchanged.
    EXPECT_EQ(files_under(library() / "wheel_3"), mine);
    EXPECT_EQ(files_under(library() / "wheel_2"), (Files{{"frame.json", "{}"}}));
    EXPECT_EQ(slurp(library() / "wheel" / "index.html"), "v1");
}

TEST_F(LibrarySyncTest, AFrameIdRefreshesOnlyThatBuiltInAndAnyOtherIdNothing) {
    ASSERT_TRUE(sync_bundled(temp() / "nowhere", profile()));
    EXPECT_FALSE(fs::exists(library())) << "a shipped root that does not exist ships nothing";
    ship("wheel", "v1");
    ship("week", "v1");
    // An id that is not built in succeeds and does nothing; not even the library folder is
    // created.
    ASSERT_TRUE(sync("mine"));
    EXPECT_FALSE(fs::exists(library()));
    ASSERT_TRUE(sync("wheel"));
    EXPECT_TRUE(fs::exists(library() / "wheel" / "index.html"));
    EXPECT_FALSE(fs::exists(library() / "week"));
}

// A copy that is a link leads to the person's own folder: emptying it
// through the link would delete that folder's files.
TEST_F(LibrarySyncTest, ACopyThatIsALinkIsReplacedByRemovingTheLinkOnly) {
    ship("wheel", "v1");
    spill(temp() / "own" / "frame.json", R"({"name":"own"})");
    spill(temp() / "own" / "work.txt", "the person's work");
    fs::create_directories(library());
    fs::create_directory_symlink(temp() / "own", library() / "wheel");
    ASSERT_TRUE(sync());
    // Both files behind the link must be as they were, while the library gets a real folder under
    // the same name.
    EXPECT_EQ(files_under(temp() / "own"), (Files{{"frame.json", R"({"name":"own"})"}, {"work.txt", "the person's work"}}));
    EXPECT_FALSE(fs::is_symlink(library() / "wheel"));
    EXPECT_EQ(slurp(library() / "wheel" / "index.html"), "v1");
}

TEST_F(LibrarySyncTest, ALinkInsideAnOutOfDateCopyIsRemovedNotFollowed) {
    ship("wheel", "v1");
    spill(temp() / "own" / "work.txt", "the person's work");
    spill(library() / "wheel" / "frame.json", "{}");
    // The extra entry makes the copy out of date, so it is cleaned, and a removal that followed
    // the link would delete work.txt.
    fs::create_directory_symlink(temp() / "own", library() / "wheel" / "linked");
    ASSERT_TRUE(sync());
    EXPECT_EQ(slurp(temp() / "own" / "work.txt"), "the person's work");
    // symlink_status asks about the link itself, so a link left behind would be seen even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(library() / "wheel" / "linked")));
}

TEST_F(LibrarySyncTest, TheFirstFailureEndsTheCallAndLaterNamesAreNotLookedAt) {
    ship("home_cards", "v1");
    ship("wheel", "v1");
    // A plain file where the folder should go makes home_cards fail, and the error is returned
    // instead of being skipped over.
    spill(library() / "home_cards", "a file where the copy belongs");
    const auto synced = sync();
    ASSERT_FALSE(synced);
    EXPECT_FALSE(fs::exists(library() / "wheel")) << "wheel comes after home_cards";
}

class LibrarySettleTest : public testing::TempFolderTest {
protected:
    fs::path profile() const { return temp() / "profile"; }
    fs::path home() const { return profile() / "spaces" / "home"; }

    // The index and the name are the same in every record; only the home flag differs, and that
    // flag, not the folder's name, is what settle goes by.
    void space_at(const fs::path& folder, bool is_home) {
        space::Space record;
        record.index = 7;
        record.name = "Home";
        record.home = is_home;
        ASSERT_TRUE(record.save(folder));
    }
    // Capturing has to start before settle runs, and reading the text also ends it, so each call
    // returns only its own lines.
    std::string settled() {
        ::testing::internal::CaptureStderr();
        settle(profile());
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(LibrarySettleTest, AnOldFolderMovesToFramesWhenThereIsNoLibraryYet) {
    // A space that is not the home is put beside it, so the right one has to be found among
    // several.
    space_at(profile() / "spaces" / "other", false);
    space_at(home(), true);
    spill(home() / "_library" / "mine" / "frame.json", "{}");
    // A move that succeeds prints nothing.
    EXPECT_EQ(settled(), "");
    EXPECT_FALSE(fs::exists(home() / "_library"));
    EXPECT_EQ(slurp(profile() / "frames" / "mine" / "frame.json"), "{}");
}

TEST_F(LibrarySettleTest, BothPlacesAreLeftWithOneLine) {
    space_at(home(), true);
    spill(home() / "_library" / "mine" / "frame.json", "{}");
    spill(profile() / "frames" / "other" / "frame.json", "{}");
    EXPECT_EQ(settled(), "the library is at both " + (profile() / "frames").string() + " and " +
                             (home() / "_library").string() + ": leaving both\n");
    // The two folders hold different frames, and even so they are not merged: each keeps what it
    // had.
    EXPECT_TRUE(fs::exists(home() / "_library" / "mine" / "frame.json"));
    EXPECT_FALSE(fs::exists(profile() / "frames" / "mine"));
}

TEST_F(LibrarySettleTest, AnOldLinkIsRemovedAndWhatItLeadsToKept) {
    space_at(home(), true);
    spill(temp() / "elsewhere" / "mine" / "frame.json", "{}");
    fs::create_directory_symlink(temp() / "elsewhere", home() / "_library");
    EXPECT_EQ(settled(), "");
    // The link is removed and not moved, so no frames folder appears in the profile either.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "_library")));
    EXPECT_TRUE(fs::exists(temp() / "elsewhere" / "mine" / "frame.json"));
    EXPECT_FALSE(fs::exists(profile() / "frames"));
}

TEST_F(LibrarySettleTest, NothingMovesWithoutAHomeOrAFolder) {
    // The three steps build on one profile: no spaces at all, then a space with a `_library` but
    // no home flag, then a home whose `_library` is a plain file. None of them may move or print
    // anything.
    EXPECT_EQ(settled(), "") << "no spaces folder";
    space_at(profile() / "spaces" / "plain", false);
    spill(profile() / "spaces" / "plain" / "_library" / "x" / "frame.json", "{}");
    EXPECT_EQ(settled(), "") << "no home";
    EXPECT_TRUE(fs::exists(profile() / "spaces" / "plain" / "_library"));
    space_at(home(), true);
    spill(home() / "_library", "a file is left alone");
    EXPECT_EQ(settled(), "");
    EXPECT_EQ(slurp(home() / "_library"), "a file is left alone");
    EXPECT_FALSE(fs::exists(profile() / "frames"));
}

TEST_F(LibrarySettleTest, AFailedMoveIsReported) {
    space_at(home(), true);
    spill(home() / "_library" / "mine" / "frame.json", "{}");
    // A dangling link at frames/ counts as a library there: nothing moves.
    fs::create_directories(profile());
    // fs::exists would follow the link and find nothing there, yet the place is taken, so the same
    // line is expected as for a real folder.
    fs::create_directory_symlink(temp() / "nowhere", profile() / "frames");
    EXPECT_EQ(settled(), "the library is at both " + (profile() / "frames").string() + " and " +
                             (home() / "_library").string() + ": leaving both\n");
    // Removes the link only, so the next part meets a free place and gets as far as the rename.
    fs::remove(profile() / "frames");
    // A home on another file system: the folder cannot be renamed across.
    const fs::path away = fs::path("/dev/shm") / temp().filename();
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec))
        GTEST_SKIP() << "this machine: no second file system here";
    fs::remove_all(home());
    spill(away / "_library" / "mine" / "frame.json", "{}");
    space_at(away, true);
    // The home is now a link into /dev/shm, so moving its `_library` into the profile means a
    // rename from one file system to another.
    fs::create_directory_symlink(away, home());
    const std::string line = settled();
    // Noted before the cleanup: if the move succeeded, both places are on one file system and
    // there is no failure to check.
    const bool moved = fs::exists(profile() / "frames");
    // Stands before the skip and the last expectation, because /dev/shm is not cleared with the
    // temporary folder.
    fs::remove_all(away);
    if (moved) GTEST_SKIP() << "this machine: /dev/shm is on the same file system";
    // The words after the colon are the system's own text for EXDEV, the error of a rename between
    // file systems.
    EXPECT_EQ(line, "the library back to frames/: Invalid cross-device link\n");
}

}  // namespace
}  // namespace tarnwick::library::library_sync_test
