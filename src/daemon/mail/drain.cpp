// Bringing home what the person's own mailboxes hold: list each, fetch what
// is not kept yet, keep it as inbox rows, delete it there, and keep the
// figures each mailbox reported.

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/loops.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/tasks.hpp"
#include "substrate/mail.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {

namespace {

// One held mail of a listed mailbox: deleted when kept already, else
// fetched, checked against its id, kept and then deleted. What fails stays
// in the mailbox for the next pass.
void drain_one(Daemon& d, std::string_view slot, const std::string& at, const std::string& id) {
    const std::string url = at + "/" + id;
    if (mail_by_id(d, mail::k_kept_prefix, id)) {
        (void)mail::http("DELETE", url, mailbox_proof(d, slot), std::nullopt, mail::k_answer_max);
        return;
    }
    const auto fetched = mail::http("GET", url, mailbox_proof(d, slot), std::nullopt, hail::mail::k_max_sealed);
    if (!fetched || fetched->status != 200 || fetched->body.size() < mail::k_min_sealed) return;
    if (hail::mail::sealed_id(as_bytes(fetched->body)) != id) return;
    const json row = mail::drained_row(id, base64url_encode(as_bytes(fetched->body)), slot, secs_now(d));
    if (!me_put(d, mail::k_kept_prefix, id, row)) return;
    tell_changed(d, "mail", std::nullopt);
    (void)mail::http("DELETE", url, mailbox_proof(d, slot), std::nullopt, mail::k_answer_max);
}

}  // namespace

void drain_mail(Daemon& d) {
    const auto split = hail::person::split_did(d.user_did());
    const std::string person = split ? split->user : std::string();
    bool listed = false;
    for (const std::string& slot : mailbox_slots(d)) {
        const auto base = mail::mailbox_url(d, slot);
        if (!base) continue;
        const std::string at = *base + "/m/" + person;
        const auto answer = mail::http("GET", at, mailbox_proof(d, slot), std::nullopt, mail::k_listing_max);
        if (!answer || answer->status != 200) continue;
        const auto listing = mail::read_listing(answer->body);
        if (!listing) continue;
        // A failed write is left for the next listing to make good.
        (void)change_stats(d, [&](json& stats) { mail::merge_listing(stats, slot, listing->answer, secs_now(d)); });
        listed = true;
        for (const std::string& id : listing->ids) drain_one(d, slot, at, id);
    }
    if (listed) tell_changed(d, "mailbox", std::nullopt);
}

void drain_mail_soon(Daemon& d) {
    soon("mail", [weak = d.me()]() -> Result<void> {
        if (const auto held = weak.lock()) drain_mail(*held);
        return {};
    });
}

}  // namespace tarnwick::daemon
