// The room's You page in headless Chromium against the real program, with
// four frames put into its library: `text_view` and `md_view`, static
// frames that open `.txt` and `.md`; `my_layout`, which draws a space and
// opens nothing; and `my_conjure`, a tandem conjure frame whose server half
// answers a question with the candidates it was given. Each step the person
// takes on the page is checked against the owner API's answers (see
// browser/room_you_page.cjs); the page with its tools listed, a level
// offering "Open with" and an answer are kept as screenshots under the
// build folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "room_program.hpp"

namespace tarnwick::testing::you_browser_test {
namespace {

namespace fs = std::filesystem;

class YouPage : public RoomProgram {
protected:
    fs::path library() const { return temp() / "accounts" / "default" / "frames"; }
    void frame(const std::string& id, const std::string& manifest) const {
        spill(library() / id / "frame.json", manifest);
        spill(library() / id / "index.html", "<!doctype html><title>" + id + "</title><p>" + id + "</p>");
    }
};

TEST_F(YouPage, DisplayToolsOpenWithDefaultsAndAsk) {
    frame("text_view", R"({"name":"Text view","opens":[".txt"]})");
    frame("md_view", R"({"name":"Md view","opens":[".md"],"opens_folders":["notes"]})");
    frame("my_layout", R"({"name":"My layout","kind":"space"})");
    spill(library() / "my_conjure" / "frame.json", R"({"name":"My conjure","frame_type":"tandem","kind":"conjure"})");
    spill(library() / "my_conjure" / "public" / "index.html", "<p>conjure</p>");
    spill(library() / "my_conjure" / "frame.ts", R"(export default {
  async fetch(request, ctx) {
    const asked = await request.json();
    return Response.json({ answer: "You asked: " + asked.question,
                           picks: asked.candidates.map(id => ({ id, why: "it was named" })) });
  },
};
)");
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-you.png";
    const fs::path level_shot = shots / "room-you-open-with.png";
    const fs::path ask_shot = shots / "room-you-answer.png";
    for (const auto& old : {shot, level_shot, ask_shot}) fs::remove(old);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_you_page.cjs",
                                 {port, code(), shot.string(), level_shot.string(), ask_shot.string(), library().string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    const std::string& output = ran.output;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output << "\n" << daemon->err();
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    EXPECT_EQ(r["csp"], json::array()) << output;

    // Opened from the sidebar, drawn from the me view.
    EXPECT_EQ(r["first_status"], 200);
    EXPECT_EQ(r["hash"], "#/you");
    EXPECT_EQ(r["title"], "You");
    EXPECT_EQ(r["current"], "page");
    EXPECT_EQ(r["drawn"], r["view"]) << output;
    EXPECT_EQ(r["view"]["tools"], json::array()) << "a fresh profile has no tools";

    // The display as typed, stored and drawn again from the daemon.
    const json display = json::parse(R"({"name": "Ada Lovelace", "location": "London", "about": "Notes on engines.",
                                         "face": "AL", "hue": 200})");
    EXPECT_EQ(r["display"]["api"], display) << output;
    EXPECT_EQ(r["display"]["drawn"], display) << output;
    EXPECT_EQ(r["display"]["panel_title"], "Ada Lovelace");
    EXPECT_EQ(r["display_refused"], json::parse(R"({"said": "a hue is 0 to 359", "api_hue": 200, "field": "400"})")) << output;
    EXPECT_EQ(r["display_mended"], 200);

    // Tools: added by id (the field emptied), refused with the daemon's words
    // (the field kept to mend), removed from this computer after the confirm.
    EXPECT_EQ(r["tool_added"]["said"], "Your tools: Text view.");
    EXPECT_EQ(r["tool_added"]["drawn"], json::parse(R"([{"id": "text_view", "opens": "Opens .txt"}])")) << output;
    EXPECT_EQ(r["tool_added"]["api"],
              json::parse(R"([{"id": "text_view", "name": "Text view", "opens": [".txt"], "opens_folders": []}])"));
    EXPECT_EQ(r["tool_added"]["field"], "");
    EXPECT_EQ(r["tool_refused"]["said"], "my_layout says nothing about what it opens, so it cannot be a tool") << output;
    EXPECT_EQ(r["tool_refused"]["api"], json::array({"text_view"}));
    EXPECT_EQ(r["tool_refused"]["field"], "my_layout");
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_EQ(r["confirm_title"], "Remove Md view?");
    EXPECT_EQ(r["kept_after_no"], true);
    EXPECT_EQ(r["removed"]["said"], "Md view was removed from this computer.");
    EXPECT_EQ(r["removed"]["drawn"], json::array({"text_view"}));
    EXPECT_EQ(r["removed"]["library"], false);
    EXPECT_EQ(r["removed"]["api"], json::array({"text_view"}));

    // "Open with" on the .txt row alone; it opened the home's link at the
    // tool's session, seated in the home.
    EXPECT_EQ(r["space_status"], 200);
    EXPECT_EQ(r["put_txt"], 200);
    EXPECT_EQ(r["put_png"], 200);
    EXPECT_EQ(r["open_with"]["tools"], json::parse(R"([["notes.txt", "text_view", "Open with Text view"]])")) << output;
    EXPECT_EQ(r["open_with"]["title"], "Open with Text view");
    EXPECT_TRUE(fs::exists(level_shot));
    // A file by its ending, with or without the dot and in any case; a
    // folder by a word of its name.
    EXPECT_EQ(r["matches"], json::parse(R"([["a.TXT", ["dot"]], ["a.md", ["bare"]], ["a.txt.bak", []], [".txt", []],
        ["txt", []], ["Field notes", ["folders"]], ["field-NOTES", ["folders"]], ["notebook", []], ["notes.txt", ["folders"]]])"))
        << output;
    ASSERT_EQ(r["opened"]["seated"].size(), 1u) << output;
    EXPECT_EQ(r["opened"]["url"], r["opened"]["expected"]) << output;
    EXPECT_EQ(r["opened"]["error_layer"], false);
    EXPECT_EQ(r["opened"]["claimed"], true) << output;

    // Running in the home now, the tool stays on this computer; taken off
    // the list, it is no tool.
    EXPECT_EQ(r["remove_refused"]["said"], "It runs in 1 space. Take it out of that space first.") << output;
    EXPECT_EQ(r["remove_refused"]["library"], true);
    EXPECT_EQ(r["unlisted"]["said"], "You have no tools now.");
    EXPECT_EQ(r["unlisted"]["api"], json::array());

    // Defaults: set with blanks (stored trimmed), cleared, refused.
    EXPECT_EQ(r["default_set"]["said"], "Set to my_layout.");
    EXPECT_EQ(r["default_set"]["api"], json::parse(R"({"space": "my_layout"})")) << output;
    EXPECT_EQ(r["default_set"]["field"], "my_layout") << "drawn again from the daemon";
    EXPECT_EQ(r["default_cleared"]["said"], "Back to what comes with Tarnwick.");
    EXPECT_EQ(r["default_cleared"]["api"], json::object());
    EXPECT_EQ(r["default_refused"]["said"], "no chat frame called my_layout in the library") << output;
    EXPECT_EQ(r["default_refused"]["api"], json::object());
    EXPECT_EQ(r["default_refused"]["field"], "my_layout");

    // The question went as {question, candidates}; the refusal shown as the daemon wrote it.
    EXPECT_EQ(r["ask"]["sent"],
              json::parse(R"([{"question": "Which frame shows text?", "candidates": ["text_view", "my_layout"]}])"));
    EXPECT_EQ(r["ask"]["api"]["status"], 409) << output;
    EXPECT_EQ(r["ask"]["said"], r["ask"]["api"]["text"]) << output;
    EXPECT_EQ(r["ask"]["answer_drawn"], false);
    EXPECT_EQ(r["ask"]["kept"], json::parse(R"({"question": "Which frame shows text?", "candidates": "text_view, my_layout"})"));
    EXPECT_EQ(r["starting"], "My conjure is starting in your home — ask again in a moment") << output;
    EXPECT_EQ(r["answered"], json::parse(R"({"answer": "You asked: Which frame shows text?",
        "picks": [["text_view", "it was named"], ["my_layout", "it was named"]], "said": false})")) << output << daemon->err();
    EXPECT_TRUE(fs::exists(ask_shot));

    EXPECT_EQ(r["reloaded"], json::parse(R"({"hash": "#/you", "title": "You", "name": "Ada Lovelace"})")) << output;
    EXPECT_EQ(r["error_layer"], false) << output;
    for (const auto& answer : r["answers"]) EXPECT_LT(answer["status"].get<int>(), 500) << answer.dump();
}

}  // namespace
}  // namespace tarnwick::testing::you_browser_test
