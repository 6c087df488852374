// The decisions of the reflector link's followers: which public way the
// door socket's reported address offers or withdraws, the bridge a wake is
// answered on, and a relay move's step over the published DoorSpecs; an
// attachment that gives up once the daemon is stopping.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "daemon/asio.hpp"
#include "daemon/reach/reach.hpp"
#include "opening_fixture.hpp"
#include "util/reflector_hosts.hpp"

namespace tarnwick::daemon::reflector_followers_test {
namespace {

using net::reflect::Address;

TEST(Followers, WhatTheDoorSocketsAddressOffers) {
    const std::vector<std::string> guessed = {"127.0.0.1:4700", "203.0.113.7:4700"};
    struct Case {
        const char* what;
        std::optional<std::string> last;
        std::optional<std::string> at;
        bool disputed;
        std::vector<std::string> direct;
        bool acts;
        std::optional<std::string> withdraw, offer, candidate;
    } cases[] = {
        {"the NAT chose another port", std::nullopt, "203.0.113.7:55000", false, guessed, true, "203.0.113.7:4700",
         "203.0.113.7:55000", "203.0.113.7:55000"},
        {"the NAT kept the port", std::nullopt, "203.0.113.7:4700", false, guessed, true, std::nullopt, std::nullopt,
         "203.0.113.7:4700"},
        {"a private address, nothing offered before", std::nullopt, "10.0.0.8:4700", false, guessed, false, {}, {}, {}},
        {"a private address after an offer", "203.0.113.7:55000", "10.0.0.8:4700", false, guessed, true,
         "203.0.113.7:55000", std::nullopt, std::nullopt},
        {"disputed after an offer", "203.0.113.7:55000", "203.0.113.7:55000", true, guessed, true, "203.0.113.7:55000",
         std::nullopt, std::nullopt},
        {"the same address again", "203.0.113.7:55000", "203.0.113.7:55000", false, guessed, false, {}, {}, {}},
        {"nothing known and none before", std::nullopt, std::nullopt, false, guessed, false, {}, {}, {}},
        {"a new port after an offer", "203.0.113.7:55000", "203.0.113.7:55001", false, guessed, true,
         "203.0.113.7:55000", "203.0.113.7:55001", "203.0.113.7:55001"},
        {"IPv6", std::nullopt, "[2001:db8::7]:55000", false, {"127.0.0.1:4700"}, true, "[2001:db8::7]:4700",
         "[2001:db8::7]:55000", "[2001:db8::7]:55000"},
    };
    for (const auto& c : cases) {
        const auto at = c.at ? Address::parse(*c.at) : std::nullopt;
        const auto step = seen_step(c.last, at, c.disputed, 4700, c.direct);
        ASSERT_EQ(step.has_value(), c.acts) << c.what;
        if (!step) continue;
        EXPECT_EQ(step->withdraw, c.withdraw) << c.what;
        EXPECT_EQ(step->offer, c.offer) << c.what;
        EXPECT_EQ(step->candidate, c.candidate) << c.what;
    }
}

TEST(Followers, TheBridgeAWakeOpens) {
    const auto reflector = *Address::parse("192.0.2.10:7473");
    struct Case {
        std::string host;
        std::string relay;
        std::optional<std::string> url;
    } cases[] = {
        {"reflector.example", "https://reflector.example:40123/", "ws://192.0.2.10:8443/bridge/40123"},
        {"reflector.example", "https://reflector.example:+40123//", "ws://192.0.2.10:8443/bridge/40123"},
        {std::string(hail::k_reflector_hosts[0]), "m1:40123",
         "wss://" + std::string(hail::k_reflector_hosts[0]) + "/bridge/40123"},
        {"reflector.example", "https://reflector.example:port/", std::nullopt},
        {"reflector.example", "https://reflector.example:70000/", std::nullopt},
        {"reflector.example", "no port at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge_url(c.host, reflector, 8443, c.relay), c.url) << c.relay;
    Address v6;
    v6.v6 = true;
    v6.ip[0] = 0x20;
    v6.ip[1] = 0x01;
    v6.ip[15] = 1;
    EXPECT_EQ(bridge_url("h", v6, 8443, "https://h:1/"), "ws://[2001::1]:8443/bridge/1");
}

TEST(Followers, ARelayMoveSignsOnlySpecsThatCarryARelay) {
    hail::DoorSpec with(hail::SigningKey::generate());
    with.relay_url->write(std::optional<std::string>("m1:40123"));
    hail::DoorSpec without(hail::SigningKey::generate());
    EXPECT_TRUE(move_relay(with, "m3:40555"));
    EXPECT_EQ(with.relay_url->read(), "m3:40555");
    EXPECT_FALSE(move_relay(without, "m3:40555"));
    EXPECT_FALSE(without.relay_url->read());
}

TEST(Followers, TheirLines) {
    EXPECT_EQ(seen_door_line("203.0.113.7:55000"),
              "this device's door is seen at 203.0.113.7:55000: a way in for visitors with no router setup");
    EXPECT_EQ(agreed_line("203.0.113.7:4700"),
              "the mirrors saw this device's door at one port, 203.0.113.7:4700: no symmetric NAT");
    EXPECT_EQ(disputed_line("203.0.113.7:4700", true),
              "203.0.113.7:4700: the mirrors saw this device at different ports (a symmetric NAT), but the router "
              "forwards it; kept");
    EXPECT_EQ(disputed_line("203.0.113.7:4700", false),
              "203.0.113.7:4700 is not a way in: the mirrors saw this device at different ports (a symmetric NAT); "
              "withdrawn");
}

// A reflector that never answers, and a daemon whose stop has begun: the
// attachment gives up at once rather than waiting for a transport that the
// stop is about to end (the stop would wait for this thread forever).
using AttachingWhileStopping = testing::OpeningTest;
TEST_F(AttachingWhileStopping, GivesUpWithoutAnAnswer) {
    boost::asio::ip::udp::socket silent(io_of(runtime),
                                        {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string reflector = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    d->stopping.store(true);
    const auto door = Address::parse("127.0.0.1:4700");
    ASSERT_TRUE(door);
    const auto got = on_runtime([&] { return reflect(*d, runtime, *door, {}, {reflector}); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "no reflector: the daemon is stopping");
    d->stopping.store(false);
}

}  // namespace
}  // namespace tarnwick::daemon::reflector_followers_test
