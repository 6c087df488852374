/*
 * Answers with the daemon's current list of visits, read anew for each request; the daemon call
 * has no failure case, so the route has no error branch.
 */
#include "web/owner_visitors.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/views.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {

void owner_visitors(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::visiting(d)); });
}

HandlerTable owner_visitors_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_visitors",
         [](const Site& site) -> Handler {
             // The site is held by address and must outlive this handler.
             return [s = &site](Request&&, Params&&, Respond respond) { owner_visitors(*s, std::move(respond)); };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
