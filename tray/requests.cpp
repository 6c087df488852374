// Claims, notices, picks and profile requests.

#include "tray/requests.hpp"

#include <thread>

#include "app/control.hpp"
#include "tray/desktop_bus.hpp"
#include "tray/sessions.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "vault/paths.hpp"

namespace tarnwick::tray {
namespace {

// Carries out what the profiles' daemons ask for over the owner API: claims to answer, notices,
// file picks, and switches, renames and discards of profiles. serve_picks reads one request per
// named profile and passes it to discard, rename or switch_to. These update the supervisor's
// current profile, save it, and bring the resulting profile up through start_or_say, which opens
// it unless the tray is headless. A profile is stopped and its session dropped before its folder
// is moved or removed. Notices and choosers run on detached threads.
void start_or_say(Supervisor& s, const std::string& name, Opening opening) {
    if (auto started = s.start(name); !started) {
        complain("tray: could not start " + name + ": " + started.error().message);
        return;
    }
    if (s.headless) {
        say("tray: " + name + " is running");
        return;
    }
    if (s.opener) s.opener(name, opening);
}

// A name from a daemon's request becomes a folder: the vault's rule holds.
bool name_ok(const std::string& name) {
    if (vault::profile_name_ok(name)) return true;
    complain("tray: not a profile name: " + debug_quoted(name));
    return false;
}

// Moves on to the previous profile if its folder still exists, otherwise to the first other one
// listed. With no other profile it returns and leaves current as it was.
void discard(Supervisor& s, const std::string& name) {
    s.stop(name);
    s.sessions->drop(name);
    // The folder goes only once the daemon is down, as a running one could still be using the
    // files.
    if (s.is_running(name)) {
        complain("tray: " + name + " did not stop, so its folder stays");
        return;
    }
    if (auto removed = remove_tree(s.folder_of(name)); !removed)
        complain("tray: could not remove " + name + ": " + removed.error().message);
    else
        say("tray: " + name + " canceled and removed");
    std::optional<std::string> next;
    // The exchange empties previous whether or not it can be used, so it is never left naming the
    // profile just discarded.
    if (auto previous = std::exchange(s.previous, std::nullopt); previous && *previous != name) {
        std::error_code error;
        if (std::filesystem::is_directory(s.folder_of(*previous), error)) next = previous;
    }
    if (!next)
        for (auto& other : s.profiles())
            if (other != name) {
                next = other;
                break;
            }
    if (!next) return;
    s.current = *next;
    s.save();
    start_or_say(s, *next, Opening::room);
}

// kept holds the old name until the folder has really moved, so after a failed move the profile is
// started again under the name it still has.
void rename(Supervisor& s, const std::string& old_name, const std::string& new_name) {
    (void)control::say_restarting(s.folder_of(old_name));
    s.stop(old_name);
    s.sessions->drop(old_name);
    std::string kept = old_name;
    std::error_code error;
    std::filesystem::rename(s.folder_of(old_name), s.folder_of(new_name), error);
    if (error) {
        complain("tray: could not rename " + old_name + " to " + new_name + ": " + error.message());
    } else {
        say("tray: " + old_name + " is now " + new_name);
        kept = new_name;
    }
    // Renaming a profile that is not the current one leaves the selection alone.
    if (s.current == old_name) s.current = kept;
    s.save();
    start_or_say(s, kept, Opening::renamed);
}

void switch_to(Supervisor& s, const std::string& name) {
    // Going from a to b makes current b and previous a. Picking the current profile again must not
    // touch previous, or discard would lose the profile to go back to.
    if (name != s.current) s.previous = std::exchange(s.current, name);
    s.save();
    start_or_say(s, name, Opening::room);
}

// Choosing files can take as long as the person likes, so the chooser and its answer run off the
// main loop. The thread captures copies because s and api may not outlive this call.
void fetch_pick(Supervisor& s, const std::string& name, const OwnerApi& api) {
    auto body = owner_call(s.agent, "GET", api.base + "/owner/api/pick", api.token, std::nullopt, s.call_time_out);
    if (!body) {
        // Without a stored token, the next owner_api_for asks for a new session.
        s.sessions->drop(name);
        return;
    }
    auto pick = read_pick(*body);
    if (!pick) return;
    std::thread([agent = s.agent, time_out = s.call_time_out, api, name, pick = *pick] {
        const auto paths = choose_paths(chooser_title(pick), pick.mode == "dirs", name);
        // The id ties the answer to the pick it was made for.
        const std::string answer = json{{"id", pick.id}, {"paths", paths}}.dump();
        auto posted = owner_call(agent, "POST", api.base + "/owner/api/pick", api.token, answer, time_out);
        if (!posted) complain("tray: chooser answer for " + name + ": " + posted.error().error.message);
    }).detach();
}

}  // namespace

std::string chooser_title(const PickRequest& pick) {
    return pick.title.empty() ? "Add to this space" : "Add to " + pick.title;
}

std::optional<PendingClaim> pending_claim(Supervisor& s) {
    // This test must come before owner_api, which starts the current profile; otherwise merely
    // looking for a claim would wake a stopped daemon.
    if (!s.is_running(s.current)) return std::nullopt;
    auto api = owner_api(s);
    if (!api) return std::nullopt;
    auto body = owner_call(s.agent, "GET", api->base + "/owner/api/claim", api->token, std::nullopt, s.call_time_out);
    if (!body) {
        s.sessions->drop(s.current);
        return std::nullopt;
    }
    return read_claim(*body);
}

Result<bool> decide_claim(Supervisor& s, const PendingClaim& shown, bool accept, bool always) {
    const OwnerApi api = TRY(owner_api(s));
    // The claim is answered by its slot, not by name: a yes must reach only
    // the claim the person saw, not one that took its place meanwhile.
    auto waiting = owner_call(s.agent, "GET", api.base + "/owner/api/claim", api.token, std::nullopt, s.call_time_out);
    // A failed call comes back as an error, so the caller can tell it from false, which means the
    // claim changed.
    if (!waiting) return std::unexpected(waiting.error().error);
    const auto now = read_claim(*waiting);
    if (!now || now->did != shown.did || now->mark != shown.mark) {
        complain("tray: the claim changed; look again");
        return false;
    }
    const std::string body = json{{"accept", accept}, {"always", always}}.dump();
    auto answered = owner_call(s.agent, "POST", api.base + "/owner/api/claim", api.token, body, s.call_time_out);
    if (!answered) return std::unexpected(answered.error().error);
    return true;
}

void serve_notices(Supervisor& s, const std::set<std::string>& names) {
    std::vector<std::string> order;
    for (const auto& entry : s.children) order.push_back(entry.first);
    for (const auto& name : order) {
        if (!names.contains(name)) continue;
        auto api = owner_api_for(s, name);
        if (!api) continue;
        auto body = owner_call(s.agent, "GET", api->base + "/owner/api/os_notifications", api->token, std::nullopt, s.call_time_out);
        // Each notice gets its own thread, so a slow one holds up neither the loop nor the next. A
        // failed call counts as no notices.
        for (auto& text : body ? read_notices(*body) : std::vector<std::string>{})
            std::thread(notify, std::move(text)).detach();
    }
}

bool serve_picks(Supervisor& s, const std::set<std::string>& names) {
    bool changed = false;
    std::vector<std::string> order;
    // The names are copied out first because discard, rename and switch_to stop and start
    // children, and changing s.children while looping over it could invalidate the loop.
    for (const auto& entry : s.children) order.push_back(entry.first);
    for (const auto& name : order) {
        if (!names.contains(name)) continue;
        if (!s.is_running(name)) continue;
        auto api = owner_api_for(s, name);
        if (!api) continue;
        auto body = owner_call(s.agent, "GET", api->base + "/owner/api/profiles/switch", api->token, std::nullopt, s.call_time_out);
        const ProfileRequest request = body ? read_profile_request(*body) : ProfileRequest{};
        // The update word is taken whatever else the request holds; install wins when both are
        // set.
        if (request.install)
            s.update_word = "install";
        else if (request.check)
            s.update_word = "check";
        // After a discard or a rename, name and api no longer fit a running daemon, so the pick is
        // skipped. A switch, or a refused name, goes on to fetch_pick because this profile is
        // still there.
        if (request.discard) {
            discard(s, name);
            changed = true;
            continue;
        }
        if (request.name && request.rename) {
            if (name_ok(*request.name)) {
                rename(s, name, *request.name);
                changed = true;
                continue;
            }
        } else if (request.name && name_ok(*request.name)) {
            switch_to(s, *request.name);
            changed = true;
        }
        if (!s.headless) fetch_pick(s, name, *api);
    }
    return changed;
}

}  // namespace tarnwick::tray
