// The roster: owner identities after each change, what a removal takes
// with it and what it keeps, and the refusals that leave it as it was.

#include "daemon/devices/roster.hpp"

#include <gtest/gtest.h>

#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/row_writes.hpp"
#include "model/keeper.hpp"
#include "opening_fixture.hpp"
#include "store/store.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::roster_test {
namespace {

// Exercises set_roster, which adds a device identity to the person's roster or removes it, mostly
// with a live home so that the effect on the running door can be seen too. A change is checked in
// the returned list, in the keeper, in the live door's owners and, for an addition, in
// person.json. Refusals are checked by their error and by the keeper still listing no devices.
class RosterTest : public testing::HomeTest {
protected:
    static std::string bare() { return "did:dht:" + hail::SigningKey::generate().address(); }
};

TEST_F(RosterTest, AddingKeepsThePersonFirstAndRepeatsNothingAndTheLiveDoorLearnsIt) {
    live_home();
    const std::string phone = bare();
    auto once = set_roster(*d, phone, true);
    ASSERT_TRUE(once) << once.error().error.message;
    auto twice = set_roster(*d, phone, true);
    ASSERT_TRUE(twice);
    EXPECT_EQ(*once, *twice);
    EXPECT_EQ(*twice, (std::vector<std::string>{d->user_did(), phone}));
    // The running door must hold the same list as the answer, without being raised again.
    EXPECT_EQ(live->access->owners.get(), *twice);
    EXPECT_NE(slurp(d->dir() / "person.json").find(phone), std::string::npos);
}

TEST_F(RosterTest, ARemovalTakesItsNoteRemoteMarkRecordAndDataKeyButNotSharedOrOwnRecords) {
    const std::string home = live_home();
    // Gives this device its own hardware record, so that a note below can point at it.
    ASSERT_TRUE(ensure_hardware(*d));
    const std::string own_id = this_device(*d).id;
    const std::string alone = bare();
    const std::string sharing = bare();
    const std::string on_own = bare();
    // Three devices for three outcomes: the record of `alone` is named by no other note, that of
    // `sharing` is also named by did:dht:other, and `on_own` points at the record of this very
    // device.
    ASSERT_TRUE(edit_keeper(*d, [&](keeper::Keeper& k) {
        k.devices = {alone, sharing, on_own};
        k.remote = {alone};
        for (const char* id : {"aaaa0001", "bbbb0002"}) {
            keeper::Device record;
            record.id = id;
            record.name = id;
            k.hardware.push_back(record);
        }
        k.notes[alone].device = "aaaa0001";
        k.notes[sharing].device = "bbbb0002";
        k.notes["did:dht:other"].device = "bbbb0002";
        k.notes[on_own].device = own_id;
    }));
    // "did:dht:" is eight characters long, so substr(8) leaves the bare address that the row key
    // ends in.
    const std::string key_row = "me/datakey/" + alone.substr(8);
    // The row has to exist first; otherwise finding none after the removal would prove nothing.
    ASSERT_TRUE(write_row_as(*d, home, key_row, "sealed", std::nullopt));

    for (const auto& did : {alone, sharing, on_own}) ASSERT_TRUE(set_roster(*d, did, false)) << did;
    const keeper::Keeper k = d->keeper();
    EXPECT_TRUE(k.devices.empty());
    EXPECT_TRUE(k.remote.empty());
    EXPECT_FALSE(k.notes.contains(alone));
    EXPECT_FALSE(k.notes.contains(on_own));
    std::vector<std::string> ids;
    for (const auto& r : k.hardware) ids.push_back(r.id);
    EXPECT_EQ(std::ranges::count(ids, "aaaa0001"), 0);
    EXPECT_EQ(std::ranges::count(ids, "bbbb0002"), 1) << "another note still names it";
    // This device's own record stays even though the note of `on_own`, which pointed at it, is
    // gone.
    EXPECT_EQ(std::ranges::count(ids, own_id), 1);
    EXPECT_EQ(row(home, key_row), std::nullopt);
    EXPECT_EQ(live->access->owners.get(), std::vector<std::string>{d->user_did()});

    // Removing what is not there changes nothing and still answers.
    auto again = set_roster(*d, alone, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::vector<std::string>{d->user_did()});
}

TEST_F(RosterTest, RefusalsLeaveTheRosterAsItWas) {
    live_home();
    const std::string friend_did = bare();
    // Makes the identity a contact, which is the sole reason the next call is refused: the DID
    // itself is well formed.
    ASSERT_TRUE(set_book(*d, friend_did, "Ann"));
    auto contact = set_roster(*d, friend_did, true);
    ASSERT_FALSE(contact);
    // The contact's name is carried beside the message, so a caller can tell this refusal from the
    // one for a malformed DID, where it is unset.
    EXPECT_EQ(contact.error().contact, "Ann");
    EXPECT_EQ(contact.error().error.message, "that is Ann's identity, a contact of yours, never a device of yours");
    // Removing a contact's identity is no device claim and goes through.
    EXPECT_TRUE(set_roster(*d, friend_did, false));

    // The person's own DID with a device key after "#" names a single device and is not a bare
    // did:dht, so it is refused like the one that is too short and the one of another method.
    const std::string device_form = d->user_did() + "#" + hail::SigningKey::generate().address();
    for (const std::string& did : {device_form, std::string("did:dht:short"), std::string("did:key:x")}) {
        auto refused = set_roster(*d, did, true);
        ASSERT_FALSE(refused) << did;
        EXPECT_EQ(refused.error().error.message, "not a did:dht DID: " + did);
        EXPECT_EQ(refused.error().contact, std::nullopt);
    }
    // Covers the contact and the three malformed forms together: none of them was stored before
    // its refusal.
    EXPECT_TRUE(d->keeper().devices.empty());
}

}  // namespace
}  // namespace tarnwick::daemon::roster_test
