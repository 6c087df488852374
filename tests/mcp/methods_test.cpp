// What the server announces: initialize, the tool list and its schemas, the
// resources and their texts, the prompt; and the command line's refusals.

#include <gtest/gtest.h>

#include "assets/prompts.hpp"
#include "frames/reference.hpp"
#include "mcp/agent.hpp"
#include "mcp/server.hpp"
#include "mcp/texts.hpp"
#include "tarnwick/version.hpp"
#include "temp_folder.hpp"

namespace tarnwick::mcp::methods_test {
namespace {

using testing::TempFolderTest;

class Methods : public TempFolderTest {
protected:
    // The temporary folder gets no instance.json and no control socket here, so what these tests
    // ask must be answered without a daemon.
    Agent agent = Agent::connect("default", temp(), "mcp");

    // Uses EXPECT because ASSERT needs a function that returns nothing. A refused method gives
    // null JSON back, so the caller's own comparison fails next instead of an error value being
    // read.
    json ok(std::string_view method, const json& params = nullptr) {
        auto got = agent.handle(method, params);
        EXPECT_TRUE(got) << method;
        return got ? *got : json();
    }
};

TEST_F(Methods, InitializeEchoesATextVersionAndStoresNothing) {
    // Written out in full and compared whole: rewording the server's instructions means changing
    // this copy as well.
    const std::string instructions =
        "Read tarnwick://api once: what the platform enforces, what it offers, and what each tool returns, from this "
        "build. What you would make an artifact or a local HTML page, show_page; notes, plans and tables go in a "
        "space with write_file and write_rows. list_spaces says in ai_work whether the person made Tarnwick the "
        "default for this, and which space; else offer it. An agent never publishes on its own: hand the person "
        "open_here. Look, layout and architecture are yours and the person's.";
    // Any text is echoed, even the empty one. A number, a missing key, null params and params that
    // are an array fall back to "2025-03-26"; the number 20250326 is not turned into a date, it
    // just counts as no text.
    for (const auto& [params, version] : std::vector<std::pair<json, std::string>>{
             {json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
             {json{{"protocolVersion", ""}}, ""},
             {json{{"protocolVersion", 20250326}}, "2025-03-26"},
             {json::object(), "2025-03-26"},
             {json(), "2025-03-26"},
             {json::array({1}), "2025-03-26"}}) {
        const json got = ok("initialize", params);
        // Equality of the whole object, so an extra capability or a further key fails as surely as
        // a missing one.
        EXPECT_EQ(got, (json{{"protocolVersion", version},
                             {"capabilities", {{"prompts", json::object()}, {"resources", json::object()}, {"tools", json::object()}}},
                             {"serverInfo", {{"name", "tarnwick"}, {"version", k_version}}},
                             {"instructions", instructions}}))
            << params.dump();
    }
    // `ping` takes params of the wrong shape without complaint.
    EXPECT_EQ(ok("ping", json::array()), json::object());
}

TEST_F(Methods, ToolsAreListedInTableOrderWithTheirSchemas) {
    const json tools = ok("tools/list")["tools"];
    std::vector<std::string> names;
    for (const json& tool : tools) names.push_back(tool["name"]);
    // The order is part of what is checked, and it is not alphabetical; the indexes used below
    // rest on it: 0 is list_spaces, 8 is make_frame and 15 is online.
    EXPECT_EQ(names, (std::vector<std::string>{"list_spaces", "status", "make_space", "add_folder", "connect_storage",
                                               "write_file", "add_frame", "adopt_frame", "make_frame", "show_page",
                                               "look_frame", "check_page", "reload", "read_table", "write_rows",
                                               "online", "ask_access"}));
    // A tool without arguments still carries empty `properties` and `required`, not a schema
    // lacking them.
    EXPECT_EQ(tools[0]["inputSchema"], (json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}));
    EXPECT_EQ(tools[8]["inputSchema"]["required"], json::array({"files"}));
    // The type stands alone: the schema says nothing about what goes inside `files`.
    EXPECT_EQ(tools[8]["inputSchema"]["properties"]["files"], (json{{"type", "object"}}));
    EXPECT_EQ(tools[15]["description"], "Bring a space online (its link works) or take it off.");
    // Pins the exact bytes of one entry: keys in alphabetical order at each level, so "on" comes
    // before "space", and no blanks between them.
    EXPECT_EQ(to_compact(tools[15]),
              R"({"description":"Bring a space online (its link works) or take it off.","inputSchema":{"properties":{"on":{"type":"boolean"},"space":{"type":"string"}},"required":["space"],"type":"object"},"name":"online"})");
}

TEST_F(Methods, SchemasFollowTheArgumentText) {
    const auto schema_of = [](json properties, json required) {
        return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
    };
    // An argument is written name:type:required, with commas between arguments and blank entries
    // skipped. A bare name is an optional string. The third part counts only as exactly "yes", so
    // "YES" leaves `a` optional, and a fourth part is ignored. For a name given twice the later
    // type wins: `x` ends up an array. `required` keeps the order of the text, "b" before "a",
    // while the properties compare without regard to order.
    const std::vector<std::pair<std::string, json>> cases = {
        {"", schema_of(json::object(), json::array())},
        {" , ,", schema_of(json::object(), json::array())},
        {"space:string:yes, on:boolean:no", schema_of({{"on", {{"type", "boolean"}}}, {"space", {{"type", "string"}}}}, {"space"})},
        {"bare", schema_of({{"bare", {{"type", "string"}}}}, json::array())},
        {"n:number", schema_of({{"n", {{"type", "number"}}}}, json::array())},
        {"a:string:YES, b:string:yes:extra", schema_of({{"a", {{"type", "string"}}}, {"b", {{"type", "string"}}}}, {"b"})},
        {"x:string:no, x:array:no", schema_of({{"x", {{"type", "array"}}}}, json::array())},
        {"b:string:yes,a:string:yes", schema_of({{"a", {{"type", "string"}}}, {"b", {{"type", "string"}}}}, {"b", "a"})},
    };
    // The quotes around the text make the empty and blank cases visible in a failure message.
    for (const auto& [text, want] : cases) EXPECT_EQ(schema(text), want) << "'" << text << "'";
}

TEST_F(Methods, ResourcesAndTheirTexts) {
    const json listed = ok("resources/list")["resources"];
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["uri"], "tarnwick://api");
    EXPECT_EQ(listed[0]["name"], "The Tarnwick frame API");
    EXPECT_EQ(listed[1]["uri"], "tarnwick://examples");
    EXPECT_EQ(listed[1]["mimeType"], "text/plain");

    const json api = ok("resources/read", {{"uri", "tarnwick://api"}})["contents"];
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0]["mimeType"], "text/markdown");
    const std::string text = api[0]["text"];
    EXPECT_EQ(text, ok("resources/read", {{"uri", "tarnwick://api"}})["contents"][0]["text"]) << "read twice";
    const std::string api_text(reference::api());
    // Compares the first lines alone, which gives a short message when the beginning differs; the
    // next check covers the whole opening.
    EXPECT_EQ(text.substr(0, text.find('\n')), api_text.substr(0, api_text.find('\n')));
    // The order is fixed: the API text, then the further reference, then the heading of the tools'
    // section.
    EXPECT_TRUE(text.starts_with(api_text + "\n" + std::string(reference::more()) + "\n# The MCP tools (X-MCP v7)\n"));
    EXPECT_NE(api_text.find("X-MCP v7"), std::string::npos) << "the versions line names the tools' section";
    // One paragraph per tool, in the table's order.
    std::size_t at = 0;
    // Each search starts where the last name was found, so a paragraph standing before its
    // predecessor's is missed and the test fails. The assertion has to stop the loop, or `at`
    // would become npos and spoil the later searches.
    for (const Tool& tool : k_tools) {
        const auto found = text.find("**" + std::string(tool.name) + "**", at);
        ASSERT_NE(found, std::string::npos) << tool.name;
        at = found;
    }

    const json primer = ok("resources/read", {{"uri", "tarnwick://primer"}})["contents"][0];
    // The same text under another address; the answer names the address that was asked for.
    EXPECT_EQ(primer, (json{{"uri", "tarnwick://primer"}, {"mimeType", "text/markdown"}, {"text", text}}));

    const std::string examples = ok("resources/read", {{"uri", "tarnwick://examples"}})["contents"][0]["text"];
    EXPECT_TRUE(examples.starts_with("=== backend/frame.json ===\n{\n  \"name\": \"Backend\",\n"));
    const auto last = examples.rfind("=== who/public/index.html ===\n");
    ASSERT_NE(last, std::string::npos);
    EXPECT_TRUE(examples.ends_with("</html>\n\n"));
    std::vector<std::string> headers;
    // A marker counts only at the start of a line, so the same characters inside an example's code
    // are not taken for a header. The test for 0 comes first because there is no character before
    // the first one to look at.
    for (std::size_t from = 0; (from = examples.find("=== ", from)) != std::string::npos; from += 4)
        if (from == 0 || examples[from - 1] == '\n') headers.push_back(examples.substr(from, examples.find('\n', from) - from));
    EXPECT_EQ(headers, (std::vector<std::string>{"=== backend/frame.json ===", "=== backend/frame.ts ===",
                                                 "=== backend/public/index.html ===", "=== table/frame.json ===",
                                                 "=== table/public/index.html ===", "=== who/frame.json ===",
                                                 "=== who/public/index.html ==="}));
    for (const char* manifest : {"=== table/frame.json ===\n{\n  \"name\": \"Table\",\n  \"description\": ",
                                 "=== who/frame.json ===\n{\n  \"name\": \"Who\",\n  \"description\": "})
        EXPECT_NE(examples.find(manifest), std::string::npos) << manifest;
    // A file's text is followed by a blank line and then the next header, here at the seam between
    // the first two files.
    EXPECT_NE(examples.find("\"frame_type\": \"tandem\"\n}\n\n=== backend/frame.ts"), std::string::npos);
}

TEST_F(Methods, ThePromptIsTheAgentsSetUp) {
    EXPECT_EQ(ok("prompts/list"),
              (json{{"prompts", {{{"name", "setup"},
                                  {"description", "Set this tool up to make its pages and notes in Tarnwick, the way "
                                                  "the tool keeps lasting instructions."}}}}}));
    // The prompt takes no arguments; the stray `x` must neither cause a refusal nor show up in the
    // answer.
    const json got = ok("prompts/get", {{"name", "setup"}, {"arguments", {{"x", 1}}}});
    // Read from the same asset instead of being copied here, so the prompt can be reworded without
    // touching this test.
    const auto words = assets::export_prompt("agents");
    ASSERT_TRUE(words);
    // Without this, an empty asset would match an empty answer and the comparison below would
    // prove nothing.
    EXPECT_FALSE(words->empty());
    EXPECT_EQ(got, (json{{"messages", {{{"role", "user"}, {"content", {{"type", "text"}, {"text", std::string(*words)}}}}}}}));
}

TEST_F(Methods, TheCommandLineRefusesOtherWords) {
    const std::string clients = "<claude-code|claude-desktop|cursor|vscode|windsurf|gemini-cli|chatgpt>";
    // A known command without a client gets the usage line that lists the clients. An unknown one
    // gets the general line, and so does "Install": the words are matched with their case, even
    // with a valid client after them.
    for (const auto& [words, sentence] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"install"}, "usage: tarnwick mcp install " + clients},
             {{"remove"}, "usage: tarnwick mcp remove " + clients},
             {{"serve"}, "usage: tarnwick mcp [install <client> | remove <client>]"},
             {{"Install", "cursor"}, "usage: tarnwick mcp [install <client> | remove <client>]"}}) {
        const auto done = run(temp(), "default", words);
        ASSERT_FALSE(done) << words[0];
        EXPECT_EQ(done.error().message, sentence);
    }
}

}  // namespace
}  // namespace tarnwick::mcp::methods_test
