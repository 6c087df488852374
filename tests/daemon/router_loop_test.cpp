// The router loop's judging of each pass over scripted mappings: what the
// reach record holds, what is printed, and which direct ways are withdrawn
// and added, in order; the public way's refused ranges and the switch.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/reach/router.hpp"
#include "daemon_fixture.hpp"
#include "common/scripted_router.hpp"
#include "substrate/test_relay.hpp"

namespace tarnwick::daemon::router_loop_test {
namespace {

namespace portmap = net::portmap;
using Kind = RouterStep::Kind;
using Steps = std::vector<RouterStep>;
using testing::ScopedEnv;

// Feeds RouterLoop::pass hand-built mappings and compares the whole list of steps it returns, so a
// step too many or in the wrong order fails. The loop remembers between passes which way is in use
// and which failure was told, while Reach is the record it fills in on a pass. Tables then check
// the rules a pass rests on, public_way and in_private_range, and the environment switch. The last
// tests hand a held mapping to remove_held and read what a scripted router received.
portmap::Mapped upnp_at(std::optional<std::string> ip) {
    return portmap::Mapped{portmap::Upnp{"192.168.1.1:5000", "/ctl", std::string(portmap::k_services[0])}, "upnp",
                           4433, std::move(ip)};
}

// The port is a parameter because the router's outer port may differ from the door's, and the
// address may be missing, in which case the seen one has to serve.
portmap::Mapped natpmp_at(std::uint16_t port, std::optional<std::string> ip) {
    return portmap::Mapped{portmap::NatPmp{portmap::Peer{"192.168.1.1", 5351}}, "nat-pmp", port, std::move(ip)};
}

const std::string k_forwards = "home: the router forwards 203.0.113.7:4433 to this door (upnp)";
// The printed line is the reason plus "; asking again every 20 min"; the reach record holds the
// reason alone.
const std::string k_no_router_told = "no router answered (UPnP, PCP, NAT-PMP); asking again every 20 min";

TEST(RouterLoop, ANewWayIsSaidOnceAndAChangedOneReplacesIt) {
    RouterLoop loop;
    Reach reach;
    reach.router = "asking";

    EXPECT_EQ(loop.pass(upnp_at("203.0.113.7"), std::nullopt, 4433, "home", reach),
              (Steps{{Kind::out, k_forwards}, {Kind::direct_on, "203.0.113.7:4433"}}));
    EXPECT_EQ(reach.mapped, "203.0.113.7:4433");
    EXPECT_EQ(reach.router, "upnp");
    ASSERT_TRUE(reach.held);
    EXPECT_EQ(reach.held->mapped, upnp_at("203.0.113.7"));
    EXPECT_EQ(reach.held->port, 4433);

    // The same way again: the record is written, nothing said or done.
    reach = Reach{};
    // The record was just emptied, so the silence comes from the loop's own memory, and the fields
    // checked next were written anew by this pass.
    EXPECT_EQ(loop.pass(upnp_at("203.0.113.7"), std::nullopt, 4433, "home", reach), Steps{});
    EXPECT_EQ(reach.mapped, "203.0.113.7:4433");
    EXPECT_TRUE(reach.held);

    // A new address: the old way goes before the new one is said.
    EXPECT_EQ(loop.pass(upnp_at("203.0.113.8"), std::nullopt, 4433, "home", reach),
              (Steps{{Kind::direct_off, "203.0.113.7:4433"},
                     {Kind::out, "home: the router forwards 203.0.113.8:4433 to this door (upnp)"},
                     {Kind::direct_on, "203.0.113.8:4433"}}));
    EXPECT_EQ(reach.mapped, "203.0.113.8:4433");
}

TEST(RouterLoop, AStoppedMappingIsHandedBackAndFailuresAreToldOnce) {
    RouterLoop loop;
    Reach reach;
    (void)loop.pass(upnp_at("203.0.113.7"), std::nullopt, 4433, "home", reach);

    // The first failure after a success is told as a stop and withdraws the way. The general "no
    // router answered" line waits for the next failing pass, and the one after that says nothing.
    EXPECT_EQ(loop.pass(std::nullopt, std::nullopt, 4433, "home", reach),
              (Steps{{Kind::err, "the router stopped forwarding 203.0.113.7:4433; the reflector carries this door now"},
                     {Kind::direct_off, "203.0.113.7:4433"}}));
    EXPECT_EQ(reach.mapped, std::nullopt);
    EXPECT_EQ(reach.router, "no router answered (UPnP, PCP, NAT-PMP)");
    // With no mapping left, a shutdown must find nothing to ask away.
    EXPECT_FALSE(reach.held);

    EXPECT_EQ(loop.pass(std::nullopt, std::nullopt, 4433, "home", reach), (Steps{{Kind::err, k_no_router_told}}));
    EXPECT_EQ(loop.pass(std::nullopt, std::nullopt, 4433, "home", reach), Steps{});

    // A success clears the memory: the next failure is told again.
    (void)loop.pass(upnp_at("203.0.113.7"), std::nullopt, 4433, "home", reach);
    (void)loop.pass(std::nullopt, std::nullopt, 4433, "home", reach);
    // The failure just before was told as a stop, so this is the first pass that can give the
    // general line again.
    EXPECT_EQ(loop.pass(std::nullopt, std::nullopt, 4433, "home", reach), (Steps{{Kind::err, k_no_router_told}}));
}

TEST(RouterLoop, AMappingToAPrivateAddressIsNotHeld) {
    RouterLoop loop;
    Reach reach;
    const std::string reason = "the router mapped a port (upnp) but to no address a visitor could reach";
    EXPECT_EQ(loop.pass(upnp_at("10.1.2.3"), std::nullopt, 4433, "home", reach),
              (Steps{{Kind::err, reason + "; asking again every 20 min"}}));
    EXPECT_EQ(reach.router, reason);
    EXPECT_EQ(reach.mapped, std::nullopt);
    EXPECT_FALSE(reach.held);
    // The same reason twice in a row is told once.
    EXPECT_EQ(loop.pass(upnp_at("10.1.2.3"), std::nullopt, 4433, "home", reach), Steps{});

    // A later public result is a new way.
    EXPECT_EQ(loop.pass(upnp_at("203.0.113.7"), std::nullopt, 4433, "home", reach),
              (Steps{{Kind::out, k_forwards}, {Kind::direct_on, "203.0.113.7:4433"}}));
}

TEST(RouterLoop, TheSeenAddressServesAMappingWithoutOne) {
    RouterLoop loop;
    Reach reach;
    EXPECT_EQ(loop.pass(natpmp_at(61000, std::nullopt), "198.51.100.9:50000", 4433, "", reach),
              (Steps{{Kind::out, ": the router forwards 198.51.100.9:61000 to this door (nat-pmp)"},
                     {Kind::direct_on, "198.51.100.9:61000"}}));
    // Two ports are kept apart: the door's own, 4433, and the one the router opened, 61000. The
    // removal of a NAT-PMP mapping needs the first.
    EXPECT_EQ(reach.held->port, 4433);
    EXPECT_EQ(reach.held->mapped.port, 61000);
}

TEST(RouterLoop, PublicWayRanges) {
    struct Case {
        std::optional<portmap::Mapped> mapped;
        std::optional<std::string> seen;
        std::optional<std::string> way;
    };
    const std::vector<Case> cases = {
        {upnp_at("203.0.113.7"), std::nullopt, "203.0.113.7:4433"},
        {upnp_at("100.64.0.5"), std::nullopt, "100.64.0.5:4433"},
        {upnp_at("172.32.0.1"), std::nullopt, "172.32.0.1:4433"},
        {upnp_at("2001:db8::7"), std::nullopt, "[2001:db8::7]:4433"},
        {upnp_at("fe80::1"), std::nullopt, "[fe80::1]:4433"},  // every IPv6 address passes
        {upnp_at("10.1.2.3"), std::nullopt, std::nullopt},
        {upnp_at("127.0.0.1"), std::nullopt, std::nullopt},
        {upnp_at("169.254.3.3"), std::nullopt, std::nullopt},
        {upnp_at("172.16.0.1"), std::nullopt, std::nullopt},
        {upnp_at("172.31.255.255"), std::nullopt, std::nullopt},
        {upnp_at("192.168.1.1"), std::nullopt, std::nullopt},
        {upnp_at(std::nullopt), std::nullopt, std::nullopt},
        {upnp_at(std::nullopt), "[2001:db8::9]:50000", "[2001:db8::9]:4433"},
        {upnp_at(std::nullopt), "192.168.1.2:50000", std::nullopt},
        {natpmp_at(61000, "198.51.100.1"), "203.0.113.9:1", "198.51.100.1:61000"},  // the router's own first
        {std::nullopt, "203.0.113.9:50000", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(public_way(c.mapped, c.seen), c.way) << (c.mapped && c.mapped->ip ? *c.mapped->ip : "none");
}

TEST(RouterLoop, OnlyPrivateLansAreAskedFor) {
    // This is not the opposite of the public test: loopback and link-local addresses are refused
    // as public ways, yet they do not count as a private LAN either. IPv6 and an empty address are
    // answered with false.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.0.0.1", true},      {"172.16.0.1", true},   {"172.31.9.9", true}, {"192.168.1.20", true},
        {"172.32.0.1", false},   {"100.64.1.2", false},  {"127.0.0.1", false}, {"169.254.1.1", false},
        {"203.0.113.7", false},  {"fd00::1", false},     {"", false},
    };
    for (const auto& [ip, asked] : cases) EXPECT_EQ(in_private_range(ip), asked) << ip;
}

TEST(RouterLoop, TheSwitchFollowsThePublishSwitchWhenUnset) {
    {
        // The switch's own value wins over the publish switch, and capital letters are accepted.
        // The braces end these settings before the next block makes its own.
        ScopedEnv portmap("TARNWICK1_PORTMAP", "TRUE");
        ScopedEnv publish("TARNWICK1_ALLOW_PUBLISH", "0");
        EXPECT_TRUE(portmap_enabled());
    }
    {
        // The variable is set, but "yes" is not a value that turns it on.
        ScopedEnv portmap("TARNWICK1_PORTMAP", "yes");
        EXPECT_FALSE(portmap_enabled());
    }
    {
        // A null value stands for an unset variable; only then does the answer follow the publish
        // switch, off here and on in the last block.
        ScopedEnv portmap("TARNWICK1_PORTMAP", nullptr);
        ScopedEnv publish("TARNWICK1_ALLOW_PUBLISH", "0");
        EXPECT_FALSE(portmap_enabled());
    }
    {
        ScopedEnv portmap("TARNWICK1_PORTMAP", nullptr);
        ScopedEnv publish("TARNWICK1_ALLOW_PUBLISH", "1");
        EXPECT_TRUE(portmap_enabled());
    }
}

class RouterShutdown : public testing::DaemonTest {};

// A router that takes the removal and never answers: the shutdown's step
// gives up after its second, and the mapping is no longer held.
TEST_F(RouterShutdown, TheHeldMappingIsAskedAwayOnceAndNotWaitedFor) {
    auto d = make();
    ASSERT_TRUE(d);
    testing::ScriptedTcp router({{"", testing::TcpReply::After::hold, true}});
    // The mapping's control address is the scripted router's, so the removal request arrives
    // there.
    const portmap::Mapped mapped{portmap::Upnp{router.host(), "/ctl", std::string(portmap::k_services[0])}, "upnp",
                                 4433, "203.0.113.7"};
    // Puts the mapping straight into the record, as a successful pass would have left it.
    d->door_here().reach.with([&](Reach& reach) { reach.held = Held{mapped, 4433}; });
    remove_held(*d);
    // Cleared although no answer came, so a second call cannot ask again.
    EXPECT_FALSE(d->door_here().reach.with([](Reach& reach) { return reach.held.has_value(); }));
    // The connection was let go of when the step gave up.
    for (int i = 0; i < 500 && !router.client_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above runs for at most 500 steps of 10 ms, about five seconds, and ends early once
    // the connection is gone.
    EXPECT_TRUE(router.client_left());
    ASSERT_EQ(router.requests().size(), 1u);
    EXPECT_NE(router.requests()[0].find("#DeletePortMapping\""), std::string::npos);

    remove_held(*d);  // nothing held: nothing asked
    // Still the one request from the first call.
    EXPECT_EQ(router.requests().size(), 1u);
}

TEST_F(RouterShutdown, ANatPmpMappingIsRemovedForTheDoorPort) {
    auto d = make();
    ASSERT_TRUE(d);
    testing::ScriptedUdp gateway([](std::size_t, const std::string&) {
        // The explicit length keeps the zero bytes: a plain literal would end at the first of
        // them. The reply is 4 + 12 = 16 bytes, the same for whatever arrives.
        return std::vector<std::string>{std::string("\x00\x81\x00\x00", 4) + std::string(12, '\0')};
    });
    // Outer port and door port differ, 61000 against 4433, so the request shows which of them was
    // used.
    const portmap::Mapped mapped{portmap::NatPmp{portmap::Peer{"127.0.0.1", gateway.port()}}, "nat-pmp", 61000,
                                 std::nullopt};
    d->door_here().reach.with([&](Reach& reach) { reach.held = Held{mapped, 4433}; });
    remove_held(*d);
    // The length 12 is needed because the expected request starts with a zero byte; without it the
    // string would be empty. Comparing the whole list also requires that exactly one packet was
    // sent.
    EXPECT_EQ(gateway.received(), std::vector<std::string>{std::string("\x00\x01\x00\x00\x11\x51\x00\x00\x00\x00\x00\x00", 12)});
}

}  // namespace
}  // namespace tarnwick::daemon::router_loop_test
