#include "door/view_verbs.hpp"

#include <algorithm>

#include "door/copy_offer.hpp"
#include "door/session_view.hpp"
#include "door/signers.hpp"
#include "door/tree_verbs.hpp"
#include "frames/arbiter.hpp"
#include "frames/manifest.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

Reply no_session(Verb verb) {
    switch (verb.code()) {
        case Verb::FRAME_CARD: return Reply::text(404, "name a frame: FRAME.CARD <path> f:<id>");
        case Verb::MANIFEST: return Reply::text(404, "name a frame: MANIFEST <id>, or f:<id>");
        default: return Reply::text(404, "name a frame: FILES <id> / SRC <id> <path>");
    }
}

std::shared_ptr<FrameRun> session_asked(const Asked& a) {
    if (a.verb != Verb::FRAME_CARD && !a.first_word.empty()) {
        if (auto run = a.live.session(a.first_word)) return run;
    }
    return a.named_session;
}

// Most files a MANIFEST answer lists of a library frame.
constexpr std::size_t k_manifest_files = 256;

// A frame of the space's own files is shown by its manifest alone; one of
// the library with its files listed too.
// A frame's link card comes from its server half, when one runs here.
Reply card_of(Asked& a, const FrameRun& run) {
    const bool tandem = run.parsed && run.parsed->frame_type == library::FrameType::tandem;
    if (!tandem || !run.arbiter) return Reply::text(404, "this frame has no card of its own");
    const std::string path = a.first_word.empty() ? std::string("/") : std::string(a.first_word);
    auto card = run.arbiter->card(a.live.instance_id(run.id), path);
    if (!card) return Reply::text(404, "this frame has no card for that path");
    return Reply::json(200, *card);
}

Reply manifest_of(const LiveSpace& live, const FrameRun& run) {
    json view = run.parsed ? run.parsed->to_json() : json(nullptr);
    const space::Space record = live.space.get();
    const space::Session* entry = record.session(run.id);
    if ((entry && entry->path) || !view.is_object()) return Reply::json(200, view);
    json files = json::array();
    // An empty folder text names no folder (never the daemon's own).
    const ordered_json listed = run.detail.empty() ? ordered_json::array() : listed_files(run.detail);
    for (const auto& file : listed) {
        if (files.size() == k_manifest_files) break;
        files.push_back(json(file));
    }
    view["files"] = std::move(files);
    return Reply::json(200, view);
}

}  // namespace

Reply verb_tools(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return Reply::text(503, "this space is not managed here");
    auto owners = link->owner_dids();
    if (!a.person || std::ranges::find(owners, *a.person) == owners.end()) return Reply::text(404, "no tools here");
    if (a.verb == Verb::TOOLS) {
        auto view = link->tools_view();
        if (!view) return Reply::text(400, view.error().message);
        return Reply::json(200, *view);
    }
    if (a.line.words.empty()) return Reply::text(400, "TOOL.OPEN names a tool");
    // Only the home opens another space; elsewhere a tool opens this one.
    const std::string target =
        a.line.words.size() > 1 && a.live.is_home() ? std::string(a.line.words[1]) : a.live.address;
    auto opened = link->tool_open(a.line.words[0], target);
    if (!opened) return Reply::text(400, opened.error().message);
    return Reply::json(200, *opened);
}

Reply verb_frame_view(Asked& a) {
    auto run = session_asked(a);
    if (!run) return no_session(a.verb);
    std::optional<std::pair<std::string, space::Reach>> scope;
    if (a.ctx.scope) scope.emplace(*a.ctx.scope, a.ctx.reach.value_or(space::Reach::open()));
    auto open = session_open_to(a.live, run->id, scope, a.member);
    // Who may open a session outside the members is the published set's to
    // say; until it is built such a visitor is not let in.
    if (!open || !*open) return Reply::text(403, "members only");
    if (a.verb == Verb::FRAME_CARD) return card_of(a, *run);
    if (a.verb == Verb::MANIFEST) return manifest_of(a.live, *run);
    if (!run->manifest || !run->manifest->cc0) return Reply::text(403, "this frame is not offered for copying");
    if (a.verb == Verb::FILES) return Reply::json(200, listed_files(run->source));
    std::string_view path = "/";
    for (auto word : a.line.words) {
        if (word.starts_with('/')) {
            path = word;
            break;
        }
    }
    if (!offered_for_copy(path)) return Reply::text(404, "not part of this frame's copy");
    return respond(run->source, "GET " + std::string(path));
}

}  // namespace tarnwick::door
