// Removing a device: the order of its steps and where a failure stops it,
// the rows it leaves in the home, their listing and their dismissal.

#include "daemon/devices/removal.hpp"

#include <gtest/gtest.h>

#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/rows/row_writes.hpp"
#include "model/keeper.hpp"
#include "opening_fixture.hpp"
#include "store/store.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::removal_test {
namespace {

// `device` is the id of the hardware record the note belongs to, `daemon` decides whether a
// removal tells that identity, and `mine` is passed along in the telling.
keeper::Note note_on(const std::string& device, bool daemon, bool mine) {
    keeper::Note note;
    note.device = device;
    note.about.daemon = daemon;
    note.mine = mine;
    return note;
}

// The id is part of the name, so a test can see from the name which record was picked or written.
keeper::Device record_of(const std::string& id) {
    keeper::Device record;
    record.id = id;
    record.name = "Attic " + id;
    record.kind = "desktop";
    record.os = "Linux";
    return record;
}

TEST(RemovalPlan, RefusesOwnAndUnknownRecordsAndCollectsNotesInDidOrder) {
    keeper::Keeper k;
    // Two records share an id and only the later one is renamed below, so the name in the plan
    // shows which of them was taken.
    k.hardware = {record_of("own1"), record_of("aaaa0001"), record_of("aaaa0001")};
    k.hardware[2].name = "a later duplicate";
    k.notes["did:dht:zz"] = note_on("aaaa0001", true, false);
    k.notes["did:dht:bb"] = note_on("aaaa0001", false, false);
    // This note belongs to another record and must stay out of the plan. The two above go in with
    // zz first, so the bb, zz order of the result does not come from insertion.
    k.notes["did:dht:cc"] = note_on("own1", true, true);

    // Refused although a record with this id exists, because the id asked for equals the device's
    // own.
    auto own = plan_removal(k, "own1", "own1");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message, k_removing_own);
    auto none = plan_removal(k, "own1", "nope");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no device nope");

    auto plan = plan_removal(k, "own1", "aaaa0001");
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->record.name, "Attic aaaa0001") << "the first record with the id";
    // Notes are collected by record id alone, whatever their `daemon` flag. Leaving one out would
    // keep an identity on the roster after its record is gone.
    ASSERT_EQ(plan->notes.size(), 2u);
    EXPECT_EQ(plan->notes[0].first, "did:dht:bb");
    EXPECT_EQ(plan->notes[1].first, "did:dht:zz");
}

// Each step failing in turn: the calls made up to it, and nothing after.
TEST(RunRemoval, StepsRunInOrderAndTheFirstFailureStopsThem) {
    RemovalPlan plan;
    plan.record = record_of("aaaa0001");
    plan.notes = {{"did:dht:browser", note_on("aaaa0001", false, false)},
                  {"did:dht:computer", note_on("aaaa0001", true, true)}};
    // The browser's note has `daemon` false, so it is taken out without being told. The computer
    // is told before it is taken out. The record goes last: plan_removal needs it, so a removal
    // that stopped earlier can still be planned again.
    const std::vector<std::string> all = {"out did:dht:browser", "tell did:dht:computer mine",
                                          "out did:dht:computer", "drop"};
    struct Case {
        std::string fails;  // the call that fails; empty: none
        std::vector<std::string> calls;
    };
    // Each expected list is the start of the full one and ends with the failing call itself. When
    // telling fails, for example, there are two calls, and the computer is neither taken out nor
    // its record dropped.
    const std::vector<Case> cases = {
        {"", all},
        {"out did:dht:browser", {all[0]}},
        {"tell did:dht:computer mine", {all[0], all[1]}},
        {"out did:dht:computer", {all[0], all[1], all[2]}},
        {"drop", all},
    };
    for (const Case& c : cases) {
        std::vector<std::string> calls;
        // The call is noted before it can fail, which is why the failing step shows up in the
        // list.
        auto step = [&](std::string call) -> Result<void> {
            calls.push_back(call);
            if (call == c.fails) return std::unexpected(Error{ErrorKind::io, "failed: " + call});
            return {};
        };
        RemovalSteps steps;
        // The flag becomes a word in the recorded call, so a lost or flipped `mine` would also
        // fail the comparison.
        steps.tell = [&](const std::string& did, bool mine) { return step("tell " + did + (mine ? " mine" : " shared")); };
        steps.out_of_roster = [&](const std::string& did) { return step("out " + did); };
        steps.drop_record = [&] { return step("drop"); };
        const auto done = run_removal(plan, steps);
        EXPECT_EQ(calls, c.calls) << c.fails;
        if (c.fails.empty()) EXPECT_TRUE(done);
        else {
            ASSERT_FALSE(done) << c.fails;
            EXPECT_EQ(done.error().message, "failed: " + c.fails);
        }
    }
}

TEST(RemovalRows, KeyValueAndListing) {
    // A doubled did:dht: prefix is stripped whole, so a doubly prefixed DID and a bare address
    // lead to the same row.
    EXPECT_EQ(removal_key("did:dht:did:dht:abc"), "me/removed/abc");
    EXPECT_EQ(removal_key("abc"), "me/removed/abc");
    // The id is not in the value, since the key carries it. The fields come out in alphabetical
    // order, so the text can be compared exactly.
    EXPECT_EQ(removal_row(7, record_of("x"), true),
              R"({"at":7,"kind":"desktop","mine":true,"name":"Attic x","os":"Linux"})");

    // Two of the five rows are listed. The one with no value, the one that is not JSON and the one
    // that is JSON but no object are passed over without an error. Fields such as `acknowledged`
    // are carried through.
    const auto listed = list_removals({
        {"me/removed/a", R"({"os":"Linux","at":3,"acknowledged":9,"name":"n","mine":false,"kind":"phone"})"},
        {"me/removed/b", std::nullopt},
        {"me/removed/c", "not json"},
        {"me/removed/d", "[1]"},
        {"me/removed/e", R"({"at":1,"device":"forged"})"},
    });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(to_compact(listed[0]),
              R"({"acknowledged":9,"at":3,"device":"a","kind":"phone","mine":false,"name":"n","os":"Linux"})");
    EXPECT_EQ(to_compact(listed[1]), R"({"at":1,"device":"e"})") << "the key names the device";
}

class RemovalTest : public testing::HomeTest {
protected:
    // The prefix did:dht: is 8 characters long, so substr(8) of such a DID gives the plain
    // address.
    static std::string bare() { return "did:dht:" + hail::SigningKey::generate().address(); }
};

TEST_F(RemovalTest, ARemovalTellsEachComputerTakesEveryIdentityOutAndDropsTheRecordLast) {
    const std::string home = live_home();
    ASSERT_TRUE(ensure_hardware(*d));
    const std::string computer = bare();
    const std::string browser = bare();
    const std::string elsewhere = bare();
    // A computer running this program has its record named by its address.
    const std::string removed_id = computer.substr(8);
    const std::string kept_id = elsewhere.substr(8);
    // Three identities over two records: the computer and the browser share the one to be removed,
    // and the third has its own. A removal must reach both of the first two and leave the last
    // alone.
    ASSERT_TRUE(edit_keeper(*d, [&](keeper::Keeper& k) {
        k.devices = {computer, browser, elsewhere};
        k.hardware.push_back(record_of(removed_id));
        k.hardware.push_back(record_of(kept_id));
        k.notes[computer] = note_on(removed_id, true, false);
        k.notes[browser] = note_on(removed_id, false, false);
        k.notes[elsewhere] = note_on(kept_id, true, true);
    }));

    auto removed = remove_device(*d, removed_id);
    ASSERT_TRUE(removed) << removed.error().message;
    const keeper::Keeper k = d->keeper();
    EXPECT_EQ(k.devices, std::vector<std::string>{elsewhere});
    EXPECT_FALSE(k.notes.contains(computer));
    EXPECT_FALSE(k.notes.contains(browser));
    EXPECT_EQ(std::ranges::count_if(k.hardware, [&](const auto& r) { return r.id == removed_id; }), 0);
    EXPECT_EQ(std::ranges::count_if(k.hardware, [&](const auto& r) { return r.id == kept_id; }), 1);
    // The home is open all the while, and its owners in memory must shrink with the roster to the
    // person's DID and the device that stays. A list left as it was would still count the removed
    // identities as owners.
    EXPECT_EQ(live->access->owners.get(), (std::vector<std::string>{d->user_did(), elsewhere}));

    const auto told = row(home, removal_key(computer));
    ASSERT_TRUE(told);
    const auto value = parse_json(*told);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["name"], "Attic " + removed_id);
    EXPECT_EQ((*value)["mine"], false);
    EXPECT_EQ(row(home, removal_key(browser)), std::nullopt) << "a browser gets no removal row";

    const auto listed = removed_devices(*d);
    ASSERT_EQ(listed.size(), 1u);
    // The listing takes the device from the row's key, which holds the computer's address. That
    // equals the record's id only because the record was named by this address.
    EXPECT_EQ(listed[0]["device"], removed_id);

    ASSERT_TRUE(forget_removed(*d, removed_id));
    EXPECT_TRUE(removed_devices(*d).empty());
    EXPECT_TRUE(forget_removed(*d, "never-there")) << "a missing row is not looked for";

    auto own = remove_device(*d, this_device(*d).id);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message, k_removing_own);
    // The record went with the first removal, so a second one finds nothing and says so; it does
    // not pass as already done.
    auto unknown = remove_device(*d, removed_id);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no device " + removed_id);
}

// Without a home the three calls differ: the listing is empty, forgetting is an error, and telling
// succeeds. As run_removal stops at the first failure, an error from telling would stop a removal
// that tells through it.
TEST_F(RemovalTest, WithoutAHomeNothingIsListedAndNothingForgotten) {
    EXPECT_TRUE(removed_devices(*d).empty());
    auto forgotten = forget_removed(*d, "abc");
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error().message, "no home");
    EXPECT_TRUE(tell_removed(*d, "did:dht:abc", record_of("x"), false, 1));
}

}  // namespace
}  // namespace tarnwick::daemon::removal_test
