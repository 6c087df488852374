// What the inviter's home answers about a code: the view of an open
// invitation, and its redeem, which spends it once.

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/keeper_display.hpp"
#include "rows/roster.hpp"
#include "store/store.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

// Gives connect one refusal for two moments, a code with no open invitation and a row gone by the
// time it is taken, so the redeemer reads the same answer in both.
Error used_or_expired() { return Error{ErrorKind::forbidden, std::string(k_used_or_expired)}; }

}  // namespace

// Looks without spending: nothing is taken or marked here. An invitation without a space is
// answered with color, people, role and space left null, while one whose space is no longer found
// is answered as if there were no invitation.
std::optional<json> peek_invite(Daemon& d, std::string_view code) {
    const auto invite = home_invite(d, code);
    if (!invite) return std::nullopt;
    json view = json::object();
    view["from"] = d.user_did();
    view["from_name"] = d.display().name;
    view["color"] = nullptr;
    view["people"] = nullptr;
    view["role"] = nullptr;
    view["space"] = nullptr;
    if (invite->space.empty()) return view;
    const auto kept = space_any(d, invite->space);
    if (!kept) return std::nullopt;
    const std::string& address = invite->space;
    // The count is made inside the callback, while the rows are open; people stays null if the
    // callback is not run.
    with_row_log(d, address, [&](const store::Store& rows) { view["people"] = roles::roster_of(rows, address).members.size(); });
    if (!kept->record.color.empty()) view["color"] = kept->record.color;
    view["role"] = roles::to_string(invite->role);
    view["space"] = kept->record.name;
    return view;
}

Result<json> connect(Daemon& d, std::string_view code, std::string_view caller, std::string_view card,
                     const MintOffer& mint) {
    if (caller == d.user_did()) return fail(ErrorKind::forbidden, "that is your own invitation");
    if (!keeps_home(d)) return fail(ErrorKind::unavailable, std::string(k_spent_at_keeper));
    const auto open = home_invite(d, code);
    if (!open) return std::unexpected(used_or_expired());
    // What the offer needs is found before the code is spent, so that a
    // space gone from here costs the redeemer nothing.
    json offered = nullptr;
    // Both lookups return their error from here, before the row is taken. Without a space, offered
    // stays null and no accept is minted further down.
    if (!open->space.empty()) {
        const std::string link = TRY(link_fragment(d, open->space));
        const KeptSpace kept = TRY(space_any(d, open->space));
        offered = json{{"link", link}, {"role", roles::to_string(open->role)}, {"space", kept.record.name}};
    }
    const std::string hash = invite_hash(code);
    // The row found above may be gone by now, so this take, and not the earlier look, decides who
    // gets the invitation. Everything after it works from the taken row.
    const auto taken = TRY(take_invite_row(d, hash));
    if (!taken) return std::unexpected(used_or_expired());
    if (!taken->space.empty()) {
        auto accept = mint(d, taken->space, caller, false, taken->role);
        if (!accept) {
            // Nothing to join: the invitation stands again, unspent.
            if (auto back = put_invite(d, hash, *taken); !back)
                diag("invitation", "not put back after a failed offer: " + back.error().message);
            return std::unexpected(accept.error());
        }
        offered["accept"] = *accept;
    }
    // The row is already taken and any accept already minted, so a failure to note the code is
    // only logged and the redeemer still gets the answer.
    if (auto marked = remember(d, k_spent_prefix, code, taken->expires, true); !marked)
        diag("invitation", "spent and not noted as used: " + marked.error().message);
    // The redeemer is kept as a contact only from here on, so none of the refusals above adds
    // anyone.
    keep_contact(d, caller, card, "");
    json answer = json::object();
    const auto own = own_card(d);
    answer["card"] = own ? json(own->first.to_json()) : json(nullptr);
    answer["from"] = d.user_did();
    answer["from_name"] = d.display().name;
    answer["space"] = std::move(offered);
    return answer;
}

}  // namespace tarnwick::daemon
