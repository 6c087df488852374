/*
 * Turns three kinds of owner request about invitations into daemon calls and the results into JSON
 * answers. Where there is a body, it is read and checked before any daemon work is handed over, so
 * a malformed one is answered at once with the Response its reader made. The rest runs inside
 * on_daemon, which takes over respond and gets a callback that returns the answer. The table at
 * the end ties names to these functions.
 */
#include "web/owner_invitations.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {

void owner_invite(const Site& site, std::string address, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto role = invite_role(*body);
    if (!role) return respond(std::move(role.error()));
    on_daemon(site, std::move(respond), [address = std::move(address), role = *role](daemon::Daemon& d) {
        auto link = daemon::mint_invite(d, address, role);
        if (!link) return owner_err(std::move(link.error()));
        json out = json::object();
        // The link is already minted at this point, so an id that cannot be read from it becomes
        // an empty string in the answer and does not fail the request.
        out["id"] = daemon::invite_id(*link).value_or("");
        out["link"] = *link;
        out["role"] = roles::to_string(role);
        return json_200(out);
    });
}

void owner_invitations(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) {
        auto received = daemon::invitations(d);
        return received ? json_200(*received) : owner_err(std::move(received.error()));
    });
}

void owner_invitation_decide(const Site& site, std::string address, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto decided = decide_req(*body);
    if (!decided) return respond(std::move(decided.error()));
    // The address is moved in and only the flag is copied from the decoded body, so the work holds
    // nothing that belongs to the request.
    on_daemon(site, std::move(respond), [address = std::move(address), accept = decided->accept](daemon::Daemon& d) {
        if (accept) {
            // Either branch leaves early only on failure and drops any success value, so accepting
            // and declining end in the same null answer.
            if (auto joined = daemon::join_offered(d, address); !joined) return owner_err(std::move(joined.error()));
        } else if (auto out = daemon::take_out_invitation(d, address); !out) {
            return owner_err(std::move(out.error()));
        }
        return json_200(json(nullptr));
    });
}

HandlerTable owner_invitations_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_invite",
         [](const Site& site) -> Handler {
             // The Site is held by address, so it must outlive the handler made from it.
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_invite(*s, std::string(param(p, "address").value_or("")), std::move(r), std::move(respond));
             };
         }},
        {"owner_invitations",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_invitations(*s, std::move(respond)); };
         }},
        {"owner_invitation_decide",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_invitation_decide(*s, std::string(param(p, "address").value_or("")), std::move(r),
                                         std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
