// The worker key-value service on a live space: where each key goes, the
// data grant, reserved rows, signed rows with proofs, "add", "lead", and
// tables held away asked of a scripted keeper.

#include <gtest/gtest.h>

#include "rows/multihost.hpp"
#include "rows/row_auth.hpp"
#include "model/row_values.hpp"
#include "substrate/keys.hpp"
#include "worker_space.hpp"

namespace tarnwick::arbiter::worker_kv_test {
namespace {

using door::Shelf;
using testing::WorkerSpace;

// These refusals are compared as whole texts by several tests below. The two grant texts speak of
// files even though here they guard tables, because they are the same words the file service
// answers with.
const std::string k_reserved = "a frame's code does not write a space's people, settings, links or what is published";
const std::string k_proof = "a signed table's row is written with its author's proof: upsert(row, proof)";
const std::string k_no_read = "this frame's manifest does not ask to read the space's files (`\"data\": \"read\"`)";
const std::string k_no_write = "this frame's manifest does not ask to write the space's files (`\"data\": \"write\"`)";

using KvService = WorkerSpace;

// Values are written through the service and then read straight from the store they should have
// reached. A get through the service alone would also pass if both directions used the same wrong
// store.
TEST_F(KvService, EachKeyReachesItsStoreAndComesBackAsSent) {
    struct Case {
        std::string key;
        Shelf shelf;
        std::string rest;
    };
    // A table name with a slash, written %2F, belongs to the space even when it starts with an
    // underscore: "_x/y" and "_fdata/board" do. Without a slash, "_mine" is the session's own
    // table. After "d/" the rest is not taken apart any further, so "d/t/_mine/r1" is the plain
    // key "t/_mine/r1" in the frame store.
    const std::vector<Case> cases = {
        {"note", Shelf{Shelf::Own{"s1"}}, "note"},
        {"t/notes/r1", Shelf{Shelf::Table{"notes"}}, "r1"},
        {"t/a%2Fb/r1", Shelf{Shelf::Table{"a/b"}}, "r1"},
        // Only the canonical escape names a table.
        {"t/a%2fb/r1", Shelf{Shelf::Own{"s1"}}, "t/a%2fb/r1"},
        {"t/_mine/r1", Shelf{Shelf::OwnTable{"s1", "_mine"}}, "r1"},
        {"t/_fdata%2Fboard/r1", Shelf{Shelf::Table{"_fdata/board"}}, "r1"},
        {"t/_x%2Fy/r1", Shelf{Shelf::Table{"_x/y"}}, "r1"},
        {"d/k", Shelf{Shelf::FrameData{"s1"}}, "k"},
        {"d/t/_mine/r1", Shelf{Shelf::FrameData{"s1"}}, "t/_mine/r1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The value contains the key, so a row that landed under another case's key would be
        // noticed.
        const auto put = kv({{"op", "put"}, {"key", c.key}, {"value", "v of " + c.key}});
        ASSERT_TRUE(put) << put.error().message;
        // The answer names the key as the frame sent it, not the shorter one used inside the
        // store.
        EXPECT_EQ(put->at("key"), c.key);
        EXPECT_EQ(put->at("writer"), "frame:s1");
        const auto stored = in(c.shelf, c.rest);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->value, "v of " + c.key);
        const auto got = kv({{"op", "get"}, {"key", c.key}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->at("key"), c.key);
        EXPECT_EQ(got->at("value"), "v of " + c.key);
    }
    // A list comes back with the presented prefix; deleted keys are left out.
    ASSERT_TRUE(kv({{"op", "put"}, {"key", "t/notes/r2"}, {"value", "two"}}));
    // r1 was written by the loop above. Once it is deleted the list holds only r2, and a get of r1
    // gives null instead of an error.
    ASSERT_TRUE(kv({{"op", "del"}, {"key", "t/notes/r1"}}));
    const auto listed = kv({{"op", "list"}, {"key", "t/notes/"}});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).at("key"), "t/notes/r2");
    EXPECT_EQ(kv({{"op", "get"}, {"key", "t/notes/r1"}}).value(), json(nullptr));
    EXPECT_EQ(error_of(kv({{"op", "swap"}, {"key", "note"}})), "unknown kv op swap");
}

TEST_F(KvService, TheDataGrantHoldsForSpaceTablesOnly) {
    struct Case {
        std::string data;
        std::string op;
        std::string key;
        std::string answer;  // "" when served
    };
    // Only "t/" keys that name a space table are checked against the grant. "_x/y" is such a
    // table, so "none" may not write it, while "_fdata/board" is exempt. "del" and "add" count as
    // writes, and "list" counts as a read.
    const std::vector<Case> cases = {
        {"none", "get", "t/notes/r", k_no_read},
        {"none", "put", "t/notes/r", k_no_write},
        {"read", "get", "t/notes/r", ""},
        {"read", "list", "t/notes/", ""},
        {"read", "put", "t/notes/r", k_no_write},
        {"read", "add", "t/notes/r", k_no_write},
        {"write", "del", "t/notes/r", ""},
        // The shared folder's tables, the session's own store and tables,
        // the frame store and the row log need no grant.
        {"none", "put", "t/_fdata%2Fboard/r", ""},
        {"none", "put", "t/_x%2Fy/r", k_no_write},
        {"none", "put", "t/_mine/r", ""},
        {"none", "put", "d/k", ""},
        {"none", "put", "note", ""},
        {"none", "get", "member/did:dht:x", ""},
        {"", "get", "t/notes/r", k_no_read},  // a session without a manifest reads as "none"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data + " " + c.op + " " + c.key);
        raise(c.data);
        // The value "1" is sent with every op so that "add" has a valid number, and its refusal
        // can only come from the grant.
        const auto answer = kv({{"op", c.op}, {"key", c.key}, {"value", "1"}});
        if (c.answer.empty()) {
            EXPECT_TRUE(answer) << answer.error().message;
        } else {
            EXPECT_EQ(error_of(answer), c.answer);
            // A refused call must not even create the table's file as a side effect of opening it.
            EXPECT_FALSE(std::filesystem::exists(folder() / "notes.table.jsonl"));
        }
    }
}

TEST_F(KvService, ReservedRowsAreNeverWritten) {
    // A reserved first part is refused in whichever store the key leads to: the row log, a space
    // table, a session table or the frame store. The value "{}" is no number, yet "add" gets the
    // reserved refusal, so the key is checked before the value is parsed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"put", "member/did:dht:x"},
        {"del", "settings/tier"},
        {"add", "door/x"},
        {"put", "t/notes/settings/x"},  // a space table's row under a reserved name
        {"put", "t/_mine/link/x"},
        {"put", "d/publish/x"},
    };
    for (const auto& [op, key] : cases) {
        SCOPED_TRACE(op + " " + key);
        EXPECT_EQ(error_of(kv({{"op", op}, {"key", key}, {"value", "{}"}})), k_reserved);
    }
    EXPECT_FALSE(in_rows("member/did:dht:x"));
    EXPECT_FALSE(in(Shelf{Shelf::Table{"notes"}}, "settings/x"));
    // A read of a reserved row reads the space's own log, without a grant.
    raise("none");
    {
        // The row is put directly into the log, since the service would refuse to write it. The
        // lock ends with the braces, before the get below.
        auto rows = live->rows->lock();
        ASSERT_TRUE(rows->put("owner:did:dht:person", "member/did:dht:x", R"({"role":"viewer"})"));
    }
    const auto got = kv({{"op", "get"}, {"key", "member/did:dht:x"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("value"), R"({"role":"viewer"})");
    // "~" keys go to the row log too, whose store refuses them.
    const auto tilde = kv({{"op", "put"}, {"key", "~mark"}, {"value", "x"}});
    ASSERT_FALSE(tilde);
    // Only the key is looked for, because the wording of this refusal belongs to the store and not
    // to the service.
    EXPECT_NE(tilde.error().message.find("~mark"), std::string::npos) << tilde.error().message;
    EXPECT_FALSE(in_rows("~mark"));
}

TEST_F(KvService, AddPutAndQueryDefaults) {
    struct Case {
        json value;  // null: absent
        std::string answer;  // "" when served
        std::string total;   // the counter row's value afterwards
    };
    // The cases run in order on one counter: 5, then 5 + 3 = 8, then 8 + 0 = 8, and each refusal
    // leaves 8. Spaces and tabs around the number are trimmed, so three spaces count as empty
    // text. A plus sign is accepted and a minus sign is not. 18446744073709551616 is 2 to the
    // 64th, one more than an unsigned 64-bit number can hold.
    const std::vector<Case> cases = {
        {" 5\t", "", "5"},
        {"+3", "", "8"},
        {nullptr, "", "8"},  // no value adds 0 and still writes the row
        {"-1", "invalid digit found in string", "8"},
        {"", "cannot parse integer from empty string", "8"},
        {"   ", "cannot parse integer from empty string", "8"},
        {"18446744073709551616", "number too large to fit in target type", "8"},
        {"1.5", "invalid digit found in string", "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        json ask{{"op", "add"}, {"key", "count"}};
        // A null here means the field is left out of the request, not sent as JSON null.
        if (!c.value.is_null()) ask["value"] = c.value;
        const auto added = kv(ask);
        if (c.answer.empty()) {
            ASSERT_TRUE(added) << added.error().message;
            EXPECT_EQ(added->at("key"), "count/door");  // this replica's counter row
        } else {
            EXPECT_EQ(error_of(added), c.answer);
        }
        // The counter is read from the store after refusals too, to show that a bad value changed
        // nothing.
        const auto now = in(Shelf{Shelf::Own{"s1"}}, "count/door");
        ASSERT_TRUE(now);
        EXPECT_EQ(now->value, c.total);
    }
    // "put" without a value writes the empty text.
    const auto put = kv({{"op", "put"}, {"key", "t/notes/r1"}});
    ASSERT_TRUE(put);
    EXPECT_EQ(put->at("value"), "");
    ASSERT_TRUE(kv({{"op", "put"}, {"key", "t/notes/r2"}, {"value", R"({"n":2})"}}));
    ASSERT_TRUE(kv({{"op", "put"}, {"key", "t/notes/r3"}, {"value", R"({"n":3})"}}));
    // "query" without a value asks for every row a query reads (the empty
    // text is no JSON object); with one, as asked.
    const auto all = kv({{"op", "query"}, {"key", "t/notes/"}});
    ASSERT_TRUE(all) << all.error().message;
    // Three rows exist, but r1 holds the empty text and is not counted, so r2 is the first row
    // returned.
    EXPECT_EQ(all->at("total"), 2);
    EXPECT_EQ(all->at("rows").at(0).at("key"), "t/notes/r2");
    // Offset 1 skips r2 and limit 1 stops after r3. The total stays 2 because it counts the
    // matching rows before offset and limit cut them.
    const auto some = kv({{"op", "query"}, {"key", "t/notes/"}, {"value", R"({"limit":1,"offset":1})"}});
    ASSERT_TRUE(some);
    EXPECT_EQ(some->at("total"), 2);
    ASSERT_EQ(some->at("rows").size(), 1u);
    EXPECT_EQ(some->at("rows").at(0).at("key"), "t/notes/r3");
}

TEST_F(KvService, OnlyAFrameStoreWriteTouchesTheHome) {
    // Gives the daemon a home address, which is what the recorded touches must name.
    daemon->home = "homeaddress";
    ASSERT_TRUE(kv({{"op", "get"}, {"key", "d/k"}}));
    ASSERT_TRUE(kv({{"op", "put"}, {"key", "note"}, {"value", "x"}}));
    ASSERT_TRUE(kv({{"op", "put"}, {"key", "t/notes/r"}, {"value", "x"}}));
    // None of the three calls may touch the home: a read of the frame store, a write to the
    // session's own store and a write to a space table.
    EXPECT_TRUE(daemon->touches.empty());
    ASSERT_TRUE(kv({{"op", "put"}, {"key", "d/k"}, {"value", "x"}}));
    // An "add" without a value adds 0, but it still writes the row and therefore still touches the
    // home.
    ASSERT_TRUE(kv({{"op", "add"}, {"key", "d/n"}}));
    EXPECT_EQ(daemon->touches, (std::vector<std::tuple<std::string, bool, bool>>{{"homeaddress", true, true},
                                                                               {"homeaddress", true, true}}));
    // A refused write touches nothing.
    EXPECT_FALSE(kv({{"op", "add"}, {"key", "d/n"}, {"value", "x"}}));
    EXPECT_EQ(daemon->touches.size(), 2u);
}

// The order of the members matters: initializers run in declaration order, and the did is built
// from the key. Each Author generates a key of its own, so two of them stand for two different
// people.
struct Author {
    hail::SigningKey key = hail::SigningKey::generate();
    std::string did = "did:dht:" + key.address();
};

TEST_F(KvService, SignedRowsAreWrittenWithTheirAuthorsProof) {
    const Author author;
    const Author other;
    // A row in a signed table begins with its author's address. This ties the row to one person,
    // whoever sends the request.
    const std::string row = author.key.address() + "/r1";
    const std::string key = "t/notes.signed/" + row;
    // The time is read once, and all instants below are counted from it. The limits are tested to
    // the millisecond, so env's clock must not move between here and the calls.
    const std::uint64_t now = env.now_ms();
    // "by" is the person the proof names and "signer" the one whose key signs it; they differ only
    // in the case of a proof made with another's key. A value of nullopt signs a deletion.
    const auto proof = [&](const Author& by, const Author& signer, std::optional<std::string> value, std::uint64_t at) {
        store::Op op;
        op.writer = "member:" + by.did;
        op.key = key;  // signed over the row's space-wide key
        op.value = std::move(value);
        op.hlc = at;
        // The signature is made over the space's name and the op together, so the op built here
        // must match the one the service builds from the request in writer, key, value and
        // instant.
        return json{{"by", by.did}, {"at", at}, {"sig", roles::sign_row(signer.key, std::string(testing::k_space), op)}};
    };
    struct Case {
        std::string name;
        std::string op;
        json proof;  // null: none
        std::string answer;
    };
    // These three start from a valid proof and spoil one field each, so the refusal can only come
    // from that field.
    json no_sig = proof(author, author, "v", now);
    no_sig.erase("sig");
    json text_at = proof(author, author, "v", now);
    text_at["at"] = std::to_string(now);
    json minus_at = proof(author, author, "v", now);
    minus_at["at"] = -1;
    // Malformed proofs get the same answer as a missing one, and so does an "add", which cannot
    // carry a proof. The window is 300,000 ms, or five minutes, to either side, so 300,001 is the
    // first distance refused. In "another author" the proof is sound in itself, but the row lies
    // under someone else's address.
    const std::vector<Case> refused = {
        {"no proof", "put", nullptr, k_proof},
        {"no sig", "put", no_sig, k_proof},
        {"at as text", "put", text_at, k_proof},
        {"negative at", "put", minus_at, k_proof},
        {"add with a proof", "add", proof(author, author, std::nullopt, now), k_proof},
        {"one ms too late", "put", proof(author, author, "v", now - 300'001), "that proof's instant is too far from this computer's clock"},
        {"one ms too early", "put", proof(author, author, "v", now + 300'001), "that proof's instant is too far from this computer's clock"},
        {"another's key", "put", proof(author, other, "v", now), "that proof is not this row's author's, over this row"},
        {"another author", "put", proof(other, other, "v", now), "that proof is not this row's author's, over this row"},
        {"over another value", "put", proof(author, author, "w", now), "that proof is not this row's author's, over this row"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        json ask{{"op", c.op}, {"key", key}, {"value", "v"}};
        if (!c.proof.is_null()) ask["proof"] = c.proof;
        EXPECT_EQ(error_of(kv(ask)), c.answer);
        EXPECT_FALSE(in(Shelf{Shelf::Table{"notes.signed"}}, row));
    }
    // At the window's edge, both ways, the proof stands; the op keeps the
    // author's instant and names the author.
    for (const std::uint64_t at : {now - 300'000, now + 300'000}) {
        const auto written = kv({{"op", "put"}, {"key", key}, {"value", "v"}, {"proof", proof(author, author, "v", at)}});
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(written->at("key"), key);
        EXPECT_EQ(written->at("writer"), "member:" + author.did);
        EXPECT_EQ(written->at("hlc"), at);
    }
    const auto stored = in(Shelf{Shelf::Table{"notes.signed"}}, row);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value, "v");
    // A removal signed over the deletion.
    const auto removed = kv({{"op", "del"}, {"key", key}, {"proof", proof(author, author, std::nullopt, now + 1)}});
    ASSERT_TRUE(removed) << removed.error().message;
    // Either form is accepted for a deletion: no value field at all, or one that is null.
    EXPECT_TRUE(!removed->contains("value") || removed->at("value").is_null()) << removed->dump();
    EXPECT_EQ(removed->at("hlc"), now + 1);  // older than the put at the window's far edge, which still wins
    // Reads of a signed table need no proof.
    EXPECT_TRUE(kv({{"op", "list"}, {"key", "t/notes.signed/"}}));
}

TEST_F(KvService, LeadFollowsTheHostsDoorRows) {
    // A session served by one device is led by whoever asks, whatever the
    // key, value or grant.
    raise("none");
    EXPECT_EQ(kv({{"op", "lead"}, {"key", "t/notes/x"}, {"value", "junk"}}).value(), json(true));

    // "#door" is the device serving the session here. "#aaa" sorts before it, so the other device
    // takes precedence as long as it counts as on.
    const std::string me = daemon->user + "#door";
    const std::string low = daemon->user + "#aaa";
    // Door rows hold seconds while the clock gives milliseconds. The age limits below are
    // therefore whole seconds.
    const std::uint64_t now_s = env.now_ms() / 1000;
    const auto door_row = [](std::uint64_t at) {
        space::DoorRow row;
        row.url = "https://example.invalid";
        row.at = at;
        return row.to_text();
    };
    {
        auto rows = live->rows->lock();
        space::SeatRow seat;
        seat.address = "seataddress";
        seat.multi = true;
        // The multi flag on the seat row is what ends the rule that whoever asks leads. From here
        // on the listed hosts are compared.
        ASSERT_TRUE(rows->put("owner:x", "seat/s1", seat.to_text()));
        for (const auto& device : {me, low}) {
            ASSERT_TRUE(rows->put("owner:x", multihost::offer_key("s1", device), R"({"path":"app","fp":"f"})"));
            ASSERT_TRUE(rows->put("owner:x", multihost::host_key("s1", device), "1"));
        }
        // Only the other device gets a door row. This device has none, but it still counts as on
        // when it asks for itself.
        ASSERT_TRUE(rows->put("owner:x", "door/" + low, door_row(now_s - 4200)));
    }
    // The lower listed host is on (its door row 4,200 s old), so it leads.
    EXPECT_EQ(kv({{"op", "lead"}}).value(), json(false));
    {
        auto rows = live->rows->lock();
        // One second more puts the row past the limit: at 4,200 s the device is still on, at 4,201
        // s it is off, and the lead passes to this device.
        ASSERT_TRUE(rows->put("owner:x", "door/" + low, door_row(now_s - 4201)));
    }
    EXPECT_EQ(kv({{"op", "lead"}}).value(), json(true));
    // While the daemon is going away, "lead" answers false.
    daemon.reset();
    const json asked = line({{"op", "lead"}});
    // The lookup is built by hand to hand out the live space, so the session is still found and
    // the false below comes from "lead" itself, not from a failed lookup.
    const auto acting = instance_of([&](std::string_view) { return std::shared_ptr<const door::LiveSpace>(live); }, asked);
    ASSERT_TRUE(acting);
    EXPECT_EQ(kv_for_worker(*acting, asked).value(), json(false));
}

TEST(MultihostLeads, PicksTheLowestListedHostThatIsOn) {
    tarnwick::testing::TempFolder temp;
    auto opened = store::Store::open(temp.path() / "rows.jsonl", "door");
    ASSERT_TRUE(opened);
    store::Store& rows = *opened;
    const std::uint64_t now = 1'000'000;
    // ASSERT_TRUE returns only from this lambda. A failed put is reported, but the test then
    // carries on with the next line.
    const auto put = [&](const std::string& key, const std::string& value) { ASSERT_TRUE(rows.put("w", key, value)); };
    const auto door = [&](std::uint64_t at) {
        space::DoorRow row;
        row.url = "https://x.invalid";
        row.at = at;
        return row.to_text();
    };
    space::SeatRow seat{"seataddress", "", true};
    put("seat/m", seat.to_text());
    put("seat/n/more", seat.to_text());  // does not make "n" multi-host
    // Door rows name devices "<person>#<device>".
    const auto dev = [](const char* name) { return std::string("did:dht:p#") + name; };
    // Both sessions get the same offers and the same listed hosts. They differ only in the seat
    // row, so a different answer for "n" can only come from there.
    for (const std::string& device : {dev("A"), dev("B")}) {
        put(multihost::offer_key("m", device), R"({"path":"p","fp":"f"})");
        put(multihost::host_key("m", device), "1");
        put(multihost::offer_key("n", device), R"({"path":"p","fp":"f"})");
        put(multihost::host_key("n", device), "1");
    }
    put(multihost::offer_key("m", dev("C")), R"({"path":"p","fp":"f"})");  // offered, not listed
    put("door/" + dev("A"), door(now));
    put("door/" + dev("B"), door(now));
    put("door/" + dev("C"), door(now));
    struct Case {
        std::string session, device;
        bool leads;
    };
    // A and B are both on and A sorts first, so only A leads "m". C has an offer and a fresh door
    // row but is not listed, and Z has no rows at all. "n" has no seat row of its own and "other"
    // has no rows, so any device that asks leads them.
    for (const auto& c : std::vector<Case>{{"m", "A", true}, {"m", "B", false}, {"m", "C", false}, {"m", "Z", false},
                                           {"n", "B", true}, {"other", "B", true}}) {
        SCOPED_TRACE(c.session + " " + c.device);
        EXPECT_EQ(multihost::leads(rows, c.session, dev(c.device.c_str()), now), c.leads);
    }
    // A listed host with no door row counts as on only for itself; when no
    // listed host is on, every device leads.
    ASSERT_TRUE(rows.put("w", "door/" + dev("A"), std::nullopt));
    EXPECT_TRUE(multihost::leads(rows, "m", dev("A"), now));
    // Without its door row A is off in B's eyes but on in its own, so both are told they lead.
    // Leading is each device's own view, not a lock that only one can hold.
    EXPECT_TRUE(multihost::leads(rows, "m", dev("B"), now));
    put("door/" + dev("B"), door(now - 4201));
    // B's door row is now one second too old and A has none. Z sees no listed host on, so it leads
    // although it is not listed itself.
    EXPECT_TRUE(multihost::leads(rows, "m", dev("Z"), now));
    EXPECT_TRUE(multihost::leads(rows, "m", dev("B"), now));
    // A host row deleted takes that device out of leading.
    ASSERT_TRUE(rows.put("w", multihost::host_key("m", dev("A")), std::nullopt));
    // B has to be on again for the last check to mean anything: with no listed host on, every
    // device leads, and A would too.
    put("door/" + dev("B"), door(now));
    EXPECT_TRUE(multihost::leads(rows, "m", dev("B"), now));
    EXPECT_FALSE(multihost::leads(rows, "m", dev("A"), now));
}

TEST_F(KvService, ATableHeldAwayIsAskedOfItsKeeper) {
    daemon->large_tables = {"big"};
    using Answer = std::optional<std::pair<std::uint16_t, std::string>>;
    // The answer is a status and a body as the keeper sends them, and an empty one means that no
    // device replied. The line and body columns hold what the service must have sent.
    struct Case {
        std::string op;
        std::string key;
        json value;  // null: absent
        Answer answer;
        std::string line, body;
        std::string result;  // "ok: <json>" or the error
    };
    // Row keys are percent-escaped on the line: "r 1" becomes "r%201" and "100%" becomes "100%25".
    // A 404 is null for "get" but an error for "del". Missing values have defaults: "0" for "add",
    // "{}" for "query" and an empty body for "put". For a query, a bare "bad request" is reworded
    // as a keeper in need of an update, while "bad where" is passed on. The stray byte 0xff comes
    // back as the replacement character, whose UTF-8 form is ef bf bd.
    const std::vector<Case> cases = {
        {"get", "t/big/r 1", nullptr, std::pair{200, R"({"key":"t/big/r 1","value":"x"})"}, "KV.GET t/big/r%201", "",
         R"(ok: {"key":"t/big/r 1","value":"x"})"},
        {"get", "t/big/r", nullptr, std::pair{404, "no such key"}, "KV.GET t/big/r", "", "ok: null"},
        {"del", "t/big/r", nullptr, std::pair{404, "no such key"}, "KV.DEL t/big/r", "", "no such key"},
        {"put", "t/big/100%", nullptr, std::pair{200, R"({"seq":1})"}, "KV.PUT t/big/100%25", "", R"(ok: {"seq":1})"},
        {"put", "t/big/r", "v", std::pair{403, "only members write"}, "KV.PUT t/big/r", "v", "only members write"},
        {"add", "t/big/n", nullptr, std::pair{200, "{}"}, "KV.ADD t/big/n", "0", "ok: {}"},
        {"list", "t/big/", nullptr, std::pair{200, "[]"}, "KV.LIST t/big/", "", "ok: []"},
        {"query", "t/big/", nullptr, std::pair{400, "bad request"}, "KV.QUERY t/big/", "{}",
         "the device that keeps this table needs an update before it can answer a query"},
        {"query", "t/big/", R"({"limit":2})", std::pair{400, "bad where"}, "KV.QUERY t/big/", R"({"limit":2})",
         "bad where"},
        {"get", "t/big/r", nullptr, std::pair{200, "not json"}, "KV.GET t/big/r", "", "*"},
        {"get", "t/big/r", nullptr, std::pair{500, std::string("bad \xff byte")}, "KV.GET t/big/r", "",
         "bad \xef\xbf\xbd byte"},
        {"get", "t/big/r", nullptr, std::nullopt, "KV.GET t/big/r", "",
         "this table is kept on another device, and none is answering"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.key);
        daemon->asked.clear();
        // The scripted keeper replies with this turn's case, so it is set anew each time round.
        daemon->keeper = [&] { return Result<Answer>(c.answer); };
        json ask{{"op", c.op}, {"key", c.key}};
        if (!c.value.is_null()) ask["value"] = c.value;
        const auto answer = kv(ask);
        // The star stands for any error with a text: a 200 whose body is not JSON must fail, but
        // the parser's own words are not fixed here.
        if (c.result == "*") {
            ASSERT_FALSE(answer);
            EXPECT_FALSE(answer.error().message.empty());
        } else {
            EXPECT_EQ(error_of(answer), c.result);
        }
        // The keeper is asked exactly once, even when it fails or nobody answers, so no write is
        // sent a second time.
        ASSERT_EQ(daemon->asked.size(), 1u);
        EXPECT_EQ(daemon->asked[0].first, c.line);
        EXPECT_EQ(daemon->asked[0].second, c.body);
    }
    // Keys the row-key rule refuses are never put on a line, nor are
    // unknown ops.
    const std::vector<std::pair<std::string, std::string>> unsent = {
        {"put", "t/big/r\nKV.DEL t/big/x"},
        {"get", "t/big/" + std::string(257, 'k')},
        {"get", "t/big/"},
        {"swap", "t/big/r"},
        {"swap", "t/big/"},
    };
    for (const auto& [op, key] : unsent) {
        SCOPED_TRACE(op + " " + key);
        daemon->asked.clear();
        const auto answer = kv({{"op", op}, {"key", key}, {"value", "v"}});
        ASSERT_FALSE(answer);
        // Only the unknown op has a fixed text here. For the refused keys it is enough that the
        // call fails and nothing is sent.
        if (op == "swap") {
            EXPECT_EQ(answer.error().message, "unknown kv op swap");
        }
        EXPECT_TRUE(daemon->asked.empty());
    }
    // A table kept on another device must not leave an empty local copy behind.
    EXPECT_FALSE(std::filesystem::exists(folder() / "big.table.jsonl"));
}

TEST_F(KvService, InstanceLookupRefusals) {
    struct Case {
        json frame, code;
        std::string answer;
    };
    const std::string code = code_key(code_folder);
    // A frame is named as "space/session", and each part fails with its own message: no slash, a
    // space not served, a session not running. A frame left out is read as the empty text, which
    // is why that message starts with a blank. The last two cases name a running session, but the
    // code is another frame's or absent, and both get the same refusal.
    const std::vector<Case> cases = {
        {"nope", code, "nope is not an instance"},
        {nullptr, code, " is not an instance"},
        {"elsewhere/s1", code, "elsewhere is not being served here"},
        {std::string(testing::k_space) + "/s9", code, "s9 is not running in spaceaddress"},
        {std::string(testing::k_space) + "/s1", "/another/frame", "a worker may only act for instances of its own frame"},
        {std::string(testing::k_space) + "/s1", nullptr, "a worker may only act for instances of its own frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.dump() + " " + c.code.dump());
        json asked{{"op", "put"}, {"key", "note"}, {"value", "x"}};
        // Null leaves the field out of the request, so a missing frame or code is tested, not one
        // sent as JSON null.
        if (!c.frame.is_null()) asked["frame"] = c.frame;
        if (!c.code.is_null()) asked["code"] = c.code;
        const auto acting = instance_of(lookup(), asked);
        ASSERT_FALSE(acting);
        EXPECT_EQ(acting.error().message, c.answer);
    }
    EXPECT_FALSE(in(Shelf{Shelf::Own{"s1"}}, "note"));
}

}  // namespace
}  // namespace tarnwick::arbiter::worker_kv_test
