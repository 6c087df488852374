// A member removed while both programs run: the owner A removes B, and B's
// own program finds it out from its ordinary exchanges, not only when the
// person asks for a sync. From then on B's list of joined spaces marks the
// copy, new files into it are refused with a sentence, what B had stays on
// its disk, the mark outlives a restart, and taking the spent invitation
// again answers what happened rather than a join.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "eventually.hpp"
#include "folder_snapshot.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::removed_told_program_test {
namespace {

namespace fs = std::filesystem;

// Three ticks of the sync loop, and the patience of a busy machine.
constexpr auto k_ticks = std::chrono::seconds(90) + k_patience;

json parsed(const std::string& text) {
    json out = json::parse(text, nullptr, false);
    return out.is_discarded() ? json::object() : out;
}

class RemovedTold : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    }

    // B's entry of the space in its list of joined spaces; empty when none.
    json joined_entry() {
        const auto [said, status] = owner_ask(b, "GET", "joined");
        if (status != 200) return json::object();
        for (const auto& one : parsed(said).is_array() ? parsed(said) : json::array())
            if (one.is_object() && one.value("address", "") == address) return one;
        return json::object();
    }
    std::uint64_t lapsed_mark() {
        const json status = joined_entry().value("status", json::object());
        return status.is_object() ? status.value("lapsed", std::uint64_t{0}) : 0;
    }
    std::pair<std::string, int> put_file(const std::string& name, const std::string& bytes) {
        return owner_ask(b, "PUT", "spaces/" + address + "/files/" + name, bytes);
    }
};

TEST_F(RemovedTold, FoundAndSaid) {
    const json taken = join_by_invitation(roles::Role::collaborator);
    ASSERT_FALSE(HasFailure()) << logs();
    ASSERT_EQ(taken.value("role", ""), "collaborator") << taken;
    ASSERT_FALSE(taken.contains("again")) << taken;

    // Before the removal B is in: a file of A arrives, a file of B's is
    // taken in, and nothing marks the copy.
    write(owned_folder() / "from-A.txt", "written on A");
    ASSERT_TRUE(eventually([&] { return fs::exists(copy / "from-A.txt"); }, k_ticks)) << logs();
    const auto [put_before, put_before_status] = put_file("from-B.txt", "written on B");
    ASSERT_EQ(put_before_status, 200) << put_before << logs();
    EXPECT_EQ(lapsed_mark(), 0u);

    // A removes B. B is not told; a change of its own makes its next tick
    // exchange, as any change would (a quiet copy waits longer, but its
    // exchange comes all the same). No sync is asked for.
    const auto [removed, removed_status] =
        owner_post(a, "spaces/" + address + "/members", json{{"did", b.person}, {"member", false}}.dump());
    ASSERT_EQ(removed_status, 200) << removed << logs();
    write(copy / "later.txt", "written on B once removed");
    ASSERT_TRUE(eventually([&] { return lapsed_mark() != 0; }, k_ticks, std::chrono::milliseconds(500)))
        << joined_entry().dump() << logs();
    std::cout << "[removed told] B's status once removed: " << joined_entry().value("status", json()).dump() << "\n";

    // New files are refused with the sentence; none is written.
    const auto [refused, refused_status] = put_file("new.txt", "never kept");
    EXPECT_EQ(refused_status, 403) << refused;
    EXPECT_EQ(refused, "You were removed from " + joined_entry().value("name", "") +
                           ": new files are not taken into it. What you had stays on this computer.");
    EXPECT_FALSE(fs::exists(copy / "new.txt"));

    // What B had stays, byte for byte.
    const Snapshot kept = snapshot(copy);
    EXPECT_EQ(kept.count("from-A.txt") ? kept.at("from-A.txt") : "", hash_of("written on A"));
    EXPECT_EQ(kept.count("from-B.txt") ? kept.at("from-B.txt") : "", hash_of("written on B"));
    EXPECT_EQ(kept.count("later.txt") ? kept.at("later.txt") : "", hash_of("written on B once removed"));

    // The spent invitation taken again joins nothing, and says so.
    const auto [again, again_status] = owner_post(b, "join", json{{"link", link}}.dump());
    ASSERT_EQ(again_status, 200) << again;
    const json second = parsed(again);
    EXPECT_EQ(second.value("again", false), true) << second;
    EXPECT_EQ(second.value("removed", false), true) << second;
    EXPECT_FALSE(second.contains("address")) << second;
    EXPECT_NE(lapsed_mark(), 0u);

    // The mark is kept across a restart, before any exchange.
    const std::uint64_t mark = lapsed_mark();
    stop(b);
    owner_tokens.clear();
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    EXPECT_EQ(lapsed_mark(), mark) << joined_entry().dump();
    EXPECT_EQ(put_file("new.txt", "never kept").second, 403);
    EXPECT_TRUE(fs::exists(copy / "from-B.txt"));
}

// Taking the same invitation twice while still a member: the second take
// reads as taken before, the space still joined, nothing marked removed.
TEST_F(RemovedTold, TakenTwice) {
    const json taken = join_by_invitation(roles::Role::viewer);
    ASSERT_FALSE(HasFailure()) << logs();
    ASSERT_EQ(taken.value("address", ""), address) << taken;
    const auto [again, again_status] = owner_post(b, "join", json{{"link", link}}.dump());
    ASSERT_EQ(again_status, 200) << again;
    const json second = parsed(again);
    EXPECT_EQ(second.value("again", false), true) << second;
    EXPECT_FALSE(second.contains("removed")) << second;
    EXPECT_EQ(second.value("address", ""), address) << second;
}

}  // namespace
}  // namespace tarnwick::testing::removed_told_program_test
