// A visitor who reaches the door through a reflector: the door sees it at a
// loopback shim, and must know it for relayed, never for this machine (its
// owner requests are not local). A direct visitor from loopback beside it
// stays a local one.

#include <gtest/gtest.h>

#include <future>

#include "door/endpoint.hpp"
#include "fake_daemon.hpp"
#include "fault_env.hpp"
#include "net/net_test_util.hpp"
#include "net/reflect.hpp"
#include "net/test_reflector.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::door_relayed_test {
namespace {

using namespace std::chrono_literals;
using net::reflect::Address;
using net::test::Ear;
using net::test::Heard;

struct DoorRelayed : ::testing::Test {
    net::test::Runner run;
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::TickEnv env{1'700'000'000'000};
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::shared_ptr<ServedSpaces> served = std::make_shared<ServedSpaces>();
    std::optional<Door> door;
    std::string token;

    void SetUp() override {
        const auto folder = temp.path() / "space";
        std::filesystem::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<Access>(space::Tier::open, roles::MemberList{}, std::nullopt, nullptr, env);
        auto live = std::make_shared<LiveSpace>("space", "door", "did:dht:person", folder, space::Space{},
                                                std::make_shared<RowStore>(std::move(*rows)), std::move(access),
                                                daemon, std::nullopt);
        daemon->spaces["space"] = live;
        served->spaces["space"] = live;
        // The keeper signed in, in the admin room that ships with the program.
        live->access->owners.set({"did:dht:person"});
        token = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
        live->runs.set({std::make_shared<FrameRun>(FrameRun{"run1", (temp.path() / "room").string(), ""})});
        std::filesystem::create_directories(temp.path() / "shipped" / "room");
        daemon->shipped = std::optional<std::filesystem::path>(temp.path() / "shipped");
        daemon->frames["run1"] = FrameFacts{"admin", temp.path() / "shipped" / "room", {}};
        daemon->owner_answer = OwnerAnswer{200, "application/json", R"({"ok":true})"};
        auto opened = Door::open(run.io, served, 0, {"localhost", "127.0.0.1"}, net::test::test_cert(),
                                 [](std::function<void()> work) { std::thread(std::move(work)).detach(); });
        ASSERT_TRUE(opened) << opened.error().message;
        door = *opened;
        door->serve();
    }
    void TearDown() override { door->close(); }

    Result<net::Session> connect(std::uint16_t port) {
        std::promise<Result<net::Session>> p;
        auto f = p.get_future();
        net::connect(run.io, "https://127.0.0.1:" + std::to_string(port) + "/space",
                     net::ClientOptions{net::test::test_pin()}, [&p](Result<net::Session> s) { p.set_value(std::move(s)); });
        return net::test::await(f);
    }
    // The visits once there are `n`: the door opens one as it accepts the
    // session, beside the client learning of it.
    std::vector<Visiting> visits(std::size_t n) {
        for (int i = 0; i < 10'000; ++i) {
            auto all = daemon->registry->list();
            if (all.size() >= n) return all;
            std::this_thread::sleep_for(1ms);
        }
        return daemon->registry->list();
    }
};

TEST_F(DoorRelayed, AVisitorThroughTheReflectorIsKnownAsRelayed) {
    // The reflector's side: its link socket, and a relay port that hands
    // every datagram of the visitor to the link as flow 7 and back.
    Ear reflector, relay;
    auto to_link = std::make_shared<Locked<Address>>();
    auto visitor = std::make_shared<Locked<Address>>();
    reflector.answer([&relay, to_link, visitor](const Heard& h) -> std::vector<Bytes> {
        if (net::test::is_register(h)) {
            to_link->set(h.from);
            return {net::test::allocated(relay.address().port)};
        }
        if (h.bytes.size() >= 4 && h.bytes[3] == 7)
            relay.send(ByteView(h.bytes).subspan(4), visitor->copy());
        return {};
    });
    relay.answer([&reflector, to_link, visitor](const Heard& h) -> std::vector<Bytes> {
        visitor->set(h.from);
        reflector.send(net::reflect::frame(7, h.bytes), to_link->copy());
        return {};
    });
    std::promise<Result<net::reflect::Reflected>> attached;
    auto got = attached.get_future();
    net::reflect::Timing timing;
    timing.register_wait = 200ms;
    net::reflect::attach(run.io, "127.0.0.1", reflector.address(), Address::v4(0, 0, 0, 0, door->port()), timing,
                         [&attached](Result<net::reflect::Reflected> r) { attached.set_value(std::move(r)); });
    auto link = net::test::await(got);
    ASSERT_TRUE(link);

    auto session = connect(relay.address().port);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_NE(net::test::ask(*session, "SPACE\n"), "");
    auto seen = visits(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].relayed);

    auto direct = connect(door->port());
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_NE(net::test::ask(*direct, "SPACE\n"), "");
    seen = visits(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].relayed, seen[1].relayed);

    // An owner request of the admin room: from this machine it is local;
    // through the relay, though its shim is on loopback too, it is remote,
    // and remote control is off.
    const std::string owner_line = "OWNER GET /me f:run1 s:" + token + "\n";
    const std::string local_answer = net::test::ask(*direct, owner_line);
    EXPECT_EQ(local_answer.find("remote control"), std::string::npos) << local_answer;
    ASSERT_EQ(daemon->owner_asks.size(), 1u) << local_answer;
    EXPECT_EQ(daemon->owner_asks.front().line_local, std::optional<bool>(true));
    EXPECT_NE(net::test::ask(*session, owner_line).find("remote control is off on this device"), std::string::npos);
    EXPECT_EQ(daemon->owner_asks.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::door::door_relayed_test
