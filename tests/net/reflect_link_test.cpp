// The reflector link against a scripted reflector on loopback, with the
// link's waits shortened and its clock in the test's hand where the
// outcome depends on time.

#include <gtest/gtest.h>

#include <dirent.h>

#include <future>

#include "net/reflect.hpp"
#include "net_test_util.hpp"
#include "test_reflector.hpp"

namespace tarnwick::net::reflect::reflect_link_test {
namespace {

using namespace std::chrono_literals;
using test::allocated;
using test::Ear;
using test::Heard;
using test::is_register;

Timing quick() {
    Timing t;
    t.register_wait = 100ms;
    t.keep_alive = 1h;
    t.probe_every = 1h;
    t.probe_socket_wait = 10ms;
    t.sweep_every = 1h;
    t.punch_delays[1] = 5ms;
    t.punch_delays[2] = 10ms;
    return t;
}

Result<Reflected> attach_now(boost::asio::io_context& io, const Ear& reflector, Timing timing,
                             Address door = Address::v4(127, 0, 0, 1, 9)) {
    std::promise<Result<Reflected>> p;
    auto f = p.get_future();
    attach(io, "127.0.0.1", reflector.address(), door, std::move(timing),
           [&p](Result<Reflected> r) { p.set_value(std::move(r)); });
    return test::await(f);
}

// Waits for the next change of a watched value and gives it.
template <class T>
T next_of(WatchReceiver<T>& rx) {
    std::promise<bool> p;
    auto f = p.get_future();
    rx.next([&p](bool open) { p.set_value(open); });
    EXPECT_TRUE(test::await(f));
    return rx.take();
}

// Answers the register numbered `which` (1 first) with an allocation.
std::function<std::vector<Bytes>(const Heard&)> allocate_at(int which, std::uint16_t port,
                                                             std::optional<Address> seen = std::nullopt) {
    auto count = std::make_shared<std::atomic<int>>(0);
    return [=](const Heard& h) -> std::vector<Bytes> {
        if (!is_register(h)) return {};
        if (++*count == which) return {allocated(port, seen)};
        return {};
    };
}

struct LinkTest : ::testing::Test {
    test::Runner run;
    Ear reflector;
};

TEST_F(LinkTest, RegistrationTriesAndTheirEnd) {
    {
        reflector.answer(allocate_at(3, 40123));
        auto link = attach_now(run.io, reflector, quick());
        ASSERT_TRUE(link) << link.error().message;
        EXPECT_EQ(reflector.heard().size(), 3u);
        EXPECT_EQ(link->relay_url(), "https://127.0.0.1:40123/");
        EXPECT_FALSE(link->seen_as());
    }
    Ear silent;
    auto none = attach_now(run.io, silent, quick());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "reflector " + silent.address().text() + " did not allocate");
    EXPECT_EQ(silent.heard().size(), 5u);
}

TEST_F(LinkTest, ABumpDuringRegistrationEndsThatTry) {
    auto count = std::make_shared<std::atomic<int>>(0);
    reflector.answer([count](const Heard& h) -> std::vector<Bytes> {
        if (!is_register(h)) return {};
        if (++*count == 1) return {test::control(6)};
        return {allocated(7000, Address::v4(203, 0, 113, 7, 5000))};
    });
    auto link = attach_now(run.io, reflector, quick());
    ASSERT_TRUE(link);
    EXPECT_EQ(reflector.heard().size(), 2u);
    EXPECT_EQ(link->seen_as()->text(), "203.0.113.7:5000");
    EXPECT_EQ(link->bumps().peek(), 0u);
}

TEST_F(LinkTest, RelayAndSeenChanges) {
    reflector.answer(allocate_at(1, 40123, Address::v4(203, 0, 113, 7, 5000)));
    auto link = attach_now(run.io, reflector, quick());
    ASSERT_TRUE(link);
    auto to_link = reflector.heard().front().from;
    auto relay = link->relay();
    auto changes = link->seen_changes();
    auto bumps = link->bumps();
    const auto other = Address::v4(198, 51, 100, 1, 1);
    link->dispute().others->set({other});

    // The same port, a new seen port: nothing announced; a bump marks that
    // the link has read them.
    reflector.send(allocated(40123, Address::v4(203, 0, 113, 7, 6000)), to_link);
    reflector.send(test::control(6), to_link);
    EXPECT_EQ(next_of(bumps), 1u);
    EXPECT_FALSE(relay.has_changed());
    EXPECT_FALSE(changes.has_changed());
    EXPECT_EQ(link->seen_as()->text(), "203.0.113.7:6000");
    EXPECT_EQ(link->others(), std::vector<Address>{other});

    reflector.send(allocated(40555, Address::v4(203, 0, 113, 9, 6000)), to_link);
    EXPECT_EQ(next_of(relay), "https://127.0.0.1:40555/");
    EXPECT_EQ(next_of(changes)->text(), "203.0.113.9:6000");
    EXPECT_TRUE(link->others().empty());

    // A budget only with the whole message; a short one keeps the last.
    reflector.send(allocated(40555, Address::v4(203, 0, 113, 9, 6000), Budget{1, 2, 3, 4}), to_link);
    reflector.send(allocated(40555), to_link);
    reflector.send(test::control(6), to_link);
    EXPECT_EQ(next_of(bumps), 2u);
    EXPECT_EQ(link->budget(), (Budget{1, 2, 3, 4}));
    EXPECT_FALSE(relay.has_changed());
}

TEST_F(LinkTest, DatagramsFromOthersAndMalformedOnesChangeNothing) {
    reflector.answer(allocate_at(1, 40123));
    Ear door;
    auto link = attach_now(run.io, reflector, quick(), door.address());
    ASSERT_TRUE(link);
    const auto to_link = reflector.heard().front().from;
    auto bumps = link->bumps();
    auto wakes = link->wakes();
    Ear stranger;
    stranger.send(test::control(6), to_link);
    stranger.send(allocated(1), to_link);
    stranger.send(test::control(3, Bytes(18, 1)), to_link);  // a wake
    stranger.send(frame(5, as_bytes("from a stranger")), to_link);  // a flow's data
    for (const auto& bad : {test::control(6, Bytes(1, 0)), test::control(3, Bytes(17, 0)), Bytes{0, 0, 0},
                            test::control(2, Bytes(1, 0)), test::control(1), test::control(4, Bytes(1, 1))})
        reflector.send(bad, to_link);
    reflector.send(test::control(3, Bytes(18, 7)), to_link);
    EXPECT_EQ(next_of(wakes)->port, 0x0707);
    EXPECT_FALSE(bumps.has_changed());
    EXPECT_EQ(link->relay_url(), "https://127.0.0.1:40123/");
    // The reflector's own flow reaches the door; the stranger's opened none.
    reflector.send(frame(5, as_bytes("mark")), to_link);
    const auto heard = door.wait(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].bytes, to_bytes("mark"));
}

TEST_F(LinkTest, ProbesFromTheDoorSocketAndDoorSeen) {
    Ear relay_port;  // where the reflector hears probes
    reflector.answer(allocate_at(1, relay_port.address().port));
    // The prober looks for a socket at once and, finding none, sleeps for
    // its hour: the socket given afterwards must wake it.
    Timing timing = quick();
    timing.probe_socket_wait = 0ms;
    auto link = attach_now(run.io, reflector, timing);
    ASSERT_TRUE(link);
    const auto to_link = reflector.heard().front().from;
    auto door_seen = link->door_seen();
    auto bumps = link->bumps();
    const auto at = Address::v4(203, 0, 113, 7, 55000);

    std::array<std::uint8_t, 12> guess{};
    guess.fill(3);
    reflector.send(test::door_seen(guess, at), to_link);  // before any probe

    Ear door;
    link->punch_from(door.fd(), nullptr);
    const auto probes = relay_port.wait(1);
    ASSERT_FALSE(probes.empty());
    const auto probe_heard = probes.front();
    ASSERT_EQ(probe_heard.bytes.size(), 20u);
    EXPECT_EQ(probe_heard.from, door.address());
    std::array<std::uint8_t, 12> txid{};
    std::copy(probe_heard.bytes.begin() + 8, probe_heard.bytes.end(), txid.begin());
    EXPECT_EQ(Bytes(probe_heard.bytes.begin(), probe_heard.bytes.begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));

    reflector.send(test::door_seen(guess, at), to_link);  // not the last probe's
    reflector.send(test::control(6), to_link);
    next_of(bumps);
    EXPECT_FALSE(door_seen.has_changed());

    reflector.send(test::door_seen(txid, at), to_link);
    EXPECT_EQ(next_of(door_seen), at);
    reflector.send(test::door_seen(txid, at), to_link);  // the same again
    reflector.send(test::control(6), to_link);
    next_of(bumps);
    EXPECT_FALSE(door_seen.has_changed());
}

TEST_F(LinkTest, FlowOpenedPunchesItsPeerThreeTimes) {
    reflector.answer(allocate_at(1, 40123));
    auto link = attach_now(run.io, reflector, quick());
    ASSERT_TRUE(link);
    const auto to_link = reflector.heard().front().from;
    Ear door, first, second;
    link->punch_from(door.fd(), nullptr);
    const auto punches = [](const Heard& h) { return h.bytes == punch(); };
    reflector.send(test::flow_opened(9, first.address()), to_link);
    EXPECT_EQ(first.wait(3, punches).size(), 3u);
    reflector.send(test::flow_opened(9, second.address()), to_link);
    const auto heard = second.wait(3, punches);
    EXPECT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard.front().from, door.address());
    EXPECT_EQ(first.wait(3, punches).size(), 3u);
}

TEST_F(LinkTest, KeepAliveSaysSilenceAndReturnOnceEach) {
    auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
    auto lines = std::make_shared<Locked<std::vector<std::string>>>();
    Timing t = quick();
    t.keep_alive = 5ms;
    t.now = [clock] { return clock->load(); };
    t.say = [lines](const std::string& line) { lines->with([&](auto& l) { l.push_back(line); }); };
    reflector.answer(allocate_at(1, 40123));
    auto link = attach_now(run.io, reflector, t);
    ASSERT_TRUE(link);
    const auto to_link = reflector.heard().front().from;
    const auto registers = [&] { return reflector.heard().size(); };

    clock->store(std::chrono::nanoseconds(60s).count());  // a minute is still answering
    reflector.wait(registers() + 2, is_register);
    EXPECT_TRUE(lines->copy().empty());
    clock->store(std::chrono::nanoseconds(61s).count());
    reflector.wait(registers() + 3, is_register);
    EXPECT_EQ(lines->copy(), std::vector<std::string>{"reflector 127.0.0.1 has not answered for a minute; this device is "
                                                      "reached directly only until it does"});
    reflector.send(allocated(40123), to_link);
    reflector.wait(registers() + 3, is_register);
    const auto said = lines->copy();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "reflector 127.0.0.1 answers again");
}

TEST_F(LinkTest, KickRegistersThreeTimes) {
    Timing t = quick();
    t.kick_gap = 1ms;
    reflector.answer(allocate_at(1, 40123));
    auto link = attach_now(run.io, reflector, t);
    ASSERT_TRUE(link);
    link->kick();
    EXPECT_EQ(reflector.wait(4, is_register).size(), 4u);
}

TEST_F(LinkTest, LiveQuestionsWaitForTheirKindOfAnswer) {
    reflector.answer([count = std::make_shared<int>(0)](const Heard& h) -> std::vector<Bytes> {
        if (is_register(h) && ++*count == 1) return {allocated(40123)};
        if (h.bytes == live_question(1)) return {test::control(5), test::control(5, as_bytes("live at m1"))};
        if (h.bytes == live_question(0)) return {test::control(5, as_bytes("still")), test::control(5)};
        return {};
    });
    auto link = attach_now(run.io, reflector, quick());
    ASSERT_TRUE(link);
    const auto wire = link->live_wire();
    for (const auto& [n, want] : {std::pair<std::uint8_t, std::optional<std::string>>{1, "live at m1"}, {0, std::nullopt}}) {
        std::promise<std::optional<std::string>> p;
        auto f = p.get_future();
        wire.ask(n, [&p](std::optional<std::string> answer) { p.set_value(std::move(answer)); });
        EXPECT_EQ(test::await(f), want) << int(n);
    }
    // Nothing that matches: the wait ends at its time with none.
    reflector.answer([](const Heard& h) -> std::vector<Bytes> {
        if (h.bytes == live_question(0)) return {test::control(5, as_bytes("busy"))};
        return {};
    });
    std::promise<std::optional<std::string>> p;
    auto f = p.get_future();
    const auto start = std::chrono::steady_clock::now();
    wire.ask(0, [&p](std::optional<std::string> answer) { p.set_value(std::move(answer)); });
    EXPECT_EQ(test::await(f), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(LinkTest, DroppingTheLinkClosesItsChannels) {
    reflector.answer(allocate_at(1, 40123));
    auto link = attach_now(run.io, reflector, quick());
    ASSERT_TRUE(link);
    auto relay = link->relay();
    std::promise<bool> p;
    auto f = p.get_future();
    relay.next([&p](bool open) { p.set_value(open); });
    link = fail(ErrorKind::internal, "dropped");
    EXPECT_FALSE(test::await(f));

    // A link assigned over another ends the one it replaces.
    reflector.answer(allocate_at(1, 40123));
    auto first = attach_now(run.io, reflector, quick());
    reflector.answer(allocate_at(1, 40124));
    auto second = attach_now(run.io, reflector, quick());
    ASSERT_TRUE(first && second);
    auto bumps = first->bumps();
    std::promise<bool> q;
    auto g = q.get_future();
    bumps.next([&q](bool open) { q.set_value(open); });
    *first = std::move(*second);
    EXPECT_FALSE(test::await(g));
}

}  // namespace
}  // namespace tarnwick::net::reflect::reflect_link_test
