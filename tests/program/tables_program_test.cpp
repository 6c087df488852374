// A space's tables through the owner API of the real program, asked with
// curl: the tables listed, a row written and read back, its CSV with its
// content type and exact bytes, and a hostile id refused with nothing
// written; a row A writes read in B's copy after the programs' own push.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::tables_program_test {
namespace {

// Each test gets its own program, an owner token and the home space's address. The helpers paste
// these into curl commands run by a shell, so they work only once SetUp has passed.
class TablesProgram : public ProgramTest {
protected:
    TablesProgram() : ProgramTest("0808080808080808080808080808080808080808080808080808080808080808") {}
    void SetUp() override {
        // The skip leaves SetUp before a program is started, so `daemon` is still null when
        // TearDown runs.
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
        home = home_address();
        ASSERT_EQ(home.size(), 52u);
    }
    // GoogleTest calls this even after SetUp skipped or failed, hence the null check. The program
    // is stopped before the base fixture cleans up.
    void TearDown() override {
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }
    std::string auth() const { return "-H 'Authorization: Bearer " + token + "' "; }
    // The closing quote is part of the result, so the whole path must come in through
    // `under_space`, beginning with a slash.
    std::string url(const std::string& under_space) const {
        return "'" + base + "/owner/api/spaces/" + home + under_space + "'";
    }
    // "<body> <status>" of one owner request.
    std::string owner(const std::string& args, const std::string& under_space) {
        return curl(auth() + args + " " + url(under_space));
    }
    // The body sits in single quotes for the shell, so it must hold no apostrophe. `table` must
    // come percent-encoded: `%2F` keeps a path such as lists/books in one URL segment.
    std::string put_row(const std::string& table, const std::string& body) {
        return owner("-X PUT -H 'Content-Type: application/json' --data-binary '" + body + "'", "/table/" + table);
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string token;
    std::string home;
};

TEST_F(TablesProgram, ARowWrittenReadsBackAsJsonAndCsv) {
    // A 204 has no body, so only the separating space and the status are left.
    EXPECT_EQ(put_row("lists%2Fbooks", R"({"id":"1","cells":{"b":"x,y","a":2}})"), " 204");
    EXPECT_EQ(put_row("lists%2Fbooks", R"({"id":"2","cells":{"c":null}})"), " 204");
    // This id takes an array as its cells and is no ordinary row: the JSON and CSV reads below
    // don't list it.
    EXPECT_EQ(put_row("lists%2Fbooks", R"({"id":"_columns","cells":["a"]})"), " 204");

    const std::string listed = owner("", "/tables");
    EXPECT_NE(listed.find(R"("lists/books")"), std::string::npos) << listed;
    EXPECT_TRUE(listed.ends_with(" 200")) << listed;
    // Cells come back with sorted keys, though row 1 was written with b before a, and an explicit
    // null is kept.
    EXPECT_EQ(owner("", "/table/lists%2Fbooks"),
              R"({"rows":[{"cells":{"a":2,"b":"x,y"},"id":"1"},{"cells":{"c":null},"id":"2"}]} 200)");

    // The header covers the cells of both rows. Row 1 has no c, so its line ends in an empty
    // field; "x,y" is quoted for its comma. Row 2's null c reads the same as its absent a and b:
    // empty.
    EXPECT_EQ(owner("", "/table/lists%2Fbooks/csv"), "id,a,b,c\r\n1,2,\"x,y\",\r\n2,,,\r\n 200");
    EXPECT_EQ(shell_output("curl -s -o /dev/null -w '%{content_type}' " + auth() + url("/table/lists%2Fbooks/csv")),
              "text/csv; charset=utf-8");

    // A line feed in an id would split a line sent to another device.
    EXPECT_EQ(put_row("lists%2Fbooks", R"({"id":"3\nKV.DEL x","cells":1})"), "bad row id 400");
    // Decoded, the name is ../escape, whose first folder starts with a dot.
    EXPECT_EQ(put_row("..%2Fescape", R"({"id":"1","cells":1})"),
              "a table is named by its path: folders and a name of 1–64 characters, none starting with a dot 400");
    // The CSV is unchanged to the byte, so the refused row id 3 left nothing in this table.
    EXPECT_EQ(owner("", "/table/lists%2Fbooks/csv"), "id,a,b,c\r\n1,2,\"x,y\",\r\n2,,,\r\n 200");
    // `url()` is bound to the home, so this address is spelled out. A space with no tables here
    // answers an empty list, not an error.
    EXPECT_EQ(curl(auth() + "'" + base + "/owner/api/spaces/" + std::string(52, 'y') + "/tables'"), "[] 200");
}

class TablesTwoPrograms : public TwoDaemons {};

TEST_F(TablesTwoPrograms, ARowWrittenAtAIsReadInBsCopy) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair_and_open());
    const std::string at_a = web_base(*a.running);
    const std::string at_b = web_base(*b.running);
    ASSERT_FALSE(at_a.empty() || at_b.empty());
    const std::string token_a = owner_token(at_a, env(a));
    const std::string token_b = owner_token(at_b, env(b));
    ASSERT_FALSE(token_a.empty() || token_b.empty());

    EXPECT_EQ(curl("-X PUT -H 'Authorization: Bearer " + token_a + "' -H 'Content-Type: application/json' "
                   "--data-binary '{\"id\":\"r1\",\"cells\":{\"title\":\"from a\"}}' '" + at_a +
                   "/owner/api/spaces/" + address + "/table/lists%2Fbooks'"),
              " 204");
    const std::string wanted = R"({"rows":[{"cells":{"title":"from a"},"id":"r1"}]} 200)";
    const std::string read_b = "-H 'Authorization: Bearer " + token_b + "' '" + at_b + "/owner/api/spaces/" + address +
                               "/table/lists%2Fbooks'";
    // No exchange is asked for: the write's touch and push carry it.
    std::string seen = curl(read_b);
    // The first read came before this clock started, so a row that is already there costs no wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90) + k_patience;
    // Body and status are compared as one string, so an error answer or a list still without the
    // row just leads to another read.
    while (seen != wanted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = curl(read_b);
    }
    // Reached on success and on timeout alike; a timeout fails here with the last answer and both
    // programs' error output.
    EXPECT_EQ(seen, wanted) << a.running->err() << "\n---\n" << b.running->err();
}

}  // namespace
}  // namespace tarnwick::testing::tables_program_test
