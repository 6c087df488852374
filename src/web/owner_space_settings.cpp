/*
 * Changes how a space looks, who reaches it and whether it runs here, and lets the person leave
 * it. Each route with a body parses it first and refuses a bad one before calling on_daemon; the
 * daemon's result then becomes a view, a small object or a bare 204. The caller's principal
 * matters in two routes: the general patch refuses a tier from some callers, and the access ask
 * needs an agent's name. The patch is written in steps and is not undone when a later step fails.
 */
#include "web/owner_space_settings.hpp"

#include <utility>
#include <vector>

#include "daemon/access_asks.hpp"
#include "daemon/daemon.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "model/settings.hpp"
#include "util/utf8.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// The caller as `with_principal` attached it; one that somehow came
// without is taken as the most limited caller that writes.
daemon::Principal settings_caller(const Request& request) {
    // The agent fallback matters in owner_set_space, where such a caller is refused when the patch
    // holds a tier.
    if (request.principal) return *request.principal;
    daemon::Principal agent;
    agent.grant = daemon::Grant::agent;
    return agent;
}

using SettingRows = std::vector<std::pair<std::string, std::string>>;

// The patch's steps in their order; each answers its refusal at once, and
// the rows of the steps before it stay written.
Response apply_patch(daemon::Daemon& d, const std::string& address, const SpacePatch& patch) {
    // For a patch with a colour and a name, the renderer and media steps are skipped, the colour
    // row is written, and then set_space gets the name. If set_space refuses, the client sees an
    // error but the new colour remains.
    if (patch.renderer)
        if (auto drawn = daemon::set_renderer(d, address, *patch.renderer); !drawn)
            return owner_err(std::move(drawn.error()));
    if (patch.media) {
        // Asked before the rows are set, so that its refusal leaves this step's setting unwritten.
        if (auto written = daemon::space_written(d, address); !written) return owner_err(std::move(written.error()));
        // Settings rows hold text, so the media value is stored as compact JSON.
        const SettingRows rows{{std::string(space::k_setting_media), to_compact(json(*patch.media))}};
        if (auto set = daemon::set_settings(d, address, rows); !set) return owner_err(std::move(set.error()));
    }
    // Colour and image go down in one set_settings call, with a row just for the one the patch
    // holds. A value of blanks alone is trimmed to empty text and still written; an absent one
    // writes no row.
    if (patch.color || patch.image) {
        if (auto written = daemon::space_written(d, address); !written) return owner_err(std::move(written.error()));
        SettingRows rows;
        if (patch.color) rows.emplace_back(space::k_setting_color, trim_unicode_space(*patch.color));
        if (patch.image) rows.emplace_back(space::k_setting_image, trim_unicode_space(*patch.image));
        if (auto set = daemon::set_settings(d, address, rows); !set) return owner_err(std::move(set.error()));
    }
    // Runs even when the patch holds none of these fields, because its view is the answer to the
    // whole patch. Fields absent from the patch are passed on empty.
    daemon::SpaceFields fields{.name = patch.name, .description = patch.description, .hours = patch.hours, .tier = {}};
    if (patch.tier) fields.tier = space::tier_named(*patch.tier);
    auto view = daemon::set_space(d, address, fields);
    return view ? json_200(*view) : owner_err(std::move(view.error()));
}

}  // namespace

// The principal is handed in as a value of its own, so the tier checks do not depend on the
// request.
void owner_set_space(const Site& site, daemon::Principal principal, std::string address, Request&& request,
                     Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto patch = space_patch(*body);
    if (!patch) return respond(std::move(patch.error()));
    // Who can reach a space is the keeper's to say: an agent never sets it,
    // and the home's surface reads this route but changes no tier.
    if (patch->tier && principal.grant == daemon::Grant::agent) return respond(text(403, k_agent_refused));
    if (patch->tier && principal.grant == daemon::Grant::home) return respond(text(403, k_read_only));
    on_daemon(site, std::move(respond), [address = std::move(address), patch = std::move(*patch)](daemon::Daemon& d) {
        return apply_patch(d, address, patch);
    });
}

// Sets the tier alone: the other fields of SpaceFields keep their defaults. The answer is the
// space's view after the change.
void owner_access(const Site& site, std::string address, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto tier = access_req(*body);
    if (!tier) return respond(std::move(tier.error()));
    on_daemon(site, std::move(respond),
              [address = std::move(address), tier = space::tier_named(*tier)](daemon::Daemon& d) {
                  daemon::SpaceFields fields;
                  fields.tier = tier;
                  auto view = daemon::set_space(d, address, fields);
                  return view ? json_200(*view) : owner_err(std::move(view.error()));
              });
}

void owner_access_ask(const Site& site, daemon::Principal principal, std::string address, Request&& request,
                      Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto tier = access_req(*body);
    if (!tier) return respond(std::move(tier.error()));
    // The person's own surfaces set a tier; only an agent asks for one.
    if (!principal.agent || principal.agent->empty())
        return respond(text(400, "only an agent asks; set it with PUT access"));
    on_daemon(site, std::move(respond),
              [agent = std::move(*principal.agent), address = std::move(address),
               word = std::move(*tier)](daemon::Daemon& d) {
                  // The dereference relies on access_req letting through just the words tier_named
                  // knows; a tier word added to one must be added to the other.
                  auto pending = daemon::ask_access(d, agent, address, *space::tier_named(word));
                  if (!pending) return owner_err(std::move(pending.error()));
                  json out = json::object();
                  out["pending"] = *pending;
                  // Sends back the word as asked, which is why the task keeps the text and not the
                  // tier.
                  out["tier"] = word;
                  return json_200(out);
              });
}

void owner_online(const Site& site, std::string address, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto on = on_req(*body);
    if (!on) return respond(std::move(on.error()));
    // The body says whether the space is on, the daemon whether it is paused, so the value is
    // flipped: `on` false gives paused true.
    on_daemon(site, std::move(respond), [address = std::move(address), paused = !*on](daemon::Daemon& d) {
        // The pause must succeed before it is told to others; a refusal returns with nothing said.
        auto state = daemon::pause_here(d, address, paused);
        if (!state) return owner_err(std::move(state.error()));
        // The act row travels to the person's other devices; its failure
        // never changes the answer, the pause has happened.
        daemon::say_paused(d, address, paused);
        return json_200(*state);
    });
}

// Unlike owner_online, the flag goes to the daemon as it came, and success carries no body.
void owner_on_demand(const Site& site, std::string address, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto on = on_req(*body);
    if (!on) return respond(std::move(on.error()));
    on_daemon(site, std::move(respond), [address = std::move(address), on = *on](daemon::Daemon& d) {
        auto set = daemon::set_on_demand(d, address, on);
        return set ? empty(204) : owner_err(std::move(set.error()));
    });
}

// Takes the same on/off body as owner_on_demand and passes it unflipped to set_requests.
void owner_requests(const Site& site, std::string address, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto on = on_req(*body);
    if (!on) return respond(std::move(on.error()));
    on_daemon(site, std::move(respond), [address = std::move(address), on = *on](daemon::Daemon& d) {
        auto set = daemon::set_requests(d, address, on);
        return set ? empty(204) : owner_err(std::move(set.error()));
    });
}

void owner_leave(const Site& site, std::string address, Respond respond) {
    on_daemon(site, std::move(respond), [address = std::move(address)](daemon::Daemon& d) {
        // The person's own spaces, the home too, are not left this way.
        if (daemon::space(d, address)) return text(404, "not a space joined here");
        if (auto left = daemon::leave(d, address); !left) return owner_err(std::move(left.error()));
        json out = json::object();
        // Names the address that was left, where the leave action of owner_space_action answers
        // 204 without a body.
        out["left"] = address;
        return json_200(out);
    });
}

// The action word is compared as it came, and the match is exact. A word that fits none falls to
// the 404 at the end; respond is still whole there, because it is moved away just in a branch that
// returns.
void owner_space_action(const Site& site, std::string address, std::string action, Respond respond) {
    // Two words for one act: both call daemon::leave.
    if (action == "leave" || action == "forget")
        return on_daemon(site, std::move(respond), [address = std::move(address)](daemon::Daemon& d) {
            auto left = daemon::leave(d, address);
            return left ? empty(204) : owner_err(std::move(left.error()));
        });
    if (action == "rotate")
        return on_daemon(site, std::move(respond), [address = std::move(address)](daemon::Daemon& d) {
            // rotate's own result is used just for its error, so the view is read afresh
            // afterwards to show the space as it now stands.
            if (auto turned = daemon::rotate(d, address); !turned) return owner_err(std::move(turned.error()));
            auto view = daemon::info_of(d, address);
            return view ? json_200(*view) : owner_err(std::move(view.error()));
        });
    respond(empty(404));
}

HandlerTable owner_space_settings_handlers() {
    // Static storage lets the array live on after the function returns. The lambdas inside capture
    // nothing; the handlers they make hold the site's address, so the site must outlive them.
    static constexpr NamedHandler k_ways[] = {
        {"owner_set_space",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // The caller is copied out of `r` in the same call that passes `r` on. That holds
                 // in any order of evaluation, because std::move is a mere cast and the parameter
                 // is a reference, so nothing is taken from `r` before the route's body runs.
                 owner_set_space(*s, settings_caller(r), std::string(param(p, "address").value_or("")), std::move(r),
                                 std::move(respond));
             };
         }},
        {"owner_access",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // An absent address goes on as empty text; no handler here refuses it, so the
                 // daemon's lookup has to.
                 owner_access(*s, std::string(param(p, "address").value_or("")), std::move(r), std::move(respond));
             };
         }},
        {"owner_access_ask",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_access_ask(*s, settings_caller(r), std::string(param(p, "address").value_or("")), std::move(r),
                                  std::move(respond));
             };
         }},
        {"owner_online",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_online(*s, std::string(param(p, "address").value_or("")), std::move(r), std::move(respond));
             };
         }},
        {"owner_on_demand",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_on_demand(*s, std::string(param(p, "address").value_or("")), std::move(r), std::move(respond));
             };
         }},
        {"owner_requests",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_requests(*s, std::string(param(p, "address").value_or("")), std::move(r), std::move(respond));
             };
         }},
        {"owner_leave",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_leave(*s, std::string(param(p, "address").value_or("")), std::move(respond));
             };
         }},
        {"owner_space_action",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 // An absent action becomes empty text, which fits no known word and so ends in
                 // 404.
                 owner_space_action(*s, std::string(param(p, "address").value_or("")),
                                    std::string(param(p, "action").value_or("")), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
