// Frames made the person's own in the real program, driven through the
// room's Frames page in headless Chromium: a made frame's icon, its source
// edited and saved, a linked frame's source refused in the daemon's words,
// and a zip made by Debian's `zip -0` imported through the file field after
// the person allowed what it asks. One screenshot per panel.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "room_program.hpp"
#include "shell.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::frames_making_browser_test {
namespace {

namespace fs = std::filesystem;

// Plants one frame folder to zip and another outside the profile, then hands their paths to a
// browser script that works the page. The script's JSON tells what the page showed, and the
// profile on disk is checked beside it for what the program really kept.
class MakingRoom : public RoomProgram {
protected:
    // Takes the first directory found under accounts, so it suits a run with a single account.
    // With none there it returns an empty path, and the checks built on it then look at a relative
    // frames/ path.
    fs::path profile() const {
        for (const auto& entry : fs::directory_iterator(temp() / "accounts"))
            if (entry.is_directory()) return entry.path();
        return {};
    }
};

TEST_F(MakingRoom, TheFramesPageEditsASourceAndImportsAZip) {
    const fs::path chart = temp() / "zipped" / "chart";
    spill(chart / "frame.json", R"({"name":"Tide Chart","permissions_backend":{"net":["tides.example"]}})");
    spill(chart / "public" / "index.html", "<p>tides</p>");
    const fs::path zip = temp() / "chart.zip";
    // Zipping from inside the folder puts frame.json at the archive's root instead of under
    // chart/. The command's output is dropped, so the check for the file is what catches a failed
    // zip.
    shell_output("cd '" + chart.string() + "' && zip -q -0 -r '" + zip.string() + "' . 2>&1");
    ASSERT_TRUE(fs::exists(zip)) << "zip -0 made nothing";
    // Lies beside accounts, not below it, which is what brings about the refusal checked further
    // down.
    spill(temp() / "outside" / "linked_pad" / "frame.json", R"({"name":"Linked pad"})");

    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    // The last argument is a prefix, not a file: the panel zip ends up as room-making-zip.png.
    const auto ran = run_browser(source_root() / "tests/program/browser/room_making.cjs",
                                 {port, code(), zip.string(), (temp() / "outside" / "linked_pad").string(),
                                  (shots / "room-making").string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    // The field lookups below need an object, so a failed script stops the test here with its
    // output.
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output;
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["not_yet"], 0) << ran.output;

    EXPECT_EQ(r["made"]["status"], 200) << ran.output;
    EXPECT_EQ(r["made"]["id"], "tide_pad") << ran.output;
    EXPECT_EQ(r["icon_loaded"], true) << ran.output;
    EXPECT_EQ(r["paths"], json::array({"frame.json", "frameicon.svg", "public/index.html"})) << ran.output;
    EXPECT_EQ(r["shown"], "<p>one</p>") << ran.output;
    EXPECT_EQ(r["saved"], "Saved 1 file; its open sessions were reloaded.") << ran.output;
    EXPECT_EQ(r["written"], "<p>two</p>") << ran.output;
    EXPECT_EQ(slurp(profile() / "frames" / "tide_pad" / "public" / "index.html"), "<p>two</p>");

    EXPECT_EQ(r["linked"], 200) << ran.output;
    EXPECT_EQ(r["refused"], "this frame's folder is not under the profile — only frames kept here can be read and "
                            "rewritten from a page")
        << ran.output;

    EXPECT_EQ(r["asks"], "Tide Chart asks for the network: tides.example.") << ran.output;
    EXPECT_EQ(r["imported"], "Tide Chart is in your frames now.") << ran.output;
    // The folder's name follows the frame's name, Tide Chart, and not chart.zip or the chart
    // folder it was packed from.
    EXPECT_TRUE(fs::exists(profile() / "frames" / "tide_chart" / "public" / "index.html"));
    EXPECT_FALSE(fs::exists(profile() / "frames" / "incoming")) << "the unpacked folder moved to its name";
    for (const char* panel : {"library", "zip", "after"})
        EXPECT_TRUE(fs::exists(shots / ("room-making-" + std::string(panel) + ".png"))) << panel;
}

}  // namespace
}  // namespace tarnwick::testing::frames_making_browser_test
