/*
 * Carries owner API requests from door lines to the daemon's local router and lets new devices
 * claim a place at a home's door. An owner line that names a running frame session is judged by
 * what that frame presents; one without a session is held to the viewer's route table, or refused
 * if it came through a frame's own door. Both ways build an `OwnerAsk` whose grant name tells the
 * daemon in what role to run it, and both pass one check of method and target first. The daemon
 * may go away at any time, so its link is locked per request, and a missing one answers 503.
 */
#include "door/keeper_verbs.hpp"

#include "door/forward.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

namespace tarnwick::door {

namespace {

constexpr std::string_view k_manages_only = "the viewer manages only this space";
constexpr std::string_view k_usage = "OWNER <method> </path> [content-type]";

Reply keeper_refuse(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

// A failure of a call into the daemon, with its own sentence: a daemon
// going away (or none behind this door) answers 503.
Reply failed(const Error& error) {
    if (error.kind == ErrorKind::unavailable) return Reply::text(503, error.message);
    return Reply::text(500, error.message);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The ids of the space's running frame sessions, copied under its lock.
std::vector<std::shared_ptr<FrameRun>> runs_of(const LiveSpace& live) {
    // The copied pointers share ownership, so a run stays alive for the caller even if its session
    // ends meanwhile, and calls into the daemon are made without this lock held.
    return live.runs.read([](const std::vector<std::shared_ptr<FrameRun>>& runs) { return runs; });
}

bool runs_session(const LiveSpace& live, std::string_view id) {
    // A route can yield an empty id, as "/spaces/A/sessions//reload" does; it must match no run.
    if (id.empty()) return false;
    for (const auto& run : runs_of(live))
        if (run->id == id) return true;
    return false;
}

// A key name of a route: not empty, and no "/" or "?".
bool key_name_ok(std::string_view name) { return !name.empty() && name.find_first_of("/?") == std::string_view::npos; }

// Whether the folder lies inside the root, both made canonical.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& root) {
    std::error_code ec;
    // Canonical paths resolve links and "..", so a link inside the root that leads elsewhere is
    // judged by where it leads. A path that cannot be resolved counts as outside.
    const auto canon_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) return false;
    const auto canon = std::filesystem::weakly_canonical(folder, ec);
    if (ec) return false;
    auto r = canon_root.begin();
    auto f = canon.begin();
    // Compared component by component, not as text: the root "/a/room" must not take in
    // "/a/room2".
    for (; r != canon_root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator
        if (f == canon.end() || *f != *r) return false;
    }
    return true;
}

// A PUT of a named key that a running session of this space asks for in
// its manifest and has been granted.
bool key_put_allowed(std::string_view name, const LiveSpace& live, DaemonLink& link) {
    if (!key_name_ok(name)) return false;
    for (const auto& run : runs_of(live)) {
        auto facts = link.frame_facts(*run, live.is_home());
        // A run whose facts cannot be read is passed over, since another may still qualify.
        // Manifest and grant must agree for the same run: one session asking for the key and a
        // different one holding the grant is not enough.
        if (!facts || !contains(facts->keys, name)) continue;
        if (link.key_granted(name, live.instance_id(run->id))) return true;
    }
    return false;
}

Reply relay(const LiveSpace& live, OwnerAsk ask) {
    // Both owner paths end here, because the target was put together from words of the line and
    // must be well formed before the router sees it.
    if (!valid_request(ask.method, ask.target)) return keeper_refuse(400, "bad request");
    return through(live, ask);
}

// The frame path: the line names a running frame session of this space.
Reply frame_owner(Asked& a, const FrameRun& run) {
    // Refusals run from the frame to the person to the line: what the frame presents, whether
    // someone is signed in, whether they own this device, and only then the words. The grant is
    // chosen last, from what the frame presents.
    auto link = a.live.daemon.lock();
    if (!link) return keeper_refuse(503, "this space is not managed here");
    auto facts = link->frame_facts(run, a.live.is_home());
    // A manifest that is refused, or may not be kept here, grants nothing.
    if (!facts && facts.error().kind == ErrorKind::invalid) return keeper_refuse(403, facts.error().message);
    if (!facts) return failed(facts.error());
    if (facts->presents == "space") return keeper_refuse(403, "only the keeper's own frames reach the owner API");
    if (!a.person) return keeper_refuse(401, "sign in first");
    // In someone else's space the owner role is theirs: only the person
    // of this device (or one of their devices) reaches its owner API.
    if (!contains(link->owner_dids(), *a.person)) return keeper_refuse(403, "only the keeper manages their own device");
    const auto& words = a.line.words;
    // "OWNER GET /keys" gives the words "GET" and "/keys", hence the target "/owner/api/keys". A
    // third word sets the content type; without it JSON is assumed.
    if (words.size() < 2 || !words[1].starts_with('/')) return keeper_refuse(400, k_usage);
    OwnerAsk ask;
    ask.method = std::string(words[0]);
    ask.target = "/owner/api" + std::string(words[1]);
    ask.content_type = words.size() > 2 ? std::string(words[2]) : "application/json";
    ask.body = std::string(a.body);
    ask.did = *a.person;
    ask.line_local = a.ctx.this_machine;
    if (facts->presents == "chat") return keeper_refuse(403, "a chat frame manages nothing");
    if (facts->presents == "home") {
        ask.grant = "home";
    } else if (facts->presents == "admin") {
        auto root = link->shipped_root();
        // Two failures differ here: an error while finding the shipped folder is reported as the
        // daemon's own, while having no such folder refuses the frame. Presenting as "admin" is
        // only the manifest's word, so the folder decides.
        if (!root) return failed(root.error());
        if (!*root || !inside(facts->folder, **root))
            return keeper_refuse(403, "only the room that ships with Tarnwick manages this device");
        if (!a.ctx.this_machine) {
            // A setting that cannot be read counts as off, so remote control needs a clear yes.
            auto remote = link->remote_room();
            if (!remote || !*remote) return keeper_refuse(403, "remote control is off on this device");
        }
        ask.grant = "manage";
    } else if (facts->presents == "conjure") {
        // This grant also carries the session id, which tells the daemon which running frame is
        // asking.
        ask.grant = "agent";
        ask.frame = run.id;
    } else {
        return keeper_refuse(403, "only the keeper's own frames reach the owner API");
    }
    return relay(a.live, std::move(ask));
}

}  // namespace

bool valid_request(std::string_view method, std::string_view target) {
    static constexpr std::string_view tchar = "!#$%&'*+-.^_`|~";
    if (method.empty()) return false;
    for (char c : method) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && tchar.find(c) == std::string_view::npos) return false;
    }
    if (!target.starts_with('/')) return false;
    // Refuses spaces, control characters, DEL and non-ASCII bytes, so no line break can reach the
    // request line. Bytes from 0x80 up are refused whether `char` is signed (below 0x20) or
    // unsigned (above 0x7f).
    for (char c : target)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

bool session_route(std::string_view method, std::string_view path, std::string_view address, const LiveSpace& live) {
    std::optional<std::string_view> id;
    const std::string reload_head = "/spaces/" + std::string(address) + "/sessions/";
    if (path.starts_with(reload_head) && path.ends_with("/reload")) {
        // With address "A" the head is 19 characters, so "/spaces/A/sessions/s1/reload" (28)
        // leaves 28 - 19 - 7 = 2 characters, "s1". In "/spaces/A/sessions/reload" (25) head and
        // tail share a slash and the length wraps round; `substr` clamps it, and the size test
        // below then rejects the path.
        auto middle = path.substr(reload_head.size(), path.size() - reload_head.size() - 7);
        if (path.size() >= reload_head.size() + 7 && middle.find('/') == std::string_view::npos) id = middle;
    }
    constexpr std::string_view keys = "/keys/";
    if (path.starts_with(keys)) {
        const std::string uses = "/uses/" + std::string(address) + "/";
        // In "/keys/mail/uses/A/s1" the search starts at 6 and finds "/uses/A/" at 10, so the key
        // name is "mail" and the id "s1". The id is the whole remainder and must equal a running
        // session's id.
        const auto at = path.find(uses, keys.size());
        if (at != std::string_view::npos && key_name_ok(path.substr(keys.size(), at - keys.size())))
            id = path.substr(at + uses.size());
    }
    // An id found above counts only for POST; GET is allowed for the bare key list alone.
    if (method == "POST") return id && runs_session(live, *id);
    if (method == "GET") return path == "/keys";
    return false;
}

bool viewer_route(std::string_view method, std::string_view path, const LiveSpace& live, bool own_space) {
    const std::string base = "/spaces/" + live.address;
    if (method == "PUT" && path.starts_with("/keys/")) {
        auto link = live.daemon.lock();
        // A PUT under "/keys/" is settled here and never falls through to the later routes.
        // Dropping six characters leaves the key name.
        return link && key_put_allowed(path.substr(6), live, *link);
    }
    if (method == "GET" && (path == "/frames" || path == "/frames?catalogs=1")) return true;
    if (method == "POST") {
        static constexpr std::array<std::string_view, 5> actions{"/online", "/leave", "/rotate", "/sessions",
                                                                 "/on_demand"};
        // Paths must match in full: "/spaces/A/leave" passes for address "A", while the same path
        // with a query does not.
        for (auto action : actions)
            if (path == base + std::string(action)) return true;
        if (path == "/frames/install") return true;
        if (hosting_route(path, base)) return true;
    }
    if (session_route(method, path, live.address, live)) return true;
    // Forgetting the space and reading or changing its record are left to a space that is the
    // person's own, not a replica of someone else's.
    if (own_space) {
        if (method == "POST" && path == base + "/forget") return true;
        if ((method == "GET" || method == "PUT") && path == base) return true;
    }
    return false;
}

Reply through(const LiveSpace& live, const OwnerAsk& ask) {
    auto link = live.daemon.lock();
    if (!link) return keeper_refuse(503, "this space is not managed here");
    auto answer = link->through(ask);
    // Only a call that could not be made becomes a failure here. An error status from the router
    // itself is an answer and is passed on as it stands.
    if (!answer) return failed(answer.error());
    return Reply::bytes(static_cast<std::uint16_t>(answer->status), std::move(answer->content_type),
                        std::move(answer->body));
}

Reply verb_owner(Asked& a) {
    // This must come first: a line with a named session is judged as the frame's, even when the
    // person is also signed in.
    if (a.named_session) return frame_owner(a, *a.named_session);
    // A line that came through a frame's own door names no viewer.
    if (a.path_frame) return keeper_refuse(403, k_manages_only);
    if (!a.person) return keeper_refuse(401, "sign in first");
    auto link = a.live.daemon.lock();
    if (!link) return keeper_refuse(503, "this space is not managed here");
    if (!contains(link->owner_dids(), *a.person)) return keeper_refuse(403, k_manages_only);
    const auto& words = a.line.words;
    const std::string_view method = words.empty() ? std::string_view{} : words.front();
    std::string_view path;
    // The path is the first word that starts with "/"; other words after the method are ignored,
    // and unlike the frame path this one always sends JSON.
    for (auto word : words)
        if (word.starts_with('/')) {
            path = word;
            break;
        }
    const bool own = a.live.space.read([](const space::Space& record) { return !record.replica.has_value(); });
    // The route table and the relay each lock the daemon for themselves, so the link is not held
    // across them. If the daemon stops in between, they refuse.
    link.reset();
    if (!viewer_route(method, path, a.live, own)) return keeper_refuse(403, k_manages_only);
    OwnerAsk ask;
    ask.method = std::string(method);
    ask.target = "/owner/api" + std::string(path);
    ask.content_type = "application/json";
    ask.body = std::string(a.body);
    ask.did = *a.person;
    ask.grant = "manage";
    return relay(a.live, std::move(ask));
}

Reply verb_device_claim(Asked& a) {
    auto link = a.live.daemon.lock();
    const bool home = a.live.is_home() &&
                      a.live.space.read([](const space::Space& record) { return !record.replica.has_value(); });
    // Without a link the home address cannot be compared, so the line goes on to the sign-in test
    // and then gets 503. A space that is no home, or a replica, answers 404 even then.
    if (!home || (link && link->home_address() != a.live.address))
        return keeper_refuse(404, "this space does not enrol devices");
    if (link) {
        if (auto device = link->is_device(); device && *device)
            return keeper_refuse(404, "a device enrols no devices: pair at the person's own computer");
    }
    std::string did;
    // The key that signed the line comes before the signed-in person; an empty signer counts as
    // none.
    if (a.signer && !a.signer->empty()) {
        did = *a.signer;
    } else if (a.person) {
        did = *a.person;
    }
    if (did.empty()) return keeper_refuse(401, "sign in first");
    if (!link) return keeper_refuse(503, "this space is not managed here");
    DeviceClaim claim;
    claim.did = std::move(did);
    claim.peer = a.ctx.peer;
    // The description is optional, but one that is sent must both parse and pass its own check, or
    // the claim stops before the daemon hears of it.
    if (!a.body.empty()) {
        auto about = keeper::About::deserialize(a.body);
        if (!about) return Reply::text(400, "bad device description: " + about.error().message);
        if (auto checked = about->check(); !checked) return Reply::text(400, checked.error().message);
        claim.about = std::move(*about);
    }
    // Only the exact code opens a claim; a line without one only waits.
    if (!a.first_word.empty()) claim.code = std::string(a.first_word);
    auto answer = link->device_claim(claim);
    if (!answer) {
        // A daemon that is going away gives 503, so the new device can tell that from a refusal,
        // which is 403 with the daemon's sentence.
        if (answer.error().kind == ErrorKind::unavailable)
            return failed(answer.error());
        return Reply::text(403, answer.error().message);
    }
    return Reply::json(200, *answer);
}

}  // namespace tarnwick::door
