/*
 * Serves the daemon's frame reference as JSON: the one route reads nothing from the request and
 * hands the lookup to on_daemon, and the handler keeps a pointer to the site, which must outlive
 * it.
 */
#include "web/owner_reference.hpp"

#include <utility>

#include "daemon/frames/frames.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {

void owner_reference(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::reference(d)); });
}

HandlerTable owner_reference_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_reference",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_reference(*s, std::move(respond)); };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
