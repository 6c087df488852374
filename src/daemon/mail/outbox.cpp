// The person's outbox at the daemon: sending writes an entry, deliveries
// carry it to the recipient's home or mailboxes, and the mail pass retries,
// gives up and follows up what it holds. The steps run in
// `outbox_steps.cpp`; here they are bound to the daemon's own rows, the
// homes' doors and the mailbox requests.

#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/loops.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/tasks.hpp"
#include "daemon/ways/ways.hpp"
#include "substrate/delegation.hpp"
#include "substrate/mail.hpp"
#include "substrate/person_record.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

namespace {

// The deliveries running in this process, by daemon and id: two at once
// would each write their own copy of the attempt records whole.
struct DeliveriesRunning {
    // Guards `ids`; it is held for the insert and for the erase, not while a delivery runs.
    std::mutex mutex;
    // The daemon's address is part of the key, so two daemons in one process do not block each
    // other over the same mail id.
    std::set<std::pair<const Daemon*, std::string>, std::less<>> ids;
};
// Built on first use; C++ makes that first construction safe between threads.
DeliveriesRunning& deliveries_running() {
    static DeliveriesRunning r;
    return r;
}

// One delivery's claim on a (daemon, id) pair, kept for the object's lifetime. The caller must ask
// `held()` before delivering, as construction succeeds either way.
class DeliveryTurn {
public:
    DeliveryTurn(const Daemon& d, std::string_view id) : key_(&d, std::string(id)) {
        std::lock_guard lock(deliveries_running().mutex);
        // `insert` reports false when the pair is already there, which means another delivery has
        // the turn.
        held_ = deliveries_running().ids.insert(key_).second;
    }
    ~DeliveryTurn() {
        // A turn that lost must leave the set alone: erasing here would release the winner's claim
        // and let a third delivery start beside it.
        if (!held_) return;
        std::lock_guard lock(deliveries_running().mutex);
        deliveries_running().ids.erase(key_);
    }
    // A copy would erase the key a second time, when a later delivery might already hold it.
    DeliveryTurn(const DeliveryTurn&) = delete;
    DeliveryTurn& operator=(const DeliveryTurn&) = delete;
    bool held() const { return held_; }

private:
    std::pair<const Daemon*, std::string> key_;
    bool held_ = false;
};

// Three results come out of here, and `deliver_over` tells them apart: no packet (`found` false),
// a packet that does not open (`reads` false), and a readable record with its profile and
// mailboxes.
mail::Recipient outbox_recipient(Daemon& d, std::string_view to) {
    mail::Recipient out;
    const auto packet = person_packet_of(d, to);
    if (!packet) return out;
    out.found = true;
    auto person = packet->open_person();
    if (!person) return out;
    out.reads = true;
    out.profile = std::move(person->profile);
    out.mailboxes = std::move(person->mailboxes);
    // The record is passed on as the packet's own body, not written anew from the opened person.
    out.record_b64 = base64url_encode(packet->body);
    return out;
}

// An HTTP error status stays a value here, and a call that got no answer becomes the error.
// `deliver_over` depends on this split to record "refused" apart from "unreached".
Result<mail::MailboxAnswer> mailbox_answer_of(Result<mail::HttpReply> reply) {
    if (!reply) return std::unexpected(std::move(reply).error());
    return mail::MailboxAnswer{reply->status, std::move(reply->body)};
}

// Binds the steps to `d` by reference, so the result must not outlive the daemon. The callers here
// use it within a single call.
mail::OutboxSteps outbox_steps_of(Daemon& d) {
    mail::OutboxSteps s;
    s.now = [&d] { return secs_now(d); };
    s.read = [&d](std::string_view id) { return mail_by_id(d, mail::k_outbox_prefix, id); };
    s.edit = [&d](std::string_view id, const mail::EntryChange& change) { set_sent(d, id, change); };
    s.entries = [&d] { return me_entries(d, mail::k_outbox_prefix); };
    s.resolve = [&d](std::string_view to) { return outbox_recipient(d, to); };
    s.leave = [&d](std::string_view link, std::string_view sealed) {
        return ask_at_home(d, "MAIL.LEAVE", link, sealed);
    };
    // Goes through `others_mailbox_target`, which yields none when a named host resolves to an
    // address that is not public. The pins it returns must reach `post` and `poll`, or the name
    // could be looked up again with another result.
    s.target = [&d](std::string_view service) { return mail::others_mailbox_target(d, service); };
    s.proof_body = [&d](std::string_view service) { return register_body(d, mail::slot_host(d, service)); };
    // No proof header is sent, as `post_body` has put the proof inside the body. A poll is a GET
    // without a body and carries its proof in the header instead.
    s.post = [](std::string_view, const mail::MailboxTarget& at, const std::string& body) {
        return mailbox_answer_of(mail::http("POST", at.url, std::nullopt, body, mail::k_answer_max, at.pinned));
    };
    s.poll = [&d](std::string_view service, const mail::MailboxTarget& at) {
        return mailbox_answer_of(mail::http("GET", at.url, mailbox_proof(d, service), std::nullopt, mail::k_answer_max,
                                    at.pinned));
    };
    s.drain = [&d] { drain_mail(d); };
    return s;
}

// One read-and-rewrite of an entry under the own-rows lock; whether the
// entry was there, and the write's outcome.
std::optional<Result<void>> edit_outbox_entry(Daemon& d, std::string_view id, const mail::EntryChange& change,
                                       bool stamp) {
    // Taken before the read and kept through the write. If the read came first, two edits could
    // start from the same copy and the later write would drop the earlier change.
    const auto held = d.own_rows().me_lock.lock_blocking();
    auto entry = mail_by_id(d, mail::k_outbox_prefix, id);
    // The outer none means there was no entry; a failed write is the error inside. `send_again`
    // reports the first as not found, while `set_sent` passes over it.
    if (!entry) return std::nullopt;
    change(*entry);
    if (stamp) (*entry)["updated"] = secs_now(d);
    return me_put(d, mail::k_outbox_prefix, id, *entry);
}

// An `edit` step returns nothing to the delivery, so a failed write is printed here and the
// delivery goes on.
void told_or_printed(Daemon& d, const Result<void>& wrote) {
    if (wrote) tell_changed(d, "sent", std::nullopt);
    else std::cerr << "mail: " << wrote.error().message << "\n";
}

}  // namespace

// Checks, seals and stores the mail, then queues its delivery. The returned id means the entry was
// written, not that the mail has arrived.
Result<std::string> send_mail(Daemon& d, std::string_view to, std::string_view body) {
    const auto split = hail::person::split_did(to);
    if (!split) return fail(ErrorKind::invalid, "not a did:dht DID: " + std::string(to));
    if (split->device) return fail(ErrorKind::invalid, "mail goes to a person, not a device");
    if (to == d.user_did()) return fail(ErrorKind::invalid, "that is your own ID");
    // Trimmed before both checks below, so a body of spaces alone counts as empty and surrounding
    // space does not use up the budget.
    const std::string text(trim_unicode_space(body));
    if (text.empty()) return fail(ErrorKind::invalid, "nothing to send");
    const MailSigner s = mail_signer(d);
    // The budget counts the body's own bytes; a body that escapes long in
    // the mail's JSON is caught by the seal below.
    const std::size_t budget = hail::mail::body_budget(s.signer.did, to, s.delegation);
    // With a budget of 1000, a text of 1012 bytes is refused as 12 bytes too long. The subtraction
    // cannot wrap, since it runs only when the size is larger.
    if (text.size() > budget)
        return fail(ErrorKind::too_large,
                    "the message is " + std::to_string(text.size() - budget) + " bytes too long");
    const hail::Mail mail = hail::Mail::make(s.signer.did, to, text, secs_now(d));
    auto signed_mail = mail.sign(s.signer.key, s.delegation);
    if (!signed_mail) return std::unexpected(Error(signed_mail.error()));
    auto sealed = signed_mail->seal();
    if (!sealed) return std::unexpected(Error(sealed.error()));
    // The row's time is read anew: it is when the row was written.
    const json entry{{"at", secs_now(d)},  {"body", text},              {"bytes", base64url_encode(*sealed)},
                     {"id", mail.id},      {"mirrors", json::object()}, {"state", "sending"},
                     {"step", "direct"},   {"to", to}};
    // Must come before `deliver_soon`, because the delivery is handed just the id and reads the
    // entry back. A failed write returns here with nothing queued.
    TRY(me_put(d, mail::k_outbox_prefix, mail.id, entry));
    tell_changed(d, "sent", std::nullopt);
    deliver_soon(d, mail.id);
    return mail.id;
}

// Starts an existing entry over with the same id and sealed bytes. The new `at` restarts the
// give-up period.
Result<void> send_again(Daemon& d, std::string_view id) {
    const std::uint64_t now = secs_now(d);
    const auto wrote = edit_outbox_entry(
        d, id,
        [now](json& e) {
            e["state"] = "sending";
            e["step"] = "direct";
            e["at"] = now;
            // Old records have to go: `deliver_over` skips a mailbox marked "held", so a kept
            // record would stop the mail from being posted there again.
            e["mirrors"] = json::object();
            e.erase("why");
        },
        false);
    if (!wrote) return fail(ErrorKind::not_found, "no such mail");
    TRY(*wrote);
    tell_changed(d, "sent", std::nullopt);
    deliver_soon(d, std::string(id));
    return {};
}

// The edit used by the delivery steps: it stamps `updated` and does nothing when the entry is
// gone.
void set_sent(Daemon& d, std::string_view id, const mail::EntryChange& change) {
    if (const auto wrote = edit_outbox_entry(d, id, change, true)) told_or_printed(d, *wrote);
}

void deliver(Daemon& d, std::string_view id) {
    // A named local, so the claim lasts until `deliver_over` returns. A delivery that finds the
    // turn taken leaves without queueing another.
    const DeliveryTurn turn(d, id);
    if (!turn.held()) return;
    mail::deliver_over(outbox_steps_of(d), id);
}

void deliver_soon(Daemon& d, std::string id) {
    if (d.stopping.load()) return;
    // The weak pointer keeps a queued task from prolonging the daemon's life, and `stopping` is
    // asked again because shutdown may begin between queueing and running.
    soon("mail", [weak = d.me(), id = std::move(id)]() -> Result<void> {
        if (const auto held = weak.lock(); held && !held->stopping.load()) deliver(*held, id);
        return {};
    });
}

void follow_sent(Daemon& d, const json& entry) { mail::follow_over(outbox_steps_of(d), entry); }

std::vector<json> sent_mail(Daemon& d) { return mail::sent_list(me_entries(d, mail::k_outbox_prefix)); }

Result<void> mail_tick_at(Daemon& d, std::uint64_t now) {
    // Deliveries of the pass go through `deliver` and so take a turn, which keeps them from
    // running beside one queued by `deliver_soon` for the same mail. The given `now` decides
    // giving up; the steps read their own clock.
    mail::pass_over(outbox_steps_of(d), now, [&d](std::string_view id) { deliver(d, id); });
    return {};
}

}  // namespace tarnwick::daemon
