// The person's own rows in the home as the daemon keeps them: the home's
// own-rows key and its first writers, sealed rows written, read, pruned and
// tested, secrets taken in, keeper edits, and the writing pass's early
// ends, standing rows, write step and queue.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/things.hpp"
#include "daemon/runtime.hpp"
#include "model/space_folders.hpp"
#include "opening_fixture.hpp"
#include "store/sync_state.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::own_rows_test {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that go below the whole pass. Its helpers take snapshots of the vault, the
// spaces, the home's log and the noted rows, so that a test can compare before with after and
// prove that nothing else was made or written.
class OwnRowsTest : public testing::HomeTest {
protected:
    // Only the names are taken, so equal lists show that no entry was added or removed, not that
    // the values are the same; tests that care compare key_text() too.
    std::vector<std::string> vault_names() const {
        std::vector<std::string> out;
        for (const auto& [name, value] : d->vault().rows_but({})) out.push_back(name);
        return out;
    }
    std::vector<std::string> names_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& name : vault_names())
            if (name.starts_with(prefix)) out.push_back(name);
        return out;
    }
    std::vector<std::string> space_names() const {
        std::vector<std::string> out;
        for (const auto& [folder, record] : space::all(d->dir(), d->env())) out.push_back(record.name);
        return out;
    }
    // Every op of the home's log file, in log order.
    std::vector<store::Op> home_ops(const std::string& home) {
        // Reads the log file itself rather than the standing rows, so replaced values and
        // deletions are still there and the number of ops shows how often something was written. A
        // home that is not found fails the test and yields an empty list.
        const auto kept = space_any(*d, home);
        EXPECT_TRUE(kept);
        return kept ? ops_in(kept->folder / "_meta" / "space.jsonl") : std::vector<store::Op>{};
    }
    // Rows written by another device of the person, merged into the live home.
    void from_other_device(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
        // An empty value makes a deletion. The ops are gathered first and merged as one batch, and
        // as they carry another device's name, the home sees them as rows that are not its own.
        auto other = store::Store::open(temp() / "other.jsonl", "otherdevice", clock);
        ASSERT_TRUE(other);
        std::vector<store::Op> ops;
        for (const auto& [key, value] : rows) {
            auto op = other->put("owner:" + d->user_did(), key, value);
            ASSERT_TRUE(op);
            ops.push_back(*op);
        }
        auto store = live->shelf(door::Shelf{door::Shelf::Rows{}});
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->lock()->merge_checked(ops, [](const store::Op&) { return true; }));
    }
    RowTexts applied() { return d->own_rows().me_applied.with([](const RowTexts& m) { return m; }); }
    // Keys are compared as hex text, which also reads well in a failure message. The key has to
    // exist: the lookup is dereferenced unchecked.
    std::string key_text(const std::string& home) { return hex_encode(me_key(*d, home)->bytes().view()); }
};

// ---- the home's own-rows key ----

TEST_F(OwnRowsTest, AFreshProfilesFirstPutMakesTheHomeItsKeysAndTheRowOnce) {
    EXPECT_TRUE(space_names().empty());
    // Nothing was set up before this call: the one put has to make the home, its record key, its
    // own-rows key and the row.
    ASSERT_TRUE(me_put(*d, "me/bookmark/", "b1", json{{"id", "b1"}, {"at", 3}}));
    ASSERT_EQ(space_names(), std::vector<std::string>{"Home"});
    const auto home = home_address(*d);
    ASSERT_TRUE(home);
    EXPECT_EQ(names_starting("record_cap/"), std::vector<std::string>{"record_cap/" + *home});
    EXPECT_EQ(names_starting("me_cap/"), std::vector<std::string>{"me_cap/" + *home});
    const auto key = me_key(*d, *home);
    const auto record_key = record_cap_for(*d, *home);
    ASSERT_TRUE(key && record_key);
    EXPECT_NE(hex_encode(key->bytes().view()), hex_encode(record_key->bytes().view())) << "a key of its own";

    const auto ops = home_ops(*home);
    const auto published = std::find_if(ops.begin(), ops.end(), [](const store::Op& op) { return op.key == "publish/record"; });
    ASSERT_NE(published, ops.end());
    // The published record must not carry the own-rows key in its text form, or whoever reads the
    // record could open these rows.
    EXPECT_EQ(published->value->find(key->to_fragment()), std::string::npos);
    // The id is not readable in the log, so the row can only be found by deriving its key again.
    const std::string row = me::sealed_row("me/bookmark/", *key, "b1");
    const auto written = std::find_if(ops.begin(), ops.end(), [&](const store::Op& op) { return op.key == row; });
    ASSERT_NE(written, ops.end());
    // Compact text comes out with sorted members, so "at" stands before "id" although it was given
    // second.
    EXPECT_EQ(to_compact(*me::open_value(*key, row, *written->value)), R"({"at":3,"id":"b1"})");
    EXPECT_FALSE(me::open_value(*record_key, row, *written->value)) << "never the record key";

    // Names and key bytes are both kept: equal names alone would not reveal a key that was
    // replaced under the same entry.
    const auto names = vault_names();
    const std::string kept = key_text(*home);
    ASSERT_TRUE(me_put(*d, "me/bookmark/", "b2", json{{"id", "b2"}}));
    EXPECT_EQ(vault_names(), names) << "nothing made the second time";
    EXPECT_EQ(key_text(*home), kept);
    EXPECT_EQ(space_names(), std::vector<std::string>{"Home"});
}

// Eight threads race to be the first writer on a profile without a home. Making the home and its
// keys must happen once, and the others must use what the first one made.
TEST_F(OwnRowsTest, EightFirstWritersMakeOneHomeAndOneOfEachKey) {
    std::vector<std::thread> writers;
    // Sized before the threads start, so each thread writes to an element of its own and the
    // vector never moves. The joins come before the results are read.
    std::vector<Result<void>> done(8);
    for (std::size_t i = 0; i < 8; ++i)
        writers.emplace_back([&, i] { done[i] = me_put(*d, "me/mail/", "m" + std::to_string(i), json{{"id", i}}); });
    for (auto& writer : writers) writer.join();
    for (const auto& one : done) EXPECT_TRUE(one) << (one ? "" : one.error().message);
    EXPECT_EQ(space_names(), std::vector<std::string>{"Home"});
    EXPECT_EQ(names_starting("record_cap/").size(), 1u);
    EXPECT_EQ(names_starting("me_cap/").size(), 1u);
    // me_entries leaves out what does not open, so a count of eight shows that no writer sealed
    // its row with a key that another one then replaced.
    EXPECT_EQ(me_entries(*d, "me/mail/").size(), 8u) << "every row opens under the one key";
}

TEST_F(OwnRowsTest, AHomeElsewhereWithoutItsKeyMakesNothing) {
    // An address derived from this profile's seed, but with no space folder behind it: the vault
    // names a home that this computer does not hold.
    const std::string elsewhere = d->vault().seed()->frame_key(77).address();
    ASSERT_TRUE(d->vault().put("home", as_bytes(elsewhere)));
    const auto names = vault_names();
    const auto put = me_put(*d, "me/contact/", "did:dht:x", json{{"did", "did:dht:x"}});
    ASSERT_FALSE(put);
    // A key made here would differ from the one the home's other device uses, so the put has to
    // fail rather than make one. The lists compared below show that neither a space nor a vault
    // entry was left behind.
    EXPECT_EQ(put.error().message, "home's key is not here yet");
    EXPECT_TRUE(space_names().empty());
    EXPECT_EQ(vault_names(), names);
    // Nor does the writing pass's lookup mint one: the home is not kept here.
    const auto for_pass = me_key_for_pass(*d, elsewhere);
    // Two layers: the lookup itself succeeds, and the optional inside is empty. No key yet is a
    // normal state for the pass, not an error.
    ASSERT_TRUE(for_pass);
    EXPECT_FALSE(for_pass->has_value());
    EXPECT_EQ(vault_names(), names);

    // Once the key arrived from the home's device, it is used as it is.
    const hail::CapabilityKey arrived = hail::CapabilityKey::generate();
    // The key arrives as a plain vault entry under the home's address. From then on writers use
    // those very bytes, still without making a space.
    ASSERT_TRUE(d->vault().put("me_cap/" + elsewhere, arrived.bytes().view()));
    const auto given = home_key_to_write(*d);
    ASSERT_TRUE(given);
    EXPECT_EQ(hex_encode(given->bytes().view()), hex_encode(arrived.bytes().view()));
    EXPECT_TRUE(space_names().empty());
}

TEST_F(OwnRowsTest, ARecordKeyLostFromTheVaultComesBackFromItsRowAndTheOwnKeyStays) {
    const std::string home = live_home();
    const auto record_key = record_cap_for(*d, home);
    ASSERT_TRUE(record_key);
    const std::string kept = key_text(home);
    // Only the record key is taken away. The next call for the key to write with must bring the
    // same record key back from the home's rows, and must not make a new own-rows key, under which
    // the older rows would no longer open.
    ASSERT_TRUE(d->vault().delete_row("record_cap/" + home));
    ASSERT_TRUE(home_key_to_write(*d));
    ASSERT_TRUE(record_cap_for(*d, home));
    EXPECT_EQ(hex_encode(record_cap_for(*d, home)->bytes().view()), hex_encode(record_key->bytes().view()));
    EXPECT_EQ(key_text(home), kept);
}

// ---- sealed rows read back ----

TEST_F(OwnRowsTest, RowsComeOldestChangeFirstOnceEachAndWithoutWhatDoesNotOpen) {
    const std::string home = live_home();
    const auto key = *me_key(*d, home);
    // The later writes decide the order: b is written, then a, then "gone" is written and deleted,
    // then b again. By last change that leaves a first and b with its new value second, and "gone"
    // not at all.
    ASSERT_TRUE(me_put(*d, "me/book/", "b", json{{"n", "b"}}));
    ASSERT_TRUE(me_put(*d, "me/book/", "a", json{{"n", "a"}}));
    ASSERT_TRUE(me_put(*d, "me/book/", "gone", json{{"n", "gone"}}));
    ASSERT_TRUE(me_put(*d, "me/book/", "gone", std::nullopt));
    ASSERT_TRUE(me_put(*d, "me/book/", "b", json{{"n", "b2"}}));
    // This prefix begins with the same letters as "me/book/" but differs at the slash, so its row
    // must not turn up among the books.
    ASSERT_TRUE(me_put(*d, "me/bookmark/", "elsewhere", json{{"n", "x"}}));

    // Hostile rows under the prefix are absent, and nothing is said of them.
    const std::string row = me::sealed_row("me/book/", key, "h");
    // A well-formed sealed value to make the bad ones from. The digits added to the row key below
    // give each bad row a key of its own, so none replaces another.
    const std::string sealed = *me::seal_value(key, row, R"({"n":"h"})");
    std::string padded = sealed;
    while (padded.size() % 4 != 0) padded += '=';
    // Rows 4 and 6 are sealed for the very key they stand under, so there the fault lies only in
    // the text, which is not JSON, or in the sealing key, which is another one. Row 5 is twenty
    // bytes that were never sealed.
    const std::vector<std::pair<std::string, std::string>> hostile{
        {row + "1", padded},
        {row + "2", base64_encode(*base64url_decode(sealed))},
        {row + "3", sealed},  // moved away from its row key
        {row + "4", base64url_encode(*key.seal(as_bytes("not json"), as_bytes(row + "4")))},
        {row + "5", base64url_encode(Bytes(20, 1))},
        {row + "6", *me::seal_value(hail::CapabilityKey::generate(), row + "6", R"({"n":"h"})")},
    };
    // Written past me_put, which would seal the value and derive the key itself; this way the text
    // lands in the log as it is.
    for (const auto& [k, v] : hostile) ASSERT_TRUE(write_row_as(*d, home, k, v, std::nullopt));

    ::testing::internal::CaptureStderr();
    const auto rows = me_rows(*d, "me/book/");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> seen;
    for (const auto& one : rows) seen.push_back(to_compact(one.value));
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":"a"})", R"({"n":"b2"})"}));
    // Checked before the indexing below. The key handed out with a value is the derived row key,
    // not the id.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].key, me::sealed_row("me/book/", key, "a"));
    std::vector<std::string> entries;
    // me_entries has to give the same values in the same order as me_rows, only without the keys.
    for (const auto& one : me_entries(*d, "me/book/")) entries.push_back(to_compact(one));
    EXPECT_EQ(entries, seen);

    // Written B then A, or A then B: read back in that order whichever key
    // sorts first.
    for (const auto& [prefix, order] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"me/one/", {"B", "A"}}, {"me/two/", {"A", "B"}}}) {
        // The value is the id itself, so the order read back can be compared directly with the
        // order of writing.
        for (const auto& id : order) ASSERT_TRUE(me_put(*d, prefix, id, json(id)));
        std::vector<std::string> got;
        for (const auto& one : me_entries(*d, prefix)) got.push_back(one.get<std::string>());
        EXPECT_EQ(got, order) << prefix;
    }
}

// Takes the reader through what it needs, one thing at a time: first no home is named, then a home
// and its key are there but no log. Each time the answer is an empty list rather than an error.
TEST_F(OwnRowsTest, NothingIsReadWithoutAHomeItsKeyOrItsLog) {
    EXPECT_TRUE(me_rows(*d, "me/").empty()) << "no home";
    const std::string elsewhere = d->vault().seed()->frame_key(78).address();
    ASSERT_TRUE(d->vault().put("home", as_bytes(elsewhere)));
    ASSERT_TRUE(d->vault().put("me_cap/" + elsewhere, hail::CapabilityKey::generate().bytes().view()));
    EXPECT_TRUE(me_rows(*d, "me/").empty()) << "the key, but neither the home's folder nor a copy";
    EXPECT_FALSE(row_stands(*d, elsewhere, "me/x"));
    EXPECT_TRUE(space_names().empty()) << "readers make nothing";
}

TEST_F(OwnRowsTest, PruneRemovesOldItemsUnderTheKeysTheyStandUnder) {
    const std::string home = live_home();
    const auto key = *me_key(*d, home);
    // The id and the member inside the value are set apart on purpose, so that an item can stand
    // under a key its own content would not lead to.
    struct Item {
        const char* id;  // the id the row key was made from
        json value;
        bool removed;
    };
    // Read with the call below, age 50 at time 200: 150 + 50 = 200 is reached, so "edge" goes,
    // while 151 + 50 = 201 is not, so "young" stays. A time that is absent, negative or not a
    // number counts as old. Without a text in "from" the item stays, however old it is.
    const std::vector<Item> items{
        {"old", json{{"from", "old"}, {"at", 100}}, true},
        {"edge", json{{"from", "edge"}, {"at", 150}}, true},  // at + age == now
        {"young", json{{"from", "young"}, {"at", 151}}, false},
        {"no_at", json{{"from", "no_at"}}, true},
        {"negative_at", json{{"from", "negative_at"}, {"at", -5}}, true},
        {"text_at", json{{"from", "text_at"}, {"at", "9"}}, true},
        {"no_member", json{{"at", 1}}, false},
        {"member_not_text", json{{"from", 7}, {"at", 1}}, false},
        {"disagrees", json{{"from", "someone else"}, {"at", 1}}, true},
    };
    for (const Item& item : items) ASSERT_TRUE(me_put(*d, "me/knock/", item.id, item.value));
    const std::size_t before = home_ops(home).size();
    // Six items go: old, edge, no_at, negative_at, text_at and disagrees. The last one shows that
    // the deletion uses the key the row stands under; a key derived from "someone else" would have
    // left it in place.
    EXPECT_EQ(me_prune(*d, "me/knock/", "from", 50, 200), 6u);
    EXPECT_EQ(home_ops(home).size(), before + 6) << "one deletion per removed item, none of a missing key";
    for (const Item& item : items)
        EXPECT_EQ(row_stands(*d, home, me::sealed_row("me/knock/", key, item.id)), !item.removed) << item.id;
    EXPECT_EQ(me_prune(*d, "me/knock/", "from", 50, 200), 0u) << "nothing left to remove";

    ASSERT_TRUE(me_put(*d, "me/seen/", "s", json{{"id", "s"}, {"at", 200}}));
    // With age 0 an item goes once its time is reached: 200 is still ahead of 199, and at 200 it
    // is due.
    EXPECT_EQ(me_prune(*d, "me/seen/", "id", 0, 199), 0u) << "at in the future stays with age 0";
    EXPECT_EQ(me_prune(*d, "me/seen/", "id", 0, 200), 1u);
}

TEST_F(OwnRowsTest, ARowStandsOnlyUnderItsExactKeyWithAValue) {
    const std::string home = live_home();
    // "abc" stands beside the longer "abcdef", so a lookup by prefix finds more than one row and
    // has to pick the exact key. "abcd" is the reverse: only the longer key matches the prefix.
    ASSERT_TRUE(write_row_as(*d, home, "me/left/abc", "v", std::nullopt));
    ASSERT_TRUE(write_row_as(*d, home, "me/left/abcdef", "v", std::nullopt));
    ASSERT_TRUE(write_row_as(*d, home, "me/left/xyzzy", "v", std::nullopt));
    ASSERT_TRUE(write_row_as(*d, home, "me/left/xyzzy", std::nullopt, std::nullopt));
    EXPECT_TRUE(row_stands(*d, home, "me/left/abc"));
    EXPECT_FALSE(row_stands(*d, home, "me/left/abcd")) << "only a longer key";
    EXPECT_FALSE(row_stands(*d, home, "me/left/xyzzy")) << "deleted";
    EXPECT_FALSE(row_stands(*d, home, "me/left/none"));
}

TEST_F(OwnRowsTest, OwnRowsOfPeopleAndInvitationsMakeAProfileSomeones) {
    // Called only for its effect. The check that follows shows that a home with its keys does not
    // by itself make the profile someone's.
    live_home();
    EXPECT_TRUE(is_blank(*d));
    // Each row is deleted again before the next prefix is tried, so every family has to turn the
    // answer on its own.
    for (const std::string prefix : {"me/contact/", "me/follow/", "me/asked/", "me/outbox/", "me/invite/"}) {
        ASSERT_TRUE(me_put(*d, prefix, "x", json{{"id", "x"}}));
        EXPECT_FALSE(is_blank(*d)) << prefix;
        ASSERT_TRUE(me_put(*d, prefix, "x", std::nullopt));
        EXPECT_TRUE(is_blank(*d)) << prefix << " deleted";
    }
    ASSERT_TRUE(me_put(*d, "me/seen/", "x", json{{"id", "x"}}));
    EXPECT_TRUE(is_blank(*d)) << "a row of no one";
}

// ---- secrets ----

TEST_F(OwnRowsTest, ASpaceKeySecretKeepsItsRecordKeyToo) {
    const auto identity = identity_key(*d);
    ASSERT_TRUE(identity);
    // Seals a secret to this person's identity and binds it to the row name given, which lets the
    // cases below store a value under a name it was not sealed for.
    const auto sealed_for = [&](const std::string& row, const Bytes& secret) {
        return base64url_encode(*hail::delegation::seal_to(identity->address(), secret, as_bytes(row)));
    };
    const Bytes seed(32, 9);
    const std::string row = "me/secret/space_key/31";
    // The second vault entry is named after the address of the signing key that the 32 bytes make,
    // so the test derives that address itself.
    const std::string derived = "record_key/" + hail::SigningKey(std::span<const std::uint8_t, 32>(seed.data(), 32)).address();
    {
        // take_secret works on the vault directly, so the caller holds the vault lock around it;
        // the block lets go of the lock before the checks.
        std::lock_guard lock(d->vault_lock());
        const auto taken = take_secret(d->vault(), *identity, row, sealed_for(row, seed));
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->size(), 32u);
    }
    EXPECT_TRUE(d->vault().get("space_key/31"));
    EXPECT_TRUE(d->vault().get(derived));

    const auto names = vault_names();
    // One byte short of a signing key seed. The secret is still kept, but no address can be
    // derived, so no record key entry comes with it.
    const Bytes short_seed(31, 9);
    {
        std::lock_guard lock(d->vault_lock());
        EXPECT_TRUE(take_secret(d->vault(), *identity, "me/secret/space_key/32", sealed_for("me/secret/space_key/32", short_seed)));
        EXPECT_FALSE(take_secret(d->vault(), *identity, "me/secret/space_key/33", sealed_for("me/secret/space_key/34", seed)))
            << "sealed for another row";
        // Sealed for exactly the name it is given with, so only the name itself, which lacks the
        // "secret/" part, can be the reason for the refusal.
        EXPECT_FALSE(take_secret(d->vault(), *identity, "me/space_key/35", sealed_for("me/space_key/35", seed)))
            << "not a secret row";
    }
    auto grown = names;
    // Of the three calls just one adds an entry. The list is sorted again because the comparison
    // goes by position.
    grown.push_back("space_key/32");
    std::sort(grown.begin(), grown.end());
    EXPECT_EQ(vault_names(), grown) << "31 bytes: the secret alone";
}

TEST_F(OwnRowsTest, ASpaceKeyIsTakenFromTheHomesSealedCopyRatherThanMadeAgain) {
    const std::string home = live_home();
    const auto identity = identity_key(*d);
    ASSERT_TRUE(identity);
    // A freshly generated key, so space_key can return this address only by opening the row in the
    // home, not by deriving or making a key for number 12.
    const hail::SigningKey kept = hail::SigningKey::generate();
    const std::string row = "me/secret/space_key/12";
    const auto sealed = hail::delegation::seal_to(identity->address(), kept.secret().view(), as_bytes(row));
    ASSERT_TRUE(write_row_as(*d, home, row, base64url_encode(*sealed), std::nullopt));
    const auto key = space_key(*d, 12);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->address(), kept.address());
    // The key taken in this way leaves its record key entry behind as well, as in the test before.
    EXPECT_TRUE(d->vault().get("record_key/" + kept.address()));
}

// ---- keeper access ----

TEST_F(OwnRowsTest, AKeeperEditTellsTheOtherDevicesOnlyOnceSaved) {
    // One thread for tasks and one for blocking work. The single blocking thread gives an order to
    // rely on: what is queued there later runs later.
    Runtime one(1, 1);
    // Runs an edit on the runtime, and waits until what it started is done.
    const auto edit = [&](const std::string& name) {
        // The promise is kept by a task queued behind whatever the edit started, so when get()
        // returns, any telling of the other devices has already been counted.
        std::promise<Result<void>> done;
        one.post([&] {
            auto saved = edit_keeper(*d, [&](keeper::Keeper& k) { k.display.name = name; });
            // After the telling, on the one blocking thread it runs on.
            Runtime::current()->blocking([&, saved] { done.set_value(saved); });
        });
        return done.get_future().get();
    };
    // The number of passes begun serves as the sign that the other devices were told. Passes
    // change it on other threads, so it is read under the queue's mutex.
    const auto begun = [&] {
        std::lock_guard lock(d->own_rows().passes.mutex);
        return d->own_rows().passes.begun;
    };
    // A folder with something in it stands where the keeper file belongs, so the save cannot put
    // its file there and fails.
    fs::create_directories(d->dir() / "person.json" / "in the way");
    const auto failed = edit("Ann");
    EXPECT_FALSE(failed);
    EXPECT_EQ(d->keeper().display.name, "") << "memory stays as the disk";
    EXPECT_EQ(begun(), 0u) << "nobody told";

    fs::remove_all(d->dir() / "person.json");
    ASSERT_TRUE(edit("Bo"));
    EXPECT_EQ(d->keeper().display.name, "Bo");
    // Loads from the disk again, so the check covers the saved file and not just the daemon's
    // memory.
    EXPECT_EQ(keeper::Keeper::load(d->dir()).display.name, "Bo");
    EXPECT_EQ(begun(), 1u);

    // Saves like the other edit but starts no pass, so the count stays at 1.
    ASSERT_TRUE(edit_keeper_quietly(*d, [](keeper::Keeper& k) { k.display.name = "Cy"; }));
    EXPECT_EQ(keeper::Keeper::load(d->dir()).display.name, "Cy");
    EXPECT_EQ(begun(), 1u) << "the quiet edit tells nobody";
}

// ---- the writing pass ----

TEST_F(OwnRowsTest, EachEarlyEndLeavesWithoutTakingTheLock) {
    // With the lock held here, a pass that got past its early ends would wait.
    const auto held = d->own_rows().me_lock.lock_blocking();
    // Each step clears the reason the one before had for ending early: first there is no home,
    // then a home that is not live, then a live home on a computer marked as removed. A step that
    // went too far would hang here instead of failing.
    EXPECT_TRUE(sync_me_rows(*d)) << "no home";

    const std::string home = own("Home", 4, [](space::Space& r) { r.home = true; });
    EXPECT_TRUE(sync_me_rows(*d)) << "the home is not live";

    live = raise(home);
    ASSERT_TRUE(d->change_keeper([](keeper::Keeper& k) { k.removed = 5; }));
    EXPECT_TRUE(sync_me_rows(*d)) << "this computer was removed";
    // None of the three passes noted a row as written.
    EXPECT_TRUE(applied().empty());
}

TEST_F(OwnRowsTest, ACopyOfTheHomeThatNeverSyncedIsNotWritten) {
    const std::string home = d->vault().seed()->frame_key(60).address();
    copy("Home", home, [](space::Space& r) { r.home = true; });
    ASSERT_TRUE(d->vault().put("home", as_bytes(home)));
    live = raise(home);
    {
        // The block ends the hold, so the lock is free again for the second half of the test.
        const auto held = d->own_rows().me_lock.lock_blocking();
        EXPECT_TRUE(sync_me_rows(*d)) << "never synced: no wait for the lock";
    }
    // Setting synced_at on the copy's saved state is the only change between the halves, so it
    // alone lets the next pass go on to the lock.
    store::sync::State state = store::sync::State::load(folder_of("Home"), d->env());
    state.synced_at = 1;
    ASSERT_TRUE(state.save(folder_of("Home"), d->env()));
    // Held in an optional so that it can be released in the middle of the test.
    std::optional<AsyncMutex::Guard> held = d->own_rows().me_lock.lock_blocking();
    // Needs a thread of its own: with the default policy the call could be deferred, and wait_for
    // would then report deferred rather than timeout.
    auto pass = std::async(std::launch::async, [&] { return sync_me_rows(*d); });
    EXPECT_EQ(pass.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "it waits for the lock";
    // Must come before get(); the pass needs this lock, so the two would otherwise wait for each
    // other forever.
    held.reset();
    EXPECT_TRUE(pass.get());
}

TEST_F(OwnRowsTest, StandingRowsTellOwnFromUnappliedOnes) {
    const std::string home = live_home();
    ASSERT_TRUE(write_row_as(*d, home, "me/tools", "[]", std::nullopt));
    // Three rows of another device: one not noted here at all, and two whose notes are set below
    // to match. Only the first may count as unapplied.
    from_other_device({{"me/display", R"({"name":"A"})"}, {"me/defaults", std::nullopt}, {"me/pointers", "{}"}});
    d->own_rows().me_applied.with([](RowTexts& m) {
        m["me/pointers"] = "{}";          // taken in already
        m["me/defaults"] = std::nullopt;  // two deletions are equal
    });
    const PassRows rows = standing_rows(*d, home);
    EXPECT_EQ(rows.unapplied, (std::set<std::string, std::less<>>{"me/display"}));
    // Own rows are the ones this device wrote last. Deletions stay in existing_map with an empty
    // value, so the write step can tell "deleted" from "never there".
    EXPECT_TRUE(rows.own.contains("me/tools"));
    EXPECT_FALSE(rows.own.contains("me/display"));
    EXPECT_EQ(rows.existing_map.at("me/defaults"), std::nullopt);
    EXPECT_EQ(rows.existing_map.at("me/tools"), "[]");
    EXPECT_TRUE(rows.wanted.empty());

    d->own_rows().me_applied.with([](RowTexts& m) { m["me/pointers"] = std::nullopt; });
    // The row's text has not changed, only the note about it. What counts is whether the two
    // differ, and a note of a deletion does not cover a standing value.
    EXPECT_TRUE(standing_rows(*d, home).unapplied.contains("me/pointers")) << "a value against a deletion";
}

// Collects wishes of each kind in one step and then counts the ops, so a needless write shows up
// as well as one that is absent.
TEST_F(OwnRowsTest, TheWriteStepWritesOnlyWhatChangedAndNeverAnUnappliedRow) {
    const std::string home = live_home();
    ASSERT_TRUE(write_row_as(*d, home, "me/tools", "[]", std::nullopt));
    ASSERT_TRUE(write_row_as(*d, home, "me/gone", std::nullopt, std::nullopt));
    from_other_device({{"me/display", R"({"name":"A"})"}, {"me/hardware/x", "{}"}});

    PassRows rows = standing_rows(*d, home);
    rows.want("me/tools", "[]");                  // same text
    rows.want("me/gone", std::nullopt);           // a deletion where one stands
    rows.want("me/never", std::nullopt);          // a deletion where nothing stands
    rows.want("me/display", R"({"name":"B"})");  // another device's, not taken in
    rows.want("me/hardware/x", std::nullopt);     // the same, deleted
    rows.want("me/defaults", "{}");               // new
    rows.want("me/tools", R"(["x"])");            // a later entry replaces one before
    // Counted after the setup rows and the merged ones, so the difference comes from write_wanted
    // alone.
    const std::size_t before = home_ops(home).size();
    ASSERT_TRUE(write_wanted(*d, home, rows));
    const auto ops = home_ops(home);
    // Two of the six wanted keys lead to a write: me/defaults is new and me/tools changed from []
    // to ["x"]. The two deletions have nothing to delete, and the other device's two rows are left
    // alone.
    ASSERT_EQ(ops.size(), before + 2);
    EXPECT_EQ(ops[before].key, "me/defaults") << "in key order";
    EXPECT_EQ(ops[before + 1].key, "me/tools");
    EXPECT_EQ(*ops[before + 1].value, R"(["x"])");
    // Only rows really written are noted. A note for me/display would make the other device's
    // value pass for one already taken in.
    EXPECT_EQ(applied(), (RowTexts{{"me/defaults", "{}"}, {"me/tools", R"(["x"])"}}));

    // Again with nothing changed: nothing written, nothing noted.
    PassRows again = standing_rows(*d, home);
    again.want("me/tools", R"(["x"])");
    again.want("me/defaults", "{}");
    ASSERT_TRUE(write_wanted(*d, home, again));
    // Neither the log nor the notes grow when the wanted texts already stand.
    EXPECT_EQ(home_ops(home).size(), before + 2);
    EXPECT_EQ(applied().size(), 2u);

    // Once the other device's row is taken in, this device's value goes out.
    d->own_rows().me_applied.with([](RowTexts& m) { m["me/display"] = R"({"name":"A"})"; });
    PassRows later = standing_rows(*d, home);
    later.want("me/display", R"({"name":"B"})");
    ASSERT_TRUE(write_wanted(*d, home, later));
    // The same wish that was held back before is now the last op of the log, because the note
    // matches the row it replaces.
    EXPECT_EQ(*home_ops(home).back().value, R"({"name":"B"})");
}

TEST_F(OwnRowsTest, AFailedWriteStopsTheStepWithEarlierRowsNoted) {
    const std::string home = live_home();
    PassRows rows = standing_rows(*d, home);
    rows.want("me/a", "1");
    rows.want("me/b", "2");
    // Rows go out in key order, so this one fails after me/a and me/b were written and before me/d
    // is tried. The notes must match that point exactly: noting the rest would claim writes that
    // never happened.
    rows.want("me/c", std::string(70'000, 'x'));  // larger than a row may be
    rows.want("me/d", "4");
    const auto written = write_wanted(*d, home, rows);
    ASSERT_FALSE(written);
    EXPECT_EQ(applied(), (RowTexts{{"me/a", "1"}, {"me/b", "2"}}));
    EXPECT_FALSE(row_stands(*d, home, "me/d"));
}

TEST_F(OwnRowsTest, TheFamilyRuleDeletesWhatNoLongerBelongs) {
    const std::string home = live_home();
    ASSERT_TRUE(write_row_as(*d, home, "me/device/a", "1", std::nullopt));
    ASSERT_TRUE(write_row_as(*d, home, "me/device/b", "2", std::nullopt));
    ASSERT_TRUE(write_row_as(*d, home, "me/device/c", std::nullopt, std::nullopt));
    // Shares its letters with the family but lacks the slash, so the family rule must not delete
    // it.
    ASSERT_TRUE(write_row_as(*d, home, "me/devices", "[]", std::nullopt));
    PassRows rows = standing_rows(*d, home);
    rows.want_family("me/device/", {{"me/device/a", "1"}, {"me/device/n", "3"}});
    // a is wanted as it stands, and the write step will skip it as unchanged. b stands but is not
    // in the new family, so it becomes a deletion. c is deleted already and is not asked for
    // again, and n is new.
    EXPECT_EQ(rows.wanted, (RowTexts{{"me/device/a", "1"}, {"me/device/b", std::nullopt}, {"me/device/n", "3"}}));
}

TEST_F(OwnRowsTest, StartsWhileOneWaitsJoinIt) {
    live_home();
    PassQueue& queue = d->own_rows().passes;
    // Waits for a state of the queue instead of a span of time. The condition is read under the
    // queue's mutex, which is let go before yielding so that the passes can move on.
    const auto until = [&](const std::function<bool()>& done) {
        while (true) {
            {
                std::lock_guard lock(queue.mutex);
                if (done()) return;
            }
            std::this_thread::yield();
        }
    };
    // Holding the pass lock keeps the first pass running but unable to finish, so the later starts
    // are sure to meet a running one.
    std::optional<AsyncMutex::Guard> held = d->own_rows().me_lock.lock_blocking();
    auto first = std::async(std::launch::async, [&] { return sync_me_rows(*d); });
    // Awaited before the second start, so that the second becomes the waiting turn and not the
    // running one.
    until([&] { return queue.running; });
    auto second = std::async(std::launch::async, [&] { return sync_me_rows(*d); });
    until([&] { return queue.waiting != nullptr; });
    std::vector<std::future<Result<void>>> joiners;
    // All three must have joined before the lock is released. One that came later could find no
    // turn waiting and begin a pass of its own, which would spoil the count of two.
    for (int i = 0; i < 3; ++i) joiners.push_back(std::async(std::launch::async, [&] { return sync_me_rows(*d); }));
    // The one waiting turn, and one hold of it per joiner.
    until([&] { return queue.waiting && queue.waiting.use_count() == 2 + 3; });
    tell_my_devices(*d);  // joins too: starts nothing
    // Lets the first pass end, then the waiting one runs, and its result answers the second caller
    // and the three joiners alike.
    held.reset();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    for (auto& joiner : joiners) EXPECT_TRUE(joiner.get());
    std::lock_guard lock(queue.mutex);
    // Six starts, two passes: the first and the one that waited. Both slots of the queue must be
    // empty afterwards, or the next start would join a turn that never comes.
    EXPECT_EQ(queue.begun, 2u);
    EXPECT_FALSE(queue.running);
    EXPECT_FALSE(queue.waiting);
}

}  // namespace
}  // namespace tarnwick::daemon::own_rows_test
