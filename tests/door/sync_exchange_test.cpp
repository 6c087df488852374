// SYNC through the door: its marks and shelf words, who may hand over what,
// the files the door still lacks, the tables' change marks, the library
// frames' exchange, the flags it gives the dispatch and its bounded answers.

#include "door/sync_exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "model/row_values.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "writes_fixture.hpp"

namespace tarnwick::door::sync_exchange_test {
namespace {

using namespace testing;

struct SyncExchange : WritesFixture {
    Marks marks;

    // The answer with the flags the verb left.
    Said sync(const std::string& name, const std::string& words, std::string_view body = {}) {
        marks = {};
        const std::string text = "SYNC " + words + " s:" + token[name];
        const Line line = Line::parse(text);
        Reply reply = dispatch_inner(*live, line, body,
                                     Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none()),
                                     marks);
        const auto& b = std::get<Reply::Bytes>(reply.form);
        return {b.status, b.body};
    }
    std::shared_ptr<RowStore> table(const std::string& name) { return *live->shelf(Shelf{Shelf::Table{name}}); }
    // An op as another device sends it: signed by its author for this space
    // when `by` is given (a table row under its space-wide key).
    store::Op sent(const std::string& writer, std::string key, std::string value, std::uint64_t oseq,
                   const hail::SigningKey* by = nullptr, std::string_view table = {}) {
        store::Op op;
        op.writer = writer;
        op.key = std::move(key);
        op.value = std::move(value);
        op.hlc = now();
        op.by = "their-device";
        op.oseq = oseq;
        if (by) op.sig = roles::sign_row(*by, k_space, table.empty() ? op : roles::chat_named(table, op));
        return op;
    }
    static std::string lines(const std::vector<store::Op>& ops) {
        std::string out;
        for (const auto& op : ops) out += op.to_json_text() + "\n";
        return out;
    }
    std::uint64_t reader_mark(const std::shared_ptr<RowStore>& store, const Person& who) {
        auto held = store->lock();
        auto found = held->meta().readers.find(reader_name(who.did, who.did));
        return found == held->meta().readers.end() ? 0 : found->second;
    }
};

TEST_F(SyncExchange, MarksAndWhatComesBack) {
    {
        auto notes = table("notes")->lock();
        for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(notes->put("member:" + editor.did, key, "1"));
    }
    struct Case {
        std::string mark;
        std::size_t ops;
    };
    const Case cases[] = {{"0", 3},  {"2", 1},     {"+2", 1},  {"3", 0}, {"abc", 3}, {"-1", 3}, {"1.5", 3},
                          {"99", 0}, {"18446744073709551616", 3}, {"", 3}};
    for (const auto& c : cases) {
        const Said got = sync("editor", c.mark.empty() ? "t:notes" : c.mark + " t:notes");
        ASSERT_EQ(got.first, 200) << c.mark << ": " << got.second;
        const json answer = json::parse(got.second);
        EXPECT_EQ(answer["ops"].size(), c.ops) << c.mark;
        EXPECT_EQ(answer["high"], 3) << c.mark;
        EXPECT_EQ(answer["merged"], 0) << c.mark;
        EXPECT_EQ(answer["want"], json::array()) << c.mark;
        EXPECT_TRUE(answer["mark"].is_string()) << c.mark;
        EXPECT_FALSE(answer.contains("marks")) << c.mark;
    }
    EXPECT_EQ(reader_mark(table("notes"), editor), 3u);
    // The push-only mark: two ops merged, nothing back, the reader mark left as it was.
    const auto pushed = lines({sent("member:" + editor.did, "d", "1", 1), sent("member:" + editor.did, "e", "1", 2)});
    const Said push = sync("editor", "18446744073709551615 t:notes", pushed);
    const json answer = json::parse(push.second);
    EXPECT_EQ(answer["merged"], 2);
    EXPECT_EQ(answer["ops"], json::array());
    EXPECT_EQ(answer["high"], 5);
    EXPECT_EQ(reader_mark(table("notes"), editor), 3u);
    EXPECT_TRUE(marks.changed);
    EXPECT_FALSE(marks.idle);
    // The same again: nothing new, nothing back, nothing wanted.
    sync("editor", "5 t:notes", pushed);
    EXPECT_FALSE(marks.changed);
    EXPECT_TRUE(marks.idle);
}

TEST_F(SyncExchange, ShelfWordsAndWhoMayAsk) {
    const std::pair<std::string, Said> cases[] = {
        {"0 t:", {400, "t: names a table"}},
        {"0 t:a/../b", {400, "t:a/../b names a table"}},
        {"0 o:../x", {400, "o:.. names a session"}},
        {"0 o:abc/notes", {400, "o:abc/notes names a session's own table"}},
        {"0 o:abc", {403, "a session's own state is its person's devices' alone"}},
    };
    for (const auto& [words, want] : cases) EXPECT_EQ(sync("editor", words), want) << words;
    EXPECT_EQ(sync("stranger", "0"), Said(403, "replication is for members of this space"));
    // A session whose row is another person's.
    {
        auto rows = live->rows->lock();
        space::SessionRow session;
        session.id = "abc";
        session.by = admin.did;
        session.frame = "f";
        ASSERT_TRUE(rows->put("member:" + admin.did, "session/" + admin.did + "#d/abc", session.to_text()));
    }
    EXPECT_EQ(sync("editor", "0 o:abc").first, 403);
    EXPECT_EQ(sync("admin", "0 o:abc").first, 200);
    // A large table left to other devices: the empty exchange, idle.
    daemon->large_tables = {"big.large"};
    EXPECT_EQ(sync("editor", "0 t:big.large"), Said(200, R"({"merged":0,"ops":[],"high":0,"want":[]})"));
    EXPECT_TRUE(marks.idle);
}

TEST_F(SyncExchange, AViewerHandsOverLittleAndCreatesNothing) {
    const std::string chat = "talk.chat";
    const auto own_chat = sent("member:" + viewer.did, viewer.address() + "/1", "hi", 1);
    const auto plain = sent("member:" + viewer.did, "x", "1", 2);
    // A table that is not here: the empty exchange, and no file made.
    EXPECT_EQ(sync("viewer", "0 t:" + chat, lines({own_chat, plain})).first, 200);
    EXPECT_TRUE(marks.idle);
    EXPECT_FALSE(std::filesystem::exists(live->folder / (chat + ".table.jsonl")));
    // An editor who sends operations makes it.
    EXPECT_EQ(json::parse(sync("editor", "0 t:" + chat, lines({sent("member:" + editor.did, editor.address() + "/1", "yo", 3)})).second)["merged"], 1);
    // Now the viewer's chat row is taken, the plain row is not.
    EXPECT_EQ(json::parse(sync("viewer", "0 t:" + chat, lines({own_chat, plain})).second)["merged"], 1);
    EXPECT_FALSE(table(chat)->lock()->get("x"));
    // On the space's rows: only reserved rows, each as its writer may.
    const auto door_row = sent("member:" + viewer.did, "door/" + viewer.did + "#d", R"({"url":"u"})", 4, &viewer.key);
    const auto ordinary = sent("member:" + viewer.did, "plain", "1", 5);
    EXPECT_EQ(json::parse(sync("viewer", "0", lines({door_row, ordinary})).second)["merged"], 1);
    EXPECT_FALSE(row("plain"));
    EXPECT_TRUE(row("door/" + viewer.did + "#d"));
}

TEST_F(SyncExchange, ForgedRowsTakeNoEffectWhileHonestOnesDo) {
    const auto honest = sent("member:" + editor.did, "settings/color", "teal", 1, &editor.key);
    // Signed by the editor in the admin's name, and the editor making themself admin.
    const auto forged = sent("member:" + admin.did, "member/did:dht:friend", R"({"role":"admin"})", 2, &editor.key);
    const auto self_made = sent("member:" + editor.did, "member/" + editor.did, R"({"role":"admin"})", 3, &editor.key);
    const auto unsigned_row = sent("member:" + editor.did, "settings/name", "Mine", 4);
    const Said got = sync("editor", "0", "not an op\n" + lines({honest, forged, self_made, unsigned_row}) + "{}\n");
    ASSERT_EQ(got.first, 200) << got.second;
    EXPECT_EQ(json::parse(got.second)["merged"], 1);
    EXPECT_EQ(row("settings/color")->value, "teal");
    EXPECT_FALSE(row("member/did:dht:friend"));
    EXPECT_EQ(row("member/" + editor.did)->value, R"({"role":"collaborator"})");
    EXPECT_FALSE(row("settings/name"));
    // A table row in another person's name in a signed table is left out, and said.
    const auto theirs = sent("member:" + editor.did, admin.address() + "/1", "x", 5, &editor.key, "votes.signed");
    const auto mine = sent("member:" + editor.did, editor.address() + "/1", "y", 6, &editor.key, "votes.signed");
    EXPECT_EQ(json::parse(sync("editor", "0 t:votes.signed", lines({theirs, mine})).second)["merged"], 1);
    ASSERT_EQ(daemon->refused_notes.size(), 1u);
    EXPECT_EQ(daemon->refused_notes[0],
              std::make_tuple(std::string(k_space), editor.did, std::string("votes.signed"), std::uint64_t{1}));
}

TEST_F(SyncExchange, TheFilesTheDoorLacksAndTheTablesMarks) {
    const std::string here = "present here";
    ASSERT_TRUE(write_whole(live->folder / "kept.txt", here));
    ASSERT_TRUE(write_whole(live->folder / "edited.txt", here));
    ASSERT_TRUE(write_whole(live->folder / "resized.txt", here));
    ASSERT_TRUE(write_whole(live->folder / "grown.txt", here));
    const auto digest = blake3(as_bytes(std::string("a")));
    const std::string hash_a = hex_encode(ByteView(digest.data(), digest.size()));
    ASSERT_TRUE(store::sync::update_state(live->folder, [&](store::sync::State& state) {
        state.seen["seen.txt"] = store::sync::Seen{hash_a, 1, 0};
        store::sync::note_seen(state, live->folder, "kept.txt", "whatever");
        store::sync::note_seen(state, live->folder, "resized.txt", "r");
        state.seen["grown.txt"] = store::sync::Seen{"g", 5, 0};
    }));
    auto file = [](std::string h, std::uint64_t n, bool del = false, bool table = false) {
        return store::sync::FileOp{std::move(h), n, del, table}.to_text();
    };
    {
        auto files = table("_files")->lock();
        const std::pair<std::string, std::string> rows[] = {
            {"seen.txt", file(hash_a, 1)},              // missing, its hash seen: not wanted
            {"changed.txt", file("b", 1)},              // missing, not seen: wanted
            {"gone.txt", file("c", 1, true)},           // deleted
            {"a.table.jsonl", file("d", 1, false, true)},  // a table
            {"kept.txt", file("e", 99)},                // here, another size, unchanged here: wanted
            {"edited.txt", file("f", 99)},              // here, another size, edited here: left alone
            {"resized.txt", file("r", 99)},             // the hash seen here at another size: wanted
            {"grown.txt", file("g", 5)},                // as seen, grown here since: left alone
            {"../x", file("g", 1)},                     // not a safe path
        };
        for (const auto& [key, value] : rows) ASSERT_TRUE(files->put("member:" + editor.did, key, value));
    }
    ASSERT_TRUE(table("notes")->lock()->put("member:" + editor.did, "a", "1"));
    json answer = json::parse(sync("editor", "0 t:_files").second);
    EXPECT_EQ(answer["want"], json({"changed.txt", "kept.txt", "resized.txt"}));
    ASSERT_TRUE(answer["marks"].is_object());
    EXPECT_TRUE(answer["marks"].contains("notes")) << answer["marks"];
    EXPECT_FALSE(answer.contains("mark"));
    // A viewer is told nothing wanted; the push-only mark gives this table's
    // mark, and nothing wanted: a push reads nothing back.
    EXPECT_EQ(json::parse(sync("viewer", "0 t:_files").second)["want"], json::array());
    answer = json::parse(sync("editor", "18446744073709551615 t:_files").second);
    EXPECT_EQ(answer["want"], json::array());
    EXPECT_TRUE(answer.contains("mark"));
    EXPECT_FALSE(answer.contains("marks"));
    // At most 500 in key order.
    {
        auto files = table("_files")->lock();
        for (int i = 0; i < 600; ++i)
            ASSERT_TRUE(files->put("member:" + editor.did, "many/" + std::to_string(1000 + i), file("h", 1)));
    }
    answer = json::parse(sync("editor", "0 t:_files").second);
    ASSERT_EQ(answer["want"].size(), k_want_max);
    EXPECT_EQ(answer["want"][0], "changed.txt");
    EXPECT_EQ(answer["want"][2], "many/1000");
    // The space's own rows carry neither mark.
    answer = json::parse(sync("editor", "0").second);
    EXPECT_FALSE(answer.contains("mark") || answer.contains("marks"));
}

// The daemon's writers of file rows (a batch placed or deleted) hold the
// sync state's lock and then take the rows' guard; a pull of the file rows,
// which notes the sync time here, must not wait for that lock while it
// holds the rows, or the two wait for each other for good.
TEST_F(SyncExchange, APullOfTheFileRowsHoldsThemNotWhileItNotesTheSyncTime) {
    ASSERT_TRUE(table("_files")->lock()->put("member:" + editor.did, "a.txt", store::sync::FileOp{"a", 1, false, false}.to_text()));
    // The pull walks the space for the tables' marks while it holds the rows.
    std::promise<void> walking;
    std::atomic<bool> said{false};
    listing.on_list = [&](const std::filesystem::path& path) {
        if (path == live->folder && !said.exchange(true)) walking.set_value();
    };
    std::optional<std::unique_lock<std::mutex>> state(store::sync::lock_state(live->folder));
    Said got;
    std::thread pull([&] { got = sync("editor", "0 t:_files"); });
    auto reached = walking.get_future();
    // Long enough for any machine; only a pull stuck on the state's lock under the guard misses it.
    const bool walked = reached.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(walked) << "the pull waited for the sync state's lock while it held the file rows";
    if (walked) (void)table("_files")->lock();  // as a batch placed here takes them, under the state's lock
    state.reset();
    pull.join();
    EXPECT_EQ(got.first, 200) << got.second;
    EXPECT_EQ(json::parse(got.second)["ops"].size(), 1u);
    listing.on_list = nullptr;
}

TEST_F(SyncExchange, TheLibraryFramesAtHome) {
    space::Space home;
    home.home = true;
    raise(home);
    daemon->library_root = temp.path() / "frames";
    const std::string ok_id(64, 'a');
    std::filesystem::create_directories(*daemon->library_root / "notes_2");
    ASSERT_TRUE(write_whole(*daemon->library_root / "notes_2" / "frame.json", "{}"));
    const std::pair<std::string, Said> refusals[] = {
        {"0 d:Notes", {400, "d:Notes names a frame of the library"}},
        {"0 d:" + std::string(65, 'a'), {400, "d:" + std::string(65, 'a') + " names a frame of the library"}},
        {"0 d:no-dash", {400, "d:no-dash names a frame of the library"}},
    };
    for (const auto& [words, want] : refusals) EXPECT_EQ(sync("owner", words), want) << words;
    // A frame the library does not hold: the empty exchange.
    EXPECT_EQ(sync("owner", "0 d:" + ok_id), Said(200, R"({"merged":0,"ops":[],"high":0,"want":[]})"));
    EXPECT_EQ(sync("editor", "0 d:notes_2"), Said(403, "a frame's store is exchanged at home, by its person's devices"));
    const auto op = sent("member:" + owner.did, "score", "7", 1);
    const Said got = sync("owner", "0 d:notes_2", lines({op}));
    ASSERT_EQ(got.first, 200) << got.second;
    EXPECT_EQ(json::parse(got.second)["merged"], 1);
    // What the request carried does not come back; `high` still covers it.
    EXPECT_EQ(json::parse(got.second)["ops"], json::array());
    EXPECT_EQ(json::parse(got.second)["high"], 1);
    EXPECT_TRUE(marks.changed);
    EXPECT_EQ(reader_mark(daemon->library_stores.at("notes_2"), owner), 1u);
    // Not at home.
    raise();
    EXPECT_EQ(sync("owner", "0 d:notes_2").first, 403);
}

TEST_F(SyncExchange, TheAnswerLeavesOutWhatTheRequestCarried) {
    {
        auto notes = table("notes")->lock();
        for (const char* key : {"d1", "d2"}) ASSERT_TRUE(notes->put("member:" + admin.did, key, "door"));
    }
    const auto e1 = sent("member:" + editor.did, "e1", "1", 1);
    const auto e2 = sent("member:" + editor.did, "e2", "2", 2);
    const auto e3 = sent("member:" + editor.did, "e3", "3", 3);
    // The same origin's later op, come to the door from someone else.
    const auto e9 = sent("member:" + editor.did, "e9", "9", 9);
    auto seqs_of = [](const json& answer) {
        std::vector<std::uint64_t> seqs;
        for (const auto& op : answer["ops"]) seqs.push_back(op["seq"].get<std::uint64_t>());
        return seqs;
    };
    struct Step {
        const char* what;
        std::string who, mark;
        std::vector<store::Op> body;
        std::vector<std::uint64_t> back;  // the seqs answered
        std::uint64_t high, merged;
        bool changed, idle;
    };
    const Step steps[] = {
        // A first exchange: the door's own ops come back, the two just sent do not.
        {"first", "editor", "0", {e1, e2}, {1, 2}, 4, 2, true, false},
        // Sent again with a mark below them (an answer that was lost), with
        // one new op: none of them comes back, held already or not.
        {"again", "editor", "2", {e1, e2, e3}, {}, 5, 1, true, false},
        {"from another", "admin", "5", {e9}, {}, 6, 1, true, false},
        // What the request did not carry comes back, also of an origin it sent.
        {"of the same origin", "editor", "0", {e1, e2, e3}, {1, 2, 6}, 6, 0, false, false},
        {"nothing new", "editor", "6", {e3}, {}, 6, 0, false, true},
        {"a plain read", "editor", "4", {}, {5, 6}, 6, 0, false, false},
    };
    for (const Step& step : steps) {
        const Said got = sync(step.who, step.mark + " t:notes", lines(step.body));
        ASSERT_EQ(got.first, 200) << step.what << ": " << got.second;
        const json answer = json::parse(got.second);
        EXPECT_EQ(seqs_of(answer), step.back) << step.what;
        EXPECT_EQ(answer["high"], step.high) << step.what;
        EXPECT_EQ(answer["merged"], step.merged) << step.what;
        EXPECT_EQ(marks.changed, step.changed) << step.what;
        EXPECT_EQ(marks.idle, step.idle) << step.what;
    }
    // The reader mark is the answer's high, past what was left out.
    EXPECT_EQ(reader_mark(table("notes"), editor), 6u);
    EXPECT_EQ(table("notes")->lock()->since(0).size(), 6u);
}

// A session's own state: the rows the door writes itself during the
// exchange are not what the request carried, and go back.
TEST_F(SyncExchange, WhatTheDoorWroteDuringTheExchangeGoesBack) {
    {
        auto rows = live->rows->lock();
        space::SessionRow session;
        session.id = "abc";
        session.by = editor.did;
        session.frame = "f";
        ASSERT_TRUE(rows->put("member:" + editor.did, "session/" + editor.did + "#d/abc", session.to_text()));
    }
    const auto table_file = *space::session_dir(live->folder, "abc") / "tables" / "board.table.jsonl";
    std::filesystem::create_directories(table_file.parent_path());
    ASSERT_TRUE(write_whole(table_file, ""));
    const auto carried = sent("member:" + editor.did, "x", "1", 1);
    const Said got = sync("editor", "0 o:abc", lines({carried}));
    ASSERT_EQ(got.first, 200) << got.second;
    const json answer = json::parse(got.second);
    ASSERT_EQ(answer["ops"].size(), 1u) << answer;
    EXPECT_EQ(answer["ops"][0]["key"], "_tables/board");
    EXPECT_EQ(answer["high"], 2);
}

TEST(OpsAbove, BoundedAnswersGoOnFromHigh) {
    tarnwick::testing::TempFolder temp;
    auto store = store::Store::open(temp.path() / "log.jsonl", "here");
    ASSERT_TRUE(store);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->put("member:did:dht:x", "k" + std::to_string(i), std::string(100, 'v')));
    const std::size_t one = store->since(0).front().to_json_text().size();
    // Room for three ops and their commas and brackets.
    const OpsAbove first = ops_above(*store, 0, 3 * one + 4);
    EXPECT_EQ(first.count, 3u);
    EXPECT_EQ(first.high, 3u);
    EXPECT_EQ(json::parse(first.json).size(), 3u);
    const OpsAbove next = ops_above(*store, first.high, 3 * one + 4);
    EXPECT_EQ(json::parse(next.json)[0]["seq"], 4);
    // A bound smaller than one op still sends one.
    EXPECT_EQ(ops_above(*store, 0, 1).count, 1u);
    // Everything once the bound allows: high is the log's last.
    const OpsAbove all = ops_above(*store, 0);
    EXPECT_EQ(all.count, 10u);
    EXPECT_EQ(all.high, 10u);
    EXPECT_EQ(ops_above(*store, 10).high, 10u);
    EXPECT_EQ(ops_above(*store, 10).json, "[]");
}

TEST(OpsAbove, WhatWasCarriedTakesNoRoomAndHighCoversIt) {
    tarnwick::testing::TempFolder temp;
    auto store = store::Store::open(temp.path() / "log.jsonl", "here");
    ASSERT_TRUE(store);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->put("member:did:dht:x", "k" + std::to_string(i), std::string(100, 'v')));
    const std::size_t one = store->since(0).front().to_json_text().size();
    // Ops 1 and 2 were held before the request, which carried them again;
    // 4 to 6 are what its merge took.
    const std::vector<store::Op> sent{store::Op(store->since(0)[0]), store::Op(store->since(0)[1])};
    const Carried carried{3, 6, sent, {}};
    // The same line's earlier pushes took 2 to 3 and 8 to 9.
    const std::vector<PushedRanges::Range> pushed{{1, 3}, {7, 9}};
    const std::vector<PushedRanges::Range> tail{{7, 10}};
    const std::vector<PushedRanges::Range> wide{{0, 9}};
    auto seqs = [](const OpsAbove& got) {
        std::vector<std::uint64_t> out;
        for (const auto& op : json::parse(got.json)) out.push_back(op["seq"].get<std::uint64_t>());
        return out;
    };
    struct Case {
        const char* what;
        std::uint64_t mark;
        std::size_t bound;
        Carried carried;
        std::vector<std::uint64_t> back;
        std::uint64_t high;
    };
    const Case cases[] = {
        {"bounded", 0, 3 * one + 4, carried, {3, 7, 8}, 8},
        {"whole", 0, k_sync_ops_bytes, carried, {3, 7, 8, 9, 10}, 10},
        {"above the mark only", 5, k_sync_ops_bytes, carried, {7, 8, 9, 10}, 10},
        {"the log's end carried", 0, k_sync_ops_bytes, Carried{8, 10, {}, {}}, {1, 2, 3, 4, 5, 6, 7, 8}, 10},
        {"all of it carried", 0, 1, Carried{0, 10, {}, {}}, {}, 10},
        {"earlier pushes left out", 0, k_sync_ops_bytes, Carried{3, 6, sent, pushed}, {7, 10}, 10},
        {"earlier pushes at the end", 0, k_sync_ops_bytes, Carried{0, 0, {}, tail}, {1, 2, 3, 4, 5, 6, 7}, 10},
        {"a push reaching below the mark", 8, k_sync_ops_bytes, Carried{0, 0, {}, wide}, {10}, 10},
        {"nothing carried", 0, 2 * one + 3, Carried{}, {1, 2}, 2},
    };
    for (const Case& c : cases) {
        const OpsAbove got = ops_above(*store, c.mark, c.bound, c.carried);
        EXPECT_EQ(seqs(got), c.back) << c.what;
        EXPECT_EQ(got.count, c.back.size()) << c.what;
        EXPECT_EQ(got.high, c.high) << c.what;
    }
}

TEST(PushedRanges, KeptPerLineAndLogAndForgottenOnceRead) {
    PushedRanges pushed;
    using Range = PushedRanges::Range;
    pushed.note("a", "rows", {2, 5});
    pushed.note("a", "rows", {5, 9});    // the next batch of the same push: one range
    pushed.note("a", "rows", {12, 14});
    pushed.note("a", "rows", {20, 20});  // a push that merged nothing
    pushed.note("b", "rows", {0, 3});
    pushed.note("a", "files", {0, 1});
    EXPECT_EQ(pushed.above("a", "rows", 0), (std::vector<Range>{{2, 9}, {12, 14}}));
    EXPECT_EQ(pushed.above("a", "rows", 9), (std::vector<Range>{{12, 14}}));
    EXPECT_EQ(pushed.above("a", "rows", 0), (std::vector<Range>{{12, 14}}));  // the range read past is gone
    EXPECT_EQ(pushed.above("b", "rows", 0), (std::vector<Range>{{0, 3}}));
    EXPECT_EQ(pushed.above("a", "files", 1), std::vector<Range>{});
    EXPECT_EQ(pushed.lines(), 2u);
    for (std::size_t i = 0; i < k_pushed_lines_max + 10; ++i) pushed.note("t" + std::to_string(i), "rows", {0, 1});
    EXPECT_EQ(pushed.lines(), k_pushed_lines_max);
    EXPECT_EQ(pushed.above("t0", "rows", 0), std::vector<Range>{});  // the oldest went
}

TEST(SyncWords, MarksOpsAndFrameIds) {
    EXPECT_EQ(sync_mark(" 42 "), 42u);
    EXPECT_EQ(sync_mark("18446744073709551615"), k_push_only);
    for (const char* bad : {"", "-1", "x", "1e3", "++1", "18446744073709551616"}) EXPECT_EQ(sync_mark(bad), 0u) << bad;
    store::Op op;
    op.writer = "member:did:dht:x";
    op.key = "k";
    op.value = "v";
    op.by = "b";
    op.oseq = 1;
    const auto ops = sync_ops("junk\n\n" + op.to_json_text() + "\r\n{\"seq\":1}\n" + op.to_json_text());
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0], op);
    EXPECT_TRUE(library_frame_ok(std::string(64, 'z')));
    EXPECT_TRUE(library_frame_ok("a_1"));
    for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("A"), std::string("a-b"),
                                  std::string("a/b")})
        EXPECT_FALSE(library_frame_ok(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick::door::sync_exchange_test
