/*
 * Checks how a connection limits the request bytes it holds in memory. take() adds a stream's
 * bytes and returns the connection's total, room_or_wait() says whether a stream may read on or
 * else keeps its callback, and let_go() gives bytes back and can call those who wait. The oldest
 * holder may go on past the budget, so that one request can finish. HeldRequests sums the counts
 * of the budgets that share it.
 */
#include "door/request_budget.hpp"

#include <gtest/gtest.h>

namespace tarnwick::door::request_budget_test {
namespace {

TEST(RequestBudget, OthersWaitWhileTheOldestHolderReadsOn) {
    RequestBudget budget(100);
    int resumed = 0;
    auto count = [&] { ++resumed; };
    EXPECT_TRUE(budget.room_or_wait(1, count));
    EXPECT_EQ(budget.take(1, 60), 60u);
    EXPECT_TRUE(budget.room_or_wait(2, count));
    // take() records the bytes and may pass the budget of 100; holding back happens in
    // room_or_wait().
    EXPECT_EQ(budget.take(2, 60), 120u);
    // Spent: the oldest holder goes on, a later holder and a newcomer wait.
    EXPECT_TRUE(budget.room_or_wait(1, count));
    EXPECT_FALSE(budget.room_or_wait(2, count));
    EXPECT_FALSE(budget.room_or_wait(3, count));
    EXPECT_EQ(resumed, 0);
    budget.let_go(1, 60, true);  // answered: both waiters ask again
    EXPECT_EQ(resumed, 2);
    EXPECT_EQ(budget.held(), 60u);
    EXPECT_TRUE(budget.room_or_wait(3, count));
    budget.let_go(2, 1'000, true);  // never below nothing
    EXPECT_EQ(budget.held(), 0u);
}

TEST(RequestBudget, TheNextOldestHolderTakesOver) {
    RequestBudget budget(10);
    budget.take(1, 20);
    budget.take(2, 5);
    EXPECT_FALSE(budget.room_or_wait(2, [] {}));
    // `false` keeps stream 1 as a holder: it still has 16 bytes, and with them its place as the
    // oldest.
    budget.let_go(1, 4, false);  // 21 held, 1 still the oldest
    EXPECT_FALSE(budget.room_or_wait(2, [] {}));
    budget.let_go(1, 16, true);  // 5 held: room for all
    EXPECT_TRUE(budget.room_or_wait(3, [] {}));
    budget.take(3, 10);  // 15 held: 2 is now the oldest holder
    EXPECT_TRUE(budget.room_or_wait(2, [] {}));
    EXPECT_FALSE(budget.room_or_wait(3, [] {}));
}

TEST(RequestBudget, TheDoorAddsUpWhatItsConnectionsHold) {
    auto door = std::make_shared<HeldRequests>();
    RequestBudget first(100, door), second(100, door);
    first.take(1, 70);
    second.take(1, 50);
    EXPECT_EQ(door->held(), 120u);
    first.let_go(1, 1'000, true);  // only what the connection held comes off the sum
    EXPECT_EQ(door->held(), 50u);
    second.take(2, 10);
    second.let_go(1, 50, true);
    second.let_go(2, 10, true);
    EXPECT_EQ(door->held(), 0u);
    // The sum later reached 60 at most, so the peak stays at 120.
    EXPECT_EQ(door->peak(), 120u);
    EXPECT_TRUE(door->wait_until([](std::size_t held) { return held == 0; }, std::chrono::milliseconds(0)));
    EXPECT_FALSE(door->wait_until([](std::size_t held) { return held > 0; }, std::chrono::milliseconds(0)));
}

TEST(RequestBudget, TheDoorCountsTheStreamsHeldBackUntilTheyAreLetOnOrTheirConnectionEnds) {
    auto door = std::make_shared<HeldRequests>();
    RequestBudget kept(10, door);
    // Holding exactly the budget of 10 already counts as spent.
    kept.take(1, 10);
    {
        RequestBudget ending(10, door);
        ending.take(1, 10);
        EXPECT_FALSE(ending.room_or_wait(2, [] {}));
        EXPECT_FALSE(kept.room_or_wait(2, [] {}));
        EXPECT_FALSE(kept.room_or_wait(3, [] {}));
        EXPECT_EQ(door->held_back(), 3u);
        EXPECT_TRUE(door->wait_held_back(3, std::chrono::milliseconds(0)));
    }
    // The one stream waiting on `ending` left the count when that budget was destroyed, so 3
    // becomes 2.
    EXPECT_EQ(door->held_back(), 2u);
    kept.let_go(1, 10, true);
    EXPECT_EQ(door->held_back(), 0u);
    EXPECT_FALSE(door->wait_held_back(1, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tarnwick::door::request_budget_test
