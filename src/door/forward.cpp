/*
 * Answers a request for something this disk does not hold by asking another device through the
 * space's daemon link, and turns what comes back into a door reply. A linked-in path is first
 * traced to whoever linked it and then asked of that person's devices; an ordinary file is asked
 * of the other doors in turn; a table request is rewritten and relayed to a keeper. Each relay
 * locks the weak daemon pointer first, so a daemon that is gone becomes an error reply. The path
 * and query helpers are pure text tests, apart from those that also look at the disk for symbolic
 * links.
 */
#include "door/forward.hpp"

#include <utility>
#include <vector>

#include "model/listing.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "store/shelf.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

constexpr std::string_view k_linker_silent = "this is kept on another member's computer, which is not answering";
constexpr std::string_view k_not_here = "not found";
constexpr std::string_view k_not_managed = "this space is not managed here";
constexpr std::string_view k_no_copy = "this device keeps no copy of it, and no device that does is answering";
constexpr std::string_view k_not_yours =
    "this table is kept on another device: open this space on a device that keeps it";
constexpr std::string_view k_no_keeper = "this table is kept on another device, and none is answering";
constexpr std::string_view k_keeper_old =
    "the device that keeps this table needs an update before it can answer a query";
// The watch key no row has: a watch on it stays open and streams nothing.
constexpr std::string_view k_no_row = "\x01no row is streamed";

// The wire form of a path as given, or none when it is not a relative path.
std::optional<std::string> wire_of(std::string_view path) {
    // An unsafe path stops here, so the callers below see none and treat it as having no linker.
    auto safe = safe_relative(path);
    if (!safe) return std::nullopt;
    return space::wire_path(*safe);
}

std::string type_of(std::string_view path) {
    return std::string(content_type(std::filesystem::path(std::string(path))));
}

}  // namespace

std::optional<std::string_view> query_of(std::string_view path, std::string_view name) {
    const std::size_t mark = path.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view rest = path.substr(mark + 1);
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        // The "=" must come right after the name, so "at" does not match "attr=5". For
        // "/files/a?at=5&len=9" and "len", the piece "at=5" is passed over and "9" is returned. A
        // piece "len=" gives an empty view, which is not the same as none. The view points into
        // the caller's path and must not outlive it.
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
            return piece.substr(name.size() + 1);
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

bool hosting_route(std::string_view path, std::string_view base) {
    if (!path.starts_with(base)) return false;
    std::string_view rest = path.substr(base.size());
    constexpr std::string_view sessions = "/sessions/";
    if (!rest.starts_with(sessions)) return false;
    rest.remove_prefix(sessions.size());
    const std::size_t slash = rest.find('/');
    // A slash at 0 means an empty id. For "ab/host" the slash is at 2 and the word is "host";
    // "ab/host/" leaves "host/", which matches none of the four, and so does a word with a query
    // after it.
    if (slash == 0 || slash == std::string_view::npos) return false;
    const std::string_view word = rest.substr(slash + 1);
    return word == "host" || word == "unhost" || word == "list" || word == "unlist";
}

bool in_a_link(const LiveSpace& live, const space::Links& links, std::string_view path) {
    const std::string_view trimmed = space::trim_slashes(path);
    if (trimmed.empty()) return false;
    return space::link_over(links, trimmed).has_value() || space::linked_on_disk(live.folder, trimmed).has_value();
}

bool reachable_here(const LiveSpace& live, const space::Links& links, std::string_view path) {
    auto link = live.daemon.lock();
    // Without the daemon its own data folders cannot be named either, so the given links are
    // dropped rather than crossed unchecked.
    if (!link) return space::reachable(live.folder, path, {}, {}, live.access->env());
    return space::reachable(live.folder, path, links, link->own_data(), live.access->env());
}

std::optional<Linker> linker_of_reachable(const space::Links& links, std::string_view path) {
    const auto wire = wire_of(path);
    if (!wire) return std::nullopt;
    if (auto over = space::link_over(links, *wire)) return Linker{over->second.linked_by, over->second.origin};
    return std::nullopt;
}

std::optional<Linker> linker_of(const LiveSpace& live, const space::Links& links, std::string_view path) {
    // Rows go first because a row can name another member or device, while a symbolic link found
    // on disk can only be credited to this one.
    if (auto over = linker_of_reachable(links, path)) return over;
    const auto wire = wire_of(path);
    if (!wire || !space::linked_on_disk(live.folder, *wire)) return std::nullopt;
    auto link = live.daemon.lock();
    if (!link) return std::nullopt;
    return Linker{link->user_did(), live.door};
}

Reply from_the_linker(const LiveSpace& live, const space::Links& links, std::string_view path, bool tree) {
    const auto linker = linker_of(live, links, path);
    auto link = live.daemon.lock();
    if (!linker || !link) return Reply::text(404, std::string(k_not_here));
    const std::string me = link->user_did();
    // A folder this person linked in from this very device should be here:
    // when it is not, nobody else has it either.
    if (linker->did == me && (linker->device.empty() || linker->device == live.door))
        return Reply::text(404, std::string(k_not_here));
    auto ways = link->linker_ways(live.address, linker->did, linker->device);
    if (!ways || ways->empty()) return Reply::text(503, std::string(k_linker_silent));
    // The fallback is never reached: a path with no wire form has no linker and was answered 404
    // above.
    const std::string wire = wire_of(path).value_or(std::string());
    auto got = link->from_door_ways(std::move(*ways), live.address, wire, tree);
    // The two layers differ: no outer value means no device answered (503, may work later), while
    // an empty inner one means a device answered that it has no such path (404).
    if (!got) return Reply::text(503, std::string(k_linker_silent));
    if (!*got) return Reply::text(404, std::string(k_not_here));
    return Reply::bytes(200, tree ? "application/json" : type_of(wire), std::move(**got));
}

Reply from_a_door(const LiveSpace& live, std::string_view wire_path) {
    auto link = live.daemon.lock();
    if (!link) return Reply::text(503, std::string(k_not_managed));
    auto devices = link->doors_by_device(live.address);
    // One door lacking the file does not end the search, since a later one may hold it. If the
    // first is silent, the second lacks it and the third is silent, the reply is 404; if all are
    // silent it is 503.
    bool said_missing = false;
    if (devices) {
        for (auto& ways : *devices) {
            auto got = link->from_door_ways(std::move(ways), live.address, wire_path, false);
            if (!got) continue;
            if (!*got) {
                said_missing = true;
                continue;
            }
            // This must come before the reply, which moves the bytes out.
            link->keep_fetched(live.address, wire_path, **got);
            return Reply::bytes(200, type_of(wire_path), std::move(**got));
        }
    }
    if (said_missing) return Reply::text(404, std::string(k_not_here));
    return Reply::text(503, std::string(k_no_copy));
}

// Runs of blanks become one space, and words starting with "s:" or "f:" are dropped wherever they
// stand: "KV.GET  t/k s:ab f:cd" becomes "KV.GET t/k".
std::string keeper_line(std::string_view line) {
    std::string out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r' || line[at] == '\n'))
            ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' && line[end] != '\n')
            ++end;
        const std::string_view word = line.substr(at, end - at);
        at = end;
        if (word.empty()) continue;
        if (word.size() >= 2 && (word.starts_with("s:") || word.starts_with("f:"))) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

Reply large_through_a_keeper(const LiveSpace& live, std::string_view table, std::string_view line,
                             std::string_view body, Verb verb, bool owns) {
    if (!owns) return Reply::text(503, std::string(k_not_yours));
    auto link = live.daemon.lock();
    if (!link) return Reply::text(503, std::string(k_no_keeper));
    if (verb == Verb::KV_WATCH) {
        // The probe only shows that a keeper answers; its status and text are ignored. Without it,
        // a watch would open and stay silent even with no keeper to be found.
        auto probe = link->at_keeper(live.address, "KV.GET " + table_key(table) + "_columns", {});
        if (!probe || !*probe) return Reply::text(503, std::string(k_no_keeper));
        Reply::Watch watch{.backlog = {},
                           .match_prefix = std::string(k_no_row),
                           .shown_prefix = {},
                           .push_frame = std::nullopt,
                           .watching = nullptr,
                           .feed = live.rows->lock()->subscribe()};
        return Reply{std::move(watch)};
    }
    const bool relayed = verb == Verb::KV_PUT || verb == Verb::KV_DEL || verb == Verb::KV_ADD ||
                         verb == Verb::KV_GET || verb == Verb::KV_LIST || verb == Verb::KV_QUERY;
    // Refused before anything is sent, so a verb outside this list never reaches a keeper.
    if (!relayed) return Reply::text(503, std::string(k_no_keeper));
    auto answer = link->at_keeper(live.address, keeper_line(line), body);
    if (!answer || !*answer) return Reply::text(503, std::string(k_no_keeper));
    auto& [status, text] = **answer;
    // A keeper that does not know the query verb answers it as a bad request. Only this exact
    // status and text are remapped to 409; other errors pass through with the keeper's own status.
    if (verb == Verb::KV_QUERY && status == 400 && text == "bad request")
        return Reply::text(409, std::string(k_keeper_old));
    // Only a write the keeper accepted is announced to the pages; reads and refused writes change
    // nothing they show.
    if (status == 200 && (verb == Verb::KV_PUT || verb == Verb::KV_DEL || verb == Verb::KV_ADD))
        link->tell_pages(live.address, "tables");
    return Reply::bytes(status, status == 200 ? "application/json" : "text/plain", std::move(text));
}

}  // namespace tarnwick::door
