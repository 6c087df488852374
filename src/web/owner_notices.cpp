#include "web/owner_notices.hpp"

#include <utility>

#include "daemon/people/people.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {

void owner_os_notify(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto on = on_req(*body);
    if (!on) return respond(std::move(on.error()));
    on_daemon(site, std::move(respond), [on = *on](daemon::Daemon& d) {
        auto set = daemon::set_os_notify(d, on);
        return set ? empty(204) : owner_err(std::move(set.error()));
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
    };
    return k_ways;
}

}  // namespace tarnwick::web
