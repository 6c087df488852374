// Members, owners, settings, links and path rows as the rows area writes
// and applies them; the views of a space's rows and cells; the cap row as
// this person takes the link key out of it.

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/dispatch.hpp"
#include "rows/row_auth.hpp"
#include "model/keeper.hpp"
#include "rows/sealed_rows.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "rows/row_readers.hpp"
#include "spaces_fixture.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::members_test {
namespace {

namespace fs = std::filesystem;

// Each test starts with one space of the person's own, in the folder "team", whose address is kept
// in `address`. Rows are mostly written through the daemon's calls and read back from the log on
// disk, so what is checked is what was really stored.
class Members : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("team", 1);
    }
    // Takes the last row of the key, as a later one overrides those before it. The answer is
    // nullopt both when no row was ever written and when the last one deletes the key; a test that
    // must tell the two apart counts the rows.
    std::optional<std::string> value_of(const std::string& folder, const std::string& key) const {
        auto op = last(rows_of(folder), key);
        return op ? op->value : std::nullopt;
    }
    // A member who holds a key pair, so that keys can be sealed to them.
    static std::pair<std::string, hail::SigningKey> someone() {
        // The DID is made from the key's own address, so whatever is sealed to the DID can be
        // opened with the key returned beside it. A made-up DID would not do for the tests about
        // owners and link keys.
        auto key = hail::SigningKey::generate();
        return {"did:dht:" + key.address(), key};
    }
    // A row as a member's device wrote it.
    static store::Op op_of(std::string writer, std::string key, std::optional<std::string> value, std::uint64_t hlc,
                           std::string by, std::uint64_t oseq) {
        // Fills in the fields by hand, stamp and sequence included, so a test can place a row
        // before or after another in time. A value of nullopt makes it a deletion. No signature is
        // set.
        store::Op op;
        op.writer = std::move(writer);
        op.key = std::move(key);
        op.value = std::move(value);
        op.hlc = hlc;
        op.by = std::move(by);
        op.oseq = oseq;
        return op;
    }
    // Rows taken into a space's log as an exchange takes them.
    void merge(const std::string& at, const door::Shelf& shelf, const std::vector<store::Op>& ops) {
        // Goes to the log directly with a check that admits every row, so neither signature nor
        // role is looked at here. The ASSERTs only leave this helper, which is why its callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        auto log = daemon::store_on_disk(*d, at, shelf);
        ASSERT_TRUE(log) << log.error().message;
        const store::Check any = [](const store::Op&) { return true; };
        ASSERT_TRUE((*log)->lock()->merge_checked(ops, any));
    }
    // A log that cannot be opened reads as false too, so a false alone does not prove that a row
    // was taken out. The tests that use it also check a neighbour that must still be there.
    bool holds(const std::string& at, const door::Shelf& shelf, const std::string& key) {
        auto log = daemon::store_on_disk(*d, at, shelf);
        return log && (*log)->lock()->get(key).has_value();
    }
    std::string address;
};

TEST_F(Members, AnIdentityMustBeADidDht) {
    // In turn: the right method with no address, an address that does not decode, another method,
    // and no DID at all.
    for (const std::string did : {"did:dht:", "did:dht:notanaddress", "did:web:x", "ann"}) {
        auto put = put_member(*d, address, roles::Member{did, roles::Role::viewer, "Ann"}, false);
        ASSERT_FALSE(put) << did;
        EXPECT_EQ(put.error().message, "not a did:dht DID: " + did);
    }
    // The check comes before the write, so four refusals leave the log without a single row.
    EXPECT_TRUE(rows_of("team").empty());
}

TEST_F(Members, AMemberRowHoldsNameThenRole) {
    const auto [ann, key] = someone();
    ::testing::internal::CaptureStderr();
    // The last argument asks for the member to be told. The same person is put twice with
    // different roles, and the second row must win.
    auto first = put_member(*d, address, roles::Member{ann, roles::Role::viewer, "Ann"}, true);
    auto again = put_member(*d, address, roles::Member{ann, roles::Role::collaborator, "Ann"}, true);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && again);
    // Compared as raw text, so the order of name and role is part of what is checked.
    EXPECT_EQ(value_of("team", "member/" + ann), R"({"name":"Ann","role":"collaborator"})");
    ASSERT_NE(again->role_of(ann), nullptr);
    EXPECT_EQ(again->role_of(ann)->role, roles::Role::collaborator);
    // The telling runs as a task of the runtime, which this test has none
    // of: the row write answers and nothing fails on its way.
    EXPECT_EQ(said.find(": telling " + ann), std::string::npos) << said;
}

// Making an owner hands over the space's own signing key, sealed to the new owner. The test goes
// through the ways it is refused, then opens what was sealed to see that it is that key.
TEST_F(Members, OnlyAManagerBecomesAnOwnerAndOnlyAnOwnerMakesOne) {
    const auto [admin, admin_key] = someone();
    const auto [helper, helper_key] = someone();
    ASSERT_TRUE(put_member(*d, address, roles::Member{admin, roles::Role::admin, "Ada"}, false));
    ASSERT_TRUE(put_member(*d, address, roles::Member{helper, roles::Role::collaborator, "Hal"}, false));

    // The helper is in the roster but only as a Collaborator; the stranger after it is not there
    // at all. Both get the same answer.
    auto refused = put_member(*d, address, roles::Member{helper, roles::Role::owner, "Hal"}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "only a Manager can be made an Owner");
    auto stranger = make_owner(*d, address, someone().first);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message, "only a Manager can be made an Owner");

    // Counted after the two members and both refusals, so the difference of one is the owner row
    // alone.
    const auto before = rows_of("team").size();
    auto made = put_member(*d, address, roles::Member{admin, roles::Role::owner, "Ada"}, false);
    ASSERT_TRUE(made) << made.error().message;
    const auto rows = rows_of("team");
    ASSERT_EQ(rows.size(), before + 1);  // one owner row and no member row
    const std::string key = roles::owner_row_key(admin);
    const auto& row = rows.back();
    EXPECT_EQ(row.key, key);
    // The row is written in the name of the space's own address, not of the person who makes the
    // owner.
    EXPECT_EQ(row.writer, "owner:did:dht:" + address);
    const json value = json::parse(*row.value);
    EXPECT_EQ(row.value->substr(0, 8), R"({"did":")");
    // Three fields: the DID, the name and one more, which is not read here but through
    // open_owner_key below.
    EXPECT_EQ(value.size(), 3u);
    EXPECT_EQ(value["name"], "Ada");
    // Opening with Ada's key gives a signing key whose address is the space's own, so she really
    // holds what an owner needs. The helper's key, tried on the same row, opens nothing.
    const auto record_key = space::open_owner_key(key, *row.value, admin, admin_key);
    ASSERT_TRUE(record_key);
    EXPECT_EQ(hail::SigningKey(record_key->bytes().view()).address(), address);
    EXPECT_FALSE(space::open_owner_key(key, *row.value, admin, helper_key));
    ASSERT_TRUE(made->role_of(admin));
    EXPECT_EQ(made->role_of(admin)->role, roles::Role::owner);

    EXPECT_TRUE(make_owner(*d, address, admin));  // an owner already: nothing to do
    EXPECT_EQ(rows_of("team").size(), before + 1);

    copy("theirs", "copyaddress");
    // The space is a copy here, so this device has no owner's standing in it, whatever the role of
    // the person named.
    auto not_theirs = make_owner(*d, "copyaddress", admin);
    ASSERT_FALSE(not_theirs);
    EXPECT_EQ(not_theirs.error().message, "only an Owner can make an Owner");
}

TEST_F(Members, SettingsAreCheckedAllBeforeAnyIsWritten) {
    // The good name stands before the bad tier. Were the settings written as they are checked, the
    // name would already be in the log when the tier is refused.
    auto refused = write_settings(*d, address, {{"settings/name", "Team"}, {"settings/tier", "everyone"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a tier is open, members or own");
    EXPECT_TRUE(rows_of("team").empty());

    ASSERT_TRUE(write_settings(*d, address, {{"settings/name", "Team"}, {"settings/color", "teal"}}));
    EXPECT_EQ(value_of("team", "settings/name"), "Team");
    // Read afresh from the folder, so this sees the record on disk and not one held in memory.
    const auto record = space::Space::load(folder_of("team"), clock);
    EXPECT_EQ(record->name, "Team");  // mirrored into space.json
    EXPECT_EQ(record->color, "teal");
    // The owner's view after.
    auto viewed = set_settings(*d, address, {{"settings/description", "ours"}});
    ASSERT_TRUE(viewed) << viewed.error().message;
    EXPECT_EQ((*viewed)["description"], "ours");
    EXPECT_EQ(value_of("team", "settings/description"), "ours");
}

TEST_F(Members, NewHoursReopenAnOpenOwnSpaceButNotACopy) {
    copy("theirs", "copyaddress");
    // The pointer is kept so that the same live object can be asked afterwards: a copy takes the
    // new hours in place and is not closed.
    auto live_copy = raise("copyaddress");
    EXPECT_TRUE(write_settings(*d, "copyaddress", {{"settings/hours", "Mondays"}}));
    EXPECT_EQ(live_copy->space.get().hours, "Mondays");
    auto live = raise(address);
    // The error does not mean that nothing was done. The row is written and the space closed and
    // raised before the door fails, as the hours on the new live space show.
    auto reopened = write_settings(*d, address, {{"settings/hours", "Mondays"}});
    // Closed and raised again; no door comes up without a runtime.
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().message, "there is no runtime to serve a door on");
    const auto again = live_space(*d, address);
    ASSERT_TRUE(again);
    // The old pointer is still held, so the old object has not been freed and the new one cannot
    // sit at its address. The comparison therefore does prove that the space was raised anew.
    EXPECT_NE(again, live);
    EXPECT_EQ(again->space.get().hours, "Mondays");
}

// Rows that name a path in their key have to follow when the folder is moved or taken away, or
// pins and places would point at nothing. Both kinds of key are tried, one for a file below the
// folder and one for the folder itself.
TEST_F(Members, PathRowsMoveWithTheirFolderAndGoWithIt) {
    ASSERT_TRUE(write_row(*d, address, "settings/pinfile/docs/a.txt", "1"));
    // A neighbour whose name merely begins with the same letters. It must stay through the move
    // and the removal, so paths have to be matched by whole parts and not by their leading text.
    ASSERT_TRUE(write_row(*d, address, "settings/pinfile/docsx/b.txt", "2"));
    ASSERT_TRUE(write_row(*d, address, "settings/place/file/docs", R"({"x":1})"));
    // The target lies in a new folder: docs/a.txt becomes notes/docs/a.txt, and the row for docs
    // itself becomes notes/docs.
    ASSERT_TRUE(move_path_rows(*d, address, "docs", "notes/docs"));
    EXPECT_EQ(value_of("team", "settings/pinfile/notes/docs/a.txt"), "1");
    EXPECT_EQ(value_of("team", "settings/place/file/notes/docs"), R"({"x":1})");
    EXPECT_EQ(value_of("team", "settings/pinfile/docs/a.txt"), std::nullopt);
    EXPECT_EQ(value_of("team", "settings/pinfile/docsx/b.txt"), "2");

    // No target means the rows are deleted. The folder named is notes, one level above what was
    // moved, so rows further down must go as well.
    ASSERT_TRUE(move_path_rows(*d, address, "notes", std::nullopt));
    EXPECT_EQ(value_of("team", "settings/pinfile/notes/docs/a.txt"), std::nullopt);
    EXPECT_EQ(value_of("team", "settings/place/file/notes/docs"), std::nullopt);
    EXPECT_EQ(value_of("team", "settings/pinfile/docsx/b.txt"), "2");
    const auto count = rows_of("team").size();
    // An empty path is answered as done, but no row is added, so nothing is moved to "elsewhere".
    EXPECT_TRUE(move_path_rows(*d, address, "", "elsewhere"));
    EXPECT_EQ(rows_of("team").size(), count);
}

TEST_F(Members, LinksAreWrittenAndRemovedOnlyWhenThere) {
    // Removing a link that was never there succeeds and must not leave a deletion row behind,
    // hence the empty log.
    EXPECT_TRUE(note_link(*d, address, "photos", std::nullopt));
    EXPECT_TRUE(rows_of("team").empty());
    ASSERT_TRUE(note_link(*d, address, "photos", space::Link{true, 10, "", ""}));
    EXPECT_TRUE(links_of(*d, address).contains("photos"));
    ASSERT_TRUE(note_link(*d, address, "photos", std::nullopt));
    EXPECT_FALSE(links_of(*d, address).contains("photos"));
}

// Reading has to give the same answer whether or not the space is being served, and must not make
// a table by asking for it.
TEST_F(Members, CellsReadLiveOrFromDiskAndCreateNoTable) {
    ASSERT_TRUE(write_row(*d, address, "member/did:dht:ann", R"({"name":"Ann","role":"viewer"})"));
    ASSERT_TRUE(write_row(*d, address, "member/did:dht:bob", R"({"name":"Bob","role":"viewer"})"));
    // Deletes Bob again. The key then has two rows in the log but no cell.
    ASSERT_TRUE(write_row(*d, address, "member/did:dht:bob", std::nullopt));
    ASSERT_TRUE(write_row(*d, address, "t/votes/a", "1"));
    for (const bool live : {false, true}) {
        // Declared outside the if, so that the live space is held until the end of the round and
        // the second round reads through it.
        std::shared_ptr<door::LiveSpace> served;
        if (live) served = raise(address);
        auto members = cells(*d, address, "member/");
        ASSERT_TRUE(members);
        ASSERT_EQ(members->size(), 1u) << live;  // the deleted row is left out
        EXPECT_EQ((*members)[0].key, "member/did:dht:ann");
        auto votes = cells(*d, address, "t/votes/");
        ASSERT_TRUE(votes);
        ASSERT_EQ(votes->size(), 1u);
        EXPECT_EQ((*votes)[0].key, "t/votes/a");
        auto none = cells(*d, address, "t/never/");
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
        // A table that nobody wrote reads as empty, not as an error. Both its log and its meta
        // file are looked for, as opening it for writing could leave either one.
        EXPECT_FALSE(fs::exists(folder_of("team") / "never.table.jsonl")) << live;
        EXPECT_FALSE(fs::exists(folder_of("team") / "_meta" / "tables" / "never.meta.json")) << live;
    }
    auto missing = cells(*d, "nothere", "member/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "this device did not join nothere");
}

TEST_F(Members, ViewsOfASpaceThatCannotBeReadAreEmpty) {
    copy("broken", "brokencopy");
    // The rows' meta file is spoiled so that the log cannot be read. The views then answer as for
    // a space with nothing in it, while store_on_disk, tried at the end with an unknown address,
    // does report an error.
    fs::create_directories(folder_of("broken") / "_meta");
    { std::ofstream(folder_of("broken") / "_meta" / "space.meta.json") << "not json"; }
    EXPECT_TRUE(links_of(*d, "brokencopy").empty());
    EXPECT_TRUE(space_members(*d, "brokencopy").members.empty());
    EXPECT_FALSE(has_door_row(*d, "brokencopy"));
    EXPECT_TRUE(space_members(*d, "nothere").members.empty());
    auto opened = store_on_disk(*d, "nothere", door::Shelf{door::Shelf::Rows{}});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "this device did not join nothere");
}

TEST_F(Members, TheDoorRowOfThisDeviceStandsUntilDeleted) {
    // The key is made of both the person and the device, so the question is about this computer's
    // door and not that of another one of theirs.
    const std::string key = space::door_key(d->user_did(), device_did(*d));
    EXPECT_FALSE(has_door_row(*d, address));
    ASSERT_TRUE(write_row(*d, address, key, R"({"url":"https://x/t/y","at":1})"));
    EXPECT_TRUE(has_door_row(*d, address));
    // A deletion row takes the key's place, and has_door_row must read that as no door although
    // the log now has two rows for it.
    ASSERT_TRUE(write_row(*d, address, key, std::nullopt));
    EXPECT_FALSE(has_door_row(*d, address));
}

// A row that cannot be read is left out and the rest still applies. The complaint must not come
// again each time the roster or the cap row is gone through.
TEST_F(Members, RowsThatDoNotReadChangeNothingAndAreSaidOnce) {
    auto live = raise(address);
    ::testing::internal::CaptureStderr();
    // "[1]" is good JSON but no object, and writing it succeeds: what a member row must look like
    // is judged when it is applied, not here.
    ASSERT_TRUE(write_row(*d, address, "member/did:dht:odd", "[1]"));
    ASSERT_TRUE(write_row(*d, address, "member/did:dht:ann", R"({"name":"Ann","role":"viewer"})"));
    ASSERT_TRUE(write_row(*d, address, "settings/cap", "{}"));
    apply_cap_row(*d, address);
    apply_cap_row(*d, address);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The whole of stderr is compared, so a second copy of either line fails the test. The roster
    // is read again for Ann's row, and the cap row is applied twice more by hand.
    EXPECT_EQ(said, address + ": the row member/did:dht:odd does not read as a member\n" + address +
                        ": the row settings/cap does not read\n");
    EXPECT_FALSE(live->access->role_of("did:dht:odd"));
    EXPECT_TRUE(live->access->role_of("did:dht:ann"));
}

class CapRows : public Members {
protected:
    // A copy of someone else's space whose link key this device holds as
    // joined, with the person in its roster at `role`.
    void SetUp() override {
        Members::SetUp();
        copy("shared", "sharedcopy");
        // The vault's "joined" entry maps a space's address to its link key in hex. This is where
        // space_cap finds the key of a copy.
        ASSERT_TRUE(d->vault().put("joined", as_bytes(R"({"sharedcopy":")" + hex_encode(old_key.bytes().view()) +
                                                      R"("})")));
    }
    // Writes the roster row directly, past the checks of put_member, so a test can give the person
    // whatever role it needs. A second call replaces the role.
    void person_is(roles::Role role) {
        ASSERT_TRUE(write_row(*d, "sharedcopy", "member/" + d->user_did(),
                              ordered_json{{"name", "Me"}, {"role", roles::to_string(role)}}.dump()));
    }
    std::string me() const { return d->user_did(); }
    hail::SigningKey identity() const { return d->vault().seed()->user_key(); }

    // Both keys are made when the fixture is constructed, before SetUp runs, which already stores
    // old_key in the vault.
    hail::CapabilityKey old_key = hail::CapabilityKey::generate();
    hail::CapabilityKey new_key = hail::CapabilityKey::generate();
};

TEST_F(CapRows, ACapRowThatDoesNotOpenChangesNothingAndIsSaidOnce) {
    person_is(roles::Role::collaborator);
    // The person is listed, but under 80 equal bytes that were never sealed, so the entry is found
    // and fails to open. That is a different case from a row in which they are missing.
    space::CapRow row{2, {{me(), base64url_encode(Bytes(80, 1))}}};
    ASSERT_TRUE(write_row(*d, "sharedcopy", "settings/cap", row.to_text()));
    // Taken after the bad row was written, so it shows that applying it adds none of its own.
    const auto count = rows_of("shared").size();
    ::testing::internal::CaptureStderr();
    apply_cap_row(*d, "sharedcopy");
    apply_cap_row(*d, "sharedcopy");
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The old key has to stay in use: dropping it for one that cannot be opened would shut the
    // person out.
    EXPECT_TRUE(*space_cap(*d, "sharedcopy") == old_key);
    EXPECT_EQ(rows_of("shared").size(), count);
    EXPECT_EQ(said, "sharedcopy: the link key of generation 2 does not open here\n");
}

// A key can be sealed by someone who did not yet know of a new member. Whoever may edit and can
// open the row fills the gap, so the member need not wait for the one who made the key.
TEST_F(CapRows, ACollaboratorSealsTheKeyForAMemberItMissed) {
    person_is(roles::Role::collaborator);
    const auto ann = hail::SigningKey::generate();
    const std::string ann_did = "did:dht:" + ann.address();
    ASSERT_TRUE(write_row(*d, "sharedcopy", "member/" + ann_did, R"({"name":"Ann","role":"viewer"})"));
    // Sealed to this person alone, although Ann is already in the roster; she is the member it
    // missed.
    auto sealed = seal_cap(new_key, 5, {me()});
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_row(*d, "sharedcopy", "settings/cap", space::CapRow{5, *sealed}.to_text()));
    apply_cap_row(*d, "sharedcopy");
    EXPECT_TRUE(*space_cap(*d, "sharedcopy") == new_key);
    auto row = space::CapRow::parse(*value_of("shared", "settings/cap"));
    ASSERT_TRUE(row);
    // The generation stays 5, since the key is the same and just one more person can open it. A
    // higher number would announce a new key.
    EXPECT_EQ(row->n, 5u);
    EXPECT_EQ(row->keys.size(), 2u);
    // The entry that was there is carried over as it was; Ann's is added beside it.
    EXPECT_EQ(row->keys.at(me()), sealed->at(me()));
    // Opened with Ann's own key, which shows that the entry holds the new key and is not merely
    // present.
    EXPECT_TRUE(*space::open_cap_key(*row, ann_did, ann) == new_key);
}

// The same gap as in the test before, but with a role that may not edit. The viewer may use the
// key sealed to them, yet must not write the row that would help the other member.
TEST_F(CapRows, AViewerNeverReseals) {
    person_is(roles::Role::viewer);
    ASSERT_TRUE(write_row(*d, "sharedcopy", "member/did:dht:" + hail::SigningKey::generate().address(),
                          R"({"name":"Ann","role":"viewer"})"));
    auto sealed = seal_cap(new_key, 5, {me()});
    ASSERT_TRUE(write_row(*d, "sharedcopy", "settings/cap", space::CapRow{5, *sealed}.to_text()));
    // Counted after the cap row is in place, so it stays the same only if applying writes nothing.
    const auto count = rows_of("shared").size();
    apply_cap_row(*d, "sharedcopy");
    EXPECT_TRUE(*space_cap(*d, "sharedcopy") == new_key);  // taken all the same
    EXPECT_EQ(rows_of("shared").size(), count);
}

// A reset makes a key that the old links do not match, so each member has to get it sealed, the
// viewer as well as the Manager. Each one's entry is opened with their own key and compared with
// the key held here.
TEST_F(Members, ResettingTheLinkSealsANewKeyToEveryMember) {
    const auto [ann, ann_key] = someone();
    const auto [bob, bob_key] = someone();
    ASSERT_TRUE(put_member(*d, address, roles::Member{ann, roles::Role::viewer, "Ann"}, false));
    ASSERT_TRUE(put_member(*d, address, roles::Member{bob, roles::Role::admin, "Bob"}, false));
    // Kept to compare with later: that the row opens would not show that the key has changed.
    const auto before = space_cap(*d, address);
    ASSERT_TRUE(before);
    ASSERT_TRUE(rotate(*d, address));
    auto row = space::CapRow::parse(*value_of("team", "settings/cap"));
    ASSERT_TRUE(row);
    // The first cap row of the space has generation 1; the second reset below makes it 2.
    EXPECT_EQ(row->n, 1u);
    // Ann, Bob and this person, who is no member row here but must still be among the keys.
    ASSERT_EQ(row->keys.size(), 3u);
    const auto now_held = space_cap(*d, address);
    ASSERT_TRUE(now_held);
    EXPECT_FALSE(*now_held == *before);
    EXPECT_TRUE(*space::open_cap_key(*row, ann, ann_key) == *now_held);
    EXPECT_TRUE(*space::open_cap_key(*row, bob, bob_key) == *now_held);
    EXPECT_TRUE(row->keys.contains(d->user_did()));
    ASSERT_TRUE(rotate(*d, address));
    EXPECT_EQ(space::CapRow::parse(*value_of("team", "settings/cap"))->n, 2u);
    EXPECT_FALSE(*space_cap(*d, address) == *now_held);
}

// Removing a member is not finished with the roster: the link they know must stop working too. One
// KV.DEL at the door has to do both.
TEST_F(Members, AMemberRemovedThroughTheDoorLeavesTheRosterAndResetsTheLink) {
    const auto [ann, ann_key] = someone();
    ASSERT_TRUE(put_member(*d, address, roles::Member{ann, roles::Role::viewer, "Ann"}, false));
    auto live = raise(address);
    // The owner is set on the live access before the roster is applied, and the session is opened
    // after that, so the door knows this person's standing when the removal comes.
    live->access->owners.set({d->user_did()});
    apply_roster(*d, *live);
    ASSERT_TRUE(live->access->role_of(ann));
    const std::string token = live->access->new_device_session(d->user_did(), d->user_did(), std::nullopt);
    // Built only to be signed; it is never merged from here. It has no value, which makes it a
    // deletion, and its fields have to match what the door puts together from the command.
    store::Op removal;
    removal.writer = "member:" + d->user_did();
    removal.key = "member/" + ann;
    // The same stamp goes into the signature and into the command as at:. With a second reading of
    // the clock the two could differ, and the signature would not fit the row.
    removal.hlc = live->access->env().now_ms();
    const std::string sig = roles::sign_row(d->vault().seed()->user_key(), address, removal);
    const door::Ctx ctx = door::Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, door::VisitOf::none());
    door::Reply reply = door::dispatch(*live, "KV.DEL member/" + ann + " at:" + std::to_string(removal.hlc) +
                                                  " sig:" + sig + " s:" + token, "", ctx);
    ASSERT_EQ(std::get<door::Reply::Bytes>(reply.form).status, 200) << std::get<door::Reply::Bytes>(reply.form).body;
    EXPECT_FALSE(live->access->role_of(ann));
    // The removal itself has written the new cap row: generation 1, with no entry for Ann.
    auto row = space::CapRow::parse(*value_of("team", "settings/cap"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->n, 1u);
    EXPECT_FALSE(row->keys.contains(ann));
    // The live door and the stored key have to agree, or the door would turn away the links this
    // person gives out from now on.
    EXPECT_TRUE(*live->access->current_key() == *space_cap(*d, address));
}

// The same call is made as viewer and as collaborator, so nothing but the role explains the
// different result. The refusal must leave both the log and the key alone.
TEST_F(CapRows, ResettingACopysLinkTakesTheEditorRole) {
    person_is(roles::Role::viewer);
    const auto count = rows_of("shared").size();
    auto refused = rotate(*d, "sharedcopy");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "resetting the link takes the editor role");
    EXPECT_EQ(rows_of("shared").size(), count);
    EXPECT_TRUE(*space_cap(*d, "sharedcopy") == old_key);
    person_is(roles::Role::collaborator);
    ASSERT_TRUE(rotate(*d, "sharedcopy"));
    EXPECT_FALSE(*space_cap(*d, "sharedcopy") == old_key);
    auto unknown = rotate(*d, "nowhere");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "this device did not join nowhere");
}

// A removed member's changes that were taken here before the removal was
// known go once it is: out of the rows, a table and the file rows, the
// file they brought set aside as a conflict copy and forgotten by the sync
// state, so that nothing sends it on as this person's. What the member
// wrote before the removal stays. Each removal is looked for once a run.
TEST_F(Members, ARemovedMembersLaterChangesAreTakenBackOnce) {
    namespace ss = store::sync;
    // Ann writes one early and one late item on each of three shelves, at t0+10 and t0+30. Her
    // removal is merged afterwards but stamped t0+20, so the stamps decide what goes and not the
    // order of arrival.
    const auto [ann, key] = someone();
    ASSERT_TRUE(put_member(*d, address, roles::Member{ann, roles::Role::collaborator, "Ann"}, false));
    const fs::path folder = folder_of("team");
    // A second ahead of the clock, so that all the stamps used here lie after Ann's own member
    // row, which put_member has just written.
    const std::uint64_t t0 = d->env().now_ms() + 1'000;
    std::uint64_t oseq = 0;
    // One counter runs across all three shelves, so no two of Ann's changes share a sequence
    // number.
    const auto by_ann = [&](std::string key, std::string value, std::uint64_t hlc) {
        return op_of("member:" + ann, std::move(key), std::move(value), hlc, "ann-device", ++oseq);
    };
    const door::Shelf rows{door::Shelf::Rows{}};
    const door::Shelf notes{door::Shelf::Table{"notes"}};
    const door::Shelf files{door::Shelf::Table{"_files"}};
    // The row has to carry the hash and size of the very text that is written to the file below,
    // as a real exchange would.
    const auto file_row = [](const std::string& text) {
        return ss::FileOp{blake3_hex(as_bytes(text)), text.size(), false, false}.to_text();
    };
    // Before the removal, and after it (taken here while it was not known).
    ASSERT_NO_FATAL_FAILURE(merge(address, rows, {by_ann("plain/early", "1", t0 + 10), by_ann("plain/late", "2", t0 + 30)}));
    ASSERT_NO_FATAL_FAILURE(merge(address, notes, {by_ann("early", "{}", t0 + 10), by_ann("late", "{}", t0 + 30)}));
    ASSERT_NO_FATAL_FAILURE(
        merge(address, files, {by_ann("early.txt", file_row("early"), t0 + 10), by_ann("late.txt", file_row("late"), t0 + 30)}));
    // Puts the files on disk and notes them in the sync state as seen and applied, with the stamps
    // of their rows. To the daemon they then look like files that Ann's rows brought.
    for (const std::string name : {"early", "late"}) {
        // The stream is a temporary and closes at the end of the statement, so the bytes are on
        // disk before the state is updated.
        std::ofstream(folder / (name + ".txt"), std::ios::binary) << name;
        ASSERT_TRUE(ss::update_state(folder, [&](ss::State& state) {
            ss::note_seen(state, folder, name + ".txt", blake3_hex(as_bytes(name)), d->env());
            state.applied[name + ".txt"] = t0 + (name == "early" ? 10 : 30);
        }));
    }
    // A failure would read as 9 and so cannot pass for the 0 expected.
    EXPECT_EQ(daemon::take_back_removed(*d, address).value_or(9), 0u) << "nobody removed yet";

    // The owner's removal, stamped between the two.
    ASSERT_NO_FATAL_FAILURE(
        merge(address, rows, {op_of("member:" + d->user_did(), "member/" + ann, std::nullopt, t0 + 20, "owners-device", 1)}));

    auto taken = daemon::take_back_removed(*d, address);
    ASSERT_TRUE(taken) << taken.error().message;
    // One late change from each shelf: plain/late, late and late.txt.
    EXPECT_EQ(*taken, 3u);
    EXPECT_TRUE(holds(address, rows, "plain/early"));
    EXPECT_FALSE(holds(address, rows, "plain/late"));
    EXPECT_TRUE(holds(address, notes, "early"));
    EXPECT_FALSE(holds(address, notes, "late"));
    EXPECT_TRUE(holds(address, files, "early.txt"));
    EXPECT_FALSE(holds(address, files, "late.txt"));

    EXPECT_TRUE(fs::exists(folder / "early.txt"));
    EXPECT_FALSE(fs::exists(folder / "late.txt"));
    // The late file must not be lost, as someone here may have worked on it. It is looked for by
    // the "(conflict" in its name, since the rest of that name is not fixed by this test.
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find("(conflict") != std::string::npos)
            aside.push_back(entry.path().filename().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("late")) << aside[0];
    EXPECT_EQ(testing::slurp(folder / aside[0]), "late");
    // Loaded again from the folder, because what counts is the state that was saved. With late.txt
    // gone from both applied and seen, the conflict copy is not tied to Ann's row any more.
    const ss::State state = ss::State::load(folder);
    EXPECT_FALSE(state.applied.contains("late.txt"));
    EXPECT_FALSE(state.seen.contains("late.txt"));
    EXPECT_TRUE(state.seen.contains("early.txt"));
    EXPECT_EQ(state.conflicts, 1u);

    EXPECT_EQ(daemon::take_back_removed(*d, address).value_or(9), 0u) << "looked for once";
}

// On a copy kept by a removed member, their own later changes stay: the
// copy learns of its person's removal as any other, and takes back only the
// others' changes, nor does its door refuse its person's.
TEST_F(Members, ACopyKeepsItsOwnPersonsChangesOnceTheyAreRemoved) {
    // A copy and not the person's own space, so the removal comes from someone else's hand and can
    // name this person too.
    copy("theirs", "copyaddress");
    const std::string self = d->user_did();
    const std::string ann = someone().first;
    // Both removals are stamped t0+10 and both changes t0+30, so the two writers differ in nothing
    // except that one of them is the person of this device.
    const std::uint64_t t0 = d->env().now_ms() + 1'000;
    std::uint64_t oseq = 0;
    const auto by = [&](const std::string& writer, std::string key, std::optional<std::string> value, std::uint64_t hlc) {
        return op_of(writer, std::move(key), std::move(value), hlc, "a-device", ++oseq);
    };
    const door::Shelf rows{door::Shelf::Rows{}};
    const door::Shelf notes{door::Shelf::Table{"notes"}};
    // Both removed by the owner, then each writes a row.
    ASSERT_NO_FATAL_FAILURE(merge("copyaddress", rows,
                                  {by("member:did:dht:theowner", "member/" + self, std::nullopt, t0 + 10),
                                   by("member:did:dht:theowner", "member/" + ann, std::nullopt, t0 + 10)}));
    ASSERT_NO_FATAL_FAILURE(merge("copyaddress", notes,
                                  {by("member:" + self, "mine", "{}", t0 + 30), by("member:" + ann, "anns", "{}", t0 + 30)}));

    auto taken = take_back_removed(*d, "copyaddress");
    ASSERT_TRUE(taken) << taken.error().message;
    // Ann's row alone; the person's own, equally late, is passed over.
    EXPECT_EQ(*taken, 1u);
    EXPECT_TRUE(holds("copyaddress", notes, "mine"));
    EXPECT_FALSE(holds("copyaddress", notes, "anns"));

    // Raised only now, so the removals are read from rows that already hold them.
    auto live = raise("copyaddress");
    apply_roster(*d, *live);
    const roles::Removals known = live->access->removals.get();
    EXPECT_TRUE(known.contains(ann));
    EXPECT_FALSE(known.contains(self)) << "the door would refuse this person's own devices";
}

// A change taken back does not come in again from its removed member at
// this door: their device, which never had the answer to the batch that
// carried it, sends it once more after the exchange that brought the
// removal took it back, before the row watcher has read the new roster.
TEST_F(Members, AChangeTakenBackIsNotTakenAgainFromItsRemovedMember) {
    const auto [ann, ann_key] = someone();
    // The door still has to know Ann as a member at the end, so that her second try gets past the
    // session and is turned down for the removal alone.
    ASSERT_TRUE(put_member(*d, address, roles::Member{ann, roles::Role::collaborator, "Ann"}, false));
    auto live = raise(address);
    live->access->owners.set({d->user_did()});
    apply_roster(*d, *live);
    // Opened while Ann is a member. The same token is used for both tries, before and after the
    // removal.
    const std::string token = live->access->new_device_session(ann, ann, std::nullopt);
    // The removal stands after Ann's member row, and her change after it.
    const auto member_row = last(rows_of("team"), "member/" + ann);
    ASSERT_TRUE(member_row);
    // The stamps are laid out from Ann's own row: added, then the removal at +10, then her change
    // at +20. A removal stamped before her row would be overridden by it.
    const std::uint64_t added = member_row->hlc;
    store::Op late;
    late.writer = "member:" + ann;
    late.key = "late";
    late.value = "{}";
    late.hlc = added + 20;
    late.by = "ann-device";
    late.oseq = 1;
    const door::Ctx ctx = door::Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, door::VisitOf::none());
    // Sends the identical change each time, as a device does that never heard back, and gives the
    // number of rows the door says it merged. An answer without that field would read as -1, which
    // neither expectation accepts.
    const auto send = [&]() -> std::int64_t {
        door::Reply reply =
            door::dispatch(*live, "SYNC 18446744073709551615 t:notes s:" + token, late.to_json_text() + "\n", ctx);
        const auto& answer = std::get<door::Reply::Bytes>(reply.form);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body, nullptr, false).value("merged", std::int64_t{-1});
    };
    // Taken the first time, as no removal is known yet. Without this the 0 at the end would prove
    // nothing.
    ASSERT_EQ(send(), 1);
    // This handle is kept and asked three times: after the first send, after the taking back and
    // after the second send.
    const auto notes = live->shelf(door::Shelf{door::Shelf::Table{"notes"}});
    ASSERT_TRUE(notes);
    ASSERT_TRUE((*notes)->lock()->get("late"));

    // The owner's removal, stamped before the change, merged into the live
    // rows as an exchange merges it; nothing has applied the roster since.
    store::Op removal;
    removal.writer = "member:" + d->user_did();
    removal.key = "member/" + ann;
    removal.hlc = added + 10;
    removal.by = "owners-device";
    removal.oseq = 1;
    const store::Check any = [](const store::Op&) { return true; };
    // Merged straight into the live log, with no call to apply_roster after it. This is the gap
    // the test is about: the rows know of the removal and the roster in memory does not.
    ASSERT_TRUE(live->rows->lock()->merge_checked(std::vector{removal}, any));
    ASSERT_TRUE(live->access->role_of(ann)) << "the door still takes Ann as a member";
    auto taken = take_back_removed(*d, address);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*taken, 1u);
    ASSERT_FALSE((*notes)->lock()->get("late"));

    // The door still answers 200, as the helper checks, but merges nothing. So the removed
    // member's device gets its answer, and the row stays out.
    EXPECT_EQ(send(), 0);
    EXPECT_FALSE((*notes)->lock()->get("late")) << "taken back, then taken again";
}

}  // namespace
}  // namespace tarnwick::daemon::members_test
