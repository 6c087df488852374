// Invitations left at homes: the sender's telling of a new member and its
// retry, the receiving home's gate and keeping step, and the inviter's
// home spending an offer for the identity it was minted for.

#include <iostream>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/invites/left_forms.hpp"
#include "daemon/loops.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/ways/ways.hpp"
#include "model/keeper_display.hpp"
#include "util/log.hpp"
#include "substrate/person_record.hpp"

namespace tarnwick::daemon {
namespace {

std::uint64_t left_now_s(Daemon& d) { return d.env().now_ms() / 1000; }

Result<std::string> leave_for_real(Daemon& d, std::string_view home, const std::string& body) {
    return ask_at_home(d, "INVITE.LEAVE", home, body);
}

// The left invitation of a space this device keeps, with the role given.
Result<json> left_of(Daemon& d, std::string_view address, roles::Role role) {
    const KeptSpace kept = TRY(space_any(d, address));
    const std::string link = TRY(link_fragment(d, address));
    return left_invitation(link, kept.record.name, role, d.display().name, kept.record.chat);
}

std::string left_text(const json& row, const char* key) {
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A failed delete is only said: the row is retried at the next tick.
void drop_telling(Daemon& d, const std::string& key) {
    if (auto gone = me_write(d, key, std::nullopt); !gone) diag("me", key + ": " + gone.error().message);
}

}  // namespace

// Looks up the home in the person's record and hands the body to `ask`, which does the sending:
// `leave_for_real` in the plain forms below, another function where the caller gives one. The
// answer's text is dropped; only success or failure comes back.
Result<void> leave_at_home_with(Daemon& d, std::string_view did, const json& body, const LeaveAsk& ask) {
    const hail::PersonRecord record = TRY(person_record_of(d, did));
    if (!record.profile || record.profile->empty())
        return fail(ErrorKind::not_found, std::string(did) + "'s record names no home to knock at");
    TRY(ask(d, *record.profile, body.dump()));
    return {};
}

Result<void> leave_at_home(Daemon& d, std::string_view did, const json& body) {
    return leave_at_home_with(d, did, body, leave_for_real);
}

Result<void> deliver_invitation_with(Daemon& d, std::string_view address, std::string_view did, roles::Role role,
                                     const LeaveAsk& ask) {
    // Built anew at each try, so a retry carries the space's present name and link.
    const json body = TRY(left_of(d, address, role));
    return leave_at_home_with(d, did, body, ask);
}

Result<void> deliver_invitation(Daemon& d, std::string_view address, std::string_view did, roles::Role role) {
    return deliver_invitation_with(d, address, did, role, leave_for_real);
}

// Success means told or kept for later: a failed delivery becomes a telling row that
// `telling_tick_with` retries, and an error comes back only when that row cannot be written.
Result<void> told_or_kept(Daemon& d, std::string_view address, std::string_view did, roles::Role role,
                          const LeaveAsk& ask) {
    auto delivered = deliver_invitation_with(d, address, did, role, ask);
    if (delivered) return {};
    std::cerr << address << ": inviting " << did << ": " << delivered.error().message << "; asked again at the tick\n";
    return me_put(d, k_telling_prefix, telling_id(address, did),
                  telling_row(address, did, left_now_s(d), delivered.error().message));
}

// The result says nothing of the delivery, which runs later on the blocking pool; a failure there
// ends in a telling row or, if that cannot be written, in the log.
Result<void> tell_member_with(Daemon& d, std::string_view address, std::string_view did, roles::Role role,
                              LeaveAsk ask) {
    if (!space_any(d, address)) return {};
    // Owned by the task, so the daemon outlives the wait for the other home.
    auto held = d.arc();
    if (!held) return {};
    // Started only from the runtime, as `soon` starts tasks. Owned copies:
    // the caller's views end with its row write. The leaving signs in at the
    // member's home and waits for it, which the peer transport refuses on
    // the runtime's own threads: it runs on the blocking pool.
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) return {};
    runtime->blocking([held, address = std::string(address), did = std::string(did), role, ask = std::move(ask)] {
        if (auto kept = told_or_kept(*held, address, did, role, ask); !kept) diag("inviting", kept.error().message);
    });
    return {};
}

Result<void> tell_member(Daemon& d, std::string_view address, std::string_view did, roles::Role role) {
    return tell_member_with(d, address, did, role, leave_for_real);
}

Result<void> telling_tick_with(Daemon& d, std::uint64_t now, const LeaveAsk& ask) {
    // The checks run in a fixed order: the row's age, whether the space is held, whether the
    // person is still a member, then the delivery. Age comes first so that a row waiting for its
    // space also comes to an end.
    for (const auto& row : me_rows(d, k_telling_prefix)) {
        if (!row.value.is_object()) continue;
        const std::string address = left_text(row.value, "address");
        const std::string to = left_text(row.value, "to");
        const auto at = row.value.find("at");
        // A row without a usable time counts from 0, and so as very old. With `at` 1000 and a life
        // of 500, a row is still tried at 1499 and given up at 1500.
        const std::uint64_t since = at != row.value.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
        if (since + k_telling_life_s <= now) {
            std::cerr << address << ": inviting " << to << ": given up, nothing took it\n";
            drop_telling(d, row.key);
            continue;
        }
        // A space not held here may come back (a copy being fetched): the
        // row waits for it.
        if (!space_any(d, address)) continue;
        // The role is taken from the members as they stand now, not from the row, so a role
        // changed since is the one sent. Someone no longer a member has nothing to be told, and
        // the row goes.
        const auto members = space_members(d, address);
        const roles::Member* member = members.role_of(to);
        if (!member) {
            drop_telling(d, row.key);
            continue;
        }
        auto delivered = deliver_invitation_with(d, address, to, member->role, ask);
        // The row is not rewritten, so its age keeps running from the time already in it.
        if (!delivered) {
            std::cerr << address << ": inviting " << to << ": " << delivered.error().message << "\n";
            continue;
        }
        // Dropped only after a delivery: a stop between the two tells the person twice rather than
        // not at all.
        drop_telling(d, row.key);
    }
    return {};
}

Result<void> telling_tick_at(Daemon& d, std::uint64_t now) { return telling_tick_with(d, now, leave_for_real); }

// ---- the receiving home ----

std::optional<std::string> may_leave(Daemon& d, std::string_view sender, const json& body) {
    // Gathers what `leave_refusal` judges by, reading no more than the case needs: a connect offer
    // skips the contacts, a known contact skips the follow list, and `reads` is asked only for
    // someone followed who is not a contact. Facts not looked up keep the defaults of
    // `LeftSender`.
    LeftSender who;
    who.blocked = is_blocked(d, sender);
    const bool connect = offers_connect(body);
    if (!connect) {
        for (const auto& contact : book(d))
            if (contact.did == sender) who.contact = true;
    }
    if (connect || !who.contact) who.followed = is_followed(d, sender);
    if (!connect && !who.contact && who.followed) {
        const auto marks = reads(d);
        const auto found = marks.find(sender);
        who.follows_you = found != marks.end() && found->second.follows_you.has_value();
    }
    const auto refused = leave_refusal(who, connect);
    if (!refused) return std::nullopt;
    return std::string(*refused);
}

Result<std::string> take_left_invitation(Daemon& d, std::string_view sender, const json& offered,
                                         std::optional<std::string_view> door) {
    std::string link;
    if (offered.is_object())
        if (const auto found = offered.find("link"); found != offered.end() && found->is_string()) link = *found;
    const LinkKeys keys = TRY(parse_link_keys(link));
    // A copy whose doors no longer take this person stays here; being
    // invited again lets them back into it.
    if (space_any(d, keys.address) && !removed_copy(d, keys.address))
        return fail(ErrorKind::invalid, "this device keeps that space");
    json waiting = TRY(waiting_invitation(offered, keys.address, sender, left_now_s(d)));
    if (door) waiting["door"] = std::string(*door);
    // Kept under the space's address, so a later invitation to the same space takes the place of
    // an earlier one. Nothing is joined here; the row only records the offer as waiting.
    TRY(me_put(d, k_asked_prefix, keys.address, waiting));
    tell_changed(d, "invitations", std::nullopt);
    return keys.address;
}

// ---- the inviter's home ----

Result<json> accept_offer_with(Daemon& d, std::string_view caller, std::string_view code, const ExchangeOnce& exchange) {
    // The offer's row is deleted last, so a failure at an earlier step leaves it standing, and the
    // same caller can try again with the same code until it expires.
    const std::uint64_t now = left_now_s(d);
    const std::string hash = invite_hash(code);
    const auto all = invites(d);
    const auto found = all.find(hash);
    // One answer covers a code that is unknown, of the home kind, minted for somebody else, or
    // lapsed, so the caller is not told which.
    if (found == all.end() || found->second.home || found->second.to != caller || now >= found->second.expires)
        return fail(ErrorKind::forbidden, "that offer has been taken up, or has expired");
    const Invite offer = found->second;
    TRY(ensure_admin_of(d, offer.space));
    std::string name;
    for (const auto& contact : book(d))
        if (contact.did == caller) name = contact.name;
    roles::Member member = roles::Member::make(std::string(caller), offer.role);
    member.name = name;
    TRY(put_member(d, offer.space, member, false));
    // Where `space` finds no such space on this device, the new member has to reach the space's
    // other doors before the caller gets a yes; an empty text from `exchange` means that it went
    // through.
    if (!space(d, offer.space)) {
        const std::string missed = exchange(d, offer.space);
        if (!missed.empty())
            return fail(ErrorKind::unavailable, "the space's other doors did not answer: " + missed);
    }
    TRY(put_invite(d, hash, std::nullopt));
    json answer = json::object();
    answer["role"] = roles::to_string(offer.role);
    answer["space"] = offer.space;
    return answer;
}

Result<json> accept_offer(Daemon& d, std::string_view caller, std::string_view code) {
    // Turns the outcome into the one text `accept_offer_with` reads: the exchange's own error, or
    // the message of a call that failed outright.
    return accept_offer_with(d, caller, code, [](Daemon& daemon, std::string_view address) {
        auto done = exchange_once(daemon, address, false);
        return done.outcome ? done.outcome->error : done.outcome.error().message;
    });
}

}  // namespace tarnwick::daemon
