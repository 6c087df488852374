// The person's frames library in the real program, driven through the
// room's Frames page in headless Chromium: shipped frames from a stand-in
// folder, a loopback catalog added and removed through the page with its
// offer listed, a shipped frame copied, a folder of this machine picked in
// the desktop's chooser (the test plays the tray's calls: the program runs
// supervised, with its standard input held), adopted, made a tool and
// removed with its folder left, a typed folder adopted after measuring, and
// a frame held in a space kept as a library frame. One screenshot per panel.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "loopback_http.hpp"
#include "room_program.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::frames_library_browser_test {
namespace {

namespace fs = std::filesystem;

class LibraryRoom : public RoomProgram {
protected:
    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        spill(temp() / "shipped" / "journal" / "frame.json", R"({"name":"Journal","description":"A page a day"})");
        spill(temp() / "shipped" / "journal" / "public" / "index.html", "<p>journal</p>");
        spill(temp() / "shipped" / "journal" / "data" / "kept.json", "[]");
        spill(own() / "picked_pad" / "frame.json", R"({"name":"Picked pad","opens":[".txt"]})");
        spill(own() / "picked_pad" / "public" / "index.html", "<p>pad</p>");
        spill(own() / "typed_one" / "frame.json", R"({"name":"Typed one"})");
        json index = {{"catalog_id", "loop"}, {"name", "Loop catalog"}, {"items", json::array()}};
        index["items"].push_back({{"id", "sketch"}, {"name", "Sketch"}, {"description", "Draw on a page"}});
        index["items"].push_back({{"id", "journal"}, {"name", "Catalog journal"}});
        server.put("/catalog.json", {200, index.dump()});
        extra_env["TARNWICK1_FRAMES"] = (temp() / "shipped").string();
        extra_env["TARNWICK1_SUPERVISED"] = "1";
        // Held standard input: the tray this program believes it runs under.
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env(), true);
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        base = web_base(*daemon);
        port = base.substr(base.rfind(':') + 1);
    }
    fs::path own() const { return temp() / "own"; }
    fs::path profile() const {
        for (const auto& entry : fs::directory_iterator(temp() / "accounts"))
            if (entry.is_directory()) return entry.path();
        return {};
    }
    LoopbackHttp server;
};

TEST_F(LibraryRoom, TheFramesPageKeepsTheLibrary) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_library.cjs",
                                 {port, code(), server.url("/catalog.json"), own().string(), (shots / "room-library").string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output;
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["not_yet"], 0) << "no panel shows a route this build lacks: " << ran.output;

    EXPECT_EQ(r["journal_about"], "Comes with Tarnwick · Static · Not open in any space") << ran.output;
    EXPECT_EQ(r["offers"], json::array({"sketch"})) << "the library's journal is never offered: " << ran.output;
    EXPECT_EQ(r["catalog_row"], "Loop catalog") << ran.output;
    EXPECT_EQ(r["copied"], "installed") << ran.output;
    EXPECT_TRUE(fs::exists(profile() / "frames" / "journal_2" / "public" / "index.html"));
    EXPECT_FALSE(fs::exists(profile() / "frames" / "journal_2" / "data"));

    EXPECT_EQ(r["took"]["mode"], "dirs") << ran.output;
    EXPECT_EQ(r["took"]["title"], "Choose a frame folder") << ran.output;
    EXPECT_EQ(r["picked_field"], (own() / "picked_pad").string()) << ran.output;
    EXPECT_EQ(r["picked_source"], "linked") << ran.output;
    EXPECT_EQ(r["tool_badge"], "Tool") << ran.output;
    EXPECT_EQ(r["typed_source"], "linked") << ran.output;
    EXPECT_EQ(r["typed_file_said"], (own() / "typed_one" / "frame.json").string() +
                                        " is a file: choose the folder that holds frame.json")
        << ran.output;
    EXPECT_EQ(r["removed_gone"], true) << ran.output;
    EXPECT_TRUE(fs::exists(own() / "picked_pad" / "frame.json")) << "a linked frame's folder stays";

    EXPECT_EQ(r["held"]["status"], 200) << ran.output;
    EXPECT_EQ(r["held"]["id"], "held_tally") << ran.output;
    EXPECT_TRUE(fs::exists(profile() / "frames" / "held_tally" / "frame.json"));
    EXPECT_EQ(r["held_listed"], true) << ran.output;

    EXPECT_EQ(r["offers_after_drop"], 0) << ran.output;
    EXPECT_EQ(r["refreshed"], "Your catalogs were read again.") << ran.output;
    EXPECT_EQ(r["reference"], "#/reference") << ran.output;
    for (const char* panel : {"library", "offers", "adopt", "catalogs"})
        EXPECT_TRUE(fs::exists(shots / ("room-library-" + std::string(panel) + ".png"))) << panel;
}

}  // namespace
}  // namespace tarnwick::testing::frames_library_browser_test
