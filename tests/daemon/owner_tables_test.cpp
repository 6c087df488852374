// The owner's tables: a table's rows read here or from a device that keeps
// the space whole (a busy device passed over, a device's own refusal, an
// answer that does not read), the request line such a device is sent, and
// the rows as CSV with awkward cells.

#include <gtest/gtest.h>

#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon {
namespace {

ordered_json rows_from(std::string_view text) { return ordered_json::parse(text); }

TEST(RowsCsv, ColumnsAreTheSortedCellNamesAndEveryLineEndsWithCrLf) {
    struct Case {
        std::string rows;
        std::string csv;
    };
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

TEST(KeeperAnswers, TheFirstDoorThatIsNeitherBusyNorSilentAnswers) {
    using Script = std::map<std::string, Result<KeeperReply>>;
    const std::vector<KeepingDoor> doors = {{"p#one", {"wt://one"}}, {"p#two", {"wt://two"}}, {"p#three", {"wt://three"}}};
    struct Case {
        std::string name;
        Script script;
        std::optional<KeeperReply> answer;
        std::vector<std::string> asked;
    };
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
                                             return c.script.at(door.name);
                                         });
        EXPECT_EQ(answer, c.answer) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
    EXPECT_EQ(first_answer({}, "KV.LIST t/x/", {}, {}), std::nullopt);
}

TEST(KeeperAnswers, ALineHoldsWordsOfNoBlankOrControlCharacter) {
    for (const std::string line : {"KV.LIST t/x/", "KV.GET t/a%20b/c%25d", "SPACE"}) EXPECT_TRUE(line_ok(line)) << line;
    for (const std::string& line : std::vector<std::string>{"", " KV.LIST", "KV.LIST ", "KV.LIST  t/x/", "KV.LIST t/x/\nSPACE", "KV.LIST\tt/",
                                   std::string("KV.LIST t/\x7f"), std::string("KV.LIST t/\0x", 12)}) {
        const auto checked = line_ok(line);
        ASSERT_FALSE(checked) << line;
        EXPECT_EQ(checked.error().message, "a line for another device holds an empty word or a control character");
    }
}

class OwnerTables : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("tables", 1);
        copy("theirs", "theiraddress", [](space::Space& r) { r.replica->on_demand = true; });
    }
    // Answers every request with this, noting the lines.
    AtKeeper answering(std::optional<KeeperReply> reply) {
        return [this, reply](const std::string& line, std::string_view body) -> Result<std::optional<KeeperReply>> {
            EXPECT_TRUE(body.empty());
            lines.push_back(line);
            return reply;
        };
    }
    std::string address;
    std::vector<std::string> lines;
};

TEST_F(OwnerTables, ATablesRowsHereLeaveOutHiddenIdsDeletionsAndWhatIsNoJson) {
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

    const auto empty = table_rows(*d, address, "nothing/here");
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_compact(*empty), R"({"rows":[]})");
    EXPECT_EQ(rows_csv((*empty)["rows"]), "id\r\n");
}

TEST_F(OwnerTables, ANameTheDoorRefusesIsNoTable) {
    for (const std::string& name : std::vector<std::string>{"", "a//b", "../x", "a/b/c/d/e/f/g/h/i", std::string(300, 'x')}) {
        const auto rows = table_rows(*d, address, name);
        ASSERT_FALSE(rows) << name;
        EXPECT_EQ(rows.error().message, "no table has that name");
    }
}

TEST_F(OwnerTables, ALargeTableLeftToOthersIsAskedOfAKeepingDevice) {
    const std::string listed =
        R"([{"seq":4,"hlc":1700000000000,"writer":"member:did:dht:ann","key":"t/big.large/r1","value":"{\"a\":1}","by":"x"},)"
        R"({"seq":5,"hlc":1700000000001,"writer":"member:did:dht:ann","key":"t/big.large/_columns","value":"[]","by":"x"}])";
    const auto rows = table_rows_with(*d, "theiraddress", "big.large", answering(KeeperReply{200, listed}));
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(to_compact(*rows), R"({"rows":[{"cells":{"a":1},"id":"r1"}]})");
    EXPECT_EQ(lines, std::vector<std::string>{"KV.LIST t/big.large/"});

    // The line's key is one word: "%" and blanks escaped.
    lines.clear();
    (void)table_rows_with(*d, "theiraddress", "my 100%.large", answering(KeeperReply{200, "[]"}));
    EXPECT_EQ(lines, std::vector<std::string>{"KV.LIST t/my%20100%2525.large/"});

    // A table kept whole here, and a space kept whole, are read here.
    lines.clear();
    EXPECT_TRUE(table_rows_with(*d, "theiraddress", "small", answering(std::nullopt)));
    EXPECT_TRUE(table_rows_with(*d, address, "big.large", answering(std::nullopt)));
    EXPECT_TRUE(lines.empty());
}

TEST_F(OwnerTables, AKeepingDeviceThatDoesNotServeTheRowsSaysWhy) {
    struct Case {
        std::optional<KeeperReply> reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "this table is kept on another device, and none is answering"},
        {KeeperReply{403, "members only"}, "members only"},
        {KeeperReply{500, std::string("bad \xff byte")}, "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        const auto rows = table_rows_with(*d, "theiraddress", "big.large", answering(c.reply));
        ASSERT_FALSE(rows) << c.error;
        EXPECT_EQ(rows.error().message, c.error);
    }
    ::testing::internal::CaptureStderr();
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
    const auto refused = at_keeper(*d, "theiraddress", "KV.LIST t/a\nSPACE", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a line for another device holds an empty word or a control character");
}

}  // namespace
}  // namespace tarnwick::daemon
