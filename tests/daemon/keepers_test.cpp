// How many other devices keep a space, counted from its door rows: whole or
// on demand, this device's own row, a removed person's rows and rows not
// announced for 30 days left out.

#include <gtest/gtest.h>

#include <string>

#include "daemon/devices/devices.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/ways/ways.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::keepers_test {
namespace {

constexpr std::uint64_t k_now = 1'800'000'000;

class Keepers : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        clock.set_wall(k_now * 1000);
        copy("Club", space.address());
        const Signer as_space{"did:dht:" + space.address(), std::nullopt, space, {}};
        ASSERT_TRUE(put_row(*d, space.address(), "settings/owner", R"({"did":")" + d->user_did() + R"("})",
                            "owner:did:dht:" + space.address(), as_space));
        ASSERT_TRUE(write_row(*d, space.address(), "member/" + member, "collaborator"));
    }
    // A door row of that person's device, announced `ago` seconds back;
    // `keeps` false for a device keeping the space on demand.
    void door(const std::string& person, const std::string& device, std::uint64_t ago,
              std::optional<bool> keeps = std::nullopt) {
        space::DoorRow row;
        row.url = "https://" + device.substr(0, 6) + ".example/t/" + space.address();
        row.at = k_now - ago;
        row.keeps = keeps;
        ASSERT_TRUE(write_row(*d, space.address(), "door/" + person + "#" + device, row.to_text()));
    }
    static std::string device() { return hail::SigningKey::generate().address(); }

    hail::SigningKey space = hail::SigningKey::generate();
    std::string member = "did:dht:" + hail::SigningKey::generate().address();
    std::string removed = "did:dht:" + hail::SigningKey::generate().address();
};

TEST_F(Keepers, CountsTheOtherDevicesOfPeopleInTheSpaceByWhatTheyKeep) {
    EXPECT_EQ(keepers_of(*d, space.address()).full, 0u) << "no door rows yet";

    door(d->user_did(), device_did(*d), 5);             // this device: not another
    door(d->user_did(), device(), 10);                  // the person's other computer, whole
    door(d->user_did(), device(), 20, true);            // said whole in so many words
    door(member, device(), 30);                         // a member's computer, whole
    door(member, device(), 40, false);                  // a member's phone, on demand
    door(removed, device(), 50);                        // someone no longer in the space
    door(member, device(), 31 * 24 * 60 * 60);          // not announced for a month
    const daemon::Keepers kept = keepers_of(*d, space.address());
    EXPECT_EQ(kept.full, 3u);
    EXPECT_EQ(kept.on_demand, 1u);

    EXPECT_EQ(keepers_of(*d, "nowhere").full, 0u) << "a space not kept here counts none";
}

}  // namespace
}  // namespace tarnwick::daemon::keepers_test
