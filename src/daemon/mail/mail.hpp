#pragma once
// Mail between persons, the recipient's side and what both sides share:
// the signer of outgoing mail and its body budget, the person's mailboxes
// (slots, URLs, proofs, the figures they report), mail kept at the home's
// door and its views, and the drain of the person's own mailboxes.
//
// Any thread; everything here blocks (own rows, the vault, the keeper's
// lock; the mailbox requests for up to their time-out each): runtime code
// calls it on the blocking pool. No lock is held across a request.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/devices/devices.hpp"
#include "daemon/mail/mail_reads.hpp"
#include "daemon/mail/outbox_steps.hpp"
#include "substrate/delegation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// ---- signer, budget and lookup ----

struct MailSigner {
    Signer signer;
    std::optional<hail::SignedDelegation> delegation;  // none when absent or unreadable
};
MailSigner mail_signer(Daemon& d);
// How many body bytes one mail from this device to the person may carry.
std::size_t mail_budget(Daemon& d);
// The first of the person's rows under `prefix` whose `id` is the text `id`.
std::optional<json> mail_by_id(Daemon& d, std::string_view prefix, std::string_view id);

// ---- mailboxes ----

namespace mail {

// The hosts behind "m1".."m4": the mirrors run on the reflectors' hosts,
// so these are the hosts of the daemon's reflectors in order (the built-in
// ones unless the reflectors were set otherwise; none when set to none,
// as tests and private setups do).
std::vector<std::string> mirror_hosts(const Daemon& d);
std::optional<std::string> mailbox_url(const Daemon& d, std::string_view slot);
std::string slot_host(const Daemon& d, std::string_view slot);
// The base URL of a slot another person's record names: a mirror token, or
// a host whose every resolved address is public; under
// `TARNWICK1_TEST_MODE=1` any slot with a URL. A record must not aim this
// device's requests at its own networks.
std::optional<std::string> others_mailbox_url(const Daemon& d, std::string_view slot);
// The same with the address a host name was checked at, pinned for the
// requests that follow, so that a second lookup cannot answer otherwise.
std::optional<MailboxTarget> others_mailbox_target(const Daemon& d, std::string_view slot);

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;  // empty for a 4xx or 5xx answer
};
// One request with a 15-second time-out: "POST" sends `body`, "DELETE"
// none, any other method is a GET. An answer body over `max_body` fails.
Result<HttpReply> http(std::string_view method, const std::string& url, const std::optional<std::string>& proof,
                       const std::optional<std::string>& body, std::size_t max_body,
                       const std::vector<std::string>& pinned = {});

}  // namespace mail

// The proof body for a mailbox host, compact JSON.
std::string register_body(Daemon& d, std::string_view host);
// The "x-tarnwick-proof" value for a slot.
std::string mailbox_proof(Daemon& d, std::string_view slot);
std::vector<std::string> mailbox_slots(Daemon& d);
// Refuses "two mailboxes at most" and "a mailbox is a mirror's token (m1)
// or a host:port" before anything changes; none clears the setting.
Result<void> set_mailboxes(Daemon& d, const std::optional<std::vector<std::string>>& slots);
Result<void> mailbox_seen(Daemon& d);
// Reads "mail/stats" (an unreadable record as an empty object), changes it
// and writes it back whole, all under the vault lock.
Result<void> change_stats(Daemon& d, const std::function<void(json&)>& change);
// {budget, mirrors, slots}, in that order.
ordered_json mailbox_stats(Daemon& d);

// ---- kept mail ----

struct MailTaken {
    std::uint16_t status = 200;
    std::string message;  // the sealed id on success, else the sentence
};
MailTaken take_mail_at_door(Daemon& d, std::string_view caller, std::string_view sealed);
// `flag` is "read" or "starred"; "no such mail" for an id not kept.
Result<void> flag_mail(Daemon& d, std::string_view id, std::string_view flag, bool on);
// The kept mails opened with the identity key, newest first.
std::vector<json> mail_opened(Daemon& d);
// The inbox: blocked senders left out, ranked, by rank then newest first.
std::vector<json> mail_list(Daemon& d);
// Milliseconds of each unread mail not from a blocked sender, in row order.
std::vector<std::uint64_t> mail_waiting(Daemon& d);
// Clears the kept-mail rows that a blocked person left at the door or
// signed (learned by opening the mail, as a drained one names nobody
// else); whether one went.
bool drop_blocked_mail(Daemon& d, const std::set<std::string, std::less<>>& blocked);

// ---- draining ----

// One pass over the person's mailboxes: list, fetch what is not kept, keep
// it, delete it there; the figures into "mail/stats".
void drain_mail(Daemon& d);
// Starts one pass on the blocking pool, from a runtime thread; else nothing.
void drain_mail_soon(Daemon& d);

// ---- the outbox ----

// Writes a new entry for a mail to `to` and starts its delivery; the id.
// Refuses, before anything is written: "not a did:dht DID: <to>", "mail
// goes to a person, not a device", "that is your own ID", "nothing to
// send", "the message is <n> bytes too long", and the seal's own "the
// message is too long".
Result<std::string> send_mail(Daemon& d, std::string_view to, std::string_view body);
// Resets an entry to be sent anew and starts its delivery; "no such mail".
Result<void> send_again(Daemon& d, std::string_view id);
// One delivery of an entry, every outcome written into it. A delivery of
// an id that runs already in this process makes this one return at once.
void deliver(Daemon& d, std::string_view id);
// Starts one delivery on the blocking pool, from a runtime thread, unless
// the daemon is going away; else nothing.
void deliver_soon(Daemon& d, std::string id);
// Asks the mailboxes that hold the entry whether it settled.
void follow_sent(Daemon& d, const json& entry);
// One edit of the stored entry under the own-rows lock, `updated` set;
// "sent" told, or "mail: <error>" printed. An unknown id changes nothing.
void set_sent(Daemon& d, std::string_view id, const mail::EntryChange& change);
// The owner's list of sent mail, newest first, without the sealed bytes.
std::vector<json> sent_mail(Daemon& d);

}  // namespace tarnwick::daemon
