/*
 * Splits the release log into entries in one pass over its lines. A heading line closes the entry
 * before it and opens the next; other lines gather in a body that becomes the notes when the entry
 * is closed.
 */
#include "release/releases.hpp"

#include "util/utf8.hpp"

namespace tarnwick::release {
namespace {

constexpr std::string_view k_entry = "## ";
constexpr std::string_view k_em_dash = "\xE2\x80\x94";  // U+2014

Release heading(std::string_view rest) {
    Release entry;
    rest = trim_unicode_space(rest);
    // A heading without the "v" still opens an entry, with neither version nor date.
    if (!rest.starts_with('v')) return entry;
    rest.remove_prefix(1);
    // Only the em dash splits: "v1.2-rc1 — May" gives version "1.2-rc1" and date "May".
    if (const auto dash = rest.find(k_em_dash); dash != std::string_view::npos) {
        entry.version = std::string(trim_unicode_space(rest.substr(0, dash)));
        entry.date = std::string(trim_unicode_space(rest.substr(dash + k_em_dash.size())));
    } else {
        entry.version = std::string(trim_unicode_space(rest));
    }
    return entry;
}

}  // namespace

json Release::to_json() const {
    json out = json::object();
    out["date"] = date ? json(*date) : json(nullptr);
    out["notes"] = notes;
    out["version"] = version ? json(*version) : json(nullptr);
    return out;
}

std::vector<Release> releases(std::string_view log) {
    std::vector<Release> out;
    std::optional<Release> open;
    std::string body;
    bool first_line = true;
    const auto close = [&] {
        // With no entry open, the text gathered before the first heading is dropped here.
        if (open) {
            open->notes = std::string(trim_unicode_space(body));
            out.push_back(std::move(*open));
            open.reset();
        }
        body.clear();
        first_line = true;
    };
    while (!log.empty()) {
        const auto end = log.find('\n');
        std::string_view line = log.substr(0, end);
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(k_entry)) {
            close();
            open = heading(line.substr(k_entry.size()));
            continue;
        }
        if (!first_line) body += '\n';
        body += line;
        first_line = false;
    }
    // The last entry has no heading after it to close it.
    close();
    return out;
}

}  // namespace tarnwick::release
