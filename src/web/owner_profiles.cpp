/*
 * Lets the owner's pages list the profiles and ask for a switch, a rename or a discard, and lets
 * the tray collect what it has to carry out. The ask routes pass a wish to the daemon and report
 * whether it was accepted; the take route gathers the pending ones into a single answer.
 */
#include "web/owner_profiles.hpp"

#include <optional>
#include <string>
#include <utility>

#include "daemon/profiles.hpp"
#include "daemon/tray_asks.hpp"
#include "web/account_bodies.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {
namespace {

// `port` is null for a profile without one, so the key is there in either case. `discard` is the
// negation of a refusal: true means that asking for a discard would not be turned down at this
// moment.
json profiles_json(daemon::Daemon& d) {
    json list = json::array();
    for (const auto& p : profiles::list(d))
        list.push_back(json{{"current", p.current},
                            {"label", p.label},
                            {"name", p.name},
                            {"port", p.port ? json(*p.port) : json(nullptr)},
                            {"running", p.running}});
    return json{{"discard", !profiles::discard_refused(d)},
                {"profiles", std::move(list)},
                {"tray", d.tray().supervised.load()}};
}

// What the tray carries out, or null; a JSON object writes its keys in
// byte order, so a discard comes before a profile change's keys.
json pending_asks(daemon::Daemon& d) {
    // Stays null when neither source has anything. A switch alone gives `name` and `rename`, a
    // tray ask alone gives one key named after the ask with the value true, and with both the
    // ask's key is added to the same object.
    json out = nullptr;
    if (auto change = profiles::take_switch(d)) out = json{{"name", change->first}, {"rename", change->second}};
    if (auto ask = profiles::take_tray_ask(d)) {
        if (out.is_null()) out = json::object();
        out[*ask] = true;
    }
    return out;
}

}  // namespace

HandlerTable owner_profiles_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_profiles",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) { return json_200(profiles_json(d)); });
             };
         }},
        {"owner_switch_ask",
         [](const Site& site) -> Handler {
             // `with_body` pairs a body reader with the daemon work, so this lambda starts from a
             // parsed ask and deals only with the daemon's answer.
             return with_body(site, switch_ask, [](daemon::Daemon& d, const SwitchAsk& ask) {
                 auto name = profiles::ask_switch(d, ask.name, ask.fresh);
                 if (!name) return owner_err(std::move(name.error()));
                 return json_200(json{{"name", *name}, {"ok", true}});
             });
         }},
        {"owner_switch_take",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) { return json_200(pending_asks(d)); });
             };
         }},
        {"owner_rename_ask",
         [](const Site& site) -> Handler {
             return with_body(site, rename_ask, [](daemon::Daemon& d, const std::string& wanted) {
                 auto folder = profiles::ask_rename(d, wanted);
                 if (!folder) return owner_err(std::move(folder.error()));
                 // Three outcomes: an error, success without a folder, sent as null, and success
                 // with one. The outer test must come first, since the inner optional exists only
                 // on success.
                 if (!*folder) return json_200(json(nullptr));
                 return json_200(json{{"folder", **folder}, {"ok", true}});
             });
         }},
        {"owner_discard_ask",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) {
                     // Takes no body; the refusal that `discard` in the list foretells can still
                     // come here, as things may have changed since.
                     auto done = profiles::ask_discard(d);
                     return done ? json_200(json{{"ok", true}}) : owner_err(std::move(done.error()));
                 });
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
