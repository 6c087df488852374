// The reference texts: their title lines, versions line and headings, in
// order and at their levels, the same bytes at every call, and JSON that
// carries both whole.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "frames/reference.hpp"
#include "util/utf8.hpp"

namespace tarnwick::reference::reference_test {
namespace {

// The Markdown headings of a text, "<level> <title>", outside code blocks.
std::vector<std::string> headings(std::string_view text) {
    std::vector<std::string> out;
    // The braces matter: with parentheses this line would declare a function instead of a stream.
    std::istringstream in{std::string(text)};
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        // Opening and closing fences both flip the flag. Without it, a shell comment such as "#
        // build" inside a code block would be listed as a heading of level 1.
        if (line.starts_with("```")) fenced = !fenced;
        if (fenced || !line.starts_with('#')) continue;
        // The index of the first other character is also the number of hashes: "## Start" gives 2,
        // the space is at index 2, and the title begins at 3, so the entry is "2 Start".
        const std::size_t level = line.find_first_not_of('#');
        // This records a failure for a heading without a space after its hashes, and the walk goes
        // on to list the rest.
        EXPECT_EQ(line[level], ' ') << line;
        out.push_back(std::to_string(level) + " " + line.substr(level + 1));
    }
    return out;
}

std::vector<std::string> lines(std::string_view text, std::size_t n) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    // The size is tested before the read, so no line past the nth is taken. A text with fewer
    // lines gives a shorter vector, which then fails the comparison in the caller.
    for (std::string line; out.size() < n && std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Reference, TheMainTextOpensWithItsTitleAndVersions) {
    // Asking for three lines also pins the empty one between the title and the versions.
    EXPECT_EQ(lines(api(), 3),
              (std::vector<std::string>{
                  "# The Tarnwick frame API", "",
                  "Versions: X-FRAMELIB v1 · X-CTX v3 · F-MANIFEST v1 · X-THEME v1 · X-FRAME-POLICY v4 · X-MCP v7. "
                  "Served by the running Tarnwick, so what you read is what this build does."}));
    // Vectors compare by length, order and content, so a heading added, moved, renamed or put at
    // another level in the text fails here until this list is changed with it.
    EXPECT_EQ(headings(api()), (std::vector<std::string>{
                                   "1 The Tarnwick frame API",
                                   "2 Four nouns",
                                   "2 Three kinds of thing",
                                   "2 A page starts",
                                   "1 Rules the platform enforces (X-FRAME-POLICY v4)",
                                   "1 The page: `window.tarnwick` (X-FRAMELIB v1)",
                                   "2 Start",
                                   "2 Who is looking",
                                   "2 The space this frame is in",
                                   "2 Data",
                                   "2 The space's files",
                                   "2 Showing things",
                                   "2 What the module exports",
                                   "1 The backend: `frame.ts` (X-CTX v3)",
                                   "2 `ctx`",
                                   "1 `frame.json` (F-MANIFEST v1)",
                                   "1 The theme (X-THEME v1)",
                               }));
}

TEST(Reference, TheRestOpensWithItsTitle) {
    // The level is part of each entry, so a "3" under a "2" checks the nesting as well as the
    // wording.
    EXPECT_EQ(headings(more()),
              (std::vector<std::string>{
                  "1 The rest: what a space layout, the person's own frames and a browser host reach (X-FRAMELIB v1, "
                  "X-CTX v3)",
                  "2 The page that draws a space",
                  "3 Where things sit is the space's, never one layout's",
                  "2 The person's own frames",
                  "2 People, presence and the space's lists",
                  "2 Preact and the components",
                  "2 Versions and tools",
                  "2 Showing files and frames: what a tool or a layout reaches for",
                  "2 What `tarnwick.me` also carries",
                  "2 A space hosted in a browser tab, and diagnostics",
                  "2 The page, continued",
                  "2 The keys under the tables",
                  "2 A backend, continued",
                  "1 `frame.json`, continued: provenance, older fields, what Tarnwick writes (F-MANIFEST v1)",
                  "2 A card per page",
              }));
}

TEST(Reference, BothTextsWholeAndAlikeAtEveryCall) {
    for (const std::string_view text : {api(), more()}) {
        EXPECT_TRUE(utf8_valid(text));
        EXPECT_GT(text.size(), 8000u) << "documentation, not a list of headings";
        EXPECT_TRUE(text.ends_with('\n'));
    }
    // The dumped string is compared instead of the JSON value, so a change in key order or
    // escaping between two calls would show too.
    const std::string first = texts().dump();
    EXPECT_EQ(texts().dump(), first);
    // In a raw string the last two characters are a backslash and an n, which is how JSON writes
    // the newline after the title. The check also fixes "api" as the first key.
    EXPECT_TRUE(first.starts_with(R"({"api":"# The Tarnwick frame API\n)"));
    // Here the value is compared after unescaping, so it has to equal the text byte for byte.
    EXPECT_EQ(texts()["api"], api());
    EXPECT_EQ(texts()["more"], more());
}

}  // namespace
}  // namespace tarnwick::reference::reference_test
