// Two real programs keeping one space push what changes on one side to the
// other's door: a burst of rows, a push owed while the other door is down,
// a first push larger than one request body, and a file.
// (Test names stay short: the data roots hold a control socket, whose path
// has a length limit.)

#include <gtest/gtest.h>

#include "push_daemons.hpp"

namespace tarnwick::testing::push_program_test {
namespace {

class Push : public PushDaemons {
protected:
    void SetUp() override {
        PushDaemons::SetUp();
        if (!has_curl()) GTEST_SKIP() << "curl is not installed";
    }

    // Both programs running, B's copy brought level with A's door once, and
    // B's door row known at A's door (so that A's pushes reach B's door).
    void level() {
        ASSERT_NO_FATAL_FAILURE(pair());
        ASSERT_NO_FATAL_FAILURE(run(a));
        ASSERT_NO_FATAL_FAILURE(run(b));
        peer::run_on(client.io);
        b_owner = owner_token(b);
        ASSERT_FALSE(b_owner.empty()) << b.running->out();
        const std::string synced = sync_now(b, b_owner);
        ASSERT_TRUE(synced.ends_with(" 200")) << synced << b.running->err();
        at_a = sign_in(a, b);
        ASSERT_FALSE(at_a.empty());
        at_b = sign_in(b, b);
        ASSERT_FALSE(at_b.empty());
        ASSERT_TRUE(wait_rows(a, b, at_a, {}));  // A's door's device is known from here on
        const auto b_door = row_like(a, b, at_a, "door/" + b.person + "#");
        ASSERT_TRUE(b_door) << "B's door row did not reach A\n" << b.running->err();
    }

    std::string b_owner;  // an owner session of B's program
    std::string at_a;     // B's person's session at A's door
    std::string at_b;     // B's person's session at B's door
};

TEST_F(Push, ABurstOfRowsReachesTheOtherDoor) {
    ASSERT_NO_FATAL_FAILURE(level());
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i) {
        keys.push_back("note/burst-" + std::to_string(i));
        auto sent = exchange_rows(a, b, at_a, {{keys.back(), "row " + std::to_string(i)}});
        ASSERT_TRUE(sent) << sent.error().message;
    }
    // One coalescing wait (400 ms) and one request; the patience is only a
    // bound for a loaded machine, the first tick of either program is 30 s
    // after its start.
    EXPECT_TRUE(wait_rows(b, b, at_b, keys)) << a.running->err() << b.running->err();
    // And A's push took them there (B's own exchange moves no mark of A's).
    EXPECT_TRUE(wait_pushed(b, seq_at_a(keys.back()), k_patience));
    stop(b);
    stop(a);
}

TEST_F(Push, AnOwedPushLandsWhenTheDoorIsBack) {
    keep_ports(b);
    ASSERT_NO_FATAL_FAILURE(level());
    ASSERT_TRUE(wait_rows(b, b, at_b, {}));  // B's door's device is known from here on

    // B's program is stopped and its HTTP port, where its door row leads A,
    // answers every request "503 busy": the push of a row written meanwhile
    // fails there and stays owed, its mark where it was.
    stop(b);
    std::uint64_t seq = 0;
    {
        Refuser refuser(ports[b.name].first);
        ASSERT_TRUE(refuser.listening()) << refuser.why();
        auto sent = exchange_rows(a, b, at_a, {{"note/while-away", "owed"}});
        ASSERT_TRUE(sent) << sent.error().message;
        seq = seq_at_a("note/while-away");
        ASSERT_GT(seq, 0u);
        ASSERT_TRUE(refuser.wait_refused(1)) << a.running->err();
        EXPECT_LT(pushed_by_a(b), seq);
    }

    // Back on the same ports, so that its door row at A still leads to it:
    // the push owed is retried at a tick of A's loop (30 s after the
    // failure at the earliest) and lands.
    ASSERT_NO_FATAL_FAILURE(run(b));
    EXPECT_TRUE(wait_pushed(b, seq, std::chrono::seconds(60) + k_patience)) << a.running->err() << b.running->err();
    forget_ways();
    at_b = sign_in(b, b);
    EXPECT_TRUE(wait_rows(b, b, at_b, {"note/while-away"}));
    stop(b);
    stop(a);
}

TEST_F(Push, AFileWrittenAtOneDoorReachesTheOther) {
    ASSERT_NO_FATAL_FAILURE(level());
    ASSERT_EQ(put_file(a, at_a, "notes/today.txt", "written at A's door"), 200);
    // A pushes the file's row and nudges B's door; B's copy fetches it.
    EXPECT_TRUE(wait_file(b, "notes/today.txt", "written at A's door")) << a.running->err() << b.running->err();
    stop(b);
    stop(a);
}

TEST_F(Push, AFirstPushLargerThanABodyLands) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(run(a));
    peer::run_on(client.io);
    at_a = sign_in(a, b);
    ASSERT_FALSE(at_a.empty());
    // 160 rows of 60,000 bytes: more than one body (8,388,608 bytes) holds,
    // written before A knows B's door, so A's first push to it sends them all.
    const std::string big(60'000, 'x');
    std::map<std::string, std::string> rows;
    for (int i = 0; i < 160; ++i) rows["note/big-" + std::to_string(i)] = big;
    auto sent = exchange_rows(a, b, at_a, rows);
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_GT(seq_at_a("note/big-159"), 0u) << "the door answers once its log holds what it took";

    ASSERT_NO_FATAL_FAILURE(run(b));
    b_owner = owner_token(b);
    const std::string synced = sync_now(b, b_owner);
    ASSERT_TRUE(synced.ends_with(" 200")) << synced.substr(0, 300) << b.running->err();
    // The sync answers once B's copy holds what A's door handed over, so
    // the rows are looked for at once: a push of A's brings them as well,
    // but only later. Read from B's log on disk: asked through B's door,
    // every check would move the 9.6 MB of rows twice.
    ASSERT_TRUE(logged_at_b("note/big-0")) << b.running->err();
    ASSERT_TRUE(logged_at_b("note/big-159")) << b.running->err();
    ASSERT_TRUE(learn_device_at_a(b)) << "B's door row reached A with B's exchange";
    // B's door row reached A with B's exchange; A's first push to B's door
    // sends everything from the start, in bodies the door takes.
    ASSERT_TRUE(exchange_rows(a, b, at_a, {{"note/after", "1"}}));
    EXPECT_TRUE(wait_pushed(b, seq_at_a("note/after"), k_patience)) << a.running->err();
    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::push_program_test


