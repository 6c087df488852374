// Space, key and secret rows between two devices of one person, seen from
// one live home: the writing pass's rows read back from the home's log,
// rows of "another device" merged in as an exchange merges them, and the
// applying pass's effects on the vault, the space folders, the change feed
// and `me_applied`.

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/devices/devices.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/keys_read.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/caps.hpp"
#include "daemon/tap.hpp"
#include "earlier_acts.hpp"
#include "model/space_folders.hpp"
#include "opening_fixture.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::own_rows_spaces_test {
namespace {

namespace fs = std::filesystem;
using testing::earlier_act;

// One row as the log holds it at a moment. An empty value means the row stands as a deletion,
// which differs from the row being absent from the map altogether. Tests compare hlc from before
// and after a pass: an equal stamp proves that the row was left alone, even where a rewrite would
// have stored the same plaintext.
struct Stood {
    std::optional<std::string> value;
    std::uint64_t hlc = 0;
    std::string by;
};

// Gives each test a daemon with one live home and plays the person's other device by merging rows
// into that home. A test calls write_pass() or apply_pass() by itself, so the effects of the two
// directions can be told apart.
class OwnSpaceRows : public testing::HomeTest {
protected:
    std::string home;

    void SetUp() override {
        HomeTest::SetUp();
        home = live_home();
    }

    // Looked up at every call rather than kept, so row(), seal() and opened() follow the key when
    // a pass puts a new one in the vault. Without a key there is nothing for value() to return, so
    // a test that deletes the key must prepare its row keys and sealed values first.
    hail::CapabilityKey key() { return me_key(*d, home).value(); }
    // The row key depends on the own-rows key as well as on the id. The same id gives the same row
    // key only while the own-rows key stays the same.
    std::string row(std::string_view prefix, std::string_view id) { return me::sealed_row(prefix, key(), id); }
    // The value is bound to its row key: sealed for one row and stored under another, it does not
    // open. That is why the row key is passed here and again when the value is opened.
    std::string seal(const std::string& row_key, const json& value) {
        return me::seal_value(key(), row_key, to_compact(value)).value();
    }
    // Cuts the first eight characters, the length of "did:dht:", without looking at them, so
    // "did:dht:abc" gives "abc". It relies on user_did() having that prefix.
    std::string person() { return d->user_did().substr(std::string_view("did:dht:").size()); }
    // Seals with nothing but the person's public address, which another device can do too; opening
    // takes the identity key and the same row key.
    std::string to_person(const std::string& row_key, std::string_view secret) {
        return base64url_encode(hail::delegation::seal_to(person(), as_bytes(secret), as_bytes(row_key)).value());
    }

    // Hands back the pass's own result, so callers wrap it in ASSERT_TRUE. Nothing is merged or
    // applied here, only this device's view is written to the log.
    Result<void> write_pass() {
        return on_runtime([&] { return sync_me_rows(*d); });
    }
    // Waits for the joins after the pass, since a space row can start a join whose folder would
    // otherwise not yet be there when the test looks. A failed ASSERT inside this helper ends the
    // helper only, not the test that called it.
    void apply_pass() {
        ASSERT_TRUE(on_runtime([&] { return apply_me_rows(*d, home); }));
        wait_joins(*d);
    }

    // Copies keys, values and writers into strings of their own while inside the log callback, so
    // a snapshot stays valid and can be compared after later passes have changed the log. Deleted
    // rows are included, with an empty value.
    std::map<std::string, Stood> standing(std::string_view prefix = "me/") {
        std::map<std::string, Stood> out;
        with_row_log(*d, home, [&](const store::Store& log) {
            for (const store::OpRef& op : log.latest(prefix))
                out[std::string(op.key)] = {op.value ? std::optional<std::string>(*op.value) : std::nullopt, op.hlc,
                                            std::string(op.by)};
        });
        return out;
    }
    // The plaintext of a standing sealed row, or a word for what it is not.
    std::string opened(const std::string& row_key) {
        // The whole row key serves as the prefix here, which may also match longer keys:
        // "me/secret/space_key/1" would bring "me/secret/space_key/10" along. The exact find on
        // the next line picks the right one.
        const auto rows = standing(row_key);
        const auto found = rows.find(row_key);
        // A row that was never written and a row that was deleted get different words, because
        // several tests must show that a deletion took place and not merely that nothing stands.
        if (found == rows.end()) return "<none>";
        if (!found->second.value) return "<deleted>";
        const auto sealed = base64url_decode(*found->second.value);
        if (!sealed) return "<not base64url>";
        const auto plain = key().open(*sealed, as_bytes(row_key));
        return plain ? std::string(as_text(*plain)) : "<does not open>";
    }
    // Rows written by another device of the person, merged into the live home.
    void from_other_device(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
        // Later than anything written so far, as a change made afterwards.
        clock.set_wall(clock.now_ms() + 1000);
        // Each batch from a store of its own: ops of one writer are told apart by their counter.
        const std::string writer = "otherdevice" + std::to_string(++others);
        // The other store uses the fixture's own clock, which was just moved on by a second, so
        // its stamps come after those of the home's earlier rows and its values win the merge.
        auto other = store::Store::open(temp() / (writer + ".jsonl"), writer, clock);
        ASSERT_TRUE(other);
        std::vector<store::Op> ops;
        for (const auto& [k, value] : rows) {
            // An empty value put here becomes a deletion, so one batch can mix changed and deleted
            // rows.
            auto op = other->put("owner:" + d->user_did(), k, value);
            ASSERT_TRUE(op);
            ops.push_back(*op);
        }
        // This is the row shelf of the live home itself, the same log that standing() reads and
        // the passes work on.
        auto store = live->shelf(door::Shelf{door::Shelf::Rows{}});
        ASSERT_TRUE(store);
        // The check passes every op, so whatever a test writes reaches the log. What the tests
        // then see is how the passes treat the rows, not how an exchange filters them.
        ASSERT_TRUE((*store)->lock()->merge_checked(ops, [](const store::Op&) { return true; }));
    }
    // Notes the standing row as taken in here, as the applying pass would.
    void take_in(const std::string& row_key) {
        // Notes the value without carrying out any of its effects, so the vault and the space
        // records stay as they were. The row must already be in the log, as at() throws for a
        // missing key; for a deleted row the empty value is noted.
        const auto value = standing(row_key).at(row_key).value;
        d->own_rows().me_applied.with([&](RowTexts& m) { m[row_key] = value; });
    }
    // A snapshot with three states to tell apart: a key that is absent was not taken in, a key
    // with a value was taken in with that value, and a key with an empty value is a deletion taken
    // in.
    RowTexts applied() { return d->own_rows().me_applied.copy(); }
    keys::KeyMap key_map() { return keys::map_of(d->vault()).value(); }
    std::string link_of(const std::string& address) { return link_fragment(*d, address).value(); }
    // Someone else's space: its address and a link to it.
    std::pair<std::string, std::string> foreign_space(const hail::CapabilityKey& door = hail::CapabilityKey::generate()) {
        // The signing key is dropped at once and only its address stays, so this device cannot
        // pass for the space's owner. The default door is generated anew for each call; a test
        // that wants to compare the link key later passes its own door.
        const std::string address = hail::SigningKey::generate().address();
        return {address, "#" + address + ":" + hail::CapabilityKey::pair_fragment(door, door)};
    }
    // A copy of someone else's space with its key in the joined list.
    void joined_copy(const std::string& name, const std::string& address, const Shape& shape = {}) {
        // Both halves are needed for a joined space: the folder with its record, and the entry in
        // the vault's joined list.
        copy(name, address, shape);
        auto list = joined_map(*d).value();
        // The entry is a fresh random key, not the one in a link from foreign_space(). A test that
        // compares joined keys has to read this value back or let a real join replace it.
        list[address] = hex_encode(hail::CapabilityKey::generate().bytes().view());
        ASSERT_TRUE(d->vault().put_json("joined", list));
    }
    // The three fields that a plain space row carries. Tests of chats add "chat" and "with" to the
    // returned object before it is sealed or compared.
    json space_row(const std::string& address, const std::string& link, const std::string& name) {
        return json{{"address", address}, {"link", link}, {"name", name}};
    }

    // Acts of leaving and pausing exist in two forms that the daemon must both understand; tests
    // run the same steps over each.
    enum class Form { now, earlier };
    // The time is given in seconds and is part of the act's value, so a test can place a leaving
    // before or after the moment a space was joined here.
    me::ActRow act(Form form, std::string_view prefix, const std::string& address, std::uint64_t at) {
        return form == Form::now ? me::sealed_act(key(), prefix, address, at).value()
                                 : earlier_act(key(), prefix, address, at);
    }

    // Counts the batches of one test so that no two share a writer name or a store file: the first
    // writer is "otherdevice1", the next "otherdevice2".
    int others = 0;
};

// ---- writing ----

TEST_F(OwnSpaceRows, KeysSpacesAndSecretsTravelAndAnUnchangedPassWritesNothing) {
    // The home's key, minted now rather than by the raise's own tasks at a
    // moment of theirs, which could fall between the two passes below.
    ASSERT_TRUE(capability_of(*d, 4));
    // The fields in order are description, value, created, updated and uses, as the expected text
    // below shows: "forecasts", "v", 1, 2 and an empty object.
    ASSERT_TRUE(keys::store(d->vault(), {{"weather", keys::KeyRow{"forecasts", "v", 1, 2, {}}}}));
    // The number given to own() turns up in the vault slot of the space's key: 5 here gives
    // "space_key/5", and 7 for the trial space gives "space_key/7". The checks on secret rows
    // below rest on this.
    const std::string notes = own("Notes", 5);
    own("Look", 7, [](space::Space& r) { r.trial = true; });
    const auto [theirs, their_link] = foreign_space();
    joined_copy("Theirs", theirs);
    const std::string look = trial(*d).value().address;
    // Two more secrets filed under the trial space's address. Without them the search for that
    // address among the secret rows could pass only because there was nothing to find.
    ASSERT_TRUE(d->vault().put("record_key/" + look, as_bytes(std::string(32, 'r'))));
    ASSERT_TRUE(d->vault().put("seat_key/" + look + "/s", as_bytes("seat")));

    ASSERT_TRUE(write_pass());
    EXPECT_EQ(opened(row("me/apikey/", "weather")),
              R"({"name":"weather","row":{"created":1,"description":"forecasts","updated":2,"uses":{},"value":"v"}})");
    EXPECT_EQ(opened(row("me/space/", notes)),
              to_compact(json{{"address", notes}, {"link", link_of(notes)}, {"name", "Notes"}}));
    EXPECT_EQ(opened(row("me/space/", theirs)), to_compact(space_row(theirs, link_of(theirs), "Theirs")));
    EXPECT_EQ(opened(row("me/space/", home)), "<none>") << "the home gets no row";
    EXPECT_EQ(opened(row("me/space/", look)), "<none>") << "nor the trial space";

    const auto secrets = standing(me::k_secret_prefix);
    std::set<std::string> names;
    for (const auto& [k, stood] : secrets) names.insert(k);
    EXPECT_TRUE(names.contains("me/secret/space_key/5"));
    EXPECT_TRUE(names.contains("me/secret/me_cap/" + home));
    // This search finds secrets whose slot name contains the trial's address. Its space key is
    // filed under a number instead, so the check for "space_key/7" has to stand on its own.
    for (const auto& name : names) EXPECT_EQ(name.find(look), std::string::npos) << name << ": the trial's secrets stay";
    EXPECT_FALSE(names.contains("me/secret/space_key/7"));
    // Secret rows are sealed to the person and not under the own-rows key, so opened() cannot read
    // them and the identity key is used here.
    const auto opened_secret =
        me::open_secret(identity_key(*d).value(), "me/secret/space_key/5", *secrets.at("me/secret/space_key/5").value);
    ASSERT_TRUE(opened_secret);
    EXPECT_TRUE(std::ranges::equal(opened_secret->view(), d->vault().get("space_key/5")->view()));

    const auto before = standing();
    ASSERT_TRUE(write_pass());
    const auto after = standing();
    // The two loops complement each other: this one catches rows that the second pass added, the
    // next one catches rows that it wrote again, by their changed stamp.
    for (const auto& [k, stood] : after) EXPECT_TRUE(before.contains(k)) << k << " was written only now";
    for (const auto& [k, stood] : before) EXPECT_EQ(after.at(k).hlc, stood.hlc) << k << " was written again";
}

TEST_F(OwnSpaceRows, ARemovedKeyLosesItsRowUnlessAnotherDeviceChangedIt) {
    ASSERT_TRUE(keys::store(d->vault(), {{"a", keys::KeyRow{}}, {"b", keys::KeyRow{}}}));
    ASSERT_TRUE(write_pass());
    const std::string b_row = row("me/apikey/", "b");
    // The other device's change to "b" is merged but not taken in, neither by an applying pass nor
    // by take_in(). That is the only difference between "a" and "b" when both vanish from the
    // vault on the next line.
    from_other_device({{b_row, seal(b_row, json{{"name", "b"}, {"row", json::parse(to_compact(keys::KeyRow{"x", {}, 0, 9, {}}.serialize()))}})}});
    ASSERT_TRUE(keys::store(d->vault(), {}));
    ASSERT_TRUE(write_pass());
    // Dropping a key here may only delete a row whose latest content this device knew. Otherwise a
    // stale device would wipe out a change that it had not yet seen.
    EXPECT_EQ(opened(row("me/apikey/", "a")), "<deleted>");
    EXPECT_NE(opened(b_row), "<deleted>") << "another device's change not taken in here stays";
}

TEST_F(OwnSpaceRows, ALeftSpaceHasNoRowAndLosesTheOneThisDeviceWrote) {
    const std::string notes = own("Notes", 5);
    const std::string plans = own("Plans", 6);
    ASSERT_TRUE(write_pass());
    // Makes sure the row was there, so that "<deleted>" further down stands for a row taken away
    // by the later pass.
    ASSERT_NE(opened(row("me/space/", notes)), "<none>");
    // Plans' row is rewritten by the other device, which then leaves both.
    const std::string plans_row = row("me/space/", plans);
    // After this merge the latest writer of the Plans row is the other device, while the Notes row
    // is still this device's own write. The outcome of leaving hangs on that difference.
    from_other_device({{plans_row, seal(plans_row, space_row(plans, link_of(plans), "Plans elsewhere"))}});
    const auto left_notes = me::sealed_act(key(), "me/left/", notes, 1).value();
    const auto left_plans = me::sealed_act(key(), "me/left/", plans, 1).value();
    from_other_device({{left_notes.key, left_notes.value}, {left_plans.key, left_plans.value}});
    // No applying pass has run, so both spaces still exist here. The writing pass has to read the
    // acts of leaving from the log by itself, or it would keep up rows for spaces the person has
    // left.
    ASSERT_TRUE(write_pass());
    EXPECT_EQ(opened(row("me/space/", notes)), "<deleted>") << "this device wrote it last";
    EXPECT_EQ(opened(plans_row), to_compact(space_row(plans, link_of(plans), "Plans elsewhere")))
        << "another device wrote it last";
}

TEST_F(OwnSpaceRows, AChatTakesItsPeopleBackFromTheStandingRowOfTheSameChat) {
    struct Case {
        std::string standing_chat;
        json want_with;
    };
    // The local record says chat "c1" and lists no people. A standing row of chat "c1" hands its
    // two people over; a standing row of "c2" under the same space belongs to another chat, so the
    // list stays empty.
    const std::vector<Case> cases = {{"c1", json{"did:dht:aa", "did:dht:bb"}}, {"c2", json::array()}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "Chat" + std::to_string(++n);
        // Numbers 11 and 12 keep the two cases on separate space keys, since both spaces live in
        // the same home.
        const std::string chat = own(name, 10 + static_cast<std::uint64_t>(n), [](space::Space& r) { r.chat = "c1"; });
        const std::string chat_row = row("me/space/", chat);
        json standing_value = space_row(chat, link_of(chat), name);
        standing_value["chat"] = c.standing_chat;
        standing_value["with"] = json{"did:dht:aa", "did:dht:bb"};
        from_other_device({{chat_row, seal(chat_row, standing_value)}});
        // Only noted, not applied, so the record still has no people when the writing pass begins
        // and whatever it ends up with was put there by that pass.
        take_in(chat_row);
        ASSERT_TRUE(write_pass());
        json want = space_row(chat, link_of(chat), name);
        want["chat"] = "c1";
        want["with"] = c.want_with;
        EXPECT_EQ(opened(chat_row), to_compact(want)) << c.standing_chat;
        // The people must land in the space's record as well as in the row. If only the row had
        // them, the record and the row would disagree from then on.
        EXPECT_EQ(json(space(*d, chat).value().record.with), c.want_with) << c.standing_chat;
    }
}

TEST_F(OwnSpaceRows, AnotherDevicesSpaceRowIsOverwrittenOnceAndThenLeftWhileTheViewStays) {
    const std::string notes = own("Notes", 5);
    const std::string notes_row = row("me/space/", notes);
    const std::string theirs_text = to_compact(space_row(notes, link_of(notes), "Named on A"));
    from_other_device({{notes_row, seal(notes_row, space_row(notes, link_of(notes), "Named on A"))}});
    take_in(notes_row);
    // This device has no earlier view of the space to compare with, so it writes what it has, and
    // the name "Notes" replaces the other device's "Named on A".
    ASSERT_TRUE(write_pass());
    EXPECT_EQ(opened(notes_row), to_compact(space_row(notes, link_of(notes), "Notes"))) << "first pass after a start";

    from_other_device({{notes_row, seal(notes_row, space_row(notes, link_of(notes), "Named on A"))}});
    take_in(notes_row);
    // Now the view from the pass before is known and has not changed, so the other device's name
    // is left standing. Were it overwritten each time, two devices with different names would keep
    // replacing each other's row without end.
    ASSERT_TRUE(write_pass());
    EXPECT_EQ(opened(notes_row), theirs_text) << "this device's view did not change";

    ASSERT_TRUE(edit_space(*d, notes, [](space::Space& r) {
        r.name = "Renamed here";
        return true;
    }));
    // A real change made here counts as news again and replaces the row, although the other device
    // wrote it last.
    ASSERT_TRUE(write_pass());
    EXPECT_EQ(opened(notes_row), to_compact(space_row(notes, link_of(notes), "Renamed here")));
}

// A person who never wrote a sealed row has no own-rows key yet: the
// device that keeps the home mints it for the pass, so that the person's
// other devices learn the spaces and keys at all.
TEST_F(OwnSpaceRows, TheHomesDeviceMintsTheOwnRowsKeyThePassWants) {
    ASSERT_TRUE(keys::store(d->vault(), {{"weather", keys::KeyRow{}}}));
    const std::string notes = own("Notes", 5);
    const std::string slot = "me_cap/" + home;
    // The old key is kept aside so that the check below can tell a freshly made key from one that
    // would come out the same again.
    const auto kept = d->vault().get(slot).value();
    ASSERT_TRUE(d->vault().delete_row(slot));
    ASSERT_TRUE(write_pass());
    const auto minted = d->vault().get(slot);
    ASSERT_TRUE(minted);
    EXPECT_FALSE(std::ranges::equal(minted->view(), kept.view())) << "minted afresh, not derived";
    // By now key() returns the minted key, so both the row key and the opening use it. The check
    // would fail if the pass had minted the key but written its rows under some other one.
    EXPECT_EQ(opened(row("me/space/", notes)),
              to_compact(json{{"address", notes}, {"link", link_of(notes)}, {"name", "Notes"}}));
    EXPECT_EQ(standing("me/apikey/").size(), 1u);
    const auto secrets = standing(me::k_secret_prefix);
    ASSERT_TRUE(secrets.contains("me/secret/" + slot)) << "the key travels to the person's devices";
    const auto opened_key = me::open_secret(identity_key(*d).value(), "me/secret/" + slot,
                                            *secrets.at("me/secret/" + slot).value);
    ASSERT_TRUE(opened_key);
    EXPECT_TRUE(std::ranges::equal(opened_key->view(), minted->view()));
}

TEST_F(OwnSpaceRows, WithoutTheIdentityAStandingSecretRowIsNeverRewritten) {
    ASSERT_TRUE(write_pass());
    const std::string secret_row = "me/secret/space_key/4";
    const auto before = standing(secret_row).at(secret_row);
    // First shows that a changed secret does get written again while the identity is here. Without
    // this step, the unchanged stamp at the end would prove little.
    ASSERT_TRUE(d->vault().put("space_key/4", as_bytes(std::string(32, 'n'))));
    ASSERT_TRUE(write_pass());
    EXPECT_NE(standing(secret_row).at(secret_row).hlc, before.hlc) << "a changed secret is written again";

    // From here on the vault belongs to a device without the identity. It could still seal to the
    // person's address but can no longer open the standing row to see whether it already holds the
    // same secret.
    ASSERT_TRUE(d->vault().become_device(as_bytes(person()), as_bytes("a delegation")));
    ASSERT_FALSE(identity_key(*d));
    const auto sealed_before = standing(secret_row).at(secret_row).hlc;
    ASSERT_TRUE(d->vault().put("space_key/4", as_bytes(std::string(32, 'm'))));
    ASSERT_TRUE(write_pass());
    EXPECT_EQ(standing(secret_row).at(secret_row).hlc, sealed_before);
}

// A shared device holds no identity: the own-rows key reaches it as a row
// sealed to its own device key, written by a device that holds the
// identity, one for each shared device on the roster and no other.
TEST_F(OwnSpaceRows, EachSharedDeviceOnTheRosterGetsTheKeySealedToItAlone) {
    // The flags daemon and mine go into the device's note on the roster, and row says whether a
    // key row is expected. Only a daemon that is not the person's own should get one: a browser
    // fails the first condition, the person's own computer the second.
    struct Case {
        std::string name;
        bool daemon = false;
        bool mine = false;
        bool row = false;
        hail::SigningKey device = hail::SigningKey::generate();
    };
    std::vector<Case> cases = {
        {"shared computer", true, false, true},
        {"another shared computer", true, false, true},
        {"the person's own computer", true, true, false},
        {"a browser", false, false, false},
    };
    const auto did_of = [](const Case& c) { return "did:dht:" + c.device.address(); };
    const auto enrol = [&](const Case& c) {
        ASSERT_TRUE(edit_keeper_quietly(*d, [&](keeper::Keeper& k) {
            k.devices.push_back(did_of(c));
            keeper::Note note;
            note.about.daemon = c.daemon;
            note.mine = c.mine;
            k.notes[did_of(c)] = note;
        }));
    };
    for (const Case& c : cases) enrol(c);
    ASSERT_TRUE(write_pass());

    const auto rows = standing("me/sharedkey/");
    // An empty answer covers every way to fail: no row, a deleted row, text that does not decode,
    // and a seal that this key cannot open. It therefore tells something about the key only once
    // the right key has been seen to open the same row.
    const auto opens_with = [&](const Case& c, const hail::SigningKey& with) -> std::optional<std::string> {
        const std::string row_key = shared_key_row(c.device.address());
        const auto found = rows.find(row_key);
        if (found == rows.end() || !found->second.value) return std::nullopt;
        const auto sealed = base64url_decode(*found->second.value);
        if (!sealed) return std::nullopt;
        const auto opened = hail::delegation::open_with(with, *sealed, as_bytes(row_key));
        if (!opened) return std::nullopt;
        return std::string(as_text(*opened));
    };
    const std::string own_rows_key(as_text(key().bytes().view()));
    // The own-rows key as raw bytes, since that is the plaintext expected inside each sealed row.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(rows.contains(shared_key_row(c.device.address())), c.row) << c.name;
        if (!c.row) continue;
        EXPECT_EQ(opens_with(c, c.device), own_rows_key) << c.name;
        // Takes the next device in the list, wrapping at the end: the row of case 0 is tried with
        // the key of case 1, and the row of case 1 with that of case 2.
        const Case& other = cases[(i + 1) % cases.size()];
        EXPECT_FALSE(opens_with(c, other.device)) << c.name << ": another device's key opens it";
        EXPECT_FALSE(opens_with(c, identity_key(*d).value())) << c.name << ": the person's key opens it";
    }
    // Counts the whole prefix, so a row for a device that is not among the cases would show up
    // here as well.
    EXPECT_EQ(rows.size(), 2u);

    // A standing row is kept as it is; one whose device left the roster goes.
    ASSERT_TRUE(edit_keeper_quietly(*d, [&](keeper::Keeper& k) {
        // The device has to go from both the list and the notes, as enrol() put it into both.
        std::erase(k.devices, did_of(cases[1]));
        k.notes.erase(did_of(cases[1]));
    }));
    ASSERT_TRUE(write_pass());
    const auto after = standing("me/sharedkey/");
    const std::string kept = shared_key_row(cases[0].device.address());
    const std::string gone = shared_key_row(cases[1].device.address());
    // The equal stamp shows that the pass looks at whether a row already stands for the device
    // instead of sealing a new one each time, which would send every exchange rows with nothing
    // new in them.
    EXPECT_EQ(after.at(kept).hlc, rows.at(kept).hlc) << "not sealed again each pass";
    ASSERT_TRUE(after.contains(gone));
    EXPECT_FALSE(after.at(gone).value) << "removed from the roster, its row is deleted";

    // A device without the identity writes none: it cannot tell the
    // person's roster from what reached it.
    ASSERT_TRUE(d->vault().become_device(as_bytes(person()), as_bytes("a delegation")));
    // By its flags this device would qualify like the first two cases. The row is missing only
    // because the writer no longer has the identity.
    Case late{"shared later", true, false, false};
    enrol(late);
    ASSERT_TRUE(write_pass());
    EXPECT_FALSE(standing("me/sharedkey/").contains(shared_key_row(late.device.address())));
    EXPECT_TRUE(standing("me/sharedkey/").at(kept).value) << "nor deletes one";
}

// ---- applying ----

TEST_F(OwnSpaceRows, ListsAreToldInTableOrderOnceAndOwnRowsAreNeverApplied) {
    // Asks for the pass on a space that is not the home; this must come back without an error. The
    // told() after it empties the change feed, so the exact list compared further down starts from
    // nothing.
    ASSERT_TRUE(on_runtime([&] { return apply_me_rows(*d, "someotherspace"); }));
    told();
    ASSERT_TRUE(me_put(*d, "me/block/", "did:dht:own", json{{"did", "x"}}));  // this device's own
    // The values are plain "x", not sealed, yet the rows are noted and their topics told: noting a
    // row does not depend on its value opening. The batch order differs on purpose from the order
    // of topics expected below, so that one cannot stand in for the other.
    from_other_device({{row("me/notice/", "n"), "x"},
                       {"me/seen/notifications", "1"},
                       {row("me/knock/", "k"), "x"},
                       {row("me/spent/", "s"), "x"},
                       {row("me/follow/", "f"), std::nullopt}});
    told();
    apply_pass();
    // Exact in content, order and number. The topics come in the order of the pass's own table and
    // not in that of the merged rows, and "waiting" is told twice because it comes up in two
    // places of that table.
    EXPECT_EQ(told(), (std::vector<std::string>{"knocks", "following", "waiting", "waiting"}));
    const RowTexts now = applied();
    EXPECT_TRUE(now.contains(row("me/spent/", "s")));
    EXPECT_TRUE(now.contains(row("me/follow/", "f")));
    EXPECT_FALSE(now.at(row("me/follow/", "f"))) << "a deletion noted as one";
    // A row that this device wrote is already in effect here. Leaving it out of the notes also
    // keeps me_applied a record of other devices' rows alone.
    EXPECT_FALSE(now.contains(row("me/block/", "did:dht:own")));
    apply_pass();
    EXPECT_TRUE(told().empty()) << "nothing new: the pass ends early";
}

TEST_F(OwnSpaceRows, NamedKeysFollowAndADeletionRemovesExactlyItsKey) {
    // "maps" never gets a row in this test. It must survive, because a key without a row is not
    // the same as a key whose row was deleted.
    ASSERT_TRUE(keys::store(d->vault(), {{"maps", keys::KeyRow{}}, {"weather", keys::KeyRow{}}}));
    const std::string fresh = row("me/apikey/", "fresh");
    // The other batch entry, the deletion of "weather", brings no name in a value, since it has
    // none. Only the row key, which depends on the name, says which key is meant.
    from_other_device({{fresh, seal(fresh, json::parse(to_compact(keys::write_me_row("fresh", keys::KeyRow{"d", {}, 1, 1, {}}))))},
                       {row("me/apikey/", "weather"), std::nullopt}});
    told();
    apply_pass();
    const auto map = key_map();
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.contains("maps") && map.contains("fresh"));
    EXPECT_EQ(told(), std::vector<std::string>{"keys"});
}

TEST_F(OwnSpaceRows, AnOldBookBecomesRowsForThoseWithoutOne) {
    // This person already has a contact row under the name "Bea", while the book merged next calls
    // the same did "B". The row has to win over the older list.
    ASSERT_TRUE(me_put(*d, "me/contact/", "did:dht:bb", json{{"did", "did:dht:bb"}, {"name", "Bea"}}));
    // The old form is a single sealed row that holds the whole list of people, where the new form
    // has one row for each.
    from_other_device({{"me/book", seal("me/book", json{{{"did", "did:dht:aa"}, {"name", "Al"}},
                                                        {{"did", "did:dht:bb"}, {"name", "B"}}})}});
    apply_pass();
    std::vector<json> contacts = me_entries(*d, "me/contact/");
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_EQ(contacts[0]["name"], "Bea") << "a person with a row is not written again";
    EXPECT_EQ(contacts[1], (json{{"did", "did:dht:aa"}, {"name", "Al"}}));
}

TEST_F(OwnSpaceRows, ASpaceRowJoinsTheSpaceAndAFailedJoinIsOfferedAgain) {
    // The door is chosen here so that the key which ends up in the joined list can be compared
    // with the one in the link.
    const auto door = hail::CapabilityKey::generate();
    const auto [theirs, link] = foreign_space(door);
    const std::string theirs_row = row("me/space/", theirs);
    const std::string notes = own("Notes", 5);
    const std::string notes_row = row("me/space/", notes);
    const auto [other, other_link] = foreign_space();
    const std::string mismatched = row("me/space/", other);
    // The name tries to climb out of the folder with "../". The checks below want the copy
    // directly under "spaces" and no dot in its folder name.
    from_other_device({{theirs_row, seal(theirs_row, space_row(theirs, link, "../Their space"))},
                       {notes_row, seal(notes_row, space_row(notes, "#" + notes + ":bad", "Notes"))},
                       {mismatched, seal(mismatched, space_row(other, link, "Wrong link"))}});
    told();
    apply_pass();
    const auto copy = replica_dir(*d, theirs);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->folder.parent_path(), profile() / "spaces");
    EXPECT_EQ(copy->folder.filename().string().find('.'), std::string::npos) << "the folder's name is made safe";
    EXPECT_EQ(copy->record.replica->role, roles::Role::viewer);
    EXPECT_EQ(joined_map(*d).value().at(theirs), hex_encode(door.bytes().view()));
    EXPECT_FALSE(replica_dir(*d, other)) << "a link to another space joins nothing";
    EXPECT_TRUE(applied().contains(theirs_row));
    // Reading the feed also empties it, so the topics are kept in a variable before being
    // searched.
    const auto told_now = told();
    EXPECT_NE(std::ranges::find(told_now, "joined"), told_now.end());

    // A join that fails leaves the row to be offered again.
    const auto [third, third_link] = foreign_space();
    const std::string third_row = row("me/space/", third);
    // A plain file where the folder "chats" belongs makes it impossible to create the copy beneath
    // it, so the join fails although the row and its link are in order.
    ASSERT_TRUE(write_whole(profile() / "chats", "not a folder"));
    json chat_row = space_row(third, third_link, "Talk");
    // The chat field is what sends the copy to "chats" instead of "spaces", so this row runs into
    // the blocked path.
    chat_row["chat"] = "c";
    from_other_device({{third_row, seal(third_row, chat_row)}});
    apply_pass();
    EXPECT_FALSE(replica_dir(*d, third));
    // A row noted in spite of the failed join would look finished to the next pass, and the space
    // would never arrive.
    EXPECT_FALSE(applied().contains(third_row));
    fs::remove(profile() / "chats");
    // Nothing new was merged in between. The row comes up again only because it was not noted.
    apply_pass();
    const auto chat_copy = replica_dir(*d, third);
    ASSERT_TRUE(chat_copy) << "tried again at the next pass";
    EXPECT_EQ(chat_copy->folder.parent_path(), profile() / "chats");
    EXPECT_EQ(chat_copy->record.chat, "c");
}

TEST_F(OwnSpaceRows, LeavingPausingAndTakingUpAgainFollowTheActs) {
    // Each round makes new addresses, so acts and copies of the first form cannot decide the
    // outcome for the second, although both rounds run in one home.
    for (const Form form : {Form::now, Form::earlier}) {
        SCOPED_TRACE(form == Form::now ? "acts written now" : "acts of an earlier build");
        const auto [gone, gone_link] = foreign_space();
        const auto [quiet, quiet_link] = foreign_space();
        const auto [back, back_link] = foreign_space();
        joined_copy("Gone", gone);
        joined_copy("Quiet", quiet);
        // Joined here at 1000 while the act says it was left at 10, so the leaving is the older
        // event and must not take this copy away. The act for "Gone" carries a time far ahead
        // instead, which puts it after the joining.
        joined_copy("Back", back, [](space::Space& r) { r.replica->joined = 1000; });
        const auto left_gone = act(form, "me/left/", gone, 2'000'000'000);
        const auto left_back = act(form, "me/left/", back, 10);
        const auto paused_quiet = act(form, "me/paused/", quiet, 1);
        from_other_device({{left_gone.key, left_gone.value},
                           {left_back.key, left_back.value},
                           {paused_quiet.key, paused_quiet.value}});
        apply_pass();
        EXPECT_FALSE(replica_dir(*d, gone)) << "left here too";
        EXPECT_TRUE(paused_copy(*d, quiet));
        EXPECT_TRUE(replica_dir(*d, back)) << "taken up here after it was left there";
        // The outdated act has to go from the home, or the space would go on counting as left for
        // each device that reads it.
        EXPECT_FALSE(row_stands(*d, home, left_back.key)) << "its act is deleted";
        EXPECT_FALSE(applied().at(left_back.key)) << "and the deletion noted";

        // A pause has no opposite act. Taking a space up again is told by deleting the pause, so
        // the applying pass must act on the deletion.
        from_other_device({{paused_quiet.key, std::nullopt}});
        apply_pass();
        EXPECT_FALSE(paused_copy(*d, quiet)) << "the deleted pause resumes it";
    }
}

TEST_F(OwnSpaceRows, AnEarlierBuildsLeftActTakesTheSpacesRowAndAJoinKeepsItsPause) {
    const std::string notes = own("Notes", 5);
    ASSERT_TRUE(write_pass());
    ASSERT_NE(opened(row("me/space/", notes)), "<none>");
    const auto [quiet, quiet_link] = foreign_space();
    const std::string quiet_row = row("me/space/", quiet);
    const auto left_notes = earlier_act(key(), "me/left/", notes, 1);
    const auto paused_quiet = earlier_act(key(), "me/paused/", quiet, 1);
    from_other_device({{left_notes.key, left_notes.value},
                       {paused_quiet.key, paused_quiet.value},
                       {quiet_row, seal(quiet_row, space_row(quiet, quiet_link, "Quiet"))}});
    // The writing pass runs before anything is applied, so it has to recognise the earlier form of
    // the act straight from the log.
    ASSERT_TRUE(write_pass());
    EXPECT_EQ(opened(row("me/space/", notes)), "<deleted>") << "left on the other device";
    // The pause arrives in the same batch as the space row, when there is no copy yet to pause.
    // The join has to look up the standing act, or the new copy would start out running.
    apply_pass();
    ASSERT_TRUE(replica_dir(*d, quiet)) << "joined from its row";
    EXPECT_TRUE(paused_copy(*d, quiet)) << "and paused, as its act says";
}

TEST_F(OwnSpaceRows, TheNextWriteOfAnEarlierBuildsActReplacesItInTheFormOfNow) {
    const auto [quiet, quiet_link] = foreign_space();
    const auto [gone, gone_link] = foreign_space();
    joined_copy("Quiet", quiet);
    joined_copy("Gone", gone);
    const auto paused_quiet = earlier_act(key(), "me/paused/", quiet, 1);
    const auto left_gone = earlier_act(key(), "me/left/", gone, 1);
    const auto paused_gone = earlier_act(key(), "me/paused/", gone, 1);
    from_other_device({{paused_quiet.key, paused_quiet.value},
                       {left_gone.key, left_gone.value},
                       {paused_gone.key, paused_gone.value}});
    // The acts standing under a prefix, each as it opens now.
    const auto acts = [&](std::string_view prefix) {
        // Deleted rows are left out, so an empty map means that no act stands. An act of the
        // earlier form shows as "<does not open>", because opened() only reads the form of now.
        std::map<std::string, std::string> out;
        for (const auto& [row_key, stood] : standing(prefix))
            if (stood.value) out[row_key] = opened(row_key);
        return out;
    };
    // Milliseconds cut down to whole seconds, so 5999 gives 5. It has to be read after the merge
    // above, which moves the clock on by a second, or the expected text would carry an older time.
    const std::uint64_t now = clock.now_ms() / 1000;
    const auto act_text = [&](const std::string& address) {
        return R"({"address":")" + address + R"(","at":)" + std::to_string(now) + "}";
    };

    on_runtime([&] {
        say_paused(*d, quiet, true);
        return 0;
    });
    // The row key is the same in both forms and only the sealed value differs, so the new act
    // replaces the old one in place. The other space's pause is untouched and therefore still does
    // not open.
    EXPECT_EQ(acts("me/paused/"), (std::map<std::string, std::string>{{paused_quiet.key, act_text(quiet)},
                                                                      {paused_gone.key, "<does not open>"}}))
        << "one act of the space, in the form of now";
    // Besides writing the act of leaving, this has to delete the pause of the same space, which
    // still stands in the earlier form.
    ASSERT_TRUE(on_runtime([&] { return say_left(*d, home, gone); }));
    EXPECT_EQ(acts("me/left/"), (std::map<std::string, std::string>{{left_gone.key, act_text(gone)}}));
    EXPECT_EQ(acts("me/paused/"), (std::map<std::string, std::string>{{paused_quiet.key, act_text(quiet)}}))
        << "leaving takes the earlier pause with it";
    on_runtime([&] {
        say_paused(*d, quiet, false);
        return 0;
    });
    EXPECT_TRUE(acts("me/paused/").empty());

    // And the earlier pause alone is deleted by a resume.
    const auto [later, later_link] = foreign_space();
    // There is no copy of this space here, and nothing was said about it in the form of now. The
    // resume must find the earlier act in the log alone.
    const auto paused_later = earlier_act(key(), "me/paused/", later, 1);
    from_other_device({{paused_later.key, paused_later.value}});
    on_runtime([&] {
        say_paused(*d, later, false);
        return 0;
    });
    EXPECT_TRUE(acts("me/paused/").empty());
}

TEST_F(OwnSpaceRows, SecretsGoOnlyIntoEmptySlotsOfTheList) {
    // Fills a slot beforehand, so that the row offering "other" for it shows whether a secret that
    // is already here gets replaced.
    ASSERT_TRUE(d->vault().put("space_key/9", as_bytes("kept")));
    struct Case {
        std::string slot;
        std::string_view secret;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"space_key/8", "new secret", "new secret"},
        {"space_key/9", "other", "kept"},
        {"seed", "not a slot", std::nullopt},
    };
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    // Every one of these is sealed properly to the person under its own row key, so the seals give
    // no reason to refuse any. Whether a secret is taken depends on the slot alone.
    for (const Case& c : cases) rows.emplace_back("me/secret/" + c.slot, to_person("me/secret/" + c.slot, c.secret));
    // Proper base64url with no seal inside: it passes the decoding and must then be dropped at the
    // opening, which leaves the slot empty.
    rows.emplace_back("me/secret/space_key/10", base64url_encode(as_bytes("not sealed")));
    from_other_device(rows);
    apply_pass();
    for (const Case& c : cases) {
        if (c.slot == "seed") continue;
        EXPECT_EQ(d->vault().get_str(c.slot), c.want) << c.slot;
    }
    EXPECT_FALSE(d->vault().get("space_key/10"));
}

TEST_F(OwnSpaceRows, SeatKeysOnlyUnderThisDevicesPrefix) {
    const auto [space_at, link] = foreign_space();
    // The row key names the device, the space and the seat in turn. The last two together give the
    // vault slot, so "s1" here ends up under seat_key_slot(space_at, "s1").
    const std::string mine = "me/seatkey/" + device_did(*d) + "/" + space_at + "/s1";
    const std::string gone = "me/seatkey/" + device_did(*d) + "/" + space_at + "/s2";
    const std::string elsewhere = "me/seatkey/" + hail::SigningKey::generate().address() + "/" + space_at + "/s3";
    const auto device = d->vault().device_key();
    // Puts a key into the slot of "s2", so that the deleted row has something to remove.
    ASSERT_TRUE(d->vault().put(seat_key_slot(space_at, "s2"), as_bytes("old")));
    auto sealed_for = [&](const std::string& k, std::string_view addr) {
        return base64url_encode(hail::delegation::seal_to(addr, as_bytes("seat bytes"), as_bytes(k)).value());
    };
    // The third row is sealed to this device too and would open here. It is the other device's
    // address in the row key that keeps it out of the vault.
    from_other_device({{mine, sealed_for(mine, device.address())},
                       {gone, std::nullopt},
                       {elsewhere, sealed_for(elsewhere, device.address())}});
    apply_pass();
    EXPECT_EQ(d->vault().get_str(seat_key_slot(space_at, "s1")), "seat bytes");
    EXPECT_FALSE(d->vault().get(seat_key_slot(space_at, "s2")));
    EXPECT_FALSE(d->vault().get(seat_key_slot(space_at, "s3")));
}

TEST_F(OwnSpaceRows, RowsThatCameBeforeTheKeyTakeEffectWhenItComesInThePass) {
    const std::string slot = "me_cap/" + home;
    // The key bytes, the row key and the sealed value are all made before the slot is emptied,
    // since row() and seal() need the key that is about to go.
    const std::string key_bytes(as_text(d->vault().get(slot)->view()));
    const auto [theirs, link] = foreign_space();
    const std::string theirs_row = row("me/space/", theirs);
    const std::string theirs_value = seal(theirs_row, space_row(theirs, link, "Theirs"));
    ASSERT_TRUE(d->vault().delete_row(slot));

    from_other_device({{theirs_row, theirs_value}});
    apply_pass();
    // Without the key the row cannot be opened, so nothing may come of it. Leaving it out of the
    // notes is what lets a later pass offer it again.
    EXPECT_FALSE(replica_dir(*d, theirs));
    EXPECT_FALSE(applied().contains(theirs_row)) << "kept for when the key comes";

    from_other_device({{"me/secret/" + slot, to_person("me/secret/" + slot, key_bytes)}});
    // The space row came with the earlier batch and only the key is new. The pass must put the
    // secret in the vault before it turns to space rows, and must then look at all rows not yet
    // noted, not just at those that have just arrived.
    apply_pass();
    EXPECT_TRUE(replica_dir(*d, theirs)) << "the key came as a secret row of this pass";
    EXPECT_TRUE(applied().contains(theirs_row));
}

// This device as a shared one: its own "me/sharedkey/" row gives it the
// own-rows key once, never over a key it holds, and the space rows that
// waited for the key take effect in the same pass.
TEST_F(OwnSpaceRows, ASharedDeviceTakesTheKeySealedToItOnce) {
    const std::string slot = me_key_slot(home);
    const SecretBytes own_key = d->vault().get(slot).value();
    const std::string own_key_text(as_text(own_key.view()));
    const std::string here = device_did(*d);
    const std::string mine = shared_key_row(here);
    const std::string elsewhere = shared_key_row(hail::SigningKey::generate().address());
    // The row key used for sealing is a parameter of its own, so a case can seal for one row and
    // store the result under another.
    const auto sealed = [](std::string_view to, std::string_view bytes, const std::string& row_key) {
        return base64url_encode(hail::delegation::seal_to(to, as_bytes(bytes), as_bytes(row_key)).value());
    };
    // Thirty-two bytes that differ from the real own-rows key, so an overwritten key would show at
    // once.
    const std::string held(32, 'h');
    struct Case {
        std::string name;
        std::string row;
        std::string value;
        std::optional<std::string> before;  // the vault's key before the pass
        std::optional<std::string> after;
    };
    // Each refused case has exactly one thing wrong. "Not a key" is sealed correctly and opens,
    // but yields 16 bytes where the keys used here have 32, so the content must be checked after
    // the seal. The last two cases share the same plaintext and differ only in whether a key is
    // already held.
    const std::vector<Case> cases = {
        {"sealed to another device", mine, sealed(hail::SigningKey::generate().address(), own_key_text, mine),
         std::nullopt, std::nullopt},
        {"another device's row", elsewhere, sealed(here, own_key_text, elsewhere), std::nullopt, std::nullopt},
        {"sealed under another row key", mine, sealed(here, own_key_text, elsewhere), std::nullopt, std::nullopt},
        {"not a key", mine, sealed(here, "sixteen bytes!!!", mine), std::nullopt, std::nullopt},
        {"not base64url", mine, "not base64url!", std::nullopt, std::nullopt},
        {"a key held here stays", mine, sealed(here, own_key_text, mine), held, held},
        {"taken", mine, sealed(here, own_key_text, mine), std::nullopt, own_key_text},
    };
    // The key's bytes as the vault holds them (they need not be UTF-8).
    const auto kept = [&]() -> std::optional<std::string> {
        const auto bytes = d->vault().get(slot);
        if (!bytes) return std::nullopt;
        return std::string(as_text(bytes->view()));
    };
    for (const Case& c : cases) {
        // Sets the slot anew for every case, so a key taken or kept in one case cannot decide the
        // next.
        if (c.before) ASSERT_TRUE(d->vault().put(slot, as_bytes(*c.before)));
        else ASSERT_TRUE(d->vault().delete_row(slot));
        from_other_device({{c.row, c.value}});
        apply_pass();
        EXPECT_EQ(kept(), c.after) << c.name;
    }

    // The last case left the real key in the vault, and row() and seal() use it here. All of this
    // must happen before the slot is emptied below.
    const auto [theirs, link] = foreign_space();
    const std::string theirs_row = row("me/space/", theirs);
    const std::string theirs_value = seal(theirs_row, space_row(theirs, link, "Theirs"));
    ASSERT_TRUE(d->vault().delete_row(slot));
    // The space row is listed ahead of the key row on purpose: the pass has to take the key first
    // whatever the order of the batch.
    from_other_device({{theirs_row, theirs_value}, {mine, sealed(here, own_key_text, mine)}});
    apply_pass();
    EXPECT_EQ(kept(), own_key_text);
    EXPECT_TRUE(replica_dir(*d, theirs)) << "the key came in this very pass";
    EXPECT_TRUE(applied().contains(theirs_row));
}

TEST_F(OwnSpaceRows, JoiningAnOwnSpaceIsRefusedAndARejoinKeepsTheCopy) {
    const std::string notes = own("Notes", 5);
    const auto refused = on_runtime([&] { return join_as(*d, link_of(notes), "Notes", std::nullopt, false, std::nullopt, {}); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "this device keeps that space; there is nothing to join");

    const auto [theirs, link] = foreign_space();
    // A name of blanks counts as no name, and the copy is called by the first eight characters of
    // its address. The true passed here comes out as the paused flag in the copy's record.
    ASSERT_TRUE(on_runtime([&] { return join_as(*d, link, "  ", std::nullopt, true, std::nullopt, {}); }));
    const auto first = replica_dir(*d, theirs).value();
    EXPECT_EQ(first.record.name, theirs.substr(0, 8));
    EXPECT_TRUE(first.record.replica->paused);
    // A second link to the same address with a new door. Joining again has to take over the new
    // key, while the folder that is already here goes on being used.
    const auto door = hail::CapabilityKey::generate();
    const std::string relink = "#" + theirs + ":" + hail::CapabilityKey::pair_fragment(door, door);
    ASSERT_TRUE(on_runtime([&] { return join_as(*d, relink, "Again", std::nullopt, false, std::nullopt, {}); }));
    EXPECT_EQ(replica_dir(*d, theirs).value().folder, first.folder) << "the copy kept here stays";
    EXPECT_EQ(joined_map(*d).value().at(theirs), hex_encode(door.bytes().view()));
}


// ---- keeper rows taken in ----

TEST_F(OwnSpaceRows, TheDisplayTakesTheStandingAvatarAndAnAvatarAloneChangesNothing) {
    // A value that differs from the merged row, so the test can see the moment at which the avatar
    // is replaced.
    ASSERT_TRUE(edit_keeper_quietly(*d, [](keeper::Keeper& k) { k.display.avatar = "oldface"; }));
    from_other_device({{"me/avatar", "newface"}});
    told();
    apply_pass();
    EXPECT_EQ(d->keeper().display.avatar, "oldface") << "an avatar alone waits for the display row";
    EXPECT_TRUE(told().empty());

    const std::uint64_t card_before = d->keeper().card_at;
    // The display row has an empty avatar of its own. The picture has to come from the standing
    // "me/avatar" row, which the earlier pass already saw without using it.
    from_other_device({{"me/display", R"({"name":"Ann","location":"","about":"","avatar":""})"}});
    apply_pass();
    EXPECT_EQ(d->keeper().display.name, "Ann");
    EXPECT_EQ(d->keeper().display.avatar, "newface");
    EXPECT_GT(d->keeper().card_at, card_before);
    // Only the display was touched, yet all five topics of the keeper are told, so listeners to
    // any of them should expect news that brings no change for them.
    EXPECT_EQ(told(), (std::vector<std::string>{"devices", "display", "defaults", "tools", "pointers"}));
}

TEST_F(OwnSpaceRows, DevicesFollowWithTheirNotesAndTheOwnSpacesOwners) {
    const std::string a = "did:dht:" + hail::SigningKey::generate().address();
    const std::string gone = "did:dht:" + hail::SigningKey::generate().address();
    // Times on a note are this device's own observations. The values 5 and 6 are set here so that
    // they can be told from the 100 and 200 that the row brings.
    keeper::Note known;
    known.first_seen = 5;
    known.last_seen = 6;
    // The device that is to go is put in all three places, devices, remote and notes, because the
    // deletion of its one row must clear each of them.
    ASSERT_TRUE(edit_keeper_quietly(*d, [&](keeper::Keeper& k) {
        k.devices.push_back(a);
        k.notes[a] = known;
        k.devices.push_back(gone);
        k.remote.push_back(gone);
        k.notes[gone] = known;
        keeper::Device old_box;
        old_box.id = "hw1";
        old_box.name = "Old box";
        k.hardware.push_back(old_box);
    }));
    const auto [theirs, link] = foreign_space();
    joined_copy("Theirs", theirs);
    const auto copy_live = raise(theirs);
    // Taken before the pass. The copy is live like the home, so a pass that refreshed the owners
    // of every live space would be caught by the comparison at the end.
    const auto copy_owners = copy_live->access->owners.read([](const auto& o) { return o; });

    keeper::Device new_box;
    new_box.id = "hw2";
    new_box.name = "New";
    // Starts from the same note and changes only the times and "mine", so a note taken over whole
    // and a note merged with care give different results: "mine" must follow the row, the times
    // must not.
    json incoming = json::parse(to_compact(known.serialize()));
    incoming["first_seen"] = 100;
    incoming["last_seen"] = 200;
    incoming["mine"] = true;
    from_other_device({{"me/device/" + a, to_compact(json{{"note", incoming}, {"remote", true}})},
                       {"me/device/" + gone, std::nullopt},
                       {"me/hardware/hw1", std::nullopt},
                       {"me/hardware/hw2", to_compact(new_box.serialize())},
                       {"me/tools", R"(["t1"])"},
                       {"me/setting/mode", std::nullopt}});
    apply_pass();
    const keeper::Keeper k = d->keeper();
    EXPECT_EQ(std::ranges::count(k.devices, gone), 0);
    EXPECT_EQ(std::ranges::count(k.remote, gone), 0);
    EXPECT_FALSE(k.notes.contains(gone));
    EXPECT_EQ(std::ranges::count(k.remote, a), 1);
    EXPECT_TRUE(k.notes.at(a).mine);
    EXPECT_EQ(k.notes.at(a).first_seen, 5u) << "this device's times stay";
    EXPECT_EQ(k.notes.at(a).last_seen, 6u);
    ASSERT_EQ(k.hardware.size(), 1u);
    EXPECT_EQ(k.hardware[0].id, "hw2");
    EXPECT_EQ(k.tools, std::vector<std::string>{"t1"});
    // The home is the person's own space, so its owners must match the new device list at once,
    // without being raised again.
    EXPECT_EQ(live->access->owners.read([](const auto& o) { return o; }), owner_dids(*d));
    EXPECT_EQ(copy_live->access->owners.read([](const auto& o) { return o; }), copy_owners)
        << "a copy of someone else's space keeps its owner";
}

TEST_F(OwnSpaceRows, StyleFilesFollowTheirRows) {
    const fs::path prefs = profile() / "prefs";
    fs::create_directories(prefs);
    ASSERT_TRUE(write_whole(prefs / "frame-prefs.css", "frame {}"));
    ASSERT_TRUE(write_whole(prefs / "os-prefs.css", "same"));
    const auto same_since = fs::last_write_time(prefs / "os-prefs.css");
    const auto same_inode = fs::status(prefs / "os-prefs.css").permissions();
    // One row for each outcome: a deletion removes the file, a value equal to the file leaves it
    // alone, and a file name outside the known ones creates nothing.
    from_other_device({{"me/prefs/frame-prefs.css", std::nullopt},
                       {"me/prefs/os-prefs.css", "same"},
                       {"me/prefs/other.css", "ignored"}});
    apply_pass();
    EXPECT_FALSE(fs::exists(prefs / "frame-prefs.css"));
    EXPECT_EQ(fs::last_write_time(prefs / "os-prefs.css"), same_since) << "equal to the row: not rewritten";
    EXPECT_EQ(fs::status(prefs / "os-prefs.css").permissions(), same_inode);
    EXPECT_FALSE(fs::exists(prefs / "other.css"));
    from_other_device({{"me/prefs/os-prefs.css", "body { color: red }"}});
    apply_pass();
    EXPECT_EQ(read_file(prefs / "os-prefs.css").value(), "body { color: red }");
    // A profile that never had the folder, as a new device: it is made.
    fs::remove_all(prefs);
    from_other_device({{"me/prefs/frame-prefs.css", "frame { margin: 0 }"}});
    apply_pass();
    EXPECT_EQ(read_file(prefs / "frame-prefs.css").value(), "frame { margin: 0 }");
}

TEST_F(OwnSpaceRows, ARemovalIsAnsweredOnce) {
    const std::string key_of_row = "me/removed/" + device_key(*d).address();
    from_other_device({{key_of_row, R"({"by":"x"})"}});
    told();
    apply_pass();
    // The keeper records the removal, and the same value goes into the answer as "acknowledged",
    // so the row tells the other devices that this one has learned of it.
    const auto removed = d->keeper().removed;
    ASSERT_TRUE(removed);
    const auto answer = json::parse(*standing(key_of_row).at(key_of_row).value);
    // The answer is written over the row that announced the removal, so the fields it came with
    // have to be carried along.
    EXPECT_EQ(answer["by"], "x");
    EXPECT_EQ(answer["acknowledged"], *removed);
    const auto topics = told();
    EXPECT_NE(std::ranges::find(topics, "me"), topics.end());
    from_other_device({{key_of_row, R"({"by":"y"})"}});
    apply_pass();
    EXPECT_EQ(json::parse(*standing(key_of_row).at(key_of_row).value)["by"], "y") << "a later removal is not answered";
}

TEST_F(OwnSpaceRows, HostileRowsTakeNothing) {
    const auto other_key = hail::CapabilityKey::generate();
    const std::string named = row("me/apikey/", "evil");
    const auto [theirs, link] = foreign_space();
    const std::string space_at = row("me/space/", theirs);
    const std::string elsewhere_row = row("me/space/", "elsewhere");
    const auto before_keys = key_map();
    // Snapshots from before the merge. Comparing whole values afterwards would also show a row
    // that was only half taken in.
    const auto before_keeper = d->keeper();
    // Each row fails at a different point: a foreign key, a seal made for another row key, an
    // address that is a number, a slot outside the list, broken JSON, an array in place of an
    // object, a device record without its fields, and a complete record whose id "j" does not
    // match its row "k".
    from_other_device({
        {named, me::seal_value(other_key, named, to_compact(keys::write_me_row("evil", {}))).value()},
        {space_at, seal(elsewhere_row, space_row(theirs, link, "Wrong row key"))},
        {row("me/space/", "x"), seal(row("me/space/", "x"), json{{"address", 7}, {"link", link}})},
        {"me/secret/seed", to_person("me/secret/seed", "not a slot")},
        {"me/display", "[1,2"},
        {"me/device/did:dht:x", "{"},
        {"me/removed/" + device_key(*d).address(), "[]"},
        {"me/hardware/h", R"({"id":"h"})"},
        {"me/hardware/k", [] {
             keeper::Device elsewhere = keeper::Device::fresh(keeper::About::this_machine());
             elsewhere.id = "j";
             return to_compact(elsewhere.serialize());
         }()},
    });
    apply_pass();
    EXPECT_EQ(key_map(), before_keys);
    EXPECT_FALSE(replica_dir(*d, theirs));
    // The vault may well hold a seed of its own, so its mere presence is no failure; only the
    // value offered by the row would be.
    EXPECT_FALSE(d->vault().get("seed") && d->vault().get_str("seed") == "not a slot");
    const keeper::Keeper after = d->keeper();
    EXPECT_EQ(after.display, before_keeper.display);
    EXPECT_EQ(after.hardware, before_keeper.hardware);
    EXPECT_FALSE(after.removed);
    EXPECT_EQ(std::ranges::count(after.devices, "did:dht:x"), 0);
}

// Seat-key rows that do not decode or open, and space rows whose links do
// not parse: the vault and the copies here stay as they were, the home gets
// no row, and only a join tried from such a link says so (and is offered
// again, as every failed join is).
TEST_F(OwnSpaceRows, UnreadableSeatKeysAndLinksTakeNothing) {
    const auto [space_at, link] = foreign_space();
    const std::string prefix = "me/seatkey/" + device_did(*d) + "/" + space_at + "/";
    const auto device = d->vault().device_key();
    const auto sealed_for = [&](const std::string& row_key, std::string_view to) {
        return base64url_encode(hail::delegation::seal_to(to, as_bytes("seat bytes"), as_bytes(row_key)).value());
    };
    struct SeatCase {
        std::string row;
        std::string value;
    };
    // In order: a good seal spoiled by a padding sign, text that is not base64url, base64url
    // without a seal, a seal made for another row key, a seal made to another device, and a row
    // key that names no seat.
    const std::vector<SeatCase> seats = {
        {prefix + "padded", sealed_for(prefix + "padded", device.address()) + "="},
        {prefix + "text", "not base64url!"},
        {prefix + "short", base64url_encode(as_bytes("no seal"))},
        {prefix + "moved", sealed_for(prefix + "elsewhere", device.address())},
        {prefix + "other", sealed_for(prefix + "other", hail::SigningKey::generate().address())},
        {"me/seatkey/" + device_did(*d) + "/" + space_at, sealed_for("me/seatkey/" + device_did(*d) + "/" + space_at,
                                                                     device.address())},
    };

    const auto [kept, kept_link] = foreign_space();
    joined_copy("Kept", kept);
    // The key that joined_copy() made up for this space. It has to survive every bad link that a
    // row offers for a copy already kept here.
    const std::string kept_key = joined_map(*d).value().at(kept);
    const auto [away, away_link] = foreign_space();
    struct LinkCase {
        std::string name;
        std::string link_of_kept;  // for the copy kept here
        std::string link_of_away;  // for a space not kept here
    };
    // The two halves come from different keys, unlike in foreign_space(). The links below that use
    // it whole are wrong only in the part before it.
    const std::string pair = hail::CapabilityKey::pair_fragment(hail::CapabilityKey::generate(),
                                                                hail::CapabilityKey::generate());
    const std::vector<LinkCase> links = {
        {"no keys", "#" + kept + ":bad", "#" + away + ":bad"},
        {"no colon", "#" + kept + pair, "#" + away + pair},
        {"not an address", "#notanaddress:" + pair, "#notanaddress:" + pair},
        {"empty", "", ""},
        {"cut short", "#" + kept + ":" + pair.substr(0, 10), "#" + away + ":" + pair.substr(0, 10)},
    };
    // Leaves out no name, so the snapshot covers the entire vault and a secret stored under an
    // unexpected slot would show as well. Hex makes the raw bytes comparable as text.
    const auto vault_rows = [&] {
        std::map<std::string, std::string> out;
        for (const auto& [name, value] : d->vault().rows_but({})) out[name] = hex_encode(value.view());
        return out;
    };
    for (const LinkCase& one : links) {
        SCOPED_TRACE(one.name);
        std::vector<std::pair<std::string, std::optional<std::string>>> rows;
        for (const SeatCase& seat : seats) rows.emplace_back(seat.row, seat.value);
        const std::string kept_row = row("me/space/", kept);
        const std::string away_row = row("me/space/", away);
        rows.emplace_back(kept_row, seal(kept_row, space_row(kept, one.link_of_kept, "Kept")));
        rows.emplace_back(away_row, seal(away_row, space_row(away, one.link_of_away, "Away")));
        from_other_device(rows);
        // Taken after the merge, so the merged rows are already counted and only what the pass
        // itself writes could make a difference.
        const auto before = standing();
        const auto vault_before = vault_rows();
        told();

        ::testing::internal::CaptureStderr();
        apply_pass();
        const std::string said = ::testing::internal::GetCapturedStderr();

        // The expected text is built from the parser's own error for the away link, so it follows
        // each case. The equally bad link for the kept copy must not add a second line, since no
        // join is tried for a space already here.
        EXPECT_EQ(said, "me: joining a space of yours: " +
                            boot::read_home_link(one.link_of_away).error().message + "\n")
            << "the one line, for the join tried";
        EXPECT_EQ(vault_rows(), vault_before) << "no seat key and no link key taken";
        EXPECT_EQ(joined_map(*d).value().at(kept), kept_key);
        EXPECT_FALSE(replica_dir(*d, away));
        EXPECT_EQ(standing().size(), before.size()) << "nothing written into the home";
        // A seat key that cannot be read is noted and thereby done with, as trying the same value
        // again would give the same result. A failed join is not noted, which is the opposite
        // rule.
        const RowTexts noted = applied();
        for (const SeatCase& seat : seats) EXPECT_TRUE(noted.contains(seat.row)) << seat.row;
        EXPECT_TRUE(noted.contains(kept_row));
        EXPECT_FALSE(noted.contains(away_row)) << "offered again at the next pass";
        EXPECT_EQ(told(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tarnwick::daemon::own_rows_spaces_test
