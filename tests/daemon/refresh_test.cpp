// A copy's record signed again by another device of its owner: the cases
// that have nothing to do, the freshness window on the daemon's clock, this
// device's door moved first, the hours, the seal and the mark, against one
// test relay.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/rows.hpp"
#include "spaces_fixture.hpp"
#include "substrate/frame_record.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::refresh_test {
namespace {

using namespace std::chrono_literals;

// The daemon under test is given the test relay's URL alone, so what a refresh asks and publishes
// can be counted there. SetUp makes the daemon once the members below are built, since it needs
// the relay's URL.
class Refresh : public testing::SpacesTest {
protected:
    void SetUp() override {
        d = make("work", Reaches{{relay.url()}, {}});
        ASSERT_TRUE(d);
    }

    // Whole seconds, cut down from the fixture clock's milliseconds. Ages are subtracted from this
    // unsigned value, so an `ago` must not be larger than it.
    std::uint64_t now() { return clock.now_ms() / 1000; }
    std::string mine() const { return device_did(*d); }
    std::string name_of(const std::string& device) const { return d->user_did() + "#" + device; }

    // A copy of a space this person owns, its record key and capability in
    // the vault, and door rows of the devices given (`at` seconds ago each).
    void owned_copy(const std::string& folder, const std::vector<std::pair<std::string, std::uint64_t>>& doors,
                    bool with_executors = true) {
        copy(folder, space.address());
        ASSERT_TRUE(d->vault().put("record_key/" + space.address(), space.secret().view()));
        ASSERT_TRUE(d->vault().put("record_cap/" + space.address(), cap.bytes().view()));
        // The owner row is signed with the space's own key and names this person, which makes the
        // copy one they own. A later test swaps only the DID in this row, and the refresh then
        // does nothing.
        const Signer as_space{"did:dht:" + space.address(), std::nullopt, space, {}};
        ASSERT_TRUE(put_row(*d, space.address(), "settings/owner", R"({"did":")" + d->user_did() + R"("})",
                            "owner:did:dht:" + space.address(), as_space));
        for (const auto& [device, ago] : doors) {
            space::DoorRow row;
            row.url = "https://" + device.substr(0, 6) + ".example/t/" + space.address();
            row.at = now() - ago;
            // Without an executor the row is still written but gives a refresh no door to list,
            // which is how the error case is set up.
            if (with_executors) {
                hail::Executor e;
                e.device_pk = device;
                e.direct_addrs = {"10.0.0." + std::to_string(ago % 200) + ":4700"};
                e.cert_hash = base64url_encode(Bytes(32, static_cast<std::uint8_t>(ago % 256)));
                e.envelope_base = "https://" + device.substr(0, 6) + ".example";
                row.executor = e;
            }
            ASSERT_TRUE(write_row(*d, space.address(), "door/" + name_of(device), row.to_text()));
        }
    }
    // The space's record on the relay, signed `ago` seconds ago.
    void on_relay(std::uint64_t ago) {
        hail::FrameRecord record;
        record.frame_pk = space.address();
        record.seq = 1;
        record.open = true;
        record.published_at = now() - ago;
        // Stored straight into the relay, so it does not count among the puts: after this and one
        // refresh, puts() is 1.
        relay.put_stored("/" + space.address(), std::string(as_text(record.sign_sealed(space, cap)->body)));
    }
    std::size_t puts() const { return relay.puts_of(space.address()).size(); }
    // Opens the newest put with the capability, so a record sealed any other way fails the test
    // here. There must be at least one put, hence the check of puts() before each call. A record
    // that does not open comes back as an empty one once the failure is noted.
    hail::FrameRecord pushed() const {
        auto packet = hail::SignedPacket::from_relay(space.address(), as_bytes(relay.puts_of(space.address()).back()));
        EXPECT_TRUE(packet);
        auto record = packet->open(&cap);
        EXPECT_TRUE(record) << "sealed under the record capability";
        return record ? *record : hail::FrameRecord{};
    }
    bool marked() { return d->caches().fresh.contains("record:" + space.address()); }

    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    testing::TestRelay relay;
    hail::SigningKey space = hail::SigningKey::generate();
    hail::CapabilityKey cap = hail::CapabilityKey::generate();
    std::string phone = hail::SigningKey::generate().address();
    std::string laptop = hail::SigningKey::generate().address();
};

TEST_F(Refresh, ThisDevicesDoorLeadsTheRenewedRecordAndTheMarkHoldsOffTheNext) {
    owned_copy("Theirs", {{phone, 10}, {mine(), 500}, {laptop, 20}});
    ASSERT_TRUE(write_row(*d, space.address(), "settings/hours", "Open 9 to 5"));
    const auto ranked = listed_doors(*d, space.address(), OwnDoor::kept);
    ASSERT_EQ(ranked.size(), 3u);
    // Guards the test itself: at 500 seconds this device's row is the oldest of the three. If the
    // ranking put it first anyway, the move to the front would go unseen.
    ASSERT_NE(ranked[0].device_pk, mine()) << "the ranking alone does not put this device first";
    // At the default period 3600 seconds is the first age that counts as stale, so this record is
    // only just due.
    on_relay(3600);

    ASSERT_TRUE(refresh_record(*d, space.address()));
    ASSERT_EQ(puts(), 1u);
    const hail::FrameRecord record = pushed();
    EXPECT_TRUE(record.open);
    EXPECT_EQ(record.hours, "Open 9 to 5");
    std::vector<std::string> expected;
    expected.push_back(mine());
    // The others keep their ranked order behind this device; only its own entry moves.
    for (const auto& e : ranked)
        if (e.device_pk != mine()) expected.push_back(e.device_pk);
    std::vector<std::string> order;
    for (const auto& e : record.executors) order.push_back(e.device_pk);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(marked());

    // Stale or not, nothing more until the mark lapses.
    relay.put_stored("/" + space.address(), "");
    // An emptied relay would by itself call for a new record, as the next test shows, so only the
    // mark can explain why no second put is made. The call still succeeds.
    ASSERT_TRUE(refresh_record(*d, space.address()));
    EXPECT_EQ(puts(), 1u);
}

// With no door row for this device there is nothing to move to the front, and with no
// settings/hours row the record carries the stock closed sentence.
TEST_F(Refresh, WithoutThisDevicesRowTheRankingStandsAndTheHoursDefault) {
    owned_copy("Theirs", {{phone, 10}, {laptop, 20}});
    const auto ranked = listed_doors(*d, space.address(), OwnDoor::kept);
    ASSERT_TRUE(refresh_record(*d, space.address())) << "nothing on the relay counts as stale";
    ASSERT_EQ(puts(), 1u);
    const hail::FrameRecord record = pushed();
    EXPECT_EQ(record.hours, "Closed right now. Try again later.");
    ASSERT_EQ(record.executors.size(), ranked.size());
    for (std::size_t i = 0; i < ranked.size(); ++i) EXPECT_EQ(record.executors[i].device_pk, ranked[i].device_pk);
}

TEST_F(Refresh, ARecordIsFreshForTheRepublishPeriod) {
    struct Case {
        const char* period;
        std::uint64_t age;
        bool renewed;
    };
    // Each pair sits on the two sides of a limit. The default turns at exactly 3600 seconds, while
    // periods of 0 and 3 both turn at 5, so 5 is the floor: with 3, an age of 4 is past the period
    // and still fresh.
    for (const Case& c : {Case{nullptr, 3599, false}, Case{nullptr, 3600, true}, Case{"0", 4, false},
                          Case{"0", 5, true}, Case{"3", 4, false}, Case{"3", 5, true}}) {
        SCOPED_TRACE(std::string(c.period ? c.period : "default") + " " + std::to_string(c.age));
        testing::ScopedEnv period{"TARNWICK1_REPUBLISH_SECS", c.period};
        d.reset();  // a profile of its own, read with the period set
        std::filesystem::remove_all(profile());
        d = make("work", Reaches{{relay.url()}, {}});
        ASSERT_TRUE(d);
        // The relay lives through all the cases and keeps its puts by address, so a new space key
        // lets puts() start from zero each time.
        space = hail::SigningKey::generate();
        owned_copy("Theirs", {{phone, 10}});
        on_relay(c.age);
        ASSERT_TRUE(refresh_record(*d, space.address()));
        EXPECT_EQ(puts(), c.renewed ? 1u : 0u);
        EXPECT_EQ(marked(), c.renewed) << "a fresh record sets no mark";
    }
}

TEST_F(Refresh, NothingIsDoneForWhatThisDeviceMayNotOrNeedNotSign) {
    owned_copy("Theirs", {{phone, 10}});
    const std::string own_space = own("Mine", 4);
    struct Case {
        const char* what;
        std::string address;
        std::function<void()> before;
    };
    // The cases run in order on one daemon and build on each other. The second takes the record
    // key away, and the third puts it back before changing the owner, so that the owner row is the
    // one thing left to stop the refresh.
    const std::vector<Case> cases = {
        {"an own space", own_space, [] {}},
        {"a copy whose record key the vault lacks", space.address(),
         [&] { ASSERT_TRUE(d->vault().delete_row("record_key/" + space.address())); }},
        {"a copy the person does not own", space.address(),
         [&] {
             ASSERT_TRUE(d->vault().put("record_key/" + space.address(), space.secret().view()));
             const Signer as_space{"did:dht:" + space.address(), std::nullopt, space, {}};
             ASSERT_TRUE(put_row(*d, space.address(), "settings/owner", R"({"did":"did:dht:someoneelse"})",
                                 "owner:did:dht:" + space.address(), as_space));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        ASSERT_TRUE(refresh_record(*d, c.address));
        // The request list is not cleared between cases, so a request made by an earlier one would
        // show here as well.
        EXPECT_TRUE(relay.requests().empty()) << "not even the relays are asked";
        EXPECT_FALSE(d->caches().fresh.contains("record:" + c.address));
    }
}

TEST_F(Refresh, NoListedDoorIsAnErrorAndSetsNoMark) {
    owned_copy("Theirs", {{phone, 10}, {laptop, 20}}, false);
    // The second round shows why a failure must not set the mark: a marked refresh returns success
    // early, and the error would then be hidden until the mark lapsed.
    for (int round = 0; round < 2; ++round) {
        const auto done = refresh_record(*d, space.address());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "no door of this space is fresh enough to list");
        EXPECT_FALSE(marked());
    }
    EXPECT_EQ(puts(), 0u);
}

}  // namespace
}  // namespace tarnwick::daemon::refresh_test
