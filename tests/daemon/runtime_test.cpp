// The runtime's sides: work waiting on other devices fills the blocking
// pool, and a request to this device's door must still be answered.

#include "daemon/runtime.hpp"

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace tarnwick::daemon::runtime_test
