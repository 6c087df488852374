#include "web/owner_invitations.hpp"

#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/invites.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {

std::expected<roles::Role, Response> invite_role(const json& body) {
    auto given = optional_text(body, "role");
    if (!given) return std::unexpected(std::move(given.error()));
    const std::string word = given->value_or("");
    if (word.empty() || word == "viewer") return roles::Role::viewer;
    if (word == "collaborator") return roles::Role::collaborator;
    if (word == "admin") return roles::Role::admin;
    return std::unexpected(owner_err(Error{ErrorKind::invalid, word + " is not a role to invite someone at"}));
}

std::expected<DecideReq, Response> decide_req(const json& body) {
    DecideReq out;
    auto accept = bool_field(body, "accept");
    if (!accept) return std::unexpected(std::move(accept.error()));
    out.accept = *accept;
    auto always = optional_bool(body, "always");
    if (!always) return std::unexpected(std::move(always.error()));
    out.always = always->value_or(false);
    auto mine = optional_bool(body, "mine");
    if (!mine) return std::unexpected(std::move(mine.error()));
    out.mine = mine->value_or(false);
    return out;
}

void owner_invite(const Site& site, std::string address, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto role = invite_role(*body);
    if (!role) return respond(std::move(role.error()));
    on_daemon(site, std::move(respond), [address = std::move(address), role = *role](daemon::Daemon& d) {
        auto link = daemon::mint_invite(d, address, role);
        if (!link) return owner_err(std::move(link.error()));
        json out = json::object();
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
    on_daemon(site, std::move(respond), [address = std::move(address), accept = decided->accept](daemon::Daemon& d) {
        if (accept) {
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
