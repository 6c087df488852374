// The managed program folder: installs from a server of the test's own
// (signed by Debian's minisign, unpacked by a stand-in bundle), what each
// failure leaves, the link's switch and its `.prev`, the sweep, and the
// program other programs are told to start.

#include "release/managed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "eventually.hpp"
#include "loopback_http.hpp"
#include "release/child.hpp"
#include "release/fetch.hpp"
#include "release_fixture.hpp"
#include "substrate/test_relay.hpp"

namespace tarnwick::release {
namespace {

namespace fs = std::filesystem;
using testing::Bundle;
using testing::LoopbackHttp;
using testing::Signer;
using testing::TempFolderTest;

// Installs, sweeps, checks and locks a managed root in a temporary folder, then looks at what is
// left on disk. An offer is served by the local server and signed by the fixture's key; install
// unpacks it to app/<version> and points run/work at it, with run/work.prev naming the version
// before. Tests read the two links, the entries of app/ and the server's request count to tell
// what happened. Two tests at the end need no root: one for the choice of program to start, one
// for running a child under a time limit.
class ManagedRoot : public TempFolderTest {
protected:
    fs::path root() const { return temp() / "managed"; }
    // Built anew at each call, so whatever one call passes on to the next has gone through the
    // disk.
    Managed managed() const { return Managed::at(root(), "work", server.url("/")); }

    // An offer of `version` whose release file is `bytes`, signed by `by`.
    Available offer(const std::string& version, const std::string& bytes, const Signer& by) {
        // The counter keeps offers of the same version apart: /r/3.0.0-1 and /r/3.0.0-2 can serve
        // different bytes within one test.
        const std::string path = "/r/" + version + "-" + std::to_string(served_++);
        server.put(path, {200, bytes, 0, std::nullopt});
        return Available{version, "", "", server.url(path), by.sign(bytes)};
    }
    Available offer(const std::string& version) { return offer(version, testing::bundle_bytes({version}), signer); }

    std::string link_of(const std::string& suffix) const {
        // With the error code passed, a missing link reads as an empty path instead of throwing,
        // so "" means there is no link.
        std::error_code ec;
        return fs::read_symlink(managed().run(suffix), ec).string();
    }
    std::vector<std::string> app_entries() const {
        std::vector<std::string> names;
        // The listing includes dot names, so a leftover temporary folder shows up. Its order is
        // unspecified, hence the sort.
        for (const auto& e : fs::directory_iterator(root() / "app")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::size_t requests() const { return server.paths().size(); }

    LoopbackHttp server;
    Signer signer{temp() / "signer"};
    int served_ = 0;
};

TEST_F(ManagedRoot, AnInstallUnpacksTheVersionAndSwitchesTheLinkKeepingTheOneBefore) {
    ASSERT_TRUE(managed().install(offer("2.0.0"), signer.key()));
    EXPECT_EQ(link_of(""), "../app/2.0.0");
    EXPECT_EQ(link_of(".prev"), "") << "the first install has no version before it";
    EXPECT_EQ(testing::shell_output(managed().run("").string() + "/usr/bin/tarnwick --version"), "2.0.0\n");
    EXPECT_EQ(testing::slurp(root() / "app" / "2.0.0" / "usr" / "share" / "notes"), "release 2.0.0\n");
    EXPECT_EQ(app_entries(), (std::vector<std::string>{".lock", "2.0.0"})) << "the bundle or its folder was left";

    ASSERT_TRUE(managed().install(offer("2.1.0"), signer.key()));
    EXPECT_EQ(link_of(""), "../app/2.1.0");
    EXPECT_EQ(link_of(".prev"), "../app/2.0.0");

    // A version already unpacked is only switched to: nothing is fetched.
    const std::size_t before = requests();
    // Neither these bytes nor the signature set below could pass an install, so success means that
    // neither was looked at.
    Available again = offer("2.0.0", "not even a bundle", signer);
    again.signature = "never read";
    ASSERT_TRUE(managed().install(again, signer.key()));
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(link_of(""), "../app/2.0.0");
    EXPECT_EQ(link_of(".prev"), "../app/2.1.0");
    // The version the link names already: the link is made again, `.prev` stays.
    ASSERT_TRUE(managed().install(again, signer.key()));
    EXPECT_EQ(link_of(""), "../app/2.0.0");
    // Had the second switch recorded the current version as the one before, `.prev` would now name
    // 2.0.0 and the way back to 2.1.0 would be lost.
    EXPECT_EQ(link_of(".prev"), "../app/2.1.0");
    // symlink_status looks at the link itself; a plain exists would follow it and miss one that
    // dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(managed().run(".new"))));
}

TEST_F(ManagedRoot, AFailedInstallLeavesTheLinkAndNoTemporaryFolder) {
    ASSERT_TRUE(managed().install(offer("2.0.0"), signer.key()));
    Signer stranger(temp() / "stranger");
    const std::string good = testing::bundle_bytes({"3.0.0"});
    struct Case {
        std::string name;
        Available offer;
        std::string error;  // its beginning
    };
    Available cut = offer("3.0.0");
    // Serves the first 40 bytes at the offer's own path while announcing the full length, so the
    // connection ends early. The signature is still that of the whole bundle.
    server.put(cut.url.substr(cut.url.find("/r/")), {200, good.substr(0, 40), 0, good.size()});
    Available off_machine = offer("3.0.0");
    off_machine.url = "http://10.0.0.1/r/3.0.0";
    // The last three rows are signed by the right key, so they pass the signature check and fail
    // only once the bundle is run. In the version row the program prints 3.0.0 "beta" and a tab:
    // the message drops the tab and escapes the quotes. The ELF literal is in two parts because E
    // is a hex digit and would be read into \x7f.
    const Case cases[] = {
        {"signed by another key", offer("3.0.0", good, stranger), "the update's signature does not verify: "},
        {"a bad signature", Available{"3.0.0", "", "", offer("3.0.0").url, "bm90IGEgc2lnbmF0dXJl"}, "signature: "},
        {"cut short", cut, ""},
        {"off the machine", off_machine, "refusing to fetch http://10.0.0.1/r/3.0.0"},
        {"says another version", offer("3.0.0", testing::bundle_bytes({"3.0.0 \"beta\"\t"}), signer),
         "the update says it is \"3.0.0 \\\"beta\\\"\", not 3.0.0"},
        {"does not unpack", offer("3.0.0", testing::bundle_bytes({"3.0.0", "/bin/true", false}), signer),
         "the update would not unpack"},
        {"is no program", offer("3.0.0", "\x7f" "ELF but not really", signer), "could not run "},
    };
    for (const auto& c : cases) {
        const auto got = managed().install(c.offer, signer.key());
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.name << ": " << got.error().message;
        // Checked after every case, so a leftover is blamed on the case that made it.
        EXPECT_EQ(link_of(""), "../app/2.0.0") << c.name;
        EXPECT_EQ(app_entries(), (std::vector<std::string>{".lock", "2.0.0"})) << c.name;
    }
}

TEST_F(ManagedRoot, VersionsThatCouldLeaveTheFolderAreRefusedBeforeAnythingIsFetched) {
    for (const char* version : {"1.2.0/x", ".1.2", "..", "../../etc", "1.2 0", "", "1.2\n", "2.0.0\\x"}) {
        Available bad = offer("2.0.0");
        // Changed after the offer is made, so the address and signature are good and the version
        // alone is at fault.
        bad.version = version;
        const auto got = managed().install(bad, signer.key());
        ASSERT_FALSE(got) << version;
        EXPECT_EQ(got.error().message, std::string("not a version: ") + version);
    }
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(fs::exists(root())) << "a refused version took the lock";
    for (const char* version : {"1.2.0", "1.2.0-rc.1+build7", "v2"}) EXPECT_FALSE(version_refusal(version)) << version;
}

TEST_F(ManagedRoot, ABuildWithoutAKeyOrWithAStrangersKeyInstallsNothing) {
    Signer stranger(temp() / "stranger");
    const auto got = managed().install(offer("2.0.0"), stranger.key());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("the update's signature does not verify")) << got.error().message;
    // The lock file shows that the lock is taken before the signature is judged, whereas a refused
    // version leaves no root at all.
    EXPECT_EQ(app_entries(), std::vector<std::string>{".lock"});
}

TEST_F(ManagedRoot, TheSweepKeepsWhatLinksNameAndTheNewest) {
    for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.10.0", "0.9.0"}) fs::create_directories(root() / "app" / v);
    fs::create_directories(root() / "app" / ".tmp-0011223344556677" / "squashfs-root");
    // Would be the newest by number if dot names counted as versions.
    fs::create_directories(root() / "app" / ".hidden-9.0");
    fs::create_directories(root() / "run");
    fs::create_symlink("../app/1.0.0", root() / "run" / "work");
    fs::create_symlink("../app/1.1.0", root() / "run" / "work.prev");
    // A link of another name protects its version too, although the sweep is run for "work".
    fs::create_symlink("../app/1.2.0", root() / "run" / "other");
    testing::spill(root() / "run" / "1.3.0", "a file names nothing");
    testing::spill(root() / "app" / "notes.txt", "files stay");

    // While another process installs, the sweep touches nothing.
    {
        // flock belongs to the open file, not to the process, so this second descriptor shuts out
        // the sweep as another process would. The sweep must give up at once: waiting would hang
        // the test, since the lock is released only after it returns.
        const int fd = ::open((root() / "app" / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        managed().sweep();
        ::close(fd);
    }
    EXPECT_EQ(app_entries().size(), 10u);

    managed().sweep();
    // Links keep 1.0.0, 1.1.0 and 1.2.0. The newest is 1.10.0, as 10 is more than 3 when compared
    // as numbers; as text 1.3.0 would win. That one goes, because the run/ entry with its name is
    // a plain file.
    EXPECT_EQ(app_entries(), (std::vector<std::string>{".lock", "1.0.0", "1.1.0", "1.10.0", "1.2.0", "notes.txt"}));
    // A root with no run/ keeps its newest version alone.
    fs::remove_all(root() / "run");
    managed().sweep();
    EXPECT_EQ(app_entries(), (std::vector<std::string>{".lock", "1.10.0", "notes.txt"}));
}

TEST_F(ManagedRoot, ACheckRunsWhenDueOrForcedAndKeepsWhatItFound) {
    server.otherwise({200, R"({"version":"99.0","platforms":{"linux-x86_64":{"url":"https://r/x","signature":"s"}}})"});
    const fs::path data = temp() / "data";
    // A check recorded as made just now, so the next is not yet due.
    testing::spill(data / "tray.json", R"({"checked":)" + std::to_string(now_secs().value_or(0)) + "}");
    const auto skipped = managed().check(data, Managed::Force::no);
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(requests(), 0u);
    const auto forced = managed().check(data, Managed::Force::yes);
    ASSERT_TRUE(forced) << forced.error().message;
    EXPECT_TRUE(*forced);
    ASSERT_EQ(requests(), 1u);
    EXPECT_TRUE(server.paths()[0].ends_with("/server")) << server.paths()[0];
    EXPECT_EQ(Tray::load(data).available->version, "99.0");
    server.otherwise({503, "away"});
    // Tests the outer result: the check failed. A check that was skipped is a success holding
    // false, as above.
    EXPECT_FALSE(managed().check(data, Managed::Force::yes));
    EXPECT_EQ(Tray::load(data).available->version, "99.0");
}

TEST_F(ManagedRoot, TheLockWaitsOrSaysItIsHeld) {
    // Two answers in one: the outer result says whether locking worked, the inner one whether the
    // lock was got. A lock held elsewhere is a success with nothing inside.
    auto first = Managed::lock(root(), Managed::Wait::not_at_all);
    ASSERT_TRUE(first && *first);
    const auto second = Managed::lock(root(), Managed::Wait::not_at_all);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "two holders of the root's lock";
    // Needed before the next call, which would otherwise wait for a lock held by its own thread.
    first->reset();
    const auto third = Managed::lock(root(), Managed::Wait::until_free);
    EXPECT_TRUE(third && *third);
    testing::spill(temp() / "file", "");
    EXPECT_FALSE(Managed::lock(temp() / "file", Managed::Wait::until_free));
}

TEST_F(ManagedRoot, TheLinkIsReplacedInOneStep) {
    fs::create_directories(temp() / "links");
    const fs::path link = temp() / "links" / "work";
    // A symlink cannot be created over an existing name, so a stale work.new must not stop the
    // replacement.
    testing::spill(temp() / "links" / "work.new", "a file left by a crash");
    ASSERT_TRUE(managed::replace_link("../app/1.0", link));
    EXPECT_EQ(fs::read_symlink(link), "../app/1.0");
    ASSERT_TRUE(managed::replace_link("../app/2.0", link));
    EXPECT_EQ(fs::read_symlink(link), "../app/2.0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp() / "links" / "work.new")));
    EXPECT_FALSE(managed::replace_link("../app/2.0", temp() / "none" / "work"));
}

TEST(Launcher, TheBundleThenTheManagedLinkThenThisProgram) {
    std::error_code ec;
    const fs::path own = fs::read_symlink("/proc/self/exe", ec);
    struct Case {
        const char* appimage;
        const char* managed;
        fs::path answer;
    };
    // nullptr leaves a variable unset. APPIMAGE wins when it has a value, then the managed root;
    // an empty value counts as unset for both.
    const Case cases[] = {
        {"/opt/Tarnwick.AppImage", "/srv/tarnwick", "/opt/Tarnwick.AppImage"},
        {"", "/srv/tarnwick", "/srv/tarnwick/run/work/usr/bin/tarnwick"},
        {nullptr, "/srv/tarnwick", "/srv/tarnwick/run/work/usr/bin/tarnwick"},
        {nullptr, "", own},
        {nullptr, nullptr, own},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv appimage("APPIMAGE", c.appimage);
        testing::ScopedEnv managed("TARNWICK1_MANAGED", c.managed);
        EXPECT_EQ(launcher("work").value_or("(failed)"), c.answer) << (c.appimage ? c.appimage : "(unset)");
        // from_env looks at the managed root alone, so it has a value in the first row even though
        // the launcher answers with the bundle.
        EXPECT_EQ(Managed::from_env("work").has_value(), c.managed != nullptr && *c.managed != '\0');
    }
}

TEST(Unpacking, ABundleThatHangsIsEndedWithWhatItStarted) {
    testing::TempFolder folder;
    const fs::path script = folder.path() / "hangs";
    testing::spill(script, "#!/bin/sh\nsleep 600 &\necho $! > child.pid\nwait\n");
    fs::permissions(script, fs::perms(0755));
    // Running out of time is reported in the result, not as an error. The script runs in the
    // folder given, which is where child.pid appears.
    const auto ran = run_child(script, {}, folder.path(), Output::discard, std::chrono::milliseconds(300));
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->timed_out);
    EXPECT_FALSE(ran->exited_zero);
    // When the bundle got as far as starting its own child, the limit ended
    // that one too (gone, or a zombie its new parent has yet to reap).
    const std::string pid = testing::slurp(folder.path() / "child.pid");
    if (!pid.empty()) {
        // Drops the newline that echo wrote after the pid: "4711\n" gives /proc/4711/stat.
        const std::string stat = "/proc/" + pid.substr(0, pid.size() - 1) + "/stat";
        // A kill is delivered after its call returns: wait for it to land.
        EXPECT_TRUE(testing::eventually(
            [&] {
                const std::string state = testing::slurp(stat);
                // The state letter follows the command name in brackets, as in "4711 (sleep) Z",
                // and an empty read means the process is gone.
                return state.empty() || state.find(") Z") != std::string::npos;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(10)))
            << testing::slurp(stat);
    }

    const auto said = run_child("/bin/echo", {"1.2.3"}, folder.path(), Output::collect, std::nullopt);
    ASSERT_TRUE(said);
    EXPECT_EQ(said->out, "1.2.3\n");
    EXPECT_TRUE(said->exited_zero);
    // A program that cannot be started is an error, not a run with a bad exit.
    EXPECT_FALSE(run_child(folder.path() / "none", {}, folder.path(), Output::discard, std::nullopt));
}

}  // namespace
}  // namespace tarnwick::release
