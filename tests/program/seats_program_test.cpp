// Seats against a real `tarnwick`: a copy takes its page seat from the
// owner's door with SEAT, and that door gives the seat once, the same to
// every later ask; a session of the person on one of their shared devices
// gets its seat row and, in the person's home, its seat key sealed to that
// device alone, gone once the device is no longer shared.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "copy_fixture.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/ways/door_ways.hpp"
#include "model/keeper.hpp"
#include "model/row_values.hpp"
#include "model/space.hpp"
#include "seat_key_check.hpp"
#include "substrate/seal.hpp"

namespace tarnwick::testing::seats_program_test {
namespace {

namespace fs = std::filesystem;

class SeatsProgram : public CopyFixture {
protected:
    // Changes the owner's keeper record through its daemon while the
    // program is stopped, then runs the program again.
    void change_keeper_stopped(const std::function<void(keeper::Keeper&)>& change) {
        if (owner) stop_owner();
        {
            auto d = daemon::Daemon::make(folder(), daemon::ListenAddress{}, {});
            ASSERT_TRUE(d) << d.error().message;
            ASSERT_TRUE((*d)->change_keeper(change));
        }
        start_owner();
        forget_ways();
        own_token = peer::sign_in(way(), address, *cap, peer::Signer{person, std::nullopt, *person_key}).value_or("");
        ASSERT_FALSE(own_token.empty());
    }
    // Rows written in the person's name, as one of their devices sends
    // them to the owner's door.
    void send_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
        const fs::path log = temp() / "device" / "space.jsonl";
        fs::create_directories(log.parent_path());
        auto opened = store::Store::open(log, "device");
        ASSERT_TRUE(opened) << opened.error().text();
        auto store = std::make_shared<door::Exclusive<store::Store>>(std::move(*opened));
        const auto sign = [this](const store::OpRef& op) { return roles::sign_row(*person_key, address, op); };
        for (const auto& [key, value] : rows)
            ASSERT_TRUE(store->lock()->put_signed_as("owner:" + person, key, value, sign, std::nullopt)) << key;
        const daemon::DoorAt at{way(), address, *cap, own_token, person, device};
        daemon::DoorMarks marks;
        auto sent = daemon::exchange_ops({{"", store}}, at, marks);
        ASSERT_TRUE(sent) << sent.error().message() << owner->err();
    }
    // The home's folder on the owner's profile.
    fs::path home_folder() {
        for (auto& [found, record] : space::all(folder(), Env::system()))
            if (record.home) return found;
        return {};
    }
};

TEST_F(SeatsProgram, ACopyTakesItsPageSeatFromTheOwnersDoorWhichMakesItOnce) {
    // The owner's door row leads to this machine; only test mode lets a
    // copy of another person's space take such a row as a way.
    const ScopedEnv test_mode("TARNWICK1_TEST_MODE", "1");
    auto synced = exchange();
    ASSERT_TRUE(synced) << synced.error().message << owner->err();
    ASSERT_FALSE(daemon::owner_ways(daemon::ways_of(*copy_daemon, address)).empty());

    // The exchange ends by reconciling the copy's sessions, which takes its
    // seats; taking them again changes nothing.
    const std::string page = "space_fileview";
    auto taken = daemon::take_seats(*copy_daemon, address);
    ASSERT_TRUE(taken) << taken.error().message;
    const auto seat = space::Space::load(copy())->seat(page);
    ASSERT_TRUE(seat) << owner->err();
    EXPECT_EQ(seat->size(), 52u);

    // The owner's door made it once: asked again it gives the same, and its
    // own record holds it.
    auto again = peer::seat(own_door(), page, std::nullopt);
    ASSERT_TRUE(again && *again) << (again ? "no seat" : again.error().message());
    EXPECT_EQ(**again, *seat);
    EXPECT_EQ(space::Space::load(served())->seat(page), seat);

    // A copy that knows its seat keeps it.
    ASSERT_TRUE(daemon::take_seats(*copy_daemon, address));
    EXPECT_EQ(space::Space::load(copy())->seat(page), seat);
}

TEST_F(SeatsProgram, ASessionOnASharedDeviceGetsItsSeatAndAKeyOnlyThatDeviceOpens) {
    const auto shared = hail::SigningKey::generate();
    const auto other = hail::SigningKey::generate();
    const std::string did = "did:dht:" + shared.address();
    ASSERT_NO_FATAL_FAILURE(change_keeper_stopped([&](keeper::Keeper& k) {
        k.devices.push_back(did);
        k.notes[did].about.daemon = true;
        k.notes[did].mine = false;
    }));
    const fs::path home = home_folder();
    ASSERT_FALSE(home.empty());
    const fs::path home_log = home / "_meta" / "space.jsonl";
    const fs::path space_log = served() / "_meta" / "space.jsonl";

    // The session runs on the shared device; it has no seat yet.
    const std::string session = "session/" + person + "#" + shared.address() + "/s1";
    ASSERT_NO_FATAL_FAILURE(send_rows({{session, R"({"frame":"notes","name":"Notes"})"}}));
    const std::string key_row = daemon::seat_key_row(shared.address(), address, "s1");
    ASSERT_TRUE(wait_for_ops(home_log, key_row, 1)) << owner->err();
    ASSERT_TRUE(wait_for_ops(space_log, "seat/s1", 1)) << owner->err();
    stop_owner();

    // The seat: in the owner's record, announced in the person's row, its
    // key sealed to the shared device with the row's key beside it.
    std::optional<std::string> seat_row;
    ASSERT_NO_FATAL_FAILURE(expect_seat_key(served(), home, "s1", key_row, person, shared, other, seat_row));

    // Taken off the shared devices: the next settling deletes the row.
    ASSERT_NO_FATAL_FAILURE(change_keeper_stopped([&](keeper::Keeper& k) { k.notes[did].mine = true; }));
    ASSERT_NO_FATAL_FAILURE(send_rows({{session, R"({"frame":"notes","name":"Notes again"})"}}));
    ASSERT_TRUE(wait_for_ops(home_log, key_row, 2)) << owner->err();
    stop_owner();
    EXPECT_FALSE(stored(home, key_row));
    // The seat itself stays.
    EXPECT_EQ(stored(served(), "seat/s1"), seat_row);
}

}  // namespace
}  // namespace tarnwick::testing::seats_program_test
