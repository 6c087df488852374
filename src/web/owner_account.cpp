/*
 * Answers the owner's settings routes by reading a small body, changing the setting through the
 * daemon and reporting the result as JSON. The setters pass through one template, which parses on
 * the calling side and hands the finished request to `on_daemon`; the presence view needs no body
 * and goes there directly. A failed daemon call ends the work at once with `owner_err`, so later
 * steps may rely on the earlier ones having succeeded. The handler table at the end binds these
 * functions to their route names.
 */
#include "web/owner_account.hpp"

#include <string>
#include <utility>

#include "daemon/chats/chats.hpp"
#include "daemon/keeper_settings.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/published/published.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

// Reads the body with `read` and runs `work` on the daemon with what it gave;
// a refused body answers before any work.
template <class Read, class Work>
void with_settings_body(const Site& site, const Request& request, Respond respond, Read read, Work work) {
    // `respond` is used in place on the two refusal paths and moved only on the last one, so a
    // request gets one answer. Parsing must be finished before `on_daemon`, because `request` is a
    // reference and the work may run after this call has returned.
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = read(*body);
    if (!req) return respond(std::move(req.error()));
    // The closure owns the parsed request and passes it on as const, so a `work` must take it by
    // value or by const reference.
    on_daemon(site, std::move(respond),
              [work = std::move(work), req = std::move(*req)](daemon::Daemon& d) { return work(d, req); });
}

}  // namespace

void owner_set_mode(const Site& site, Request&& request, Respond respond) {
    with_settings_body(site, request, std::move(respond), mode_req, [](daemon::Daemon& d, const std::string& mode) {
        if (auto set = daemon::set_mode(d, mode); !set) return owner_err(std::move(set.error()));
        ordered_json out = ordered_json::object();
        // Echoes the text that was sent, which is reached only after the daemon accepted it.
        out["mode"] = mode;
        return json_200(out);
    });
}

void owner_presence(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::presence_view(d)); });
}

void owner_set_presence(const Site& site, Request&& request, Respond respond) {
    with_settings_body(site, request, std::move(respond), on_req, [](daemon::Daemon& d, bool on) {
        if (auto set = daemon::set_presence(d, on); !set) return owner_err(std::move(set.error()));
        // The view is built after the change, so the answer shows the new state and not the one
        // before it.
        return json_200(daemon::presence_view(d));
    });
}

void owner_set_chat_sound(const Site& site, Request&& request, Respond respond) {
    with_settings_body(site, request, std::move(respond), on_req, [](daemon::Daemon& d, bool on) {
        if (auto set = daemon::set_chat_sound(d, on); !set) return owner_err(std::move(set.error()));
        ordered_json out = ordered_json::object();
        // Read back from the keeper, not echoed from `on`. The stored value is optional and an
        // unset one counts as on, so the answer is false only for a stored false.
        out["on"] = d.keeper().chat_sound.value_or(true);
        return json_200(out);
    });
}

void owner_public_profile(const Site& site, Request&& request, Respond respond) {
    with_settings_body(site, request, std::move(respond), on_req, [](daemon::Daemon& d, bool on) {
        if (auto set = daemon::set_public_profile(d, on); !set) return owner_err(std::move(set.error()));
        // Runs after the setting is stored. An error answer from this step therefore does not mean
        // that the setting was refused.
        if (auto sent = daemon::publish_person(d, hail::Source::kept); !sent) return owner_err(std::move(sent.error()));
        ordered_json out = ordered_json::object();
        out["on"] = on;
        // Literally true, because a failed publish has already returned above.
        out["published"] = true;
        return json_200(out);
    });
}

void owner_set_ai_work(const Site& site, Request&& request, Respond respond) {
    with_settings_body(site, request, std::move(respond), ai_work_req,
                       [](daemon::Daemon& d, const keeper::AiWork& work) {
                           if (auto set = daemon::set_ai_work(d, work); !set) return owner_err(std::move(set.error()));
                           // Asks the daemon for the choice again instead of serializing `work`,
                           // so the client sees what is now in force.
                           return json_200(daemon::ai_work(d).serialize());
                       });
}

HandlerTable owner_account_handlers() {
    // Static, so the entries outlive this call whatever the returned table refers to. The builders
    // capture nothing; the handlers they make hold a pointer to the site, which must therefore
    // outlive them.
    static constexpr NamedHandler k_ways[] = {
        {"owner_set_mode",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_mode(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_presence",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_presence(*s, std::move(respond)); };
         }},
        {"owner_set_presence",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_presence(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_set_chat_sound",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_chat_sound(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_public_profile",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_public_profile(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_set_ai_work",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_ai_work(*s, std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
