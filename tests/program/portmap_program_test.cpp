// The real program asks a home router for a mapping of its door port and
// has it removed when it stops: in a namespace of the test's own that
// stands for a LAN, with a UPnP router of the test's own at 192.168.77.1.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "common/scripted_router.hpp"
#include "netns.hpp"
#include "program_fixture.hpp"

namespace tarnwick::testing::portmap_program_test {
namespace {

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class PortmapProgram : public ProgramTest {
protected:
    PortmapProgram() : ProgramTest("1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e1e") {}
};

TEST_F(PortmapProgram, TheRouterForwardsTheDoorUntilTheProgramStops) {
    const std::string script = std::string(TARNWICK_TEST_DATA) + "/../program/scripts/router_netns.sh";
    NetnsScript lan(script, temp() / "netns.out");
    if (!lan.skipped().empty()) GTEST_SKIP() << lan.skipped();
    InsideNetns inside(lan.ns_a());
    ASSERT_TRUE(inside.entered());

    const std::string service = "urn:schemas-upnp-org:service:WANIPConnection:1";
    ScriptedTcp router({{ok("<root><service><serviceType>" + service +
                            "</serviceType><controlURL>/ctl/IPConn</controlURL></service></root>")},
                        {ok("<u:AddPortMappingResponse/>")},
                        {ok("<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>")},
                        {ok("<u:DeletePortMappingResponse/>")}},
                       "192.168.77.1");
    SsdpAnswer ssdp("192.168.77.1", "http://" + router.host() + "/rootDesc.xml");

    Environment environment = env();
    environment["TARNWICK1_PORTMAP"] = "1";
    environment["TARNWICK1_RELAYS"] = "";  // the test relay is not reachable from the namespace
    Running daemon({}, environment);
    ASSERT_TRUE(daemon.wait_out(" to this door (upnp)\n")) << daemon.out() << daemon.err();
    std::smatch line;
    const std::string out = daemon.out();
    ASSERT_TRUE(std::regex_search(out, line, std::regex("default: the router forwards 203\\.0\\.113\\.7:([0-9]+) to this door \\(upnp\\)\n")))
        << out;
    const std::string port = line[1].str();
    EXPECT_EQ(port, std::to_string(door_port()));
    EXPECT_GE(ssdp.searches(), 1u);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    const auto requests = router.requests();
    ASSERT_EQ(requests.size(), 4u) << daemon.err();
    EXPECT_NE(requests[1].find("<NewExternalPort>" + port + "</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                               "<NewInternalPort>" + port + "</NewInternalPort><NewInternalClient>192.168.77.2"
                               "</NewInternalClient>"),
              std::string::npos)
        << requests[1];
    EXPECT_NE(requests[3].find("#DeletePortMapping\""), std::string::npos) << requests[3];
    EXPECT_NE(requests[3].find("<NewExternalPort>" + port + "</NewExternalPort>"), std::string::npos);
    EXPECT_EQ(daemon.err().find("no router answered"), std::string::npos) << daemon.err();
}

// No device answers the search; the guessed gateway (the LAN address with
// its last byte 1) grants the mapping by PCP, and the removal at the stop
// carries the nonce the mapping was made with.
TEST_F(PortmapProgram, TheGuessedGatewayMapsByPcpAndTheStopRemovesWithItsNonce) {
    const std::string script = std::string(TARNWICK_TEST_DATA) + "/../program/scripts/router_netns.sh";
    NetnsScript lan(script, temp() / "netns.out");
    if (!lan.skipped().empty()) GTEST_SKIP() << lan.skipped();
    InsideNetns inside(lan.ns_a());
    ASSERT_TRUE(inside.entered());

    // The answer echoes the request's nonce, protocol and port, grants its
    // suggested port and names 198.51.100.4.
    ScriptedUdp gateway(
        [](std::size_t, const std::string& request) {
            if (request.size() != 60 || request[0] != 2) return std::vector<std::string>{};
            std::string answer = request;
            answer[1] = char(0x81);
            answer[3] = 0;
            const std::string address = std::string(10, '\0') + "\xFF\xFF\xC6\x33\x64\x04";
            answer.replace(44, 16, address);
            return std::vector<std::string>{answer};
        },
        "192.168.77.1", 5351);

    Environment environment = env();
    environment["TARNWICK1_PORTMAP"] = "1";
    environment["TARNWICK1_RELAYS"] = "";
    Running daemon({}, environment);
    ASSERT_TRUE(daemon.wait_out(" to this door (pcp)\n")) << daemon.out() << daemon.err();
    const std::string port = std::to_string(door_port());
    EXPECT_NE(daemon.out().find("default: the router forwards 198.51.100.4:" + port + " to this door (pcp)\n"),
              std::string::npos)
        << daemon.out();

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    const auto sent = gateway.received();
    ASSERT_EQ(sent.size(), 2u);
    const std::string& map = sent[0];
    const std::string& removal = sent[1];
    EXPECT_EQ(map.substr(4, 4), std::string("\x00\x00\x0E\x10", 4));  // 3600 s
    EXPECT_EQ(map.substr(8, 16), std::string(10, '\0') + "\xFF\xFF\xC0\xA8\x4D\x02");  // 192.168.77.2
    EXPECT_EQ(removal.substr(4, 4), std::string(4, '\0'));                           // lifetime 0
    EXPECT_EQ(removal.substr(24, 12), map.substr(24, 12));                           // the same nonce
    EXPECT_NE(map.substr(24, 12), std::string(12, '\0'));
}

}  // namespace
}  // namespace tarnwick::testing::portmap_program_test
