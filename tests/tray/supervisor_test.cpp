// The supervisor: which profile is current, the daemon's environment and
// log, and starting, stopping and taking over daemons (the stand-in).

#include <signal.h>

#include <chrono>
#include <thread>

#include "app/control.hpp"
#include "eventually.hpp"
#include "release/tray.hpp"
#include "running.hpp"
#include "tray/supervisor.hpp"
#include "tray_util.hpp"

namespace tarnwick::tray {
namespace supervisor_test {

using testing::SettingsFor;
using testing::TrayTest;

class Supervise : public TrayTest {};

TEST_F(Supervise, LoadChoosesTheCurrentProfile) {
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::optional<std::string> active;  // tray.json's
        std::optional<std::string> asked;   // TARNWICK1_PROFILE
        std::vector<std::string> profiles;
        std::string current;
    };
    // The asked profile comes first, then tray.json's active one, then the first name in byte
    // order. An asked name that does not exist skips the active one too: with alice and bob on
    // disk, bob active and zed asked, the result is alice.
    const std::vector<Case> cases = {
        {"no accounts folder", {}, std::nullopt, std::nullopt, {"default"}, "default"},
        {"active names a folder", {"alice", "bob"}, "bob", std::nullopt, {"alice", "bob"}, "bob"},
        {"active names none here", {"bob", "alice"}, "carol", std::nullopt, {"alice", "bob"}, "alice"},
        {"an identity no profile holds", {"bob", "alice"}, "did:dht:nobodyhere", std::nullopt, {"alice", "bob"}, "alice"},
        {"the asked profile wins", {"alice", "bob"}, "alice", "bob", {"alice", "bob"}, "bob"},
        {"an asked profile that does not exist", {"alice", "bob"}, "bob", "zed", {"alice", "bob"}, "alice"},
        {"an empty ask counts as none", {"alice", "bob"}, "bob", "", {"alice", "bob"}, "bob"},
    };
    for (const auto& c : cases) {
        // Folders left from the case before would show up in this case's profile list.
        std::filesystem::remove_all(root());
        for (const auto& name : c.folders) make_profile(name);
        // The first case makes no profile, so nothing else would have put the root back before
        // tray.json is saved into it.
        std::filesystem::create_directories(root());
        ::tarnwick::release::Tray state;
        state.active = c.active;
        ASSERT_TRUE(::tarnwick::release::Tray::save(state, root()));
        auto s = Supervisor::load_from(root().string(), temp(), c.asked);
        ASSERT_TRUE(s.has_value()) << c.what;
        EXPECT_EQ(s->profiles(), c.profiles) << c.what;
        EXPECT_EQ(s->current, c.current) << c.what;
    }
}

TEST_F(Supervise, ProfilesListsFoldersWithTextNamesInByteOrder) {
    make_profile("b");
    make_profile("B");
    make_profile("a");
    // The byte 0xff never occurs in UTF-8, so this name is not text and the folder is left out of
    // the list.
    make_profile(std::string("bad\xff"));
    testing::spill(root() / "accounts" / "plain-file", "x");
    auto s = supervisor();
    // Byte order puts "B" (0x42) before "a" (0x61). The plain file under accounts is missing
    // because only folders count as profiles.
    EXPECT_EQ(s.profiles(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST_F(Supervise, LoadWithoutDataSettingUsesTheHomeFolder) {
    // An empty data setting must act like an unset one, not as a relative path.
    for (const std::optional<std::string>& data : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // XDG_DATA_HOME has to be unset, or a value from the machine running the tests could take
        // the place of .local/share under the home folder, which temp() plays here.
        SettingsFor env({{"XDG_DATA_HOME", std::nullopt}});
        auto s = Supervisor::load_from(data, temp(), std::nullopt);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->root, temp() / ".local" / "share" / "tarnwick");
    }
}

TEST(DaemonEnv, SetsTheProfileAndDropsThePortAndKey) {
    const daemon::Environment ours = {{"TARNWICK1_VAULT_KEY", "00ff"},   {"TARNWICK1_PORT", "8080"},
                                      {"TARNWICK1_KEY_PASSPHRASE", "pw"}, {"TARNWICK1_PROFILE", "other"},
                                      {"TARNWICK1_DATA", "/elsewhere"},   {"HOME", "/home/x"},
                                      {"TARNWICK1_SERVE", "1"}};
    // The data root and profile passed in win over inherited values of the same name: "/data"
    // replaces "/elsewhere" and "alice" replaces "other".
    const auto env = daemon_env(ours, "/data", "alice");
    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    // No value means that the name must be absent altogether; present but empty would fail.
    for (const Case& c : std::vector<Case>{{"TARNWICK1_VAULT_KEY", std::nullopt},
                                           {"TARNWICK1_PORT", std::nullopt},
                                           {"TARNWICK1_KEY_PASSPHRASE", "pw"},
                                           {"TARNWICK1_PROFILE", "alice"},
                                           {"TARNWICK1_DATA", "/data"},
                                           {"TARNWICK1_SUPERVISED", "1"},
                                           {"TARNWICK1_SERVE", "1"},
                                           {"HOME", "/home/x"}}) {
        auto it = env.find(c.name);
        if (!c.value) EXPECT_EQ(it, env.end()) << c.name;
        else if (it == env.end()) ADD_FAILURE() << c.name << " missing";
        else EXPECT_EQ(it->second, *c.value) << c.name;
    }
}

TEST_F(Supervise, FreshLogKeepsThePreviousRunBesideIt) {
    struct Case {
        std::optional<std::string> before, older;
    };
    // In the last case the log holds "run two" and t.log.1 holds "run one". Afterwards t.log.1
    // holds "run two" and "run one" is gone, so one earlier run is kept.
    for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt}, {"run one", std::nullopt}, {"run two", "run one"}}) {
        const auto log = temp() / "t.log";
        std::filesystem::remove(log);
        std::filesystem::remove(temp() / "t.log.1");
        if (c.older) testing::spill(temp() / "t.log.1", *c.older);
        if (c.before) testing::spill(log, *c.before);
        auto fd = fresh_log(log);
        ASSERT_TRUE(fd.has_value());
        ASSERT_EQ(::write(*fd, "now", 3), 3);
        // With close-on-exec set, a program started later does not inherit the log's descriptor by
        // accident.
        EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(*fd);
        EXPECT_EQ(testing::slurp(log), "now");
        EXPECT_EQ(testing::slurp(temp() / "t.log.1"), c.before.value_or(c.older.value_or("")));
    }
    // A missing parent folder is not created; the caller gets no descriptor.
    EXPECT_FALSE(fresh_log(temp() / "no-such-folder" / "t.log").has_value());
}

TEST_F(Supervise, LaunchedDaemonGetsItsEnvironmentAndLog) {
    SettingsFor env({{"TARNWICK1_VAULT_KEY", std::string(64, 'a')}, {"TARNWICK1_PORT", "4242"},
                   {"TARNWICK1_KEY_PASSPHRASE", "kept"}, {"TARNWICK1_PROFILE", "someone-else"}});
    auto s = supervisor();
    s.log_daemons = true;
    testing::spill(folder("alice") / "tarnwick.log", "earlier run");
    // start returns once the daemon answers, which is why env.txt can be read next without
    // polling.
    ASSERT_TRUE(s.start("alice")) << "stand-in did not come up";
    const std::string seen = testing::slurp(folder("alice") / "env.txt");
    EXPECT_EQ(seen.find("TARNWICK1_VAULT_KEY="), std::string::npos);
    EXPECT_EQ(seen.find("TARNWICK1_PORT="), std::string::npos);
    // The newline in the searched text pins the end of the value, so a longer value that merely
    // begins with "kept" would not match.
    EXPECT_NE(seen.find("TARNWICK1_KEY_PASSPHRASE=kept\n"), std::string::npos);
    EXPECT_NE(seen.find("TARNWICK1_PROFILE=alice\n"), std::string::npos);
    EXPECT_NE(seen.find("TARNWICK1_SUPERVISED=1\n"), std::string::npos);
    EXPECT_NE(seen.find("TARNWICK1_DATA=" + root().string() + "\n"), std::string::npos);
    EXPECT_EQ(testing::slurp(folder("alice") / "tarnwick.log.1"), "earlier run");
    EXPECT_TRUE(std::filesystem::exists(folder("alice") / "tarnwick.log"));
    s.stop("alice");
    EXPECT_FALSE(s.is_running("alice"));
    EXPECT_TRUE(s.children.empty());
}

TEST_F(Supervise, StartCreatesTheFolderAndSecondLaunchIsRefused) {
    auto s = supervisor();
    // launch does not wait for the daemon to answer. That leaves the gap in which the second
    // launch is refused, and it is why the test polls is_running further down.
    ASSERT_TRUE(s.launch("fresh"));
    EXPECT_TRUE(std::filesystem::is_directory(folder("fresh")));
    // Private, as the daemon makes them: they hold the vault and its keys.
    for (const auto& made : {folder("fresh"), root() / "accounts"})
        EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << made;
    // While its child lives, a second launch starts no second daemon.
    auto again = s.launch("fresh");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "fresh is running but not answering yet");
    EXPECT_EQ(s.children.size(), 1u);
    ASSERT_TRUE(testing::eventually([&] { return s.is_running("fresh"); }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(20)));
    ASSERT_TRUE(s.start("fresh"));
    EXPECT_EQ(s.children.size(), 1u) << "start of an answering profile launches nothing";
    s.stop_all();
    EXPECT_TRUE(s.children.empty());
}

TEST_F(Supervise, DaemonThatEndsWhenItsPipeClosesEndsWithTheSupervisor) {
    {
        // The inner scope ends the Supervisor without any call to stop, so the daemon has only its
        // closed pipe to go by.
        auto s = supervisor();
        ASSERT_TRUE(s.start("alice"));
    }
    // The list of children went with the Supervisor, so the daemon's end is seen from outside,
    // through its control socket.
    EXPECT_TRUE(testing::eventually([&] { return !control::is_live(folder("alice")); }, std::chrono::seconds(30)));
}

TEST_F(Supervise, StopKillsADaemonThatIgnoresSigterm) {
    SettingsFor env({{"STAND_IN_IGNORE_TERM", "1"}});
    auto s = supervisor();
    ASSERT_TRUE(s.start("stubborn"));
    // The pid is read now because stop takes the child off the list.
    const pid_t pid = s.children.front().second.pid();
    const auto began = std::chrono::steady_clock::now();
    s.stop("stubborn");
    // stop gives the daemon time to leave by itself before killing it. The lower bound of nine
    // seconds proves that this wait was not skipped.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(9));
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody
    // has waited for would still be found, so a failure here shows it was reaped as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the child was killed and reaped";
    EXPECT_TRUE(s.children.empty());
}

TEST_F(Supervise, KillTheRestEndsWhatAskingDidNot) {
    SettingsFor env({{"STAND_IN_IGNORE_TERM", "1"}});
    auto s = supervisor();
    ASSERT_TRUE(s.start("a"));
    ASSERT_TRUE(s.start("b"));
    // This only asks and does not wait; both daemons ignore SIGTERM, so they are still there on
    // the next line.
    s.ask_all_to_stop();
    EXPECT_FALSE(s.all_stopped());
    // It must return only after the daemons are gone, since all_stopped is checked straight after.
    s.kill_the_rest();
    EXPECT_TRUE(s.all_stopped());
    EXPECT_FALSE(s.is_running("a"));
}

TEST_F(Supervise, WordsReachEveryChild) {
    auto s = supervisor();
    ASSERT_TRUE(s.start("a"));
    ASSERT_TRUE(s.start("b"));
    s.say_checked_all();
    s.say_restarting_all();
    // The file is read without polling, so both words must have been taken in by the time the
    // calls above return.
    for (const char* name : {"a", "b"}) EXPECT_EQ(testing::slurp(folder(name) / "words.txt"), "checked\nrestarting\n");
    s.stop_all();
}

TEST_F(Supervise, ReplaceStopsADaemonSomeoneElseStarted) {
    make_profile("alice");
    // The test starts this daemon itself, so no Supervisor lists it as a child. replace has just
    // the root and the profile name to find it by.
    testing::Running other({}, {{"TARNWICK1_DATA", root().string()}, {"TARNWICK1_PROFILE", "alice"}}, true,
                           TARNWICK_TRAY_STAND_IN);
    ASSERT_TRUE(testing::eventually([&] { return control::is_live(folder("alice")); }, std::chrono::seconds(30)));
    Supervisor::replace(root(), "alice");
    EXPECT_FALSE(control::is_live(folder("alice")));
    EXPECT_EQ(testing::slurp(folder("alice") / "words.txt"), "restarting\nstop\n");
    // Exit code 0 shows that the daemon left when told to, rather than being ended by a signal.
    EXPECT_EQ(other.wait_exit(), 0);
}

TEST_F(Supervise, ReplaceLeavesADaemonThatNamesNoPid) {
    make_profile("alice");
    // This daemon answers on its socket but gives no pid, and replace must then leave it running.
    testing::Running other({}, {{"TARNWICK1_DATA", root().string()}, {"TARNWICK1_PROFILE", "alice"},
                                {"STAND_IN_NO_PID", "1"}},
                           true, TARNWICK_TRAY_STAND_IN);
    ASSERT_TRUE(testing::eventually([&] { return control::is_live(folder("alice")); }, std::chrono::seconds(30)));
    Supervisor::replace(root(), "alice");
    EXPECT_TRUE(control::is_live(folder("alice")));
    EXPECT_EQ(testing::slurp(folder("alice") / "words.txt"), "") << "nothing was said to it";
}

TEST_F(Supervise, SaveWritesTheCurrentProfileThroughTheLockedWriter) {
    make_profile("alice");
    make_profile("bob");
    ::tarnwick::release::Tray state;
    // An entry the Supervisor does not set itself; it must survive when save writes the active
    // profile.
    state.carried["keep"] = "me";
    ASSERT_TRUE(::tarnwick::release::Tray::save(state, root()));
    auto s = supervisor();
    s.current = "bob";
    s.save();
    const auto saved = ::tarnwick::release::Tray::load(root());
    EXPECT_EQ(saved.active, "bob");
    EXPECT_EQ(saved.carried.at("keep"), "me");
}

}  // namespace supervisor_test
}  // namespace tarnwick::tray
