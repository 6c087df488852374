// The owner's tables: a table's rows read here or from a device that keeps
// the space whole (a busy device passed over, a device's own refusal, an
// answer that does not read), the request line such a device is sent, and
// the rows as CSV with awkward cells; and the same answers written from the
// rows' stored text, byte for byte; and the answers kept between requests,
// equal to fresh ones after every kind of write.

#include <gtest/gtest.h>

#include "daemon/caches.hpp"
#include "daemon/editing/editing.hpp"
#include "daemon/kept_answers.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::owner_tables_test {
namespace {

// Members keep the order they are written in here, so a case that lists "b" before "a" shows the
// sorting of columns to be the work of rows_csv and not of the parse.
ordered_json rows_from(std::string_view text) { return ordered_json::parse(text); }

// Pins the CSV rules. A comma, a quote, CR or LF puts a field in quotes, with inner quotes
// doubled; a semicolon or a tab does not. Null is an empty field, and arrays and objects are
// written as compact JSON and then quoted like other text.
TEST(RowsCsv, ColumnsAreTheSortedCellNamesAndEveryLineEndsWithCrLf) {
    struct Case {
        std::string rows;
        std::string csv;
    };
    // In the third case the rows name b and a, then c, so the header is id,a,b,c. Row a has no c
    // and ends in an empty field; row b has only c, hence "b,,,true". Names sort by byte: B
    // (0x42), _ (0x5F), b (0x62). Cells that are no object add no column, and a row without an id
    // still gets its empty first field.
    const std::vector<Case> cases = {
        {R"([])", "id\r\n"},
        {R"({"rows":[]})", "id\r\n"},
        {R"([{"id":"a","cells":{"b":1,"a":"x,y"}},{"id":"b","cells":{"c":true}}])",
         "id,a,b,c\r\na,\"x,y\",1,\r\nb,,,true\r\n"},
        {R"([{"id":"q","cells":{"say":"a \"quoted\" word"}}])", "id,say\r\nq,\"a \"\"quoted\"\" word\"\r\n"},
        {R"([{"id":"l","cells":{"text":"two\nlines","cr":"a\rb"}}])", "id,cr,text\r\nl,\"a\rb\",\"two\nlines\"\r\n"},
        {R"([{"id":"s","cells":{"x":"a;b","y":"a\tb"}}])", "id,x,y\r\ns,a;b,a\tb\r\n"},
        {R"([{"id":"v","cells":{"n":null,"l":[1,"a"],"o":{"k":"v,w"},"f":2.5}}])",
         "id,f,l,n,o\r\nv,2.5,\"[1,\"\"a\"\"]\",,\"{\"\"k\"\":\"\"v,w\"\"}\"\r\n"},
        {R"([{"id":"not an object","cells":[1,2]},{"cells":{"z":1}}])", "id,z\r\nnot an object,\r\n,1\r\n"},
        {R"([{"id":"odd,id","cells":{"we,ird":"ok"}}])", "id,\"we,ird\"\r\n\"odd,id\",ok\r\n"},
        {R"([{"id":"B","cells":{"b":1,"B":2,"_":3}}])", "id,B,_,b\r\nB,2,3,1\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rows_csv(rows_from(c.rows)), c.csv) << c.rows;
}

// Stored values as other devices may have written them: every JSON type,
// the writer's own spelling and others (blanks, escapes it does not use,
// numbers it spells otherwise), controls, unicode, bytes that are no UTF-8,
// a member named twice, deep nesting, and what is no JSON at all.
const std::vector<std::string>& stored_values() {
    // Built once and returned by reference, so the tests that use it walk the same values in the
    // same order; the rows test below also makes its ids from the index.
    static const std::vector<std::string> values = [] {
        std::vector<std::string> v = {
            R"({"n":1,"title":"row 1"})", R"({"b":true,"f":false,"z":null})", R"({})", R"([])", R"([1,"a",null])",
            R"("just text")", R"(42)", R"(-7)", R"(0)", R"(-0)", R"(007)", R"(123456789012345678)",
            R"(1234567890123456789)", R"(18446744073709551615)", R"(-9223372036854775808)", R"(2.5)", R"(1.0)",
            R"(1.50)", R"(1e5)", R"(1E5)", R"(1e+21)", R"(1e-07)", R"(0.1)", R"(-0.0)", R"(3.141592653589793)",
            R"(true)", R"(null)", R"({"a":{"b":[{"c":{}}]}})", R"({ "a" : 1 })", "{\"a\":1}\n", R"( {"a":1})",
            R"({"s":"a\/b"})", R"({"s":"\u0041"})", R"({"s":"\u001f"})", R"({"s":"\u001F"})", R"({"s":"\u0009"})",
            R"({"s":"\t\n\r\b\f"})", R"({"s":"\"quoted\" \\ back"})", R"({"s":"\u0000"})", R"({"s":"\u007f"})",
            "{\"s\":\"\x7f\"}", "{\"s\":\"raw\ttab\"}", "{\"s\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}",
            R"({"s":"\u00e9"})", R"({"s":"\ud83d\ude00"})", "{\"s\":\"\xff\"}", "{\"s\":\"\xc0\xaf\"}",
            "{\"s\":\"\xed\xa0\x80\"}", "{\"s\":\"\xe2\x82\"}", R"({"a":1,"a":2})", R"({"a":{"x":1,"x":1}})",
            R"({"\u0061":1,"a":2})", R"({"k\"ey":"v","k,ey":"w","a\nb":"x"})", R"({"n":1,})", R"([1,])", R"({"n":)",
            "not json", "", R"({"a":1}{"b":2})", R"({"z":1,"a":2,"m":{"z":1,"a":2}})", R"({"_":1,"B":2,"b":3})",
            R"({"l":[1,[2,[3,{"k":"v,w"}]]],"o":{"k":"a\"b"}})", R"x({"cell":"=SUM(A1)","n":"+1","m":"-2","at":"@x"})x",
            std::string("{\"s\":\"nul\0byte\"}", 17),
        };
        // 70 nested arrays make a text of 140 bytes. That is over the 100 bytes at which the test
        // below lets the scan decline a text the writer would spell the same way.
        std::string deep;
        for (int i = 0; i < 70; ++i) deep += "[";
        for (int i = 0; i < 70; ++i) deep += "]";
        v.push_back(deep);
        // 300 nested objects around a single 1, far deeper than the arrays above, for whatever
        // limit on depth the parser or the scan may meet.
        std::string deeper;
        for (int i = 0; i < 300; ++i) deeper += "{\"a\":";
        deeper += "1";
        for (int i = 0; i < 300; ++i) deeper += "}";
        v.push_back(deeper);
        // 40 members named downwards, {"c39":0,"c38":1, ... ,"c0":39}, so an answer that sorted
        // members where the tree keeps their order, or a CSV that kept them unsorted, would show.
        std::string wide = "{";
        for (int i = 0; i < 40; ++i) wide += (i ? ",\"c" : "\"c") + std::to_string(39 - i) + "\":" + std::to_string(i);
        v.push_back(wide + "}");
        return v;
    }();
    return values;
}

// The measure is a round trip: text that parses and dumps to the very same bytes is what the
// writer gives. The two kinds of error do not weigh the same. Copying out text that differs would
// change an answer's bytes, while declining text that is the same only costs a parse and a dump.
TEST(StoredText, IsCopiedOutOnlyWhenItIsWhatTheWriterGives) {
    for (const auto& text : stored_values()) {
        // Text that does not parse leaves "same" false, so as_dumped must refuse it as well; there
        // is no separate branch for invalid JSON.
        const auto read = parse_ordered_json_strict(text);
        const bool same = read && to_compact(*read) == text;
        // Never copied out when it differs; left to the writer only where
        // the scan is unsure (integers of over 18 digits, deep nesting).
        const auto digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (as_dumped(text)) {
            EXPECT_TRUE(same) << text;
        } else if (same) {
            // A coarse bound: digits are counted over the whole text, not for each number. A short
            // value such as {"n":1,"title":"row 1"} has two digits and so has to be recognised,
            // which keeps as_dumped from passing by refusing everything.
            EXPECT_TRUE(digits > 18 || text.size() > 100) << text;
        }
    }
    struct Case {
        std::string text;
        bool dumped;
    };
    const std::vector<Case> cases = {
        {R"({"n":1,"title":"row 1"})", true}, {R"({"s":"\u001f"})", true}, {R"({"s":"\u001F"})", false},
        {R"({"s":"\u0009"})", false},         {R"({"s":"a\/b"})", false},  {"{\"s\":\"\x7f\"}", true},
        {R"(2.5)", true},                     {R"(1.50)", false},          {R"(-0)", false},
        {R"({"a":1,"a":2})", false},          {"{\"s\":\"\xff\"}", false}, {R"({ "a":1})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(as_dumped(c.text), c.dumped) << c.text;
}

// The tree is the reference: rows_of builds it, and to_compact and rows_csv spell it. The text
// writers work from the same ops and must give the same bytes, whether a value was copied out as
// stored or parsed and written anew.
TEST(StoredText, RowsWrittenFromTheStoreAreTheTreesBytes) {
    // Each value as a row, under ids that need quoting, hidden ones, and
    // keys outside the table; a deletion among them.
    std::vector<store::Op> ops;
    // A value of nullopt makes the op a deletion, as for "gone" below.
    const auto add = [&ops](std::string key, std::optional<std::string> value) {
        store::Op op;
        op.key = std::move(key);
        op.value = std::move(value);
        ops.push_back(std::move(op));
    };
    const std::vector<std::string> ids = {"r", "a \"quoted\" id", "back\\slash", "caf\xc3\xa9", "bad\xff", "odd,id",
                                          "line\nbreak", "x/y"};
    // The eight id stems are used in turn and the index is appended, so no two values share a key:
    // value 0 goes to "r0", value 7 to "x/y7", value 8 to "r8". The last stem also puts a slash
    // inside an id.
    for (std::size_t i = 0; i < stored_values().size(); ++i)
        add("t/tasks/" + ids[i % ids.size()] + std::to_string(i), stored_values()[i]);
    add("t/tasks/_columns", R"(["n"])");
    add("t/tasks/gone", std::nullopt);
    add("t/other/a", R"({"x":1})");
    std::vector<store::OpRef> refs;
    for (const auto& op : ops) refs.push_back(op.ref());

    const auto tree = rows_of(ops, "t/tasks/");
    const std::string json = to_compact(tree);
    const std::string csv = rows_csv(tree["rows"]);
    EXPECT_EQ(rows_json_text(refs, "t/tasks/"), json);
    EXPECT_EQ(rows_csv_text(refs, "t/tasks/"), csv);

    // As a table's own store holds them: keys without the table key.
    std::vector<store::Op> within = ops;
    // Cuts the leading "t/", which each key added above has: "t/tasks/r0" becomes "tasks/r0". The
    // third argument below gives the cut part back, so the same prefix "t/tasks/" still picks the
    // rows and the answers must not change.
    for (auto& op : within) op.key = op.key.substr(2);
    std::vector<store::OpRef> within_refs;
    for (const auto& op : within) within_refs.push_back(op.ref());
    EXPECT_EQ(rows_json_text(within_refs, "t/tasks/", "t/"), json);
    EXPECT_EQ(rows_csv_text(within_refs, "t/tasks/", "t/"), csv);

    // No ops at all still give a whole answer: an empty list of rows, or the header line alone.
    EXPECT_EQ(rows_json_text({}, "t/tasks/"), R"({"rows":[]})");
    EXPECT_EQ(rows_csv_text({}, "t/tasks/"), "id\r\n");
}

TEST(KeeperAnswers, TheFirstDoorThatIsNeitherBusyNorSilentAnswers) {
    using Script = std::map<std::string, Result<KeeperReply>>;
    // The order matters, since doors are asked from first to last and the cases check that order.
    const std::vector<KeepingDoor> doors = {{"p#one", {"wt://one"}}, {"p#two", {"wt://two"}}, {"p#three", {"wt://three"}}};
    struct Case {
        std::string name;
        Script script;
        std::optional<KeeperReply> answer;
        // The doors asked, in order, up to and including the one whose reply is taken.
        std::vector<std::string> asked;
    };
    // 503, 504 and a failed call pass on to the next door. Any other reply here ends the search, a
    // refusal too: the 403 is handed back as the answer. If every door is passed over the result
    // is nullopt, not the last 503 or 504.
    const std::vector<Case> cases = {
        {"busy then served",
         {{"p#one", KeeperReply{503, "busy"}}, {"p#two", KeeperReply{200, "[]"}}},
         KeeperReply{200, "[]"},
         {"p#one", "p#two"}},
        {"waiting, silent, then refused",
         {{"p#one", KeeperReply{504, ""}},
          {"p#two", fail(ErrorKind::unavailable, "no way answered")},
          {"p#three", KeeperReply{403, "members only"}}},
         KeeperReply{403, "members only"},
         {"p#one", "p#two", "p#three"}},
        {"none answering",
         {{"p#one", KeeperReply{503, ""}},
          {"p#two", fail(ErrorKind::unavailable, "no way answered")},
          {"p#three", KeeperReply{504, ""}}},
         std::nullopt,
         {"p#one", "p#two", "p#three"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        const auto answer = first_answer(doors, "KV.LIST t/x/", {},
                                         [&](const KeepingDoor& door, const std::string& line, std::string_view) {
                                             EXPECT_EQ(line, "KV.LIST t/x/");
                                             asked.push_back(door.name);
                                             // The first script has no entry for p#three, so at()
                                             // would throw if the search went on after p#two had
                                             // answered.
                                             return c.script.at(door.name);
                                         });
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
    // With no doors there is nothing to call, so an empty callable must do no harm.
    EXPECT_EQ(first_answer({}, "KV.LIST t/x/", {}, {}), std::nullopt);
}

TEST(KeeperAnswers, ALineHoldsWordsOfNoBlankOrControlCharacter) {
    // Blanks and percent signs inside a key arrive already escaped, as in a%20b and c%25d, so they
    // pass as part of one word. A line of a single word is fine too.
    for (const std::string line : {"KV.LIST t/x/", "KV.GET t/a%20b/c%25d", "SPACE"}) EXPECT_TRUE(line_ok(line)) << line;
    // A leading, trailing or doubled blank makes an empty word. A newline would split the request
    // in two. The last string is given its length, 12, because it holds a NUL that would otherwise
    // end it before the x.
    for (const std::string& line : std::vector<std::string>{"", " KV.LIST", "KV.LIST ", "KV.LIST  t/x/", "KV.LIST t/x/\nSPACE", "KV.LIST\tt/",
                                   std::string("KV.LIST t/\x7f"), std::string("KV.LIST t/\0x", 12)}) {
        const auto checked = line_ok(line);
        ASSERT_FALSE(checked) << line;
        EXPECT_EQ(checked.error().message, "a line for another device holds an empty word or a control character");
    }
}

// Sets up two spaces: one owned here under "address", and a copy at "theiraddress" whose replica
// is on demand, so that its large tables are left to other devices.
class OwnerTables : public testing::SpacesTest {
protected:
    void SetUp() override {
        // The base comes first, since own and copy build on what it sets up.
        SpacesTest::SetUp();
        address = own("tables", 1);
        copy("theirs", "theiraddress", [](space::Space& r) { r.replica->on_demand = true; });
    }
    // Answers every request with this, noting the lines.
    AtKeeper answering(std::optional<KeeperReply> reply) {
        // The reply is captured by value, but the lines go into the fixture through "this", so the
        // callable must not outlive the test. A row request carries no body, which is checked at
        // each call.
        return [this, reply](const std::string& line, std::string_view body) -> Result<std::optional<KeeperReply>> {
            EXPECT_TRUE(body.empty());
            lines.push_back(line);
            return reply;
        };
    }
    std::string address;
    // Grows over the calls of one test; a test that checks it a second time clears it first.
    std::vector<std::string> lines;
};

TEST_F(OwnerTables, ATablesRowsHereLeaveOutHiddenIdsDeletionsAndWhatIsNoJson) {
    // The pairs are written in order, which matters for d: it is put and then deleted. "not json"
    // is accepted by the write and left out only when the rows are read. b is written before a,
    // yet a comes first in the answer.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"t/tasks/b", R"({"title":"second","done":true})"},
             {"t/tasks/a", R"({"title":"first"})"},
             {"t/tasks/_columns", R"(["title"])"},
             {"t/tasks/c", "not json"},
             {"t/tasks/d", R"({"title":"gone"})"},
             {"t/tasks/d", std::nullopt},
             {"t/other/a", R"({"x":1})"},
         })
        ASSERT_TRUE(write_row_as(*d, address, key, value, "member:did:dht:ann")) << key;
    const auto rows = table_rows(*d, address, "tasks");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(to_compact(*rows),
              R"({"rows":[{"cells":{"title":"first"},"id":"a"},{"cells":{"title":"second","done":true},"id":"b"}]})");
    EXPECT_EQ(rows_csv((*rows)["rows"]), "id,done,title\r\na,,first\r\nb,true,second\r\n");

    // A well-formed name that no one has written to is an empty table, not an error; names the
    // door refuses are tested further down.
    const auto empty = table_rows(*d, address, "nothing/here");
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_compact(*empty), R"({"rows":[]})");
    EXPECT_EQ(rows_csv((*empty)["rows"]), "id\r\n");

    // The answer's text from the store is the tree's, for both forms.
    for (const std::string table : {"tasks", "nothing/here"}) {
        const auto tree = table_rows(*d, address, table);
        ASSERT_TRUE(tree);
        EXPECT_EQ(table_rows_text(*d, address, table, RowsForm::json), to_compact(*tree)) << table;
        EXPECT_EQ(table_rows_text(*d, address, table, RowsForm::csv), rows_csv((*tree)["rows"])) << table;
    }
}

// The owner's reads of a table are kept between requests. After each kind
// of write (a row put and deleted through the owner's path, rows put and
// a deletion taken back straight in the table's log as a door or an exchange does,
// telling no one, a file written and removed, a member and the record
// changed), the answer read equals one made afresh with nothing kept.
TEST_F(OwnerTables, AKeptAnswerIsTheFreshOneAfterEveryKindOfWrite) {
    const auto live = raise(address);
    // One row before the first read, so that the first kept answer is not the one of an empty
    // table.
    ASSERT_TRUE(write_table_row(*d, address, "tasks", "a", R"({"title":"first"})", std::nullopt));
    KeptAnswers& kept = d->caches().answers;
    // Both forms, a refusal as its sentence.
    const auto both = [&] {
        // A refusal becomes a string like any answer, so two rounds can be compared whole; the
        // loop over the writes rejects such strings explicitly.
        std::vector<std::string> out;
        for (const auto form : {RowsForm::json, RowsForm::csv}) {
            auto text = table_rows_text(*d, address, "tasks", form);
            out.push_back(text ? std::move(*text) : "refused: " + text.error().message);
        }
        return out;
    };
    // Drops what is kept and reads again, which gives the answer the store holds now. The check on
    // bytes shows that this read was kept in turn; without it the test could pass with nothing
    // being kept.
    const auto afresh = [&] {
        kept.drop_all();
        auto out = both();
        EXPECT_GT(kept.bytes(), 0u);
        return out;
    };
    // Read twice with nothing between: the second is the kept one.
    const auto first = both();
    const std::uint64_t hits = kept.hits();
    EXPECT_EQ(both(), first);
    // One hit for each of the two forms.
    EXPECT_EQ(kept.hits(), hits + 2);

    // Reaches the table's log directly, past write_table_row, so nothing on the owner's path can
    // tell the kept answers of the change.
    auto table_log = [&] {
        auto store = live->shelf(door::Shelf{door::Shelf::Table{"tasks"}});
        EXPECT_TRUE(store);
        return *store;
    };
    const std::string me = "owner:" + d->user_did();
    // The log is written with the key as its own shelf knows it, which is the second part that
    // shelf_of returns.
    const std::string c = door::shelf_of(std::nullopt, "t/tasks/c").second;
    struct Write {
        std::string what;
        std::function<bool()> write;
    };
    // Run in this order, and some writes need earlier ones: b is put before it is deleted, and c
    // is put, deleted and then restored.
    const std::vector<Write> writes = {
        {"a row put", [&] { return bool(write_table_row(*d, address, "tasks", "b", R"({"title":"second"})", std::nullopt)); }},
        {"a row changed", [&] { return bool(write_table_row(*d, address, "tasks", "a", R"({"title":"one"})", std::nullopt)); }},
        {"a row deleted", [&] { return bool(write_table_row(*d, address, "tasks", "b", std::nullopt, std::nullopt)); }},
        {"a row put in the log alone",
         [&] { return bool(table_log()->lock()->put("member:did:dht:ann", c, R"({"title":"third"})")); }},
        {"a row deleted in the log alone",
         [&] { return bool(table_log()->lock()->put("member:did:dht:ann", c, std::nullopt)); }},
        // The row stands again, the log's length as it was before.
        {"a deletion taken back",
         [&] {
             auto log = table_log()->lock();
             // Forgets the deletion of c, so the put before it counts again. Exactly one op must
             // match; another number would mean that the two log writes above did not leave what
             // this step relies on.
             const auto gone = log->forget_ops([&c](const store::OpRef& op) { return op.key == c && !op.value; });
             return gone && *gone == 1;
         }},
        {"a file written", [&] { return bool(keep_file(*d, address, "notes.txt", "hello", me)); }},
        {"a file removed", [&] { return bool(drop_file(*d, address, "notes.txt", me)); }},
        {"a member added",
         [&] {
             return bool(put_member(*d, address, roles::Member::make("did:dht:" + std::string(52, 'y'), roles::Role::collaborator),
                                    false));
         }},
        {"the record changed",
         [&] {
             SpaceFields fields;
             fields.name = "renamed";
             return bool(set_space(*d, address, fields));
         }},
    };
    for (const auto& w : writes) {
        // Makes sure an answer is kept just before the write. Otherwise the read after it could be
        // fresh anyway and would prove nothing about stale answers.
        both();  // kept
        ASSERT_TRUE(w.write()) << w.what;
        const auto read = both();
        // Two equal refusals would pass the comparison below, so a refusal is ruled out first.
        for (const auto& answer : read) ASSERT_FALSE(answer.starts_with("refused: ")) << w.what << ": " << answer;
        // "read" was taken before afresh drops the kept answers; the other way round, both sides
        // would be fresh.
        EXPECT_EQ(read, afresh()) << w.what;
    }
    // The rows the writes left, so that the reads above saw each change.
    EXPECT_EQ(table_rows_text(*d, address, "tasks", RowsForm::csv), "id,title\r\na,one\r\nc,third\r\n");
}

TEST_F(OwnerTables, ANameTheDoorRefusesIsNoTable) {
    // An empty name, an empty part, a step upwards, nine parts and 300 characters. Both the tree
    // and the text form refuse them with the same sentence, before any question of whether rows
    // exist.
    for (const std::string& name : std::vector<std::string>{"", "a//b", "../x", "a/b/c/d/e/f/g/h/i", std::string(300, 'x')}) {
        const auto rows = table_rows(*d, address, name);
        ASSERT_FALSE(rows) << name;
        EXPECT_EQ(rows.error().message, "no table has that name");
        const auto text = table_rows_text(*d, address, name, RowsForm::csv);
        ASSERT_FALSE(text) << name;
        EXPECT_EQ(text.error().message, "no table has that name");
    }
}

TEST_F(OwnerTables, ALargeTableLeftToOthersIsAskedOfAKeepingDevice) {
    // Each value is JSON text inside a JSON string, so it is read twice: "{\"a\":1}" is unescaped
    // to {"a":1} and then parsed into cells. The _columns entry is hidden here just as in a local
    // table.
    const std::string listed =
        R"([{"seq":4,"hlc":1700000000000,"writer":"member:did:dht:ann","key":"t/big.large/r1","value":"{\"a\":1}","by":"x"},)"
        R"({"seq":5,"hlc":1700000000001,"writer":"member:did:dht:ann","key":"t/big.large/_columns","value":"[]","by":"x"}])";
    const auto rows = table_rows_with(*d, "theiraddress", "big.large", answering(KeeperReply{200, listed}));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(to_compact(*rows), R"({"rows":[{"cells":{"a":1},"id":"r1"}]})");
    // Checked before the text forms are read, since each of those adds a line of its own.
    EXPECT_EQ(lines, std::vector<std::string>{"KV.LIST t/big.large/"});
    EXPECT_EQ(table_rows_text_with(*d, "theiraddress", "big.large", RowsForm::json, answering(KeeperReply{200, listed})),
              to_compact(*rows));
    EXPECT_EQ(table_rows_text_with(*d, "theiraddress", "big.large", RowsForm::csv, answering(KeeperReply{200, listed})),
              "id,a\r\nr1,1\r\n");

    // The line's key is one word: "%" and blanks escaped.
    lines.clear();
    (void)table_rows_with(*d, "theiraddress", "my 100%.large", answering(KeeperReply{200, "[]"}));
    // The percent sign is escaped twice, once in the key and once more for the line: % becomes
    // %25, then %2525. The blank is escaped only for the line and becomes %20.
    EXPECT_EQ(lines, std::vector<std::string>{"KV.LIST t/my%20100%2525.large/"});

    // A table kept whole here, and a space kept whole, are read here.
    lines.clear();
    // The callable would answer nullopt, which is an error for a table kept elsewhere, so success
    // together with no lines shows that the rows came from here. "small" is local even in the
    // on-demand space; "big.large" is local in the owned one.
    EXPECT_TRUE(table_rows_with(*d, "theiraddress", "small", answering(std::nullopt)));
    EXPECT_TRUE(table_rows_with(*d, address, "big.large", answering(std::nullopt)));
    EXPECT_TRUE(lines.empty());
}

TEST_F(OwnerTables, AKeepingDeviceThatDoesNotServeTheRowsSaysWhy) {
    struct Case {
        std::optional<KeeperReply> reply;
        std::string error;
    };
    // With no reply the sentence is made here; with a refusal the device's own body is the
    // sentence. That body may hold any bytes, so the invalid 0xFF is replaced by U+FFFD, which is
    // EF BF BD in UTF-8.
    const std::vector<Case> cases = {
        {std::nullopt, "this table is kept on another device, and none is answering"},
        {KeeperReply{403, "members only"}, "members only"},
        {KeeperReply{500, std::string("bad \xff byte")}, "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        const auto rows = table_rows_with(*d, "theiraddress", "big.large", answering(c.reply));
        ASSERT_FALSE(rows) << c.error;
        EXPECT_EQ(rows.error().message, c.error);
        const auto text = table_rows_text_with(*d, "theiraddress", "big.large", RowsForm::json, answering(c.reply));
        ASSERT_FALSE(text) << c.error;
        EXPECT_EQ(text.error().message, c.error);
    }
    ::testing::internal::CaptureStderr();
    // A 200 whose body is no list of entries is still a failure. "{}" comes twice on purpose: four
    // failed reads must leave three lines in the log, as the repeated reason is not said again.
    for (const std::string body : {"{}", "[1]", "not json", "{}"}) {
        const auto rows = table_rows_with(*d, "theiraddress", "big.large", answering(KeeperReply{200, body}));
        EXPECT_FALSE(rows) << body;
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string head = "theiraddress: a keeping device's rows of big.large do not read: ";
    EXPECT_EQ(said.find(head), 0u) << said;
    // One line for each way of not reading, each said once.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
}

TEST_F(OwnerTables, AtAKeeperALineIsCheckedBeforeAnyDeviceIsAsked) {
    // The newline would carry a second request, SPACE, along with the first. The error is the one
    // line_ok gives, not the one for no device answering, which shows that the check comes first.
    const auto refused = at_keeper(*d, "theiraddress", "KV.LIST t/a\nSPACE", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a line for another device holds an empty word or a control character");
}

}  // namespace
}  // namespace tarnwick::daemon::owner_tables_test
