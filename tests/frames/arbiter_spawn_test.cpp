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
        tarnwick::testing::spill(path, "#!/bin/sh\n" + std::string(body));
        ::chmod(path.c_str(), 0755);
        fs::create_directories(temp.path() / "scripts");
        return path;
    }
    tarnwick::testing::TempFolder temp;
    testing::Lines lines;
};

TEST_F(SpawnedStandIn, ItsErrorStreamIsCopiedToTheEndWithBadBytesReplaced) {
    // Far more than a pipe holds goes to standard error before the one line
    // on standard output: an error reader that stopped early would stall it.
    const fs::path program = stand_in(R"sh(read -r hello
key=$(printf '%s' "$hello" | sed 's/.*"skey":"\([0-9a-f]*\)".*/\1/')
printf 'first\n\377\376second\n' >&2
i=0; while [ $i -lt 3000 ]; do echo "filler line number $i of the error stream" >&2; i=$((i+1)); done
printf '%s\n' "{\"skey\":\"$key\",\"type\":\"log\",\"line\":\"done\",\"frame\":null}"
printf '%s\n' "$*" >&2
cat > /dev/null
)sh");
    auto arbiter = Arbiter::spawn(settings(program));
    ASSERT_TRUE(arbiter) << arbiter.error().message;
    ASSERT_TRUE(lines.wait(3004, 0));
    // The standard output's line comes through the reader, at any point
    // among the error stream's, which keep their order.
    const auto errors = lines.errors();
    EXPECT_NE(std::find(errors.begin(), errors.end(), "arbiter done"), errors.end());
    std::vector<std::string> stream;
    for (const auto& e : errors)
        if (e != "arbiter done") stream.push_back(e);
    ASSERT_EQ(stream.size(), 3003u);
    EXPECT_EQ(stream[0], "arbiter: first");
    EXPECT_EQ(stream[1], "arbiter: \xEF\xBF\xBD\xEF\xBF\xBDsecond");
    EXPECT_EQ(stream[2 + 2999], "arbiter: filler line number 2999 of the error stream");
    const std::string args =
        "arbiter: run --quiet --no-prompt --unstable-worker-options --config " + (temp.path() / "scripts").string() +
        "/deno.json --allow-read --deny-write --allow-net --deny-env --deny-run --deny-ffi --deny-sys --no-remote "
        "--no-npm " + (temp.path() / "scripts" / "arbiter.ts").string();
    EXPECT_EQ(stream.back(), args);
}

TEST_F(SpawnedStandIn, AProgramThatCannotStartFailsTheStart) {
    auto arbiter = Arbiter::spawn(settings(temp.path() / "no-such-deno"));
    ASSERT_FALSE(arbiter);
    EXPECT_EQ(arbiter.error().message,
              "could not start " + (temp.path() / "no-such-deno").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_spawn_test
