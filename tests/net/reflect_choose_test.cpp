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
    Result<Attached> any(std::vector<std::string> names, Timing t, DoorSocket from = {}) {
        std::promise<Result<Attached>> p;
        auto f = p.get_future();
        attach_any(run.io, std::move(names), k_door, std::move(from), std::move(t),
                   [&p](Result<Attached> r) { p.set_value(std::move(r)); });
        return test::await(f);
    }
};

bool is_probe(const Heard& h) {
    static constexpr std::uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    return h.bytes.size() == 20 && std::equal(head, head + 8, h.bytes.begin());
}

// A reflector that sees its link at `seen` and, when `door_at` is given,
// the door's socket there: it allocates its own port as the relay port, so
// that the door's probes come to it, and answers each on the link. It
// allocates only once `allowed` says so.
std::function<std::vector<Bytes>(const Heard&)> mirror(const Ear& self, Address seen, std::optional<Address> door_at,
                                                       std::shared_ptr<std::atomic<bool>> allowed) {
    auto link = std::make_shared<Locked<std::optional<Address>>>();
    return [&self, seen, door_at, allowed, link](const Heard& h) -> std::vector<Bytes> {
        if (test::is_register(h)) {
            if (!allowed->load()) return {};
            link->set(h.from);
            return {allocated(self.address().port, seen)};
        }
        const auto to = link->copy();
        if (is_probe(h) && door_at && to) {
            std::array<std::uint8_t, 12> txid{};
            std::copy(h.bytes.begin() + 8, h.bytes.end(), txid.begin());
            self.send(test::door_seen(txid, *door_at), *to);
        }
        return {};
    };
}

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

// Both links are seen at ports of their own, as two sockets behind any
// router are; what settles the dispute is where each reflector sees the
// door's socket, which both are probed from.
TEST_F(ChooseTest, TheLosersSayWhereTheySeeTheDoorsSocket) {
    const Address at = Address::v4(203, 0, 113, 7, 4700);
    struct Case {
        const char* what;
        std::optional<Address> loser_sees;
        std::chrono::milliseconds collect;
        bool disputed;
        std::vector<Address> others;
    } cases[] = {
        {"one port", at, 30s, false, {at}},
        {"another port", Address::v4(203, 0, 113, 7, 4701), 30s, true, {Address::v4(203, 0, 113, 7, 4701)}},
        {"another address", Address::v4(203, 0, 113, 8, 4700), 30s, true, {Address::v4(203, 0, 113, 8, 4700)}},
        {"no answer before the collection ends", std::nullopt, 500ms, false, {}},
    };
    for (const auto& c : cases) {
        Ear door, first, second;
        auto always = std::make_shared<std::atomic<bool>>(true);
        auto won_yet = std::make_shared<std::atomic<bool>>(false);
        first.answer(mirror(first, Address::v4(203, 0, 113, 7, 40000), at, always));
        // The second allocates only once the first has won.
        second.answer(mirror(second, Address::v4(203, 0, 113, 7, 40001), c.loser_sees, won_yet));
        Timing t = resolving({{"a", first.address()}, {"b", second.address()}});
        t.register_wait = 200ms;
        t.collect_wait = c.collect;
        std::promise<Result<Attached>> p;
        auto f = p.get_future();
        attach_any(run.io, {"a:1", "b:1"}, k_door, DoorSocket{door.fd(), nullptr}, t,
                   [&p, won_yet](Result<Attached> r) {
                       won_yet->store(true);
                       p.set_value(std::move(r));
                   });
        auto won = test::await(f);
        ASSERT_TRUE(won) << c.what << ": " << won.error().message;
        EXPECT_EQ(won->name, "a:1") << c.what;
        std::promise<bool> settled;
        auto disputed = settled.get_future();
        won->link.disputed_later([&settled](bool d) { settled.set_value(d); });
        EXPECT_EQ(test::await(disputed), c.disputed) << c.what;
        EXPECT_EQ(won->link.others(), c.others) << c.what;
        if (!c.loser_sees) continue;
        // Settled only once the winner's own answer was in too.
        EXPECT_EQ(won->link.door_seen().peek(), at) << c.what;
        // Every probe left from the door's socket, the loser's too.
        EXPECT_EQ(second.wait(1, is_probe).front().from.port, door.address().port) << c.what;
    }
}

TEST_F(ChooseTest, ALoneRacerSettlesAtOnce) {
    Ear door, mirror;
    mirror.answer(allocate_once(Address::v4(203, 0, 113, 7, 40000)));
    Timing t = resolving({{"a", mirror.address()}});
    t.collect_wait = 1h;
    // It probes, and is never answered: with none to compare, no answer is waited for.
    auto won = any({"a:1"}, t, DoorSocket{door.fd(), nullptr});
    ASSERT_TRUE(won);
    std::promise<bool> p;
    auto f = p.get_future();
    won->link.disputed_later([&p](bool disputed) { p.set_value(disputed); });
    EXPECT_FALSE(test::await(f));
}

TEST(Dispute, OnlyAnotherAddressOrPortOfTheSameFamilyDisputes) {
    const Address at = Address::v4(203, 0, 113, 7, 4700);
    Address v6 = *Address::parse("[2001:db8::7]:4701");
    Address mapped = *Address::parse("[::ffff:203.0.113.7]:4700");
    struct Case {
        const char* what;
        std::optional<Address> here;
        std::vector<Address> others;
        bool disputed;
    } cases[] = {
        {"none other", at, {}, false},
        {"the same", at, {at, at}, false},
        {"another port", at, {at, Address::v4(203, 0, 113, 7, 4701)}, true},
        {"another address", at, {Address::v4(198, 51, 100, 2, 4700)}, true},
        {"another family", at, {v6}, false},
        {"the same, IPv4-mapped", at, {mapped}, false},
        {"nothing seen here yet", std::nullopt, {Address::v4(203, 0, 113, 7, 4701)}, false},
    };
    for (const auto& c : cases) {
        WatchSender<std::optional<Address>> seen(c.here);
        WatchSender<bool> settled(true);
        const Dispute dispute{seen.subscribe(), std::make_shared<Locked<std::vector<Address>>>(c.others),
                              settled.subscribe()};
        EXPECT_EQ(dispute.disputed(), c.disputed) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::net::reflect::reflect_choose_test
