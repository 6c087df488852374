// The tray's update pieces: the first wait, the install switch, the word
// queue and the bundle's replacement.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tray/entry.hpp"
#include "tray/updates.hpp"
#include "tray_util.hpp"

namespace tarnwick::tray {
namespace updates_test {

using testing::SettingsFor;
using testing::TrayTest;

// Pins the tray's small decisions with case tables, and its file handling with real files in
// temporary folders. The path of an update runs through several of these pieces: a setting decides
// whether it installs by itself, the signature is checked, the new build is written beside the
// bundle and then renamed over it. The remaining tests cover how the command line picks a mode,
// the lock that keeps a second tray off a data root, and the offer read back from the saved state.
TEST(FirstDelay, IsThirtySecondsAndTheClocksLowBits) {
    struct Case {
        std::optional<std::uint64_t> now;
        std::int64_t secs;
    };
    // The wait is 30 seconds plus the clock's low four bits, so from 30 to 45: 15 gives 45, 16
    // wraps back to 30, and 1767000007 leaves 7 and gives 37. No clock counts as zero.
    for (const Case& c : std::vector<Case>{{std::nullopt, 30}, {0, 30}, {15, 45}, {16, 30}, {1'767'000'007, 37}})
        EXPECT_EQ(release::first_delay(c.now).count(), c.secs) << c.now.value_or(999);
}

TEST(AutoInstall, OnlyExactlyOne) {
    struct Case {
        std::optional<std::string> setting;
        bool automatic;
    };
    // The text is compared as it stands, with no trimming and no reading as a number, so " 1" and
    // "01" both leave automatic install off.
    for (const Case& c : std::vector<Case>{{"1", true},
                                           {std::nullopt, false},
                                           {"", false},
                                           {"true", false},
                                           {" 1", false},
                                           {"1 ", false},
                                           {"01", false},
                                           {"yes", false}})
        EXPECT_EQ(release::auto_install(c.setting), c.automatic) << c.setting.value_or("(unset)");
}

TEST(NewFile, TakesTheBundlesStem) {
    struct Case {
        const char* app;
        const char* file;
    };
    // Only the last extension is replaced, so "a.b.AppImage" becomes "a.b.new"; a name without one
    // gets ".new" added. The new file stays in the bundle's folder, which lets a rename put it in
    // place.
    for (const Case& c : std::vector<Case>{{"/opt/Tarnwick.AppImage", "/opt/Tarnwick.new"},
                                           {"/opt/tarnwick", "/opt/tarnwick.new"},
                                           {"/opt/a.b.AppImage", "/opt/a.b.new"},
                                           {"Tarnwick.AppImage", "Tarnwick.new"}})
        EXPECT_EQ(release::new_file_of(c.app), std::filesystem::path(c.file)) << c.app;
}

class Bundle : public TrayTest {};

TEST_F(Bundle, ApplyReplacesTheBundleWithARunnableFile) {
    const auto app = temp() / "Tarnwick.AppImage";
    testing::spill(app, "old build");
    ASSERT_TRUE(release::apply("new build", app));
    EXPECT_EQ(testing::slurp(app), "new build");
    struct stat info {};
    ASSERT_EQ(::stat(app.c_str(), &info), 0);
    // The mask drops the file type bits. The new bundle must carry the execute bits, or it could
    // not be started.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(temp() / "Tarnwick.new"));
}

TEST_F(Bundle, AFailedApplyLeavesTheOldBundle) {
    // A bundle path that is a folder: the rename fails and the folder stands.
    std::filesystem::create_directories(temp() / "dir.AppImage" / "inside");
    // A file cannot be renamed over a folder, so this fails at the last step, after the new build
    // was written.
    EXPECT_FALSE(release::apply("new build", temp() / "dir.AppImage"));
    EXPECT_TRUE(std::filesystem::is_directory(temp() / "dir.AppImage" / "inside"));
    // A new file that cannot be written: the old bundle is untouched.
    const auto app = temp() / "Tarnwick.AppImage";
    testing::spill(app, "old build");
    // A folder sitting at the new file's own path makes the write fail before the bundle is
    // touched.
    std::filesystem::create_directories(temp() / "Tarnwick.new");
    EXPECT_FALSE(release::apply("new build", app));
    EXPECT_EQ(testing::slurp(app), "old build");
}

TEST(AppPath, NeedsABundle) {
    // An empty APPIMAGE is an error just like an unset one, so no caller gets an empty path.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SettingsFor env({{"APPIMAGE", value}});
        auto path = release::app_path();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().message, "not running from an AppImage");
    }
    SettingsFor env({{"APPIMAGE", "/opt/Tarnwick.AppImage"}});
    EXPECT_EQ(release::app_path().value_or(""), std::filesystem::path("/opt/Tarnwick.AppImage"));
}

TEST(Words, ArriveInOrderUntilClosed) {
    Words words;
    EXPECT_TRUE(words.send({Word::Kind::progress, 5, {}}));
    EXPECT_TRUE(words.send({Word::Kind::failed, 0, "no"}));
    auto first = words.try_take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Word::Kind::progress);
    EXPECT_EQ(first->bytes, 5u);
    EXPECT_EQ(words.try_take()->data, "no");
    // An empty queue gives nothing at once instead of waiting.
    EXPECT_FALSE(words.try_take());
    words.close();
    // After close, send reports false, so a sender can tell that its word was not queued.
    EXPECT_FALSE(words.send({Word::Kind::checked, 0, {}}));
}

TEST(Verify, RefusesWithoutTheRightKey) {
    // Both are unset so that the settings of the machine running the tests cannot change the
    // outcome.
    SettingsFor env({{"TARNWICK1_TEST_MODE", std::nullopt}, {"TARNWICK1_RELEASE_KEY", std::nullopt}});
    EXPECT_FALSE(release::verify("bytes", "not a signature"));
}

TEST(Mode, TheCommandLineChoosesHowToRun) {
    struct Case {
        std::vector<std::string> args;
        bool serve;
        Mode mode;
    };
    // A command counts only as the first argument: "--headless version" is headless. A link needs
    // the colon, so "version tarnwick" stays a daemon command while "version tarnwick:add" opens
    // the desktop.
    const std::vector<Case> cases = {
        {{"version"}, false, Mode::daemon_command},
        {{"code", "--url"}, false, Mode::daemon_command},
        {{"--headless", "version"}, false, Mode::headless},
        {{"--version"}, false, Mode::version},
        {{"--headless", "-V"}, false, Mode::version},
        {{"--headless"}, false, Mode::headless},
        {{}, true, Mode::headless},
        {{}, false, Mode::desktop},
        {{"serve2"}, false, Mode::desktop},
        // A link wins over commands and flags; only serve mode is headless then.
        {{"version", "tarnwick:add"}, false, Mode::desktop},
        {{"--headless", "tarnwick://x"}, false, Mode::desktop},
        {{"--headless", "tarnwick://x"}, true, Mode::headless},
        {{"tarnwick:", "version"}, false, Mode::desktop},
        {{"version", "tarnwick"}, false, Mode::daemon_command},
    };
    for (const auto& c : cases) {
        std::string words;
        for (auto& a : c.args) words += a + " ";
        EXPECT_EQ(mode_of(c.args, c.serve), c.mode) << words;
    }
}

class Lock : public TrayTest {};

TEST_F(Lock, OneTrayPerDataRoot) {
    const int first = hold_tray_lock(root());
    ASSERT_GE(first, 0);
    EXPECT_TRUE(std::filesystem::exists(root() / "accounts" / "tray.lock"));
    EXPECT_EQ(std::filesystem::status(root() / "accounts").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Without close-on-exec, a daemon started by the tray would inherit the descriptor and could
    // keep the lock after the tray has gone.
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
    // The second try comes from the same process and is still refused, so the lock belongs to the
    // open file and not to the process.
    EXPECT_EQ(hold_tray_lock(root()), -1);
    ::close(first);
    // Closing the descriptor is what frees the lock; the lock file itself may stay on disk.
    const int again = hold_tray_lock(root());
    EXPECT_GE(again, 0);
    ::close(again);
}

TEST_F(Lock, OfferKeptIsTheOneOnOffer) {
    EXPECT_FALSE(Offer::kept(root()).has_value());
    ::tarnwick::release::Tray state;
    // The first field is the version, the one that the offer must hand back.
    state.available = ::tarnwick::release::Available{"99.0.0", "", "", "https://x/a", "sig"};
    ASSERT_TRUE(::tarnwick::release::Tray::save(state, root()));
    auto offer = Offer::kept(root());
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->version, "99.0.0");
    EXPECT_EQ(offer->state, Offer::State::offered);
}

}  // namespace updates_test
}  // namespace tarnwick::tray
