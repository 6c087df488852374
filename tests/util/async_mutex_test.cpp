// The async mutex hands itself to waiters in order, and the wake-up keeps a
// wake given before anybody waits.

#include "util/async_mutex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "util/notify.hpp"

namespace tarnwick::async_mutex_test {
namespace {

// Drives the mutex and the wake-up through callbacks, which run at once when the mutex is free or
// a wake is kept, and otherwise wait for a release or a notify. Whoever holds the Guard holds the
// mutex, so the tests decide when the next waiter runs by keeping or dropping it.
TEST(AsyncMutex, WaitersGetTheMutexInTheOrderTheyAsked) {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> first;
    mutex.lock([&](AsyncMutex::Guard g) { first.emplace(std::move(g)); });
    ASSERT_TRUE(first) << "a free mutex is given at once";

    std::vector<int> order;
    std::optional<AsyncMutex::Guard> held[4];
    for (int i = 1; i <= 3; ++i)
        mutex.lock([&, i](AsyncMutex::Guard g) {
            order.push_back(i);
            // The guard is moved out of the callback; left inside, it would be dropped on return
            // and the mutex would pass straight on.
            held[i].emplace(std::move(g));
        });
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(mutex.try_lock()) << "nobody slips in while waiters wait";

    // The release runs waiter 1's callback before it returns, so the order can be checked on the
    // next line.
    first.reset();
    EXPECT_EQ(order, (std::vector<int>{1}));
    held[1].reset();  // each release hands on to the next
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    held[2].reset();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    held[3].reset();
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, HeldAcrossThreads) {
    AsyncMutex mutex;
    int inside = 0;
    int most = 0;
    std::mutex count;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                mutex.lock([&](AsyncMutex::Guard g) {
                    {
                        std::lock_guard lock(count);
                        most = std::max(most, ++inside);
                        --inside;
                    }
                    // A release may run a callback queued by another thread right here, on this
                    // one.
                    g.release();
                });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most, 1);
    EXPECT_FALSE(mutex.locked());
}

TEST(Notify, AWakeBeforeTheWaitIsKept) {
    Notify wake;
    wake.notify_one();
    int woken = 0;
    wake.wait([&] { ++woken; });
    EXPECT_EQ(woken, 1) << "the kept wake is used at once";
    wake.wait([&] { ++woken; });
    EXPECT_EQ(woken, 1) << "one wake serves one waiter";
    wake.notify_one();
    EXPECT_EQ(woken, 2);

    // The notify may come before or during the wait; a kept wake makes both succeed.
    std::thread waker([&] { wake.notify_one(); });
    EXPECT_TRUE(wake.wait_for(std::chrono::seconds(30)));
    waker.join();
    // The one wake is used up, so this wait times out.
    EXPECT_FALSE(wake.wait_for(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace tarnwick::async_mutex_test
