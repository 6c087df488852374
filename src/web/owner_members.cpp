/*
 * Reads and changes the roster of one space. A change is parsed and its caller checked before any
 * daemon work; it then becomes either a put_member or a drop_member, which hands over to step_down
 * when the person names themselves and is an Owner. A successful change answers with the roster as
 * it stands afterwards. Removing a member deletes the row first and resets the link second, and
 * the answer says so when only the first worked.
 */
#include "web/owner_members.hpp"

#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"

namespace tarnwick::web {
namespace {

// The caller as `with_principal` attached it; one that came without is
// taken as the most limited caller, which never makes an Owner.
daemon::Principal roster_caller(const Request& request) {
    if (request.principal) return *request.principal;
    daemon::Principal agent;
    agent.grant = daemon::Grant::agent;
    return agent;
}

// For the did "did:x" the key is "member/did:x". drop_member uses one such key both to look for
// the row and to delete it.
std::string member_key(std::string_view did) { return "member/" + std::string(did); }

// Whether the row stands with a value; a log that cannot be read counts as
// the row absent.
bool row_present(daemon::Daemon& d, std::string_view address, std::string_view key) {
    return daemon::from_log(d, address, [key](const store::Store& rows) {
        const auto op = rows.get(key);
        // An op without a value counts as absent too, so finding an op for the key is not enough.
        return op.has_value() && op->value.has_value();
    });
}

Response roster_200(daemon::Daemon& d, std::string_view address) {
    return json_200(daemon::space_members(d, address).to_json());
}

// The person leaves the space's Owners by deleting their own owner row with
// the space's key; never the last Owner, never the one who keeps it.
Response step_down(daemon::Daemon& d, const std::string& address) {
    const std::string me = d.user_did();
    const auto owners = daemon::owners_of(d, address);
    bool mine = false;
    bool another = false;
    // The conditional picks which flag to set. Owners {me, B} set both; {me} sets only mine, which
    // is the last-Owner refusal below; {B} sets only another, so the person is no Owner.
    for (const auto& owner : owners) (owner.did == me ? mine : another) = true;
    if (!mine) return owner_err(Error{ErrorKind::invalid, "you are not an Owner"});
    if (!another) return owner_err(Error{ErrorKind::invalid, "the last Owner cannot step down"});
    const std::string key = roles::owner_row_key(me);
    // Stepping down works by deleting a row, so an Owner who is listed without one has nothing to
    // delete. A space that daemon::space finds on this computer is refused as well, even if the
    // row stands.
    if (!row_present(d, address, key) || daemon::space(d, address))
        return owner_err(Error{ErrorKind::invalid, "the Owner whose computer keeps the space cannot step down yet"});
    // Two layers again: the lookup itself may fail, or it may succeed and find no key. Both must
    // be ruled out before the double dereference below.
    auto secret = daemon::record_key_of(d, address);
    if (!secret) return owner_err(std::move(secret.error()));
    if (!*secret) return owner_err(Error{ErrorKind::invalid, "this computer does not hold the key"});
    // The nullopt in place of a value is what deletes the row.
    if (auto gone = daemon::put_owner_row(d, address, key, **secret, std::nullopt); !gone)
        return owner_err(std::move(gone.error()));
    // Says its own failure on standard error; the step-down has happened.
    daemon::settle_owner_key(d, address);
    return roster_200(d, address);
}

Response drop_member(daemon::Daemon& d, const std::string& address, const std::string& did) {
    // Owners are sorted out before the member row is touched: the person's own did goes to
    // step_down, another Owner's is refused, and only a did that is no Owner reaches the code
    // below.
    for (const auto& owner : daemon::owners_of(d, address)) {
        if (owner.did != did) continue;
        if (did == d.user_did()) return step_down(d, address);
        return owner_err(Error{ErrorKind::invalid, "nobody can remove an Owner; an Owner can only step down"});
    }
    const std::string key = member_key(did);
    // Must be read before the delete, which would make the answer false. It keeps the link from
    // being reset, and the other members from losing it, when the did had no row to remove.
    const bool present = row_present(d, address, key);
    if (auto gone = daemon::write_row_as(d, address, key, std::nullopt, std::nullopt); !gone)
        return owner_err(std::move(gone.error()));
    if (present) {
        // The removed member still holds the old link; the person has to
        // know it keeps working, so a failed reset is the answer.
        if (auto reset = daemon::rotate(d, address); !reset) {
            std::cerr << address << ": a member was removed and the link was not reset: " << reset.error().message
                      << '\n';
            // The row is already gone although the reset failed, so listeners are told here too,
            // before the early return.
            daemon::tell_changed(d, "spaces", std::nullopt);
            return owner_err(Error{ErrorKind::invalid, "the member was removed, but the space's link was not reset: " +
                                                           reset.error().message});
        }
    }
    daemon::tell_changed(d, "spaces", std::nullopt);
    return roster_200(d, address);
}

}  // namespace

void owner_space_members(const Site& site, std::string address, Respond respond) {
    on_daemon(site, std::move(respond),
              [address = std::move(address)](daemon::Daemon& d) { return roster_200(d, address); });
}

void owner_set_space_member(const Site& site, daemon::Principal principal, std::string address,
                            Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = space_member_req(*body);
    if (!req) return respond(std::move(req.error()));
    // The role is in the body, so this check follows the parsing but comes before any daemon work.
    // It covers only the giving of the owner role; home and agent callers pass with other roles
    // and with removals. A request without a principal is an agent here, by roster_caller.
    if (req->member && req->role == roles::Role::owner &&
        (principal.grant == daemon::Grant::home || principal.grant == daemon::Grant::agent))
        return respond(text(403, "an Owner is made from the control room"));
    on_daemon(site, std::move(respond), [address = std::move(address), req = std::move(*req)](daemon::Daemon& d) {
        // With member false only the did is used; the role and name in the request are ignored.
        if (!req.member) return drop_member(d, address, req.did);
        auto roster = daemon::put_member(d, address, roles::Member{req.did, req.role, req.name}, true);
        return roster ? json_200(roster->to_json()) : owner_err(std::move(roster.error()));
    });
}

HandlerTable owner_members_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_space_members",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_space_members(*s, std::string(param(p, "address").value_or("")), std::move(respond));
             };
         }},
        {"owner_set_space_member",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // The order in which these arguments are evaluated does not matter: std::move
                 // only casts, so r is still whole when roster_caller copies the principal out of
                 // it.
                 owner_set_space_member(*s, roster_caller(r), std::string(param(p, "address").value_or("")),
                                        std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
