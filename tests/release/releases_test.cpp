// The release log's reader: headings with and without a date, entries
// that name no version, what comes before the first heading, line endings
// and the blank lines around and inside a body.

#include "release/releases.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::release::releases_test {
namespace {

using Entry = std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>;

std::vector<Entry> read(std::string_view log) {
    std::vector<Entry> out;
    for (auto& r : releases(log)) out.emplace_back(r.version, r.date, r.notes);
    return out;
}

const std::optional<std::string> none;

TEST(ReleaseLog, ReadsHeadingsAndBodies) {
    struct Case {
        std::string name;
        std::string log;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {"a dated heading", "## v1.2.0 — 2026-01-02\n- **Faster.** It is.\n", {{"1.2.0", "2026-01-02", "- **Faster.** It is."}}},
        {"no dash, no date", "## v1.2.0\nbody", {{"1.2.0", none, "body"}}},
        {"spaces around both halves", "##   v 1.3 —  2027-05-06  \nx", {{"1.3", "2027-05-06", "x"}}},
        {"the first dash splits", "## v2 — a — b\n", {{"2", "a — b", ""}}},
        {"not a version", "## Unreleased\n\n- **Soon.** A thing.\n\n", {{none, none, "- **Soon.** A thing."}}},
        {"a hyphen is no em dash", "## v1.0 - 2026-01-01\n", {{"1.0 - 2026-01-01", none, ""}}},
        {"a heading without its space is a body line", "## v1\n##v2\n#\n", {{"1", none, "##v2\n#"}}},
        {"a third-level heading stays in the body", "## v1\n- a\n\n### Also\n\n- b\n",
         {{"1", none, "- a\n\n### Also\n\n- b"}}},
        {"title and preamble are dropped", "# Release log\n\nWrite entries newest first.\n\n## v1.1 — d\nn\n",
         {{"1.1", "d", "n"}}},
        {"carriage returns dropped, blank lines trimmed at the ends only",
         "## v1\r\n\r\n\r\n- a\r\n\r\n- b\r\n\r\n## v0.9 — old\r\n- c",
         {{"1", none, "- a\n\n- b"}, {"0.9", "old", "- c"}}},
        {"an empty heading", "## \nx\n## v\ny", {{none, none, "x"}, {"", none, "y"}}},
        {"two headings in a row", "## v2\n## v1\n", {{"2", none, ""}, {"1", none, ""}}},
        {"no headings at all", "# Release log\n\n- **A line** with no entry\n", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.log), c.entries) << c.name;
}

TEST(ReleaseLog, AnEntryAsTheRoutesSendIt) {
    EXPECT_EQ(to_compact(releases("## v1.2 — 2026-01-02\nn")[0].to_json()),
              R"({"date":"2026-01-02","notes":"n","version":"1.2"})");
    EXPECT_EQ(to_compact(releases("## Unreleased\n")[0].to_json()), R"({"date":null,"notes":"","version":null})");
}

}  // namespace
}  // namespace tarnwick::release::releases_test
