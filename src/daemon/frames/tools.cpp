/*
 * Keeps the list of frames chosen as tools, seats a tool in the home for one space's address,
 * removes frames from the library, and hands a question to a conjure frame running in the home.
 * The chosen ids live in the keeper's record: they are checked when set and looked up again on
 * each read, so a frame that has since gone drops out of the answer without an edit. A seated tool
 * is a home session marked with the address it is for; that mark lets a later request find the
 * session again and lets it be dropped with the space.
 */
#include "daemon/frames/tools.hpp"

#include <algorithm>
#include <optional>

#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "frames/library.hpp"
#include "frames/manifest.hpp"
#include "model/space_folders.hpp"
#include "substrate/record_error.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

// The library is listed once for a whole list of tools, not once an id.
std::optional<Tool> tool_of(const std::vector<library::Offer>& listed, const std::string& id) {
    // An id that is not listed, has no folder, has a manifest that does not load or opens nothing
    // gives no tool, so one broken frame does not spoil the list.
    const auto entry = std::ranges::find(listed, id, &library::Offer::id);
    if (entry == listed.end() || !entry->folder) return std::nullopt;
    auto manifest = library::Manifest::load(*entry->folder);
    if (!manifest || (manifest->opens.empty() && manifest->opens_folders.empty())) return std::nullopt;
    return Tool{id, manifest->name.empty() ? id : manifest->name, manifest->opens, manifest->opens_folders};
}

// The checks of one id that may become a tool, in the order a refusal is
// chosen.
Result<void> may_be_tool(Daemon& d, const std::string& id) {
    const auto folder = frame_folder(d, id);
    if (!folder) return fail(ErrorKind::not_found, "no frame called " + id + " on this device");
    const library::Manifest manifest = TRY(library::Manifest::load(*folder));
    if (manifest.opens.empty() && manifest.opens_folders.empty())
        return fail(ErrorKind::invalid, id + " says nothing about what it opens, so it cannot be a tool");
    if (manifest.frame_type == library::FrameType::web)
        return fail(ErrorKind::invalid, "a web frame runs in the browser tab that hosts it, never in your home");
    // A manifest that names no kind passes; one that names a kind must name `space`.
    if (manifest.kind && *manifest.kind != library::Presents::space)
        return fail(ErrorKind::invalid, id + " draws a space or your home; it is not a tool");
    return {};
}

// The pointer leads into `record`, so it is good only while that record lives and its sessions are
// not changed.
const space::Session* seated(const space::Space& record, std::string_view tool, std::string_view address) {
    for (const auto& session : record.sessions)
        if (session.frame == tool && session.for_ && *session.for_ == address) return &session;
    return nullptr;
}

// Whether a tool may open the space: never the home, else a space held
// here that is not marked home, else any well-formed address.
bool may_open(Daemon& d, std::string_view address, std::string_view home) {
    if (address == home) return false;
    if (auto kept = space_any(d, address)) return !kept->record.home;
    return hail::record::decode_pk(address).has_value();
}

bool may_use(Daemon& d, std::string_view tool) {
    for (const Tool& own : tools(d))
        if (own.id == tool) return true;
    // `k_chat_frame` stands in only when no default chat was chosen. Once another is chosen, it
    // must be among the tools to be used.
    if (auto chat = default_of(d, "chat")) return *chat == tool;
    return tool == k_chat_frame;
}

// For 1: "It runs in 1 space. Take it out of that space first." For 3: "It runs in 3 spaces. Take
// it out of them first."
std::string runs_in(std::size_t count) {
    const std::string where =
        count == 1 ? "1 space. Take it out of that space" : std::to_string(count) + " spaces. Take it out of them";
    return "It runs in " + where + " first.";
}

}  // namespace

ordered_json Tool::to_json() const {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["name"] = name;
    out["opens"] = opens;
    out["opens_folders"] = opens_folders;
    return out;
}

ordered_json tools_json(const std::vector<Tool>& tools) {
    ordered_json out = ordered_json::array();
    for (const Tool& tool : tools) out.push_back(tool.to_json());
    return out;
}

std::vector<Tool> tools(Daemon& d) {
    std::vector<std::string> ids;
    // Only the ids are copied inside the callback; the library and the manifests are read from
    // disk after it has returned.
    d.read_keeper([&](const keeper::Keeper& record) {
        if (record.tools) ids = *record.tools;
    });
    std::vector<Tool> out;
    if (ids.empty()) return out;
    const auto listed = library::on_disk(d.dir());
    for (const std::string& id : ids)
        if (auto tool = tool_of(listed, id)) out.push_back(std::move(*tool));
    return out;
}

// All or nothing: every id is checked before the single write, so one refused id leaves the kept
// list as it was. An empty list is stored as an empty list.
Result<std::vector<Tool>> set_tools(Daemon& d, const std::vector<std::string>& ids) {
    std::vector<std::string> taken;
    for (const std::string& given : ids) {
        std::string id(trim_unicode_space(given));
        // Compared after trimming, so " a ", "a" and "" together leave just "a".
        if (id.empty() || std::ranges::find(taken, id) != taken.end()) continue;
        TRY(may_be_tool(d, id));
        taken.push_back(std::move(id));
    }
    // Counted after blanks and repeats are gone, so an id given twice takes one place.
    if (taken.size() > k_max_tools)
        return fail(ErrorKind::invalid, "at most " + std::to_string(k_max_tools) + " tools");
    TRY(edit_keeper(d, [&](keeper::Keeper& record) { record.tools = taken; }));
    changed(d, "tools");
    return tools(d);
}

// Asking again for the same tool and address gives the session already seated, not a second one.
Result<ToolOpened> tool_for(Daemon& d, std::string_view tool, std::string_view address) {
    const auto home = served_home(d);
    if (!home) return fail(ErrorKind::not_found, "no home here");
    if (!may_open(d, address, home->address))
        return fail(ErrorKind::invalid, "a tool opens the files of a space other than your home");
    if (!may_use(d, tool)) return fail(ErrorKind::invalid, std::string(tool) + " is not one of your tools");
    std::string id;
    if (const auto* found = seated(home->record, tool, address)) {
        id = found->id;
    } else {
        TRY(add_session_for(d, home->address, tool, "", std::string(address)));
        // `home` was read before the session was added and does not hold it, so the record is read
        // again to learn the new id.
        auto again = space(d, home->address);
        const KeptSpace kept = again ? std::move(*again) : TRY(replica_dir(d, home->address));
        const auto* added = seated(kept.record, tool, address);
        if (!added) return fail(ErrorKind::internal, "not added");
        id = added->id;
    }
    const auto link = home_link(d);
    if (!link) return fail(ErrorKind::not_found, "no home here");
    return ToolOpened{link->first, link->second, std::move(id)};
}

// Not found and refused are answers, not errors; an error means that the removal itself failed.
// Ending a preview relies on this to pass over a frame that has to stay.
Result<Removal> remove_tool(Daemon& d, std::string_view id) {
    const auto listed = library::on_disk(d.dir());
    const auto entry = std::ranges::find(listed, id, &library::Offer::id);
    if (entry == listed.end()) return Removal{Removal::not_found, {}};
    std::size_t count = 0;
    // Counts spaces, not sessions: a space running the frame three times adds one.
    for (const auto& [folder, record] : space::all(d.dir(), d.env()))
        if (std::ranges::any_of(record.sessions, [&](const space::Session& s) { return s.frame == id; })) ++count;
    if (count != 0) return Removal{Removal::refused, runs_in(count)};
    // A linked frame's folder is not the library's to delete: only its entry in the list of
    // outside folders goes, and the files stay. An installed frame is deleted from disk.
    if (entry->source == "linked" && entry->folder) {
        auto outside = library::external(d.dir());
        std::erase(outside, *entry->folder);
        TRY(library::set_external(d.dir(), outside));
    } else if (entry->source == "installed" && entry->folder) {
        TRY(remove_tree(*entry->folder));
    } else {
        return Removal{Removal::refused, "It came with Tarnwick. It stays."};
    }
    changed(d, "frames");
    return Removal{};
}

void drop_tools_for(Daemon& d, std::string_view address) {
    const auto home = served_home(d);
    if (!home) return;
    for (const auto& session : home->record.sessions) {
        // A session with no address was not seated for a space and is left alone.
        if (!session.for_ || *session.for_ != address) continue;
        // A failure is printed and the walk goes on, so one session that stays does not keep the
        // others.
        if (auto dropped = drop_session(d, home->address, session.id); !dropped)
            diag("home", "the tool " + session.id + " seated for " + std::string(address) +
                             " stays: " + dropped.error().message);
    }
}

// Tries the running default conjure frame, then the first other one running, and only with none
// running starts the default. The 409 answers made here are plain text for the person; a frame's
// own answer is passed on with its status, even when that is an error.
Result<ConjureAnswer> ask(Daemon& d, std::string_view body) {
    const auto home = served_home(d);
    if (!home) return ConjureAnswer{409, std::string(k_plain_utf8), "no home here"};
    std::vector<std::string> conjures;
    std::string default_name;
    const auto chosen_default = default_of(d, "conjure");
    for (const auto& offer : library::on_disk(d.dir())) {
        if (offer.presents == library::Presents::conjure) conjures.push_back(offer.id);
        if (chosen_default && offer.id == *chosen_default && default_name.empty()) default_name = offer.name;
    }
    const auto live = live_space(d, home->address);
    struct Running {
        std::string frame;
        std::string id;
        // Sharing ownership keeps the arbiter alive through the request, even if the session is
        // stopped meanwhile.
        std::shared_ptr<arbiter::Arbiter> arbiter;
    };
    std::vector<Running> running;
    if (live)
        for (const auto& session : home->record.sessions) {
            if (std::ranges::find(conjures, session.frame) == conjures.end()) continue;
            const auto run = live->session(session.id);
            if (run && run->arbiter) running.push_back({session.frame, session.id, run->arbiter});
        }
    // Points into `running`, which must not grow from here on.
    const Running* pick = nullptr;
    for (const auto& one : running)
        if (chosen_default && one.frame == *chosen_default) {
            pick = &one;
            break;
        }
    if (!pick && !running.empty()) pick = &running.front();
    if (live && pick) {
        const json peer = live->peer(d.user_did());
        const auto answered = pick->arbiter->request(home->address + "/" + pick->id, "POST", "/api/ask", peer, body);
        // Only a request that got no answer becomes an error.
        if (!answered) return fail(ErrorKind::unavailable, answered.error());
        return ConjureAnswer{static_cast<std::uint16_t>(answered->status), answered->ctype, answered->body};
    }
    const bool has_default_session =
        chosen_default && std::ranges::any_of(home->record.sessions, [&](const space::Session& s) {
            return s.frame == *chosen_default;
        });
    // A default that has a session but is not running is not added again; otherwise each question
    // asked while it starts would seat one more.
    if (!chosen_default || has_default_session)
        return ConjureAnswer{409, std::string(k_plain_utf8), "no conjure frame is running in your home"};
    const std::string name = default_name.empty() ? *chosen_default : default_name;
    // The question is not kept for the new session, so the answer asks the person to send it
    // again.
    TRY(add_session(d, home->address, *chosen_default, name));
    return ConjureAnswer{409, std::string(k_plain_utf8), name + " is starting in your home — ask again in a moment"};
}

}  // namespace tarnwick::daemon
