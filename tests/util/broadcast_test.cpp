// The bounded broadcast channel: lagging receivers, no receivers, closing,
// and the two ways of waiting.

#include "util/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>

namespace tarnwick::broadcast_test {
namespace {

TEST(Broadcast, LaggingReceiverSkipsAheadAndIsTold) {
    Broadcast<int> tx(256);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 0; i < 300; ++i) {
        tx.send(i);
        auto got = fast.try_receive();
        ASSERT_TRUE(std::holds_alternative<int>(got));
        EXPECT_EQ(std::get<int>(got), i);
    }
    auto lag = slow.try_receive();
    ASSERT_TRUE(std::holds_alternative<Lagged>(lag));
    EXPECT_EQ(std::get<Lagged>(lag).missed, 44u);
    for (int i = 44; i < 300; ++i) {
        auto got = slow.try_receive();
        ASSERT_TRUE(std::holds_alternative<int>(got));
        EXPECT_EQ(std::get<int>(got), i);
    }
    EXPECT_TRUE(std::holds_alternative<Empty>(slow.try_receive()));
}

TEST(Broadcast, WithoutReceiversNothingIsKept) {
    Broadcast<int> tx(4);
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto rx = tx.subscribe();
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));
    tx.send(42);
    EXPECT_EQ(std::get<int>(rx.try_receive()), 42);
}

TEST(Broadcast, ClosesWhenTheSenderGoesAfterEverythingIsRead) {
    std::optional<Broadcast<int>> tx(std::in_place, 8);
    auto rx = tx->subscribe();
    tx->send(1);
    tx.reset();
    EXPECT_EQ(std::get<int>(rx.try_receive()), 1);
    EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_receive()));
}

TEST(Broadcast, BlockingReceiverAndWakeCallback) {
    Broadcast<int> tx(8);
    auto rx = tx.subscribe();
    auto watched = tx.subscribe();
    std::atomic<int> wakes{0};
    watched.on_ready([&] { ++wakes; });
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.receive_for(std::chrono::milliseconds(5))));
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tx.send(7);
    });
    auto got = rx.receive();
    sender.join();
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), 7);
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(std::get<int>(watched.try_receive()), 7);
}

}  // namespace
}  // namespace tarnwick::broadcast_test
