// KEY.CURRENT over real QUIC: the daemon's door hands the person's own
// devices the space's record key and seat keys as the rows and the vault
// hold them; a shared device and an owner who is not the person get less.

#include <gtest/gtest.h>

#include "daemon/runtime.hpp"
#include "daemon/seats/seats.hpp"
#include "door_client.hpp"
#include "spaces_fixture.hpp"
#include "substrate/delegation.hpp"
#include "util/encoding.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::daemon::key_current_test {
namespace {

class KeyCurrent : public testing::SpacesTest {
protected:
    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    Runtime runtime{2, 2};
    testing::DoorClient door;
};

TEST_F(KeyCurrent, TheDoorAnswersWithTheKeysTheDaemonHolds) {
    const std::string address = own("shared", 5);
    auto record = *space::Space::load(folder_of("shared"), clock);
    for (const std::string seat : {"space_fileview", "shared", "private"})
        record.seats[seat] = *mint_seat(*d, record, seat);
    ASSERT_TRUE(record.save(folder_of("shared"), clock));
    auto live = raise(address);
    ASSERT_TRUE(write_row(*d, address, "seat/shared",
                          R"({"address":")" + record.seats["shared"] + R"(","multi":true})"));

    const auto port = bring_door_up(*d, runtime);
    ASSERT_TRUE(port) << port.error().message;
    auto session = door.connect(*d, *port, "/" + address);
    ASSERT_TRUE(session) << session.error().message;

    const std::string person = d->user_did();
    live->access->owners.set({person});  // as raising an own space sets them
    const std::string keeper = live->access->new_device_session(person, person, std::nullopt);
    const auto shared_device = hail::SigningKey::generate();
    const auto device_delegation =
        hail::person::delegate_device(*identity_key(*d), shared_device.address(), clock.now_ms() / 1000);
    const std::string shared = live->access->new_device_session(person, person + "#" + shared_device.address(),
                                                                device_delegation->to_base64url());
    const std::string other_owner = "did:dht:" + hail::SigningKey::generate().address();
    live->access->roster.set(roles::MemberList{{roles::Member{other_owner, roles::Role::owner, ""}}});
    const std::string owner = live->access->new_device_session(other_owner, other_owner, std::nullopt);

    auto reply = [&](const std::string& token) { return door.ask(*session, "KEY.CURRENT s:" + token + "\n"); };
    auto body_of = [](const std::string& answer) {
        const auto line = answer.find('\n');
        EXPECT_EQ(answer.substr(0, 4), "200 ") << answer;
        return json::parse(answer.substr(line + 1));
    };
    const auto key = space_key(*d, 5);
    const std::string record_key = base64url_encode(key->secret().view());
    auto seat_text = [&](const std::string& seat) {
        return base64url_encode(d->vault().get(seat_key_slot(address, seat))->view());
    };

    const json mine = body_of(reply(keeper));
    EXPECT_EQ(mine["key"], record_key);
    json all = json::object();
    for (const std::string seat : {"private", "shared", "space_fileview"}) all[seat] = seat_text(seat);
    EXPECT_EQ(mine["seats"], all);

    const json theirs = body_of(reply(owner));
    EXPECT_EQ(theirs["key"], record_key);
    all.erase("private");  // neither drawing the space nor hosted by several devices
    EXPECT_EQ(theirs["seats"], all);

    EXPECT_EQ(reply(shared), "403 32 text/plain\na shared device is handed no key");
    withdraw_door(*d);
}

}  // namespace
}  // namespace tarnwick::daemon::key_current_test
