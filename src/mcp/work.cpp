// The tools that put things into a space: files and table rows, frames made,
// adopted, added and restarted, and pages shown, looked at and checked.

#include <chrono>
#include <cmath>

#include "agents/clients.hpp"
#include "mcp/agent.hpp"
#include "mcp/browser.hpp"
#include "util/utf8.hpp"

namespace tarnwick::mcp {
namespace {

std::unexpected<std::string> refused(std::string sentence) { return std::unexpected(std::move(sentence)); }

// Matched against the end of the path in write_file, so both "notes.table.jsonl" and
// "a/b.table.jsonl" count as tables and go to write_rows instead.
constexpr std::string_view k_table_file = ".table.jsonl";
constexpr std::string_view k_waits =
    "this frame has a backend, which runs only once the person says yes: in the space, Run as a frame on its folder "
    "under Frames";
// make_frame looks for these words inside the error that frames/make gives back, and falls back to
// the library on a match. The wording has to stay equal to that error's, or the fallback stops
// happening.
constexpr std::string_view k_not_kept = "is not a frame kept in this space's frames";
constexpr std::string_view k_files_needed = "files (path to text; public/index.html for a new frame) is required";
constexpr std::string_view k_no_browser =
    "no browser on this computer to open the page with, so check_page cannot run here: tell the person — installing "
    "Chrome, Chromium, Edge or Brave, or setting CHROME to one, fixes it — and go on without it: look_frame's link "
    "opens in a browser of your own, and status shows what the page threw once someone opens it";

std::string address_of(const json& space) { return text_of(member(space, "address")); }

// A path as JSON text; a path that is not UTF-8 goes as lossy text.
json path_text(const std::filesystem::path& path) { return utf8_replace_bad_bytes(path.string()); }

}  // namespace

// Turns a table name into a single path segment. A slash belongs to the name here, so it is
// escaped, and the percent sign is escaped too, so a name that already holds "%2F" comes back as
// typed. "a/b 50%" becomes "a%2Fb%2050%25".
std::string table_segment(std::string_view table) {
    std::string out;
    for (const char c : table) {
        if (c == '%') out += "%25";
        else if (c == '/') out += "%2F";
        else if (c == ' ') out += "%20";
        else out += c;
    }
    return out;
}

// Escapes a file path for a URL but leaves its slashes alone, since the path may run through
// several folders. Leading slashes are dropped, so the result joins onto "files/" with one slash.
// "/notes/a b#1.md" becomes "notes/a%20b%231.md".
std::string file_segment(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string out;
    for (const char c : path) {
        if (c == ' ') out += "%20";
        else if (c == '#') out += "%23";
        else if (c == '%') out += "%25";
        else if (c == '?') out += "%3F";
        else out += c;
    }
    return out;
}

// Skips leading slashes just as file_segment does, so both see the same path. Parts are compared
// whole: "a/..b" passes, while "a/../b", "a//b", "a/", "/" and the empty path fail.
bool stays_inside(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        // Reached only after the part before it was checked, so the last part is tested like the
        // others. With no slash left, substr took the whole remainder.
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

// The index keeps the ids of one write_rows call apart, as its rows mostly fall within the same
// second. The third row, written at second 1700000000, gets "1700000000-2". A clock set before
// 1970 counts as second 0.
std::string row_id(std::size_t index) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
    return std::to_string(seconds) + "-" + std::to_string(index);
}

// Anything that is not a number gives the default, while a number is rounded and then held between
// the shortest and longest look. Halves round away from zero, so 2.5 becomes 3 before the limits
// apply.
std::uint64_t look_minutes(const json& minutes) {
    if (!minutes.is_number()) return k_look_default_minutes;
    const double rounded = std::round(minutes.get<double>());
    // Written as a negated comparison so that NaN, for which each ordered comparison is false,
    // also ends here and not at the cast.
    if (!(rounded >= static_cast<double>(k_look_shortest))) return k_look_shortest;
    // Has to come before the cast: converting a double too large for the integer type is undefined
    // behaviour.
    if (rounded >= static_cast<double>(k_look_longest)) return k_look_longest;
    return static_cast<std::uint64_t>(rounded);
}

Outcome Agent::write_file(const json& arguments) {
    const json found = TRY(work_space(arguments));
    const std::string address = address_of(found);
    const auto path = text_arg(arguments, "path");
    if (!path) return refused("path is required");
    const json& text = member(arguments, "text");
    if (!text.is_string()) return refused("text is required");
    // Rows go through their own route, so a table's file can't be overwritten as plain text here.
    if (path->ends_with(k_table_file)) return refused("400: a table is a signed log: write its rows with write_rows");
    // Checked on the path as given, before escaping. The escaped form keeps its dots and slashes,
    // so the same parts reach the URL.
    if (!stays_inside(*path)) return refused("path stays inside the space: no empty, . or .. parts");
    const std::string encoded = file_segment(*path);
    TRY(api("PUT", "spaces/" + segment(address) + "/files/" + encoded, text));
    // The file is already stored at this point, so an error from links does not undo the write.
    const json linked = TRY(links(found));
    return json{{"path", *path},
                {"bytes", text.get_ref<const std::string&>().size()},
                {"open_here", text_of(member(linked, "local")) + "/" + encoded}};
}

Outcome Agent::read_table(const json& arguments) {
    const json address = TRY(addr(arguments));
    const auto table = text_arg(arguments, "table");
    if (!table) return refused("table is required");
    return api("GET", "spaces/" + segment(address.get<std::string>()) + "/table/" + table_segment(*table));
}

// Sends one PUT for each row, in the order given. The first failure ends the call with that error,
// and the rows before it stay written. An empty array writes nothing and answers with an empty
// list.
Outcome Agent::write_rows(const json& arguments) {
    const json address = TRY(addr(arguments));
    const auto table = text_arg(arguments, "table");
    if (!table) return refused("table is required");
    const json& rows = member(arguments, "rows");
    if (!rows.is_array()) return refused("rows (an array of {id, cells}) is required");
    const std::string path = "spaces/" + segment(address.get<std::string>()) + "/table/" + table_segment(*table);
    json written = json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& given = member(rows[i], "id");
        // Only a string id is used as it stands. A numeric id such as 7 is replaced by a generated
        // one, so callers should read the ids back from "written".
        const std::string id = given.is_string() ? given.get<std::string>() : row_id(i);
        TRY(api("PUT", path, json{{"id", id}, {"cells", member(rows[i], "cells")}}));
        written.push_back(id);
    }
    return json{{"written", std::move(written)}};
}

Outcome Agent::add_frame(const json& arguments) {
    const json found = TRY(work_space(arguments));
    const auto frame = text_arg(arguments, "frame");
    if (!frame) return refused("frame is required");
    const auto title = text_arg(arguments, "title");
    const json changed = TRY(api("POST", "spaces/" + segment(address_of(found)) + "/sessions",
                                 json{{"frame", *frame}, {"title", title.value_or("")}}));
    json out = TRY(brief(changed, false));
    // The link is worked out from the space as the POST returned it, which saves reading the space
    // again to find the new session.
    std::string link = TRY(frame_link(changed, *frame));
    out["open_here"] = std::move(link);
    return out;
}

Outcome Agent::adopt_frame(const json& arguments) {
    const auto folder = text_arg(arguments, "folder");
    if (!folder) return refused("folder is required");
    const json adopted = TRY(api("POST", "frames/adopt", json{{"path", *folder}}));
    return json{{"id", member(adopted, "id")}, {"name", member(adopted, "name")}, {"folder", member(adopted, "folder")}};
}

// Picks one of three routes. Without a space, the frame is made or updated in the library. With a
// space and no frame, a new one is made inside that space. With both, the space's own frame is
// updated, and make_in_library takes over if the space does not keep that frame.
Outcome Agent::make_frame(const json& arguments) {
    const json& files = member(arguments, "files");
    if (!files.is_object() || files.empty()) return refused(std::string(k_files_needed));
    const auto space_given = text_arg(arguments, "space");
    if (!space_given) return make_in_library(arguments, std::nullopt);
    // The answer is not used. The call stands here so that its refusal ends the tool before
    // anything is made.
    TRY(work_space(arguments));
    const std::string address = text_of(TRY(addr(arguments)));
    const auto frame = text_arg(arguments, "frame");
    json made;
    if (!frame) {
        const auto name = text_arg(arguments, "name");
        if (!name) return refused("name is required");
        made = TRY(api("POST", "frames/make", json{{"name", *name}, {"files", files}, {"space", address}}));
    } else {
        // Not wrapped in TRY, because the error text decides between falling back to the library
        // and passing the error on unchanged.
        auto changed = api("POST", "frames/make", json{{"frame", *frame}, {"files", files}, {"space", address}});
        if (!changed) {
            if (changed.error().find(k_not_kept) != std::string::npos) return make_in_library(arguments, space_given);
            return changed;
        }
        made = std::move(*changed);
    }
    // Read after the make, so that a session belonging to the new or updated frame can be found in
    // it. The match is on the frame's path, as this route does not rely on an id.
    const json again = TRY(space(address));
    const json& path = member(made, "path");
    std::optional<std::string> session;
    if (const json& sessions = member(again, "sessions"); sessions.is_array())
        for (const json& one : sessions)
            if (member(one, "path") == path) {
                // The search ends at the first session with this path. If its id is not a string,
                // session stays empty and the answer carries "waits" in place of a link.
                if (const json& id = member(one, "id"); id.is_string()) session = id.get<std::string>();
                break;
            }
    const json& updated = member(made, "updated");
    json out{{"space", address},
             {"name", member(made, "name")},
             {"path", path.is_string() ? path : json("")},
             {"updated", updated.is_boolean() ? updated : json(false)}};
    if (session) {
        const json linked = TRY(links(again));
        out["open_here"] = text_of(member(linked, "local")) + "/frames/" + *session;
        out["session"] = *session;
    } else {
        out["waits"] = k_waits;
    }
    return out;
}

// Makes or updates a frame in the library and, when a space was given, sees that it has a session
// there. It relies on make_frame having checked that files is a non-empty object.
Outcome Agent::make_in_library(const json& arguments, const std::optional<std::string>& space_given) {
    const json& files = member(arguments, "files");
    const auto frame = text_arg(arguments, "frame");
    json out;
    if (!frame) {
        const auto name = text_arg(arguments, "name");
        if (!name) return refused("name is required");
        const json made = TRY(api("POST", "frames/make", json{{"name", *name}, {"files", files}}));
        // The id is read as a string further down, which would throw on any other type.
        if (!member(made, "id").is_string()) return refused("make returned no id");
        out = json{{"id", member(made, "id")}, {"name", member(made, "name")}, {"folder", member(made, "folder")}};
    } else {
        TRY(api("PUT", "frames/" + segment(*frame) + "/files", json{{"files", files}}));
        // Besides being part of the answer, "updated" marks a frame that existed before; the
        // session test below reads it.
        out = json{{"id", *frame}, {"updated", true}};
    }
    if (!space_given) return out;
    const std::string id = out["id"].get<std::string>();
    const std::string address = text_of(TRY(addr(arguments)));
    json used = TRY(space(address));
    bool runs = false;
    if (const json& sessions = member(used, "sessions"); sessions.is_array())
        for (const json& one : sessions)
            if (member(one, "frame") == json(id)) runs = true;
    // A session is added unless the frame was updated and already runs in this space. A new frame
    // always gets one, and so does an updated frame that has no session here yet. Without the
    // test, each update would add another session.
    if (!(out.contains("updated") && runs)) {
        const auto title = text_arg(arguments, "name");
        used = TRY(api("POST", "spaces/" + segment(address) + "/sessions",
                       json{{"frame", id}, {"title", title.value_or("")}}));
    }
    std::string link = TRY(frame_link(used, id));
    out["open_here"] = std::move(link);
    const auto ids = sessions_named(used, id);
    // When the frame has several sessions, the last one listed is reported; with none, the value
    // is null.
    out["session"] = ids.empty() ? json() : json(ids.back());
    return out;
}

// Reloads each session of the frame in the space, but reports on the last one only. The reloads
// run in turn and stop at the first error, with earlier sessions already reloaded.
Outcome Agent::reload(const json& arguments) {
    const std::string address = text_of(TRY(addr(arguments)));
    const auto frame = text_arg(arguments, "frame");
    if (!frame) return refused("frame is required");
    const json found = TRY(space(address));
    const auto ids = sessions_named(found, *frame);
    if (ids.empty()) return refused("no session of " + *frame + " in this space");
    for (const std::string& id : ids)
        TRY(api("POST", "spaces/" + segment(address) + "/sessions/" + segment(id) + "/reload"));
    // A second read, since the space fetched above shows the sessions as they were before the
    // reload.
    const json again = TRY(space(address));
    const json seen = TRY(brief(again, true));
    // These defaults stand when the session is not in the brief, or when its fields have another
    // type.
    json running = false;
    json lines = json::array();
    for (const json& one : member(seen, "sessions"))
        if (member(one, "id") == json(ids.back())) {
            if (member(one, "running").is_boolean()) running = member(one, "running");
            if (member(one, "logs").is_array()) lines = member(one, "logs");
            break;
        }
    return json{{"reloaded", ids.back()}, {"running", running}, {"logs", std::move(lines)}};
}

Outcome Agent::show_page(const json& arguments) {
    if (!member(arguments, "share").is_null())
        return refused(
            "share went in v2: a page in the person's home is theirs alone. The person shares or publishes it in "
            "Tarnwick, from open_here");
    const json& html = member(arguments, "html");
    if (!html.is_string() || trim_unicode_space(html.get_ref<const std::string&>()).empty())
        return refused("html is required");
    // The trimmed text is what gets stored, so white space around the page is not kept.
    const std::string page(trim_unicode_space(html.get_ref<const std::string&>()));
    const auto title = text_arg(arguments, "title");
    if (!title) return refused("title is required");
    const auto frame = text_arg(arguments, "frame");

    std::optional<json> seated_in;
    // With a frame but no space named, the space the frame is seated in comes first. If there is
    // none, page_space chooses, as it does in the other cases.
    if (frame && member(arguments, "space").is_null()) seated_in = TRY(seated(*frame));
    json target;
    if (seated_in) target = *seated_in;
    else target = TRY(page_space(arguments));

    json files{{"public/index.html", page}};
    std::string id;
    if (!frame) {
        // Sent for a new frame only; an update sends just public/index.html.
        files["frame.json"] = to_compact(json{{"description", "A page made by " + agents::label_of(name())},
                                              {"name", *title},
                                              {"tags", json::array({"page"})}});
        const json made = TRY(api("POST", "frames/make", json{{"name", *title}, {"files", files}}));
        if (!member(made, "id").is_string()) return refused("make returned no id");
        id = made["id"].get<std::string>();
    } else {
        TRY(api("PUT", "frames/" + segment(*frame) + "/files", json{{"files", files}}));
        id = *frame;
    }

    std::string link;
    // A frame that already has its place is only linked to, so showing the same frame twice does
    // not add a second session.
    if (seated_in || !sessions_named(target, id).empty()) {
        link = TRY(frame_link(target, id));
    } else {
        const json changed = TRY(api("POST", "spaces/" + segment(address_of(target)) + "/sessions",
                                     json{{"frame", id}, {"title", *title}}));
        link = TRY(frame_link(changed, id));
    }
    return json{{"frame", id}, {"title", *title}, {"open_here", link}};
}

Outcome Agent::look_frame(const json& arguments) {
    const auto frame = text_arg(arguments, "frame");
    if (!frame) return refused("frame is required");
    const std::uint64_t minutes = look_minutes(member(arguments, "minutes"));
    const Look seen = TRY(look(*frame, minutes));
    const json log = TRY(logs(seen.space, seen.session));
    const auto browser = browser::find();
    return json{{"link", seen.link},
                {"session", seen.session},
                {"space", seen.space},
                {"expires_in", seen.minutes * 60},
                {"logs", member(log, "lines")},
                {"browser", browser ? path_text(*browser) : json()}};
}

Outcome Agent::check_page(const json& arguments) {
    const auto frame = text_arg(arguments, "frame");
    if (!frame) return refused("frame is required");
    // Looked for before the look starts, so a computer without a browser leaves no preview session
    // behind.
    const auto browser = browser::find();
    if (!browser) return refused(std::string(k_no_browser));
    const Look seen = TRY(look(*frame, k_check_minutes));
    // A fresh profile is nobody, whom the trial space refuses; the check's
    // browser signs in as a visitor of its own, which the trial lets in as
    // a look from this computer.
    auto finding = browser::open(*browser, seen.link, browser::fresh_visitor);
    // Neither this result nor the browser's goes through TRY, so the preview is deleted even when
    // one of them failed. The log must be read first, as the delete takes its session away. Errors
    // are returned only afterwards, the browser's before the log's.
    const auto log = logs(seen.space, seen.session);
    (void)api("DELETE", "frames/preview/" + segment(seen.session));
    if (!finding) return refused(std::move(finding.error()));
    // Joins the page's own errors, so a page that threw nothing but never drew still gives ok as
    // false.
    if (!finding->drew) finding->errors.push_back("the page never drew: " + finding->sign);
    if (!log) return refused(log.error());
    return json{{"ok", finding->errors.empty()},
                {"drew", finding->drew},
                {"errors", finding->errors},
                {"logs", member(*log, "lines")},
                {"browser", path_text(*browser)}};
}

}  // namespace tarnwick::mcp
