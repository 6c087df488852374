// The real program attached to a reflector of our own on loopback: it
// remembers the reflector and tries it first on the next start, a visitor
// reaches a copy it serves through the relay port alone, and what the
// reflector reports of the door's socket reaches the program; a wake opens
// the bridge, over which a sealed request is answered.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "door_program.hpp"
#include "owner_api.hpp"
#include "reflector_child.hpp"
#include "sealing.hpp"

namespace tarnwick::testing::reflector_program_test {
namespace {

class ReflectorProgram : public DoorProgram {
protected:
    void SetUp() override {
        DoorProgram::SetUp();
        auto first = start();
        stop(*first);
        plant();
        name = "127.0.0.1:" + reflector.wait_line("reflector at ");
        peer::run_on(client.io);
    }
    // Named in the environment, or on the command line.
    std::unique_ptr<Running> start_reflected(bool by_flag = false) {
        auto e = env();
        if (!by_flag) e["TARNWICK1_REFLECTOR"] = name;
        auto daemon = std::make_unique<Running>(
            by_flag ? std::vector<std::string>{"--reflector", name} : std::vector<std::string>{}, e);
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    // The visits the owner API lists.
    json visits_of(Running& daemon) {
        auto e = env();
        e["TARNWICK1_REFLECTOR"] = name;
        const std::string web = web_base(daemon);
        const std::string listed =
            curl("-H 'Authorization: Bearer " + owner_token(web, e) + "' " + web + "/owner/api/visitors");
        EXPECT_TRUE(listed.ends_with(" 200")) << listed;
        const json body = json::parse(listed.substr(0, listed.rfind(' ')), nullptr, false);
        return body.is_object() ? body.value("visits", json::array()) : json::array();
    }
    std::string instance_file() const {
        std::ifstream in(folder() / "instance.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ReflectorChild reflector{TARNWICK_TEST_REFLECTOR};
    std::string name;
};

// A visitor reaches the door through the relay alone.
TEST_F(ReflectorProgram, Relayed) {
    auto daemon = start_reflected();
    const std::string link = reflector.wait_line("link ");
    const std::string relay_port = link.substr(link.rfind(' ') + 1);
    EXPECT_NE(instance_file().find("\"relay\":\"" + name + "\""), std::string::npos) << instance_file();
    // The door's facts name the relay as the reflector gave it.
    const std::string door = curl(web_base(*daemon) + "/door");
    EXPECT_NE(door.find("\"relay_url\":\"https://127.0.0.1:" + relay_port + "/\""), std::string::npos) << door;

    const std::string relayed_way =
        "wt://127.0.0.1:" + relay_port + "/" + address + "#" + base64url_encode(pins.at(temp()));
    auto reply = peer::wt::request(relayed_way, address, cap, "HELLO o:" + proof(), "");
    ASSERT_TRUE(reply) << reply.error().message() << "\n" << daemon->err();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reflector.wait_line("flow 1 from "), "");
    // Its visit came through the relay: listed as relayed.
    const json visits = visits_of(*daemon);
    ASSERT_EQ(visits.size(), 1u) << visits.dump();
    EXPECT_EQ(visits[0]["wire"], "door");
    EXPECT_EQ(visits[0]["relayed"], true);
    EXPECT_EQ(visits[0]["address"], address);
    stop(*daemon);

    // The next start asks the remembered reflector first and keeps it.
    auto again = start_reflected();
    reflector.wait_line("link 127.0.0.1:");
    EXPECT_EQ(again->err().find("choosing again"), std::string::npos) << again->err();
    EXPECT_EQ(again->err().find("reachable directly only"), std::string::npos) << again->err();
    stop(*again);
}

// What the reflector reports reaches the program: where it sees the door's
// socket, a move of the relay, and a wake, which opens a bridge (here to a
// port where nothing listens, so the bridge's failure is said).
TEST_F(ReflectorProgram, Reports) {
    reflector.say("door-seen 203.0.113.7:55000");
    reflector.wait_line("done door-seen");
    auto daemon = start_reflected();
    reflector.wait_line("probe from ");
    EXPECT_TRUE(daemon->wait_err(
        "this device's door is seen at 203.0.113.7:55000: a way in for visitors with no router setup\n"))
        << daemon->err();
    // It becomes the door's first direct way (the line comes just before).
    const auto first_way = [&] {
        const std::string door = curl(web_base(*daemon) + "/door");
        const json facts = json::parse(door.substr(0, door.rfind(' ')), nullptr, false);
        const json ways = facts.is_object() ? facts["executor"].value("direct_addrs", json::array()) : json::array();
        return ways.empty() ? json() : ways[0];
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first_way() != "203.0.113.7:55000" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(first_way(), "203.0.113.7:55000") << curl(web_base(*daemon) + "/door");

    reflector.say("move");
    reflector.wait_line("done move");
    const std::string moved = reflector.out().substr(reflector.out().rfind("relay ") + 6);
    const std::string port = moved.substr(0, moved.find('\n'));
    EXPECT_TRUE(daemon->wait_err("the reflector moved this instance to https://127.0.0.1:" + port + "/\n"))
        << daemon->err();

    reflector.say("wake 9");
    EXPECT_TRUE(daemon->wait_err("bridge ws://127.0.0.1:9/bridge/" + port + ": ")) << daemon->err();
    stop(*daemon);
}

// A wake opens the bridge at the reflector for this device's relay port,
// carrying the wake's token back; a visitor the reflector joins to it is
// answered a sealed request, and its visit is listed as relayed. A wake
// while the bridge runs opens no second one; once it ended, a wake opens the
// next.
TEST_F(ReflectorProgram, Bridged) {
    auto daemon = start_reflected(true);
    const std::string link = reflector.wait_line("link ");
    const std::string relay_port = link.substr(link.rfind(' ') + 1);
    const std::string bridge_port = reflector.wait_line("bridge at ");
    const auto token = [](std::uint8_t n) { return hex_encode(Bytes(16, n)); };

    reflector.say("wake " + bridge_port);
    EXPECT_EQ(reflector.wait_line("bridge 1 at "), "/bridge/" + relay_port + " woken " + token(1)) << daemon->err();
    reflector.say("join 1 " + address);
    reflector.say("ask 1 7 " + hex_encode(as_bytes(seal(cap, "SPACE", address))));
    const std::string reply = reflector.wait_line("reply 1 7 ");
    ASSERT_TRUE(reply.starts_with("1 ")) << reply << daemon->err();  // a reply, not a chunk
    const auto sealed = hex_decode(reply.substr(2));
    ASSERT_TRUE(sealed) << reply;
    const auto opened = unseal(cap, as_text(*sealed), address);
    ASSERT_TRUE(opened) << reply;
    ASSERT_TRUE(opened->starts_with("200 ")) << *opened;
    const json view = json::parse(opened->substr(opened->find('\n') + 1), nullptr, false);
    EXPECT_TRUE(view.is_object() && view.contains("name")) << *opened;

    // The visit is the bridge's, and relayed.
    const json visits = visits_of(*daemon);
    ASSERT_EQ(visits.size(), 1u) << visits.dump();
    EXPECT_EQ(visits[0]["address"], address);
    EXPECT_EQ(visits[0]["wire"], "bridge");
    EXPECT_EQ(visits[0]["relayed"], true);
    EXPECT_EQ(visits[0]["space"], address);

    // A second wake while the bridge runs; then the reflector closes it.
    reflector.say("wake " + bridge_port);
    reflector.wait_line("done wake");
    reflector.say("unbridge");
    reflector.wait_line("bridge 1 ended");
    // Wakes until the next bridge comes (the device may still be ending the
    // first). The second wake's datagram and the bridge's end race on the
    // device, so under load it may be the one taken once the bridge ended;
    // the next bridge opens once, for a wake after the first, and the wakes
    // that come while it runs open no third.
    std::string next;
    for (int tries = 0; tries < 100 && next.empty(); ++tries) {
        reflector.say("wake " + bridge_port);
        next = reflector.wait_line("bridge 2 at ", std::chrono::milliseconds(500));
    }
    ASSERT_FALSE(next.empty()) << reflector.out() << daemon->err();
    EXPECT_TRUE(next.starts_with("/bridge/" + relay_port + " woken ")) << next;
    EXPECT_NE(next, "/bridge/" + relay_port + " woken " + token(1));
    EXPECT_EQ(reflector.out().find("bridge 3 at "), std::string::npos);
    stop(*daemon);
}

// A live-link visitor the reflector joins to the bridge is answered by the
// daemon's live links: with no link held, every message says it is gone.
TEST_F(ReflectorProgram, LiveVisitorsWithoutALinkAreToldItIsGone) {
    auto daemon = start_reflected(true);
    reflector.wait_line("link ");
    const std::string bridge_port = reflector.wait_line("bridge at ");
    reflector.say("wake " + bridge_port);
    ASSERT_NE(reflector.wait_line("bridge 1 at "), "") << daemon->err();
    reflector.say("join 3 live:7K3Q");
    const std::string gone = R"({"gone":true,"ok":false})";
    const std::string messages[] = {R"({"hello":1})", R"({"pk":"AA","box":"AA"})", "not json"};
    std::uint32_t id = 1;
    for (const auto& message : messages) {
        reflector.say("ask 3 " + std::to_string(id) + " " + hex_encode(as_bytes(message)));
        const std::string reply = reflector.wait_line("reply 3 " + std::to_string(id) + " ");
        ASSERT_TRUE(reply.starts_with("1 ")) << reply << daemon->err();
        EXPECT_EQ(reply.substr(2), hex_encode(as_bytes(gone))) << message;
        ++id;
    }
    stop(*daemon);
}

// Two reflectors whose links see this device at different ports, as any
// two sockets behind a router are: the race's loser is asked from the
// door's socket too, and what counts is where both see that one socket. At
// one port the way in it offers is kept (and the bring-up's guess at the
// door's own port gives way to it); at two, the public way the bring-up
// offered is withdrawn (no router forwards it).
struct DoorSeen {
    const char* one;
    const char* other;
    friend void PrintTo(const DoorSeen& c, std::ostream* out) { *out << c.one << " and " << c.other; }
};

class ReflectorDispute : public ReflectorProgram, public ::testing::WithParamInterface<DoorSeen> {};

TEST_P(ReflectorDispute, SeenWay) {
    const DoorSeen c = GetParam();
    const bool agreed = std::string(c.one) == c.other;
    ReflectorChild other{TARNWICK_TEST_REFLECTOR};
    const std::string other_name = "127.0.0.1:" + other.wait_line("reflector at ");
    reflector.say("seen 203.0.113.7:40000");
    other.say("seen 203.0.113.7:40001");
    reflector.say(std::string("door-seen ") + c.one);
    other.say(std::string("door-seen ") + c.other);
    reflector.wait_line("done door-seen");
    other.wait_line("done door-seen");
    auto e = env();
    e["TARNWICK1_REFLECTOR"] = name + "," + other_name;
    Running daemon({}, e);
    ASSERT_TRUE(daemon.wait_out("\n  lookups  : ")) << daemon.err();
    EXPECT_NE(reflector.wait_line("probe from "), "") << reflector.out();
    EXPECT_NE(other.wait_line("probe from "), "") << other.out();
    const std::string guess = "203.0.113.7:" + std::to_string(door_port());
    const std::string withdrawn =
        guess + " is not a way in: the mirrors saw this device at different ports (a symmetric NAT); withdrawn\n";
    if (agreed) {
        EXPECT_TRUE(daemon.wait_err(std::string("the mirrors saw this device's door at one port, ") + c.one +
                                    ": no symmetric NAT\n"))
            << daemon.err();
        EXPECT_TRUE(daemon.wait_err(std::string("this device's door is seen at ") + c.one +
                                    ": a way in for visitors with no router setup\n"))
            << daemon.err();
        EXPECT_EQ(daemon.err().find(withdrawn), std::string::npos) << daemon.err();
    } else {
        EXPECT_TRUE(daemon.wait_err(withdrawn)) << daemon.err();
        EXPECT_EQ(daemon.err().find("this device's door is seen at "), std::string::npos) << daemon.err();
    }
    stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(DoorSocket, ReflectorDispute,
                         ::testing::Values(DoorSeen{"203.0.113.7:55000", "203.0.113.7:55000"},
                                           DoorSeen{"203.0.113.7:55000", "203.0.113.7:55001"}),
                         [](const ::testing::TestParamInfo<DoorSeen>& info) {
                             return std::string(info.param.one) == info.param.other ? "OnePort" : "TwoPorts";
                         });

// A reflector silent for over a minute is said once, and its return once:
// the link registers every 20 s and judges after each, so each line comes
// within 20 s (and the return within 40 s) of its cause.
TEST_F(ReflectorProgram, Silence) {
    auto daemon = start_reflected();
    reflector.wait_line("link ");
    reflector.say("silent");
    const std::string host = name.substr(0, name.rfind(':'));
    const std::string quiet = "reflector " + host +
                              " has not answered for a minute; this device is reached directly only until it does\n";
    const std::string back = "reflector " + host + " answers again\n";
    const auto holds = [&](const std::string& text, std::chrono::seconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (daemon->err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(holds(quiet, std::chrono::seconds(150))) << daemon->err();
    EXPECT_FALSE(daemon->err().find(back) != std::string::npos);
    reflector.say("speak");
    ASSERT_TRUE(holds(back, std::chrono::seconds(150))) << daemon->err();
    const std::string said = daemon->err();
    EXPECT_EQ(said.find(quiet), said.rfind(quiet));
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::reflector_program_test
