// This device and the person's devices on record: the identities a profile
// signs as, the device start from a boot file, hardware records and the
// notes of identities met, sign-ins, authentications and the devices view,
// and the book.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/devices/devices.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/row_views.hpp"
#include "model/identity_mark.hpp"
#include "model/keeper.hpp"
#include "opening_fixture.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"
#include "util/encoding.hpp"
#include "vault/boot_file.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::devices_test {
namespace {

namespace fs = std::filesystem;
using keeper::About;
using keeper::Device;
using keeper::DevicePatch;

// Whole seconds, the unit that notes, sign-ins and delegations carry. The tests step from it by
// offsets such as 59 and 60 to land on either side of a limit.
constexpr std::uint64_t k_start_secs = 1'700'000'000;

class DevicesTest : public testing::HomeTest {
protected:
    // The clock takes milliseconds, so 1'700'000'000 is set as 1'700'000'000'000. Time stands
    // still until the next call, so everything noted between two calls shares one second.
    void at(std::uint64_t secs) { clock.set_wall(secs * 1000); }
    // Works on a copy of the list and returns by value, so a result taken before a change stays as
    // it was and can be compared with a later one. An unknown id gives a default record instead of
    // failing the test.
    Device record(const std::string& id) const {
        const auto records = d->keeper().hardware;
        const auto found = std::ranges::find(records, id, &Device::id);
        return found == records.end() ? Device{} : *found;
    }
    // The raw text of the file, so taking it before and after a call shows whether the call left
    // the saved content byte for byte the same.
    std::string person_file() const { return slurp(d->dir() / "person.json"); }
    // The plain row this device's sign-ins stand in, as the store holds it.
    std::optional<std::string> signin_row(const std::string& home) {
        // The value is copied into a string inside the callback, while the row log is open. No row
        // and a row without a value both come back as nullopt.
        std::optional<std::string> out;
        with_row_log(*d, home, [&](const store::Store& rows) {
            if (auto op = rows.get("me/signin/" + device_did(*d)); op && op->value) out = std::string(*op->value);
        });
        return out;
    }
    // The DID of some other key, bare.
    static std::string bare_did() { return "did:dht:" + hail::SigningKey::generate().address(); }
};

// ---- identities and signing ----

TEST_F(DevicesTest, EachIdentityStateSignsAsItsOwnDid) {
    // The bare key address: 52 characters, no "did:" prefix. The DIDs below are built from it, and
    // it is also the id of this machine's hardware record.
    const std::string device = device_did(*d);
    ASSERT_EQ(device.size(), 52u);
    EXPECT_FALSE(device.starts_with("did:"));
    // A fresh profile holds the seed: the person's device, a fresh "mine" delegation.
    const Signer own = signer(*d);
    // With the seed present the signer is the person's DID, then "#", then the device's address.
    // The key that signs is the device's own, as the address check below shows, and the delegation
    // ties it to the person.
    EXPECT_EQ(own.did, d->user_did() + "#" + device);
    EXPECT_EQ(device_name(*d), own.did);
    ASSERT_TRUE(own.delegation);
    const auto made = hail::SignedDelegation::from_base64url(*own.delegation);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->delegation.scope, "mine");
    EXPECT_EQ(made->delegation.steward, device);
    // The lifetime is 2'592'000 seconds, which is 30 days of 86'400 seconds, counted from the
    // moment of issue.
    EXPECT_EQ(made->delegation.expires, made->delegation.issued + 2'592'000);
    EXPECT_EQ(own.key.address(), device);

    // Two signers a second apart carry two delegations.
    clock.advance(std::chrono::seconds(1));
    // The delegation is made anew on each call and not cached, so a clock one second on gives an
    // issue time one higher and a different text.
    const Signer later = signer(*d);
    ASSERT_TRUE(later.delegation);
    EXPECT_NE(*later.delegation, *own.delegation);
    EXPECT_EQ(hail::SignedDelegation::from_base64url(*later.delegation)->delegation.issued,
              made->delegation.issued + 1);

    // A device of another account: the stored delegation as it is, even when
    // it is no base64url at all.
    const std::string account = hail::SigningKey::generate().address();
    // Switching to a device of another account takes the seed away, which is why identity_key is
    // empty below, while the device key stays the same.
    ASSERT_TRUE(d->vault().become_device(as_bytes(account), as_bytes("not base64url!")));
    const Signer theirs = signer(*d);
    EXPECT_EQ(theirs.did, "did:dht:" + account + "#" + device);
    EXPECT_EQ(theirs.delegation, "not base64url!");
    EXPECT_FALSE(identity_key(*d));
    EXPECT_EQ(theirs.key.address(), device);
}

TEST_F(DevicesTest, ANeitherProfileSignsBareAndNamesItselfUnderItself) {
    // Neither seed nor account: the vault as `become_device` leaves it, less
    // the account.
    ASSERT_TRUE(d->vault().become_device(as_bytes("x"), as_bytes("y")));
    // With "device_of" gone the vault has neither a seed nor an account, the third state a signer
    // has to handle.
    ASSERT_TRUE(d->vault().delete_row("device_of"));
    const std::string device = device_did(*d);
    const Signer bare = signer(*d);
    // With no person to sign for, the device's own key stands as the DID, with no "#" part and no
    // delegation. device_name still needs a device part, so the same address appears on both sides
    // of the "#".
    EXPECT_EQ(bare.did, "did:dht:" + device);
    EXPECT_FALSE(bare.delegation);
    EXPECT_EQ(device_name(*d), "did:dht:" + device + "#" + device);
}

// A "device" delegation is signed by the person's key and names another key as steward. The
// steward is the address between "did:dht:" and any "#", so for a DID ending in "#" + b the
// steward is still a.
TEST_F(DevicesTest, DeviceDelegationNamesTheKeyBeforeAnyHash) {
    const std::string a = hail::SigningKey::generate().address();
    const std::string b = hail::SigningKey::generate().address();
    struct Case {
        std::string did;
        std::optional<std::string> steward;
    };
    // An empty steward means that no delegation may be made. Dropping the first character of a
    // leaves 51 of 52, which is too short for a key address.
    const std::vector<Case> cases = {
        {"did:dht:" + a, a},
        {"did:dht:" + a + "#" + b, a},
        {a, std::nullopt},                                // no prefix
        {"did:dht:" + a.substr(1), std::nullopt},         // not a key address
        {"did:dht:", std::nullopt},
        {"did:web:" + a, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto made = device_delegation(*d, c.did);
        ASSERT_EQ(made.has_value(), c.steward.has_value()) << c.did;
        if (!made) continue;
        EXPECT_EQ(made->delegation.steward, *c.steward) << c.did;
        EXPECT_EQ(made->delegation.scope, "device");
        EXPECT_EQ(made->delegation.frame, identity_key(*d)->address());
        EXPECT_EQ(made->delegation.expires, made->delegation.issued + 2'592'000);
        // Verified at the second of issue, which also shows that a delegation is already valid at
        // the start of its span.
        EXPECT_TRUE(made->verify(*c.steward, made->delegation.issued));
    }
    // Without the seed there is nothing to sign with.
    ASSERT_TRUE(d->vault().become_device(as_bytes(a), as_bytes("d")));
    EXPECT_FALSE(device_delegation(*d, "did:dht:" + a));
}

// ---- the device start ----

class DeviceStart : public testing::DaemonTest {
protected:
    // Called twice with the same time and expected to give the same text: the second start
    // compares the stored delegation with one made afresh here. That holds only while signing the
    // same input gives the same signature.
    std::string delegation(std::uint64_t issued) {
        auto made = hail::person::delegate_device(person, device.address(), issued);
        EXPECT_TRUE(made);
        return made->to_base64url();
    }
    // Describes a device that holds its own key and a delegation, but not the person's key, which
    // stays with the fixture. The device key travels as hex, so its 32 bytes become 64 digits.
    boot::Boot boot_with(std::uint64_t issued) {
        boot::Boot b;
        b.person = person.address();
        b.device_key = SecretBytes(as_bytes(hex_encode(device.secret().view())));
        b.delegation = delegation(issued);
        b.home = "home-address";
        b.home_link = "https://example.invalid/#home";
        return b;
    }
    // The same vault key and profile are used each time, so a later start in one test opens the
    // vault that an earlier one left behind. What survives between the two starts is therefore
    // what the vault stored.
    Result<std::shared_ptr<Daemon>> start() {
        vault::VaultKey key;
        key.mut()[0] = 9;
        return new_as_device(profile(), ListenAddress{"127.0.0.1", 41001}, {}, key, clock);
    }

    // The person's key comes from a seed, as a home's would, and signs the delegations. The device
    // key is unrelated to it, and the delegation is the one link between them.
    hail::SigningKey person = hail::Seed::generate().user_key();
    hail::SigningKey device = hail::SigningKey::generate();
};

// Three starts on one profile check which delegation wins: the one issued later, wherever it came
// from. The issue times are +0 in the first boot file, +100 put into the vault, then +500 in a
// newer boot file.
TEST_F(DeviceStart, TwiceFromOneBootFileKeepsTheAccountAndTheLaterDelegation) {
    const boot::Boot first = boot_with(k_start_secs);
    ASSERT_TRUE(first.save(profile()));
    {
        // The block ends the daemon's life before the next start opens the same profile.
        auto d = start();
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_TRUE((*d)->is_device());
        EXPECT_EQ(device_did(**d), device.address());
        EXPECT_FALSE(identity_key(**d));
        EXPECT_EQ((*d)->vault().get_str("device_of"), person.address());
        EXPECT_EQ((*d)->vault().get_str("home"), "home-address");
        EXPECT_EQ((*d)->vault().get_str("home_link"), first.home_link);
        EXPECT_EQ(signer(**d).did, "did:dht:" + person.address() + "#" + device.address());
        EXPECT_EQ(signer(**d).delegation, first.delegation);
        // The home renews the delegation later than the boot file's.
        ASSERT_TRUE((*d)->vault().put("delegation", as_bytes(delegation(k_start_secs + 100))));
        ASSERT_TRUE((*d)->vault().put("home", as_bytes("moved-on")));
    }
    {
        // The boot file still says +0 and the vault +100, so the vault's stays. The home
        // "moved-on" shows that a boot file already taken in does not write its other values over
        // the vault's either.
        auto d = start();  // the same boot file: the renewed delegation stays, and so does the home
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_EQ((*d)->vault().get_str("delegation"), delegation(k_start_secs + 100));
        EXPECT_EQ((*d)->vault().get_str("home"), "moved-on");
    }
    boot::Boot newer = first;
    // Issued at +500, later than the +100 in the vault, so this time the boot file's delegation
    // replaces the stored one.
    newer.delegation = delegation(k_start_secs + 500);
    ASSERT_TRUE(newer.save(profile()));
    auto d = start();
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ((*d)->vault().get_str("delegation"), newer.delegation);
}

TEST_F(DeviceStart, RefusesWithoutABootFileOrWithAShortKeyBeforeTheVault) {
    auto none = start();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no boot file beside " + profile().string());

    boot::Boot short_key = boot_with(k_start_secs);
    // Cutting the 64 hex digits to 62 leaves valid hex for 31 bytes, so it is the length check
    // that refuses and not the decoding.
    short_key.device_key = SecretBytes(as_bytes(hex_encode(device.secret().view()).substr(0, 62)));
    ASSERT_TRUE(short_key.save(profile()));
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the boot file's device key is not 32 bytes");
    // The key is checked before a vault is made, so a refused start leaves no sealed file behind
    // that a later, correct start would have to deal with.
    EXPECT_FALSE(fs::exists(profile() / "vault.sealed"));
}

// ---- hardware records ----

TEST_F(DevicesTest, TheFirstCallMakesOnePrimaryRecordFirstEvenWhenTwoRace) {
    // A record added by hand comes first, so the list is not empty when this machine's record is
    // made. That shows the primary goes in front instead of at the end.
    ASSERT_TRUE(edit_keeper(*d, [](keeper::Keeper& k) {
        Device by_hand;
        by_hand.id = "abcd0123";
        by_hand.name = "Old phone";
        k.hardware.push_back(by_hand);
    }));
    // The shared future is a starting gate: the threads wait on it, and set_value releases them
    // together, which makes their calls likely to overlap. Each thread holds its own copy of the
    // future.
    std::promise<void> go;
    auto ready = go.get_future().share();
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, ready] {
            ready.wait();
            (void)ensure_hardware(*d);
        });
    go.set_value();
    for (auto& t : callers) t.join();
    const auto records = hardware(*d);
    // One record made by hand and one for this machine. If looking for the primary and adding it
    // were not a single step, the four callers could each add one, up to five records in all.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].primary);
    EXPECT_EQ(records[0].id, device_did(*d));
    EXPECT_EQ(records[0].kind, "desktop");
    EXPECT_EQ(records[1].id, "abcd0123");
    EXPECT_EQ(this_device(*d).id, device_did(*d));
    // Once there, a further call saves nothing.
    const std::string saved = person_file();
    // Finding the primary in place must not rewrite the file, since this call may run often.
    ASSERT_TRUE(ensure_hardware(*d));
    EXPECT_EQ(person_file(), saved);
}

TEST_F(DevicesTest, NewDeviceChecksItsKindAndCountsItsNameInCharacters) {
    // One character in two bytes of UTF-8. Sixty-four of them take 128 bytes, so a limit counted
    // in bytes would refuse a name that the limit in characters allows.
    const std::string e_acute = "\xC3\xA9";
    std::string name64, name65;
    for (int i = 0; i < 64; ++i) name64 += e_acute;
    name65 = name64 + e_acute;
    struct Case {
        std::string name;
        std::string kind;
        std::optional<std::string> error;
    };
    // White space at both ends is cut before counting, so the padded name of 64 passes and " \t "
    // counts as empty. Kinds are matched with their case, so "Phone" is unknown. Accepted rows
    // must use name64, because the loop compares the stored name with it.
    const std::vector<Case> cases = {
        {name64, "phone", std::nullopt},
        {"  " + name64 + " ", "", std::nullopt},
        {name65, "", "a device name is one to 64 characters"},
        {"", "", "a device name is one to 64 characters"},
        {" \t ", "desktop", "a device name is one to 64 characters"},
        {"Fine", "car", "unknown device kind: car"},
        {"Fine", "Phone", "unknown device kind: Phone"},
    };
    for (const auto& c : cases) {
        const auto before = d->keeper().hardware.size();
        const auto made = new_device(*d, c.name, c.kind);
        if (c.error) {
            ASSERT_FALSE(made) << c.name;
            EXPECT_EQ(made.error().message, *c.error);
            EXPECT_EQ(d->keeper().hardware.size(), before);
            continue;
        }
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->name, name64);
        // Records made by name get a short id of eight characters, unlike this machine's, whose id
        // is its 52-character address.
        EXPECT_EQ(made->id.size(), 8u);
        EXPECT_FALSE(made->primary);
        EXPECT_EQ(d->keeper().hardware.back(), *made);
    }
    const auto empty_kind = new_device(*d, "Box", "");
    ASSERT_TRUE(empty_kind);
    // An empty kind is accepted, and the record then carries these values for uptime and files.
    EXPECT_EQ(empty_kind->uptime, keeper::Uptime::around);
    EXPECT_EQ(empty_kind->files, keeper::Files::sync);
}

TEST_F(DevicesTest, ARefusedOrEmptyPatchLeavesTheRecordAndTheFileAsTheyWere) {
    auto made = new_device(*d, "Tablet", "tablet");
    ASSERT_TRUE(made);
    // A colour is set first so that the record has something a refused patch could damage, a
    // repeated value could match and a zero could clear.
    DevicePatch colour;
    colour.color = 5;
    ASSERT_TRUE(set_device(*d, made->id, colour));
    // Parses the JSON form, in which a member left out means no change. The result is dereferenced
    // unchecked, so the bodies used here have to parse.
    const auto patch = [](std::string_view text) { return *DevicePatch::deserialize(text); };
    struct Case {
        const char* body;
        std::string error;
    };
    // The last body pairs a blank name with the valid colour 3. The colour must not be applied
    // either: a patch is checked as a whole before any of it reaches the record.
    const std::vector<Case> refused = {
        {R"({"color": 13})", "a device's color is 1 to 12"},
        {R"({"shape": "Round"})", "a device's kind is a short lowercase word"},
        {R"({"shape": "r2"})", "a device's kind is a short lowercase word"},
        {R"({"name": "   ", "color": 3})", "a device name is one to 64 characters"},
    };
    const Device before = record(made->id);
    const std::string saved = person_file();
    for (const auto& c : refused) {
        const auto got = set_device(*d, made->id, patch(c.body));
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error().message, c.error);
        EXPECT_EQ(record(made->id), before) << c.body;
        EXPECT_EQ(person_file(), saved) << c.body;
    }
    const auto unknown = set_device(*d, "nope", patch(R"({"color": 1})"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no device nope");
    // A patch that changes nothing answers the record and saves nothing.
    const auto same = set_device(*d, made->id, patch(R"({"color": 5})"));
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, before);
    EXPECT_EQ(person_file(), saved);

    // Only the member named in the patch changes. The rest of the record, colour 5 included, is
    // compared through the full copy.
    const auto uptime = set_device(*d, made->id, patch(R"({"uptime": "always_on"})"));
    ASSERT_TRUE(uptime);
    Device expected = before;
    expected.uptime = keeper::Uptime::always_on;
    EXPECT_EQ(*uptime, expected);
    // Zero lies outside the range of 1 to 12 but is no error: it removes the colour.
    const auto cleared = set_device(*d, made->id, patch(R"({"color": 0})"));
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->color);
    EXPECT_NE(person_file(), saved);
}

TEST_F(DevicesTest, NoteDeviceOnFilesDaemonsByAddressAndLeavesABrowsersMineAlone) {
    const std::string key = hail::SigningKey::generate().address();
    const std::string daemon_did = "did:dht:did:dht:" + key;  // every leading prefix goes
    About computer;
    computer.kind = "server";
    computer.daemon = true;
    at(k_start_secs);
    ASSERT_TRUE(note_device_on(*d, daemon_did, computer, true, std::nullopt));
    auto k = d->keeper();
    // A daemon is filed under its bare key address, so the record's id can be worked out from the
    // DID. The note itself stays under the DID exactly as it was given, doubled prefix included.
    ASSERT_EQ(k.hardware.back().id, key);
    EXPECT_EQ(k.hardware.back().uptime, keeper::Uptime::always_on);
    EXPECT_TRUE(k.notes.at(daemon_did).mine);
    EXPECT_EQ(k.notes.at(daemon_did).device, key);

    const std::string browser = bare_did();
    About phone;
    phone.kind = "phone";
    ASSERT_TRUE(note_device_on(*d, browser, phone, true, std::nullopt));
    const auto browser_record = d->keeper().notes.at(browser).device;
    ASSERT_TRUE(browser_record);
    // A browser's key does not identify a machine, so its record gets a made-up id of eight
    // characters, and the note is what links the two.
    EXPECT_EQ(browser_record->size(), 8u);
    EXPECT_FALSE(d->keeper().notes.at(browser).mine);
    // Again later, without a record named: the note's record, the first sighting kept.
    at(k_start_secs + 30);
    const auto count = d->keeper().hardware.size();
    ASSERT_TRUE(note_device_on(*d, browser, phone, false, std::nullopt));
    // The variable is a copy taken before the later calls, so it has to be read again to show
    // their effect.
    k = d->keeper();
    EXPECT_EQ(k.hardware.size(), count);
    EXPECT_EQ(k.notes.at(browser).device, browser_record);
    EXPECT_EQ(k.notes.at(browser).first_seen, k_start_secs);
    EXPECT_EQ(k.notes.at(browser).last_seen, k_start_secs + 30);
    // Filed under this machine when asked.
    ASSERT_TRUE(note_device_on(*d, browser, phone, false, device_did(*d)));
    EXPECT_EQ(d->keeper().notes.at(browser).device, device_did(*d));

    About too_long;
    // One character past 64. The refusal comes before anything is written, so neither a record nor
    // a note appears.
    too_long.os = std::string(65, 'o');
    const std::string saved = person_file();
    const auto refused = note_device_on(*d, bare_did(), too_long, true, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "device description too long");
    EXPECT_EQ(person_file(), saved);
}

TEST_F(DevicesTest, SeenNotesOnceAMinuteAndASignInOnlyForIdentitiesWithoutTheirOwnRecord) {
    const std::string home = live_home();
    const std::string machine_key = hail::SigningKey::generate().address();
    About computer;
    computer.daemon = true;
    // Filed as a daemon, this identity has a hardware record under its own key, which is what
    // keeps seen() from noting a sign-in for it below.
    ASSERT_TRUE(note_device_on(*d, "did:dht:" + machine_key, computer, true, std::nullopt));
    const std::string browser = bare_did();

    at(k_start_secs);
    seen(*d, browser);
    seen(*d, "did:dht:" + machine_key);
    EXPECT_EQ(d->keeper().notes.at(browser).last_seen, k_start_secs);
    // 59 seconds after the last sighting is too soon, so last_seen stays put. At 60 the sighting
    // counts again, which keeps frequent requests from saving the file each time.
    at(k_start_secs + 59);
    seen(*d, browser);
    EXPECT_EQ(d->keeper().notes.at(browser).last_seen, k_start_secs);
    at(k_start_secs + 60);
    seen(*d, browser);
    EXPECT_EQ(d->keeper().notes.at(browser).last_seen, k_start_secs + 60);

    const auto listed = signins(*d);
    ASSERT_EQ(listed.size(), 2u);  // the browser twice, a minute apart; the machine never
    for (const auto& item : listed) {
        EXPECT_EQ(item["who"], browser);
        EXPECT_EQ(item["how"], "a device of yours, at this door");
        EXPECT_EQ(item["device"], device_did(*d));
    }
    EXPECT_EQ(listed[0]["at"], k_start_secs + 60);
    EXPECT_TRUE(signin_row(home));
}

// ---- sign-ins ----

TEST_F(DevicesTest, SignInsDropARepeatOfTheLastWithinAMinuteAndKeepTwenty) {
    // Sign-ins are read back from the rows of a home, so one has to be live before anything can be
    // listed.
    const std::string home = live_home();
    const std::string me = d->user_did();
    const std::string other = bare_did();
    at(k_start_secs);
    note_signin(*d, me, k_signin_owner_session);
    at(k_start_secs + 59);
    note_signin(*d, me, k_signin_owner_session);  // a repeat: dropped
    EXPECT_EQ(signins(*d).size(), 1u);
    at(k_start_secs + 60);
    note_signin(*d, me, k_signin_owner_session);
    EXPECT_EQ(signins(*d).size(), 2u);
    // A, B, A within the minute: only the last is compared.
    note_signin(*d, other, k_signin_own_device);
    note_signin(*d, me, k_signin_owner_session);
    EXPECT_EQ(signins(*d).size(), 4u);
    // The steps are exactly 60 seconds, so none counts as a repeat. Twenty more on top of the four
    // make 24, and the cap of twenty pushes the oldest four out.
    for (std::uint64_t i = 0; i < 20; ++i) {
        at(k_start_secs + 1000 + i * 60);
        note_signin(*d, me, k_signin_owner_session);
    }
    const auto row = signin_row(home);
    ASSERT_TRUE(row);
    const auto kept = parse_json(*row);
    ASSERT_TRUE(kept && kept->is_array());
    ASSERT_EQ(kept->size(), 20u);
    EXPECT_EQ((*kept)[0]["at"], k_start_secs + 1000);  // the oldest first; the first five pushed out
    // The last entry stands at 1000 + 19 * 60 = 2140 seconds after the start. The stored form has
    // no "device" member: that is added from the row's key when listing.
    EXPECT_EQ(to_compact((*kept)[19]), R"({"at":)" + std::to_string(k_start_secs + 1000 + 19 * 60) +
                                           R"(,"how":"an owner session on this computer","who":")" + me + R"("})");
    const auto listed = signins(*d);
    ASSERT_EQ(listed.size(), 20u);
    // The row is stored oldest first and listed newest first, so the same entry is last in one and
    // first in the other.
    EXPECT_EQ(listed[0]["at"], k_start_secs + 1000 + 19 * 60);
    EXPECT_EQ(listed[0].begin().key(), "at");
}

TEST_F(DevicesTest, AfterARestartTheRowHoldsOnlyTheNewSignIn) {
    const std::string home = live_home();
    at(k_start_secs);
    // Each call makes a new DID, so all three are kept even though they share one second.
    for (int i = 0; i < 3; ++i) note_signin(*d, bare_did(), k_signin_own_device);
    ASSERT_EQ(signins(*d).size(), 3u);
    // The home goes first, then the door is withdrawn, which still needs the daemon, and only then
    // is the daemon let go so that the same profile can be opened again.
    live.reset();
    daemon::withdraw_door(*d);
    d.reset();
    d = make("work", daemon::Reaches{{relay.url()}, {}});
    ASSERT_TRUE(d);
    live = raise(home);
    note_signin(*d, d->user_did(), k_signin_owner_session);
    const auto listed = signins(*d);
    // The running list begins empty after a restart, and the first sign-in writes it over the row,
    // so the three earlier entries are gone.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["how"], "an owner session on this computer");
}

// Works on plain key and text pairs, without a daemon. The device is the part of the key after
// "me/signin/". A row that is no JSON list is skipped whole, while inside a list only the items
// that are no objects are skipped, like the bare 3.
TEST(SignInList, InterleavesDevicesNewestFirstAndPassesOverWhatIsNoList) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"me/signin/aaa", R"([{"at":5,"how":"h","who":"w1"},{"at":"late","how":"h","who":"w2"},{"at":9,"who":"w3"}])"},
        {"me/signin/bbb", R"([{"at":7,"how":"h","who":"w4"},3,{"how":"h","who":"w5"},{"at":-2,"who":"w6"}])"},
        {"me/signin/ccc", R"({"at":100})"},
        {"me/signin/ddd", "not json"},
        {"me/signin/eee", R"([{"at":9,"who":"w7","device":"forged"}])"},
    };
    // By time: w3 and w7 at 9, w4 at 7, w1 at 5, then w2, w5 and w6 at 0. The device in the row's
    // key replaces one claimed in the item, so w7 is listed under eee and not under "forged".
    const auto listed = list_signins(rows);
    std::vector<std::string> order;
    for (const auto& item : listed) {
        EXPECT_TRUE(item.contains("device"));
        order.push_back(item["who"].get<std::string>() + "@" + item["device"].get<std::string>());
    }
    // Equal keys keep row order, then list order; a non-integer or negative `at` counts as 0.
    EXPECT_EQ(order, (std::vector<std::string>{"w3@aaa", "w7@eee", "w4@bbb", "w1@aaa", "w2@aaa", "w5@bbb",
                                               "w6@bbb"}));
    EXPECT_EQ(to_compact(listed[0]), R"({"at":9,"device":"aaa","who":"w3"})");
    EXPECT_TRUE(list_signins({}).empty());
}

// No home is raised here, so there are no rows to read. Noting a sign-in must still go through,
// and listing gives an empty list instead of an error.
TEST_F(DevicesTest, WithoutAHomeSignInsAreKeptButNothingIsListed) {
    note_signin(*d, d->user_did(), k_signin_owner_session);
    EXPECT_TRUE(signins(*d).empty());
}

// ---- authentications and moves ----

TEST_F(DevicesTest, AuthenticationsListEachDeviceOnceWithNullsWhereNoNoteIs) {
    EXPECT_TRUE(authentications_with(*d, {}).empty());
    const std::string key = hail::SigningKey::generate().address();
    const std::string noted = "did:dht:" + key;
    const std::string unnoted = bare_did();
    ASSERT_TRUE(edit_keeper(*d, [&](keeper::Keeper& k) {
        // Four entries give two results: the person's own DID is left out, and the second mention
        // of the noted one is dropped. The order of first mention is kept.
        k.devices = {d->user_did(), noted, unnoted, noted};
        k.remote = {unnoted};
    }));
    About computer;
    computer.daemon = true;
    at(k_start_secs);
    ASSERT_TRUE(note_device_on(*d, noted, computer, true, std::nullopt));
    // Doors are keyed by the bare address and not by the DID, so the prefix has to come off before
    // the lookup.
    const DoorsSeen doors = {{key, {"https://door.invalid", k_start_secs - 5}}};
    const auto listed = authentications_with(*d, doors);
    ASSERT_EQ(listed.size(), 2u);
    // A device without a note is still listed, with null for what only a note or a door could tell
    // and false for the flags. Its mark is worked out from the DID alone, and "remote" comes from
    // the keeper's own list.
    EXPECT_EQ(to_compact(listed[1].to_json()),
              R"({"did":")" + unnoted + R"(","mark":")" + mark::of_did(unnoted) +
                  R"(","remote":true,"about":null,"first_seen":null,"last_seen":null,"device":null,)"
                  R"("auto_key":false,"mine":false,"door":null,"seen":null})");
    EXPECT_EQ(listed[0].did, noted);
    EXPECT_EQ(listed[0].device, key);
    EXPECT_TRUE(listed[0].mine);
    EXPECT_EQ(listed[0].door, "https://door.invalid");
    EXPECT_EQ(listed[0].seen, k_start_secs - 5);
}

TEST_F(DevicesTest, AMoveKeepsOnlyThePrimaryAndTheRecordsSomeNoteNames) {
    const std::string phone = bare_did();
    const std::string laptop = bare_did();
    ASSERT_TRUE(edit_keeper(*d, [&](keeper::Keeper& k) { k.devices = {d->user_did(), phone, laptop}; }));
    About browser;
    browser.kind = "phone";
    ASSERT_TRUE(note_device_on(*d, phone, browser, false, std::nullopt));
    ASSERT_TRUE(note_device_on(*d, laptop, browser, false, std::nullopt));
    // No note points at this record, so the first successful move will clear it away although that
    // move has nothing to do with it.
    const auto unused = new_device(*d, "By hand", "");
    ASSERT_TRUE(unused);
    const std::string phone_record = *d->keeper().notes.at(phone).device;
    const std::string laptop_record = *d->keeper().notes.at(laptop).device;

    // The checks, in order, change nothing.
    const std::string saved = person_file();
    // The DID is valid here and only the record is unknown. The next call turns this round, so the
    // two messages show which check failed.
    const auto no_record = move_authentication(*d, phone, "nope");
    ASSERT_FALSE(no_record);
    EXPECT_EQ(no_record.error().message, "no device nope");
    const std::string stranger = bare_did();
    const auto not_ours = move_authentication(*d, stranger, laptop_record);
    ASSERT_FALSE(not_ours);
    EXPECT_EQ(not_ours.error().message, stranger + " is not one of the keeper's keys");
    EXPECT_EQ(person_file(), saved);

    // The phone's note now names the laptop's record. Its former record has no note left and goes,
    // as does the one made by hand. The primary stays although no note names it yet.
    ASSERT_TRUE(move_authentication(*d, phone, laptop_record));
    std::vector<std::string> ids;
    for (const auto& row : d->keeper().hardware) ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{device_did(*d), laptop_record}));  // the phone's and the unused went
    EXPECT_EQ(d->keeper().notes.at(phone).device, laptop_record);
    // Moving the laptop's only identity to this machine: the primary stays with none filed.
    ASSERT_TRUE(move_authentication(*d, laptop, device_did(*d)));
    ASSERT_TRUE(move_authentication(*d, phone, device_did(*d)));
    ASSERT_EQ(d->keeper().hardware.size(), 1u);
    EXPECT_TRUE(d->keeper().hardware[0].primary);
    (void)phone_record;
}

TEST_F(DevicesTest, AMoveOfADeviceWithoutANoteMakesOneAndAutoKeyNeedsTheDevice) {
    const std::string did = bare_did();
    ASSERT_TRUE(edit_keeper(*d, [&](keeper::Keeper& k) { k.devices = {d->user_did(), did}; }));
    ASSERT_TRUE(set_auto_key(*d, did, true));  // no note: nothing set, and no error
    EXPECT_FALSE(d->keeper().notes.contains(did));
    // A time other than the start shows that the new note takes both its sightings from the clock
    // at the moment of the move.
    at(k_start_secs + 7);
    ASSERT_TRUE(move_authentication(*d, did, device_did(*d)));
    const keeper::Note note = d->keeper().notes.at(did);
    EXPECT_EQ(note.first_seen, k_start_secs + 7);
    EXPECT_EQ(note.last_seen, k_start_secs + 7);
    EXPECT_EQ(note.about, About{});
    EXPECT_FALSE(note.auto_key);
    ASSERT_TRUE(set_auto_key(*d, did, true));
    EXPECT_TRUE(d->keeper().notes.at(did).auto_key);
    const std::string stranger = bare_did();
    // The DID is checked against the keeper's devices and not against the notes. A listed device
    // without a note passes quietly, as above, while a DID that is not listed is an error.
    const auto refused = set_auto_key(*d, stranger, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, stranger + " is not one of the keeper's keys");
}

// Seventy minutes are 4200 seconds and the limit is inclusive: a sighting 4200 seconds old is
// online, one 4201 seconds old is not.
TEST(DevicesView, OnlineForSeventyMinutesAfterTheLastSightingAndThisMachineAlways) {
    constexpr std::uint64_t now = k_start_secs;
    Device mine;
    mine.id = "me";
    mine.name = "This";
    mine.primary = true;
    Device door_only, by_auth, never;
    door_only.id = "doorrow";
    by_auth.id = "byauth";
    never.id = "never";
    // The record "byauth" has three sightings: 4200 and 9000 seconds ago from its two
    // authentications and 5000 from its door. The newest one counts, so it is just online.
    Authentication a;
    a.did = "did:dht:x";
    a.device = "byauth";
    a.seen = now - 4200;
    Authentication older = a;
    older.seen = now - 9000;
    const DoorsSeen doors = {{"doorrow", {"https://d.invalid", now - 4201}}, {"byauth", {"https://a.invalid", now - 5000}}};
    About about;
    about.daemon = true;
    const auto view = devices_view_of({mine, door_only, by_auth, never}, {a, older}, doors, "me", now, "addr", about);
    ASSERT_EQ(view.size(), 4u);
    // This machine's record has neither a door nor an authentication here. It counts as seen now
    // because its id matches the one passed in.
    EXPECT_EQ(view[0]["seen"], now);
    EXPECT_EQ(view[0]["online"], true);
    EXPECT_EQ(to_compact(view[0]["daemon"]), R"({"about":)" + to_compact(about.serialize()) + R"(,"did":"addr"})");
    EXPECT_EQ(view[1]["seen"], now - 4201);
    EXPECT_EQ(view[1]["online"], false);
    EXPECT_EQ(view[2]["seen"], now - 4200);
    EXPECT_EQ(view[2]["online"], true);
    EXPECT_EQ(view[2]["authentications"].size(), 2u);
    // A record never seen has null instead of 0, so it can't be mistaken for a very old sighting,
    // and it is offline.
    EXPECT_TRUE(view[3]["seen"].is_null());
    EXPECT_EQ(view[3]["online"], false);
    EXPECT_FALSE(view[3].contains("daemon"));
    // Members in byte order of their names, the record's own among them.
    std::vector<std::string> names;
    for (const auto& [name, value] : view[0].items()) names.push_back(name);
    // The colour is missing from the names because it was never set: an unset one is left out and
    // not written as null.
    EXPECT_EQ(names, (std::vector<std::string>{"authentications", "daemon", "files", "id", "kind", "name", "online",
                                               "os", "primary", "seen", "uptime"}));
}

// ---- the book ----

TEST_F(DevicesTest, TheBookTakesNamesUpToEightyBytesAndAnEmptyNameRemoves) {
    const std::string did = bare_did();
    // Twenty-seven characters of three bytes make 81 bytes, one over the limit of 80. Without the
    // first character it is 78 bytes and passes, so this limit counts bytes, unlike the one for
    // device names.
    std::string three_byte_27;
    for (int i = 0; i < 27; ++i) three_byte_27 += "\xE2\x82\xAC";  // €
    struct Case {
        std::string name;
        std::optional<std::string> error;
        std::string kept;  // the name listed after it
    };
    // The order matters, since the cases share one DID and build on each other: both refusals
    // expect the 80 letters stored by the first case to be still there.
    const std::vector<Case> cases = {
        {"  " + std::string(80, 'n') + "\t", std::nullopt, std::string(80, 'n')},
        {std::string(81, 'n'), "that name is a paragraph", std::string(80, 'n')},
        {three_byte_27, "that name is a paragraph", std::string(80, 'n')},
        {three_byte_27.substr(3), std::nullopt, three_byte_27.substr(3)},
        {"Ann", std::nullopt, "Ann"},
    };
    for (const auto& c : cases) {
        const auto got = set_book(*d, did, c.name);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().message;
        }
        const auto listed = book(*d);
        // Naming the same DID again replaces its entry, so the book never grows past one here.
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].did, did);
        EXPECT_EQ(listed[0].name, c.kept);
    }
    const auto rows = me_entries(*d, k_contact_prefix);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(to_compact(rows[0]), R"({"did":")" + did + R"(","name":"Ann"})");
    // Trimming knows Unicode white space, so this name becomes empty and counts as a removal. The
    // call answers with the book as it then stands, which is empty.
    const auto removed = set_book(*d, did, " \xE2\x80\x83 ");  // an em space is white space too
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->empty());
    EXPECT_TRUE(book(*d).empty());
}

TEST_F(DevicesTest, TheBookRefusesWhatIsNoDidAsGiven) {
    const std::string key = hail::SigningKey::generate().address();
    // The whole text has to be the prefix and a full key address. A "#" part is refused here,
    // although device_delegation accepts one, and so is a byte that is not valid UTF-8. The
    // message repeats the input unchanged.
    for (const std::string& bad : std::vector<std::string>{"did:dht:", "did:dht:" + key.substr(2), key, "did:web:" + key, "did:dht:" + key + "#x",
                                  std::string("did:dht:\xFF")}) {
        const auto got = set_book(*d, bad, "Name");
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message, "not a did:dht DID: " + bad);
    }
    EXPECT_TRUE(book(*d).empty());
}

TEST(Book, RowsWithoutBothTextsAreNoContacts) {
    // A row counts only if it is an object whose "did" and "name" are both text, so a missing
    // name, the number 3 and a list all drop out without an error.
    const std::vector<json> rows = {json::parse(R"({"did":"did:dht:a","name":"A"})"),
                                    json::parse(R"({"did":"did:dht:b"})"),
                                    json::parse(R"({"did":"did:dht:c","name":3})"),
                                    json::parse(R"([1])"),
                                    json::parse(R"({"name":"D","did":"did:dht:d","extra":true})")};
    const auto contacts = contacts_of(rows);
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0].did, "did:dht:a");
    EXPECT_EQ(contacts[1].name, "D");
    // Only the two known members are written back, so "extra" is gone and "did" comes before
    // "name" whatever the order in the row.
    EXPECT_EQ(to_compact(book_json(contacts)), R"([{"did":"did:dht:a","name":"A"},{"did":"did:dht:d","name":"D"}])");
}

}  // namespace
}  // namespace tarnwick::daemon::devices_test
