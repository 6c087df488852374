// The daemon's arbiter slot: filled once by the first user, emptied by the
// stop with the process ended; and what the arbiter may not read of a
// profile.

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "arbiter_util.hpp"
#include "daemon/frames/frames.hpp"
#include "temp_folder.hpp"

namespace tarnwick::daemon::arbiter_slot_test {
namespace {

namespace fs = std::filesystem;

TEST(ArbiterUnreadable, NamesTheSecretsOfTheProfileAndItsNeighbours) {
    tarnwick::testing::TempFolder temp;
    const fs::path accounts = temp.path() / "accounts";
    fs::create_directories(accounts / "me");
    fs::create_directories(accounts / "other");
    fs::create_directories(accounts / "third");
    const auto paths = arbiter_unreadable(accounts / "me", "/run/credentials/tarnwick");
    std::set<fs::path> got(paths.begin(), paths.end());
    for (const char* name : {"vault.sealed", "vault.key.age", "control.sock", "lan-key.pem"})
        EXPECT_TRUE(got.contains(accounts / "me" / name)) << name;
    EXPECT_TRUE(got.contains(accounts / "other"));
    EXPECT_TRUE(got.contains(accounts / "third"));
    EXPECT_TRUE(got.contains("/run/credentials/tarnwick"));
    EXPECT_FALSE(got.contains(accounts / "me"));  // its own frames live there

    // A profile kept elsewhere has no neighbours; no credentials folder, none named.
    const auto alone = arbiter_unreadable(temp.path() / "solo", std::nullopt);
    for (const auto& p : alone) EXPECT_EQ(p.parent_path(), temp.path() / "solo") << p;
}

TEST(ArbiterSlotTest, StartsOneArbiterAndEndsItAtTheStop) {
    tarnwick::testing::TempFolder temp;
    arbiter::testing::Lines lines;
    int starts = 0;
    const auto settings = [&] {
        ++starts;
        arbiter::Settings s;
        s.env = arbiter::testing::env_of({{"TARNWICK1_DENO", TARNWICK_DENO}, {"TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT}});
        s.environment = {{"PATH", "/usr/bin:/bin"}, {"DENO_DIR", (temp.path() / "deno-dir").string()}};
        s.console = lines.console();
        return s;
    };
    ArbiterSlot slot;
    EXPECT_EQ(slot.pid(), std::nullopt);
    slot.shutdown();  // an empty slot is skipped
    auto first = slot.arbiter(settings);
    ASSERT_TRUE(first) << first.error().message;
    auto again = slot.arbiter(settings);
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(starts, 1);
    const auto pid = slot.pid();
    ASSERT_TRUE(pid);
    first->reset();
    again->reset();

    slot.shutdown();
    EXPECT_EQ(slot.current(), nullptr);
    EXPECT_EQ(slot.pid(), std::nullopt);
    // The last holder has let go: the process is gone and reaped.
    EXPECT_EQ(::kill(*pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tarnwick::daemon::arbiter_slot_test
