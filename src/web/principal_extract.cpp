/*
 * Turns an owner request into the principal it acts as, or into the answer that refuses it. An
 * attached principal is taken before any bearer session is looked up. The grant is then weighed
 * against method and path, an agent's attempt is noted whether allowed or not, and only a refusal
 * goes on to choose its sentence.
 */
#include "daemon/agents.hpp"
#include "daemon/owner.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {

std::expected<daemon::Principal, Response> extract_principal(daemon::Daemon& d, const Request& request) {
    daemon::Principal principal;
    if (request.principal) {
        principal = *request.principal;
    } else {
        const auto authorization = header(request.headers, "authorization");
        const auto token = authorization ? bearer_token(*authorization) : std::nullopt;
        auto session = token ? daemon::session_principal(d, *token) : std::nullopt;
        if (!session) return std::unexpected(text(401, k_session_required));
        principal = std::move(session->principal);
    }
    const std::string_view path = path_under_rule(request.path());
    const bool allowed = allows(principal, request.method, path);
    // Reads too: the person sees everything an agent looked at.
    if (principal.grant == daemon::Grant::agent) daemon::note_act(d, principal, request.method, path, allowed);
    if (allowed) return principal;
    // Has to precede the vault test: an undecodable path counts as listed, and would otherwise be
    // answered 403 instead of 400.
    if (!decoded_segments(path)) return std::unexpected(text(400, k_bad_escape));
    if (listed(vault_only(), path)) return std::unexpected(text(403, k_vault_only));
    if (principal.grant == daemon::Grant::agent) return std::unexpected(text(403, k_agent_refused));
    return std::unexpected(text(403, k_read_only));
}

std::string rewriter(const daemon::Principal& principal) {
    if (principal.agent) return *principal.agent;
    if (principal.frame) return *principal.frame;
    return "you";
}

}  // namespace tarnwick::web
