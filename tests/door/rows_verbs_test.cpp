#include "door/rows_verbs.hpp"

#include <gtest/gtest.h>

#include "door/dispatch.hpp"
#include "fake_daemon.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::rows_verbs_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

store::Op op_with(std::string key, std::string writer = "member:did:dht:x") {
    store::Op op;
    op.key = std::move(key);
    op.writer = std::move(writer);
    op.value = "v";
    return op;
}

TEST(Present, PrefixesOnlyWhenPresented) {
    EXPECT_EQ(present(op_with("a"), "t/notes/").key, "t/notes/a");
    EXPECT_EQ(present(op_with("a"), "").key, "a");
    EXPECT_EQ(present(op_with("a"), "t/notes/").value, "v");
}

TEST(Delivered, PrefixesAndPushSignals) {
    const std::optional<std::string> abc = "abc", other = "other", none;
    struct Case {
        std::string key, writer, prefix;
        std::optional<std::string> session;
        bool taken;
    };
    const Case cases[] = {
        {"t/notes/a", "member:did:dht:x", "t/notes/", none, true},
        {"t/other/a", "member:did:dht:x", "t/notes/", none, false},
        {"anything", "x", "", none, true},
        {"~push", "daemon", "~p", none, true},
        {"~push", "daemon", "~push/x", none, false},
        {"~push", "frame:abc", "~", abc, true},
        {"~push", "frame:abc", "", abc, true},
        {"~push", "frame:abc", "~", other, false},
        {"~push", "frame:abc", "~", none, false},
        {"~push", "member:did:dht:x", "~p", none, true},
        {"~push", "member:did:dht:x", "", none, false},
        {"~push", "member:did:dht:x", "~push/x", none, false},
        {"~push", "owner:did:dht:x", "~", none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(delivered(op_with(c.key, c.writer), c.prefix, c.session), c.taken) << c.key << " " << c.writer << " "
                                                                                    << c.prefix;
}

TEST(OwnWord, OnlyASessionsOwnShelves) {
    EXPECT_EQ(own_word(Shelf{Shelf::Own{"abc"}}), "o:abc");
    EXPECT_EQ((own_word(Shelf{Shelf::OwnTable{"abc", "_notes"}})), "o:abc/_notes");
    EXPECT_EQ(own_word(Shelf{Shelf::Table{"notes"}}), std::nullopt);
    EXPECT_EQ(own_word(Shelf{Shelf::Rows{}}), std::nullopt);
}

TEST(QueryAsked, LenientReading) {
    auto full = query_asked(R"({"where":{"a":1},"limit":5,"offset":2})");
    EXPECT_EQ(full.where, json::parse(R"({"a":1})"));
    EXPECT_EQ(full.limit, 5u);
    EXPECT_EQ(full.offset, 2u);
    for (std::string_view body : {"", "not json", "[1]", R"({"where":[1],"limit":-1,"offset":"2"})"}) {
        auto asked = query_asked(body);
        EXPECT_EQ(asked.where, json::object()) << body;
        EXPECT_EQ(asked.limit, std::nullopt) << body;
        EXPECT_EQ(asked.offset, 0u) << body;
    }
}

struct RowsVerbsTest : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::unique_ptr<LiveSpace> live;
    std::string editor, viewer;

    void SetUp() override {
        auto rows = store::Store::open(temp.path() / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<Access>(
            space::Tier::open,
            roles::MemberList{{roles::Member{"did:dht:ed", roles::Role::collaborator, ""},
                               roles::Member{"did:dht:vi", roles::Role::viewer, ""}}},
            std::nullopt);
        live = std::make_unique<LiveSpace>("space", "door", "did:dht:person", temp.path(), space::Space{},
                                           std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                           std::nullopt);
        editor = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
        viewer = live->access->new_device_session("did:dht:vi", "did:dht:vi", std::nullopt);
    }
    Reply ask(const std::string& line, std::string_view body = {}) {
        return dispatch(*live, line, body,
                        Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none()));
    }
    Answer bytes(const std::string& line, std::string_view body = {}) {
        Reply reply = ask(line, body);
        const auto& b = std::get<Reply::Bytes>(reply.form);
        return {b.status, b.body};
    }
    void put(const std::string& table, const std::string& key, const std::string& value) {
        auto store = live->shelf(Shelf{Shelf::Table{table}});
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->lock()->put("member:did:dht:ed", key, value));
    }
};

TEST_F(RowsVerbsTest, PathRouting) {
    const std::pair<std::string, Answer> cases[] = {
        {"GET /files", {404, "a space serves /files/\u2026 and /frames/<id>/\u2026"}},
        {"GET /frames", {404, "a space serves /files/\u2026 and /frames/<id>/\u2026"}},
        {"GET /files?list", {400, "bad name"}},
        {"PUT.PART /frames/x/y", {400, "bad request"}},
        {"PUT /frames/x/y", {404, "no such frame in this space"}},
        {"PATCH /elsewhere", {400, "bad request"}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line + " s:" + editor), want) << line;
    EXPECT_EQ(std::string("a space serves /files/\u2026 and /frames/<id>/\u2026").size(), 46u);
}

TEST_F(RowsVerbsTest, ReadsOfATableNotHereCreateNothing) {
    EXPECT_EQ(bytes("KV.LIST t/notes/"), Answer(200, "[]"));
    EXPECT_EQ(bytes("KV.QUERY t/notes/"), Answer(200, R"({"rows":[],"total":0})"));
    EXPECT_EQ(bytes("KV.GET t/notes/a"), Answer(404, "no such key"));
    EXPECT_EQ(bytes("KV.QUERY ~x"), Answer(400, "a query is asked of a table: t/<table>/"));
    EXPECT_EQ(std::string("a query is asked of a table: t/<table>/").size(), 39u);
    Reply watched = ask("KV.WATCH t/notes/ s:" + viewer);
    auto& watch = std::get<Reply::Watch>(watched.form);
    EXPECT_TRUE(std::holds_alternative<tarnwick::Closed>(watch.feed.try_receive()));
    EXPECT_FALSE(fs::exists(temp.path() / "notes.table.jsonl"));
    EXPECT_EQ(live->open_shelves(), 0u);
    EXPECT_TRUE(daemon->logged_tables.empty());
}

TEST_F(RowsVerbsTest, ReadsAndWatchesOfATable) {
    put("notes", "a", R"({"n":1})");
    put("notes", "b", R"({"n":2})");
    EXPECT_EQ(daemon->logged_tables, std::vector<std::string>{"notes.table.jsonl"});  // logged once
    auto got = bytes("KV.GET t/notes/a");
    ASSERT_EQ(got.first, 200);
    EXPECT_EQ(json::parse(got.second)["key"], "t/notes/a");
    auto listed = json::parse(bytes("KV.LIST t/notes/").second);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]["key"], "t/notes/b");
    auto queried = json::parse(bytes("KV.QUERY t/notes/", R"({"limit":1})").second);
    EXPECT_EQ(queried["total"], 2);
    EXPECT_EQ(queried["rows"].size(), 1u);

    Reply all = ask("KV.WATCH t/notes/ abc s:" + editor);
    EXPECT_EQ(std::get<Reply::Watch>(all.form).backlog.size(), 2u);
    Reply later = ask("KV.WATCH t/notes/ +1 s:" + editor);
    auto& watch = std::get<Reply::Watch>(later.form);
    ASSERT_EQ(watch.backlog.size(), 1u);
    EXPECT_EQ(watch.backlog[0].key, "b");
    EXPECT_EQ(watch.match_prefix, "");
    EXPECT_EQ(watch.shown_prefix, "t/notes/");
    put("notes", "c", "3");
    auto next = watch.feed.try_receive();
    ASSERT_TRUE(std::holds_alternative<store::Op>(next));
    EXPECT_EQ(std::get<store::Op>(next).key, "c");
    EXPECT_EQ(live->open_shelves(), 1u);
    EXPECT_EQ(daemon->logged_tables.size(), 1u);
}

TEST_F(RowsVerbsTest, ShelvesAreForgotten) {
    put("notes", "a", "1");
    put("_hidden", "a", "1");
    put("docs/2024", "a", "1");
    EXPECT_EQ(live->open_shelves(), 3u);
    EXPECT_TRUE(fs::exists(temp.path() / "_meta" / "tables" / "_hidden.table.jsonl"));
    EXPECT_TRUE(fs::exists(temp.path() / "docs" / "2024.table.jsonl"));
    live->forget(Shelf{Shelf::Table{"_hidden"}});
    EXPECT_EQ(live->open_shelves(), 2u);
    live->forget_under("docs");
    EXPECT_EQ(live->open_shelves(), 1u);
    live->forget_under("notes");
    EXPECT_EQ(live->open_shelves(), 0u);
}

TEST_F(RowsVerbsTest, NoTableInALinkedFolder) {
    ASSERT_TRUE(live->rows->lock()->put("owner:did:dht:person", "link/shared", R"({"dir":true})"));
    auto refused = live->shelf(Shelf{Shelf::Table{"shared/list"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a table is never kept in a linked folder");
    EXPECT_TRUE(live->shelf(Shelf{Shelf::Table{"_shared"}}));
}

}  // namespace
}  // namespace tarnwick::door::rows_verbs_test
