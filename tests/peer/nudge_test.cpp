// Nudges over our transport to scripted doors: the person's own devices in
// device-id order, each device's down marks forgotten first, and a member's
// door left out of the own devices' nudge while the full nudge reaches it.

#include "daemon/sync/sync.hpp"
#include "daemon/ways/door_ways.hpp"
#include "model/row_values.hpp"
#include "peer/marks.hpp"
#include "peer/ways.hpp"
#include "scripted_doors.hpp"

namespace tarnwick::peer::nudge_test {
namespace {

using namespace test;
using namespace std::chrono_literals;

class Nudges : public ScriptedDoorsTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptedDoorsTest::SetUp());
        one = open_door("one");
        two = open_door("two");
        three = open_door("three");
    }

    std::unique_ptr<ScriptedDoor> one, two, three;
};

TEST_F(Nudges, OwnDevicesInDeviceIdOrderTheirDownMarksForgottenFirst) {
    // The lower device id leads to the door made second: the order is the
    // ids', not the rows' or the doors'.
    std::string low = hail::SigningKey::generate().address(), high = hail::SigningKey::generate().address();
    if (high < low) std::swap(low, high);
    door_row(d->user_did() + "#" + high, *one);
    door_row(d->user_did() + "#" + low, *two);
    const std::string bob = "did:dht:" + hail::SigningKey::generate().address();
    put_row("member/" + bob, R"({"name":"Bob","role":"collaborator"})");
    const std::string bob_device = bob + "#" + hail::SigningKey::generate().address();
    door_row(bob_device, *three);

    // Both own doors were marked down 5 s ago: a nudge tries them again.
    wt::note_down(host_of(one->way("127.0.0.1", space)));
    wt::note_down(host_of(two->way("127.0.0.1", space)));
    peer.clock.advance(5s);
    ASSERT_TRUE(wt::is_down(host_of(one->way("127.0.0.1", space))));

    on_runtime([&] { daemon::nudge_own_doors(*d, space); });
    EXPECT_EQ(heard.wait_for(2), (std::vector<std::string>{"two SYNC.NUDGE s:ttwo", "one SYNC.NUDGE s:tone"}));

    // Bob's door answers a nudge handed its way; the own devices' nudge
    // had left it out.
    on_runtime([&] {
        daemon::nudge(*d, space, {daemon::DoorWay{bob_device, three->way("127.0.0.1", space)}});
    });
    EXPECT_EQ(heard.wait_for(3), (std::vector<std::string>{"two SYNC.NUDGE s:ttwo", "one SYNC.NUDGE s:tone",
                                                           "three SYNC.NUDGE s:tthree"}));
}

TEST_F(Nudges, OnlyOwnDevicesAmongTheRowsTheRosterAdmits) {
    // Doors elsewhere (a documentation address, never asked here): a
    // member's, and one of someone the roster does not name.
    const auto elsewhere = [&](const std::string& id) {
        put_row("door/" + id, space::DoorRow{"https://192.0.2.1:4433/t/" + space, std::nullopt, 1'700'000'000,
                                             std::nullopt, std::nullopt}
                                  .to_text());
    };
    const std::string carl = "did:dht:" + hail::SigningKey::generate().address();
    const std::string dan = "did:dht:" + hail::SigningKey::generate().address();
    put_row("member/" + carl, R"({"name":"Carl","role":"collaborator"})");
    elsewhere(carl + "#" + hail::SigningKey::generate().address());
    elsewhere(dan + "#" + hail::SigningKey::generate().address());
    const std::string own_device = d->user_did() + "#" + hail::SigningKey::generate().address();
    door_row(own_device, *one);

    const auto all = daemon::ways_in(*d, space, space);
    std::vector<std::string> people;
    for (const auto& w : all) people.push_back(w.device_id.substr(0, w.device_id.find('#')));
    std::sort(people.begin(), people.end());
    std::vector<std::string> want{carl, d->user_did()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(people, want);  // Dan's row is not admitted
    const auto own = daemon::mine(*d, all);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].device_id, own_device);

    on_runtime([&] { daemon::nudge_own_doors(*d, space); });
    EXPECT_EQ(heard.wait_for(1), (std::vector<std::string>{"one SYNC.NUDGE s:tone"}));
}

}  // namespace
}  // namespace tarnwick::peer::nudge_test
