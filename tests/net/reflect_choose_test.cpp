// Choosing a reflector by name or by a race, with the resolver in the
// test's hand.

#include <gtest/gtest.h>

#include <future>

#include "net/reflect.hpp"
#include "net_test_util.hpp"
#include "test_reflector.hpp"

namespace tarnwick::net::reflect::reflect_choose_test {
namespace {

using namespace std::chrono_literals;
using test::allocated;
using test::Ear;
using test::Heard;

const Address k_door = Address::v4(127, 0, 0, 1, 9);

Timing choose_timing() {
    Timing t;
    t.register_wait = 50ms;
    t.keep_alive = 1h;
    t.probe_every = 1h;
    t.sweep_every = 1h;
    t.resolve_wait = 100ms;
    return t;
}

// Names "a:1", "b:1", ... resolve to the ears given; "hang:1" never
// answers; "none:1" answers no address; "fail:1" fails.
Timing resolving(std::map<std::string, Address> hosts) {
    Timing t = choose_timing();
    t.resolve = [hosts = std::move(hosts)](const std::string& host, std::uint16_t,
                                           std::function<void(Result<std::vector<Address>>)> done) {
        if (host == "hang") return;
        if (host == "fail") return done(fail(ErrorKind::unavailable, "Name or service not known"));
        if (auto it = hosts.find(host); it != hosts.end()) return done(std::vector<Address>{it->second});
        done(std::vector<Address>{});
    };
    return t;
}

std::function<std::vector<Bytes>(const Heard&)> allocate_once(Address seen) {
    return [count = std::make_shared<int>(0), seen](const Heard& h) -> std::vector<Bytes> {
        if (test::is_register(h) && ++*count == 1) return {allocated(40123, seen)};
        return {};
    };
}

struct ChooseTest : ::testing::Test {
    test::Runner run;

    Result<Reflected> named(std::string name, Timing t) {
        std::promise<Result<Reflected>> p;
        auto f = p.get_future();
        attach_named(run.io, std::move(name), k_door, std::move(t), [&p](Result<Reflected> r) { p.set_value(std::move(r)); });
        return test::await(f);
    }
    Result<Attached> any(std::vector<std::string> names, Timing t) {
        std::promise<Result<Attached>> p;
        auto f = p.get_future();
        attach_any(run.io, std::move(names), k_door, std::move(t), [&p](Result<Attached> r) { p.set_value(std::move(r)); });
        return test::await(f);
    }
};

TEST_F(ChooseTest, NamesThatFailBeforeAnyPacket) {
    struct Case {
        std::string name;
        std::string error;
    } cases[] = {
        {"nocolon", "reflector wants HOST:PORT"},
        {"host:", "cannot parse integer from empty string"},
        {"host:70000", "number too large to fit in target type"},
        {"host:-1", "invalid digit found in string"},
        {"a:b:c", "invalid digit found in string"},  // split at the last colon
        {"hang:1", "reflector hang:1 did not resolve within 100ms"},
        {"none:+1", "reflector none:+1 did not resolve"},
        {"fail:1", "Name or service not known"},
    };
    for (const auto& c : cases) {
        auto got = named(c.name, resolving({}));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.error) << c.name;
    }
    EXPECT_EQ(duration_text(5000ms), "5s");
}

TEST_F(ChooseTest, ANamedReflectorAttachesAtTheResolvedAddress) {
    Ear mirror;
    mirror.answer(allocate_once(Address::v4(203, 0, 113, 7, 40000)));
    auto got = named("a:7473", resolving({{"a", mirror.address()}}));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->host(), "a");
    EXPECT_EQ(got->relay_url(), "https://a:40123/");
    EXPECT_FALSE(got->seen_disputed());
}

TEST_F(ChooseTest, ARaceFailsWithEveryFailureInOrder) {
    Ear silent;
    auto got = any({"fail:1", "b:1"}, resolving({{"b", silent.address()}}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "no reflector allocated (fail:1: Name or service not known; b:1: reflector " +
                                       silent.address().text() + " did not allocate)");
    auto empty = any({}, choose_timing());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "no reflector allocated ()");
    auto one = any({"nocolon"}, choose_timing());
    EXPECT_EQ(one.error().message, "no reflector allocated (nocolon: reflector wants HOST:PORT)");
}

TEST_F(ChooseTest, TheLosersSayWhereTheySeeThisDevice) {
    Ear first, second;
    first.answer(allocate_once(Address::v4(203, 0, 113, 7, 40000)));
    auto won_yet = std::make_shared<std::atomic<bool>>(false);
    // The second allocates only once the first has won.
    second.answer([won_yet](const Heard& h) -> std::vector<Bytes> {
        if (!test::is_register(h) || !won_yet->load()) return {};
        return {allocated(40124, Address::v4(203, 0, 113, 7, 40001))};
    });
    Timing t = resolving({{"a", first.address()}, {"b", second.address()}});
    t.register_wait = 200ms;
    t.collect_wait = 30s;
    std::promise<Result<Attached>> p;
    auto f = p.get_future();
    attach_any(run.io, {"a:1", "b:1"}, k_door, t, [&p, won_yet](Result<Attached> r) {
        won_yet->store(true);
        p.set_value(std::move(r));
    });
    auto won = test::await(f);
    ASSERT_TRUE(won) << won.error().message;
    EXPECT_EQ(won->name, "a:1");
    std::promise<bool> settled;
    auto disputed = settled.get_future();
    won->link.disputed_later([&settled](bool d) { settled.set_value(d); });
    EXPECT_TRUE(test::await(disputed));
    EXPECT_EQ(won->link.others(), std::vector<Address>{Address::v4(203, 0, 113, 7, 40001)});
}

TEST_F(ChooseTest, ALoneRacerSettlesAtOnce) {
    Ear mirror;
    mirror.answer(allocate_once(Address::v4(203, 0, 113, 7, 40000)));
    Timing t = resolving({{"a", mirror.address()}});
    t.collect_wait = 1h;
    auto won = any({"a:1"}, t);
    ASSERT_TRUE(won);
    std::promise<bool> p;
    auto f = p.get_future();
    won->link.disputed_later([&p](bool disputed) { p.set_value(disputed); });
    EXPECT_FALSE(test::await(f));
}

}  // namespace
}  // namespace tarnwick::net::reflect::reflect_choose_test
