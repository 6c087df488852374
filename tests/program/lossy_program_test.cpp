// Two real programs keeping one space level across a poor link: each in a
// network namespace of its own, on a wire that delays datagrams and drops
// some of them. Files made, changed, renamed and deleted on both sides end
// level with no step by hand but the first exchange asked at once, and the
// copy's account of its exchanges (`via`, `ways`, `error`) tells which way
// was used, when the owner could not be reached and that it was again. A
// door the copy cannot reach at all is still used through the connection
// the owner opened to the copy's door and offered back.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "folder_snapshot.hpp"
#include "lossy_daemons.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::lossy_program_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Three ticks of the sync loop, then patience for a slow machine and a
// poor link.
constexpr auto k_three_ticks = std::chrono::seconds(90);

class LossyProgram : public LossyDaemons {
protected:
    // Waits until both folders hold the same files with the same bytes and
    // `wanted` holds of them; the last snapshot of A's folder, and whether
    // it came.
    bool level(const Snapshot& wanted, Snapshot& last) {
        const auto until = Clock::now() + k_three_ticks + k_patience;
        while (Clock::now() < until) {
            last = snapshot(owned);
            if (last == snapshot(copy) && last == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    std::string shown(const Snapshot& on_a) const {
        return "A: " + json(on_a).dump() + "\nB: " + json(snapshot(copy)).dump() + logs();
    }
    // B's first exchange, asked at once. Over a lossy wire a handshake can
    // outlast the door's wait (a busy machine makes that likelier), so a
    // "no answer" is asked again while the loop's own ticks would still come.
    std::string first_exchange(const std::string& owner_b) {
        std::string answer = sync_now(b, owner_b);
        for (const auto until = Clock::now() + k_three_ticks + k_patience;
             answer.find("no answer") != std::string::npos && Clock::now() < until;)
            answer = sync_now(b, owner_b);
        return answer;
    }
    // The copy's own account of its last exchange, as its program saved it.
    store::sync::State state() const { return store::sync::State::load(copy); }
    // Waits until the copy's account satisfies `wanted`; whether it did.
    bool told(const std::function<bool(const store::sync::State&)>& wanted) {
        const auto until = Clock::now() + k_three_ticks + k_patience;
        while (Clock::now() < until) {
            if (wanted(state())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // Waits until A's row log holds a door row of `of`'s person naming
    // `door` (host:port) among its direct addresses; whether it did.
    bool door_row_at_a(const Side& of, const std::string& door) {
        const auto until = Clock::now() + k_three_ticks + k_patience;
        const std::string key = "\"key\":\"door/" + of.person + "#";
        while (Clock::now() < until) {
            std::istringstream log(slurp(owned / "_meta" / "space.jsonl"));
            for (std::string line; std::getline(log, line);)
                if (line.find(key) != std::string::npos && line.find("\\\"" + door + "\\\"") != std::string::npos)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    static std::string account(const store::sync::State& s) {
        return "error: " + s.error + "\nvia: " + s.via + "\nways: " + json(s.ways).dump();
    }

    // One round of changes of every kind on both sides, then the files
    // both must end with. `round` varies names and bytes.
    Snapshot change_both(int round) {
        const std::string r = std::to_string(round);
        write(owned / ("from a " + r) / "new.txt", "made by A in round " + r);
        write(copy / ("from b " + r) / "deep" / "new.txt", "made by B in round " + r);
        write(owned / ("big " + r + ".bin"), std::string(300'000 + static_cast<std::size_t>(round), 'a'));
        if (round > 1) {
            const std::string p = std::to_string(round - 1);
            // Changed on A, renamed and deleted on B, and the other way round.
            write(owned / ("from a " + p) / "new.txt", "changed by A in round " + r);
            fs::rename(copy / ("from b " + p) / "deep" / "new.txt", copy / ("from b " + p) / "moved.txt");
            fs::remove(copy / ("big " + p + ".bin"));
            write(copy / ("from b " + p) / "moved.txt", "moved and changed by B in round " + r);
        }
        Snapshot out;
        for (int i = 1; i <= round; ++i) {
            const std::string n = std::to_string(i);
            out["from b " + n + "/deep/new.txt"] = hash_of("made by B in round " + n);
        }
        for (int i = 1; i <= round; ++i) {
            const std::string n = std::to_string(i);
            out["from a " + n + "/new.txt"] = hash_of("made by A in round " + n);
            out["big " + n + ".bin"] = hash_of(std::string(300'000 + static_cast<std::size_t>(i), 'a'));
        }
        for (int i = 1; i < round; ++i) {
            const std::string n = std::to_string(i);
            const std::string next = std::to_string(i + 1);
            out.erase("from b " + n + "/deep/new.txt");
            out.erase("big " + n + ".bin");
            out["from a " + n + "/new.txt"] = hash_of("changed by A in round " + next);
            out["from b " + n + "/moved.txt"] = hash_of("moved and changed by B in round " + next);
        }
        return out;
    }
};

// 5% of datagrams lost each way with 40 ms (± 10 ms) added each way; then
// the owner out of reach for a while; then 20% lost one way only.
TEST_F(LossyProgram, LevelThroughLossAndDelay) {
    if (!make_wire(40, 10)) GTEST_SKIP() << wire->skipped();
    ASSERT_NO_FATAL_FAILURE(pair_in_namespaces());
    const std::string to_a = "wt://" + std::string(k_ip_a) + ":" + std::to_string(door_port_in_ns(a)) + "/" + address;
    ASSERT_EQ(drop(a, "oifname \"va\" meta l4proto udp numgen random mod 100 < 5 drop"), "");
    ASSERT_EQ(drop(b, "oifname \"vb\" meta l4proto udp numgen random mod 100 < 5 drop"), "");

    // The first exchange is asked at once; the rest is the programs' own.
    const std::string owner_b = owner_token(b);
    ASSERT_FALSE(owner_b.empty()) << logs();
    const std::string first = first_exchange(owner_b);
    EXPECT_TRUE(first.ends_with(" 200")) << first << logs();
    EXPECT_NE(first.find("\"via\":\"" + to_a), std::string::npos) << first;

    Snapshot seen;
    for (int round = 1; round <= 2; ++round) {
        const Snapshot wanted = change_both(round);
        ASSERT_TRUE(level(wanted, seen)) << "round " << round << "\n" << shown(seen);
    }
    // It went through A's door in its namespace, and no way failed.
    store::sync::State s = state();
    EXPECT_TRUE(s.via.starts_with(to_a)) << account(s);
    EXPECT_EQ(s.error, "") << account(s);
    EXPECT_TRUE(s.ways.empty()) << account(s);

    // Nothing crosses from B to A for a while: an exchange asked then
    // fails, and the copy's account names A's way and why.
    ASSERT_EQ(drop(b, "oifname \"vb\" ip daddr " + std::string(k_ip_a) + " drop"), "");
    const std::string cut = sync_now(b, owner_b);
    EXPECT_FALSE(cut.ends_with(" 200")) << cut;
    s = state();
    EXPECT_NE(s.error.find(to_a), std::string::npos) << account(s);
    EXPECT_EQ(s.via, "") << account(s);
    ASSERT_FALSE(s.ways.empty()) << account(s);
    EXPECT_TRUE(s.ways.begin()->first.starts_with(to_a)) << account(s);
    EXPECT_NE(s.ways.begin()->second, "") << account(s);

    // Then 20% lost from B to A only: the account recovers by the
    // programs' own loop, and what changed meanwhile ends level.
    ASSERT_EQ(undrop(b), "");
    ASSERT_EQ(undrop(a), "");
    ASSERT_EQ(drop(b, "oifname \"vb\" meta l4proto udp numgen random mod 100 < 20 drop"), "");
    for (int round = 3; round <= 4; ++round) {
        const Snapshot wanted = change_both(round);
        ASSERT_TRUE(level(wanted, seen)) << "round " << round << "\n" << shown(seen);
    }
    EXPECT_TRUE(told([&](const store::sync::State& now) {
        return now.error.empty() && now.ways.empty() && now.via.starts_with(to_a);
    })) << account(state()) << logs();
}

// Once both doors are known to each other (with no relay on the wire, door
// rows travel only in the space's own exchanges), B's datagrams to A's door
// are all dropped while A still reaches B's door: the space keeps level
// over the connections A opens to B's door and offers back.
TEST_F(LossyProgram, OneWayDoorOfferedBack) {
    if (!make_wire(0, 0)) GTEST_SKIP() << wire->skipped();
    ASSERT_NO_FATAL_FAILURE(pair_in_namespaces());
    const std::string owner_b = owner_token(b);
    ASSERT_FALSE(owner_b.empty()) << logs();
    const std::string first = first_exchange(owner_b);
    EXPECT_TRUE(first.ends_with(" 200")) << first << logs();

    // Each program's door row names its door in its own namespace, and A
    // holds B's (it came with B's exchanges).
    const std::string a_row = std::string(k_ip_a) + ":" + std::to_string(door_port_in_ns(a));
    const std::string b_row = std::string(k_ip_b) + ":" + std::to_string(door_port_in_ns(b));
    ASSERT_TRUE(door_row_at_a(b, b_row)) << slurp(owned / "_meta" / "space.jsonl") << logs();
    EXPECT_TRUE(door_row_at_a(a, a_row)) << slurp(owned / "_meta" / "space.jsonl");

    const std::string a_door = "ip daddr " + std::string(k_ip_a) + " udp dport " + std::to_string(door_port_in_ns(a));
    ASSERT_EQ(drop(b, "oifname \"vb\" " + a_door + " counter drop comment \"to-a-door\""), "");
    ASSERT_EQ(drop(b, "oifname \"vb\" ip daddr " + std::string(k_ip_a) +
                          " meta l4proto udp counter comment \"to-a-other\""),
              "");
    // Both start again behind the rule, holding no connection to the other
    // (no connection B opened and offered before lingers at A): the first
    // A opens to B's door is offered back and taken.
    halt(b);
    halt(a);
    ASSERT_NO_FATAL_FAILURE(run_in_ns(a));
    ASSERT_NO_FATAL_FAILURE(run_in_ns(b));
    Snapshot seen;
    for (int round = 1; round <= 2; ++round) {
        const Snapshot wanted = change_both(round);
        ASSERT_TRUE(level(wanted, seen)) << "round " << round << "\n" << shown(seen);
    }
    // Nothing B sent A's door got through; what it sent A went over
    // connections A had opened (to ports of A's other than its door).
    EXPECT_GT(counted(b, "to-a-other"), 0u);
    EXPECT_TRUE(told([&](const store::sync::State& now) {
        return now.error.empty() && now.via.starts_with("wt://" + a_row + "/");
    })) << account(state()) << logs();
}

}  // namespace
}  // namespace tarnwick::testing
