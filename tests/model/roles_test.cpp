#include "model/roles.hpp"

#include <gtest/gtest.h>

namespace tarnwick::roles {
namespace {

TEST(Roles, ReservedKeys) {
    struct Case {
        const char* key;
        bool reserved;
    };
    const Case cases[] = {
        {"member/did:dht:x", true}, {"settings/owner", true}, {"publish/a", true}, {"link/docs", true},
        {"door/p#d", true},         {"session/", true},       {"seat/1", true},    {"allow/x", true},
        {"offer/x", true},          {"host/x", true},         {"me/", true},       {"door/", true},
        {"sessions/1", false},      {"doors", false},         {"me", false},       {"Member/x", false},
        {"notes/member/x", false},  {"", false},              {"settings", false}, {" me/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_reserved(c.key), c.reserved) << c.key;
}

}  // namespace
}  // namespace tarnwick::roles
