// The door's write verbs over real QUIC on 127.0.0.1 and ::1, asked through
// this device's own client: two signed writes to one key racing from two
// connections, a viewer's exchange that creates nothing, forged rows among
// honest ones in one exchange, and a large log taken in bounded answers.

#include <future>
#include <thread>

#include "door/sync_exchange.hpp"
#include "peer/envelope.hpp"
#include "peer/streams.hpp"
#include "peer_test_util.hpp"
#include "real_door.hpp"
#include "rows/row_auth.hpp"

namespace tarnwick::peer::door_writes_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

const std::string k_space = "spacewrites";

// The key is declared before the did because members are initialised in that order and the did is
// built from the key's address.
struct Person {
    hail::SigningKey key = hail::SigningKey::generate();
    std::string did = "did:dht:" + key.address();
};

class DoorWrites : public RealDoorTest, public ::testing::WithParamInterface<std::string> {
protected:
    // The store and the access object both run on this clock, and the tests take their rows'
    // instants from it, so instants on both sides of a request are comparable.
    tarnwick::testing::TickEnv door_clock{1'700'000'000'000};
    std::shared_ptr<door::LiveSpace> live;
    Person owner, editor, viewer;
    // Session tokens keyed by "owner", "editor" and "viewer", not by did.
    std::map<std::string, std::string> token;

    void SetUp() override {
        PeerTest::SetUp();
        const auto folder = space_folder(k_space);
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door", door_clock);
        ASSERT_TRUE(rows);
        // The roles are written twice: as member rows in the store here, and in the MemberList
        // given to Access below. The rows let a test read back what the store holds for a person,
        // as the forged rows test does for the editor.
        for (auto [who, role] : {std::pair{&editor, "collaborator"}, {&viewer, "viewer"}})
            ASSERT_TRUE(rows->put("owner:" + owner.did, "member/" + who->did, std::string(R"({"role":")") + role + "\"}"));
        auto access = std::make_unique<door::Access>(
            space::Tier::open,
            roles::MemberList{{roles::Member{editor.did, roles::Role::collaborator, ""},
                               roles::Member{viewer.did, roles::Role::viewer, ""},
                               roles::Member{owner.did, roles::Role::owner, ""}}},
            key_of(1), nullptr, door_clock);
        // The store is moved into the live space, so the rows above have to be put first; from
        // here on it is reached through live->rows.
        live = std::make_shared<door::LiveSpace>(k_space, "door", owner.did, folder, space::Space{},
                                                 std::make_shared<door::RowStore>(std::move(*rows)), std::move(access),
                                                 daemon, key_of(1));
        live->access->owners.set({owner.did});
        // Sessions are made directly on the access object, so the tests need no signed HELLO to
        // get a token.
        for (auto [name, who] : {std::pair{"owner", &owner}, {"editor", &editor}, {"viewer", &viewer}})
            token[name] = live->access->new_device_session(who->did, who->did, std::nullopt);
        serve(live);
        open_door({"localhost", "127.0.0.1", "::1"});
    }
    // The space's rows keep the door's clock: they go before it does.
    ~DoorWrites() override { shut(); }

    // An IPv6 address needs brackets in a URL, or its colons would run into the port: ::1 becomes
    // [::1]:port.
    std::string host() const { return GetParam() == "::1" ? "[::1]" : GetParam(); }
    // Leaves the choice of connection to the client. Tests that must choose one use connection()
    // and on(). A refusal by the door arrives as a Reply with its status, not as an error.
    PeerResult<Reply> ask(const std::string& line, std::string_view body = {}) {
        return envelope_within(way_to(host(), door->port(), k_space), k_space, key_of(1), line, body, k_envelope_secs);
    }
    // " at:<at> sig:<sig>" over the row as the door checks it.
    static std::string signed_words(const Person& who, const std::string& key, std::optional<std::string> value,
                                    std::uint64_t at) {
        // The same number goes into op.hlc and the at: word, and the writer, key and value must
        // equal what the request sends, since the signature is made over this row and not over the
        // request line.
        store::Op op;
        op.writer = "member:" + who.did;
        op.key = key;
        op.value = std::move(value);
        op.hlc = at;
        return " at:" + std::to_string(at) + " sig:" + roles::sign_row(who.key, k_space, op);
    }
    // A row as another device would offer it in a SYNC body. Signing comes last, over the finished
    // row, so a test that changes a field afterwards has to sign again.
    static store::Op sent(const Person& who, std::string key, std::string value, std::uint64_t oseq,
                          std::uint64_t at, bool sign) {
        store::Op op;
        op.writer = "member:" + who.did;
        op.key = std::move(key);
        op.value = std::move(value);
        op.hlc = at;
        op.by = "their-device";
        op.oseq = oseq;
        if (sign) op.sig = roles::sign_row(who.key, k_space, op);
        return op;
    }

    // A connection of its own, its link proved, asked through the client's
    // stream requests.
    net::Session connection() {
        // The callback holds a reference to this local promise, so the function has to wait for
        // the result before it leaves.
        std::promise<Result<net::Session>> p;
        auto f = p.get_future();
        net::connect(io(), "https://" + host() + ":" + std::to_string(door->port()) + "/" + k_space,
                     net::ClientOptions{test_pin()}, [&p](Result<net::Session> s) { p.set_value(std::move(s)); });
        auto session = await(f);
        EXPECT_TRUE(session) << session.error().message;
        // The link proof goes first on the new connection; the requests that follow carry only a
        // session token.
        EXPECT_EQ(on(*session, "HELLO o:" + *link_proof(key_of(1), k_space), "").status, 200);
        return *session;
    }
    // Blocks until the reply comes. A request that gets none fails the test here and gives a
    // default Reply, so callers can compare the status without checking for an error first.
    static Reply on(const net::Session& conn, const std::string& line, const std::string& body) {
        std::promise<PeerResult<Reply>> p;
        auto f = p.get_future();
        wt::Ask asking;
        asking.head = line + "\n";
        asking.body = to_bytes(body);
        asking.open_late = [] { return PeerError::no_answer("late"); };
        asking.reply_late = [] { return PeerError::no_answer("late"); };
        wt::ask_on(conn, std::move(asking), [&p](PeerResult<Reply> r) { p.set_value(std::move(r)); });
        auto got = await(f);
        EXPECT_TRUE(got) << got.error().message();
        return got ? *got : Reply{};
    }
    // Reads the winning row straight from the door's store, without a request. The result is empty
    // both when the key has no winner and when the winner carries no value. The text is copied
    // while the store is still locked.
    std::optional<std::string> value_of(const std::string& key) {
        auto held = live->rows->lock();
        auto op = held->winner(key);
        return op && op->value ? std::optional<std::string>(std::string(*op->value)) : std::nullopt;
    }
};

TEST_P(DoorWrites, TheGreaterInstantWinsWhateverTheOrderOfArrival) {
    net::Session one = connection();
    net::Session two = connection();
    const std::uint64_t now = door_clock.now_ms();
    int round = 0;
    for (const std::string order : {"older first", "newer first", "at once"}) {
        // Each round has a key of its own, friend1 to friend3, so no round meets the rows of the
        // one before.
        const std::string key = "member/did:dht:friend" + std::to_string(++round);
        const std::string older = R"({"role":"viewer","name":"older"})";
        const std::string newer = R"({"role":"viewer","name":"newer"})";
        // Both lines are signed before either is sent: the older row is one second behind the
        // newer in every round, whichever arrives first.
        const std::string old_line = "KV.PUT " + key + signed_words(owner, key, older, now - 1'000) + " s:" + token["owner"];
        const std::string new_line = "KV.PUT " + key + signed_words(owner, key, newer, now) + " s:" + token["owner"];
        Reply from_old, from_new;
        if (order == "older first") {
            from_old = on(one, old_line, older);
            from_new = on(two, new_line, newer);
            EXPECT_EQ(from_old.status, 200) << order;
        } else if (order == "newer first") {
            from_new = on(two, new_line, newer);
            from_old = on(one, old_line, older);
            EXPECT_EQ(from_old.status, 409) << order;
            EXPECT_EQ(from_old.body, "a newer version of this row is already here");
        } else {
            // Each request waits for its reply, so overlapping them takes a second thread as well
            // as a second connection. The join comes before from_old is read.
            std::thread racing([&] { from_old = on(one, old_line, older); });
            from_new = on(two, new_line, newer);
            racing.join();
            // Both outcomes are right: 200 if the older row got in first and was then overtaken,
            // 409 if the newer one was already there. The newer must be accepted and win either
            // way.
            EXPECT_TRUE(from_old.status == 200 || from_old.status == 409) << from_old.status;
        }
        EXPECT_EQ(from_new.status, 200) << order << ": " << from_new.body;
        EXPECT_EQ(value_of(key), newer) << order;
    }
    one.close(0, "");
    two.close(0, "");
}

TEST_P(DoorWrites, AViewersExchangeCreatesNoStore) {
    const auto chat_row = sent(viewer, viewer.key.address() + "/1", "hi", 1, door_clock.now_ms(), false);
    auto r = ask("SYNC 0 t:fresh.chat s:" + token["viewer"], chat_row.to_json_text() + "\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // The exchange is answered with 200 and nothing merged, not refused, so the status alone
    // proves little. The checks below look for the table's file on disk and for a shelf opened in
    // memory.
    EXPECT_EQ(r->body, R"({"merged":0,"ops":[],"high":0,"want":[]})");
    EXPECT_FALSE(std::filesystem::exists(live->folder / "fresh.chat.table.jsonl"));
    EXPECT_EQ(live->open_shelves(), 0u);
}

TEST_P(DoorWrites, ForgedRowsAmongHonestOnesTakeNoEffect) {
    const std::uint64_t now = door_clock.now_ms();
    const auto honest = sent(editor, "settings/color", "teal", 1, now, true);
    const auto honest_table = sent(editor, "t/notes/a", "x", 2, now, false);
    // In the owner's name but signed by the editor, and the editor raising themself.
    store::Op forged = sent(editor, "member/did:dht:friend", R"({"role":"admin"})", 3, now, false);
    // The writer is changed before signing, so the signature does cover the owner's name; only the
    // key that made it is the wrong one.
    forged.writer = "member:" + owner.did;
    forged.sig = roles::sign_row(editor.key, k_space, forged);
    // This signature is truly the editor's own, so the row has to fail on what a collaborator may
    // write, not on the signature.
    const auto self_made = sent(editor, "member/" + editor.did, R"({"role":"admin"})", 4, now, true);
    std::string body;
    for (const auto& op : {honest, forged, self_made}) body += op.to_json_text() + "\n";
    // The last row has no newline after it and must still be read: it is one of the two counted as
    // merged.
    auto r = ask("SYNC 0 s:" + token["editor"], body + honest_table.to_json_text());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
    const json answer = json::parse(r->body);
    EXPECT_EQ(answer["merged"], 2);  // the setting, and the plain row
    EXPECT_EQ(value_of("settings/color"), "teal");
    EXPECT_FALSE(value_of("member/did:dht:friend"));
    EXPECT_EQ(value_of("member/" + editor.did), R"({"role":"collaborator"})");
    // The door still serves the editor's ordinary requests.
    auto again = ask("SYNC " + std::to_string(answer["high"].get<std::uint64_t>()) + " s:" + token["editor"]);
    ASSERT_TRUE(again);
    // Asking again from the high just reported brings no rows, so nothing in the log lies beyond
    // it.
    EXPECT_EQ(json::parse(again->body)["ops"], json::array());
}

TEST_P(DoorWrites, ALargeLogComesInBoundedAnswers) {
    // About 18 MB of rows: more than one answer holds.
    constexpr int k_rows = 300;
    {
        auto table = live->shelf(door::Shelf{door::Shelf::Table{"big"}});
        ASSERT_TRUE(table);
        // The inner block lets go of the table's lock before the first request, since the door
        // needs the same table to answer.
        auto held = (*table)->lock();
        const std::string value(60'000, 'v');
        for (int i = 0; i < k_rows; ++i) ASSERT_TRUE(held->put("member:" + editor.did, "r" + std::to_string(i), value));
    }
    // The highest seq taken so far; each request asks for what follows it.
    std::uint64_t mark = 0;
    std::size_t taken = 0;
    int answers = 0;
    while (true) {
        auto r = ask("SYNC " + std::to_string(mark) + " t:big s:" + token["editor"]);
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->status, 200);
        // The 4096 bytes leave room for the rest of the answer around the rows.
        EXPECT_LT(r->body.size(), door::k_sync_ops_bytes + 4096);
        const json answer = json::parse(r->body);
        if (answer["ops"].empty()) {
            // The rows were numbered from 1, so a reader that has them all stands at 300.
            EXPECT_EQ(answer["high"], k_rows);
            break;
        }
        ++answers;
        taken += answer["ops"].size();
        // Answers must join without a gap or an overlap: if one ends at seq 120, its high is 120
        // and the next begins at 121.
        EXPECT_EQ(answer["ops"].back()["seq"], answer["high"]);
        EXPECT_EQ(answer["ops"].front()["seq"], mark + 1);
        mark = answer["high"].get<std::uint64_t>();
        // Every answer counted here brought at least one row, so more than 300 of them means the
        // mark is not moving; this ends the loop.
        ASSERT_LE(answers, k_rows);
    }
    EXPECT_GE(answers, 2);
    EXPECT_EQ(taken, static_cast<std::size_t>(k_rows));
}

TEST_P(DoorWrites, HostileWriteLinesLeaveTheConnectionServing) {
    // All the lines go over this one connection, so a line that broke it would fail those after
    // it.
    net::Session conn = connection();
    const std::string at = " at:" + std::to_string(door_clock.now_ms());
    const std::pair<std::string, std::string> lines[] = {
        {"KV.PUT settings/name at:abc sig:!!!", "x"},
        {"KV.PUT settings/name" + at + " sig:" + std::string(4000, 'A'), "x"},
        {"KV.ADD member/x", "1"},
        {"KV.ADD t/notes/n", "-1"},
        {"SYNC -1 t:../..", ""},
        {"SYNC 0 d:Z", ""},
        {"SYNC 0", std::string(20'000, '[') + "\n{\"seq\":1}"},
        {"PUSH ~here at:1 sig:x", std::string(20'000, 'p')},
        {"PUSH t/" + at + " sig:x", "x"},
    };
    for (const auto& [line, body] : lines) {
        // Only the bare "SYNC 0" entry takes the first branch; "SYNC 0 d:Z" is a different line
        // and must be refused. The range from 400 to 499 tells a refusal of the request from a
        // failure inside the door.
        const Reply r = on(conn, line + " s:" + token["editor"], body);
        // Refused with a sentence; an exchange whose lines do not read takes nothing.
        if (line == "SYNC 0") {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(json::parse(r.body)["merged"], 0);
        } else {
            EXPECT_GE(r.status, 400) << line;
            EXPECT_LT(r.status, 500) << line;
            EXPECT_FALSE(r.body.empty()) << line;
        }
    }
    // The same key that two of the refused lines named, now with a proper signature, on the same
    // connection.
    const std::string key = "settings/name";
    const std::string line = "KV.PUT " + key + signed_words(editor, key, "Fine", door_clock.now_ms()) + " s:" + token["editor"];
    EXPECT_EQ(on(conn, line, "Fine").status, 200);
    EXPECT_EQ(value_of(key), "Fine");
    conn.close(0, "");
}

INSTANTIATE_TEST_SUITE_P(Loopback, DoorWrites, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace tarnwick::peer
