/*
 * Serves the agents page: one route shows the view, one edits a client's configuration, and two
 * act on an agent named in the path. The named routes decode the name before any daemon work
 * starts, then move it into the job, since the path parameters are gone by the time the job may
 * run. Daemon and installer failures go through `owner_err`, while a malformed name or an
 * unprintable path gets its own 400.
 */
#include "web/owner_agents.hpp"

#include <utility>

#include "agents/entries.hpp"
#include "daemon/agents.hpp"
#include "util/utf8.hpp"
#include "web/account_bodies.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_path_not_text = "the configuration file's path is not text";

// Entering and removing share this one call; the `remove` flag of the body picks the edit.
Response installed(daemon::Daemon& d, const ClientReq& req) {
    return install_answer(agents::install(req.client, profile_word(d.dir()), d.user_did(),
                                          req.remove ? agents::Edit::remove : agents::Edit::install));
}


}  // namespace

Response install_answer(Result<std::filesystem::path> path) {
    if (!path) return owner_err(std::move(path.error()));
    std::string text_path = path->string();
    // JSON text must be valid UTF-8, so the path is checked before it is put into the answer.
    if (!utf8_valid(text_path)) return text(400, std::string(k_path_not_text));
    return json_200(json{{"path", std::move(text_path)}});
}

std::string profile_word(const std::filesystem::path& profile) {
    std::filesystem::path folder = profile;
    // A trailing separator leaves the last component empty: "/a/home/" has no filename, its parent
    // is "/a/home", and the word becomes "home". For "/" the parent is "/" again, so the word
    // stays empty.
    if (!folder.has_filename()) folder = folder.parent_path();
    return utf8_replace_bad_runs(folder.filename().string());
}

HandlerTable owner_agents_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_agents",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) {
                     auto view = daemon::agents_view(d);
                     return view ? json_200(*view) : owner_err(std::move(view.error()));
                 });
             };
         }},
        {"owner_agents_install",
         [](const Site& site) -> Handler { return with_body(site, client_req, installed); }},
        {"owner_agent_revoke",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 auto name = decoded_param(p, "name", respond);
                 // `decoded_param` has already sent the refusal when it gives nothing, so
                 // responding here would answer twice.
                 if (!name) return;
                 on_daemon(*s, std::move(respond), [name = std::move(*name)](daemon::Daemon& d) {
                     auto revoked = daemon::revoke_agent(d, name);
                     if (!revoked) return owner_err(std::move(revoked.error()));
                     // The result has two layers: an error is a failed revocation, handled above,
                     // while a plain false means there was nothing to revoke and gives 404.
                     return empty(*revoked ? 204 : 404);
                 });
             };
         }},
        {"owner_agent_disconnect",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 auto name = decoded_param(p, "name", respond);
                 if (!name) return;
                 on_daemon(*s, std::move(respond), [name = std::move(*name)](daemon::Daemon& d) {
                     auto ended = daemon::end_sessions_of(d, name);
                     return ended ? empty(204) : owner_err(std::move(ended.error()));
                 });
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
