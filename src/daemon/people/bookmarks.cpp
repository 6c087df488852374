// Bookmarks of spaces and frames, and the people set aside.

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tap.hpp"
#include "model/pairing_links.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

namespace {

// The name this device keeps for the space: its own, else its copy's.
std::string kept_name(Daemon& d, std::string_view address) {
    // An own space is asked before a copy; with neither here the name is empty, and the bookmark
    // is kept with an empty name.
    if (auto own = space(d, address)) return own->record.name;
    if (auto copy = replica_dir(d, address)) return copy->record.name;
    return {};
}

}  // namespace

// Bookmarking a link that is already kept gives back the row as it stands: the new name is
// ignored, the time stays, and neither a write nor a change notice follows.
Result<json> bookmark(Daemon& d, std::string_view link, std::string_view name) {
    const std::string plain = pairing::plain_link(trim_unicode_space(link));
    const auto keys = boot::read_home_link(plain);
    if (!keys) return fail(ErrorKind::invalid, "a bookmark is a link to a space or a frame");
    const std::string_view trimmed = trim_unicode_space(name);
    // Counted in characters, unlike the byte limit on a contact's name.
    if (utf8_count(trimmed) > people::k_bookmark_name_chars) return fail(ErrorKind::invalid, "that name is a paragraph");
    const json all = bookmarks(d);
    const std::string id = people::bookmark_id(plain);
    for (const json& row : all)
        if (people::text_of(row, "id") == id) return row;
    // Tested after the search for a kept row, so a full list still answers for a link it already
    // holds.
    if (all.size() >= people::k_bookmarks_kept) return fail(ErrorKind::invalid, "that is as many bookmarks as are kept");
    const std::string named = trimmed.empty() ? kept_name(d, keys->address) : std::string(trimmed);
    const json row{{"address", keys->address}, {"at", secs_now(d)},      {"id", id},
                   {"kind", people::bookmark_kind(plain)}, {"link", plain}, {"name", named}};
    TRY(me_put(d, k_bookmark_prefix, id, row));
    tell_changed(d, "bookmarks", std::nullopt);
    return row;
}

Result<void> drop_bookmark(Daemon& d, std::string_view id) {
    TRY(me_put(d, k_bookmark_prefix, id, std::nullopt));
    tell_changed(d, "bookmarks", std::nullopt);
    return {};
}

json bookmarks(Daemon& d) {
    std::vector<json> rows = me_entries(d, k_bookmark_prefix);
    people::sort_newest(rows);
    return json(std::move(rows));
}

// The rows go in without the newest-first sort that `bookmarks` applies; the port only shapes the
// loopback prefix of the links.
json bookmarks_view(Daemon& d, std::uint16_t port) {
    return people::bookmarks_opened(me_entries(d, k_bookmark_prefix),
                                    "http://127.0.0.1:" + std::to_string(port) + "/v/");
}

// Setting aside writes a row with the current second; taking back leaves `row` empty, which makes
// `me_put` remove it.
Result<void> put_aside(Daemon& d, std::string_view did, bool aside) {
    std::optional<json> row;
    if (aside) row = json{{"at", secs_now(d)}, {"did", did}};
    TRY(me_put(d, k_aside_prefix, did, row));
    tell_changed(d, "waiting", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
