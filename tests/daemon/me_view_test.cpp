// The me view in process: its keys in byte order, what each reads from a
// fresh profile, the recovery seal's freshness counted both ways, the
// person's other computers, the update state of `tray.json` (an offer kept
// only when newer than this build, never its url or signature) and the one
// version comparison.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/me_view.hpp"
#include "release/tray.hpp"
#include "model/identity_mark.hpp"
#include "spaces_fixture.hpp"
#include "substrate/keys.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::daemon::me_view_test {
namespace {

using testing::spill;

// Goes through text and back, so a test reads what a client would parse. The plain json type sorts
// its keys by itself, so this view can say nothing about the order they were written in.
struct MeView : testing::SpacesTest {
    json view() { return json::parse(in_key_order(instance(*d)).dump()); }
};

TEST_F(MeView, AFreshProfileInByteOrder) {
    // Kept as ordered_json on purpose: it holds the keys in the order they were put in, where
    // plain json would sort them and hide a wrong order.
    const ordered_json shown = in_key_order(instance(*d));
    std::vector<std::string> keys;
    for (const auto& [key, value] : shown.items()) keys.push_back(key);
    // Order is by byte, so device_did stands before did because e sorts before i. A new key of the
    // view has to be entered here at its own place.
    const std::vector<std::string> expected = {
        "about", "ai_work", "backup", "browser", "chat_sound", "chooser", "computers", "defaults", "device_did",
        "did", "dir", "display", "key_source", "log", "mark", "mode", "off_message", "port", "profile",
        "public_profile", "reach", "reflector", "reflectors", "relays", "removed", "stage", "tools", "unreleased",
        "update", "uptime_secs", "version"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(shown["backup"], nullptr);
    EXPECT_EQ(shown["log"], nullptr) << "no tarnwick.log in the profile";
    EXPECT_EQ(shown["mode"], "system");
    EXPECT_EQ(shown["removed"], nullptr);
    EXPECT_EQ(shown["chat_sound"], true);
    EXPECT_EQ(shown["version"], k_version);
    EXPECT_EQ(shown["unreleased"], k_unreleased);
    EXPECT_EQ(shown["port"], 41000);
    EXPECT_EQ(shown["profile"], "work");
    EXPECT_EQ(shown["tools"], ordered_json::array());
    EXPECT_EQ(shown["mark"], person_mark(d->user_did()));
    // While no door address is known the door key is missing altogether, not null like its
    // neighbours; it appears once one is set, below.
    EXPECT_EQ(shown["reach"].dump(), R"({"lan":null,"mapped":null,"router":"not asked","seen":null,"v6":null})");
    EXPECT_EQ(shown["update"].dump(), R"({"available":null,"check":true,"checked":0})");
    spill(profile() / "tarnwick.log", "line\n");
    // The reach is copied out, changed and set back. Changing the copy alone would leave the view
    // as it was.
    Reach reach = d->door_here().reach.copy();
    reach.door = "203.0.113.9:4433";
    d->door_here().reach.set(reach);
    // A fresh call, which finds both the log file and the door: the view is worked out when asked,
    // not kept from the first time.
    const json again = view();
    EXPECT_EQ(again["log"], (profile() / "tarnwick.log").string());
    EXPECT_EQ(again["reach"]["door"], "203.0.113.9:4433");
}

TEST_F(MeView, TheUpdateOnOfferOnlyWhenNewer) {
    // Carries url and signature, which must not come out in the view, and no pub_date, which comes
    // out as an empty string.
    const std::string newer_offer =
        R"({"check":false,"checked":17,"available":{"version":"99.0.0","notes":"n","url":"u","signature":"s"}})";
    struct Case {
        std::string tray;
        std::string shown;
    };
    // The offer of this build's own version is dropped, as equal is not newer. Where the file
    // fails, even a good "check":false is lost and reads true again. The row with "salt" shows
    // that an unknown key does no harm and that a null offer is fine: its "check":false is kept.
    const std::vector<Case> cases = {
        {newer_offer, R"({"available":{"notes":"n","pub_date":"","version":"99.0.0"},"check":false,"checked":17})"},
        {std::string(R"({"available":{"version":")") + k_version + R"(","url":"u","signature":"s"}})",
         R"({"available":null,"check":true,"checked":0})"},
        // A bad offer or a value of the wrong type fails the whole file.
        {R"({"check":false,"available":{"version":"99"}})", R"({"available":null,"check":true,"checked":0})"},
        {R"({"check":"no"})", R"({"available":null,"check":true,"checked":0})"},
        {R"({"checked":-1})", R"({"available":null,"check":true,"checked":0})"},
        {R"({"check":false,"available":null,"salt":null})", R"({"available":null,"check":false,"checked":0})"},
        {"\x00{}", R"({"available":null,"check":true,"checked":0})"},
    };
    for (const auto& c : cases) {
        // The file lies two levels above the profile, next to the accounts folder, and not in the
        // profile itself.
        spill(temp() / "tray.json", c.tray);
        EXPECT_EQ(view()["update"].dump(), c.shown) << c.tray;
    }
    // The path decides here: its parent folder is not called accounts, so the state is null rather
    // than the defaults.
    EXPECT_EQ(update_state(temp() / "elsewhere" / "work"), nullptr) << "a profile outside accounts has none";
    EXPECT_EQ(update_state(temp() / "accounts" / "work").dump(),
              R"({"available":null,"check":true,"checked":0})");
}

TEST_F(MeView, OneVersionComparison) {
    struct Case {
        std::string a, b;
        bool newer;
    };
    // Parts compare as numbers, so 1.10 beats 1.9, and a missing part counts as 0, so 1.2 and
    // 1.2.0 are newer than each other in neither direction. A release beats its own -beta, but a
    // numbered suffix goes the other way: 1.2.3-1 beats 1.2.3. Neither "+2" nor a number too long
    // for 64 bits beats 1.
    const std::vector<Case> cases = {
        {"1.2.3", "1.2.3-beta", true}, {"1.2.3-1", "1.2.3", true}, {"1.10", "1.9", true},
        {"1.2", "1.2.0", false},       {"1.2.0", "1.2", false},    {"+2", "1", false},
        {"1.x", "1.0", false},         {"", "0", false},           {"99999999999999999999", "1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(release::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST_F(MeView, TheSealCountsWhatItDoesNotCover) {
    // Without names: own spaces made strictly after the seal.
    own("before", 2, [](space::Space& r) { r.created = 100; });
    // Made at the very moment of the seal, 200, so it must not count.
    own("same", 3, [](space::Space& r) { r.created = 200; });
    own("after", 4, [](space::Space& r) { r.created = 201; });
    own("home", 5, [](space::Space& r) {
        r.home = true;
        r.created = 300;
    });
    own("trial", 6, [](space::Space& r) {
        r.trial = true;
        r.created = 300;
    });
    // A backup without names can go only by time. Of 100, 200 and 201 against a seal at 200, just
    // the last is newer, and the home and the trial are left out although they were made at 300.
    EXPECT_EQ(backup_state(*d, keeper::Backup{200, {}}).dump(), R"({"at":200,"newer":1})");

    // With names: the unlisted keys of spaces held here.
    const auto theirs = hail::SigningKey::generate();
    // Someone else's space, but this device holds its key in the vault, so a seal that does not
    // list the key misses something.
    copy("theirs", theirs.address());
    ASSERT_TRUE(d->vault().put("space_key/theirs", theirs.secret().view()));
    // A key whose space is not held here: it is unlisted too, yet must not be counted.
    const auto gone = hail::SigningKey::generate();
    ASSERT_TRUE(d->vault().put("space_key/gone", gone.secret().view()));
    // Sixteen bytes under a key's name, with no space of that name here; it does not add to the
    // count either.
    ASSERT_TRUE(d->vault().put("space_key/short", as_bytes("sixteen bytes!!!")));
    // "after" (4) is unlisted and held; "before" is listed; home and trial never count.
    const keeper::Backup named{200, {"space_key/2", "space_key/3"}};
    EXPECT_EQ(backup_state(*d, named).dump(), R"({"at":200,"newer":2})");
}

// Of three known devices one counts: this computer is left out though it is marked as the person's
// own, and the last is left out because its note says it is not theirs.
TEST_F(MeView, OtherComputersOfThePerson) {
    const std::string here = "did:dht:" + device_key(*d).address();
    const std::string other = "did:dht:" + hail::SigningKey::generate().address();
    const std::string shared = "did:dht:" + hail::SigningKey::generate().address();
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) {
        k.devices = {here, other, shared};
        k.notes[here].mine = true;
        k.notes[other].mine = true;
        k.notes[shared].mine = false;
    }));
    EXPECT_EQ(computers(*d, d->keeper()), 1u);
}

TEST_F(MeView, TheMarkOfAnIdentity) {
    const auto key = hail::SigningKey::generate();
    // For a did:dht identity the mark comes from the bytes of its public key, not from the letters
    // of the DID.
    EXPECT_EQ(person_mark("did:dht:" + key.address()), mark::of_key(key.public_key().bytes()));
    // Without a key to go by, the mark is the last four characters in capitals, so ".org" gives
    // ".ORG".
    EXPECT_EQ(person_mark("did:web:example.org"), ".ORG");
    // The right prefix with no address after it has no key either, and falls back to the same
    // tail.
    EXPECT_EQ(person_mark("did:dht:"), mark::tail("did:dht:"));
}

}  // namespace
}  // namespace tarnwick::daemon::me_view_test
