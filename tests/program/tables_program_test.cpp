// A space's tables through the owner API of the real program, asked with
// curl: the tables listed, a row written and read back, its CSV with its
// content type and exact bytes, and a hostile id refused with nothing
// written.

#include <gtest/gtest.h>

#include <string>

#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"

namespace tarnwick::testing {
namespace {

class TablesProgram : public ProgramTest {
protected:
    TablesProgram() : ProgramTest("0808080808080808080808080808080808080808080808080808080808080808") {}
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
        home = home_address();
        ASSERT_EQ(home.size(), 52u);
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }
    std::string auth() const { return "-H 'Authorization: Bearer " + token + "' "; }
    std::string url(const std::string& under_space) const {
        return "'" + base + "/owner/api/spaces/" + home + under_space + "'";
    }
    // "<body> <status>" of one owner request.
    std::string owner(const std::string& args, const std::string& under_space) {
        return curl(auth() + args + " " + url(under_space));
    }
    std::string put_row(const std::string& table, const std::string& body) {
        return owner("-X PUT -H 'Content-Type: application/json' --data-binary '" + body + "'", "/table/" + table);
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string token;
    std::string home;
};

TEST_F(TablesProgram, ARowWrittenReadsBackAsJsonAndCsv) {
    EXPECT_EQ(put_row("lists%2Fbooks", R"({"id":"1","cells":{"b":"x,y","a":2}})"), " 204");
    EXPECT_EQ(put_row("lists%2Fbooks", R"({"id":"2","cells":{"c":null}})"), " 204");
    EXPECT_EQ(put_row("lists%2Fbooks", R"({"id":"_columns","cells":["a"]})"), " 204");

    const std::string listed = owner("", "/tables");
    EXPECT_NE(listed.find(R"("lists/books")"), std::string::npos) << listed;
    EXPECT_TRUE(listed.ends_with(" 200")) << listed;
    EXPECT_EQ(owner("", "/table/lists%2Fbooks"),
              R"({"rows":[{"cells":{"a":2,"b":"x,y"},"id":"1"},{"cells":{"c":null},"id":"2"}]} 200)");

    EXPECT_EQ(owner("", "/table/lists%2Fbooks/csv"), "id,a,b,c\r\n1,2,\"x,y\",\r\n2,,,\r\n 200");
    EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{content_type}' " + auth() + url("/table/lists%2Fbooks/csv")),
              "text/csv; charset=utf-8");

    // A line feed in an id would split a line sent to another device.
    EXPECT_EQ(put_row("lists%2Fbooks", R"({"id":"3\nKV.DEL x","cells":1})"), "bad row id 400");
    EXPECT_EQ(put_row("..%2Fescape", R"({"id":"1","cells":1})"),
              "a table is named by its path: folders and a name of 1–64 characters, none starting with a dot 400");
    EXPECT_EQ(owner("", "/table/lists%2Fbooks/csv"), "id,a,b,c\r\n1,2,\"x,y\",\r\n2,,,\r\n 200");
    EXPECT_EQ(curl(auth() + "'" + base + "/owner/api/spaces/" + std::string(52, 'y') + "/tables'"), "[] 200");
}

}  // namespace
}  // namespace tarnwick::testing
