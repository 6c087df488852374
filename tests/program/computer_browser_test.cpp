// The room's This computer place against the real program in headless
// Chromium: usage kept live from the change stream, the counts, storage and
// connections, and feedback sent to a stand-in server on loopback with the
// report, a picture and the page it came from. Screenshots of the place
// and of the sheet under the build folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "loopback_http.hpp"
#include "room_program.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::computer_browser_test {
namespace {

namespace fs = std::filesystem;

class ComputerProgram : public RoomProgram {
protected:
    void SetUp() override {
        server.put("/feedback", {200, R"({"number": 31})"});
        extra_env["TARNWICK1_FEEDBACK_URL"] = server.url("/");
        RoomProgram::SetUp();
    }
    LoopbackHttp server;
};

TEST_F(ComputerProgram, TheRoomsPlaceAndItsFeedbackSheet) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path place = shots / "room-this-computer.png";
    const fs::path sheet = shots / "room-feedback-sheet.png";
    fs::remove(place);
    fs::remove(sheet);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_computer.cjs",
                                 {port, code(), place.string(), sheet.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output;
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    const json& p = r["place"];
    EXPECT_EQ(p["hash"], "#/computer");
    EXPECT_EQ(p["title"], "This computer");
    EXPECT_EQ(p["current"], "page");
    EXPECT_EQ(p["people"], "0,0,0") << "nobody at the door";
    EXPECT_GE(p["chart_lines"].get<int>(), 1) << ran.output;
    EXPECT_NE(p["stats"].get<std::string>().find("Records published"), std::string::npos) << ran.output;
    EXPECT_EQ(p["storage"], true);
    EXPECT_EQ(p["show_log"], true);
    EXPECT_EQ(p["trace_panel"], true);
    EXPECT_EQ(r["preview"]["elements"], 0) << "the report is shown as text";
    EXPECT_EQ(r["preview"]["report"]["version"], "1.1.8");
    EXPECT_EQ(r["issue"], "31") << ran.output;

    const json sent = json::parse(server.last_body("/feedback"), nullptr, false);
    ASSERT_TRUE(sent.is_object()) << server.last_body("/feedback").substr(0, 300);
    EXPECT_EQ(sent["kind"], "idea");
    EXPECT_EQ(sent["text"], "The hour chart could show the door too.");
    ASSERT_EQ(sent["images"].size(), 1u);
    EXPECT_TRUE(sent["images"][0].get<std::string>().starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(sent["report"]["page"], "#/computer");
    EXPECT_FALSE(sent["report"]["browser"].get<std::string>().empty());
    EXPECT_FALSE(sent.contains("name")) << "no name was given";
    EXPECT_TRUE(fs::exists(place));
    EXPECT_TRUE(fs::exists(sheet));
}

}  // namespace
}  // namespace tarnwick::testing::computer_browser_test
