// The records of sessions hosted elsewhere: which of the person's rows and
// which hosts count, what makes a multi-host record change, and, on a
// served space, what the others' step signs, skips, leaves unsigned when
// nothing changed and closes when the session comes to this device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/devices/identity.hpp"
#include "daemon/published/session_records.hpp"
#include "daemon/published/things.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/seats/seats.hpp"
#include "door/live_space.hpp"
#include "model/row_keys.hpp"
#include "rows/published.hpp"
#include "spaces_fixture.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::session_records_test {
namespace {

const std::string k_user = "did:dht:personpersonpersonpersonpersonpersonpersonpers";
const std::string k_stranger = "did:dht:strangerstrangerstrangerstrangerstrangerstran";

space::SessionRow row_of(const std::string& id, const std::string& by, const std::string& device,
                         const std::string& seat, std::uint64_t since, std::uint64_t written) {
    space::SessionRow row;
    row.id = id;
    row.by = by;
    row.device = device;
    row.seat = seat;
    row.since = since;
    row.written = written;
    return row;
}

TEST(PersonSessions, TheLatestSeatedRowOfThePersonStandsForEachId) {
    struct Case {
        const char* what;
        std::vector<space::SessionRow> rows;
        std::map<std::string, std::string> want;  // id -> device
    };
    const std::vector<Case> cases = {
        {"another person's row", {row_of("s", k_stranger, "a", "seat", 1, 1)}, {}},
        {"an empty seat", {row_of("s", k_user, "a", "", 1, 1)}, {}},
        {"the greater since", {row_of("s", k_user, "a", "seat", 9, 1), row_of("s", k_user, "b", "seat", 5, 50)},
         {{"s", "a"}}},
        {"no since on either: the later op", {row_of("s", k_user, "a", "seat", 0, 7), row_of("s", k_user, "b", "seat", 0, 8)},
         {{"s", "b"}}},
        {"equal starts: the first", {row_of("s", k_user, "a", "seat", 4, 1), row_of("s", k_user, "b", "seat", 0, 4)},
         {{"s", "a"}}},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> got;
        for (const auto& [id, row] : person_sessions(c.rows, k_user)) got[id] = row->device;
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(HostedRecords, AcceptedHostsFollowAsBareDevicesAndEveryPartChangesThePrint) {
    const std::vector<multihost::Host> hosts = {
        {"s", k_user + "#aaaa", {}, true},
        {"s", k_user + "#bbbb", {}, false},  // offered, not accepted
        {"t", k_user + "#cccc", {}, true},
        {"s", "no device here", {}, true},
    };
    const auto listed = accepted_hosts(hosts, "s");
    EXPECT_EQ(listed, (std::vector<std::string>{k_user + "#aaaa", "no device here"}));
    const auto further = further_executors(listed);
    ASSERT_EQ(further.size(), 1u);
    EXPECT_EQ(further[0].device_pk, "aaaa");
    EXPECT_EQ(further[0].priority, 0);
    EXPECT_TRUE(further[0].direct_addrs.empty());
    EXPECT_FALSE(further[0].cert_hash || further[0].relay_url || further[0].envelope_base);

    const auto key = hail::CapabilityKey::generate();
    DoorFacts facts;
    facts.direct_addrs = {"127.0.0.1:4000"};
    facts.relay_url = "https://relay.test";
    facts.cert_hash[0] = 1;
    const std::string base = hosted_fingerprint(space::Reach::link(2), key, facts, {"x#y"});
    EXPECT_EQ(base, hosted_fingerprint(space::Reach::link(2), key, facts, {"x#y"}));

    DoorFacts other_hash = facts;
    other_hash.cert_hash[0] = 2;
    DoorFacts other_ways = facts;
    other_ways.direct_addrs.push_back("10.0.0.2:4000");
    DoorFacts no_relay = facts;
    no_relay.relay_url.reset();
    const std::vector<std::pair<const char*, std::string>> changed = {
        {"reach", hosted_fingerprint(space::Reach::link(3), key, facts, {"x#y"})},
        {"record key", hosted_fingerprint(space::Reach::link(2), hail::CapabilityKey::generate(), facts, {"x#y"})},
        {"hash", hosted_fingerprint(space::Reach::link(2), key, other_hash, {"x#y"})},
        {"ways", hosted_fingerprint(space::Reach::link(2), key, other_ways, {"x#y"})},
        {"relay", hosted_fingerprint(space::Reach::link(2), key, no_relay, {"x#y"})},
        {"hosts", hosted_fingerprint(space::Reach::link(2), key, facts, {})},
    };
    for (const auto& [what, print] : changed) EXPECT_NE(print, base) << what;
}

// A space served here whose session "s" sits on a seat this device holds
// the key of, published open, with the laptop's door row.
struct OthersRecords : testing::SpacesTest {
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("plain", 3, [&](space::Space& r) {
            space::Session session;
            session.id = "s";
            session.frame = "board";
            r.sessions = {session};
            r.seats["s"] = seat.address();
        });
        ASSERT_TRUE(d->vault().put(seat_key_slot(address, "s"), seat.secret().view()));
        live = raise(address);
        ASSERT_TRUE(write_row(*d, address, "publish/frames/s", "open"));
        door_row(laptop, hail::SigningKey::generate().address(), base64url_encode(Bytes(32, 7)));
    }
    void door_row(const std::string& device, const std::string& pk, const std::string& hash) {
        space::DoorRow door;
        door.url = "https://door.test";
        hail::Executor executor;
        executor.device_pk = pk;
        executor.direct_addrs = {"10.0.0.9:4610"};
        executor.cert_hash = hash;
        door.executor = executor;
        ASSERT_TRUE(write_row(*d, address, space::door_key(d->user_did(), device), door.to_text()));
    }
    void session_row(const std::string& device, const std::string& on_seat, std::uint64_t since,
                     const std::string& by = "") {
        space::SessionRow row;
        row.id = "s";
        row.by = by.empty() ? d->user_did() : by;
        row.frame = "board";
        row.seat = on_seat;
        row.since = since;
        ASSERT_TRUE(write_row(*d, address, space::session_key(row.by, device, "s"), row.to_text()));
    }
    SessionRecords run(Force force) {
        const space::Space record = live->space.get();
        space::Published published;
        {
            auto rows = live->rows->lock();
            published = space::Published::of(*rows);
        }
        return others_records(*d, *live, record, published, force);
    }

    hail::SigningKey seat = hail::SigningKey::generate();
    std::string laptop = hail::SigningKey::generate().address();
    std::string address;
    std::shared_ptr<door::LiveSpace> live;
};

TEST_F(OthersRecords, SignedWithTheOtherDoorOnceThenClosedWhenItComesHere) {
    session_row(laptop, seat.address(), 10);
    const auto first = run(Force::no);
    ASSERT_EQ(first.specs.size(), 1u);
    EXPECT_EQ(first.specs[0].second, hail::Door::open);
    EXPECT_EQ(first.specs[0].first.key.address(), seat.address());
    EXPECT_EQ(first.specs[0].first.direct_addrs->read(), std::vector<std::string>{"10.0.0.9:4610"});
    EXPECT_FALSE(first.specs[0].first.capability->read()) << "an open reach is not sealed";
    EXPECT_EQ(first.seats, (std::set<std::string, std::less<>>{seat.address()}));

    const auto again = run(Force::no);
    EXPECT_TRUE(again.specs.empty()) << "nothing changed";
    EXPECT_EQ(again.seats, first.seats);
    EXPECT_EQ(run(Force::yes).specs.size(), 1u);

    session_row(device_did(*d), seat.address(), 20);
    const auto moved = run(Force::no);
    ASSERT_EQ(moved.specs.size(), 1u);
    EXPECT_EQ(moved.specs[0].second, hail::Door::closed);
    EXPECT_TRUE(moved.specs[0].first.direct_addrs->read().empty());
    EXPECT_FALSE(moved.specs[0].first.capability->read());
    EXPECT_TRUE(moved.seats.empty());
    EXPECT_TRUE(live->other_records.get().empty());
}

TEST_F(OthersRecords, RowsThatCannotBeSignedForSignNothing) {
    const std::string broken = hail::SigningKey::generate().address();
    door_row(broken, hail::SigningKey::generate().address(), "not-a-hash");
    struct Case {
        const char* what;
        std::string device;
        std::string seat;
        std::string by;
    };
    const std::vector<Case> cases = {
        {"a seat this device's key does not match", laptop, hail::SigningKey::generate().address(), ""},
        {"another person's row", laptop, seat.address(), k_stranger},
        {"a door row without a usable hash", broken, seat.address(), ""},
        {"a device with no door row", hail::SigningKey::generate().address(), seat.address(), ""},
    };
    for (const Case& c : cases) {
        session_row(c.device, c.seat, 100, c.by);
        const auto got = run(Force::yes);
        EXPECT_TRUE(got.specs.empty()) << c.what;
        EXPECT_TRUE(got.seats.empty()) << c.what;
        // Out of the way of the next case.
        ASSERT_TRUE(write_row(*d, address, space::session_key(c.by.empty() ? d->user_did() : c.by, c.device, "s"),
                              std::nullopt));
    }
}


TEST_F(OthersRecords, AMultiHostSessionNotRunningHereLeadsWithTheFirstAcceptedHostsDoor) {
    const std::string me = d->user_did() + "#" + device_did(*d);
    const std::string them = d->user_did() + "#" + laptop;
    ASSERT_TRUE(write_row(*d, address, "seat/s", space::SeatRow{seat.address(), d->user_did(), true}.to_text()));
    for (const std::string& host : {me, them}) {
        ASSERT_TRUE(write_row(*d, address, multihost::offer_key("s", host), multihost::OfferRow{"apps/s", "fp"}.to_text()));
        ASSERT_TRUE(write_row(*d, address, multihost::host_key("s", host), "{}"));
    }
    const auto hosted = [&](Force force) {
        const space::Space record = live->space.get();
        space::Published published;
        {
            auto rows = live->rows->lock();
            published = space::Published::of(*rows);
        }
        return hosted_records(*d, *live, record, published, force);
    };

    const auto first = hosted(Force::no);
    ASSERT_EQ(first.specs.size(), 1u);
    const auto& spec = first.specs[0].first;
    EXPECT_EQ(spec.key.address(), seat.address());
    EXPECT_EQ(spec.direct_addrs->read(), std::vector<std::string>{"10.0.0.9:4610"}) << "the laptop's door leads";
    const auto further = spec.executors->read();
    ASSERT_EQ(further.size(), 1u);
    EXPECT_EQ(further[0].device_pk, device_did(*d)) << "this device follows, bare";
    EXPECT_TRUE(further[0].direct_addrs.empty());
    EXPECT_EQ(first.seats, (std::set<std::string, std::less<>>{seat.address()}));

    const auto again = hosted(Force::no);
    EXPECT_TRUE(again.specs.empty()) << "nothing changed";
    EXPECT_EQ(again.seats, first.seats);

    // The laptop no longer accepted: nobody listed has a door here.
    ASSERT_TRUE(write_row(*d, address, multihost::host_key("s", them), std::nullopt));
    const auto after = hosted(Force::yes);
    EXPECT_TRUE(after.specs.empty());
    EXPECT_TRUE(after.seats.empty());
    EXPECT_TRUE(live->hosted_marks.get().empty());
}

}  // namespace
}  // namespace tarnwick::daemon::session_records_test
