/*
 * Runs one sync exchange for a joined space on the site's blocking side and answers with the
 * resulting status. Unlike a route built on `on_daemon`, it takes its own handle to the daemon and
 * checks it itself.
 */
#include "web/owner_sync.hpp"

#include "daemon/daemon.hpp"
#include "daemon/sync/sync.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {

void owner_sync_joined(const Site& site, std::string address, Respond respond) {
    // The handle is taken before the work is queued and kept in the lambda, so the exchange uses
    // the same daemon throughout. An empty handle is answered with the shut-down sentence.
    site.blocking([d = site.daemon().arc(), address = std::move(address), respond = std::move(respond)] {
        if (!d) return respond(owner_err(Error{ErrorKind::unavailable, std::string(daemon::k_shut_down)}));
        auto status = daemon::sync_space(*d, address);
        if (!status) return respond(owner_err(std::move(status.error())));
        // The status arrives as finished text, so only the content type has to be set to JSON.
        Response answer = text(200, status->to_body());
        set_header(answer.headers, "content-type", std::string(k_json));
        respond(std::move(answer));
    });
}

HandlerTable owner_sync_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_sync_joined",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_sync_joined(*s, std::string(param(p, "address").value_or("")), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
