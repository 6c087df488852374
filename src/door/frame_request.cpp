#include "door/frame_request.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "door/files.hpp"
#include "door/pick_verbs.hpp"
#include "door/rows_verbs.hpp"
#include "door/run_folder_verb.hpp"
#include "door/session_view.hpp"
#include "door/signers.hpp"
#include "frames/manifest.hpp"
#include "model/space_paths.hpp"
#include "util/log.hpp"

namespace tarnwick::door {

namespace {

namespace fs = std::filesystem;
using policy::Verb;

constexpr std::string_view k_not_managed = "this space is not managed here";

std::string_view without_query(std::string_view rest) { return rest.substr(0, rest.find('?')); }

bool files_rest(std::string_view rest) { return rest.starts_with("/files/") || rest.starts_with("/files?"); }

std::string_view entry_of(const FrameRun& run) {
    return run.manifest ? std::string_view(run.manifest->entry) : std::string_view{};
}

bool tandem(const FrameRun& run) { return run.manifest && run.manifest->type == "Tandem"; }

// The folder a session serves its pages from: a site's own folder in the
// space, else the folder its frame comes from.
fs::path served_folder(const LiveSpace& live, const FrameRun& run) {
    auto site = live.space.read([&](const space::Space& record) -> std::optional<std::string> {
        const auto* session = record.session(run.id);
        return session ? session->site() : std::nullopt;
    });
    if (site) {
        if (auto relative = space::safe_path(*site)) return live.folder / *relative;
    }
    // A frame's folder with a public/ serves that alone, as its manifest
    // beside it is no page.
    return manifest::served_root(fs::path(run.source));
}

void count_opening(const LiveSpace& live, const FrameRun& run) {
    const bool listed = live.space.read([&](const space::Space& record) { return record.session(run.id) != nullptr; });
    if (!listed) return;
    auto link = live.daemon.lock();
    if (!link) return;
    // A count that could not be kept does not stop the page.
    if (auto noted = link->note_open(live.address, run.id); !noted)
        diag(live.address, "frame " + run.id + ": count an opening: " + noted.error().message);
}

Reply remove_session(Asked& a, const FrameRun& run, std::string_view rest) {
    std::string id = run.id;
    if (rest.starts_with("/frames/")) {
        auto named = frame_path(rest).first;
        if (!named.empty()) id = std::string(named);
    }
    auto link = a.live.daemon.lock();
    if (!link) return Reply::text(503, std::string(k_not_managed));
    if (auto dropped = link->drop_session(a.live.address, id); !dropped)
        return Reply::text(409, dropped.error().message);
    return Reply::text(200, "removed");
}

Reply icon(const FrameRun& run) {
    const std::string file = run.manifest ? run.manifest->icon : std::string();
    if (file.empty()) return Reply::text(404, "this frame has no icon file");
    return respond(fs::path(run.source), "GET /" + file);
}

Reply server_half(Asked& a, const FrameRun& run, std::string_view rest) {
    const std::string verb(a.verb.as_str());
    FrameAsk ask{.instance = a.live.instance_id(run.id),
                 .method = verb,
                 .path = server_path(rest, entry_of(run), a.verb == Verb::GET),
                 .peer = a.live.peer(a.person).dump(),
                 .body = std::string(a.body)};
    auto link = a.live.daemon.lock();
    Result<std::optional<FrameAnswer>> answered = std::optional<FrameAnswer>();
    if (link) answered = link->frame_request(ask);
    const bool running = !answered || answered->has_value();
    if (!running) return Reply::text(503, "this frame needs a compute executor, which is not running");
    if (!answered) {
        diag("frame " + run.id, verb + " " + ask.path + ": " + answered.error().message);
        return Reply::text(502, "frame: " + answered.error().message);
    }
    FrameAnswer& got = **answered;
    // 1xx is no final answer: passed on, it breaks the HTTP/1.1 exchange it reaches.
    if (got.status < 200 || got.status > 599) {
        diag("frame " + run.id, verb + " " + ask.path + ": the server half answered status " + std::to_string(got.status));
        return Reply::text(502, "frame: the server half answered status " + std::to_string(got.status));
    }
    return gzipped_if_asked(a.line.text, Reply::bytes(static_cast<std::uint16_t>(got.status),
                                                      std::move(got.content_type), std::move(got.body)));
}

}  // namespace

std::pair<std::string_view, std::string_view> frame_rest(std::string_view path) {
    constexpr std::string_view frames = "/frames/";
    if (!path.starts_with(frames)) return {};
    const std::string_view id = frame_path(path).first;
    return {id, path.substr(frames.size() + id.size())};
}

bool main_page(std::string_view rest, std::string_view entry) {
    if (rest.empty() || rest == "/") return true;
    return !entry.empty() && rest.size() == entry.size() + 1 && rest.front() == '/' && rest.substr(1) == entry;
}

std::string server_path(std::string_view rest, std::string_view entry, bool get) {
    const std::string_view path = without_query(rest);
    const std::string_view query = rest.substr(path.size());
    if (get && (path.empty() || path == "/")) return "/" + std::string(entry) + std::string(query);
    if (path.empty()) return "/" + std::string(query);
    return std::string(rest);
}

Reply verb_frame_request(Asked& a) {
    // 1. The running session.
    const auto [id, rest] = frame_rest(a.first_word);
    auto run = id.empty() ? nullptr : a.live.session(id);
    if (!run) return Reply::text(404, "no such frame in this space");
    // 2. Whether this visitor may open it, before any route is looked at.
    std::optional<std::pair<std::string, space::Reach>> scope;
    if (a.ctx.scope) scope.emplace(*a.ctx.scope, a.ctx.reach.value_or(space::Reach::open()));
    auto open = session_open_to(a.live, run->id, scope, a.member);
    if (!open || !*open) return Reply::text(403, "members only");
    // 3, 4. The main page counts an opening.
    const std::string_view path = without_query(rest);
    if (a.verb == Verb::GET && main_page(path, entry_of(*run))) count_opening(a.live, *run);
    // 5. Running a folder of the space.
    if (a.verb == Verb::POST && rest == "/frames") return verb_post_frames(a);
    // 6. Removing this session, or the one the rest names.
    if (a.verb == Verb::DELETE && (path.empty() || path == "/" || path.starts_with("/frames/")))
        return remove_session(a, *run, path);
    // 7-9. The space's files, moves and the chooser, as the session asks them.
    if (files_rest(rest)) {
        Asked own = a;
        own.first_word = rest;
        own.named_session = run;
        return files_verb(own);
    }
    if (a.verb == Verb::POST && rest == "/move") return move_request(a);
    if (chooser_path(rest)) {
        Asked own = a;
        own.first_word = rest;
        return pick_request(own);
    }
    // 10. The icon, whatever the query.
    if (a.verb == Verb::GET && path == "/icon") return icon(*run);
    // 11. Static and web frames: their folder's files.
    if (!tandem(*run)) {
        if (a.verb != Verb::GET) return Reply::text(405, "a static frame takes GET");
        return respond(served_folder(a.live, *run), "GET " + std::string(path.empty() ? "/" : path));
    }
    // 12, 13. A tandem frame's server half.
    return server_half(a, *run, rest);
}

}  // namespace tarnwick::door
