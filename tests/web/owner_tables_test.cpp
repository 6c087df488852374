// A space's tables through the owner API, in process, principals attached:
// tables listed, rows written and read back as JSON and CSV, the writer an
// agent's label gives, the refusals of a write in their order (hostile ids
// and names, chat and signed tables, copies only read) with nothing
// written, and a large table left to a keeping device, stood in by hand.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/rows/rows.hpp"
#include "daemon/spaces_fixture.hpp"
#include "web/owner_tables.hpp"
#include "web/path_rules.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_tables_test {
namespace {

namespace fs = std::filesystem;
using testing::agent_named;
using testing::as;

// Expected word for word after "400 ", so a change to the sentence on either side fails the
// refusal cases.
constexpr std::string_view k_name_rule =
    "a table is named by its path: folders and a name of 1–64 characters, none starting with a dot";
// Checked in two forms: after "400 " when it comes through a route, and bare as the error message
// when the daemon function is called directly.
constexpr std::string_view k_none_answering = "this table is kept on another device, and none is answering";

// Each test starts with one owned space, `tables`, and two copies: one where the person is only a
// viewer, one kept on demand. Requests go straight into the router with a chosen principal, so a
// test picks its caller without any sign-in.
class OwnerTablesApi : public testing::SpacesTest {
protected:
    // The base sets up `d`, which the router, the spaces and the person's identity below all need,
    // so it runs first and is checked before anything uses it.
    void SetUp() override {
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = full_router(d, timers.after());
        address = own("tables", 1);
        // The identity without its "did:dht:" prefix, the form in which row ids of chat and signed
        // tables name their author, as in `me + "/1"`.
        me = d->user_did().substr(std::string_view("did:dht:").size());
        copy("Their notes", read_only, [](space::Space& r) { r.replica->role = roles::Role::viewer; });
        copy("Their archive", on_demand, [](space::Space& r) { r.replica->on_demand = true; });
    }

    // Sends one request and returns its answer. The callback writes into a local, so the route has
    // to answer before `serve` returns. Without an answer the test fails and gets status 0, which
    // matches no expected status.
    Response ask(std::string method, const std::string& target, daemon::Principal who = as(daemon::Grant::local),
                 std::optional<std::string> body = std::nullopt, bool json_type = true) {
        Request r;
        r.method = std::move(method);
        r.target = target;
        if (body) {
            r.body = std::move(*body);
            // Leaving the type out while still sending a body is how the 415 answer is reached.
            if (json_type) r.headers.emplace_back("Content-Type", "application/json");
        }
        r.peer = "127.0.0.1";
        r.principal = std::move(who);
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << target;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    // `raw` goes into the path as it is, so the caller escapes it: the table lists/books is passed
    // as `lists%2Fbooks`. An empty `at` means the owned space.
    std::string table(const std::string& raw, const std::string& at = {}) const {
        return "/owner/api/spaces/" + (at.empty() ? address : at) + "/table/" + raw;
    }
    Response put(const std::string& raw, const json& body, daemon::Principal who = as(daemon::Grant::local),
                 const std::string& at = {}) {
        return ask("PUT", table(raw, at), std::move(who), body.dump());
    }
    // Every op of every table log in the space folder, as "<file> <key>".
    std::vector<std::string> table_ops(const std::string& name = "tables") const {
        std::vector<std::string> out;
        // With an error code, a folder that cannot be opened gives an end iterator instead of an
        // exception, so a space with no folder counts as having no ops.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder_of(name), ec); it != fs::recursive_directory_iterator();
             ++it) {
            const std::string file = fs::relative(it->path(), folder_of(name)).string();
            if (!file.ends_with(".table.jsonl") || file.starts_with("_meta")) continue;
            for (const auto& op : ops_in(it->path())) out.push_back(file + " " + op.key);
        }
        // Directory iteration has no set order, so sorting makes the list comparable. It also
        // loses the order of ops within a file; a test that needs that order reads the file with
        // `ops_in`.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Joins status and body with a blank, so an answer without a body reads "204 ", with the blank
    // at its end.
    static std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

    // Declared before `site`, which is built from `timers.after()`: members are destroyed in
    // reverse order, so the fixture lets go of the router before the timers.
    testing::HandTimers timers;
    std::shared_ptr<Site> site;
    std::string address;
    std::string me;
    // The three addresses are 52 equal characters each. The first two are registered as copies in
    // `SetUp`; `nobody` never is, so it stands for a space this device did not join.
    const std::string read_only = std::string(52, 'r');
    const std::string on_demand = std::string(52, 'o');
    const std::string nobody = std::string(52, 'y');
};

TEST_F(OwnerTablesApi, TablesAreListedInByteOrderAndAnUnknownAddressHasNone) {
    EXPECT_EQ(said(ask("GET", "/owner/api/spaces/" + address + "/tables")), "200 []");
    // Written out of order on purpose. Byte order puts "A" (0x41) before "b" (0x62), and the
    // escaped slash comes back decoded in the listed name.
    for (const std::string raw : {"lists%2Fbooks", "b", "A"}) ASSERT_EQ(put(raw, {{"id", "1"}, {"cells", 1}}).status, 204) << raw;
    const Response listed = ask("GET", "/owner/api/spaces/" + address + "/tables");
    EXPECT_EQ(said(listed), R"(200 ["A","b","lists/books"])");
    // Listing the tables of an address not joined gives an empty list, while reading one table
    // there is refused with 400.
    EXPECT_EQ(said(ask("GET", "/owner/api/spaces/" + nobody + "/tables")), "200 []");
}

TEST_F(OwnerTablesApi, ARowWrittenReadsBackAsJsonAndAsCsv) {
    // The cells are chosen for the CSV below: a comma, a null and quotation marks. The keys are
    // given as b, a to show that they come back in byte order.
    ASSERT_EQ(said(put("lists%2Fbooks", {{"id", "1"}, {"cells", {{"b", "x,y"}, {"a", 2}}}})), "204 ");
    ASSERT_EQ(said(put("lists%2Fbooks", {{"id", "2"}, {"cells", {{"c", nullptr}}}})), "204 ");
    ASSERT_EQ(said(put("lists%2Fbooks", {{"id", "3"}, {"cells", {{"say", "a \"word\""}}}})), "204 ");
    // The `_columns` row is stored as an op like the others, yet it appears neither among the JSON
    // rows nor as a line of the CSV.
    ASSERT_EQ(said(put("lists%2Fbooks", {{"id", "_columns"}, {"cells", {"a", "b"}}})), "204 ");
    EXPECT_EQ(table_ops(), (std::vector<std::string>{"lists/books.table.jsonl 1", "lists/books.table.jsonl 2",
                                                     "lists/books.table.jsonl 3", "lists/books.table.jsonl _columns"}));

    const Response rows = ask("GET", table("lists%2Fbooks"));
    EXPECT_EQ(said(rows), R"(200 {"rows":[{"cells":{"a":2,"b":"x,y"},"id":"1"},{"cells":{"c":null},"id":"2"},)"
                          R"({"cells":{"say":"a \"word\""},"id":"3"}]})");
    const Response csv = ask("GET", table("lists%2Fbooks") + "/csv");
    // The columns are the id and then the cell keys of all the rows together. A null and a missing
    // key both give an empty field, so row 2 is "2" and four commas. A comma or quotation mark
    // puts the field in quotes, with inner quotes doubled, and lines end in CRLF.
    EXPECT_EQ(said(csv), "200 id,a,b,c,say\r\n1,2,\"x,y\",,\r\n2,,,,\r\n3,,,,\"a \"\"word\"\"\"\r\n");
    EXPECT_EQ(header(csv.headers, "content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(header(csv.headers, "content-disposition"), std::nullopt);

    // Rows are keyed space-wide under the table's escaped name.
    const Response kv = ask("GET", "/owner/api/spaces/" + address + "/kv?prefix=t/lists%252Fbooks/1");
    ASSERT_EQ(kv.status, 200) << kv.body;
    const json ops = json::parse(kv.body);
    ASSERT_EQ(ops.size(), 1u);
    // The query's `%252F` decodes once to `%2F`, which is literal text in the key. This keeps the
    // slash inside the table's name apart from the one before the row id.
    EXPECT_EQ(ops[0]["key"], "t/lists%2Fbooks/1");

    // A valid table with no file yet has no rows.
    EXPECT_EQ(said(ask("GET", table("nothing%2Fyet"))), R"(200 {"rows":[]})");
    // Even without rows the CSV has its header line, with the id as the only column.
    EXPECT_EQ(said(ask("GET", table("nothing%2Fyet") + "/csv")), "200 id\r\n");
}

TEST_F(OwnerTablesApi, CellsOfEveryJsonTypeAreKeptAsTheirCompactText) {
    const std::vector<json> cells = {1, -2.5, "text", true, false, json::array({1, "a", nullptr}),
                                     json{{"z", json{{"deep", json::array()}}}, {"a", 1}}, json::object()};
    // The index is the id, so `rows[i]` can be compared with `cells[i]`. Eight values keep the ids
    // to one digit, where written order and text order agree; from eleven on, "10" would sort
    // before "2" as text.
    for (std::size_t i = 0; i < cells.size(); ++i)
        ASSERT_EQ(said(put("kinds", {{"id", std::to_string(i)}, {"cells", cells[i]}})), "204 ") << cells[i].dump();
    const json rows = json::parse(ask("GET", table("kinds")).body)["rows"];
    ASSERT_EQ(rows.size(), cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(rows[i]["cells"], cells[i]) << i;
}

TEST_F(OwnerTablesApi, AnIdAloneOrNullCellsDeletesTheRow) {
    for (const json& deletion : {json{{"id", "a"}}, json{{"id", "a"}, {"cells", nullptr}}}) {
        // Written anew in each round because the round before deleted it, which also shows that a
        // deleted id can be used again.
        ASSERT_EQ(put("t", {{"id", "a"}, {"cells", {{"x", 1}}}}).status, 204);
        // Proves the row was there, so the empty list after the deletion means something.
        ASSERT_EQ(said(ask("GET", table("t"))), R"(200 {"rows":[{"cells":{"x":1},"id":"a"}]})");
        EXPECT_EQ(said(put("t", deletion)), "204 ") << deletion.dump();
        EXPECT_EQ(said(ask("GET", table("t"))), R"(200 {"rows":[]})") << deletion.dump();
    }
}

TEST_F(OwnerTablesApi, AnAgentsRowCarriesItsLabelAndThePersonsTheirIdentity) {
    ASSERT_EQ(put("t", {{"id", "by-agent"}, {"cells", 1}}, agent_named("helper")).status, 204);
    ASSERT_EQ(put("t", {{"id", "by-me"}, {"cells", 1}}, as(daemon::Grant::manage)).status, 204);
    ASSERT_EQ(put("t", {{"id", "by-home"}, {"cells", 1}}, as(daemon::Grant::home)).status, 204);
    // Read straight from the log, in the order of writing; `table_ops` would sort by-home before
    // by-me and drop the writer.
    const auto ops = ops_in(folder_of("tables") / "t.table.jsonl");
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].writer, "agent:helper");
    // The grant leaves no trace: manage and home both write as the owner with the person's full
    // DID.
    EXPECT_EQ(ops[1].writer, "owner:" + d->user_did());
    EXPECT_EQ(ops[2].writer, "owner:" + d->user_did());
}

TEST_F(OwnerTablesApi, AcceptedIdsAndAuthors) {
    struct Case {
        std::string table;
        std::string id;
        daemon::Principal who;
    };
    // 128 bytes is the longest id accepted, and 129 is refused in the test below. In a chat the
    // author's ID may also follow "got/" or "read/".
    const std::vector<Case> cases = {
        {"t", std::string(128, 'i'), as(daemon::Grant::local)},
        {"t", "a/b/c", as(daemon::Grant::local)},
        {"t", "with blank", as(daemon::Grant::local)},
        {"votes.signed", me + "/1", as(daemon::Grant::local)},
        {"talk.chat", me + "/1", as(daemon::Grant::local)},
        {"talk.chat", "got/" + me, as(daemon::Grant::local)},
        {"talk.chat", "read/" + me, as(daemon::Grant::local)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(said(put(c.table, {{"id", c.id}, {"cells", 1}}, c.who)), "204 ") << c.table << " " << c.id;
        const Response rows = ask("GET", table(c.table));
        // Cases share tables and earlier rows stay, so only the id is looked for, not the whole
        // body. Dumping it as JSON adds the quotes, so only a complete string matches.
        EXPECT_NE(rows.body.find(json(c.id).dump()), std::string::npos) << c.id;
    }
}

// The cases that break two rules at once pin the order: row id, table name, chat author, read-only
// copy, signed author. Moving a check changes which sentence such a case gets.
TEST_F(OwnerTablesApi, RefusedWritesAnswerTheirSentenceAndWriteNothing) {
    struct Case {
        std::string name;
        std::string at;
        std::string table;  // raw, as the path carries it
        std::optional<std::string> body;
        daemon::Principal who;
        std::string answer;
    };
    // Dumping through JSON escapes the control characters, so a line feed or nul reaches the route
    // inside a well-formed body and it is the id rule that refuses it.
    const auto row = [](const std::string& id) { return json{{"id", id}, {"cells", {{"a", 1}}}}.dump(); };
    const std::string bad_id = "400 bad row id";
    const std::string bad_name = "400 " + std::string(k_name_rule);
    const std::string chat = "400 a chat's row is its author's alone";
    const std::string signed_row = "400 a signed table's row is its author's alone: its id begins with their ID";
    const auto local = as(daemon::Grant::local);
    const auto agent = agent_named("helper");
    // Limits are tried just past their edge: 129 bytes for an id, 65 for a segment. The name over
    // 256 bytes has four segments of 64, four slashes and "eeee", 264 in all, so each segment is
    // allowed and only the total is too long. The line feed id carries a second command in the
    // form sent to a keeping device.
    const std::vector<Case> cases = {
        {"id of 129 bytes", address, "t", row(std::string(129, 'i')), local, bad_id},
        {"empty id", address, "t", row(""), local, bad_id},
        {"id from the root", address, "t", row("/a"), local, bad_id},
        {"two slashes", address, "t", row("a//b"), local, bad_id},
        {"line feed", address, "t", row("a\nKV.DEL t/t/b"), local, bad_id},
        {"carriage return", address, "t", row("a\r"), local, bad_id},
        {"tab", address, "t", row("a\tb"), local, bad_id},
        {"nul", address, "t", row(std::string("a\0b", 3)), local, bad_id},
        {"del", address, "t", row("a\x7f"), local, bad_id},
        {"bad id before a bad name", address, "..", row(""), local, bad_id},
        {"dot dot", address, "..%2Fescape", row("1"), local, bad_name},
        {"hidden", address, ".hidden", row("1"), local, bad_name},
        {"empty segment", address, "a%2F%2Fb", row("1"), local, bad_name},
        {"segment of 65", address, std::string(65, 's'), row("1"), local, bad_name},
        {"name over 256 bytes", address, std::string(64, 'a') + "%2F" + std::string(64, 'b') + "%2F" +
                                             std::string(64, 'c') + "%2F" + std::string(64, 'd') + "%2F" + "eeee",
         row("1"), local, bad_name},
        {"nine segments", address, "a%2Fb%2Fc%2Fd%2Fe%2Ff%2Fg%2Fh%2Fi", row("1"), local, bad_name},
        {"very long name", address, std::string(5000, 'x'), row("1"), local, bad_name},
        {"chat of another", address, "talk.chat", row("someone/1"), local, chat},
        {"chat without author", address, "talk.chat", row("1"), local, chat},
        {"chat got of another", address, "talk.chat", row("got/someone"), local, chat},
        {"chat by an agent", address, "talk.chat", row(me + "/1"), agent, chat},
        {"chat is checked before the copy", read_only, "talk.chat", row("someone/1"), local, chat},
        {"signed without author", address, "votes.signed", row("1"), local, signed_row},
        {"signed of another", address, "votes.signed", row("someone/1"), local, signed_row},
        {"signed by an agent", address, "votes.signed", row(me + "/1"), agent, signed_row},
        {"not joined", nobody, "t", row("1"), local, "400 this device did not join " + nobody},
        {"read only", read_only, "t", row("1"), local, "400 you only read Their notes, nothing of yours goes there"},
        {"read only before signed", read_only, "votes.signed", row("1"), local,
         "400 you only read Their notes, nothing of yours goes there"},
        {"bad escape", address, "a%zz", row("1"), local, "400 " + std::string(k_bad_escape)},
        {"no id", address, "t", R"({"cells":1})", local, "422 the body lacks the field `id`"},
        {"id a number", address, "t", R"({"id":5})", local, "422 the field `id` must be text"},
        {"no object", address, "t", "[]", local, "422 the body must be a JSON object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(said(ask("PUT", table(c.table, c.at), c.who, c.body)), c.answer) << c.name;
        // Checked after each case, so a stray write is reported under the name of the case that
        // made it.
        EXPECT_EQ(table_ops(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(table_ops("Their notes"), std::vector<std::string>{}) << c.name;
    }
    const Response no_type = ask("PUT", table("t"), local, row("1"), false);
    EXPECT_EQ(no_type.status, 415) << no_type.body;
    // A body that does not parse is 400; one that parses but has the wrong shape is 422, as in the
    // last cases above. Only the status is compared here.
    const Response no_json = ask("PUT", table("t"), local, std::string("{not json"));
    EXPECT_EQ(no_json.status, 400) << no_json.body;
    EXPECT_EQ(table_ops(), std::vector<std::string>{});
}

TEST_F(OwnerTablesApi, AChatRowIsNotRefusedForACopyOnlyRead) {
    // The person is a viewer of this copy, and a row in table `t` is refused there; their own chat
    // row is still written to its log.
    const Response written = put("talk.chat", {{"id", me + "/1"}, {"cells", "hello"}}, as(daemon::Grant::local), read_only);
    EXPECT_EQ(said(written), "204 ");
    EXPECT_EQ(table_ops("Their notes"), std::vector<std::string>{"talk.chat.table.jsonl " + me + "/1"});
}

TEST_F(OwnerTablesApi, ReadsOfNoTableOrOfASpaceNotHeld) {
    struct Case {
        std::string target;
        std::string answer;
    };
    // A read refuses a bad name with a shorter sentence than a write does, and the CSV route
    // answers the same as the JSON one.
    const std::vector<Case> cases = {
        {table("..%2Fx"), "400 no table has that name"},
        {table("..%2Fx") + "/csv", "400 no table has that name"},
        {table(std::string(300, 'x')), "400 no table has that name"},
        {table("t", nobody), "400 this device did not join " + nobody},
        {table("t", nobody) + "/csv", "400 this device did not join " + nobody},
        {table("a%zz"), "400 " + std::string(k_bad_escape)},
        // No device keeps the archive's large table here: none answers.
        {table("big.large", on_demand), "400 " + std::string(k_none_answering)},
        {table("big.large", on_demand) + "/csv", "400 " + std::string(k_none_answering)},
    };
    for (const auto& c : cases) EXPECT_EQ(said(ask("GET", c.target)), c.answer) << c.target;
    // A write to the same table fails like the reads instead of being stored here.
    EXPECT_EQ(said(put("big.large", {{"id", "1"}, {"cells", 1}}, as(daemon::Grant::local), on_demand)),
              "400 " + std::string(k_none_answering));
}

// A large table of an on-demand copy, its keeping device stood in by hand.
class LargeTableAway : public OwnerTablesApi {
protected:
    // Comparable as a whole, so a test can check the line, the body, their number and their order
    // at once.
    struct Sent {
        std::string line;
        std::string body;
        bool operator==(const Sent&) const = default;
    };
    daemon::AtKeeper answering(std::optional<daemon::KeeperReply> reply) {
        return [this, reply](const std::string& line, std::string_view body) -> Result<std::optional<daemon::KeeperReply>> {
            sent.push_back({line, std::string(body)});
            return reply;
        };
    }
    std::vector<Sent> sent;
};

TEST_F(LargeTableAway, AWriteGoesToTheKeepingDeviceWithoutTheLabel) {
    const auto ok = answering(daemon::KeeperReply{200, ""});
    // The id is escaped in the line: the blank becomes %20 and the percent sign %25, giving
    // `row%201%25`. Cells given make a KV.PUT with the cells as body; no cells make a KV.DEL with
    // an empty one. The agent's label shows up in neither.
    ASSERT_TRUE(daemon::write_table_row_with(*d, on_demand, "big.large", "row 1%", R"({"a":1})", "agent:helper", ok));
    ASSERT_TRUE(daemon::write_table_row_with(*d, on_demand, "big.large", "row 1%", std::nullopt, std::nullopt, ok));
    EXPECT_EQ(sent, (std::vector<Sent>{{"KV.PUT t/big.large/row%201%25", R"({"a":1})"},
                                       {"KV.DEL t/big.large/row%201%25", ""}}));
    // A row handed to the keeping device leaves no op in the copy's own folder.
    EXPECT_EQ(table_ops("Their archive"), std::vector<std::string>{});

    // A table kept whole here, or one of a space kept whole, never goes.
    sent.clear();
    // Each call lacks one of the two conditions for sending: the first is an on-demand copy but
    // not a large table, the second a large table in the person's own space.
    ASSERT_TRUE(daemon::write_table_row_with(*d, on_demand, "small", "1", "1", std::nullopt, ok));
    ASSERT_TRUE(daemon::write_table_row_with(*d, address, "big.large", "1", "1", std::nullopt, ok));
    EXPECT_TRUE(sent.empty());
}

TEST_F(LargeTableAway, AKeepingDeviceSilentOrRefusingFailsTheWrite) {
    struct Case {
        std::optional<daemon::KeeperReply> reply;
        std::string error;
    };
    // A refusing reply's body becomes the error message whatever its status. The byte 0xff is not
    // valid UTF-8, so it comes back as the replacement character, the bytes EF BF BD.
    const std::vector<Case> cases = {
        {std::nullopt, std::string(k_none_answering)},
        {daemon::KeeperReply{403, "members only"}, "members only"},
        {daemon::KeeperReply{500, std::string("bad \xff byte")}, "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        const auto written = daemon::write_table_row_with(*d, on_demand, "big.large", "1", "1", std::nullopt,
                                                          answering(c.reply));
        ASSERT_FALSE(written) << c.error;
        EXPECT_EQ(written.error().message, c.error);
    }
    // The rules before the write hold for a large table too: nothing is sent.
    sent.clear();
    const auto refused = daemon::write_table_row_with(*d, on_demand, "big.large", "a\nb", "1", std::nullopt,
                                                      answering(daemon::KeeperReply{200, ""}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "bad row id");
    EXPECT_TRUE(sent.empty());
    // Covers the failed sends above as well: none of them fell back to writing the row here.
    EXPECT_EQ(table_ops("Their archive"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::web::owner_tables_test
