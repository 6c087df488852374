// Two real programs joined by the road a person takes: A mints a link to
// its space through the owner API, B takes it through its own. Nothing is
// written into either profile by the test but the public profile switched
// on while stopped; from there on the programs keep the space level.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "folder_snapshot.hpp"
#include "listed_rows.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::join_by_link_program_test {
namespace {

namespace fs = std::filesystem;
using LinkClock = std::chrono::steady_clock;
using LinkSaid = std::pair<std::string, int>;

// Three ticks of the sync loop, then patience for a slow machine.
constexpr auto k_link_ticks = std::chrono::seconds(90);

class ByLink : public TwoDaemons {
protected:
    // Waits until both folders hold the same files with the same bytes and
    // hold `wanted`; A's last snapshot is left in `last`.
    bool level(const Snapshot& wanted, Snapshot& last) {
        const auto until = LinkClock::now() + k_link_ticks + k_patience;
        while (LinkClock::now() < until) {
            last = snapshot(owned);
            if (last == snapshot(copy) && std::includes(last.begin(), last.end(), wanted.begin(), wanted.end()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // A table's rows as one door lists them: each key with its value.
    using Rows = ListedRows;
    Rows rows_at(const Side& at, const std::string& token) {
        const auto [status, body] = ask(at, "KV.LIST t/notes/ s:" + token);
        return listed_rows(status, body);
    }
    // Waits until both doors list the same rows and those hold `wanted`.
    bool rows_level(const Rows& wanted, Rows& on_a, Rows& on_b) {
        const auto until = LinkClock::now() + k_link_ticks + k_patience;
        while (LinkClock::now() < until) {
            on_a = rows_at(a, at_a);
            on_b = rows_at(b, at_b);
            if (on_a == on_b && std::includes(on_a.begin(), on_a.end(), wanted.begin(), wanted.end())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // Signs both persons in at their own doors, once each lets them in.
    void sign_both_in() {
        at_a = signed_in_once_let(a, a, k_link_ticks + k_patience);
        at_b = signed_in_once_let(b, b, k_link_ticks + k_patience);
        ASSERT_FALSE(at_a.empty()) << logs();
        ASSERT_FALSE(at_b.empty()) << "B's copy never let B in" << logs();
    }
    std::size_t spaces_on_b() const { return space::every(b.folder(), Env::system()).size(); }

    fs::path owned;  // A's folder of the space
    std::string at_a, at_b;
};

TEST_F(ByLink, TakenOnce) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    const json taken = join_by_invitation();
    ASSERT_FALSE(HasFailure()) << logs();
    EXPECT_EQ(taken.value("address", ""), address) << taken;
    EXPECT_EQ(taken.value("from", ""), a.person) << taken;
    EXPECT_EQ(taken.value("role", ""), "collaborator") << taken;
    owned = owned_folder();
    ASSERT_FALSE(owned.empty());
    peer::run_on(client.io);

    // A's roster names B with the role the link offered.
    const auto [members, members_status] = owner_ask(a, "GET", "spaces/" + address + "/members");
    ASSERT_EQ(members_status, 200) << members;
    EXPECT_NE(members.find(R"({"did":")" + b.person + R"(","role":"collaborator")"), std::string::npos) << members;

    // Files and rows written on either side are on both, byte for byte.
    write(owned / "from a.txt", "written by A");
    write(copy / "b" / "from b.bin", std::string(9'000, 'b'));
    Snapshot seen;
    const Snapshot files = {{"from a.txt", hash_of("written by A")}, {"b/from b.bin", hash_of(std::string(9'000, 'b'))}};
    ASSERT_TRUE(level(files, seen)) << "A: " << json(seen).dump() << "\nB: " << json(snapshot(copy)).dump() << logs();
    ASSERT_NO_FATAL_FAILURE(sign_both_in());
    ASSERT_EQ(ask(a, "KV.PUT t/notes/from-a s:" + at_a, R"({"by":"A"})").first, 200) << logs();
    ASSERT_EQ(ask(b, "KV.PUT t/notes/from-b s:" + at_b, R"({"by":"B"})").first, 200) << logs();
    Rows on_a, on_b;
    const Rows rows = {{"t/notes/from-a", R"({"by":"A"})"}, {"t/notes/from-b", R"({"by":"B"})"}};
    ASSERT_TRUE(rows_level(rows, on_a, on_b)) << json(on_a).dump() << "\n" << json(on_b).dump() << logs();

    // A second take of the same link answers from memory, said as taken
    // before, and joins nothing new; a code A never minted is refused,
    // joining nothing.
    const std::size_t kept = spaces_on_b();
    const auto [again, again_status] = owner_post(b, "join", json{{"link", link}}.dump());
    ASSERT_EQ(again_status, 200) << again << logs();
    json remembered = json::parse(again, nullptr, false);
    EXPECT_EQ(remembered.value("again", false), true) << again;
    remembered.erase("again");
    EXPECT_EQ(remembered, taken);
    const std::string unminted = link.substr(0, link.rfind('+') + 1) + std::string(24, 'f');
    ASSERT_NE(unminted, link);
    EXPECT_EQ(owner_post(b, "join", json{{"link", unminted}}.dump()), LinkSaid("this space takes no invitations", 400));
    EXPECT_EQ(spaces_on_b(), kept);
    EXPECT_EQ(copy_on(b), copy);

    // B restarted keeps its copy level with A, old and new alike.
    stop(b);
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    EXPECT_EQ(copy_on(b), copy);
    write(owned / "after restart.txt", "A again");
    write(copy / "b" / "after restart.txt", "B again");
    Snapshot all = files;
    all["after restart.txt"] = hash_of("A again");
    all["b/after restart.txt"] = hash_of("B again");
    ASSERT_TRUE(level(all, seen)) << "A: " << json(seen).dump() << "\nB: " << json(snapshot(copy)).dump() << logs();
    at_b = signed_in_once_let(b, b, k_link_ticks + k_patience);
    ASSERT_FALSE(at_b.empty()) << logs();
    ASSERT_EQ(ask(b, "KV.PUT t/notes/after-restart s:" + at_b, R"({"by":"B"})").first, 200) << logs();
    Rows more = rows;
    more["t/notes/after-restart"] = R"({"by":"B"})";
    ASSERT_TRUE(rows_level(more, on_a, on_b)) << json(on_a).dump() << "\n" << json(on_b).dump() << logs();
    EXPECT_EQ(spaces_on_b(), kept);

    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::join_by_link_program_test
