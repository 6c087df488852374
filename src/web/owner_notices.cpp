/*
 * Switches desktop notices on or off and hands the desktop the items it has not shown yet. Both
 * handlers run their work through on_daemon and share two pieces of state, the os_notify flag in
 * the profile and the told mark. Asking for the feed is therefore not a plain read: what one call
 * hands out, the next leaves out.
 */
#include "web/owner_notices.hpp"

#include <utility>

#include "daemon/people/people.hpp"
#include "daemon/views.hpp"
#include "vault/profile_file.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {

void owner_os_notify(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto on = on_req(*body);
    if (!on) return respond(std::move(on.error()));
    // Only the bool is carried over, so a body without a usable switch never reaches the flag.
    on_daemon(site, std::move(respond), [on = *on](daemon::Daemon& d) {
        auto set = daemon::set_os_notify(d, on);
        return set ? empty(204) : owner_err(std::move(set.error()));
    });
}

void owner_os_notifications(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        // Off: nothing is gathered and the told mark stays where it is.
        if (!vault::profile_flag(d.dir(), "os_notify")) return json_200(json::array());
        // Gathered before the mark is locked, so a slow source never holds
        // another reader at the mark.
        auto waiting = daemon::waiting(d);
        // Returning here leaves the told mark alone, so items are not counted as shown when
        // gathering them failed.
        if (!waiting) return owner_err(std::move(waiting.error()));
        return json_200(daemon::os_notifications(d, *waiting));
    });
}

HandlerTable owner_notices_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_os_notify",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_os_notify(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_os_notifications",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 owner_os_notifications(*s, std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
