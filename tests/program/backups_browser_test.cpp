// The room's Backups page in headless Chromium against the real program:
// each step the person takes on it (a look at the settings and the space
// used, a snapshot taken with a label, one opened to its files, one
// deleted behind the confirm, the days changed and refused out of range)
// checked against the owner API's answers; the page with two snapshots
// kept as a screenshot under the build folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "room_program.hpp"

namespace tarnwick::testing::backups_browser_test {
namespace {

namespace fs = std::filesystem;

class BackupsPage : public RoomProgram {};

TEST_F(BackupsPage, TakeOpenDeleteAndKeep) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-backups.png";
    fs::remove(shot);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_backups_page.cjs", {port, code(), shot.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << "\n" << daemon->err();
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["csp"], json::array()) << output;

    // Opened from the sidebar, drawn from the daemon's page.
    EXPECT_EQ(r["first_status"], 200);
    EXPECT_EQ(r["hash"], "#/backups");
    EXPECT_EQ(r["title"], "Backups");
    EXPECT_EQ(r["current"], "page");
    EXPECT_EQ(r["settings"]["drawn"], r["settings"]["api"]) << output;
    EXPECT_EQ(r["settings"]["api"], json::parse(R"({"on": true, "days": 30, "cap_pct": 6})")) << "a fresh profile's defaults";
    EXPECT_EQ(r["used"]["drawn"], r["used"]["expected"]) << output;
    const std::regex size(R"(\d+(\.\d)? (B|kB|MB|GB|TB)( of \d+(\.\d)? (B|kB|MB|GB|TB))?)");
    for (const char* key : {"profile", "frame", "space", "all"})
        EXPECT_TRUE(std::regex_match(r["used"]["drawn"][key].get<std::string>(), size)) << key << ": " << r["used"]["drawn"][key];
    EXPECT_EQ(r["before"], 0) << "no snapshot before the first daily check";

    // Taken with the label typed; the field emptied; newest first as listed.
    EXPECT_EQ(r["taken"], json::parse(R"({"label": "Before the move", "kind": "profile"})")) << output;
    EXPECT_EQ(r["take_said"], "Took “Before the move”.");
    EXPECT_EQ(r["label_field"], "");
    EXPECT_EQ(r["take_rows"]["drawn"], r["take_rows"]["api"]) << output;

    // Taken through the API: on the page by the notice, newest first.
    EXPECT_EQ(r["second_status"], 200);
    ASSERT_EQ(r["second_rows"]["api"].size(), 2u) << output;
    EXPECT_EQ(r["second_rows"]["drawn"], r["second_rows"]["api"]) << output;
    EXPECT_EQ(r["second_rows"]["api"][0], r["second_rows"]["second"]) << "the newer first";

    // Opened: every file the daemon lists, in its order, sized in the room's words.
    EXPECT_EQ(r["files"]["header_id"], r["take_rows"]["api"][0]["id"]);
    EXPECT_GT(r["files"]["count"].get<int>(), 0) << "a fresh profile holds its home space's files";
    EXPECT_EQ(r["files"]["drawn"], r["files"]["api"]) << output;
    EXPECT_EQ(r["expanded"], "true");
    EXPECT_TRUE(fs::exists(shot));

    // Deleted only after the confirm's yes; the other stays open.
    EXPECT_EQ(r["confirm_title"], "Delete this snapshot?");
    EXPECT_EQ(r["kept_after_no"], true);
    EXPECT_EQ(r["dropped"]["api"], json::array({r["take_rows"]["api"][0]["id"]})) << output;
    EXPECT_EQ(r["dropped"]["drawn"], r["dropped"]["api"]);
    EXPECT_EQ(r["still_open"], true);

    // The days changed, the rest as it was; out of range refused, nothing stored.
    EXPECT_EQ(r["days"], json::parse(R"({"api": 45, "cap_pct": 6, "on": true, "drawn": 45})")) << output;
    EXPECT_EQ(r["refused"]["said"], "keep backups for 1 to 3650 days") << output;
    EXPECT_EQ(r["refused"]["api_days"], 45);
    EXPECT_EQ(r["refused"]["field"], "0") << "the typed figure stays to mend";

    EXPECT_EQ(r["reloaded"], json::parse(R"({"hash": "#/backups", "title": "Backups", "rows": 1})")) << output;
}

}  // namespace
}  // namespace tarnwick::testing::backups_browser_test
