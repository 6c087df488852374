// A published space's record follows its door rows: published again once
// when a device joins or leaves its doors, and not when a device already
// listed only refreshes its row.

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/rows/row_writes.hpp"
#include "daemon/spaces/announce.hpp"
#include "daemon/sync/touched.hpp"
#include "opening_fixture.hpp"
#include "substrate/keys.hpp"
#include "substrate/publisher.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::refresh_others_test {
namespace {

class RefreshOthers : public testing::OpeningTest {
protected:
    std::string door_key(const hail::SigningKey& device) const { return "door/" + d->user_did() + "#" + device.address(); }
    std::string door_value(const std::string& host, std::uint64_t at) const {
        hail::Executor e;
        e.direct_addrs = {host};
        e.cert_hash = base64url_encode(Bytes(32, 7));
        return space::DoorRow{"https://" + host + "/t/x", e, at, std::nullopt, std::nullopt}.to_text();
    }
    std::uint64_t now() { return clock.now_ms() / 1000; }

    // The devices the record of the n-th push lists.
    std::vector<std::string> listed_in(const std::string& address, std::size_t n) const {
        const auto pushed = puts_of(address);
        std::vector<std::string> out;
        if (n >= pushed.size()) return out;
        const auto record = record_in(address, pushed[n]);
        EXPECT_TRUE(record);
        if (!record) return out;
        for (const auto& e : record->executors) out.push_back(e.device_pk);
        return out;
    }
    static bool lists(const std::vector<std::string>& devices, const hail::SigningKey& device) {
        return std::ranges::find(devices, device.address()) != devices.end();
    }
};

TEST_F(RefreshOthers, TheRecordIsPublishedOnceWhenTheSetOfDevicesChanges) {
    const std::string address = own("team", 7);
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
    ASSERT_EQ(pacer.run_jobs(), 1u);
    ASSERT_TRUE(wait_puts(address, 1));

    // A new device's door: the row watcher publishes the record once.
    const auto laptop = hail::SigningKey::generate();
    const auto phone = hail::SigningKey::generate();
    ASSERT_TRUE(write_row(*d, address, door_key(laptop), door_value("10.0.0.2:4433", now())));
    ASSERT_TRUE(wait_puts(address, 2));
    EXPECT_TRUE(lists(listed_in(address, 1), laptop));

    // The laptop refreshes its row with another address: nothing is
    // published for it. The watcher takes rows in order, so the phone's
    // row that follows is what the third push carries.
    ASSERT_TRUE(write_row(*d, address, door_key(laptop), door_value("10.0.0.9:4433", now() + 60)));
    ASSERT_TRUE(write_row(*d, address, door_key(phone), door_value("10.0.0.3:4433", now())));
    ASSERT_TRUE(wait_puts(address, 3));
    const auto third = listed_in(address, 2);
    EXPECT_TRUE(lists(third, phone));
    EXPECT_TRUE(lists(third, laptop));

    // The laptop's row goes: published without it.
    ASSERT_TRUE(write_row(*d, address, door_key(laptop), std::nullopt));
    ASSERT_TRUE(wait_puts(address, 4));
    const auto fourth = listed_in(address, 3);
    EXPECT_FALSE(lists(fourth, laptop));
    EXPECT_TRUE(lists(fourth, phone));

    // Asked again with nothing changed: nothing is published.
    ASSERT_TRUE(on_runtime([&] { return refresh_others(*d, address); }));
    ASSERT_TRUE(write_row(*d, address, door_key(laptop), door_value("10.0.0.2:4433", now())));
    ASSERT_TRUE(wait_puts(address, 5));
    EXPECT_TRUE(lists(listed_in(address, 4), laptop));
}

TEST_F(RefreshOthers, AStaleDoorIsNotListedAndASpaceNotPublishedHereIsLeftAlone) {
    const std::string address = own("team", 8);
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
    ASSERT_EQ(pacer.run_jobs(), 1u);
    ASSERT_TRUE(wait_puts(address, 1));
    const auto old = hail::SigningKey::generate();
    const auto fresh = hail::SigningKey::generate();
    // Older than 30 days: never listed, so nothing to publish for it.
    ASSERT_TRUE(write_row(*d, address, door_key(old), door_value("10.0.0.4:4433", now() - 31 * 24 * 3600)));
    ASSERT_TRUE(write_row(*d, address, door_key(fresh), door_value("10.0.0.5:4433", now())));
    ASSERT_TRUE(wait_puts(address, 2));
    const auto second = listed_in(address, 1);
    EXPECT_TRUE(lists(second, fresh));
    EXPECT_FALSE(lists(second, old));

    const std::string other = own("quiet", 9);  // not opened: no live door
    ASSERT_TRUE(write_row(*d, other, door_key(fresh), door_value("10.0.0.5:4433", now())));
    ASSERT_TRUE(on_runtime([&] { return refresh_others(*d, other); }));
    EXPECT_TRUE(puts_of(other).empty());
}

}  // namespace
}  // namespace tarnwick::daemon::refresh_others_test
