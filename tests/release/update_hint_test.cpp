#include "release/update_hint.hpp"

#include <gtest/gtest.h>

namespace tarnwick::release::update_hint_test {
namespace {

TEST(UpdateHint, NamesTheControlRoomOrTheOtherDevice) {
    EXPECT_EQ(update_hint("1.2.0", std::nullopt),
              "daemon: Tarnwick 1.2.0 is available; Update and restart in the control room installs it");
    EXPECT_EQ(update_hint("1.2.0", "Laptop"),
              "daemon: Tarnwick 1.2.0 is available; Devices › Laptop › Update, on another of your devices, installs it");
}

}  // namespace
}  // namespace tarnwick::release::update_hint_test
