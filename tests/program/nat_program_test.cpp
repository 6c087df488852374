// Two real programs keeping one space from two home LANs behind two NATs
// (nat_daemons.hpp): behind NATs that let in only answers, B's copy comes
// level through the reflector's relay alone; behind NATs that filter by
// address only, A's punch toward B opens the direct way, and the direct
// connection that answers late takes the relayed one's place; with two
// reflectors, the public way stays behind a router that keeps the door's
// port and goes behind one that changes it per flow; and with a router of
// A's that forwards the door port when asked, B reaches A directly with no
// reflector at all, until A stops and the forward goes; the same with a
// real gateway (miniupnpd) in router A's namespace, whose own client on
// A's LAN (upnpc) lists the mapping until A stops.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>
#include <regex>
#include <thread>

#include "common/scripted_router.hpp"
#include "folder_snapshot.hpp"
#include "gateway_child.hpp"
#include "nat_daemons.hpp"
#include "store/sync_state.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::nat_program_test {
namespace {

using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> k_files = {
    {"notes/first.txt", "written on A before B ever reached it\n"},
    {"blob.bin", std::string("\x00\x01\xff\xfe binary \r\n", 14) + std::string(70'000, 'q')},
};

class NatProgram : public NatDaemons {
protected:
    // Waits until B's copy holds exactly A's files, byte for byte.
    void expect_level() {
        const Snapshot on_a = snapshot(owned);
        ASSERT_EQ(on_a.size(), k_files.size()) << logs();
        for (const auto& [path, bytes] : k_files) EXPECT_EQ(on_a.at(path), hash_of(bytes)) << path;
        const auto until = Clock::now() + k_patience;
        while (snapshot(copy) != on_a && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(snapshot(copy), on_a) << logs();
    }
    // The copy's own account of its last exchange, as B's program saved it.
    store::sync::State state() const { return store::sync::State::load(copy); }
    // One exchange of B's copy asked of its program: "<body> <status>".
    std::string exchange(const std::string& owner_b) { return sync_now(b, owner_b); }
    static std::string via_of(const std::string& answer) {
        std::smatch m;
        return std::regex_search(answer, m, std::regex("\"via\":\"([^\"]*)\"")) ? m[1].str() : "";
    }
    // The door's facts offer the `mapped` way first of the ways off this
    // machine, and B's exchange goes through A's public way and comes level.
    void reached_through(const std::string& mapped, const std::string& port) {
        const std::string door = curl(a, base(a) + "/door");
        const auto first_off_machine = door.find(mapped);
        ASSERT_NE(first_off_machine, std::string::npos) << door;
        EXPECT_LT(first_off_machine, door.find(std::string(k_lan_a) + ":" + port)) << door;

        const std::string owner_b = owner_token(b);
        ASSERT_FALSE(owner_b.empty()) << logs();
        const std::string answer = exchange(owner_b);
        ASSERT_TRUE(answer.ends_with(" 200")) << answer << logs();
        EXPECT_TRUE(via_of(answer).starts_with(public_way_of_a())) << answer;
        ASSERT_NO_FATAL_FAILURE(expect_level());
    }
    // The relay port the reflector gave A's link.
    std::string relay_port() {
        const std::string link = reflector->wait_line("link ");
        return link.substr(link.rfind(' ') + 1);
    }
};

// Router A lets in only answers to what A sent, port for port: A's punch
// toward the port B's relayed flow came from opens nothing for the other
// port B dials A's public way from, so everything goes through the relay.
TEST_F(NatProgram, RelayedOnly) {
    if (!make_nats("masquerade")) GTEST_SKIP() << skipped();
    ASSERT_NO_FATAL_FAILURE(count_at_b(k_wan_a));
    ASSERT_NO_FATAL_FAILURE(start_reflector());
    ASSERT_NO_FATAL_FAILURE(pair_behind_nats(k_files, std::string(k_wan_a) + ":" + std::to_string(door_port_in_ns(a))));
    const std::string relay_way = "wt://" + std::string(k_reflector_ip) + ":" + relay_port() + "/" + address;

    const std::string owner_b = owner_token(b);
    ASSERT_FALSE(owner_b.empty()) << logs();
    const std::string answer = exchange(owner_b);
    ASSERT_TRUE(answer.ends_with(" 200")) << answer << logs();
    EXPECT_TRUE(via_of(answer).starts_with(relay_way)) << answer;
    ASSERT_NO_FATAL_FAILURE(expect_level());

    // The flow came from router B's public address, and nothing of A's
    // public way ever reached B, though B dialled it.
    EXPECT_NE(reflector->wait_line("flow 1 from " + std::string(k_wan_b) + ":"), "") << reflector->out();
    EXPECT_GT(counted_at_b("to", k_wan_a), 0u);
    EXPECT_EQ(counted_at_b("from", k_wan_a), 0u);

    // A's visit registry says B came through the relay.
    const std::string owner_a = owner_token(a);
    ASSERT_FALSE(owner_a.empty()) << logs();
    const std::string listed = curl(a, "-H 'Authorization: Bearer " + owner_a + "' " + base(a) + "/owner/api/visitors");
    ASSERT_TRUE(listed.ends_with(" 200")) << listed;
    const json body = json::parse(listed.substr(0, listed.rfind(' ')), nullptr, false);
    ASSERT_TRUE(body.is_object()) << listed;
    bool relayed = false;
    for (const auto& visit : body.value("visits", json::array()))
        if (visit.value("address", "") == address && visit.value("relayed", false)) relayed = true;
    EXPECT_TRUE(relayed) << listed;
}

// Router A lets in any port of an address A sent to: B's relayed flow
// makes the reflector name B's address to A, A punches toward it, and B's
// direct handshake, retried meanwhile, gets through; once an exchange goes
// over the direct connection, the next goes over it alone, nothing more
// through the reflector.
TEST_F(NatProgram, PunchOpensTheDirectWay) {
    if (!make_nats("restricted")) GTEST_SKIP() << skipped();
    ASSERT_NO_FATAL_FAILURE(count_at_b(k_wan_a));
    ASSERT_NO_FATAL_FAILURE(count_at_b(k_reflector_ip));
    ASSERT_NO_FATAL_FAILURE(start_reflector());
    ASSERT_NO_FATAL_FAILURE(pair_behind_nats(k_files, std::string(k_wan_a) + ":" + std::to_string(door_port_in_ns(a))));

    // B's first exchange, its own at start.
    ASSERT_NO_FATAL_FAILURE(expect_level());
    EXPECT_NE(reflector->wait_line("flow 1 from " + std::string(k_wan_b) + ":"), "") << reflector->out();
    const auto until = Clock::now() + k_patience;
    while (counted_at_b("from", k_wan_a) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(counted_at_b("from", k_wan_a), 0u) << logs();

    const std::string owner_b = owner_token(b);
    ASSERT_FALSE(owner_b.empty()) << logs();
    // Direct: to A's public address, at its door's port or at the port its
    // router showed the reflector, never through the reflector.
    const auto direct = [&](const std::string& via) {
        return via.starts_with("wt://" + std::string(k_wan_a) + ":") &&
               via.find("/" + address) != std::string::npos;
    };
    // On a loaded machine the relayed connection can win the first race,
    // and the punched one displaces it a moment later: exchange until an
    // exchange goes over the direct way.
    std::string second;
    for (const auto patience = Clock::now() + k_patience; Clock::now() < patience;) {
        second = exchange(owner_b);
        ASSERT_TRUE(second.ends_with(" 200")) << second << logs();
        if (direct(via_of(second))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(direct(via_of(second))) << second << logs();
    // Once it is held, the next exchange goes over it alone.
    const std::uint64_t relayed_before = counted_at_b("to", k_reflector_ip);
    const std::uint64_t direct_before = counted_at_b("from", k_wan_a);
    second = exchange(owner_b);
    ASSERT_TRUE(second.ends_with(" 200")) << second << logs();
    EXPECT_TRUE(direct(via_of(second))) << second;
    EXPECT_TRUE(direct(state().via)) << state().via;
    EXPECT_GT(counted_at_b("from", k_wan_a), direct_before);
    EXPECT_EQ(counted_at_b("to", k_reflector_ip), relayed_before);
}

// A races two reflectors, and each is asked where it sees A's door socket,
// from that socket. Behind a router that keeps the port (each reflector's
// link still leaves from a port of its own) they see the door at one port,
// and the way in that router A's address offers stays. Behind a router that
// gives every flow a port of its own (a symmetric NAT) they see it at two,
// and that way is withdrawn. B's copy comes level through the relay either
// way, since neither router lets in what A did not ask for.
struct TwoReflectors {
    const char* nat;
    bool kept;
    friend void PrintTo(const TwoReflectors& c, std::ostream* out) { *out << c.nat; }
};

class NatTwoReflectors : public NatProgram, public ::testing::WithParamInterface<TwoReflectors> {};

TEST_P(NatTwoReflectors, SeenWay) {
    const TwoReflectors c = GetParam();
    if (!make_nats(c.nat)) GTEST_SKIP() << skipped();
    ASSERT_NO_FATAL_FAILURE(start_reflector());
    ASSERT_NO_FATAL_FAILURE(start_reflector());
    ASSERT_NO_FATAL_FAILURE(pair_behind_nats(k_files, ""));
    const std::string door_port = std::to_string(door_port_in_ns(a));
    const std::string way = std::string(k_wan_a) + ":" + door_port;

    const std::string withdrawn =
        way + " is not a way in: the mirrors saw this device at different ports (a symmetric NAT); withdrawn\n";
    if (c.kept) {
        EXPECT_TRUE(a.running->wait_err("the mirrors saw this device's door at one port, " + way +
                                        ": no symmetric NAT\n"))
            << logs();
        EXPECT_EQ(a.running->err().find(withdrawn), std::string::npos) << logs();
        EXPECT_NE(curl(a, base(a) + "/door").find(way), std::string::npos) << curl(a, base(a) + "/door");
    } else {
        EXPECT_TRUE(a.running->wait_err(withdrawn)) << logs();
        EXPECT_EQ(curl(a, base(a) + "/door").find(std::string(k_wan_a) + ":"), std::string::npos)
            << curl(a, base(a) + "/door");
    }

    // Both were asked from the door's socket, the race's loser too.
    const std::string from = "probe from " + std::string(k_wan_a) + ":";
    const std::string seen_by_one = reflector->wait_line(from);
    const std::string seen_by_other = other_reflector->wait_line(from);
    EXPECT_NE(seen_by_one, "") << reflector->out();
    EXPECT_NE(seen_by_other, "") << other_reflector->out();
    if (c.kept) {
        EXPECT_EQ(seen_by_one, door_port);
        EXPECT_EQ(seen_by_other, door_port);
    } else {
        EXPECT_NE(seen_by_one, seen_by_other);
    }

    ASSERT_NO_FATAL_FAILURE(expect_level());
    EXPECT_TRUE(state().via.starts_with("wt://" + std::string(k_reflector_ip) + ":")) << state().via;
}

INSTANTIATE_TEST_SUITE_P(Nats, NatTwoReflectors,
                         ::testing::Values(TwoReflectors{"masquerade", true}, TwoReflectors{"random", false}),
                         [](const ::testing::TestParamInfo<TwoReflectors>& info) {
                             return info.param.kept ? "PortKept" : "Symmetric";
                         });

// Router A forwards the door port when asked (a gateway of the test's own
// in router A's namespace, which adds and removes the forward in router
// A's NAT as the requests say): with no reflector anywhere, A says the
// forward, offers the mapped way first, and B reaches it directly. When A
// stops it asks the forward away, and it is gone.
TEST_F(NatProgram, MappedDoor) {
    if (!make_nats("masquerade")) GTEST_SKIP() << skipped();
    const std::string router = router_of(a);
    const std::string service = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const auto ok = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Each request the gateway hears changes router A's forwards as it asks.
    std::vector<std::string> changes;
    std::mutex changes_mutex;
    const auto heard = [&](const std::string& request) {
        std::smatch m;
        std::string rule;
        if (request.find("#AddPortMapping\"") != std::string::npos &&
            std::regex_search(request, m,
                              std::regex("<NewExternalPort>([0-9]+)</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                                         "<NewInternalPort>([0-9]+)</NewInternalPort><NewInternalClient>([0-9.]+)<")))
            rule = "add rule ip nat mapped udp dport " + m[1].str() + " dnat to " + m[3].str() + ":" + m[2].str();
        else if (request.find("#DeletePortMapping\"") != std::string::npos)
            rule = "flush chain ip nat mapped";
        if (rule.empty()) return;
        const std::string said = in_ns(router, "nft " + rule);
        std::lock_guard lock(changes_mutex);
        changes.push_back(rule + (said.empty() ? "" : ": " + said));
    };
    std::optional<ScriptedTcp> gateway;
    std::optional<SsdpAnswer> ssdp;
    {
        Inside there(router);
        ASSERT_TRUE(there.entered());
        gateway.emplace(std::vector<TcpReply>{{ok("<root><service><serviceType>" + service +
                                                  "</serviceType><controlURL>/ctl/IPConn</controlURL></service></root>")},
                                              {ok("<u:AddPortMappingResponse/>")},
                                              {ok("<NewExternalIPAddress>" + std::string(k_wan_a) +
                                                  "</NewExternalIPAddress>")},
                                              {ok("<u:DeletePortMappingResponse/>")}},
                        "192.168.51.1", heard);
        ssdp.emplace("192.168.51.1", "http://" + gateway->host() + "/rootDesc.xml");
    }
    a_maps = true;
    const std::string port = std::to_string(door_port_in_ns(a));
    const std::string mapped = std::string(k_wan_a) + ":" + port;
    ASSERT_NO_FATAL_FAILURE(pair_behind_nats(k_files, mapped));
    EXPECT_TRUE(a.running->wait_out("default: the router forwards " + mapped + " to this door (upnp)\n"))
        << a.running->out() << logs();
    EXPECT_NE(in_ns(router, "nft list chain ip nat mapped").find("dnat to " + std::string(k_lan_a) + ":" + port),
              std::string::npos)
        << in_ns(router, "nft list chain ip nat mapped");

    ASSERT_NO_FATAL_FAILURE(reached_through(mapped, port));

    halt(a);
    EXPECT_EQ(in_ns(router, "nft list chain ip nat mapped").find("dnat"), std::string::npos)
        << in_ns(router, "nft list chain ip nat mapped");
    std::lock_guard lock(changes_mutex);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], "add rule ip nat mapped udp dport " + port + " dnat to " + k_lan_a + ":" + port);
    EXPECT_EQ(changes[1], "flush chain ip nat mapped");
}

// Router A runs a real gateway (Debian's miniupnpd), and A asks it for the
// door port with no reflector anywhere: A says the forward by the way the
// gateway speaks, the door's facts offer the mapped way first, the gateway
// forwards the port in router A's NAT (and, where it speaks UPnP, its own
// client on A's LAN lists the mapping), and B reaches A directly through
// it. When A stops, the mapping is gone from the gateway and the NAT.
struct GatewayCase {
    const char* name;
    GatewayChild::Speaks speaks;
    const char* how;  // as A says it
    friend void PrintTo(const GatewayCase& c, std::ostream* out) { *out << c.how; }
};

class RealGateway : public NatProgram, public ::testing::WithParamInterface<GatewayCase> {};

TEST_P(RealGateway, MapsTheDoor) {
    if (!make_nats("masquerade", RouterA::public_address)) GTEST_SKIP() << skipped();
    const GatewayCase& gateway_case = GetParam();
    const std::string router = router_of(a);
    GatewayChild gateway(router, temp() / "gateway", "192.168.51", gateway_case.speaks);
    ASSERT_EQ(gateway.problem(), "");
    a_maps = true;
    const std::string port = std::to_string(door_port_in_ns(a));
    const std::string mapped = wan_a + ":" + port;
    // The forward in router A's NAT, and the gateway's own list, read from
    // A's LAN as any client there would.
    const std::string forward = " dport " + port + " dnat ip to " + std::string(k_lan_a) + ":" + port;
    const auto forwards = [&] { return in_ns(router, "nft list chain inet gateway prerouting"); };
    const std::regex listed("UDP +" + port + "->" + std::string(k_lan_a) + ":" + port + " +'Tarnwick'");
    const auto gateway_lists = [&] { return in_ns(ns_of(a), "upnpc -l"); };

    ASSERT_NO_FATAL_FAILURE(pair_behind_nats(k_files, mapped));
    EXPECT_TRUE(a.running->wait_out("default: the router forwards " + mapped + " to this door (" +
                                    gateway_case.how + ")\n"))
        << a.running->out() << logs() << gateway.log();
    EXPECT_NE(forwards().find(forward), std::string::npos) << forwards();
    if (gateway_case.speaks.upnp) {
        const std::string before = gateway_lists();
        EXPECT_TRUE(std::regex_search(before, listed)) << before;
    }

    ASSERT_NO_FATAL_FAILURE(reached_through(mapped, port));
    if (gateway_case.speaks.upnp) {
        const std::string during = gateway_lists();
        EXPECT_TRUE(std::regex_search(during, listed)) << during;
    }

    halt(a);
    EXPECT_EQ(forwards().find("dnat"), std::string::npos) << forwards() << gateway.log();
    if (gateway_case.speaks.upnp) {
        const std::string after = gateway_lists();
        EXPECT_FALSE(std::regex_search(after, listed)) << after << gateway.log();
        EXPECT_NE(after.find("ExternalIPAddress = " + wan_a), std::string::npos) << after;  // it still answered
    }
}

INSTANTIATE_TEST_SUITE_P(Nat, RealGateway,
                         ::testing::Values(GatewayCase{"Upnp", {.upnp = true, .pcp = true}, "upnp"},
                                           GatewayCase{"Pcp", {.upnp = false, .pcp = true}, "pcp"},
                                           // No search answer and no PCP: only an attempt that
                                           // outlasts PCP's tries reaches NAT-PMP.
                                           GatewayCase{"NatPmp", {.upnp = false, .pcp = false}, "nat-pmp"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::testing::nat_program_test
