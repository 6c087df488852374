// The outbox apart from the daemon: reading entries, choosing outcomes,
// and the delivery, follow-up and pass over the steps they are given.

#include "daemon/mail/outbox_steps.hpp"

#include <algorithm>
#include <set>

#include "peer/errors.hpp"
#include "substrate/delegation.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon::mail {

namespace {

// A value that is no object, a missing member and a member of another type all read as none, so a
// malformed row is handled like one that lacks the member.
std::optional<std::string> entry_text(const json& value, std::string_view member) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(member);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// For example 5 reads as 5, while -1, 5.0 and "5" read as none.
std::optional<std::uint64_t> entry_secs(const json& value, std::string_view member) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(member);
    // A whole number, however the reader typed it; a negative one is none.
    if (found == value.end() || !found->is_number_integer()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    const auto signed_value = found->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
}

// Returns a reference into `entry`, or to a shared empty object, so the entry must outlive and not
// replace its `mirrors` while the result is in use.
const json& entry_mirrors(const json& entry) {
    static const json k_none = json::object();
    if (!entry.is_object()) return k_none;
    const auto found = entry.find("mirrors");
    return found != entry.end() && found->is_object() ? *found : k_none;
}

// Without a reason the old one is erased, so that a sentence from an earlier attempt does not stay
// beside a new state.
void entry_set_why(json& entry, const std::optional<std::string>& why) {
    if (why) entry["why"] = *why;
    else entry.erase("why");
}

// Edits an entry to `state` with its `why`, or removes it.
EntryChange entry_to_state(std::string state, std::optional<std::string> why) {
    // The texts are moved into the closure, so the change does not depend on the caller's strings.
    return [state = std::move(state), why = std::move(why)](json& e) {
        e["state"] = state;
        entry_set_why(e, why);
    };
}

// An address that does not split gives an empty text.
std::string entry_user(std::string_view to) {
    const auto split = hail::person::split_did(to);
    return split ? split->user : std::string();
}

}  // namespace

// The id comes from a mailbox's answer and is spliced into a URL path, so it is limited to
// characters that need no escaping there. "." and ".." pass the character test but have a meaning
// of their own as path segments, hence the separate refusal.
bool pollable_id(std::string_view id) {
    if (id.empty() || id.size() > k_max_poll_id || id == "." || id == "..") return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~';
    });
}

// Keeps the sealed mail in both forms: the base64url text goes into a mailbox post, the decoded
// bytes to a home's door. A missing `to` becomes an empty text and is left to the lookup of the
// recipient.
std::optional<Sendable> sendable(const json& entry) {
    const auto bytes = entry_text(entry, "bytes");
    if (!bytes) return std::nullopt;
    const auto sealed = base64url_decode(*bytes);
    if (!sealed) return std::nullopt;
    return Sendable{entry_text(entry, "to").value_or(""), *bytes, std::string(as_text(*sealed))};
}

// "mailbox" is not among these, since a held mail may still be picked up or expire. A queued
// delivery that finds one of these states does nothing.
bool final_state(std::string_view state) {
    return state == "delivered" || state == "picked_up" || state == "expired" || state == "undelivered";
}

// Turns a mailbox's status into the record stored under that service. Its `state` is what
// `outcome_of` weighs and what later deliveries and polls look at.
json attempt_answered(std::uint16_t status, std::string_view body, std::uint64_t now) {
    json out{{"at", now}};
    switch (status) {
        case 200: {
            out["state"] = "held";
            const auto answer = parse_json(body);
            const auto id = answer ? entry_text(*answer, "id") : std::nullopt;
            // A 200 without a readable id still counts as held. The null id makes `follow_over`
            // pass it by, as there is nothing to ask about.
            out["id"] = id ? json(*id) : json(nullptr);
            break;
        }
        case 429: out["state"] = "sender"; break;
        case 507: out["state"] = "full"; break;
        default:
            out["state"] = "refused";
            // The body is foreign bytes, and a JSON string has to be valid UTF-8.
            out["why"] = std::to_string(status) + " " + utf8_replace_bad_bytes(body);
    }
    return out;
}

json attempt_unreached(std::string_view why, std::uint64_t now) {
    return json{{"at", now}, {"state", "unreached"}, {"why", why}};
}

// Weighs the records of the mailboxes listed in `services`; a record under any other service has
// no say. One "held" outweighs the rest, then "full", then "sender". With one mailbox "full" and
// another "held", the result is "mailbox" with no reason.
Outcome outcome_of(const json& mirrors, const std::vector<std::string>& services) {
    std::set<std::string, std::less<>> states;
    for (const std::string& service : services) {
        const auto found = mirrors.is_object() ? mirrors.find(service) : mirrors.end();
        if (found == mirrors.end()) continue;
        if (const auto state = entry_text(*found, "state")) states.insert(*state);
    }
    if (states.contains("held")) return {"mailbox", std::nullopt};
    if (states.contains("full")) return {"waiting", "their mailbox is full"};
    if (states.contains("sender")) return {"waiting", "their mailbox holds as many from you as it may"};
    // Reached for "refused", for "unreached" and when no listed mailbox has a record.
    return {"waiting", "no device of theirs is on, and their mailbox did not answer"};
}

std::string post_body(std::string_view bytes_b64, std::string_view proof_text, std::string_view record_b64) {
    ordered_json body;
    body["mail"] = bytes_b64;
    const auto proof = parse_json(proof_text);
    // The proof goes in as a JSON object, not as a quoted text; one that does not parse becomes
    // null.
    body["proof"] = proof ? ordered_json(*proof) : ordered_json(nullptr);
    body["record"] = record_b64;
    return to_compact(body);
}

std::optional<std::string> status_state(std::uint16_t status, std::string_view body) {
    if (status != 200) return std::nullopt;
    const auto answer = parse_json(body);
    if (!answer) return std::nullopt;
    return entry_text(*answer, "state");
}

std::optional<std::string> settled_by(const std::vector<std::string>& answers) {
    // Needed because `all_of` is true for an empty list, which would settle a mail as expired when
    // no mailbox had answered.
    if (answers.empty()) return std::nullopt;
    // One pick-up settles the mail whatever the others say, while expiry needs all the answers to
    // agree: "expired" beside "held" settles nothing.
    if (std::ranges::find(answers, "picked_up") != answers.end()) return "picked_up";
    if (std::ranges::all_of(answers, [](const std::string& a) { return a == "expired"; })) return "expired";
    return std::nullopt;
}

bool given_up(const json& entry, std::uint64_t now) {
    // An entry without a readable `at` takes `now` and so counts as 0 seconds old.
    const std::uint64_t at = entry_secs(entry, "at").value_or(now);
    // An `at` this close to the end of time never comes round.
    return at <= now && now - at >= k_give_up_secs;
}

std::string give_up_why(const json& entry) {
    // The last reason is carried along, as in "not delivered in ten days: their mailbox is full".
    return "not delivered in ten days: " + entry_text(entry, "why").value_or("nothing took it");
}

std::vector<json> sent_list(std::vector<json> entries) {
    for (json& entry : entries)
        if (entry.is_object()) entry.erase("bytes");
    // Newest first. Entries without a readable `at` count as 0 and go last, and equal times keep
    // their order.
    std::ranges::stable_sort(entries, [](const json& a, const json& b) {
        return entry_secs(a, "at").value_or(0) > entry_secs(b, "at").value_or(0);
    });
    return entries;
}

bool no_door_answered(const Error& failure) {
    // The peer layer's "could not reach their Tarnwick (...)", which a
    // home's 504 gives too; its kind alone is shared with other failures.
    static const std::string k_head = [] {
        // Built from the peer layer's own message with an empty detail, so the two cannot drift
        // apart. Dropping the closing bracket leaves a head that matches whatever detail follows.
        std::string text = peer::PeerError::unreachable("").message();
        return text.substr(0, text.size() - 1);
    }();
    return failure.kind == ErrorKind::unavailable && failure.message.starts_with(k_head);
}

// ---- delivery over steps ----

void deliver_over(const OutboxSteps& steps, std::string_view id) {
    // Read anew, because the entry may have been removed or settled since this delivery was
    // queued.
    const auto entry = steps.read(id);
    if (!entry) return;
    if (final_state(entry_text(*entry, "state").value_or(""))) return;
    const auto send = sendable(*entry);
    if (!send) return;

    const Recipient them = steps.resolve(send->to);
    if (!them.found) {
        steps.edit(id, entry_to_state("waiting", "they have no public profile to send to"));
        return;
    }
    if (!them.reads) {
        steps.edit(id, entry_to_state("waiting", "their record does not read"));
        return;
    }

    // A home is tried before any mailbox, and a recipient without a profile goes straight to the
    // mailboxes.
    if (them.profile) {
        steps.edit(id, [](json& e) { e["step"] = "direct"; });
        const auto left = steps.leave(*them.profile, send->sealed);
        if (left) {
            const std::uint64_t now = steps.now();
            steps.edit(id, [now](json& e) {
                e["state"] = "delivered";
                e["delivered_at"] = now;
                e.erase("why");
            });
            return;
        }
        // Only a home that could not be reached leads on to the mailboxes. Any other failure is
        // kept as the reason, and the entry waits for a later pass.
        if (!no_door_answered(left.error())) {
            steps.edit(id, entry_to_state("waiting", "their Tarnwick said: " + left.error().message));
            return;
        }
    }

    steps.edit(id, [](json& e) { e["step"] = "mailbox"; });
    if (them.mailboxes.empty()) {
        steps.edit(id, entry_to_state("waiting", "no device of theirs is on, and they have no mailbox"));
        return;
    }

    const std::string user = entry_user(send->to);
    // A working copy: the posts below may take long, and their records are written together in one
    // edit at the end.
    json mirrors = entry_mirrors(*entry);
    std::set<std::string, std::less<>> posted;
    for (const std::string& service : them.mailboxes) {
        const auto at = steps.target(service);
        // A mailbox without a usable target gets no new record, and an earlier one stays as it
        // was.
        if (!at) continue;
        const auto found = mirrors.find(service);
        // Held from an earlier attempt, so a retry does not leave the same mail there twice.
        if (found != mirrors.end() && entry_text(*found, "state") == "held") continue;
        const std::string body = post_body(send->bytes_b64, steps.proof_body(service), them.record_b64);
        const auto answer = steps.post(service, MailboxTarget{at->url + "/m/" + user, at->pinned}, body);
        mirrors[service] = answer ? attempt_answered(answer->status, answer->body, steps.now())
                                  : attempt_unreached(answer.error().message, steps.now());
        // Marks the record as this delivery's own, failed posts included, so that the merge below
        // does not replace it.
        posted.insert(service);
    }

    // The change gets the entry as it stands now, not the copy read at the start. It captures
    // locals by reference, so the `edit` step must run it before returning.
    steps.edit(id, [&](json& e) {
        // A mailbox this delivery did not post to may have come to hold the
        // mail through another delivery meanwhile: that record stands.
        json merged = mirrors;
        for (const auto& [service, record] : entry_mirrors(e).items())
            if (!posted.contains(service) && entry_text(record, "state") == "held") merged[service] = record;
        // Judged on the merged records: if this delivery met a full mailbox while another got the
        // mail held elsewhere, the state becomes "mailbox" and not "waiting".
        const Outcome out = outcome_of(merged, them.mailboxes);
        // Moved after the loop, which walks the old `mirrors` inside `e`, and after `outcome_of`
        // has read `merged`.
        e["mirrors"] = std::move(merged);
        e["state"] = out.state;
        entry_set_why(e, out.why);
    });
}

// Asks the mailboxes that hold the mail what became of it, and edits the entry only when their
// answers settle it. Otherwise it stays in "mailbox" for the next pass.
void follow_over(const OutboxSteps& steps, const json& entry) {
    if (!entry.is_object()) return;
    const auto mirrors = entry.find("mirrors");
    if (mirrors == entry.end() || !mirrors->is_object()) return;
    const std::string user = entry_user(entry_text(entry, "to").value_or(""));
    std::vector<std::string> answers;
    for (const auto& [service, record] : mirrors->items()) {
        const auto held_id = entry_text(record, "id");
        if (!held_id || entry_text(record, "state") != "held" || !pollable_id(*held_id)) continue;
        const auto at = steps.target(service);
        if (!at) continue;
        const auto answer =
            steps.poll(service, MailboxTarget{at->url + "/m/" + user + "/" + *held_id + "/status", at->pinned});
        // A failed poll adds no answer, so it counts neither for nor against expiry.
        if (!answer) continue;
        if (auto state = status_state(answer->status, answer->body)) answers.push_back(std::move(*state));
    }
    const auto settled = settled_by(answers);
    if (!settled) return;
    const std::uint64_t now = steps.now();
    steps.edit(entry_text(entry, "id").value_or(""), [&](json& e) {
        e["state"] = *settled;
        e["settled_at"] = now;
    });
}

void pass_over(const OutboxSteps& steps, std::uint64_t now, const std::function<void(std::string_view id)>& deliver) {
    // The loop walks entries read once at the start; `deliver` gets just the id and reads the
    // current row itself.
    for (const json& entry : steps.entries()) {
        const std::string state = entry_text(entry, "state").value_or("");
        const std::string id = entry_text(entry, "id").value_or("");
        if (state == "sending" || state == "waiting") {
            // Age is checked before another attempt is made, and just for mail that no mailbox
            // holds. Held mail ends through `follow_over` instead.
            if (given_up(entry, now)) steps.edit(id, entry_to_state("undelivered", give_up_why(entry)));
            else deliver(id);
        } else if (state == "mailbox") {
            follow_over(steps, entry);
        }
    }
    // Runs after the outbox on each pass, even when there are no entries.
    steps.drain();
}

}  // namespace tarnwick::daemon::mail
