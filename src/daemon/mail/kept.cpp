// Mail kept at the person's home: taken at the door, marked read or
// starred, and opened for the owner's views.

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "substrate/mail.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {

namespace {

MailTaken refused(std::uint16_t status, std::string_view sentence) { return MailTaken{status, std::string(sentence)}; }

// Collects the contacts' DIDs into a set, the form that unread_outside and ranked look senders up
// in.
mail::Dids book_dids(Daemon& d) {
    mail::Dids out;
    for (const roles::Contact& contact : book(d)) out.insert(contact.did);
    return out;
}

}  // namespace

// The checks run in a fixed order: size, caller, block, duplicate, then the two limits, and only
// then the write. Nothing is stored or announced on a refusal, and the message is the sealed id
// with 200 and a sentence otherwise.
MailTaken take_mail_at_door(Daemon& d, std::string_view caller, std::string_view sealed) {
    if (sealed.size() < mail::k_min_sealed || sealed.size() > hail::mail::k_max_sealed)
        return refused(413, "a message is at most 4 KB");
    const auto split = hail::person::split_did(caller);
    if (!split) return refused(401, "say who you are");
    // Rebuilt from the user part alone, so that the block, the limits and the stored row all
    // compare the same form of the sender's DID.
    const std::string from = "did:dht:" + split->user;
    std::string id = hail::mail::sealed_id(as_bytes(sealed));
    // A blocked sender is answered as if the mail were kept.
    if (is_blocked(d, from)) return MailTaken{200, std::move(id)};
    const std::vector<json> rows = me_entries(d, mail::k_kept_prefix);
    // Comes before the limits, so that a sender repeating a delivery gets 200 even when the inbox
    // is full, and the row already kept, with its marks, is not overwritten.
    if (mail::kept(rows, id)) return MailTaken{200, std::move(id)};
    if (mail::unread_from(rows, from) >= mail::k_unread_per_sender) return refused(429, mail::k_full_sentence);
    // A contact is held only to the limit per sender above; everyone outside the book shares this
    // second allowance.
    if (const mail::Dids contacts = book_dids(d);
        !contacts.contains(from) && mail::unread_outside(rows, contacts) >= mail::k_unread_outside_book)
        return refused(429, mail::k_full_sentence);
    const json row = mail::door_row(id, base64url_encode(as_bytes(sealed)), from, secs_now(d));
    if (!me_put(d, mail::k_kept_prefix, id, row)) return refused(500, "the mail could not be kept");
    tell_changed(d, "mail", std::nullopt);
    return MailTaken{200, std::move(id)};
}

// Finds the row by its id, changes the one member and writes the whole row back. A row that
// vanished before the lock was taken is not created anew.
Result<void> flag_mail(Daemon& d, std::string_view id, std::string_view flag, bool on) {
    if (flag != "read" && flag != "starred") return fail(ErrorKind::invalid, "a mail is marked read or starred");
    {
        // Held across the read and the write, so that two marks never lose each other.
        const auto held = d.own_rows().me_lock.lock_blocking();
        std::optional<json> row;
        for (json& entry : me_entries(d, mail::k_kept_prefix))
            if (mail::text_of(entry, "id") == id) {
                row = std::move(entry);
                break;
            }
        if (!row) return fail(ErrorKind::invalid, "no such mail");
        // The mark's value is the second it was set. Clearing erases the member, which unread()
        // takes as not read.
        if (on) (*row)[std::string(flag)] = secs_now(d);
        else row->erase(std::string(flag));
        TRY(me_put(d, mail::k_kept_prefix, id, *row));
    }
    tell_changed(d, "mail", std::nullopt);
    return {};
}

// Without an identity key the rows still come back, marked sealed and without their bytes, rather
// than an empty list.
std::vector<json> mail_opened(Daemon& d) {
    const std::optional<hail::SigningKey> key = identity_key(d);
    const std::uint64_t now = secs_now(d);
    std::vector<json> out;
    for (json& row : me_entries(d, mail::k_kept_prefix))
        out.push_back(mail::open_row(std::move(row), key ? &*key : nullptr, now));
    mail::newest_first(out);
    return out;
}

// Ranks the opened mails, not the stored rows, so that blocks and ranks go by the signer where the
// mail could be opened.
std::vector<json> mail_list(Daemon& d) {
    const mail::Dids blocked = blocked_set(d);
    const mail::Dids contacts = book_dids(d);
    mail::Dids followers;
    for (const people::Follower& f : followers_of(d)) followers.insert(f.did);
    return mail::ranked(mail_opened(d), blocked, contacts, followers);
}

// Reads the stored rows without opening them, so it needs no identity key.
std::vector<std::uint64_t> mail_waiting(Daemon& d) {
    const mail::Dids blocked = blocked_set(d);
    return mail::waiting_times(me_entries(d, mail::k_kept_prefix), blocked);
}

bool drop_blocked_mail(Daemon& d, const mail::Dids& blocked) {
    // Both who left a mail at the door and who signed it count: opening
    // replaces the one with the other.
    mail::Dids ids;
    for (const json& row : me_entries(d, mail::k_kept_prefix))
        if (const auto from = mail::text_of(row, "from"); from && blocked.contains(*from))
            if (const auto id = mail::text_of(row, "id")) ids.insert(*id);
    for (const json& mail : mail_opened(d))
        if (const auto from = mail::text_of(mail, "from"); from && blocked.contains(*from))
            if (const auto id = mail::text_of(mail, "id")) ids.insert(*id);
    bool any = false;
    // A put without a value clears the row. The set holds an id found by both passes once, and a
    // clear that fails does not count towards the result.
    for (const std::string& id : ids)
        if (me_put(d, mail::k_kept_prefix, id, std::nullopt)) any = true;
    return any;
}

}  // namespace tarnwick::daemon
