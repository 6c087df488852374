#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::reach_addresses_test {
namespace {

using List = std::vector<std::string>;

TEST(SeenCandidate, PublicOnlyAndWithTheDoorsPort) {
    struct Case {
        const char* seen;
        std::optional<std::string> entry;
    };
    const Case cases[] = {
        {"10.1.2.3:55000", std::nullopt},
        {"172.16.0.1:55000", std::nullopt},
        {"172.31.0.1:55000", std::nullopt},
        {"192.168.0.1:55000", std::nullopt},
        {"169.254.9.9:55000", std::nullopt},
        {"100.64.0.1:55000", std::nullopt},
        {"100.127.0.1:55000", std::nullopt},
        {"127.0.0.1:55000", std::nullopt},
        {"0.0.0.0:55000", std::nullopt},
        {"172.32.0.1:55000", "172.32.0.1:4700"},
        {"172.15.255.255:1", "172.15.255.255:4700"},
        {"100.128.0.1:55000", "100.128.0.1:4700"},
        {"100.63.255.255:55000", "100.63.255.255:4700"},
        {"198.51.100.7:55000", "198.51.100.7:4700"},
        {"224.0.0.1:55000", "224.0.0.1:4700"},  // only the listed ranges are refused
        {"[::]:55000", std::nullopt},
        {"[::1]:55000", std::nullopt},
        {"[ff02::1]:55000", std::nullopt},
        {"[fe80::1]:55000", std::nullopt},
        {"[fec0::1]:55000", std::nullopt},
        {"[fd00::1]:55000", std::nullopt},
        {"[fc00::1]:55000", std::nullopt},
        {"[::ffff:198.51.100.7]:55000", std::nullopt},
        {"[2001:db8::7]:55000", "[2001:db8::7]:4700"},
        {"[2001:DB8:0::7]:55000", "[2001:db8::7]:4700"},
        {"[64:ff9b::1]:55000", "[64:ff9b::1]:4700"},
        {"198.51.100.7", std::nullopt},
        {"198.51.100.7:70000", std::nullopt},
        {"[2001:db8::7:55000", std::nullopt},
        {"host:55000", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(seen_candidate(std::string(c.seen), 4700, {"127.0.0.1:4700"}), c.entry) << c.seen;
    EXPECT_EQ(seen_candidate(std::nullopt, 4700, {}), std::nullopt);
    EXPECT_EQ(seen_candidate("198.51.100.7:1", 4700, {"127.0.0.1:4700", "198.51.100.7:4700"}), std::nullopt);
}

TEST(Republic, SwapsTheCandidateAtTheEnd) {
    struct Case {
        const char* name;
        List direct;
        std::optional<std::string> previous;
        std::optional<std::string> seen;
        List after;
        bool changed;
    };
    const Case cases[] = {
        {"new public address", {"127.0.0.1:4700"}, std::nullopt, "203.0.113.7:9", {"127.0.0.1:4700", "203.0.113.7:4700"}, true},
        {"moved", {"127.0.0.1:4700", "203.0.113.7:4700"}, "203.0.113.7:4700", "203.0.113.8:9",
         {"127.0.0.1:4700", "203.0.113.8:4700"}, true},
        {"same and last", {"127.0.0.1:4700", "203.0.113.7:4700"}, "203.0.113.7:4700", "203.0.113.7:1",
         {"127.0.0.1:4700", "203.0.113.7:4700"}, false},
        {"same but put in front", {"203.0.113.7:4700", "127.0.0.1:4700"}, "203.0.113.7:4700", "203.0.113.7:1",
         {"127.0.0.1:4700", "203.0.113.7:4700"}, true},
        {"now private", {"127.0.0.1:4700", "203.0.113.7:4700"}, "203.0.113.7:4700", "192.168.1.5:1",
         {"127.0.0.1:4700"}, true},
        {"nothing seen nor held", {"127.0.0.1:4700"}, std::nullopt, std::nullopt, {"127.0.0.1:4700"}, false},
    };
    for (const auto& c : cases) {
        List direct = c.direct;
        EXPECT_EQ(republic(direct, c.previous, c.seen, 4700), c.changed) << c.name;
        EXPECT_EQ(direct, c.after) << c.name;
    }
}

TEST(Readdress, ReplacesWhereTheOldEntriesStood) {
    List direct{"127.0.0.1:4700", "10.0.0.5:4700", "[2001:db8::5]:4700", "203.0.113.7:4700"};
    const List previous{"10.0.0.5:4700", "[2001:db8::5]:4700"};
    const List next{"10.0.0.9:4700"};
    EXPECT_TRUE(readdress(direct, previous, next));
    EXPECT_EQ(direct, (List{"127.0.0.1:4700", "10.0.0.9:4700", "203.0.113.7:4700"}));
    EXPECT_FALSE(readdress(direct, next, next));
    EXPECT_EQ(direct, (List{"127.0.0.1:4700", "10.0.0.9:4700", "203.0.113.7:4700"}));

    struct Case {
        const char* name;
        List direct, previous, next, after;
    };
    const Case cases[] = {
        {"none of the previous listed", {"127.0.0.1:1", "203.0.113.7:1"}, {"10.0.0.5:1"}, {"10.0.0.9:1"},
         {"127.0.0.1:1", "10.0.0.9:1", "203.0.113.7:1"}},
        {"position past the shortened end", {"203.0.113.7:1", "10.0.0.5:1"}, {"10.0.0.5:1"}, {"10.0.0.9:1", "[2001:db8::9]:1"},
         {"203.0.113.7:1", "10.0.0.9:1", "[2001:db8::9]:1"}},
        {"empty list", {}, {}, {"10.0.0.9:1"}, {"10.0.0.9:1"}},
        {"new already elsewhere: not doubled", {"10.0.0.9:1", "127.0.0.1:1", "10.0.0.5:1"}, {"10.0.0.5:1"}, {"10.0.0.9:1"},
         {"127.0.0.1:1", "10.0.0.9:1"}},
        {"address lost", {"127.0.0.1:1", "10.0.0.5:1", "203.0.113.7:1"}, {"10.0.0.5:1"}, {}, {"127.0.0.1:1", "203.0.113.7:1"}},
    };
    for (const auto& c : cases) {
        List direct = c.direct;
        EXPECT_EQ(readdress(direct, c.previous, c.next), c.after != c.direct) << c.name;
        EXPECT_EQ(direct, c.after) << c.name;
    }
}

TEST(GlobalV6, ExcludesWhatIsNotAWayIn) {
    struct Case {
        std::optional<std::string> route;
        bool global;
    };
    const Case cases[] = {
        {std::nullopt, false},     {"::", false},          {"::1", false},           {"ff02::1", false},
        {"fe80::1", false},        {"febf::1", false},     {"fec0::1", false},       {"fc00::1", false},
        {"fdff::1", false},        {"::ffff:10.0.0.1", false}, {"not an address", false}, {"10.0.0.1", false},
        {"2001:db8::1", true},     {"2a00:1450::1", true}, {"64:ff9b::c000:201", true}, {"fe00::1", true},
        {"::2", true},
    };
    for (const auto& c : cases) {
        const auto found = global_v6([&] { return c.route; });
        EXPECT_EQ(found.has_value(), c.global) << c.route.value_or("(no route)");
        if (c.global) {
            EXPECT_EQ(found, c.route);
        }
    }
}

TEST(DirectAddrs, LoopbackFirstThenLanThenV6) {
    EXPECT_EQ(direct_addrs(4700, std::nullopt, std::nullopt), (List{"127.0.0.1:4700"}));
    EXPECT_EQ(direct_addrs(4700, "10.0.0.5", "2001:db8::5"),
              (List{"127.0.0.1:4700", "10.0.0.5:4700", "[2001:db8::5]:4700"}));
}

TEST(DoorNames, TheCertificateNamesLoopbackThenTheLanThenTheGlobalV6) {
    struct Case {
        std::optional<std::string> lan, v6;
        List names;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"localhost", "127.0.0.1"}},
        {"10.99.0.2", std::nullopt, {"localhost", "127.0.0.1", "10.99.0.2"}},
        {std::nullopt, "2001:db8::5", {"localhost", "127.0.0.1", "2001:db8::5"}},
        {"10.99.0.2", "2001:db8::5", {"localhost", "127.0.0.1", "10.99.0.2", "2001:db8::5"}},
    };
    for (const auto& c : cases) EXPECT_EQ(door_names(c.lan, c.v6), c.names) << c.lan.value_or("-");
}

TEST(ReachJson, FieldsInOrderDoorOnlyWhenOffered) {
    Reach reach;
    EXPECT_EQ(reach.to_json(), R"({"lan":null,"v6":null,"seen":null,"mapped":null,"router":"not asked"})");
    reach.lan = "10.0.0.5:4700";
    reach.seen = "203.0.113.7:55000";
    reach.door = "203.0.113.7:4700";
    reach.router = "asking";
    EXPECT_EQ(reach.to_json(),
              R"({"lan":"10.0.0.5:4700","v6":null,"seen":"203.0.113.7:55000","door":"203.0.113.7:4700","mapped":null,"router":"asking"})");
}

}  // namespace
}  // namespace tarnwick::daemon::reach_addresses_test
