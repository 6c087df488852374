// The runtime's sides: work waiting on other devices fills the blocking
// pool, and a request to this device's door must still be answered; a task
// started soon blocks on the blocking pool, never on the io threads; the
// person's own requests run beside a full blocking pool.

#include "daemon/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "daemon/tasks.hpp"

namespace tarnwick::daemon::runtime_test {
namespace {

TEST(Runtime, TheDoorIsAnsweredWhileEveryBlockingThreadWaits) {
    Runtime runtime(1, 1, 1);
    std::promise<bool> answered;
    auto answer = answered.get_future();
    std::promise<bool> waited;
    // The only blocking thread waits for the door's answer, as an exchange
    // waits on another device whose own blocking thread waits on this door.
    runtime.blocking([&] {
        std::promise<void> door_ran;
        auto ran = door_ran.get_future();
        runtime.door([&] {
            answered.set_value(Runtime::current() == &runtime);
            door_ran.set_value();
        });
        ran.wait();
        waited.set_value(true);
    });
    EXPECT_TRUE(answer.get()) << "door work runs on the runtime, so that what it touches can start follow-ups";
    EXPECT_TRUE(waited.get_future().get());
}

TEST(Runtime, ThePersonsRequestsRunWhileEveryBlockingThreadWaits) {
    Runtime runtime(1, 1, 1, 1);
    std::promise<void> released;
    auto release = released.get_future().share();
    std::promise<void> held;
    // Background work holds the only blocking thread until the person's
    // request has been answered; on one shared pool this never ends.
    runtime.blocking([&, release] {
        held.set_value();
        release.wait();
    });
    held.get_future().wait();
    std::promise<std::pair<bool, bool>> ran;
    runtime.owner([&] { ran.set_value({Runtime::current() == &runtime, Runtime::on_blocking_pool()}); });
    auto answer = ran.get_future();
    const bool in_time = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    released.set_value();
    // Stopped here, so a late task never touches this frame's promises.
    if (!in_time) runtime.stop();
    ASSERT_TRUE(in_time) << "the person's request waited for background work";
    const auto [on_runtime, counts_as_blocking] = answer.get();
    EXPECT_TRUE(on_runtime);
    EXPECT_TRUE(counts_as_blocking) << "owner work may block, and code that asks must see so";
}

TEST(Runtime, ATaskStartedSoonWaitsWithoutHoldingTheIoThreads) {
    using namespace std::chrono_literals;
    EXPECT_FALSE(soon("test", []() -> Result<void> { return {}; })) << "off the runtime nothing starts";

    Runtime runtime(1, 1, 1);
    auto outcome = std::make_shared<std::promise<bool>>();
    auto told = outcome->get_future();
    // Started from the only io thread, as a request's handler starts the
    // notice rows' write; the task then waits for work of the io thread, as
    // a write waits on a peer's answer that the transport reads there.
    runtime.post([&runtime, outcome] {
        const bool started = soon("test", [&runtime, outcome]() -> Result<void> {
            auto io_ran = std::make_shared<std::promise<void>>();
            auto ran = io_ran->get_future();
            runtime.post([io_ran] { io_ran->set_value(); });
            const bool served = ran.wait_for(60s) == std::future_status::ready;
            outcome->set_value(served && Runtime::on_blocking_pool());
            return {};
        });
        if (!started) outcome->set_value(false);
    });
    ASSERT_EQ(told.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(told.get()) << "the task ran on an io thread and held it";
}

}  // namespace
}  // namespace tarnwick::daemon::runtime_test
