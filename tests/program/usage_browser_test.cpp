// Frame use counted by the real program: a static frame of the library,
// published in a copy kept here, opened in Chromium through the viewer
// (/v/, the page fetched from the door) is one opening in `usage.json` and
// in the owner's session view, and both still say so after a restart, when
// the next opening counts on from them.

#include <gtest/gtest.h>

#include <fstream>

#include "chromium.hpp"
#include "door_program.hpp"
#include "frames/usage_counts.hpp"
#include "owner_api.hpp"
#include "shell.hpp"

namespace tarnwick::testing::usage_browser_test {
namespace {

namespace fs = std::filesystem;

class Usage : public DoorProgram {
protected:
    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        DoorProgram::SetUp();
        auto first = start();
        stop(*first);
        plant();
        spill(folder() / "frames" / "board" / "frame.json", R"({"name":"Board","frame_type":"static"})");
        spill(folder() / "frames" / "board" / "index.html", "<!doctype html><title>Board</title><h1>On the board</h1>");
        auto record = space::Space::load(space_folder());
        ASSERT_TRUE(record) << record.error().message;
        space::Session board;
        board.id = "board";
        board.frame = "board";
        record->sessions = {board};
        ASSERT_TRUE(record->save(space_folder()));
        auto rows = rows_of(temp());
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->put("owner:" + owner_did, "publish/frames/board", "open"));
    }

    // The session's counts in `usage.json`, or none.
    std::optional<usage::Entry> counted() const {
        const auto read = usage::parse(slurp(folder() / "usage.json"));
        if (!read) return std::nullopt;
        const auto found = read->find(usage::key_of(address, "board"));
        if (found == read->end()) return std::nullopt;
        return found->second;
    }
    // The owner's view of the session, as the list of spaces shows it.
    json session_view(Running& daemon) const {
        const std::string base = web_base(daemon);
        const std::string token = owner_token(base, env());
        std::string listed = curl("-H 'Authorization: Bearer " + token + "' " + base + "/owner/api/spaces");
        listed.resize(listed.rfind(' '));  // the status curl writes last
        const json spaces = json::parse(listed, nullptr, false);
        for (const auto& s : spaces.is_array() ? spaces : json::array())
            if (s.value("address", "") == address && s["sessions"].size() == 1) return s["sessions"][0];
        ADD_FAILURE() << listed;
        return json::object();
    }
};

TEST_F(Usage, CountedThroughTheViewer) {
    auto daemon = start();
    EXPECT_FALSE(counted()) << "nothing is counted before an opening";
    EXPECT_EQ(session_view(*daemon)["opens30"], 0);

    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const json cases = json::array(
        {{{"name", "board"}, {"hash", "#" + address + ":" + cap.to_fragment() + "/frames/board"}, {"shot", "usage-board"}}});
    const fs::path cases_file = temp() / "usage_cases.json";
    std::ofstream(cases_file) << json{{"relays", json::object()}, {"cases", cases}}.dump();
    const auto browser = run_browser(source_root() / "tests/program/browser/viewer_page.cjs",
                                     {web_base(*daemon), shots.string(), cases_file.string()});
    if (browser.skip) GTEST_SKIP() << *browser.skip;
    const json& seen = browser.result["cases"]["board"];
    ASSERT_EQ(seen["ending"], "shown") << browser.output;
    EXPECT_EQ(seen["sandboxed"], json::array({"allow-scripts"})) << seen;

    const auto once = counted();
    ASSERT_TRUE(once) << slurp(folder() / "usage.json") << daemon->err();
    EXPECT_EQ(once->opens, 1u);
    EXPECT_EQ(once->first, once->last);
    ASSERT_EQ(once->days.size(), 1u);
    EXPECT_EQ(once->days[0], std::make_pair(once->last / usage::k_day_seconds, std::uint32_t{1}));
    const json view = session_view(*daemon);
    EXPECT_EQ(view["opens30"], 1) << view;
    EXPECT_EQ(view["last_opened"], once->last) << view;

    stop(*daemon);
    daemon = start();
    EXPECT_EQ(counted(), once) << "the restart changed the file";
    const json again = session_view(*daemon);
    EXPECT_EQ(again["opens30"], 1) << again;
    EXPECT_EQ(again["last_opened"], once->last) << again;
    // The next opening counts on from what was read.
    peer::run_on(client.io);
    const auto page = ask("GET /frames/board/");
    EXPECT_EQ(page.first, 200) << page.second;
    const auto twice = counted();
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->opens, 2u);
    EXPECT_EQ(twice->first, once->first);
    EXPECT_EQ(session_view(*daemon)["opens30"], 2);
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::usage_browser_test
