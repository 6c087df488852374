#pragma once
// The release log: the Markdown text the program carries, read into its
// entries for the "What's new" page. The log is written by the project, so
// the reader trusts its shape only as far as it needs: a text without
// headings is an empty list, never a failure.
//
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::release {

// One entry: its heading's version (the leading "v" dropped) and date,
// none when the heading does not say them, and its body.
struct Release {
    std::optional<std::string> version;
    std::optional<std::string> date;
    std::string notes;

    // {"date", "notes", "version"}, nulls for what the heading did not say.
    json to_json() const;
};

// The entries in the log's order: a line beginning "## " opens one, the
// lines up to the next such line are its notes (joined with "\n", trimmed
// at both ends), and lines before the first heading are dropped. A line
// ends at "\n"; a "\r" before it is dropped.
std::vector<Release> releases(std::string_view log);

}  // namespace tarnwick::release
