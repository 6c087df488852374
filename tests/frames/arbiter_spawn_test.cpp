// Spawn mode with a stand-in for Deno: the error stream copied to its end
// with bad bytes shown as U+FFFD, the command line the program is given,
// and a program that cannot be started.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "arbiter_util.hpp"
#include "frames/arbiter.hpp"
#include "temp_folder.hpp"

namespace tarnwick::arbiter::arbiter_spawn_test {
namespace {

namespace fs = std::filesystem;

class SpawnedStandIn : public ::testing::Test {
protected:
    Settings settings(const fs::path& program) {
        Settings s;
        s.env = testing::env_of({{"TARNWICK1_DENO", program.string()},
                                 {"TARNWICK1_ARBITER", (temp.path() / "scripts" / "arbiter.ts").string()}});
        s.environment = {{"PATH", "/usr/bin:/bin"}};
        s.console = lines.console();
        return s;
    }
    fs::path stand_in(std::string_view body) {
        const fs::path path = temp.path() / "deno";
        tarnwick::testing::spill(path, "#!/usr/bin/python3\n" + std::string(body));
        ::chmod(path.c_str(), 0755);
        fs::create_directories(temp.path() / "scripts");
        return path;
    }
    tarnwick::testing::TempFolder temp;
    testing::Lines lines;
};

TEST_F(SpawnedStandIn, ItsErrorStreamIsCopiedToTheEndWithBadBytesReplaced) {
    // Far more than a pipe holds goes to standard error before the one line
    // on the channel: an error reader that stopped early would stall it.
    // What the program prints on standard output is a frame's log line,
    // its escape sequences shown; standard input holds nothing.
    const fs::path program = stand_in(R"py(
import json, socket, sys
channel = socket.socket(socket.AF_UNIX)
channel.connect(sys.argv[-1])
lines = channel.makefile("rwb")
key = json.loads(lines.readline())["skey"]
err = sys.stderr.buffer
err.write(b"first\n\xff\xfesecond\n")
for i in range(3000):
    err.write(b"filler line number %d of the error stream\n" % i)
err.flush()
sys.stdout.write('{"skey":"%s","type":"log","line":"forged","frame":null}\n' % key)
sys.stdout.write("\x1b[2K\x1b]0;title\x07printed\n")
sys.stdout.flush()
said = "input holds nothing" if sys.stdin.read() == "" else "input holds something"
lines.write(json.dumps({"skey": key, "type": "log", "line": said, "frame": None}).encode() + b"\n")
lines.flush()
err.write((" ".join(sys.argv[1:]) + "\n").encode())
err.flush()
lines.read()
)py");
    auto arbiter = Arbiter::spawn(settings(program));
    ASSERT_TRUE(arbiter) << arbiter.error().message;
    ASSERT_TRUE(lines.wait(3004, 2));
    // The channel's line comes through the reader, at any point among the
    // error stream's, which keep their order.
    const auto errors = lines.errors();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "arbiter input holds nothing"), errors.end());
    std::vector<std::string> stream;
    for (const auto& e : errors)
        if (e != "arbiter input holds nothing") stream.push_back(e);
    ASSERT_EQ(stream.size(), 3003u);
    EXPECT_EQ(stream[0], "arbiter: first");
    EXPECT_EQ(stream[1], "arbiter: \xEF\xBF\xBD\xEF\xBF\xBDsecond");
    EXPECT_EQ(stream[2 + 2999], "arbiter: filler line number 2999 of the error stream");
    const std::string channel = stream.back().substr(stream.back().rfind(' ') + 1);
    EXPECT_TRUE(channel.ends_with("/channel")) << stream.back();
    const std::string args =
        "arbiter: run --quiet --no-prompt --unstable-worker-options --v8-flags=--max-old-space-size=512 --config " +
        (temp.path() / "scripts").string() +
        "/deno.json --allow-read --allow-write=" + channel + " --allow-net --deny-env --deny-run --deny-ffi " +
        "--deny-sys --no-remote --no-npm " + (temp.path() / "scripts" / "arbiter.ts").string() + " " + channel;
    EXPECT_EQ(stream.back(), args);
    EXPECT_FALSE(fs::exists(channel)) << "the channel's path went once it was taken";
    // A line shaped as the channel's, printed with the channel's own key,
    // is only a log line; escape sequences are shown, not obeyed.
    const auto logs = lines.logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(logs[0].starts_with("frame log: {\"skey\":\"")) << logs[0];
    EXPECT_TRUE(logs[0].ends_with("\"type\":\"log\",\"line\":\"forged\",\"frame\":null}")) << logs[0];
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "arbiter forged"), 0);
    EXPECT_EQ(logs[1], "frame log: \\x1b[2K\\x1b]0;title\\x07printed");
}

TEST_F(SpawnedStandIn, AProgramThatCannotStartFailsTheStart) {
    auto arbiter = Arbiter::spawn(settings(temp.path() / "no-such-deno"));
    ASSERT_FALSE(arbiter);
    EXPECT_EQ(arbiter.error().message,
              "could not start " + (temp.path() / "no-such-deno").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_spawn_test
