// A real program killed with SIGKILL in the middle of putting a whole space
// back: started again, the safety snapshot the restore took first puts the
// space back as it was before, byte for byte. The restore is held at a
// known point by a named pipe where one of the snapshot's files was: it
// waits to read it (to compare its bytes) with the files before it in the
// list already written, and the test kills it while it waits.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "backup/backups.hpp"
#include "folder_snapshot.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::restore_kill_program_test {
namespace {

namespace fs = std::filesystem;

constexpr int k_files = 300;

template <class Done>
bool until(Done done) {
    const auto end = std::chrono::steady_clock::now() + k_patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether someone has the pipe open for reading: only then does a writer's
// open without waiting succeed.
bool read_from(const fs::path& pipe) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class KilledRestore : public ProgramTest {
protected:
    KilledRestore() : ProgramTest("4646464646464646464646464646464646464646464646464646464646464646") {}
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0 || std::system("cmp --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "curl and cmp are installed by scripts/setup";
    }
    std::string api(const std::string& base, const std::string& token, const std::string& path,
                    const std::string& body = {}) {
        std::string args = "-X POST -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        return curl(args + " '" + base + "/owner/api/" + path + "'");
    }
    fs::path home_folder() const {
        for (const auto& [found, record] : space::all(folder(), Env::system()))
            if (record.home) return found;
        return {};
    }
    void lay_out(const fs::path& space, const std::string& tag) const {
        for (int i = 0; i < k_files; ++i) {
            write(space / "a" / ("f" + std::to_string(i)), tag + " a " + std::to_string(i));
            write(space / "z" / ("f" + std::to_string(i)), tag + " z " + std::to_string(i));
        }
        write(space / "m" / "pause", tag + " pause");
        write(space / "big.bin", std::string(8u << 20, tag[0]));
    }
};

TEST_F(KilledRestore, SafetyPutsBack) {
    auto daemon = start();
    std::string base = web_base(*daemon);
    ASSERT_FALSE(base.empty()) << daemon->out();
    std::string token = owner_token(base, env());
    ASSERT_FALSE(token.empty());
    const std::string home = home_address();
    const fs::path space = home_folder();
    ASSERT_FALSE(space.empty());

    lay_out(space, "kept");
    const std::string taken = api(base, token, "backups/take", R"({"kind":"space","of":")" + home + R"("})");
    ASSERT_TRUE(taken.ends_with(" 200")) << taken;
    const std::string kept_id = json::parse(taken.substr(0, taken.rfind(' ')))["id"];

    // The state before the restore, copied aside, with the pipe in place of
    // one of the snapshot's files.
    lay_out(space, "now");
    write(space / "added" / "one.txt", "added");
    fs::remove(space / "m" / "pause");
    const fs::path before = temp() / "before";
    ASSERT_EQ(std::system(("cp -a '" + space.string() + "' '" + before.string() + "'").c_str()), 0);
    ASSERT_EQ(::mkfifo((space / "m" / "pause").c_str(), 0600), 0);

    std::string answer;
    std::thread restoring([&] { answer = api(base, token, "backups/" + kept_id + "/restore"); });
    // The daemon's own scan of the space may have listed the pause file
    // before the pipe took its place and wait at the pipe too: each look lets
    // whoever waits there go on, and only a reader seen after the restore
    // wrote the files before the pipe is the restore.
    const bool held = until([&] {
        const bool reading = read_from(space / "m" / "pause");
        return reading && slurp(space / "a" / "f0") == "kept a 0";
    });
    daemon->signal(SIGKILL);
    EXPECT_EQ(daemon->wait_exit(), -1);
    restoring.join();
    ASSERT_TRUE(held) << daemon->err();
    EXPECT_FALSE(answer.ends_with(" 200")) << answer;
    // Killed in the middle: the files before the pipe came back, those after did not.
    EXPECT_EQ(slurp(space / "a" / "f0"), "kept a 0");
    EXPECT_EQ(slurp(space / "z" / "f0"), "now z 0");
    EXPECT_TRUE(fs::exists(space / "added" / "one.txt"));

    // Started again: the newest safety snapshot puts back the state before.
    fs::remove(space / "m" / "pause");
    daemon = start();
    base = web_base(*daemon);
    ASSERT_FALSE(base.empty()) << daemon->out();
    token = owner_token(base, env());
    std::string safety;
    for (const auto& s : backup::Backups(folder() / "backups").list())
        if (s.automatic && s.label == "before putting back the space") {
            safety = s.id;
            break;
        }
    ASSERT_FALSE(safety.empty());
    const std::string back = api(base, token, "backups/" + safety + "/restore");
    EXPECT_TRUE(back.ends_with(" 200")) << back << daemon->err();
    stop(*daemon);

    const Snapshot now = snapshot(space);
    const Snapshot then = snapshot(before);
    ASSERT_EQ(now.size(), then.size());
    ASSERT_EQ(then.size(), 2u * k_files + 2);  // the two folders, big.bin and the added file
    for (const auto& [path, hash] : then) {
        ASSERT_TRUE(now.contains(path)) << path;
        EXPECT_EQ(std::system(("cmp -s '" + (before / path).string() + "' '" + (space / path).string() + "'").c_str()),
                  0)
            << path;
    }
}

}  // namespace
}  // namespace tarnwick::testing::restore_kill_program_test
