// Keeping a person met through an invitation, naming a person, and
// whether an identity is known.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "model/identity_mark.hpp"
#include "substrate/card.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {

namespace {

// Settles which name a person goes by and stores it, as a contact row through set_book or as a
// follow row through me_put. keep_contact takes the name from an existing follow first and from
// card_name otherwise. name_person renames where a contact row exists and otherwise writes a
// follow row. Both look the person up with contact_in on a freshly read book, so the answer
// reflects the rows at that moment.
std::optional<roles::Contact> contact_in(const std::vector<roles::Contact>& contacts, std::string_view did) {
    const auto found = std::ranges::find(contacts, did, &roles::Contact::did);
    if (found == contacts.end()) return std::nullopt;
    return *found;
}

}  // namespace

std::string card_name(std::string_view did, std::string_view card, std::string_view hint) {
    // The card counts only if its did matches and its signature verifies, so another person's card
    // cannot lend its name. The name is trimmed for the emptiness test alone and returned as
    // signed.
    if (auto signed_card = hail::SignedCard::from_json_text(card);
        signed_card && signed_card->did == did && signed_card->verify() && !trim_unicode_space(signed_card->name).empty())
        return signed_card->name;
    if (const std::string_view trimmed = trim_unicode_space(hint); !trimmed.empty()) return std::string(trimmed);
    return mark::of_did(did);
}

void keep_contact(Daemon& d, std::string_view did, std::string_view card, std::string_view hint) {
    // An existing contact keeps the name already stored and is not greeted again.
    if (contact_in(book(d), did)) return;
    const auto names = follow_names(d);
    const auto followed_as = names.find(did);
    const std::string name = followed_as != names.end() ? followed_as->second : card_name(did, card, hint);
    if (auto kept = set_book(d, did, name); !kept) {
        diag("contacts", std::string(did) + ": " + kept.error().message);
        return;
    }
    tell_changed(d, "book", std::nullopt);
    greet(d, did);
}

Result<std::vector<roles::Contact>> name_person(Daemon& d, std::string_view did_given, std::string_view name) {
    const std::string_view did = trim_unicode_space(did_given);
    const auto contacts = book(d);
    if (contact_in(contacts, did)) return set_book(d, did, name);
    TRY(check_identity(did));
    const std::string_view trimmed = trim_unicode_space(name);
    // The limit is in bytes after trimming: 40 two-byte letters fit in 80, 41 do not.
    if (trimmed.size() > k_person_name_bytes) return fail(ErrorKind::invalid, "that name is a paragraph");
    // An empty name removes a contact above, but here it writes nothing, and an existing follow
    // stays.
    if (trimmed.empty()) return contacts;
    if (did == d.user_did()) return fail(ErrorKind::invalid, "that is your own ID");
    const auto since = followed(d);
    const auto was = since.find(did);
    const bool new_follow = was == since.end();
    // Naming someone already followed keeps their old since, so their place in the newest-first
    // view holds. A new follow cuts milliseconds to seconds: 1700000000999 becomes 1700000000.
    const std::uint64_t at = new_follow ? d.env().now_ms() / 1000 : was->second;
    TRY(me_put(d, k_follow_prefix, did, json{{"did", did}, {"name", trimmed}, {"since", at}}));
    tell_changed(d, "following", std::nullopt);
    if (new_follow) read_followed_soon(d, did);
    // The book read at the start is still right, since only a follow row was written.
    return contacts;
}

ordered_json known(Daemon& d, std::string_view did) {
    ordered_json out = ordered_json::object();
    const auto contact = contact_in(book(d), did);
    out["contact"] = contact ? ordered_json(contact->name) : ordered_json();
    out["follows"] = is_followed(d, did);
    return out;
}

}  // namespace tarnwick::daemon
