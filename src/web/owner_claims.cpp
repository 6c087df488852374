/*
 * Shows the pending claim and passes on the person's answer to it. Showing needs no input;
 * deciding first checks the body on the calling side, then gives the daemon a small value to act
 * on.
 */
#include "web/owner_claims.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {

void owner_claim(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::claim_shown(d)); });
}

void owner_claim_decide(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = decide_req(*body);
    if (!req) return respond(std::move(req.error()));
    // Copied out of the parsed body so the job owns what it needs after the request is gone.
    const daemon::DecideReq answer{req->accept, req->always, req->mine};
    on_daemon(site, std::move(respond), [answer](daemon::Daemon& d) -> Response {
        auto decided = daemon::claim_decide(d, answer);
        if (!decided) return owner_err(std::move(decided.error()));
        ordered_json out = ordered_json::object();
        // The first star opens the result and the second the optional inside: a success with no
        // did answers {"did": null}, still a 200.
        out["did"] = *decided ? ordered_json(**decided) : ordered_json(nullptr);
        return json_200(out);
    });
}

HandlerTable owner_claims_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_claim",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_claim(*s, std::move(respond)); };
         }},
        {"owner_claim_decide",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_claim_decide(*s, std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
