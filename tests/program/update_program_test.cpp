// `tarnwick update` on a managed root of the test's own, against an update
// server on loopback that offers a release signed with Debian's minisign:
// the command's lines, the switch of the profile's link, and what the
// running version keeps when an install fails or the machine loses power
// in the middle of one (system calls cut short by strace's fault injection).
// The release is a stand-in bundle (a shell script, see release_fixture.hpp):
// a bundle runtime cannot be installed on the test machines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "eventually.hpp"
#include "managed_root.hpp"
#include "shell.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::testing::update_program_test {
namespace {

namespace fs = std::filesystem;

class UpdateProgram : public ManagedRootTest {
protected:
    UpdateProgram() : ManagedRootTest("7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a") {}

    Ran update(const std::vector<std::string>& words = {"update"}, bool keyed = true) const {
        return run(words, managed_env(keyed));
    }
    // The command under strace, which kills it at the system call `inject` names.
    Ran update_cut(const std::vector<std::string>& strace_words) const {
        std::vector<std::string> words{"-qq", "-o", "/dev/null"};
        words.insert(words.end(), strace_words.begin(), strace_words.end());
        words.insert(words.end(), {"--", TARNWICK_PROGRAM, "update"});
        return run(words, managed_env(), "/usr/bin/strace");
    }
    // No process is left working inside the root (a bundle whose parent was killed).
    bool nobody_inside() const {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::error_code ec;
            const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
            if (!ec && cwd.string().starts_with(root().string())) return false;
        }
        return true;
    }
};

TEST_F(UpdateProgram, ChecksThenInstallsFlushingTheTreeBeforeTheLinkMoves) {
    // A build without a key of its own installs nothing.
    const Ran unkeyed = update({"update"}, false);
    EXPECT_EQ(unkeyed.status, 1);
    EXPECT_EQ(unkeyed.err, "Error: this build carries no key to check updates with\n");
    EXPECT_FALSE(fs::exists(root() / "app" / k_offered));

    const Ran check = update({"update", "--check"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, std::string("available ") + k_offered + "\n");
    EXPECT_FALSE(fs::exists(root() / "app" / k_offered));
    EXPECT_NE(slurp(temp() / "tray.json").find("\"notes\": \"faster\""), std::string::npos);

    const fs::path log = temp() / "install.strace";
    const Ran installed = run({"-f", "-y", "-qq", "-e", "trace=fsync,rename", "-o", log.string(), "--",
                               TARNWICK_PROGRAM, "update"},
                              managed_env(), "/usr/bin/strace");
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, std::string("installed ") + k_offered + "\n");
    EXPECT_EQ(link(), std::string("../app/") + k_offered);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(root() / "run" / "default.prev", ec), std::string("../app/") + k_version);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(through_link(), std::string(k_offered) + "\n");
    EXPECT_EQ(slurp(old_path()), old_program);

    // The tree's files and folders reached the disk before its rename, app/
    // after it, and run/ after the link's rename.
    std::vector<std::string> lines;
    {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const std::string app = fs::canonical(root() / "app").string();
    const std::string run_folder = fs::canonical(root() / "run").string();
    const auto first = [&](const std::function<bool(const std::string&)>& is) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (is(lines[i])) return static_cast<std::ptrdiff_t>(i);
        return -1;
    };
    const auto tree_moved = first([&](const std::string& l) {
        return l.find("rename(") != std::string::npos && l.find("\"" + app + "/" + k_offered + "\"") != std::string::npos;
    });
    const auto link_moved = first([&](const std::string& l) {
        return l.find("rename(") != std::string::npos && l.find("\"" + run_folder + "/default\")") != std::string::npos;
    });
    ASSERT_GE(tree_moved, 0) << slurp(log);
    ASSERT_GT(link_moved, tree_moved) << slurp(log);
    const std::string tree = lines[static_cast<std::size_t>(tree_moved)];
    const std::string unpacked = tree.substr(tree.find("rename(\"") + 8, tree.find("\", \"") - tree.find("rename(\"") - 8);
    for (const auto& e : fs::recursive_directory_iterator(root() / "app" / k_offered)) {
        const std::string was = unpacked + e.path().string().substr((root() / "app" / k_offered).string().size());
        const auto flushed = first([&](const std::string& l) { return l.find("fsync(") != std::string::npos && l.find("<" + was + ">") != std::string::npos; });
        EXPECT_GE(flushed, 0) << was << " was never flushed";
        EXPECT_LT(flushed, tree_moved) << was;
    }
    const auto app_flushed = first([&](const std::string& l) { return l.find("fsync(") != std::string::npos && l.find("<" + app + ">") != std::string::npos; });
    EXPECT_GT(app_flushed, tree_moved);
    EXPECT_LT(app_flushed, link_moved);
    std::ptrdiff_t run_flushed = -1;
    for (std::size_t i = static_cast<std::size_t>(link_moved); i < lines.size(); ++i)
        if (lines[i].find("fsync(") != std::string::npos && lines[i].find("<" + run_folder + ">") != std::string::npos)
            run_flushed = static_cast<std::ptrdiff_t>(i);
    EXPECT_GT(run_flushed, link_moved) << "run/ was not flushed after the link moved";

    // Nothing newer on offer now: the server has nothing, and says 204.
    server.otherwise({204, ""});
    const Ran current = update();
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(current.out, std::string("current ") + k_version + "\n");
}

TEST_F(UpdateProgram, FailedInstallsLeaveTheRunningVersionAsItWas) {
    auto daemon = start_managed();
    ASSERT_TRUE(daemon);
    const pid_t pid = daemon->pid();
    ASSERT_EQ(healthz(), "ok 200");
    const std::string good = bundle_bytes({k_offered, TARNWICK_PROGRAM});
    Signer stranger(temp() / "stranger");
    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string error;  // the beginning of the command's error line
    };
    const Case cases[] = {
        {"a bad signature", [&] { offer(good, stranger.sign(good)); }, "Error: the update's signature does not verify: "},
        {"a truncated download", [&] { offer(good, std::nullopt, 0, good.size() + 100); }, "Error: "},
        {"a bundle that says another version",
         [&] { offer(bundle_bytes({"1.1.9", TARNWICK_PROGRAM})); },
         "Error: the update says it is \"1.1.9\", not 1.2.0"},
        {"an oversized release", [&] { offer("", "c2ln", std::size_t(256) << 20 | 1); }, "Error: the update is larger than allowed"},
    };
    for (const auto& c : cases) {
        c.serve();
        const Ran ran = update();
        EXPECT_EQ(ran.status, 1) << c.name << ": " << ran.out;
        EXPECT_TRUE(ran.err.starts_with(c.error)) << c.name << ": " << ran.err;
        EXPECT_EQ(link(), std::string("../app/") + k_version) << c.name;
        EXPECT_EQ(slurp(old_path()), old_program) << c.name;
        EXPECT_FALSE(fs::exists(root() / "app" / k_offered)) << c.name;
        EXPECT_EQ(::kill(pid, 0), 0) << c.name;
        EXPECT_EQ(healthz(), "ok 200") << c.name;
        EXPECT_EQ(through_link(), std::string(k_version) + "\n") << c.name;
    }
    stop_managed(*daemon);
    // A crash's leftover is swept by the next start.
    fs::create_directories(root() / "app" / ".tmp-00112233aabbccdd" / "squashfs-root");
    daemon = start_managed();
    EXPECT_TRUE(temporaries().empty());
    EXPECT_TRUE(fs::exists(old_path()));
    stop_managed(*daemon);
}

TEST_F(UpdateProgram, APowerCutAnywhereInAnInstallLeavesTheOldVersionStarting) {
    struct Case {
        std::string where;
        std::vector<std::string> strace;
    };
    // The command's main thread alone is traced, so its first wait is for
    // the bundle and its second for the new program's version.
    const Case cases[] = {
        {"the bundle's start", {"-e", "trace=wait4", "-e", "inject=wait4:signal=KILL:when=1"}},
        {"the new program's version run", {"-e", "trace=wait4", "-e", "inject=wait4:signal=KILL:when=2"}},
        // Its third rename, once the salt is kept: tray.json's, the bundle
        // file's, then the tree's (strace follows a rename's source path
        // alone, and the tree's lies in a folder of a random name).
        {"the tree's rename", {"-e", "trace=rename", "-e", "inject=rename:signal=KILL:when=3"}},
        // (By the new link's name: strace resolves a path that is a link.)
        {"the link's rename",
         {"-P", (root() / "run" / "default.new").string(), "-e", "trace=rename", "-e", "inject=rename:signal=KILL"}},
    };
    for (const auto& c : cases) {
        const auto before = temporaries();
        const Ran cut = update_cut(c.strace);
        EXPECT_NE(cut.status, 0) << c.where << ": " << cut.out << cut.err;
        EXPECT_EQ(cut.out, "") << c.where;
        ASSERT_TRUE(eventually([&] { return nobody_inside(); }, k_patience)) << c.where;
        EXPECT_EQ(link(), std::string("../app/") + k_version) << c.where;
        EXPECT_EQ(through_link(), std::string(k_version) + "\n") << c.where;
        EXPECT_EQ(slurp(old_path()), old_program) << c.where;
        if (c.where == "the tree's rename") {
            // Cut with the tree whole and unpacked beside the bundle, not yet moved.
            EXPECT_FALSE(fs::exists(root() / "app" / k_offered)) << "the cut came after the tree's rename";
            const auto now = temporaries();
            ASSERT_EQ(now.size(), before.size() + 1);
            for (const auto& name : now) {
                if (std::find(before.begin(), before.end(), name) != before.end()) continue;
                EXPECT_EQ(slurp(root() / "app" / name / "squashfs-root" / "usr" / "share" / "notes"),
                          std::string("release ") + k_offered + "\n");
            }
        }
    }
    EXPECT_FALSE(temporaries().empty()) << "no cut left an install's folder: the cuts came too late";
    auto daemon = start_managed();
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(link(), std::string("../app/") + k_version);
    stop_managed(*daemon);
    // The install runs whole afterwards.
    const Ran installed = update();
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(through_link(), std::string(k_offered) + "\n");
}

}  // namespace
}  // namespace tarnwick::testing::update_program_test
