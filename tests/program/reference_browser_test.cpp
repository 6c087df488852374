// The frame reference of the real program: served whole by the owner API,
// the same bytes at every ask, its two texts in their order; and the room's
// Frame reference page drawing them as text in headless Chromium, kept as
// a screenshot under the build folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "room_program.hpp"
#include "shell.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::reference_browser_test {
namespace {

namespace fs = std::filesystem;

// Both tests question the program that the RoomProgram fixture provides. One goes through curl
// with an owner token and checks the served bytes; the other hands port, code and a screenshot
// path to a browser script and judges the JSON it reports back.
class ReferenceProgram : public RoomProgram {};

TEST_F(ReferenceProgram, ServedWholeAndAlike) {
    const std::string token = owner_token(base, env());
    ASSERT_FALSE(token.empty());
    const std::string ask = "-H 'Authorization: Bearer " + token + "' " + base + "/owner/api/reference";
    const std::string first = curl(ask);
    const std::string second = curl(ask);
    // Only the first 200 characters are printed on failure, since the body holds two whole texts.
    ASSERT_TRUE(first.ends_with(" 200")) << first.substr(0, 200);
    EXPECT_EQ(first, second) << "byte for byte";
    EXPECT_TRUE(curl(base + "/owner/api/reference").ends_with(" 401")) << "no principal, no reference";

    // The last four characters are curl's " 200", checked above, and must go before the strict
    // parse. Key order has to survive parsing: "api" sorts before "more", so a key-sorting object
    // would pass whichever came first.
    const auto body = parse_ordered_json_strict(first.substr(0, first.size() - 4));
    ASSERT_TRUE(body && body->is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : body->items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_string()) << key;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"api", "more"}));
    EXPECT_TRUE((*body)["api"].get<std::string>().starts_with("# The Tarnwick frame API\n"));
    EXPECT_TRUE((*body)["more"].get<std::string>().starts_with("# The rest: "));
}

TEST_F(ReferenceProgram, TheRoomShowsTheTextsAsText) {
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-frame-reference.png";
    // The folder outlasts a run, so an old picture is removed first; otherwise the existence check
    // at the end could pass on a leftover.
    fs::remove(shot);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_reference.cjs", {port, code(), shot.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    // These two checks must stop the test, because indexing a const json with an absent key is
    // undefined.
    ASSERT_FALSE(r.contains("error")) << ran.output;
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["drawn"]["hash"], "#/reference") << ran.output;
    EXPECT_EQ(r["drawn"]["title"], "Frame reference") << ran.output;
    EXPECT_EQ(r["drawn"]["current"], "page") << ran.output;
    for (const char* key : {"api", "more"}) {
        const json& text = r["drawn"]["texts"][key];
        // A "<b>" in the text, if parsed as markup, would raise the element count above 0.
        EXPECT_EQ(text["nodes"], 1) << key << ": " << ran.output;
        EXPECT_EQ(text["text_node"], true) << key;
        EXPECT_EQ(text["elements"], 0) << key << ": nothing parsed into markup";
        EXPECT_EQ(text["same"], true) << key << ": the text as served";
    }
    EXPECT_EQ(r["reloaded"], "Frame reference") << ran.output;
    EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
}  // namespace tarnwick::testing::reference_browser_test
