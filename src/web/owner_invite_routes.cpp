/*
 * Serves the link side of invitations: making one, looking into one, joining by one and listing
 * those still open. The two calls that take a link share one body reader, join_req, while the
 * contact call reads its own fields. Once the fields are good, respond moves into on_daemon and
 * the callback's Response becomes the answer, so nothing may touch respond after that. Failures go
 * through owner_err, except that a peek first passes through peek_err.
 */
#include "web/owner_invite_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

// The body of a peek or a join: its required `link`, and `door`.
struct JoinReq {
    std::string link;
    // Empty when no door was given; a join hands it to the daemon as it stands.
    std::optional<std::string> door;
};

// The error side is a finished Response, so callers pass it to respond unchanged. The link is
// checked before the door, and the first field that fails decides the answer.
std::expected<JoinReq, Response> join_req(const Request& request) {
    auto body = json_body(request);
    if (!body) return std::unexpected(std::move(body.error()));
    auto link = text_field(*body, "link");
    if (!link) return std::unexpected(std::move(link.error()));
    auto door = text_or_null(*body, "door");
    if (!door) return std::unexpected(std::move(door.error()));
    return JoinReq{std::move(*link), std::move(*door)};
}

// An inviter's home that no door of answered is a gateway's time-out, not
// a refusal of the request.
Response peek_err(Error error) {
    // Both tests must hold: an unavailable error with other wording falls through to owner_err.
    // The prefix has to match the daemon's message letter for letter, up to and including the
    // opening parenthesis, or a home out of reach is no longer answered with 504.
    if (error.kind == ErrorKind::unavailable && error.message.starts_with("could not reach their Tarnwick ("))
        return text(504, error.message);
    return owner_err(std::move(error));
}

}  // namespace

void owner_invite_contact(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto to = text_or_null(*body, "to");
    if (!to) return respond(std::move(to.error()));
    auto live = optional_bool(*body, "live");
    if (!live) return respond(std::move(live.error()));
    // Two layers are unwrapped here: the outer result was checked above, and the inner optional,
    // empty when live was not given, then counts as false.
    on_daemon(site, std::move(respond), [to = std::move(*to), live = live->value_or(false)](daemon::Daemon& d) {
        auto made = daemon::invite_contact(d, to, live);
        return made ? json_200(*made) : owner_err(std::move(made.error()));
    });
}

void owner_peek_invitation(const Site& site, Request&& request, Respond respond) {
    auto req = join_req(request);
    if (!req) return respond(std::move(req.error()));
    // Only the link goes on to the daemon, but join_req has read the door as well, so a door it
    // refuses ends a peek too.
    on_daemon(site, std::move(respond), [link = std::move(req->link)](daemon::Daemon& d) {
        auto seen = daemon::peek_invitation(d, link);
        return seen ? json_200(*seen) : peek_err(std::move(seen.error()));
    });
}

void owner_join(const Site& site, Request&& request, Respond respond) {
    auto req = join_req(request);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        auto joined = daemon::join_space(d, req.link, req.door);
        return joined ? json_200(*joined) : owner_err(std::move(joined.error()));
    });
}

void owner_invites(const Site& site, Respond respond) {
    // The list comes back as a plain value with no error to map, so this callback has a single
    // outcome, 200.
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(json(daemon::open_invites(d))); });
}

HandlerTable owner_invite_routes_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_invites",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_invites(*s, std::move(respond)); };
         }},
        {"owner_invite_contact",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_invite_contact(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_peek_invitation",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_peek_invitation(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_join",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_join(*s, std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
