// Finding spaces by address, the record edit, the capability keys and the
// space keys: the sentences callers pass on, the edge cases of each, and
// what each leaves on disk and in the vault.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "daemon/caches.hpp"
#include "daemon/feed.hpp"
#include "daemon/sync/level_mark.hpp"
#include "model/keeper.hpp"
#include "rows/sealed_rows.hpp"
#include "spaces_fixture.hpp"
#include "store/sync_state.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::space_lookups_test {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the shared fixture; the name only groups these tests. In them own(name, index,
// edit) makes a space and returns its address, and copy(name, address, edit) makes a replica at
// the address it is given.
class SpaceLookups : public testing::SpacesTest {};

// Three lookups answer for one address here: space takes own spaces only, space_any takes either
// kind with the own space first, and replica_dir takes copies only. The folder "both" shares the
// own space's address, so the order of preference shows.
TEST_F(SpaceLookups, AnAddressFindsItsSpaceOrSaysWhyNot) {
    const std::string one = own("one", 1);
    copy("theirs", "copyaddress");
    copy("both", one);  // a copy at an own space's address
    // Each row holds the two messages expected, empty for success. any_folder is compared only
    // when space_any finds something, so the last row's empty folder is never turned into a path.
    struct Case {
        std::string address;
        std::string space_error;  // empty: found
        std::string any_error;
        std::string any_folder;
    };
    const std::vector<Case> cases = {
        {one, "", "", "one"},
        {"copyaddress", "no space at copyaddress on this device", "", "theirs"},
        {"nothere", "no space at nothere on this device", "this device did not join nothere", ""},
    };
    for (const auto& c : cases) {
        // A success is mapped to an empty string, so one comparison covers both outcomes:
        // "copyaddress" has to fail in space and yet give "" from space_any.
        auto found = space(*d, c.address);
        EXPECT_EQ(found ? std::string() : found.error().message, c.space_error) << c.address;
        auto any = space_any(*d, c.address);
        EXPECT_EQ(any ? std::string() : any.error().message, c.any_error) << c.address;
        if (any) {
            EXPECT_EQ(any->folder, folder_of(c.any_folder)) << c.address;
        }
    }
    // The copy that lost to the own space in space_any is still reachable when copies alone are
    // asked for.
    EXPECT_EQ(replica_dir(*d, one)->folder, folder_of("both"));
}

// A copy is looked for first where it was last found: a folder gone, or
// holding another space now, is no answer, and the copy is found where it is.
TEST_F(SpaceLookups, ACopyFoundBeforeIsFoundAgainWhereverItIsNow) {
    copy("first", "copyaddress");
    // This lookup has to come before the table: it gives the later cases an earlier find that has
    // since gone stale.
    ASSERT_EQ(replica_dir(*d, "copyaddress")->folder, folder_of("first"));
    // The rows run in order and each starts from the folders the last one left: first becomes
    // second, second becomes third, third is removed. Reordered, a rename would throw because its
    // source is not there.
    const struct {
        const char* name;
        std::function<void()> change;
        std::string folder;  // empty: not found
    } cases[] = {
        {"moved", [&] { fs::rename(folder_of("first"), folder_of("second")); }, "second"},
        {"another space in its place",
         [&] {
             // The folder where the copy was last found exists again with a readable record, but
             // for another address. Checking only that the folder is there would return the wrong
             // space.
             fs::rename(folder_of("second"), folder_of("third"));
             copy("second", "otheraddress");
         },
         "third"},
        {"left", [&] { fs::remove_all(folder_of("third")); }, ""},
    };
    for (const auto& c : cases) {
        c.change();
        const auto found = replica_dir(*d, "copyaddress");
        if (c.folder.empty()) {
            EXPECT_FALSE(found) << c.name;
        } else {
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(found->folder, folder_of(c.folder)) << c.name;
            EXPECT_EQ(found->record.replica->address, "copyaddress") << c.name;
        }
    }
    // Removing the first copy must not disturb the one that took over its old folder name.
    EXPECT_EQ(replica_dir(*d, "otheraddress")->folder, folder_of("second"));
}

// Which folder holds an own space is kept between lookups: a record written
// by another program, a folder renamed or a second folder at the same index
// is still what the next lookup sees.
TEST_F(SpaceLookups, AnOwnSpaceIsFoundAsItsFoldersStandNow) {
    const std::string address = own("mine", 5, [](space::Space& r) { r.created = 1; });
    copy("theirs", "copyaddress");
    // No space is at index 6 yet; its address is derived from the seed so that it can be asked for
    // before a folder answers at it.
    const std::string other = d->vault().seed()->frame_key(6).address();
    // One hit and one miss are looked up before anything changes, so the cases below test answers
    // that may already be kept, the miss included.
    ASSERT_TRUE(space(*d, address));
    ASSERT_FALSE(space(*d, other));
    // Written in place as another program would, not through the atomic writer.
    const auto write_in_place = [&](const std::string& name, const space::Space& record) {
        // The stream is a temporary, so the text is flushed and the file closed by the end of the
        // statement, before the next lookup reads it.
        std::ofstream(space::record_file(folder_of(name)), std::ios::trunc) << record.to_text();
    };
    // The rows build on each other. The last one needs "theirs" to hold index 6 already, which the
    // first row arranged, or there would be no clash to report.
    const struct {
        const char* name;
        std::function<void()> change;
        std::string at;      // the address looked up
        std::string folder;  // empty: not found
        std::string error = {};
    } cases[] = {
        {"a copy rewritten as an own space",
         [&] {
             // The seed's key is stored under index 6 so that a record with that index answers at
             // the address in other. A failed ASSERT leaves only this lambda, not the test.
             ASSERT_TRUE(d->vault().put("space_key/6", d->vault().seed()->frame_key(6).secret().view()));
             write_in_place("theirs", space::Space::make(6, "theirs now", clock));
         },
         other, "theirs"},
        {"the own space's folder renamed", [&] { fs::rename(folder_of("mine"), folder_of("moved")); }, address,
         "moved"},
        {"its record rewritten as a copy",
         [&] {
             // Both the index and the kind change: the folder no longer holds index 5, and its
             // replica answers at another address, so nothing is left at the old one.
             auto record = space::Space::make(900, "moved", clock);
             record.replica = space::Replica{};
             record.replica->address = "elsewhere";
             write_in_place("moved", record);
         },
         address, ""},
        {"two folders at one index",
         [&] { own("again", 6, [](space::Space& r) { r.created = 9; }); }, other, "",
         "two folders hold index 6 and answer at " + other + ": " + folder_of("again").string() + " and " +
             folder_of("theirs").string()},
    };
    for (const auto& c : cases) {
        c.change();
        const auto found = space(*d, c.at);
        if (c.folder.empty()) {
            ASSERT_FALSE(found) << c.name;
            // Only the clash has a message of its own; a row with an empty error expects the plain
            // "no space at" sentence with the address it asked for.
            EXPECT_EQ(found.error().message,
                      c.error.empty() ? "no space at " + c.at + " on this device" : c.error)
                << c.name;
        } else {
            // This has to be an ASSERT, since the next line dereferences the result.
            ASSERT_TRUE(found) << c.name << ": " << found.error().message;
            EXPECT_EQ(found->folder, folder_of(c.folder)) << c.name;
        }
    }
}

// An address follows from the index, so two folders at index 4 answer at the same one. The listing
// still shows both, while the lookup refuses to choose and names the two folders, so the person
// can tell which to remove.
TEST_F(SpaceLookups, TwoFoldersOfOneIndexAreNamedBoth) {
    const std::string address = own("first", 4, [](space::Space& r) { r.created = 1; });
    own("second", 4, [](space::Space& r) { r.created = 2; });
    EXPECT_EQ(spaces(*d).size(), 2u);
    auto found = space(*d, address);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "two folders hold index 4 and answer at " + address + ": " +
                                         folder_of("first").string() + " and " + folder_of("second").string());
}

TEST_F(SpaceLookups, TheHomeTheTrialAndTheServedHome) {
    EXPECT_FALSE(home(*d));
    EXPECT_FALSE(served_home(*d));
    EXPECT_FALSE(home_is_elsewhere(*d));
    // A device that keeps only a copy of the person's home.
    ASSERT_TRUE(d->vault().put("home", as_bytes(std::string("homeaddress"))));
    copy("home-copy", "homeaddress", [](space::Space& r) { r.home = true; });
    // The home counts as elsewhere because the vault names an address that no own space here
    // answers at; holding a copy of it does not change that.
    EXPECT_TRUE(home_is_elsewhere(*d));
    EXPECT_EQ(home_address(*d), "homeaddress");
    auto served = served_home(*d);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->address, "homeaddress");
    EXPECT_EQ(served->folder, folder_of("home-copy"));

    // Two own spaces are marked home, and the earlier created one wins: 1 comes before 2, so older
    // is the answer until its mark goes.
    const std::string older = own("older", 5, [](space::Space& r) { r.home = true; r.created = 1; });
    const std::string newer = own("newer", 6, [](space::Space& r) { r.home = true; r.created = 2; });
    own("try", 7, [](space::Space& r) { r.trial = true; });
    EXPECT_EQ(home(*d)->address, older);  // the local home comes before the vault's entry
    EXPECT_EQ(home_address(*d), older);
    EXPECT_FALSE(home_is_elsewhere(*d));
    EXPECT_EQ(trial(*d)->record.name, "try");

    // The address follows the records as they stand, however they changed.
    auto unmarked = space::Space::load(folder_of("older"));
    ASSERT_TRUE(unmarked);
    unmarked->home = false;
    // Written straight to the file, so the daemon is not told of the change and has to notice it
    // at the next question.
    std::ofstream(space::record_file(folder_of("older")), std::ios::trunc) << unmarked->to_text();
    EXPECT_EQ(home_address(*d), newer) << "the older home's mark written away in place";
    // With older unmarked and newer gone, no own home is left, and the answer falls back to the
    // vault entry put at the start of the test.
    fs::remove_all(folder_of("newer"));
    EXPECT_EQ(home_address(*d), "homeaddress") << "the last home here gone: the vault's";
    EXPECT_TRUE(home_is_elsewhere(*d));
}

// A pass asks the home once, on its own thread: a home moved meanwhile is
// seen by the next pass and by every question asked outside one.
TEST_F(SpaceLookups, APassAsksTheHomeOnce) {
    const std::string older = own("older", 5, [](space::Space& r) { r.home = true; r.created = 1; });
    const std::string newer = own("newer", 6, [](space::Space& r) { r.home = true; r.created = 2; });
    {
        const OnePassHome pass(*d);
        // The first question fixes the pass's answer, so it has to be asked before the record
        // changes below.
        EXPECT_EQ(OnePassHome::home_of(*d), older);
        auto unmarked = space::Space::load(folder_of("older"));
        ASSERT_TRUE(unmarked);
        unmarked->home = false;
        std::ofstream(space::record_file(folder_of("older")), std::ios::trunc) << unmarked->to_text();
        EXPECT_EQ(home_address(*d), newer) << "asked outside the pass";
        EXPECT_EQ(OnePassHome::home_of(*d), older) << "the pass's answer";
        {
            // The inner pass begins after older lost its mark, so an answer of its own would be
            // newer. Getting older shows that it shares the outer one.
            const OnePassHome inner(*d);
            EXPECT_EQ(OnePassHome::home_of(*d), older) << "a pass within a pass keeps the outer's answer";
        }
        std::optional<std::string> elsewhere;
        // The thread is joined before elsewhere is read, so there is no race on it. An empty
        // optional would also fail the comparison, so the lambda must really have run.
        std::thread([&] { elsewhere = OnePassHome::home_of(*d); }).join();
        EXPECT_EQ(elsewhere, newer) << "another thread is not in the pass";
    }
    EXPECT_EQ(OnePassHome::home_of(*d), newer) << "after the pass";
    // The pass is opened while newer still exists, and the folder is removed before the first
    // question. The empty answer shows that a pass asks at its first home_of, not when it is
    // constructed. No vault entry is put in this test, so nothing is left to fall back on.
    const OnePassHome next(*d);
    fs::remove_all(folder_of("newer"));
    EXPECT_EQ(OnePassHome::home_of(*d), std::nullopt) << "the next pass asks afresh";
}

TEST_F(SpaceLookups, TheHomeLinkIsWhatFollowsTheFragmentsFirstColon) {
    const std::string home_at = own("home", 1, [](space::Space& r) { r.home = true; });
    auto fragment = link_fragment(*d, home_at);
    ASSERT_TRUE(fragment);
    // The length is counted by parts: one for "#", the address, one for ":" and 43 for the key.
    EXPECT_EQ(fragment->size(), 1 + home_at.size() + 1 + 43);  // no record key kept: the door key alone
    auto link = home_link(*d);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->first, home_at);
    // Putting the pair together again must give the whole fragment, which shows that home_link cut
    // neither too much nor too little.
    EXPECT_EQ("#" + home_at + ":" + link->second, *fragment);
}

TEST_F(SpaceLookups, ACopyWhoseSyncLapsedIsNotHeld) {
    copy("theirs", "copyaddress");
    EXPECT_TRUE(is_in(*d, "copyaddress"));
    auto state = store::sync::State::load(folder_of("theirs"), clock);
    // The folder and its record stay in place throughout; only the sync state changes. A nonzero
    // lapsed makes is_in answer false, and setting it back to 0 makes the copy held again.
    state.lapsed = 1700000000;
    ASSERT_TRUE(state.save(folder_of("theirs"), clock));
    EXPECT_FALSE(is_in(*d, "copyaddress"));
    state.lapsed = 0;
    ASSERT_TRUE(state.save(folder_of("theirs"), clock));
    EXPECT_TRUE(is_in(*d, "copyaddress"));
    EXPECT_FALSE(is_in(*d, "nothere"));
}

// Two things make a copy on demand: the flag in its own record, or a setting on this device's
// keeper row. An own space stays whole under both.
TEST_F(SpaceLookups, OnDemandFollowsTheCopyAndThisDevicesFiles) {
    const std::string mine = own("mine", 1);
    copy("whole", "wholecopy");
    copy("ondemand", "demandcopy", [](space::Space& r) { r.replica->on_demand = true; r.replica->paused = true; });
    EXPECT_FALSE(on_demand(*d, mine));
    EXPECT_FALSE(on_demand(*d, "wholecopy"));
    EXPECT_TRUE(on_demand(*d, "demandcopy"));
    EXPECT_TRUE(paused_copy(*d, "demandcopy"));
    EXPECT_FALSE(paused_copy(*d, "wholecopy"));
    ASSERT_TRUE(d->change_keeper([](keeper::Keeper& k) {
        keeper::Device here;
        here.id = "abcd1234";
        here.primary = true;
        // The record of "wholecopy" is not touched; this setting alone turns its answer to true.
        here.files = keeper::Files::user_only;
        k.hardware.push_back(here);
    }));
    EXPECT_TRUE(on_demand(*d, "wholecopy"));
    EXPECT_FALSE(on_demand(*d, mine));
}

TEST_F(SpaceLookups, SetOnDemandKeepsHomesChatsAndOwnSpacesWhole) {
    const std::string mine = own("mine", 1);
    copy("home-copy", "homecopy", [](space::Space& r) { r.home = true; });
    copy("chat-copy", "chatcopy", [](space::Space& r) { r.chat = "did:dht:friend"; });
    copy("theirs", "copyaddress");
    struct Case {
        std::string address;
        std::string error;
        std::string folder;
    };
    const std::vector<Case> cases = {
        {mine, "the device where a space is kept keeps it whole", "mine"},
        {"homecopy", "your home and your chats are kept whole on every device of yours", "home-copy"},
        {"chatcopy", "your home and your chats are kept whole on every device of yours", "chat-copy"},
    };
    for (const auto& c : cases) {
        // The record is loaded before the call and compared after it, so a refusal that had
        // already written something would be caught.
        const auto before = space::Space::load(folder_of(c.folder), clock);
        auto set = set_on_demand(*d, c.address, true);
        ASSERT_FALSE(set) << c.address;
        EXPECT_EQ(set.error().message, c.error);
        EXPECT_EQ(*space::Space::load(folder_of(c.folder), clock), *before);
    }
    // An ordinary copy is accepted, and the change shows both in the record on disk and in the
    // lookup.
    ASSERT_TRUE(set_on_demand(*d, "copyaddress", true));
    EXPECT_TRUE(space::Space::load(folder_of("theirs"), clock)->replica->on_demand);
    EXPECT_TRUE(on_demand(*d, "copyaddress"));
}

TEST_F(SpaceLookups, OwnersAndOwnerIdentities) {
    const std::string own_address = own("mine", 1);
    copy("theirs", "copyaddress");
    EXPECT_TRUE(is_owner(*d, own_address));  // every own space, with no owner rows at all
    // The owner list is empty although is_owner just said yes, so an empty list must not be read
    // as "not an owner".
    EXPECT_TRUE(owners_of(*d, own_address).empty());
    EXPECT_FALSE(is_owner(*d, "copyaddress"));
    EXPECT_TRUE(owners_of(*d, "nothere").empty());

    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) {
        // The list holds a duplicate and has the user's own identity in the middle. The result
        // puts that identity first, drops the second phone and keeps the rest in order.
        k.devices = {"did:dht:phone", d->user_did(), "did:dht:phone", "did:dht:laptop"};
    }));
    EXPECT_EQ(owner_dids(*d), (std::vector<std::string>{d->user_did(), "did:dht:phone", "did:dht:laptop"}));
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {d->user_did() + "#dev1", "a"}, {"did:dht:other#dev", "b"}, {d->user_did(), "c"}, {d->user_did() + "#x", "d"}};
    // Only identities made of the user's own DID plus "#" and a suffix are kept, in their given
    // order. The bare DID in pairs[2] is dropped, as is another person's device in pairs[1].
    EXPECT_EQ(mine(*d, pairs), (std::vector<std::pair<std::string, std::string>>{pairs[0], pairs[3]}));
}

// Slots under cap and space_key go by index, the others by address, and the match must be exact:
// for index 7, "cap/70" belongs to another space, and a plain prefix test would wrongly claim it.
// A seat_key slot also needs a part after the address.
TEST_F(SpaceLookups, TrialSlotsAreTheSpacesOwnVaultRows) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"cap/7", true},           {"space_key/7", true},        {"record_cap/addr", true},
        {"record_key/addr", true}, {"seat_key/addr/s1", true},   {"seat_key/addr", false},
        {"cap/70", false},         {"record_key/addrx", false},  {"seat_key/addrx/s1", false},
    };
    for (const auto& [slot, belongs] : cases) EXPECT_EQ(trial_slot(slot, "addr", 7), belongs) << slot;
}

// An edit tells the kept folder index what it wrote, so the lookups after
// it answer the record as edited without reading it; a write by another
// program after the edit is still seen.
TEST_F(SpaceLookups, TheLookupsFollowAnEditAtOnce) {
    const std::string older = own("older", 5, [](space::Space& r) { r.home = true; r.created = 1; });
    const std::string newer = own("newer", 6, [](space::Space& r) { r.home = true; r.created = 2; });
    ASSERT_EQ(home_address(*d), older);
    const auto edit = [&](const std::string& address, std::function<void(space::Space&)> change) {
        // The address and the change are captured by value because the returned closure runs later
        // from the table, when the arguments of edit are gone.
        return [this, address, change] {
            ASSERT_TRUE(edit_space(*d, address, [&](space::Space& r) {
                change(r);
                return true;
            }));
        };
    };
    // Each row starts from the records the last one left. In the third, created drops to 0, below
    // older's 1, so newer becomes the home while both are marked.
    const struct {
        const char* what;
        std::function<void()> change;
        std::string home;
    } cases[] = {
        {"the first home unmarked", edit(older, [](space::Space& r) { r.home = false; }), newer},
        {"marked again", edit(older, [](space::Space& r) { r.home = true; }), older},
        {"the other made earlier", edit(newer, [](space::Space& r) { r.created = 0; }), newer},
        {"a name changed, nothing the order reads", edit(newer, [](space::Space& r) { r.name = "renamed"; }), newer},
        {"the other unmarked by another program",
         [&] {
             // The record is loaded from disk first and only its mark is changed, so the rename
             // from the row before survives, as the check after the loop requires.
             auto record = space::Space::load(folder_of("newer"), clock);
             ASSERT_TRUE(record);
             record->home = false;
             std::ofstream(space::record_file(folder_of("newer")), std::ios::trunc) << record->to_text();
         },
         older},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(home_address(*d), c.home) << c.what;
        const auto found = space(*d, c.home);
        ASSERT_TRUE(found) << c.what;
        // The record returned has to carry the mark too; an up-to-date address with a stale record
        // would fail here.
        EXPECT_TRUE(found->record.home) << c.what;
    }
    EXPECT_EQ(space(*d, newer)->record.name, "renamed");
}

TEST_F(SpaceLookups, AnEditSavesOnlyWhatChangedAndBringsTheLiveCopyInLine) {
    const std::string mine = own("mine", 1);
    const fs::path file = folder_of("mine") / "_meta" / "space.json";
    const auto written = fs::last_write_time(file);
    // Returning false from the callback means nothing changed. The call still succeeds, and the
    // file's unchanged write time shows that no save took place.
    auto unchanged = edit_space(*d, mine, [](space::Space&) { return false; });
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(fs::last_write_time(file), written);

    copy("theirs", "copyaddress", [](space::Space& r) { r.replica->tier = space::Tier::open; });
    // The copy is raised before the edit, so the live object holds the old color and tier and the
    // edit itself has to bring them in line.
    auto live = raise("copyaddress");
    auto edited = edit_space(*d, "copyaddress", [](space::Space& r) {
        r.color = "teal";
        r.replica->tier = space::Tier::own;
        return true;
    });
    ASSERT_TRUE(edited);
    EXPECT_EQ(space::Space::load(folder_of("theirs"), clock)->color, "teal");
    EXPECT_EQ(live->space.get().color, "teal");
    EXPECT_EQ(live->access->tier.get(), space::Tier::own);  // a copy's own tier
    EXPECT_EQ(live->access->color.get(), "teal");

    // The callback would report a change, but the address is unknown, so the edit fails with the
    // same sentence as space_any.
    auto missing = edit_space(*d, "nothere", [](space::Space&) { return true; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "this device did not join nothere");
}

TEST_F(SpaceLookups, OnlyACopyAboveViewerIsWritten) {
    copy("read", "readcopy", [](space::Space& r) { r.name = "Reading"; r.replica->role = roles::Role::viewer; });
    copy("edit", "editcopy");
    auto refused = space_written(*d, "readcopy");
    ASSERT_FALSE(refused);
    // The sentence uses the name in the record, "Reading", not the folder name or the address.
    EXPECT_EQ(refused.error().message, "you only read Reading, nothing of yours goes there");
    EXPECT_TRUE(space_written(*d, "editcopy"));
}

TEST_F(SpaceLookups, CapabilityKeysAreMintedOnceAndRefusedWhenBroken) {
    // The first call mints the key and stores it; the second has to return the stored one, since a
    // fresh key would not compare equal.
    auto first = capability_of(*d, 9);
    auto second = capability_of(*d, 9);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first == *second);
    EXPECT_EQ(d->vault().get("cap/9")->size(), 32u);

    const Bytes short_key(31, 1);
    ASSERT_TRUE(d->vault().put("cap/8", short_key));
    auto broken = capability_of(*d, 8);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "capability for space 8 is not 32 bytes");
    // The broken row is left as it was, still 31 bytes: the call reports it and does not mint a
    // new key over it.
    EXPECT_EQ(d->vault().get("cap/8")->size(), 31u);

    // Keys of joined spaces are stored as hex in one JSON row: 64 digits give 32 bytes, while
    // "abcd" gives only two and is answered as if there were no key.
    ASSERT_TRUE(d->vault().put("joined", as_bytes(std::string(R"({"goodcopy":")" + std::string(64, 'a') +
                                                              R"(","badcopy":"abcd"})"))));
    EXPECT_TRUE(space_cap(*d, "goodcopy"));
    auto bad = space_cap(*d, "badcopy");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "no capability for badcopy");

    // Taking a key for a space that is not live stores it and nothing more.
    const auto next = hail::CapabilityKey::generate();
    ASSERT_TRUE(take_cap(*d, "goodcopy", next));
    EXPECT_TRUE(*space_cap(*d, "goodcopy") == next);
    auto keys = hail_caps(*d, "goodcopy");
    ASSERT_TRUE(keys);
    // One key after the change: the earlier one is replaced, not kept beside the new one.
    EXPECT_EQ(keys->size(), 1u);
    auto stranger = take_cap(*d, "nothere", next);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message, "this device did not join nothere");
}

TEST_F(SpaceLookups, AKeyIsSealedToEachMemberUnderItsGeneration) {
    // With no members the result is an empty map and not an error.
    EXPECT_TRUE(seal_cap(hail::CapabilityKey::generate(), 3, {})->empty());
    const auto ann = hail::SigningKey::generate();
    const auto bob = hail::SigningKey::generate();
    const auto key = hail::CapabilityKey::generate();
    const std::string ann_did = "did:dht:" + ann.address();
    const std::string bob_did = "did:dht:" + bob.address();
    // Bob is passed first, yet the first entry is the smaller DID: the result is ordered by DID,
    // whatever the order of the input.
    auto sealed = seal_cap(key, 3, {bob_did, ann_did});
    ASSERT_TRUE(sealed);
    ASSERT_EQ(sealed->size(), 2u);
    EXPECT_EQ(sealed->begin()->first, std::min(ann_did, bob_did));
    space::CapRow row{3, *sealed};
    EXPECT_TRUE(*space::open_cap_key(row, ann_did, ann) == key);
    EXPECT_FALSE(space::open_cap_key(row, ann_did, bob));
    // The sealed bytes are the same and only the number differs, so a row sealed as generation 3
    // cannot be passed off as generation 4, even to its rightful reader.
    row.n = 4;  // another generation's associated data
    EXPECT_FALSE(space::open_cap_key(row, ann_did, ann));
    // One member whose DID yields no key fails the whole sealing, so a caller never gets a map
    // that silently leaves someone out.
    EXPECT_FALSE(seal_cap(key, 1, {"did:dht:notakey"}));
}

TEST_F(SpaceLookups, ASpaceKeyOfTheWrongLengthIsRepairedFromTheSeed) {
    const auto derived = d->vault().seed()->frame_key(12);
    // One byte too few and one too many, so a check for a minimum length alone would not pass.
    for (const std::size_t size : {31u, 33u}) {
        ASSERT_TRUE(d->vault().put("space_key/12", Bytes(size, 1)));
        ::testing::internal::CaptureStderr();
        auto key = space_key(*d, 12);
        // The capture is ended before the first ASSERT that follows; a failure there would
        // otherwise leave the test with stderr still captured.
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(key);
        EXPECT_EQ(key->address(), derived.address());
        EXPECT_EQ(d->vault().get("space_key/12")->size(), 32u);
        EXPECT_NE(said.find("no key written down for it anywhere"), std::string::npos) << said;
    }
    // Each of the two repairs leaves a notice of its own; they are not merged although the index
    // and the address are the same.
    ASSERT_EQ(d->caches().key_notices.copy().size(), 2u);
    EXPECT_EQ(d->caches().key_notices.copy()[0].dump(),
              R"({"address":")" + derived.address() + R"(","from":null,"index":12,"kind":"readdressed","name":""})");
}

TEST_F(SpaceLookups, RecordKeysOfOwnSpacesAndOfOthers) {
    const std::string mine = own("mine", 1);
    auto own_key = record_key_of(*d, mine);
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether there is a key. Both are checked before the key is used.
    ASSERT_TRUE(own_key && *own_key);
    EXPECT_EQ(hail::SigningKey((*own_key)->bytes().view()).address(), mine);
    // Having no key for another's space is a success with an empty inside, not an error, which is
    // why the outer result is dereferenced here.
    EXPECT_FALSE(*record_key_of(*d, "elsewhere"));
    ASSERT_TRUE(d->vault().put("record_key/elsewhere", Bytes(32, 3)));
    EXPECT_TRUE(*record_key_of(*d, "elsewhere"));
    // A stored capability of 31 bytes gives no answer; once the row is overwritten with 32 bytes,
    // the same question succeeds.
    ASSERT_TRUE(d->vault().put("record_cap/elsewhere", Bytes(31, 3)));
    EXPECT_FALSE(record_cap_for(*d, "elsewhere"));
    ASSERT_TRUE(d->vault().put("record_cap/elsewhere", Bytes(32, 3)));
    EXPECT_TRUE(record_cap_for(*d, "elsewhere"));
}

}  // namespace
}  // namespace tarnwick::daemon::space_lookups_test
