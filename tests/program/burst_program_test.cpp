// A device that changes many files in a few minutes, each change synced at
// once, keeps its sign-ins at the other door few: every exchange of the
// burst lands, and none is refused for too many sign-ins. The space is one
// its owner serves, published openly, so the copy reaches the owner's door
// first by the envelope way of its published record, where a race signs in.
// (Test names stay short: the data roots hold a control socket, whose path
// has a length limit.)

#include <gtest/gtest.h>

#include <fstream>

#include "push_daemons.hpp"
#include "space_log.hpp"

namespace tarnwick::testing::burst_program_test {
namespace {

class Burst : public PushDaemons {
protected:
    void SetUp() override {
        PushDaemons::SetUp();
        if (!has_curl()) GTEST_SKIP() << "curl is not installed";
    }
};

TEST_F(Burst, EveryExchangeLands) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(run(a));
    ASSERT_NO_FATAL_FAILURE(run(b));
    const std::string owner = owner_token(b);
    ASSERT_FALSE(owner.empty()) << b.running->out();
    ASSERT_TRUE(wait_logged(a_space(), "publish/files/", "open")) << a.running->err();

    // More exchanges than one peer may hold live sign-ins for at a door in
    // its five-minute window (64), each asked for at once after its write,
    // while B's own follow-ups of the same writes run beside them.
    constexpr int k_writes = 80;
    std::filesystem::create_directories(copy / "burst");
    for (int i = 0; i < k_writes; ++i) {
        const std::string name = "burst/note-" + std::to_string(i) + ".txt";
        std::ofstream(copy / name) << "note " << i;
        const std::string synced = sync_now(b, owner);
        ASSERT_TRUE(synced.ends_with(" 200")) << "exchange " << i << ": " << synced.substr(0, 300) << "\n"
                                              << b.running->err();
    }
    // Each exchange sent its file: A's folder of the space comes to hold
    // them all (A places what its door took on a thread of its own).
    const std::filesystem::path at_a = a_space();
    ASSERT_FALSE(at_a.empty());
    const auto missing = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < k_writes; ++i) {
            const std::string name = "burst/note-" + std::to_string(i) + ".txt";
            if (slurp(at_a / name) != "note " + std::to_string(i)) out.push_back(name);
        }
        return out;
    };
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (!missing().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(missing(), std::vector<std::string>{}) << a.running->err() << b.running->err();
    EXPECT_EQ(b.running->err().find("too many sign-ins"), std::string::npos) << b.running->err();
    EXPECT_EQ(a.running->err().find("too many sign-ins"), std::string::npos) << a.running->err();
    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::burst_program_test
