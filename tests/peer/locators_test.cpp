// Ways to a device: where a host lies seen from here, the ways an executor
// gives in their order, grouping by door, a device's door from its own
// record, and filling in the devices a record names, on a hand-moved clock.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "peer/locators.hpp"
#include "peer/marks.hpp"
#include "peer/reach.hpp"
#include "peer_test_util.hpp"
#include "util/encoding.hpp"

namespace tarnwick::peer::locators_test {
namespace {

using namespace test;

// Thirty-two bytes is the length the tests below expect to be accepted as a certificate hash; one
// of 31 bytes gives no wt way. Its text carries no padding, so adding one "=" makes the padded
// spelling of the same hash.
const std::string k_hash = base64url_encode(Bytes(32, 7));

// The hash is filled in by default because a wt way needs one; a test that wants none passes
// std::nullopt. The device is "dev" in each executor made here, which lets DeviceDoor tell a
// replaced device id from a kept one.
hail::Executor executor(std::vector<std::string> direct, std::optional<std::string> envelope = std::nullopt,
                        std::optional<std::string> relay = std::nullopt, std::optional<std::string> hash = k_hash) {
    hail::Executor e;
    e.device_pk = "dev";
    e.direct_addrs = std::move(direct);
    e.envelope_base = std::move(envelope);
    e.relay_url = std::move(relay);
    e.cert_hash = std::move(hash);
    return e;
}

// The path is fixed to "addr", so an expectation built with this only matches when locators() is
// called with that address. The host is given with its port.
std::string wt_way(const std::string& host) { return "wt://" + host + "/addr#" + k_hash; }

TEST(Places, WhereAHostLies) {
    struct Case {
        const char* host;
        std::optional<std::string> here;
        Place place;
    };
    const Case cases[] = {
        {"localhost:4433", std::nullopt, Place::here},
        {"LocalHost", std::nullopt, Place::here},
        {"127.0.0.9:1", std::nullopt, Place::here},
        {"[::1]:4433", std::nullopt, Place::here},
        {"192.168.1.20:4433", "192.168.1.20", Place::here},
        {"192.168.1.7:4433", "192.168.1.20", Place::near},
        {"192.168.2.7:4433", "192.168.1.20", Place::local},   // another /24
        {"192.168.1.7:4433", std::nullopt, Place::local},
        {"10.0.0.1:1", "fd00::1", Place::local},               // here of the other family
        {"172.16.0.1:1", "172.16.0.9", Place::near},
        {"172.32.0.1:1", "172.32.0.9", Place::public_},      // not 172.16/12
        {"169.254.3.4:1", "169.254.3.9", Place::near},
        {"169.254.3.4:1", std::nullopt, Place::local},
        {"[fd00:1:2:3::9]:4433", "fd00:1:2:3::1", Place::near},  // the same /64
        {"[fd00:1:2:4::9]:4433", "fd00:1:2:3::1", Place::local},
        {"[fe80::1]:1", std::nullopt, Place::local},
        {"203.0.113.5:4433", "192.168.1.20", Place::public_},
        {"[2001:db8::1]:4433", std::nullopt, Place::public_},
        {"door.example:443", std::nullopt, Place::named},
        {"door.example", std::nullopt, Place::named},
    };
    for (const auto& c : cases) EXPECT_EQ(place(c.host, c.here), c.place) << c.host;
}

TEST(Places, BareHosts) {
    // An unbracketed "::1" must come back whole rather than be cut at its last colon as if a port
    // followed. Brackets are taken off whatever they hold, as "[odd]:1" shows.
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3.4:80", "1.2.3.4"}, {"[::1]:80", "::1"},           {"::1", "::1"},
        {"[::1]", "::1"},          {"host.example:443", "host.example"}, {"host", "host"},
        {"[odd]:1", "odd"},
    };
    for (const auto& [text, bare] : cases) EXPECT_EQ(bare_host(text), bare) << text;
    for (const char* host : {"localhost:1", "127.0.0.2:1", "[::1]:1", "0.0.0.0:1", "[::]:1", "[::ffff:127.0.0.1]:1"})
        EXPECT_TRUE(reaches_this_machine(host)) << host;
    for (const char* host : {"192.168.1.1:1", "[::2]:1", "door.example:1", "[::ffff:10.0.0.1]:1"})
        EXPECT_FALSE(reaches_this_machine(host)) << host;
    EXPECT_TRUE(is_link_local("[::ffff:169.254.0.1]:80"));
    EXPECT_TRUE(is_link_local("169.254.1.1:80"));
    EXPECT_TRUE(is_link_local("[fe80::2]:80"));
    EXPECT_FALSE(is_link_local("192.168.1.1:80"));
}

// Runs on the peer area because locators() notes relay hosts and traces skipped ways by the
// injected clock. The fixture stops the area after each test, so marks made in one do not reach
// the next.
class Locators : public PeerTest {};

TEST_F(Locators, TheOrderOfAnExecutorsWays) {
    const auto e = executor({"192.168.1.7:4433", "203.0.113.5:4433"}, "https://door.example", "https://relay.example:7443/");
    const std::string envelope = "https://door.example/t/addr";
    // The relay's URL loses its scheme and closing slash, and its way is pinned with the
    // executor's own certificate hash.
    const std::string relay = wt_way("relay.example:7443");
    EXPECT_EQ(locators(e, "addr", "192.168.1.20"),
              (std::vector<std::string>{envelope, wt_way("192.168.1.7:4433"), wt_way("203.0.113.5:4433"), relay}));
    // Seen from another network the private address is only local: last of the direct ones.
    EXPECT_EQ(locators(e, "addr", "10.0.0.2"),
              (std::vector<std::string>{envelope, wt_way("203.0.113.5:4433"), wt_way("192.168.1.7:4433"), relay}));
    // Nothing here calls note_relay: building the ways is what marks the host as a relay.
    EXPECT_TRUE(wt::is_relay_host("relay.example:7443"));
}

TEST_F(Locators, CertificateHashesThatGiveNoWtWays) {
    // Three ways to have no usable hash: one that decodes to 31 bytes, one that does not decode,
    // and none at all.
    for (const std::optional<std::string>& hash : {std::optional<std::string>(base64url_encode(Bytes(31, 1))),
                                                  std::optional<std::string>("not base64url!"),
                                                  std::optional<std::string>()}) {
        // Both the direct address and the relay are given, so their absence below is due to the
        // hash alone. The https envelope needs no pin and stays.
        const auto e = executor({"203.0.113.5:4433"}, "https://door.example", "https://relay.example/", hash);
        EXPECT_EQ(locators(e, "addr", std::nullopt), (std::vector<std::string>{"https://door.example/t/addr"}));
    }
    // A padded hash is read without its padding.
    const auto padded = executor({"203.0.113.5:4433"}, std::nullopt, std::nullopt, k_hash + "=");
    // The way ends in the unpadded text. Doors are keyed by what follows the "#", so both
    // spellings must give the same text to count as one door.
    EXPECT_EQ(locators(padded, "addr", std::nullopt), (std::vector<std::string>{wt_way("203.0.113.5:4433")}));
}

TEST_F(Locators, EnvelopesOnLoopbackAndPrivateHosts) {
    const std::string loop = "http://127.0.0.1:8080/t/addr";
    struct Case {
        const char* name;
        hail::Executor e;
        std::optional<std::string> here;
        std::vector<std::string> ways;
    };
    const Case cases[] = {
        {"here unknown: last", executor({"203.0.113.5:1"}, "http://127.0.0.1:8080"), std::nullopt,
         {wt_way("203.0.113.5:1"), loop}},
        {"this machine by a direct address: first", executor({"192.168.1.20:1", "203.0.113.5:1"}, "http://127.0.0.1:8080"),
         "192.168.1.20", {loop, wt_way("203.0.113.5:1")}},
        {"no direct address: last", executor({}, "http://127.0.0.1:8080"), "192.168.1.20", {loop}},
        {"all direct addresses here: last", executor({"127.0.0.1:1"}, "http://127.0.0.1:8080"), "192.168.1.20", {loop}},
        {"a private envelope elsewhere: dropped", executor({}, "https://192.168.9.9"), "10.0.0.2", {}},
        {"a near envelope: first", executor({}, "https://192.168.1.9"), "192.168.1.20",
         {"https://192.168.1.9/t/addr"}},
    };
    for (const auto& c : cases) EXPECT_EQ(locators(c.e, "addr", c.here), c.ways) << c.name;
}

TEST_F(Locators, AnotherMachinesLoopbackIsSkippedAndSaidOnce) {
    const auto e = executor({"203.0.113.5:1"}, "http://127.0.0.1:8080");
    EXPECT_EQ(locators(e, "addr", "192.168.1.20"), (std::vector<std::string>{wt_way("203.0.113.5:1")}));
    // Still inside the ten quiet minutes after the first skip, so the second one adds no trace
    // record.
    clock.advance(std::chrono::seconds(300));
    EXPECT_EQ(locators(e, "addr", "192.168.1.20"), (std::vector<std::string>{wt_way("203.0.113.5:1")}));
    EXPECT_EQ(hails("skipped", "loopback-elsewhere").size(), 1u);
}

TEST(ByDevice, GroupsByDoorInOrderOfFirstSight) {
    const std::string a1 = "wt://1.1.1.1:1/s#A", a2 = "wt://2.2.2.2:1/s#A", b = "wt://3.3.3.3:1/s#B";
    const std::string envelope = "https://door.example/t/s";
    // a1 and a2 have different hosts but the same pin, so they form one group; the repeated a1 is
    // dropped. The envelope has no pin and stands alone.
    EXPECT_EQ(by_device({a1, b, a2, a1, envelope}),
              (std::vector<std::vector<std::string>>{{a1, a2}, {b}, {envelope}}));
    // For pairs, the first value seen with a way wins: b keeps 1, and the later 3 is dropped with
    // its repeated way.
    const std::vector<std::pair<std::string, int>> pairs{{b, 1}, {a1, 2}, {b, 3}};
    const auto grouped = by_device(pairs);
    ASSERT_EQ(grouped.size(), 2u);
    EXPECT_EQ(grouped[0], (std::vector<std::pair<std::string, int>>{{b, 1}}));
    EXPECT_EQ(grouped[1], (std::vector<std::pair<std::string, int>>{{a1, 2}}));
}

TEST(DeviceDoor, FreshOpenRecordsOnly) {
    hail::FrameRecord record;
    record.open = true;
    record.published_at = 1'000'000;
    record.executors = {executor({"203.0.113.5:1"}), executor({"203.0.113.6:1"})};
    // A record is fresh for under 10,800 seconds: an age of 10,799 passes and 10,800 does not. The
    // times are unsigned, so for a `now` before publication a plain subtraction would wrap to a
    // huge age; such records must still count as fresh.
    const std::pair<std::uint64_t, bool> cases[] = {
        {1'000'000 + 10'799, true}, {1'000'000 + 10'800, false}, {999'000, true} /* published in the future */, {0, true}};
    for (const auto& [now, fresh] : cases) {
        auto door = door_of_record(record, "asked", now);
        EXPECT_EQ(door.has_value(), fresh) << now;
        if (door) {
            // The door carries the id that was asked for, not the "dev" of the record's executor,
            // and is made from the first of the two executors.
            EXPECT_EQ(door->device_pk, "asked");
            EXPECT_EQ(door->direct_addrs, std::vector<std::string>{"203.0.113.5:1"});
        }
    }
    // Asked at the moment of publication, so age cannot be the reason for the refusal.
    record.open = false;
    EXPECT_FALSE(door_of_record(record, "asked", 1'000'000));
    record.open = true;
    record.executors.clear();
    EXPECT_FALSE(door_of_record(record, "asked", 1'000'000));
}

// Lookups that answer only when the test says, on a clock the test moves.
struct Lookups : std::enable_shared_from_this<Lookups> {
    // Guards both `answers` and `asked`; `changed` is notified when either grows, and so wakes
    // waiting lookups and the test alike.
    std::mutex mutex;
    std::condition_variable changed;
    // A device missing here keeps its lookup blocked; one present with std::nullopt has been
    // answered, with no door.
    std::map<std::string, std::optional<hail::Executor>> answers;
    std::vector<std::string> asked;
    // Holds the lookups, so that a thread answered late still finds them.
    DeviceLookup lookup() {
        // The object must be owned by a shared_ptr, or shared_from_this() throws.
        return [self = shared_from_this()](const std::string& device) -> std::optional<hail::Executor> {
            std::unique_lock lock(self->mutex);
            self->asked.push_back(device);
            self->changed.notify_all();
            // Has no time limit, so a test must answer each device it lets be asked, or the thread
            // asking stays blocked.
            self->changed.wait(lock, [&] { return self->answers.contains(device); });
            return self->answers[device];
        };
    }
    void answer(const std::string& device, std::optional<hail::Executor> door) {
        std::lock_guard lock(mutex);
        answers[device] = std::move(door);
        changed.notify_all();
    }
    void wait_asked(std::size_t n) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, net::test::k_hang, [&] { return asked.size() >= n; }));
    }
};

// Names a device with no address, envelope or hash: the kind of executor that has to be looked up.
hail::Executor only_device(const std::string& device, std::uint8_t priority) {
    hail::Executor e;
    e.device_pk = device;
    e.priority = priority;
    return e;
}

TEST(WithDevices, DevicesFilledInKeepingTheirPriority) {
    tarnwick::testing::TickEnv clock;
    auto lookups = std::make_shared<Lookups>();
    hail::FrameRecord record;
    record.executors = {only_device("a", 1), executor({"203.0.113.5:1"}), only_device("b", 3)};
    auto door = executor({"198.51.100.1:1"});
    // Differs from the record's priority of 1, to show which of the two survives.
    door.priority = 9;
    // Both answers are in place before the call, so no lookup blocks and the clock need not move.
    lookups->answer("a", door);
    lookups->answer("b", std::nullopt);
    const auto filled = with_devices_from(record, lookups->lookup(), clock);
    ASSERT_EQ(filled.executors.size(), 2u);  // b gave nothing and is left out
    EXPECT_EQ(filled.executors[0].direct_addrs, std::vector<std::string>{"198.51.100.1:1"});
    EXPECT_EQ(filled.executors[0].priority, 1);
    EXPECT_EQ(filled.executors[1].direct_addrs, std::vector<std::string>{"203.0.113.5:1"});
    // Nothing to fill in: nothing asked.
    hail::FrameRecord plain;
    plain.executors = {executor({"203.0.113.5:1"})};
    // Fails the test if it is called at all.
    EXPECT_EQ(with_devices_from(plain, [](const std::string&) -> std::optional<hail::Executor> {
                  ADD_FAILURE() << "asked";
                  return std::nullopt;
              }, clock), plain);
}

TEST(WithDevices, TheWaitIsShortOnceAWayIsKnown) {
    struct Case {
        const char* name;
        bool usable;  // the record has an executor that can be reached already
        std::chrono::milliseconds bound;
    };
    const Case cases[] = {{"only devices", false, k_devices_wait}, {"a usable executor", true, k_devices_wait_reachable}};
    for (const auto& c : cases) {
        tarnwick::testing::TickEnv clock;
        auto lookups = std::make_shared<Lookups>();  // the late thread outlives the call
        hail::FrameRecord record;
        record.executors = {only_device("slow", 1)};
        if (c.usable) record.executors.push_back(executor({"203.0.113.5:1"}));
        // The references captured here stay valid even if the test leaves early: the future is
        // destroyed before them, and its destructor waits for the call to end.
        auto done = std::async(std::launch::async, [&] { return with_devices_from(record, lookups->lookup(), clock); });
        // Moves the clock only once the call is under way; time passed before it began would not
        // count towards its wait.
        lookups->wait_asked(1);
        clock.advance(c.bound - std::chrono::milliseconds(1));
        // These 100 ms are real time, giving a call that ends too early the chance to show it; the
        // hand clock stays 1 ms short of the bound.
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << c.name;
        clock.advance(std::chrono::milliseconds(1));
        const auto filled = net::test::await(done);
        EXPECT_EQ(filled.executors.size(), c.usable ? 1u : 0u) << c.name;
        lookups->answer("slow", executor({"198.51.100.1:1"}));  // too late: dropped
    }
}

TEST(WithDevices, AnAnswerThatBringsAWayShortensTheWait) {
    tarnwick::testing::TickEnv clock;
    auto lookups = std::make_shared<Lookups>();
    hail::FrameRecord record;
    record.executors = {only_device("fast", 1), only_device("slow", 2)};
    auto done = std::async(std::launch::async, [&] { return with_devices_from(record, lookups->lookup(), clock); });
    // Both are asked while neither has been answered, so the lookups must run side by side.
    lookups->wait_asked(2);
    lookups->answer("fast", executor({"198.51.100.1:1"}));
    clock.advance(k_devices_wait_reachable);  // 1.5 s from the start, not from the answer
    const auto filled = net::test::await(done);
    ASSERT_EQ(filled.executors.size(), 1u);
    EXPECT_EQ(filled.executors[0].priority, 1);
    // Lets the thread still blocked in this lookup finish; the result was already returned without
    // it.
    lookups->answer("slow", std::nullopt);
}

}  // namespace
}  // namespace tarnwick::peer::locators_test
