// The person's settings on the room's You page in headless Chromium against
// the real program (see browser/room_settings_page.cjs): the display with a
// photo from a picture file, the mode applied to the room and followed from
// the change stream, presence, the chat sound, the public profile, AI work
// in a space and desktop notices, each read back from the owner API,
// `person.json` and `profile.json`; one refusal of the daemon's and one of
// the page's shown in place; the band of a room reached from away; and a
// route answering 501 drawn as not in this version yet. The settings at
// night, the photo and the band are kept as screenshots under the build
// folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "room_program.hpp"

namespace tarnwick::testing::settings_browser_test {
namespace {

namespace fs = std::filesystem;

class SettingsPage : public RoomProgram {
protected:
    fs::path profile() const { return temp() / "accounts" / "default"; }
};

TEST_F(SettingsPage, EachSettingChangedOnThePageAndReadBack) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-settings-night.png";
    const fs::path photo_shot = shots / "room-settings-photo.png";
    const fs::path band_shot = shots / "room-settings-from-away.png";
    for (const auto& old : {shot, photo_shot, band_shot}) fs::remove(old);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_settings_page.cjs",
                                 {port, code(), profile().string(), shot.string(), photo_shot.string(), band_shot.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << "\n" << daemon->err();
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["csp"], json::array()) << output;

    // Drawn first as a fresh profile holds them.
    EXPECT_EQ(r["first"]["drawn"], r["first"]["api"]) << output;
    EXPECT_EQ(r["first"]["api"]["mode"], "system");
    EXPECT_EQ(r["first"]["api"]["chat_sound"], true) << "no stored chat sound counts as on";
    EXPECT_EQ(r["first"]["api"]["notices"], false);
    EXPECT_EQ(r["first"]["photo"], "none");

    // The page's own refusal of a file that is no picture; the photo made
    // from a picture is a square JPEG under the daemon's limit, stored as sent.
    EXPECT_EQ(r["photo_refused"], json::parse(R"({"said": "That file is not a picture this browser can read.", "photo": "none"})"))
        << output;
    EXPECT_EQ(r["display"]["api"], json::parse(R"({"name": "Grace Hopper", "face": "GH"})")) << output;
    EXPECT_EQ(r["display"]["file"], r["display"]["api"]);
    EXPECT_EQ(r["display"]["same_avatar"], true) << output;
    EXPECT_EQ(r["display"]["jpeg"], true);
    EXPECT_EQ(r["display"]["side"], json::array({256, 256})) << output;
    EXPECT_EQ(r["display"]["kb_ok"], true);
    EXPECT_EQ(r["display"]["drawn_photo"], true);
    EXPECT_EQ(r["display"]["panel_title"], "Grace Hopper");

    // Night turns the room dark at once; "system" from elsewhere reaches the
    // page by the change stream and leaves no mode stored.
    EXPECT_EQ(r["night"]["api"], "night");
    EXPECT_EQ(r["night"]["file"], "night");
    EXPECT_EQ(r["night"]["paper"], "rgb(11, 15, 16)") << output;
    EXPECT_EQ(r["system"]["answer"], json::parse(R"([200, "{\"mode\":\"system\"}"])")) << output;
    EXPECT_EQ(r["system"]["api"], "system");
    EXPECT_EQ(r["system"]["file_has_mode"], false);
    EXPECT_NE(r["system"]["paper"], r["night"]["paper"]) << "headless Chromium's system scheme is light";

    // Each switch: answered, drawn as stored, stored in person.json.
    for (const char* key : {"presence", "chat_sound"}) {
        EXPECT_EQ(r[key], json::parse(R"({"status": 200, "drawn": false, "api": false, "file": false})")) << key << output;
    }
    EXPECT_EQ(r["public_profile"],
              json::parse(R"({"status": 200, "drawn": true, "api": true, "file": true, "said": "Published."})"))
        << output << daemon->err();

    // AI work in the space chosen from the list, the home not offered.
    const std::string address = r["ai_work"]["address"];
    EXPECT_EQ(r["ai_work_options"], json::parse(R"(["No space chosen", "Workbench"])")) << output;
    EXPECT_EQ(r["ai_work"]["said"], "AI tools may work in Workbench.");
    EXPECT_EQ(r["ai_work"]["api"], json({{"on", true}, {"space", address}})) << output;
    EXPECT_EQ(r["ai_work"]["file"], r["ai_work"]["api"]) << output;
    EXPECT_EQ(r["ai_work"]["drawn"], r["ai_work"]["api"]);

    // Desktop notices: refused in the daemon's words while profile.json does
    // not read, the switch left off; then on, kept in profile.json alone.
    EXPECT_EQ(r["notices_refused"]["status"], 400) << output;
    EXPECT_NE(r["notices_refused"]["said"].get<std::string>().find("profile.json cannot be read"), std::string::npos) << output;
    EXPECT_EQ(r["notices_refused"]["drawn"], false);
    EXPECT_EQ(r["notices"], json::parse(R"({"status": 204, "drawn": true, "said_gone": true, "api": true, "file": true,
                                           "in_person": false})"))
        << output;
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_TRUE(fs::exists(photo_shot));
    EXPECT_EQ(r["error_layer"], false);

    // Reached from away: the band first on the canvas, on every page.
    ASSERT_TRUE(r["band"]["device"].is_string()) << output;
    EXPECT_EQ(r["band"]["words"], "You are managing this device from awayWhat you change here is changed on " +
                                      r["band"]["device"].get<std::string>() +
                                      ". Its files open on its own screen, not on this one.")
        << output;
    EXPECT_EQ(r["band"]["first"], true);
    EXPECT_EQ(r["band"]["on_devices"], "Your devices");
    EXPECT_EQ(r["band"]["gone"], true);
    EXPECT_TRUE(fs::exists(band_shot));

    // A 501 is said in the section's place, not as an error of the room.
    EXPECT_EQ(r["not_yet"], json::parse(R"({"status": 501, "words": "Not in this version yet", "drawn": false,
                                           "error_layer": false})"))
        << output;
    for (const auto& answer : r["answers"]) EXPECT_LT(answer["status"].get<int>(), 500) << answer.dump();
}

}  // namespace
}  // namespace tarnwick::testing::settings_browser_test
