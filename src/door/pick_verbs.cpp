/*
 * Serves the chooser requests and moves within a space. POST /pick starts a chooser and returns
 * its id, GET /pick/<id> follows its state, and /link, /copy and /relink send the id back with the
 * paths wanted. Those paths are compared with what the daemon reports for that id at that moment,
 * since nothing about a chooser is stored here. move_request stands apart: it checks both paths
 * and who linked them in before the daemon moves anything.
 */
#include "door/pick_verbs.hpp"

#include <algorithm>

#include "door/forward.hpp"
#include "model/space_paths.hpp"
#include "rows/row_readers.hpp"
#include "util/json.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

constexpr std::string_view k_gone = "this space is not managed here";

Reply refuse(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

json body_of(std::string_view body) {
    // Unreadable JSON and JSON that is not an object both become null, in which text_at finds
    // nothing; the handler then uses its default or answers 400.
    auto parsed = parse_json(body);
    return parsed && parsed->is_object() ? *parsed : json(nullptr);
}

std::optional<std::string> text_at(const json& body, std::string_view key) {
    if (!body.is_object()) return std::nullopt;
    auto found = body.find(std::string(key));
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The paths the person picked in the chooser the body names, when it is done.
std::vector<std::string> picked(DaemonLink& link, const json& body) {
    std::vector<std::string> out;
    auto id = text_at(body, "id");
    if (!id) return out;
    const ordered_json state = link.pick_state(*id);
    // An unfinished chooser yields an empty list, which makes each path asked for a 403.
    if (state.value("state", "") != "done") return out;
    for (const auto& entry : state.value("entries", ordered_json::array()))
        if (entry.contains("path") && entry["path"].is_string()) out.push_back(entry["path"].get<std::string>());
    return out;
}

// Compares whole strings: with "/a/b" picked, neither "/a/b/" nor "/a/b/c" is among the list.
bool among(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// "/home/pics/" gives "pics", a path without slashes gives itself, and "/" gives an empty string.
std::string last_segment(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Reply bring_in(Asked& a, DaemonLink& link, bool copy) {
    const json body = body_of(a.body);
    std::vector<std::string> paths;
    if (body.is_object() && body.contains("paths") && body["paths"].is_array())
        for (const auto& p : body["paths"])
            if (p.is_string()) paths.push_back(p.get<std::string>());
    if (paths.empty()) return refuse(400, "paths: what to keep");
    const auto allowed = picked(link, body);
    // All paths are checked before the first one is brought in, so one that was not picked stops
    // the request with nothing changed.
    for (const auto& path : paths)
        if (!among(allowed, path)) return refuse(403, "only what the chooser picked comes in from this computer");
    // A name can stand for one entry, so it is ignored when several paths come.
    const std::optional<std::string> name = paths.size() == 1 ? text_at(body, "name") : std::nullopt;
    json added = json::array();
    for (const auto& path : paths) {
        auto made = copy ? link.copy_in(a.live.address, path, name) : link.link_in(a.live.address, path, name);
        // The first failure ends the loop with its message; entries brought in before it are not
        // taken back here.
        if (!made) return Reply::text(400, made.error().message);
        added.push_back(name ? *name : last_segment(path));
    }
    return Reply::json(200, json{{"added", std::move(added)}});
}

}  // namespace

Reply pick_request(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return refuse(503, k_gone);
    // "/pick?x=1" is routed as "/pick". Without a "?" find gives npos and the whole word is kept.
    std::string_view path = a.first_word.substr(0, a.first_word.find('?'));
    if (a.verb == Verb::GET) {
        if (path == "/pick")
            return Reply::json(200, json{{"chooser", link->chooser_shown()}, {"browser", "Files"}});
        if (path.starts_with("/pick/")) {
            std::string_view id = path.substr(6);
            // "/pick/7/wait" asks for id "7" through pick_settled; "/pick/7" reads its state
            // through pick_state.
            if (id.ends_with("/wait")) {
                id.remove_suffix(5);
                return Reply::json(200, link->pick_settled(id));
            }
            return Reply::json(200, link->pick_state(id));
        }
        return refuse(404, "not found");
    }
    if (a.verb != Verb::POST) return refuse(404, "not found");
    if (path == "/pick") {
        const json body = body_of(a.body);
        std::string mode = text_at(body, "mode").value_or("files");
        // An unknown or missing mode is not refused: "folder" is treated as "files".
        if (mode != "dirs" && mode != "any") mode = "files";
        // The name is copied out inside the read, so the space is not held while the daemon is
        // asked.
        const std::string title = a.live.space.read([](const space::Space& r) { return r.name; });
        auto id = link->ask_pick(title, mode);
        if (!id) return Reply::text(409, id.error().message);
        return Reply::json(200, json{{"id", *id}});
    }
    if (path == "/link") return bring_in(a, *link, false);
    if (path == "/copy") return bring_in(a, *link, true);
    if (path == "/relink") {
        const json body = body_of(a.body);
        auto name = text_at(body, "name");
        auto to = text_at(body, "path");
        if (!name || !to) return refuse(400, "name: the link; path: what it points to now");
        if (!among(picked(*link, body), *to))
            return refuse(403, "only what the chooser picked comes in from this computer");
        if (auto done = link->relink(a.live.address, *name, *to); !done) return Reply::text(409, done.error().message);
        return refuse(200, "re-linked");
    }
    if (path == "/reveal") {
        auto at = text_at(body_of(a.body), "path");
        auto safe = at ? space::safe_path(*at) : std::nullopt;
        // An empty path is refused along with one that safe_path turns down.
        if (!safe || safe->empty()) return refuse(400, "path: one of this space's");
        if (auto shown = link->reveal(a.live.address, space::wire_path(*safe)); !shown)
            return Reply::text(404, shown.error().message);
        return refuse(200, "shown");
    }
    return refuse(404, "not found");
}

Reply move_request(Asked& a) {
    const json body = body_of(a.body);
    auto from = text_at(body, "from");
    auto to = text_at(body, "to");
    if (!from || !to) return refuse(400, "from: what moves; to: where it goes");
    auto safe_from = space::safe_path(*from);
    auto safe_to = space::safe_path(*to);
    if (!safe_from || !safe_to) return refuse(403, "forbidden");
    // The writer is "owner:local" unless the caller has both an identity and a role; then it is
    // "owner:" or "member:" followed by the identity.
    std::string writer = "owner:local";
    if (a.person && a.role) writer = (a.owner ? "owner:" : "member:") + *a.person;
    auto link = a.live.daemon.lock();
    if (!link) return refuse(503, k_gone);
    space::Links links;
    {
        // The block ends the hold on the rows before the daemon is called below.
        auto held = a.live.rows->lock();
        links = space::links_in(*held);
    }
    // A caller without an identity is measured as the daemon's own user.
    const std::string person = a.person.value_or(link->user_did());
    // Both ends are checked, because a move can take something out of another person's link or put
    // something into it. A path with no linker passes.
    for (const auto* p : {&*safe_from, &*safe_to}) {
        const std::string wire = space::wire_path(*p);
        if (auto linker = linker_of(a.live, links, wire); linker && linker->did != person)
            return refuse(403, "only the person who linked this in moves it");
    }
    auto moved = link->move_path(a.live.address, space::wire_path(*safe_from), space::wire_path(*safe_to), writer);
    if (!moved) return Reply::text(409, moved.error().message);
    return Reply::json(200, *moved);
}

}  // namespace tarnwick::door
