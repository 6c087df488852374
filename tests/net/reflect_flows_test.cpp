// Relayed flows: shims per flow, their sweep, and telling a relayed peer
// from a local one.

#include <gtest/gtest.h>

#include <dirent.h>

#include <future>

#include "net/reflect.hpp"
#include "net_test_util.hpp"
#include "test_reflector.hpp"

namespace tarnwick::net::reflect::reflect_flows_test {
namespace {

using namespace std::chrono_literals;
using test::allocated;
using test::Ear;
using test::Heard;

Timing flows_timing() {
    Timing t;
    t.register_wait = 200ms;
    t.keep_alive = 1h;
    t.probe_every = 1h;
    t.sweep_every = 1h;
    return t;
}

struct FlowsTest : ::testing::Test {
    test::Runner run;
    Ear reflector;

    Reflected attach_to(const Address& door) {
        reflector.answer([count = std::make_shared<int>(0)](const Heard& h) -> std::vector<Bytes> {
            if (test::is_register(h) && ++*count == 1) return {allocated(40123)};
            return {};
        });
        const auto before = reflector.heard().size();
        std::promise<Result<Reflected>> p;
        auto f = p.get_future();
        attach(run.io, "127.0.0.1", reflector.address(), door, flows_timing(),
               [&p](Result<Reflected> r) { p.set_value(std::move(r)); });
        auto got = test::await(f);
        EXPECT_TRUE(got);
        to_link = reflector.heard().at(before).from;
        return std::move(*got);
    }
    Address to_link;
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
}

TEST_F(FlowsTest, OneShimPerFlowBothWays) {
    Ear door;
    auto link = attach_to(door.address());
    reflector.send(frame(5, as_bytes("a")), to_link);
    reflector.send(frame(5, as_bytes("b")), to_link);
    reflector.send(frame(6, {}), to_link);
    const auto heard = door.wait(3);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].from, heard[1].from);
    EXPECT_NE(heard[0].from, heard[2].from);
    EXPECT_EQ(heard[0].bytes, to_bytes("a"));
    EXPECT_TRUE(heard[2].bytes.empty());
    EXPECT_EQ(heard[0].from.ip_text(), "127.0.0.1");
    EXPECT_TRUE(relayed(heard[0].from));
    EXPECT_TRUE(relayed(heard[2].from));

    // The door's answer to a shim goes back under that flow's id.
    door.send(as_bytes("back"), heard[2].from);
    const auto back = reflector.wait(1, [](const Heard& h) { return h.bytes.size() > 4 && h.bytes[3] == 6; });
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].bytes, frame(6, as_bytes("back")));

    // Once the link ends its shims are gone.
    { auto ending = std::move(link); }
    const auto port = heard[0].from;
    for (int i = 0; i < 3000 && relayed(port); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(relayed(port));
}

TEST_F(FlowsTest, ShimsTakeTheDoorsFamily) {
    struct Case {
        bool v6;
        const char* ip;
    } cases[] = {{false, "127.0.0.1"}, {true, "::1"}};
    for (const auto& c : cases) {
        Ear door(c.v6, 0, true);  // bound to the unspecified address
        auto link = attach_to(door.address());
        reflector.send(frame(11, as_bytes("x")), to_link);
        const auto heard = door.wait(1);
        ASSERT_EQ(heard.size(), 1u) << door.address().text() << " via " << to_link.text();
        EXPECT_EQ(heard[0].from.ip_text(), c.ip);
        EXPECT_TRUE(relayed(heard[0].from)) << c.ip;
    }
}

TEST_F(FlowsTest, AFloodOfFlowIdsStopsAtTheCap) {
    Ear door;
    auto link = attach_to(door.address());
    const auto before = open_descriptors();
    // In batches, each closed by a mark on the first flow that shows the
    // link read it all, so that no socket buffer overflows on the way.
    const std::uint32_t sent = k_flows_max + 64;
    for (std::uint32_t id = 1; id <= sent; ++id) {
        reflector.send(frame(id, as_bytes("hi")), to_link);
        if (id % 32 != 0) continue;
        const Bytes mark = to_bytes("mark " + std::to_string(id));
        reflector.send(frame(1, mark), to_link);
        door.wait(1, [&](const Heard& h) { return h.bytes == mark; });
    }
    std::set<std::uint16_t> ports;
    for (const auto& h : door.heard()) ports.insert(h.from.port);
    EXPECT_EQ(ports.size(), k_flows_max);
    EXPECT_LE(open_descriptors(), before + k_flows_max);
}

TEST(Flows, SweepKeepsAFlowUntilItsIdleWholeSeconds) {
    constexpr std::int64_t s = 1'000'000'000;
    constexpr std::uint16_t port = 61999;
    FlowTable table;
    int aborted = 0;
    shims().with([&](std::set<std::uint16_t>& p) { p.insert(port); });
    table[5] = Flow{port, std::make_shared<std::atomic<std::int64_t>>(1000 * s), [&] { ++aborted; }, nullptr};
    table[6] = Flow{0, std::make_shared<std::atomic<std::int64_t>>(2000 * s), [&] { ++aborted; }, nullptr};
    struct Step {
        std::int64_t now;
        std::size_t removed;
    } steps[] = {
        {1000 * s + 119 * s, 0},
        {1000 * s + 119 * s + 9 * s / 10, 0},  // 119.9 s idle
        {900 * s, 0},                          // last later than now: no idleness
        {1000 * s + 120 * s, 1},
    };
    for (const auto& step : steps) EXPECT_EQ(sweep_flows(table, step.now), step.removed) << step.now;
    EXPECT_EQ(aborted, 1);
    EXPECT_FALSE(table.contains(5));
    EXPECT_TRUE(table.contains(6));
    EXPECT_FALSE(relayed(Address::v4(127, 0, 0, 1, port)));
}

TEST(Flows, RelayedIsLoopbackAtAShimsPort) {
    constexpr std::uint16_t port = 61998;
    shims().with([&](std::set<std::uint16_t>& p) { p.insert(port); });
    struct Case {
        std::string text;
        bool relayed;
    } cases[] = {
        {"127.0.0.1:61998", true},   {"127.0.0.1:61997", false}, {"192.168.1.2:61998", false},
        {"[::2]:61998", false},      {"[::1]:61998", true},      {"[::ffff:127.0.0.1]:61998", true},
        {"[::ffff:10.0.0.1]:61998", false},
    };
    for (const auto& c : cases) EXPECT_EQ(relayed(*Address::parse(c.text)), c.relayed) << c.text;
    shims().with([&](std::set<std::uint16_t>& p) { p.erase(port); });
}

}  // namespace
}  // namespace tarnwick::net::reflect::reflect_flows_test
