// Row writes through the door: who may write which key, signed and not, the
// author signature in its forms, the newer-version rule, counters, and what
// a write sets going (the roster read again, a new member told, the link
// reset after a member left).

#include "door/row_writes.hpp"

#include <gtest/gtest.h>

#include "door/authorized_merge.hpp"
#include "model/row_values.hpp"
#include "rows/roster.hpp"
#include "writes_fixture.hpp"

namespace tarnwick::door::row_writes_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const Said k_ok{200, ""};  // a 200 whose body the table does not compare
// Refusals are compared word for word, so these are copies of the sentences the door answers with.
// A wording changed there has to be changed here too.
const std::string k_held = "links, doors and the owner are written by the device that holds them";
const std::string k_owners_place = "the owner's place is nobody else's to change";
const std::string k_manager = "changing people takes the manager role";
const std::string k_editor = "changing settings or publishing takes the editor role";
const std::string k_own_allow = "what a device allows is written by its own person";
const std::string k_own_session = "a session row is written by the device it names, for its own person";
const std::string k_gate_row = "members and settings are written by a signed-in author";
const std::string k_gate_write = "your role here does not include writing";
const std::string k_signed_table = "a signed table's row is its author's alone: its id begins with their ID";
const std::string k_publish_mark = "a published thing reaches open, link:<n> or members:<n>";

Said forbidden(const std::string& sentence) { return {403, sentence}; }

// Runs one table of keys against five roles, signed and unsigned, with a freshly raised space for
// each try.
struct WriteTable : WritesFixture {
    // The roles in the order of a case's answers.
    std::vector<std::pair<std::string, Person*>> roles() {
        return {{"owner", &owner}, {"admin", &admin}, {"editor", &editor}, {"viewer", &viewer}, {"stranger", &stranger}};
    }
};

TEST_F(WriteTable, EachKeyAgainstEachRoleSignedAndNot) {
    struct Case {
        std::string key;  // "@" stands for the writer's own address, "!" for the owner's
        std::string value;
        std::vector<Said> signed_answer;  // owner, admin, editor, viewer, stranger
        // False for the rows of tables. It bears on three things below: whether a signature is
        // required, which gate sentence a line without a session gets, and whether the test checks
        // that nothing was written.
        bool reserved = true;
    };
    const Said held = forbidden(k_held);
    // The answers show which rule comes first. Rows held by a device refuse even the owner. The
    // owner's member row refuses a viewer with the owner's-place sentence, not with one about the
    // manager role. In votes.signed a viewer is stopped by the gate before the author rule that
    // stops an admin.
    const Case cases[] = {
        {"link/docs", "{}", {held, held, held, held, held}},
        {"door/!#d", "{}", {held, held, held, held, held}},
        {"offer/!/x", "{}", {held, held, held, held, held}},
        {"host/x", "{}", {held, held, held, held, held}},
        {"seat/x", "{}", {held, held, held, held, held}},
        {"settings/owner", "{}", {held, held, held, held, held}},
        {"settings/owner/x", "{}", {held, held, held, held, held}},
        {"member/did:dht:!", R"({"role":"owner"})",
         {k_ok, forbidden(k_owners_place), forbidden(k_owners_place), forbidden(k_owners_place),
          forbidden(k_owners_place)}},
        {"member/did:dht:newcomer", R"({"role":"viewer"})",
         {k_ok, k_ok, forbidden(k_manager), forbidden(k_manager), forbidden(k_manager)}},
        {"settings/requests", "on", {k_ok, k_ok, forbidden(k_editor), forbidden(k_editor), forbidden(k_editor)}},
        {"me/notes", "x", {k_ok, forbidden(k_editor), forbidden(k_editor), forbidden(k_editor), forbidden(k_editor)}},
        // Its value is a record key, never a reach mark: even the owner's is refused through the door.
        {"publish/record", R"({"key":"k"})",
         {{400, k_publish_mark}, forbidden(k_editor), forbidden(k_editor), forbidden(k_editor), forbidden(k_editor)}},
        {"allow/did:dht:@#d", R"({"remove":true})", {k_ok, k_ok, k_ok, k_ok, forbidden(k_editor)}},
        {"allow/did:dht:!#d", R"({"remove":true})",
         {k_ok, forbidden(k_own_allow), forbidden(k_own_allow), forbidden(k_own_allow), forbidden(k_editor)}},
        {"session/did:dht:@#d/s1", R"({"frame":"f"})", {k_ok, k_ok, k_ok, k_ok, forbidden(k_editor)}},
        {"session/did:dht:!#d/s1", R"({"frame":"f"})",
         {k_ok, forbidden(k_own_session), forbidden(k_own_session), forbidden(k_own_session), forbidden(k_editor)}},
        {"settings/name", "Renamed", {k_ok, k_ok, k_ok, forbidden(k_editor), forbidden(k_editor)}},
        {"publish/files/docs", "open", {k_ok, k_ok, k_ok, forbidden(k_editor), forbidden(k_editor)}},
        {"t/notes/r1", "{}", {k_ok, k_ok, k_ok, forbidden(k_gate_write), forbidden(k_gate_write)}, false},
        {"t/votes.signed/@/1", "{}", {k_ok, k_ok, k_ok, forbidden(k_gate_write), forbidden(k_gate_write)}, false},
        {"t/votes.signed/!/1", "{}",
         {k_ok, forbidden(k_signed_table), forbidden(k_signed_table), forbidden(k_gate_write),
          forbidden(k_gate_write)},
         false},
    };
    for (const Case& c : cases) {
        std::size_t i = 0;
        for (auto [name, who] : roles()) {
            for (const bool sign : {true, false}) {
                // Without a new space, a row left by the try before could get this one refused as
                // not newer.
                raise();
                std::string key = c.key;
                if (auto at = key.find('@'); at != std::string::npos) key.replace(at, 1, who->address());
                if (auto at = key.find('!'); at != std::string::npos) key.replace(at, 1, owner.address());
                Said want = c.signed_answer[i];
                // A plain table row needs no signature. Rows of votes.signed need one although
                // their case is not marked reserved.
                const bool needs_signature = c.reserved || key.starts_with("t/votes.signed/");
                // Leaving out the signature changes just the accepted answers. The role and the
                // ownership of the key are checked first, so a refused writer hears the same
                // sentence signed or not.
                if (!sign && want.first == 200 && needs_signature)
                    want = {400, std::string(k_author_words_missing)};
                Said got = put(*who, name, key, c.value, sign);
                if (want.first == 200) {
                    EXPECT_EQ(got.first, 200) << key << " by " << name << (sign ? " signed: " : ": ") << got.second;
                    const json written = body_json(got);
                    EXPECT_EQ(written.value("writer", ""), "member:" + who->did) << key;
                    // For t/notes/r1 even the signed try must give a row without "sig": a plain
                    // table does not keep the signature sent with the line.
                    EXPECT_EQ(written.contains("sig"), needs_signature) << key << " by " << name;
                    EXPECT_EQ(written.value("key", ""), key) << key;
                } else {
                    EXPECT_EQ(got, want) << key << " by " << name << (sign ? " signed" : "");
                    // A table's rows are in the table's own store, so this look into the space's
                    // rows is for reserved keys.
                    if (c.reserved) {
                        EXPECT_FALSE(row(key)) << key << " by " << name;
                    }
                }
            }
            ++i;
        }
        // No session at all: the gate turns the line away.
        raise();
        // The stranger's address fills the key, but the line has no session word, so the gate
        // answers before a key's own rule: even link/docs gets the gate's sentence.
        std::string key = c.key;
        if (auto at = key.find('@'); at != std::string::npos) key.replace(at, 1, stranger.address());
        if (auto at = key.find('!'); at != std::string::npos) key.replace(at, 1, owner.address());
        EXPECT_EQ(ask("KV.PUT " + wire_key(key), c.value), forbidden(c.reserved ? k_gate_row : k_gate_write)) << key;
    }
}

using RowWrites = WritesFixture;

TEST_F(RowWrites, TheAuthorSignatureInItsForms) {
    const std::string key = "settings/name";
    const std::string value = "Ours";
    // Calls the signature check directly, without a session or a role. `by` is the key that really
    // signs, `author` the person the row is written for, and `signer` the identity said to have
    // signed. The cases below set these three apart.
    auto check = [&](const hail::SigningKey& by, const std::string& author, const std::string& signer,
                     const std::optional<std::string>& delegation) {
        const std::string text = "KV.PUT settings/name" + signed_words(by, author, key, value, now());
        const Line line = Line::parse(text);
        return signed_by_author(k_space, now(), author, signer, delegation, key, value, author_words(line));
    };
    // Delegations count in seconds and rows in milliseconds, hence the division.
    const std::string dlg = delegation_of(editor.key, now() / 1000);
    // The person's own key: no delegation carried.
    auto own = check(editor.key, editor.did, editor.did, std::nullopt);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->dlg);
    // A device of the person under its delegation: the op carries it.
    auto by_device = check(device, editor.did, device_did(), dlg);
    ASSERT_TRUE(by_device);
    EXPECT_EQ(by_device->dlg, dlg);
    // The row verifies from the space and its own contents, because the delegation travels in it.
    EXPECT_TRUE(by_device->verify(k_space));
    struct Refusal {
        const char* what;
        std::expected<store::Op, Refused> got;
        std::uint16_t status;
        std::string sentence;
    };
    // The first three fail over the delegation: none, one from another person, and one issued an
    // hour after the row it should cover. In the last two the named signer did not make the
    // signature, and that sentence comes back even when a delegation is given.
    const Refusal refusals[] = {
        {"a device without a delegation", check(device, editor.did, device_did(), std::nullopt), 403,
         "a device's row travels with the delegation it signed in with, and this session has none"},
        {"another person's delegation", check(device, editor.did, device_did(), delegation_of(admin.key, now() / 1000)),
         403, "this session's delegation does not cover that row"},
        {"a delegation issued after the row", check(device, editor.did, device_did(),
                                                    delegation_of(editor.key, now() / 1000 + 3600)),
         403, "this session's delegation does not cover that row"},
        {"the author's key claimed, another's signature", check(admin.key, editor.did, editor.did, std::nullopt), 403,
         "that signature is not this author's, over this row"},
        {"a device signing that is not the signer", check(device, editor.did, stranger.did, dlg), 403,
         "that signature is not this author's, over this row"},
    };
    for (const auto& r : refusals) {
        ASSERT_FALSE(r.got) << r.what;
        EXPECT_EQ(r.got.error().status, r.status) << r.what;
        EXPECT_EQ(r.got.error().sentence, r.sentence) << r.what;
    }
    // The words themselves.
    const std::pair<std::string, std::string> words[] = {
        {"", std::string(k_author_words_missing)},
        {" at:1", std::string(k_author_words_missing)},
        {" sig:x", std::string(k_author_words_missing)},
        {" at:-5 sig:x", "at: is milliseconds since the epoch"},
        {" at:1.5 sig:x", "at: is milliseconds since the epoch"},
        {" at:18446744073709551616 sig:x", "at: is milliseconds since the epoch"},
        {" at:" + std::to_string(now() + 300'001) + " sig:x", "at: is 300001 ms from this door's clock"},
        {" at:+" + std::to_string(now() - 300'001) + " sig:x", "at: is 300001 ms from this door's clock"},
        {" at:" + std::to_string(now()) + " sig:x", "that signature is not this author's, over this row"},
    };
    // The checks run in the order of these cases: both words present, a number, near enough to the
    // clock, then the signature. 18446744073709551616 is one past the largest 64-bit value and is
    // refused as no number instead of wrapping. A leading plus is accepted, so that case gets as
    // far as the clock.
    for (const auto& [text, sentence] : words) {
        const std::string whole = "KV.PUT settings/name" + text;
        const Line line = Line::parse(whole);
        auto got = signed_by_author(k_space, now(), editor.did, editor.did, std::nullopt, key, value, author_words(line));
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().sentence, sentence) << text;
    }
    EXPECT_EQ(k_author_words_missing.size(), 95u);  // bytes, the dash being three
}

TEST_F(RowWrites, ARowFromTheEditorsDeviceCarriesItsDelegation) {
    // The device signs in the editor's name, and the session behind its token supplies the
    // delegation that the stored row then carries.
    const std::string line = "KV.PUT settings/name" + signed_words(device, editor.did, "settings/name", "Desk", now());
    const Said got = ask(line + " s:" + token["device"], "Desk");
    ASSERT_EQ(got.first, 200) << got.second;
    const auto written = row("settings/name");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->writer, "member:" + editor.did);
    EXPECT_TRUE(written->dlg);
    EXPECT_TRUE(written->verify(k_space));
}

TEST_F(RowWrites, TheInstantsEdgeAndTheNewerVersion) {
    const std::string key = "settings/description";
    // Signs a value as the editor at a chosen instant, so a case can place a write before or after
    // the one that is there.
    auto at = [&](std::uint64_t instant, std::string_view value) {
        const std::string line = "KV.PUT " + key + signed_words(editor.key, editor.did, key, value, instant);
        return ask(line + " s:" + token["editor"], value);
    };
    EXPECT_EQ(at(now() + 300'001, "a"), Said(400, "at: is 300001 ms from this door's clock"));
    // Exactly 300,000 ms off is still allowed, in the past as in the future; one more is refused.
    EXPECT_EQ(at(now() - 300'000, "old").first, 200);
    // Equal is not newer: a second value at the winner's instant is refused. A refused try leaves
    // the row alone, so the same call can be made again to check the sentence.
    EXPECT_EQ(at(now() - 300'000, "same").first, 409);
    EXPECT_EQ(at(now() - 300'000, "same"), Said(409, "a newer version of this row is already here"));
    EXPECT_EQ(at(now() + 300'000, "new").first, 200);
    // The winner is stamped 300,000 ms ahead, so a write at the present instant is already too
    // old.
    EXPECT_EQ(at(now(), "older than the winner").first, 409);
    EXPECT_EQ(row(key)->value, "new");
    // A removal never blocks: after it, an older instant is taken.
    const std::string removal = "KV.DEL " + key + signed_words(editor.key, editor.did, key, std::nullopt, now() + 300'000);
    EXPECT_EQ(ask(removal + " s:" + token["editor"]).first, 409);  // equal to the winner's
    const std::string later = "KV.DEL " + key + signed_words(editor.key, editor.did, key, std::nullopt, now() + 299'999);
    EXPECT_EQ(ask(later + " s:" + token["editor"]).first, 409);
    // One millisecond on, now() + 300'000 lies one past the winner's instant and still within the
    // clock's limit. Without this step the removal would tie and be refused, as above.
    env.advance(1ms);
    const std::string gone = "KV.DEL " + key + signed_words(editor.key, editor.did, key, std::nullopt, now() + 300'000);
    ASSERT_EQ(ask(gone + " s:" + token["editor"]).first, 200);
    // The row stays as an op without a value, which marks the removal.
    EXPECT_FALSE(row(key)->value);
    // An older instant is taken then, and the newer removal still wins the key.
    EXPECT_EQ(at(now() - 299'000, "back").first, 200);
    EXPECT_FALSE(row(key)->value);
    // The same instant as the removal. It is taken because a removal does not block, and this time
    // the value wins the key.
    EXPECT_EQ(at(now() + 300'000, "again").first, 200);
    EXPECT_EQ(row(key)->value, "again");
}

TEST_F(RowWrites, ReservedRowsTheirOwnStepsRefuse) {
    struct Case {
        std::string what;
        space::Space record;
        std::string key, value, name;
        Said want;
    };
    space::Space trial;
    trial.trial = true;
    space::Space home;
    home.home = true;
    // The writers have the role their key needs, so the refusals come from the key's own step. The
    // tier cases show two checks: "everyone" is no tier at all, while "own" is one, but a space
    // refuses it with a sentence of its own.
    const Case cases[] = {
        {"publishing in a trial", trial, "publish/files/a", "open", "editor",
         forbidden("nothing in a trial is published")},
        {"a setting that fails its check", {}, "settings/tier", "everyone", "editor", {400, "a tier is open, members or own"}},
        {"the tier own", {}, "settings/tier", "own", "owner", {400, "a space is open or members only"}},
        {"the home's name", home, "settings/name", "Elsewhere", "owner", {400, "your home keeps its name"}},
        {"a value that is not UTF-8", {}, "settings/description", "\xff\xfe", "editor", {400, "value must be utf-8"}},
    };
    for (const auto& c : cases) {
        raise(c.record);
        Person& who = c.name == "owner" ? owner : editor;
        EXPECT_EQ(put(who, c.name, c.key, c.value), c.want) << c.what;
        EXPECT_FALSE(row(c.key)) << c.what;
    }
    // Adding to a reserved row would write it as a removal: refused.
    raise();
    ASSERT_EQ(put(admin, "admin", "member/did:dht:someone", R"({"role":"collaborator"})").first, 200);
    // Signed over no value, as a removal would be, and one millisecond after the member row, so
    // neither the signature nor the age is the reason for the refusal.
    const std::string add = "KV.ADD member/did:dht:someone" +
                            signed_words(admin.key, admin.did, "member/did:dht:someone", std::nullopt, now() + 1);
    EXPECT_EQ(ask(add + " s:" + token["admin"], "1"),
              Said(400, "a space's people and settings are put and removed whole: nothing is added to them"));
    EXPECT_TRUE(row("member/did:dht:someone")->value);
    // Had the add removed the member, the link would have been reset.
    EXPECT_TRUE(daemon->rotated.empty());
}

TEST_F(RowWrites, DroppingASessionFromAnotherPersonsDevice) {
    // The admin runs session s1 on their device; the editor would drop it.
    auto write = [&](const Person& by, const std::string& key, const std::string& value) {
        // Goes past the door and straight into the store, because these rows are the setting of
        // the test and not its subject. The op is built to be signed; its parts and the signature
        // are then handed to put_at.
        auto held = live->rows->lock();
        store::Op op;
        op.writer = "member:" + by.did;
        op.key = key;
        op.value = value;
        op.hlc = now();
        const std::string sig = roles::sign_row(by.key, k_space, op);
        ASSERT_TRUE(held->put_at(op.writer, key, value, now(), sig, std::nullopt));
    };
    // A device's address is the person's ID, a # and the device's name. The session row and the
    // allow row are both kept under it.
    const std::string runner = admin.did + "#laptop";
    space::SessionRow session;
    session.id = "s1";
    session.by = admin.did;
    session.frame = "f";
    session.since = 5;
    const std::string running = session.to_text();
    // The name in this row is what the refusal below calls the admin.
    const std::string membership = R"({"role":"admin","name":"Ada"})";
    write(owner, "member/" + admin.did, membership);
    write(admin, "session/" + runner + "/s1", running);
    EXPECT_EQ(put(editor, "editor", "settings/dropped/s1", "x"),
              Said(400, "Ada has not allowed members to remove frames from that computer"));
    // Their own session: no allow needed. Another id that runs nowhere passes.
    EXPECT_EQ(put(editor, "editor", "settings/dropped/nowhere", "x").first, 200);
    EXPECT_EQ(put(admin, "admin", "settings/dropped/s1", "x").first, 200);
    // The session was dropped above, so the space is raised again to try the editor anew, this
    // time with the device's allow row in place.
    raise();
    write(owner, "member/" + admin.did, membership);
    write(admin, "session/" + runner + "/s1", running);
    write(admin, "allow/" + runner, R"({"remove":true})");
    EXPECT_EQ(put(editor, "editor", "settings/dropped/s1", "x").first, 200);
}

TEST_F(RowWrites, PublishingFromALinkedFolderIsTheLinkersAlone) {
    {
        auto held = live->rows->lock();
        // Written straight to the store, since the door refuses link rows even from the owner.
        ASSERT_TRUE(held->put("member:" + admin.did, "link/docs", R"({"dir":true,"bytes":0})"));
    }
    // The editor's role is enough to publish elsewhere, as the last line shows. Under docs the
    // writer of the link row decides, not the role.
    EXPECT_EQ(put(editor, "editor", "publish/files/docs/a.txt", "open"),
              forbidden("only the person who linked this in publishes it"));
    EXPECT_EQ(put(admin, "admin", "publish/files/docs/a.txt", "open").first, 200);
    EXPECT_EQ(put(editor, "editor", "publish/files/other.txt", "open").first, 200);
}

TEST_F(RowWrites, MembersComingAndGoing) {
    const std::string key = "member/did:dht:newcomer";
    // A first member row sets two things going: the new member is told, with the role and name
    // from the row, and the roster is applied.
    ASSERT_EQ(put(admin, "admin", key, R"({"role":"viewer","name":"New"})").first, 200);
    ASSERT_EQ(daemon->told_members.size(), 1u);
    EXPECT_EQ(daemon->told_members[0], (roles::Member{"did:dht:newcomer", roles::Role::viewer, "New"}));
    EXPECT_EQ(daemon->rosters_applied, std::vector<std::string>{std::string(k_space)});
    // A change of role tells nobody and resets nothing.
    env.advance(1ms);
    ASSERT_EQ(put(admin, "admin", key, R"({"role":"collaborator"})").first, 200);
    EXPECT_EQ(daemon->told_members.size(), 1u);
    EXPECT_TRUE(daemon->rotated.empty());
    // The member leaves: the link is reset, once; a failed reset leaves the write standing.
    env.advance(1ms);
    // The reset is made to fail, but the removal is still answered with 200 and stays. The fake
    // daemon notes the attempt all the same, which is what the next check reads.
    daemon->rotate_fails = Error{ErrorKind::io, "no vault"};
    ASSERT_EQ(del(admin, "admin", key).first, 200);
    EXPECT_EQ(daemon->rotated, std::vector<std::string>{std::string(k_space)});
    EXPECT_FALSE(row(key)->value);
    // Removing a row that holds no member resets nothing.
    env.advance(1ms);
    ASSERT_EQ(del(admin, "admin", key).first, 200);
    ASSERT_EQ(del(admin, "admin", "member/did:dht:never").first, 200);
    EXPECT_EQ(daemon->rotated.size(), 1u);
    // Five accepted member writes so far: the put, the change of role and three removals. The
    // roster is applied after each, even where nobody left.
    EXPECT_EQ(daemon->rosters_applied.size(), 5u);
    // Once the daemon is gone the write still stands, and nothing follows.
    daemon->rotated.clear();
    ASSERT_EQ(put(admin, "admin", "member/did:dht:other", R"({"role":"viewer"})").first, 200);
    env.advance(1ms);
    // The weak pointer shows that nothing else keeps the daemon alive: if the door owned it too,
    // expired() would be false.
    std::weak_ptr<FakeDaemon> was = daemon;
    daemon->spaces.clear();
    daemon.reset();
    EXPECT_TRUE(was.expired());
    EXPECT_EQ(put(admin, "admin", "member/did:dht:other", std::string()).first, 200);
}

TEST_F(RowWrites, TableRowsCountersAndFrameStores) {
    // A plain table row: unsigned, presented under its table.
    Said got = put(editor, "editor", "t/notes/a", R"({"x":1})", false);
    ASSERT_EQ(got.first, 200) << got.second;
    EXPECT_EQ(body_json(got)["key"], "t/notes/a");
    EXPECT_FALSE(body_json(got).contains("sig"));
    // Counters: this device's row under the key, saturating.
    struct Add {
        std::string body;
        Said want;
    };
    const std::string refused = "add takes a whole number, zero or more";
    const Add adds[] = {{" 5 ", {200, "5"}},         {"+3", {200, "8"}},       {"-1", {400, refused}},
                        {"1.5", {400, refused}},     {"", {400, refused}},      {"x", {400, refused}},
                        {"18446744073709551615", {200, "18446744073709551615"}}, {"1", {200, "18446744073709551615"}},
                        {"18446744073709551616", {400, refused}}};
    // The stored count goes to 5, then 8, and the refused bodies leave it there. Adding
    // 18446744073709551615 to 8 stops at the 64-bit maximum, and one more keeps it there. The last
    // body is one past that maximum and is refused as no number. Spaces around the number and a
    // plus sign are accepted.
    for (const auto& add : adds) {
        got = ask("KV.ADD t/notes/count s:" + token["editor"], add.body);
        if (add.want.first != 200) {
            EXPECT_EQ(got, add.want) << add.body;
            continue;
        }
        ASSERT_EQ(got.first, 200) << add.body << ": " << got.second;
        // The count is kept under the key plus a last part for this device, so a counter's answer
        // has a longer key than the line named.
        EXPECT_EQ(body_json(got)["key"], "t/notes/count/door") << add.body;
        EXPECT_EQ(body_json(got)["value"], add.want.second) << add.body;
    }
    EXPECT_EQ(ask("KV.ADD t/votes.signed/" + editor.address() + "/n s:" + token["editor"], "1"),
              Said(400, "a signed table's row is put whole, signed by its author"));
    // A frame's store keeps no reserved row.
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
    EXPECT_EQ(ask("KV.PUT d/member/x f:run s:" + token["editor"], "v"),
              Said(400, "a frame's store keeps no row named as a space's people or settings"));
    // A store error: a value past the store's limit.
    EXPECT_EQ(put(editor, "editor", "t/notes/big", std::string(70'000, 'v'), false).first, 400);
    // A lone lead byte with nothing after it is not complete UTF-8.
    EXPECT_EQ(ask("KV.PUT t/notes/bad s:" + token["editor"], "\xc3"), Said(400, "value must be utf-8"));
}

TEST_F(RowWrites, ChatRowsSignedOrNotAndQuietReadMarks) {
    // The writer's address comes right after the table's name, so the row is the editor's own.
    const std::string mine = "t/talk.chat/" + editor.address() + "/1";
    // Signed when the line carries a signature and the space is no chat.
    const Said signed_row = put(editor, "editor", mine, "hi");
    ASSERT_EQ(signed_row.first, 200) << signed_row.second;
    EXPECT_TRUE(body_json(signed_row).contains("sig"));
    // The same key without a signature: a chat table takes both forms, unlike votes.signed.
    EXPECT_FALSE(body_json(put(editor, "editor", mine, "plain", false)).contains("sig"));
    // In a two-person chat space the same line is written unsigned.
    space::Space chat;
    chat.chat = "did:dht:friend";
    raise(chat);
    const Said in_chat = put(editor, "editor", mine, "hi");
    ASSERT_EQ(in_chat.first, 200);
    EXPECT_FALSE(body_json(in_chat).contains("sig"));
    // A read mark in a quiet chat is not written.
    const std::string read = "t/talk.chat/read/" + editor.address();
    // The chat's other person is in the quiet set, so the read mark is answered with "quiet" and
    // not stored. With someone else in the set, the same line is written.
    daemon->quiet = std::set<std::string, std::less<>>{"did:dht:friend"};
    EXPECT_EQ(body_json(put(editor, "editor", read, "5", false)), json({{"key", read}, {"quiet", true}}));
    // In the table's own store the key has no t/talk.chat/ in front.
    EXPECT_FALSE(live->shelf_open(Shelf{Shelf::Table{"talk.chat"}})->lock()->winner("read/" + editor.address()));
    daemon->quiet = std::set<std::string, std::less<>>{"did:dht:another"};
    EXPECT_EQ(body_json(put(editor, "editor", read, "5", false))["value"], "5");
}

TEST(MergeAuthorized, ARosterChangeAndTheRowsThatDependOnItInOneBatch) {
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::TickEnv env;
    Person owner, newcomer, linker;
    auto store = store::Store::open(temp.path() / "log.jsonl", "here", env);
    ASSERT_TRUE(store);
    const std::vector<std::string> owners{owner.did};
    // The ops made here all have oseq 1, so they are given different origins, "a" to "g". The
    // signature is made last, over the op as filled in.
    auto signed_op = [&](const Person& by, std::string key, std::string value, std::string origin) {
        store::Op op;
        op.writer = "member:" + by.did;
        op.key = std::move(key);
        op.value = std::move(value);
        op.hlc = env.now_ms();
        op.by = std::move(origin);
        op.oseq = 1;
        op.sig = roles::sign_row(by.key, k_space, op);
        return op;
    };
    const store::Op setting = signed_op(newcomer, "settings/color", "red", "a");
    const store::Op membership = signed_op(owner, "member/" + newcomer.did, R"({"role":"collaborator"})", "b");
    // Checks the signature alone. Whether the writer may make the change is left to
    // merge_authorized.
    const store::Check verify = [](const store::Op& op) { return op.verify(k_space); };
    // Alone, the setting of someone off the roster merges nothing.
    auto alone = merge_authorized(*store, k_space, std::vector{setting}, owners, verify);
    // A change that is not allowed is left out and is no error: the merge succeeds with a count of
    // 0.
    ASSERT_TRUE(alone);
    EXPECT_EQ(*alone, 0u);
    // With the member row after it, both, in two passes.
    auto both = merge_authorized(*store, k_space, std::vector{setting, membership}, owners, verify);
    ASSERT_TRUE(both);
    // The setting stands first in the batch but depends on the row after it. The first pass takes
    // the member row; the second finds the newcomer on the roster and takes the setting, which
    // makes 2.
    EXPECT_EQ(*both, 2u);
    EXPECT_EQ(store->get("settings/color")->value, "red");
    // Publishing from a linked folder: the linker's own row only.
    const store::Op link = signed_op(owner, "member/" + linker.did, R"({"role":"collaborator"})", "c");
    store::Op linked;
    linked.writer = "member:" + linker.did;
    linked.key = "link/docs";
    linked.value = R"({"dir":true,"bytes":0})";
    linked.hlc = env.now_ms();
    linked.by = "d";
    linked.oseq = 1;
    ASSERT_TRUE(store->merge_checked(std::vector{link}, verify));
    // The link row has no signature, so this merge uses a check that lets it in.
    ASSERT_TRUE(store->merge_checked(std::vector{linked}, [](const store::Op&) { return true; }));
    const store::Op by_other = signed_op(newcomer, "publish/files/docs/a", "open", "e");
    const store::Op by_linker = signed_op(linker, "publish/files/docs/b", "open", "f");
    const store::Op elsewhere = signed_op(newcomer, "publish/files/other", "open", "g");
    auto published = merge_authorized(*store, k_space, std::vector{by_other, by_linker, elsewhere}, owners, verify);
    ASSERT_TRUE(published);
    // Two of three: docs was linked in by someone other than the newcomer, so docs/a is passed
    // over without stopping the other two.
    EXPECT_EQ(*published, 2u);
    EXPECT_FALSE(store->get("publish/files/docs/a"));
    EXPECT_TRUE(store->get("publish/files/docs/b"));
    // Any other writer form is refused.
    store::Op frame = by_linker;
    // The key is one that the linker may publish, so the refusal comes from the writer's form
    // alone.
    frame.writer = "frame:x";
    EXPECT_FALSE(publisher_may(frame, space::Links{{"docs", space::Link{true, 0, linker.did, "d"}}}));
}

// A removed member's changes are judged by the removal's stamp, wherever
// they come from: those made before it stand, those made after it are
// taken from no one, whether the removal is in the store already, comes in
// the same batch after them, or is the space's own for a table's store. A
// member added again is no longer removed.
TEST(MergeAuthorized, ARemovedMembersLaterChangesAreTakenFromNoOne) {
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::TickEnv env;
    Person owner, member;
    const std::vector<std::string> owners{owner.did};
    // The stamps are offsets from here, so the order of events can be read off them: added at 0, a
    // change at 10, removed at 20, more changes at 30 and 31.
    const std::uint64_t t0 = env.now_ms();
    auto signed_op = [&](const Person& by, std::string key, std::optional<std::string> value, std::uint64_t hlc,
                         std::string origin) {
        store::Op op;
        op.writer = "member:" + by.did;
        op.key = std::move(key);
        op.value = std::move(value);
        op.hlc = hlc;
        op.by = std::move(origin);
        // The sequence number grows with the stamp, so the ops of one origin stay in order: the
        // owner's at t0 and t0 + 20 get 1 and 21.
        op.oseq = hlc - t0 + 1;
        op.sig = roles::sign_row(by.key, k_space, op);
        return op;
    };
    const std::string row = "member/" + member.did;
    const store::Op added = signed_op(owner, row, R"({"role":"collaborator"})", t0, "a");
    const store::Op before = signed_op(member, "notes/before", "1", t0 + 10, "b");
    const store::Op removal = signed_op(owner, row, std::nullopt, t0 + 20, "a");
    const store::Op after = signed_op(member, "notes/after", "2", t0 + 30, "b");
    const store::Op after_setting = signed_op(member, "settings/color", "red", t0 + 31, "b");
    const store::Check verify = [](const store::Op& op) { return op.verify(k_space); };

    auto rows = store::Store::open(temp.path() / "rows.jsonl", "here", env);
    ASSERT_TRUE(rows);
    ASSERT_EQ(merge_authorized(*rows, k_space, std::vector{added}, owners, verify).value_or(0), 1u);
    EXPECT_TRUE(roles::removals_in(*rows, k_space).empty());
    // The removal after the changes in one batch still judges them.
    auto merged = merge_authorized(*rows, k_space, std::vector{after, after_setting, before, removal}, owners, verify);
    ASSERT_TRUE(merged);
    // The two merged are the removal, stamped 20, and the change at 10. Those at 30 and 31 are
    // later than the removal, though they stand before it in the batch and the member was on the
    // roster when the batch arrived.
    EXPECT_EQ(*merged, 2u);
    EXPECT_TRUE(rows->get("notes/before"));
    EXPECT_FALSE(rows->get("notes/after"));
    EXPECT_FALSE(rows->get("settings/color"));
    const roles::Removals removals = roles::removals_in(*rows, k_space);
    // Maps the person to the stamp of their removal; the table's merge below is given this map.
    EXPECT_EQ(removals, (roles::Removals{{member.did, t0 + 20}}));

    // A table's store holds no roster: it is judged by the space's removals.
    const store::Op cell = signed_op(member, "r1", "late", t0 + 40, "b");
    auto table = store::Store::open(temp.path() / "table.jsonl", "here", env);
    ASSERT_TRUE(table);
    // The fallback 9 is a count the comparison cannot match, so a failed merge fails the test
    // instead of passing as 0.
    EXPECT_EQ(merge_authorized(*table, k_space, std::vector{cell}, owners, verify, removals).value_or(9), 0u);
    EXPECT_FALSE(table->get("r1"));
    // The refused op left nothing behind that would make it a duplicate, so the same op merges
    // here.
    EXPECT_EQ(merge_authorized(*table, k_space, std::vector{cell}, owners, verify).value_or(9), 1u)
        << "without the space's removals the table cannot tell";

    // Added again: nobody is removed, and what they write stands.
    const store::Op again = signed_op(owner, row, R"({"role":"viewer"})", t0 + 50, "a");
    ASSERT_EQ(merge_authorized(*rows, k_space, std::vector{again}, owners, verify).value_or(0), 1u);
    // The member row at 50 is newer than the removal at 20 and replaces it, so the map comes out
    // empty again.
    EXPECT_TRUE(roles::removals_in(*rows, k_space).empty());
    EXPECT_EQ(merge_authorized(*rows, k_space, std::vector{signed_op(member, "notes/back", "3", t0 + 60, "b")}, owners,
                               verify)
                  .value_or(0),
              1u);
}

}  // namespace
}  // namespace tarnwick::door::row_writes_test
