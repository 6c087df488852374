// The built-in prompts: what each document serves between its marker
// lines, the route's answer for the two words and for every other, and the
// policy the app builder is told, compared with the one frame origins send.

#include <gtest/gtest.h>

#include <string>

#include "assets/prompts.hpp"
#include "web/frame_origin_rules.hpp"
#include "web/owner_export.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_export_test {
namespace {

using testing::as;

// Finds a marker anywhere in the text, also in the middle of a line, which is stricter than the
// rule by which contract_of recognises one.
bool holds_marker_line(std::string_view text) {
    return text.find("<!-- contract -->") != std::string_view::npos ||
           text.find("<!-- /contract -->") != std::string_view::npos;
}

TEST(Prompts, TheServedStretchOfADocument) {
    // An empty stretch is served as empty text, while a missing end, a missing start or an empty
    // document serves nothing. A marker counts only on a line of its own with a line before it:
    // the one inside a sentence is passed over, and the one that opens a document is not taken.
    // Blank space around the stretch is trimmed, so "  the text" comes out as "the text".
    const struct {
        std::string document;
        std::optional<std::string> served;
    } cases[] = {
        {"# t\nnotes\n<!-- contract -->\n  the text\n\n<!-- /contract -->\nmore notes\n", "the text"},
        {"a mention of <!-- contract --> in a sentence\n<!-- contract -->\nreal\n<!-- /contract -->", "real"},
        {"x\n<!-- contract -->\n<!-- /contract -->\n", ""},
        {"x\n<!-- contract -->\nno end\n", std::nullopt},
        {"<!-- contract -->\nno line before the marker\n<!-- /contract -->\n", std::nullopt},
        {"x\n<!-- /contract -->\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto served = assets::contract_of(c.document);
        // The served text is turned into an owned string so that both sides have the same type; no
        // text at all stays distinct from empty text.
        EXPECT_EQ(served ? std::optional<std::string>(*served) : std::nullopt, c.served) << c.document;
    }
}

TEST(Prompts, TheTwoTextsOpenCloseAndHoldNoNotes) {
    const struct {
        std::string tool;
        std::string opens;
        std::string closes;
    } cases[] = {
        {"agents", "I use Tarnwick, and it's connected to you through MCP",
         "show me what you will add and where, and how I can undo it."},
        {"lovable", "Add a Tarnwick build of this app",
         "Then tell me which one you made and what `IMPORT_NOTES.md` holds."},
    };
    for (const auto& c : cases) {
        const auto text = assets::export_prompt(c.tool);
        // Fatal, because the lines below dereference the text.
        ASSERT_TRUE(text) << c.tool;
        EXPECT_TRUE(text->starts_with(c.opens)) << c.tool;
        EXPECT_TRUE(text->ends_with(c.closes)) << c.tool;
        EXPECT_FALSE(holds_marker_line(*text)) << c.tool;
        EXPECT_EQ(text->find("Notes for whoever"), std::string_view::npos) << c.tool;
        EXPECT_EQ(text->find("Kept here for those"), std::string_view::npos) << c.tool;
    }
    const std::string agents(*assets::export_prompt("agents"));
    // Each name is searched with its backticks, so a longer word that contains it does not count.
    for (const char* name : {"show_page", "write_file", "write_rows", "list_spaces", "make_space", "open_here", "ai_work"})
        EXPECT_NE(agents.find(std::string("`") + name + "`"), std::string::npos) << name;
}

TEST(Prompts, TheBuilderIsToldThePolicyFrameOriginsSend) {
    const std::string lovable(*assets::export_prompt("lovable"));
    // The policy is computed from a default manifest rather than written out here. When the policy
    // changes and the prompt does not, this test fails; the backticks make sure that nothing more
    // stands on either side.
    const std::string policy = origins::frame_csp(library::Manifest{});
    EXPECT_NE(lovable.find("`" + policy + "`"), std::string::npos) << policy;
}

class OwnerExport : public testing::WebTest {
protected:
    // The word is put into the target untouched, so escapes reach the route as the test wrote
    // them.
    Response get(const std::string& word, daemon::Grant grant = daemon::Grant::local) {
        Request r = request("GET", "/owner/api/export/" + word);
        r.principal = as(grant);
        return answer_of(serve(std::move(r)));
    }
};

TEST_F(OwnerExport, EveryGrantReadsTheTwoPromptsAndNothingElse) {
    for (const daemon::Grant grant : {daemon::Grant::local, daemon::Grant::manage, daemon::Grant::home,
                                      daemon::Grant::agent})
        for (const std::string tool : {"agents", "lovable"}) {
            const Response got = get(tool, grant);
            ASSERT_EQ(got.status, 200) << tool;
            // The ordered type keeps the keys as they were sent; the plain one sorts them and
            // would put "prompt" before "tool" whatever the answer did.
            const ordered_json body = ordered_json::parse(got.body);
            EXPECT_EQ(body.begin().key(), "prompt") << "prompt comes first";
            EXPECT_EQ(body["tool"], tool);
            EXPECT_EQ(body["prompt"], std::string(*assets::export_prompt(tool)));
        }
    // The word has to match exactly once decoded. "agents%00" carries a zero byte at its end and
    // "lovable%20" a blank, and neither is cut or trimmed into a known word.
    for (const std::string& word : std::vector<std::string>{"Agents", "chatgpt", "agents.md", "..%2Fagents", "%2E%2E",
                                                            "agents%00", "lovable%20", std::string(10'000, 'a')}) {
        const Response got = get(word);
        // The message is shortened because one of the words is 10,000 characters long.
        EXPECT_EQ(got.status, 404) << word.substr(0, 20);
        EXPECT_EQ(got.body, "no prompt for that tool");
        EXPECT_TRUE(header(got.headers, "content-type").value_or("").starts_with("text/plain"));
    }
    // %61 is the letter a, so this asks for "agents".
    EXPECT_EQ(get("%61gents").status, 200) << "the word is percent-decoded";
}

}  // namespace
}  // namespace tarnwick::web::owner_export_test
