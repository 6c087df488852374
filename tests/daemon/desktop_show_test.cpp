// Showing files on the desktop: the URI's encoding, which paths may be
// shown, and the show itself on a session bus of the test's own (a file
// manager that owns its name, one the bus starts, none, or no bus at all,
// where a stand-in xdg-open first on the search path records its argument).

#include "daemon/desktop_show.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "eventually.hpp"
#include "session_bus.hpp"
#include "spaces_fixture.hpp"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawn below.
extern char** environ;

namespace tarnwick::daemon::desktop_show_test {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// The limit on waiting for another process to write its file; the checks poll for the file and
// don't sleep this long.
constexpr auto k_patience = std::chrono::seconds(20);

TEST(FileUri, KeepsTheUnreservedAndEscapesEveryOtherByte) {
    EXPECT_EQ(file_uri("/home/ann/a-b_c.d~e/F9"), "file:///home/ann/a-b_c.d~e/F9");
    // The percent sign is escaped too; otherwise a file name that contains "%20" would come back
    // as one with a space.
    EXPECT_EQ(file_uri("/a b/100%.txt"), "file:///a%20b/100%25.txt");
    // Works on bytes and not on characters: this one letter is two bytes in UTF-8 and gives two
    // escapes.
    EXPECT_EQ(file_uri("/\xC3\xA4"), "file:///%C3%A4");
    EXPECT_EQ(file_uri("/'q'\"&;"), "file:///%27q%27%22%26%3B");
}

TEST(LiesUnder, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* root;
        bool under;
    };
    // A path counts as lying under itself. "ab" is not under "a" although the text starts the
    // same, a slash at the root's end changes nothing, and a relative path is never under an
    // absolute root.
    for (const Case& c : {Case{"/p/spaces/a", "/p/spaces/a", true}, Case{"/p/spaces/a/x/y", "/p/spaces/a", true},
                          Case{"/p/spaces/ab", "/p/spaces/a", false}, Case{"/p/spaces", "/p/spaces/a", false},
                          Case{"/p/spaces/a/x", "/p/spaces/a/", true}, Case{"p/spaces/a", "/p/spaces/a", false}}) {
        EXPECT_EQ(lies_under(c.path, c.root), c.under) << c.path << " under " << c.root;
    }
}

class Revealable : public testing::SpacesTest {};

TEST_F(Revealable, OnlyWhatASpaceOrAFrameFolderHolds) {
    own("work", 3);
    copy("kept", "kept1address");
    fs::create_directories(folder_of("work") / "docs");
    // Its name begins with "work", but no space owns it, so a comparison by text prefix would
    // wrongly let it through.
    fs::create_directories(profile() / "spaces" / "workshop");
    fs::create_directories(profile() / "frames" / "notes");
    testing::spill(profile() / "frames" / "notes" / "frame.json", R"({"name":"Notes"})");
    // A link to the space's folder: the canonical form of the root counts.
    fs::create_symlink(profile() / "spaces", temp() / "linked");
    // Differs from folder_of("work") when the temporary folder is itself reached through a link.
    // Both spellings must be accepted.
    const fs::path canonical = fs::canonical(folder_of("work"));
    struct Case {
        fs::path path;
        bool shown;
    };
    // A path need not exist to be shown: "a.md" and "index.html" are never created. Any ".." is
    // refused, even where it leads back inside the space. The last two are a name of 1,048,576
    // bytes and a path with a NUL byte, which is built with an explicit length because a plain
    // literal would end at the NUL.
    const Case cases[] = {
        {folder_of("work"), true},
        {folder_of("work") / "docs" / "a.md", true},
        {folder_of("kept") / "x", true},
        {profile() / "frames" / "notes" / "index.html", true},
        {canonical / "docs", true},
        {folder_of("work") / "docs" / ".." / "docs", false},
        {folder_of("work") / ".." / "work", false},
        {profile() / "spaces" / "workshop", false},
        {profile() / "vault", false},
        {profile(), false},
        {"/etc/passwd", false},
        {temp() / "linked" / "work", false},  // the link itself is no root
        {fs::path(std::string(1 << 20, 'a')), false},
        {fs::path(folder_of("work").string() + std::string("/\0x", 3)), false},
    };
    // Cut to 200 characters so that a failure on the very long path doesn't flood the report.
    for (const Case& c : cases) EXPECT_EQ(revealable(*d, c.path), c.shown) << c.path.string().substr(0, 200);
}

TEST_F(Revealable, TheLogIsShownOnlyWhenThereIsOne) {
    const auto none = reveal_log(*d);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, k_no_log);
    // Something now has the log's name but is a folder, so checking that the path exists is not
    // enough.
    fs::create_directories(profile() / "tarnwick.log");
    EXPECT_EQ(reveal_log(*d).error().message, k_no_log) << "a folder is no log";
}

class Show : public testing::TempFolderTest {
protected:
    void SetUp() override {
        fs::create_directories(temp() / "bin");
        // Records its one argument, as xdg-open would be given it.
        const fs::path stub = temp() / "bin" / "xdg-open";
        // Appends a line for each call, so a second call would show up in the record as well.
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (temp() / "opened").string() << "'\n";
        // Without the right to execute, the search along PATH would not run the script.
        fs::permissions(stub, fs::perms::owner_all);
        fs::create_directories(temp() / "files" / "a dir");
        testing::spill(temp() / "files" / "a dir" / "50% off.txt", "x");
        // The showing resolves its path before it builds the URI, so the expected value has to be
        // canonical too.
        file = fs::canonical(temp() / "files" / "a dir" / "50% off.txt");
        path_.emplace("PATH", ((temp() / "bin").string() + ":" + std::getenv("PATH")).c_str());
    }
    // A file that isn't there yet reads as empty, so the tests can poll for the first text.
    std::string recorded(const fs::path& at) const { return fs::exists(at) ? slurp(at) : std::string(); }

    fs::path file;
    std::optional<testing::ScopedEnv> path_;
};

TEST_F(Show, AFileManagerThatOwnsTheNameGetsTheEncodedUri) {
    testing::SessionBus bus(temp() / "bus");
    ASSERT_FALSE(bus.address().empty());
    // Must be set before the spawn below: the file manager gets a copy of this environment and
    // finds the test's bus through it.
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    const fs::path record = temp() / "shown";
    pid_t manager = 0;
    {
        std::string program = TARNWICK_FILE_MANAGER, arg = record.string();
        char* argv[] = {program.data(), arg.data(), nullptr};
        ASSERT_EQ(posix_spawn(&manager, program.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    // Waits until the manager reports that it is ready. A showing sent earlier could find no owner
    // for the name and end up at xdg-open.
    ASSERT_TRUE(eventually([&] { return fs::exists(record.string() + ".ready"); }, k_patience));
    // The detour through ".." has to be gone from the URI that arrives.
    ASSERT_TRUE(show_on_disk(temp() / "files" / "a dir" / ".." / "a dir" / "50% off.txt"));
    ASSERT_TRUE(eventually([&] { return !recorded(record).empty(); }, k_patience));
    EXPECT_EQ(recorded(record), file_uri(file) + "|\n");
    // Spells out the escaped name, so the check doesn't rest on file_uri alone, which built the
    // expected text above.
    EXPECT_NE(recorded(record).find("/a%20dir/50%25%20off.txt|"), std::string::npos);
    // The file manager took the call, so xdg-open must not have run as well.
    EXPECT_FALSE(fs::exists(temp() / "opened"));
    ::kill(manager, SIGTERM);
    ::waitpid(manager, nullptr, 0);
}

TEST_F(Show, AFileManagerTheBusCanStartIsStarted) {
    const fs::path record = temp() / "shown";
    // The test starts no manager here. The bus is told the name and the command line, and runs the
    // program when the name is first called.
    testing::SessionBus bus(temp() / "bus", testing::SessionBus::Service{"org.freedesktop.FileManager1", std::string(TARNWICK_FILE_MANAGER) + " " + record.string()});
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    ASSERT_TRUE(show_on_disk(temp() / "files" / "a dir"));
    ASSERT_TRUE(eventually([&] { return !recorded(record).empty(); }, k_patience));
    // A folder is passed on as itself, while the fallback to xdg-open turns a file into its parent
    // folder.
    EXPECT_EQ(recorded(record), file_uri(fs::canonical(temp() / "files" / "a dir")) + "|\n");
}

TEST_F(Show, WithoutAFileManagerXdgOpenGetsTheFolder) {
    testing::SessionBus bus(temp() / "bus");
    struct Case {
        const char* what;
        std::string bus;
    };
    for (const Case& c : {Case{"a bus without the service", bus.address()},
                          Case{"no bus at all", "unix:path=" + (temp() / "no-bus").string()}}) {
        SCOPED_TRACE(c.what);
        fs::remove(temp() / "opened");
        testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.bus.c_str());
        ASSERT_TRUE(show_on_disk(file));  // a file: its folder is opened
        ASSERT_TRUE(eventually([&] { return !recorded(temp() / "opened").empty(); }, k_patience));
        // xdg-open gets a plain path, with its space unescaped, and not a file URI.
        EXPECT_EQ(recorded(temp() / "opened"), file.parent_path().string() + "\n");
    }
}

TEST_F(Show, NothingThereOrNoXdgOpenFailsWithItsSentence) {
    // An address where no bus listens, so the second showing has to go on to xdg-open.
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp() / "no-bus").string()).c_str());
    const auto missing = show_on_disk(temp() / "files" / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "nothing at " + (temp() / "files" / "gone").string());
    testing::ScopedEnv empty_path("PATH", (temp() / "files").c_str());
    const auto no_opener = show_on_disk(file);
    ASSERT_FALSE(no_opener);
    EXPECT_EQ(no_opener.error().message, "could not open the file browser: No such file or directory");
}

}  // namespace
}  // namespace tarnwick::daemon::desktop_show_test
