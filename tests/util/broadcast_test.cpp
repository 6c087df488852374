// The bounded broadcast channel: lagging receivers, no receivers, closing,
// and the two ways of waiting.

#include "util/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace tarnwick::broadcast_test {
namespace {

// Checks what each receiver of a bounded channel sees when it keeps up, falls behind, joins late
// or outlives the sender. Every receiver reads at its own pace from the same messages, and one
// that is overtaken is told how many it missed before it goes on with the oldest message still
// kept. The last test holds the batch send to the behaviour of single sends.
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
    // Of 300 messages the channel keeps the last 256, so 300 - 256 = 44 are lost, and reading
    // resumes at message 44.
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
    // A receiver starts with what is sent after it subscribes, so the ten earlier messages do not
    // count as missed either.
    auto rx = tx.subscribe();
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));
    tx.send(42);
    EXPECT_EQ(std::get<int>(rx.try_receive()), 42);
}

TEST(Broadcast, ClosesWhenTheSenderGoesAfterEverythingIsRead) {
    std::optional<Broadcast<int>> tx(std::in_place, 8);
    auto rx = tx->subscribe();
    tx->send(1);
    // Destroying the sender closes the channel, but the unread 1 must still come out before Closed
    // does.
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

// Everything a receiver reads, until Empty: each message, or -missed.
std::vector<long> drained(Broadcast<int>::Receiver& rx) {
    std::vector<long> out;
    for (;;) {
        auto got = rx.try_receive();
        // Sent values here are never negative, so a negative entry can only be a count of missed
        // messages.
        if (auto* n = std::get_if<int>(&got)) out.push_back(*n);
        else if (auto* lag = std::get_if<Lagged>(&got)) out.push_back(-static_cast<long>(lag->missed));
        else return out;
    }
}

TEST(Broadcast, ManySentInOneGoReadAsIfSentOneByOne) {
    // In the last case 14 messages, 0 to 13, go through a channel of 4, so both receivers read
    // -10, 10, 11, 12, 13.
    struct Case {
        int before, count;
    } cases[] = {{0, 1}, {0, 4}, {2, 2}, {2, 3}, {0, 5}, {3, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " then " << c.count);
        Broadcast<int> one(4), many(4);
        auto rx_one = one.subscribe();
        auto rx_many = many.subscribe();
        std::atomic<int> wakes{0};
        rx_many.on_ready([&] { ++wakes; });
        for (int i = 0; i < c.before; ++i) {
            one.send(i);
            many.send(i);
        }
        // The sends before the batch also woke the receiver; only the batch's own wakes are to be
        // counted.
        wakes = 0;
        for (int i = 0; i < c.count; ++i) one.send(c.before + i);
        int made = 0;
        many.send_made_n(static_cast<std::size_t>(c.count), [&](std::size_t i) {
            ++made;
            return c.before + static_cast<int>(i);
        });
        EXPECT_EQ(drained(rx_many), drained(rx_one));
        EXPECT_EQ(wakes.load(), 1);
        // Messages that the same batch would push out again need not be made: of 11, at most the 4
        // that fit.
        EXPECT_LE(made, 4);
        // And the channel goes on as the other does.
        one.send(99);
        many.send(99);
        EXPECT_EQ(drained(rx_many), drained(rx_one));
    }
}

}  // namespace
}  // namespace tarnwick::broadcast_test
