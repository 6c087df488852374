// A space's entries through the owner API of the real program, asked with
// curl: a folder of this disk connected in, renamed and dropped (its files
// left on disk), a file copied in, a folder made, and hostile sources and
// names refused with nothing made.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::entries_program_test {
namespace {

namespace fs = std::filesystem;

// Shared setup for the one-program tests: a started daemon, the web base and owner token needed to
// call it, and the address and disk folder of the profile's home space. Tests ask over HTTP
// through entries() and then look in space_folder directly, so an answer is checked against what
// really happened on disk.
class EntriesProgram : public ProgramTest {
protected:
    EntriesProgram() : ProgramTest("0808080808080808080808080808080808080808080808080808080808080808") {}
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so daemon stays null and the test body does not
        // run.
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
        home = home_address();
        ASSERT_EQ(home.size(), 52u);
        // Should no record be marked home, space_folder stays empty and the assertion after the
        // loop ends the setup; otherwise later checks would look at paths relative to the working
        // directory.
        for (const auto& [found, record] : space::all(folder(), Env::system()))
            if (record.home) space_folder = found;
        ASSERT_FALSE(space_folder.empty());
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there may be no daemon to stop.
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }
    // "<body> <status>"; the body only when the answer is not the space's view.
    std::string entries(const std::string& method, const std::string& under, const std::string& body = {}) {
        // --path-as-is keeps curl from collapsing dot segments before sending. The URL and body
        // stand in single quotes for the shell, so neither may contain a single quote.
        std::string args = "--path-as-is -X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        const std::string answer = curl(args + " '" + base + "/owner/api/spaces/" + home + "/entries" + under + "'");
        // The status is the last four characters, a space and three digits, so cutting four leaves
        // the bare JSON body.
        if (answer.ends_with(" 200")) {
            const json view = json::parse(answer.substr(0, answer.size() - 4), nullptr, false);
            // A 200 that shows some other address is returned in full, so the caller's comparison
            // fails and prints it.
            return view.value("address", "") == home ? "view 200" : answer;
        }
        return answer;
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string token;
    std::string home;
    fs::path space_folder;
};

TEST_F(EntriesProgram, ConnectRenameDropAndRefusalsOverTheWire) {
    const fs::path disk = temp() / "mine";
    fs::create_directories(disk);
    std::ofstream(disk / "kept.txt") << "kept";
    std::ofstream(temp() / "one.txt") << "one";

    EXPECT_EQ(entries("POST", "", R"({"kind":"link","path":")" + disk.string() + R"("})"), "view 200");
    // The link holds the resolved path, so the expected side is made canonical too: the temporary
    // directory may itself lie behind a symlink. The request gave no name; the entry took the
    // folder's own, "mine".
    EXPECT_EQ(fs::read_symlink(space_folder / "mine"), fs::canonical(disk));
    EXPECT_EQ(entries("PUT", "/mine", R"({"name":"Renamed"})"), "view 200");
    EXPECT_TRUE(fs::is_symlink(space_folder / "Renamed"));
    EXPECT_EQ(entries("PUT", "/absent", R"({"name":"x"})"), "nothing called absent 400");
    EXPECT_EQ(entries("DELETE", "/Renamed"), "view 200");
    // symlink_status looks at the link itself. A plain exists() follows it and would also say
    // false for a link left dangling, hiding a drop that removed the target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(space_folder / "Renamed")));
    EXPECT_EQ(slurp(disk / "kept.txt"), "kept");

    EXPECT_EQ(entries("POST", "", R"({"kind":"copy","path":")" + (temp() / "one.txt").string() + R"("})"), "view 200");
    EXPECT_EQ(slurp(space_folder / "one.txt"), "one");
    // A slash in a new folder's name makes nested folders, unlike the backslash refused below.
    EXPECT_EQ(entries("POST", "", R"({"kind":"folder","name":"notes/2024"})"), "view 200");
    EXPECT_TRUE(fs::is_directory(space_folder / "notes" / "2024"));

    // The folder around the data root: every profile and the vault in it.
    const std::string around = fs::canonical(temp()).string();
    EXPECT_EQ(entries("POST", "", R"({"kind":"link","path":")" + around + R"("})"),
              "that folder holds this profile's own data 400");
    EXPECT_EQ(entries("POST", "", R"({"kind":"copy","path":")" + around + R"("})"),
              "that folder holds this profile's own data 400");
    // Refused as written, although the path would resolve to a harmless "b" inside the space.
    EXPECT_EQ(entries("POST", "", R"({"kind":"folder","name":"a/../b"})"), "bad name 400");
    // The raw string sends two backslashes, which JSON decodes to one: the name asked for is a\b.
    EXPECT_EQ(entries("POST", "", R"({"kind":"folder","name":"a\\b"})"),
              "a name is one plain segment: no slashes, and it does not start with a dot 400");
    // The kind is matched with its case, so "Folder" is no known kind.
    EXPECT_EQ(entries("POST", "", R"({"kind":"Folder","name":"x"})"),
              "an entry is {kind: link|copy, path} or {kind: folder, name} 400");
    EXPECT_FALSE(fs::exists(space_folder / "x"));
    // The name a link or copy of the refused folder would have taken, as "mine" and "one.txt" did
    // above.
    EXPECT_FALSE(fs::exists(space_folder / fs::path(around).filename()));
}

class PublishTwoPrograms : public TwoDaemons {};

// A's publish row reaches B by the programs' own push, B's level marks
// the file published with A's reach, and both views show the file's link
// at the space's address with the record key and the row's key; a
// rotation reaches B too.
TEST_F(PublishTwoPrograms, APublishedFileShowsOnTheCopy) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    // A fatal assertion inside a helper only returns from that helper; this wrapper ends the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(pair_and_open());
    const std::string at_a = web_base(*a.running);
    const std::string at_b = web_base(*b.running);
    ASSERT_FALSE(at_a.empty() || at_b.empty());
    const std::string token_a = owner_token(at_a, env(a));
    const std::string token_b = owner_token(at_b, env(b));
    ASSERT_FALSE(token_a.empty() || token_b.empty());
    // Asks either program about the shared space, chosen by base and token. The answer is the
    // body, a space and the status, so an empty body gives " 204".
    const auto on = [&](const std::string& base, const std::string& token, const std::string& args,
                        const std::string& under) {
        return curl("-H 'Authorization: Bearer " + token + "' " + args + " '" + base + "/owner/api/spaces/" +
                    address + under + "'");
    };
    ASSERT_EQ(on(at_a, token_a, "-X PUT --data-binary 'doc'", "/files/doc.txt"), R"({"bytes":3,"path":"doc.txt"} 200)");
    // The publish row's value as one program holds it, or an empty string when the listing is no
    // array or has no such text row. Callers can thus poll without treating "not there yet" as an
    // error.
    const auto row_on = [&](const std::string& base, const std::string& token) {
        const std::string listed = on(base, token, "", "/kv?prefix=publish/files/");
        const json rows = json::parse(listed.substr(0, listed.size() - 4), nullptr, false);
        if (!rows.is_array()) return std::string();
        for (const auto& op : rows)
            if (op.value("key", "") == "publish/files/doc.txt" && op.contains("value") && op["value"].is_string())
                return op["value"].get<std::string>();
        return std::string();
    };
    // Polls until B holds exactly this row or time runs out, then reads once more, so that last
    // reading decides the result.
    const auto reaches_b = [&](const std::string& row) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90) + k_patience;
        while (row_on(at_b, token_b) != row && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return row_on(at_b, token_b) == row;
    };

    ASSERT_EQ(on(at_a, token_a, "-X PUT --data '{\"reach\":\"link\"}'", "/published/files/doc.txt"), " 204");
    const std::string first = row_on(at_a, token_a);
    ASSERT_TRUE(first.starts_with("link:1:")) << first;
    ASSERT_TRUE(reaches_b(first)) << a.running->err() << "\n---\n" << b.running->err();
    // The file itself may come after its row.
    std::string level;
    bool marked = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90) + k_patience;
    while (!marked && std::chrono::steady_clock::now() < until) {
        level = on(at_b, token_b, "", "/level");
        const json entries = json::parse(level.substr(0, level.size() - 4), nullptr, false);
        if (entries.is_array())
            for (const auto& entry : entries)
                if (entry.value("name", "") == "doc.txt")
                    marked = entry.value("published", false) && entry.value("reach", "") == "link";
        if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(marked) << level;

    // The record key row, as A wrote it when it opened the space.
    const std::string records = on(at_a, token_a, "", "/kv?prefix=publish/record");
    // The non-throwing parse gives a discarded value on bad input, which the is_array check below
    // turns into a failure that prints the answer.
    const json record_rows = json::parse(records.substr(0, records.size() - 4), nullptr, false);
    ASSERT_TRUE(record_rows.is_array() && record_rows.size() == 1 && record_rows[0]["value"].is_string()) << records;
    // The row's value is a string that itself holds JSON, hence a second parse.
    const json record_key = json::parse(record_rows[0]["value"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(record_key.is_object() && record_key["key"].is_string()) << records;
    // The expected link joins both keys with a dot: with record key "K" and row "link:1:abc", key
    // is "K.abc" and generation is 1.
    const json link = {{"address", address},
                       {"generation", 1},
                       {"key", record_key["key"].get<std::string>() + "." + first.substr(std::string("link:1:").size())},
                       {"reach", "link"}};
    // Returns a null value until the view shows the file, which never equals the expected link, so
    // the wait on B goes on.
    const auto link_on = [&](const std::string& base, const std::string& token) {
        const std::string view = on(base, token, "", "");
        const json shown = json::parse(view.substr(0, view.size() - 4), nullptr, false);
        if (!shown.is_object() || !shown.contains("published") || !shown["published"].contains("files/doc.txt"))
            return json();
        return shown["published"]["files/doc.txt"];
    };
    // A wrote both rows itself, so its view is checked at once, without waiting.
    EXPECT_EQ(link_on(at_a, token_a), link);
    // The record key row may come after the publish row.
    json on_b = link_on(at_b, token_b);
    for (const auto until_b = std::chrono::steady_clock::now() + std::chrono::seconds(90) + k_patience;
         on_b != link && std::chrono::steady_clock::now() < until_b; on_b = link_on(at_b, token_b))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(on_b, link);

    // Publishing again with rotate raises the row's generation from 1 to 2 while the reach stays
    // "link".
    ASSERT_EQ(on(at_a, token_a, "-X PUT --data '{\"reach\":\"link\",\"rotate\":true}'", "/published/files/doc.txt"),
              " 204");
    const std::string second = row_on(at_a, token_a);
    ASSERT_TRUE(second.starts_with("link:2:")) << second;
    EXPECT_TRUE(reaches_b(second)) << a.running->err() << "\n---\n" << b.running->err();
    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::entries_program_test
