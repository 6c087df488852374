// The invitee's side of invitations: taking a link (redeeming its code at
// the inviter's home, keeping the inviter, joining what was offered), the
// waiting invitations accepted or declined, and the list of those received.

#include <iostream>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/invites/forms.hpp"
#include "daemon/invites/take_forms.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "model/pairing_links.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

// Tells a home that could not be reached from one that refused. join_offered_with puts the
// invitation back for the first and lets it go for the second.
bool taken_unreachable(const Error& error) { return error.kind == ErrorKind::unavailable; }

std::optional<std::string> taken_text(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool taken_address_is(const json& entry, std::string_view address) {
    const auto found = taken_text(entry, "address");
    return found && *found == address;
}

// Finds the first waiting invitation of the address and deletes its row,
// in one hold of the own-rows lock, so two decisions never both get it.
Result<std::optional<json>> take_asked(Daemon& d, std::string_view address) {
    const auto held = d.own_rows().me_lock.lock_blocking();
    for (MeRow& row : me_rows(d, k_asked_prefix)) {
        if (!taken_address_is(row.value, address)) continue;
        // Deleted before it is handed out: if the delete fails, its error is returned and the
        // caller gets no entry.
        TRY(me_write(d, row.key, std::nullopt));
        return std::optional<json>(std::move(row.value));
    }
    // Success with nothing inside means that no waiting invitation has this address; the callers
    // turn it into not_found.
    return std::optional<json>();
}

Error no_taken_invitation(std::string_view address) {
    return Error{ErrorKind::not_found, "no invitation to " + std::string(address)};
}

// Whole seconds, rounded down, the unit in which k_taken_life_s is added: 1999 ms gives 1.
std::uint64_t taken_now_s(Daemon& d) { return d.env().now_ms() / 1000; }

}  // namespace

// ask and answered share one cell through the shared pointer, so copies of these roads share it
// too. answered tells which door the latest ask noted, and is meaningful only after that ask.
TakeRoads TakeRoads::real() {
    TakeRoads roads;
    auto answered = std::make_shared<std::optional<std::string>>();
    roads.ask = [answered](Daemon& d, const std::string& line, std::string_view link, std::string_view body) {
        // Emptied before each ask, so that one which notes no door does not leave the door of an
        // earlier ask to be read.
        answered->reset();
        return ask_at_home(d, line, link, body, answered.get());
    };
    roads.answered = [answered] { return *answered; };
    roads.live = [](Daemon& d, std::string_view link, std::string_view code, std::string_view from,
                    std::string_view from_name) { live_asked(d, link, code, from, from_name); };
    return roads;
}

// Goes to the inviter's home only for a code not remembered as taken. A new take asks, keeps the
// contact, leaves the offer as a waiting invitation, joins from it and then remembers the outcome.
// join_offered_with can call back into this function for an entry marked connect, but
// offered_invitation strips that mark from what is left here, so an offer does not start a further
// take.
Result<json> take_invite_with(Daemon& d, std::string_view link, const TakeRoads& roads) {
    const auto code = invite_code(link);
    if (!code) return fail(ErrorKind::invalid, "that link carries no invitation");
    // One's own invitation is known by its address alone, refused as the
    // home would refuse it, before any relay or door is asked.
    const std::string plain = pairing::plain_link(trim_unicode_space(link));
    // A home part that does not parse as link keys passes this test, and the take goes on to the
    // steps below.
    if (const auto keys = parse_link_keys(home_of_link(plain)); keys && keys->address == home_address(d))
        return fail(ErrorKind::forbidden, "that is your own invitation");
    if (const auto before = remembered(d, k_taken_prefix, *code)) {
        // Taken before: nothing goes to the inviter again; a join that
        // waited is tried once more.
        const json waits = before->is_object() && before->contains("waits") ? (*before)["waits"] : json();
        bool joined_now = false;
        // A space joined some other way in the meantime needs no second join. joined_now then
        // stays false, and the answer is marked as taken again.
        if (const auto address = taken_text(waits, "address"); address && !address->empty() && !is_in(d, *address)) {
            if (auto joined = join_offered_with(d, *address, roads); !joined)
                std::cerr << "invitation: " << *address << " still waits for Join: " << joined.error().message << "\n";
            else
                joined_now = true;
        }
        // Memory is read afresh after the join, so that from_memory sees the new membership: a
        // record that waited for A now answers with A as its address. A remembered value that is
        // not an object gives null.
        auto now = taken_invite(d, *code);
        if (!now) return json(nullptr);
        // Said as such when this take came to nothing new.
        if (!joined_now) (*now)["again"] = true;
        // Read from the record as it was remembered, because from_memory has already dropped the
        // address from the fresh one when the space is not kept, which is just the case where
        // removed may have to be said.
        const auto address = taken_text(*before, "address");
        const auto waited = taken_text(waits, "address");
        if ((address && removed_copy(d, *address)) || (waited && removed_copy(d, *waited))) (*now)["removed"] = true;
        return std::move(*now);
    }
    std::string card;
    // Without an own card the body is empty and the redeem is sent all the same.
    if (const auto own = own_card(d)) card = to_compact(own->first.to_json());
    const std::string body = TRY(roads.ask(d, "INVITE.REDEEM " + *code, link, card));
    const RedeemAnswer answer = TRY(read_redeem_answer(body));
    const std::string_view home = home_of_link(link);
    // A live answer returns before a contact is kept or a record is remembered, so taking the same
    // link later asks the home again.
    if (answer.live) {
        roads.live(d, home, *code, answer.from, answer.from_name);
        return json{{"from", answer.from}, {"from_name", answer.from_name}, {"live", true}, {"state", "waiting"}};
    }
    // Comes before the join, so the inviter stays a contact even when the space has to wait.
    keep_contact(d, answer.from, answer.card, "");
    json record = taken_record(answer);
    if (answer.space.is_object()) {
        const json offered = offered_invitation(answer.space, answer.from_name, home);
        // The door that spent the code serves the space too: the first
        // exchange need not wait for the space's record to be found.
        const std::optional<std::string> door = roads.answered ? roads.answered() : std::nullopt;
        // The offer is left as a waiting invitation first, and the address given back is the one
        // by which join_offered_with finds it.
        const std::string address = TRY(take_left_invitation(
            d, answer.from, offered, door ? std::optional<std::string_view>(*door) : std::nullopt));
        const json link_of = offered.contains("link") ? offered["link"] : json(nullptr);
        const json role_of = offered.contains("role") ? offered["role"] : json(nullptr);
        // A failed join does not fail the take, since the code is already redeemed. The space is
        // put under waits instead of at the top level, and a later take of the same link reads it
        // there and tries the join again.
        if (auto joined = join_offered_with(d, address, roads)) {
            record["address"] = address;
            record["link"] = link_of;
            record["role"] = role_of;
        } else {
            std::cerr << "invitation: " << address << " waits for Join: " << joined.error().message << "\n";
            record["waits"] = json{{"address", address}, {"link", link_of}, {"role", role_of}};
        }
    }
    // Only logged on failure: the contact and the space stand whether or not the take is
    // remembered.
    if (auto kept = remember(d, k_taken_prefix, *code, taken_now_s(d) + k_taken_life_s, record); !kept)
        std::cerr << "invitation: taken and not noted: " << kept.error().message << "\n";
    return record;
}

Result<json> take_invite(Daemon& d, std::string_view link) { return take_invite_with(d, link, TakeRoads::real()); }

std::optional<json> taken_invite(Daemon& d, std::string_view code) {
    const auto record = remembered(d, k_taken_prefix, code);
    if (!record || !record->is_object()) return std::nullopt;
    // Membership is judged at the moment of the call and not when the link was taken, so the same
    // record can answer differently later.
    return from_memory(*record, [&](std::string_view address) { return is_in(d, address); });
}

// Takes the entry out first, so that of two joins running at once only one works on it. From then
// on a failure must either put the entry back or let it go for good: a home out of reach and a
// failed join_as put it back, while a refusal by the home lets it go.
Result<void> join_offered_with(Daemon& d, std::string_view address, const TakeRoads& roads) {
    auto taken = take_asked(d, address);
    if (!taken) return std::unexpected(taken.error());
    tell_changed(d, "invitations", std::nullopt);
    if (!*taken) return std::unexpected(no_taken_invitation(address));
    json entry = std::move(**taken);
    const std::string link = taken_text(entry, "link").value_or("");
    // Such an entry holds a further link instead of a space to join, so it is taken like a link
    // the person opened, and success there completes this call.
    if (entry.value("connect", json(false)) == json(true)) {
        auto connected = take_invite_with(d, link, roads);
        if (connected) return {};
        if (taken_unreachable(connected.error()))
            return std::unexpected(put_back_invitation(d, address, entry, connected.error()));
        return std::unexpected(connected.error());
    }
    const json accept = entry.contains("accept") ? entry["accept"] : json(nullptr);
    const auto home = taken_text(accept, "home");
    const auto code = taken_text(accept, "code");
    // An entry without a home or a code has nothing to say to the inviter and goes straight to the
    // join.
    if (home && code && entry.value("accepted", json(false)) != json(true)) {
        auto said = roads.ask(d, "INVITE.ACCEPT " + *code, *home, "");
        if (!said) {
            if (taken_unreachable(said.error())) return std::unexpected(put_back_invitation(d, address, entry, said.error()));
            return std::unexpected(said.error());
        }
        // Noted so that the home is told once. If join_as fails next, the entry is put back with
        // this mark, and the next attempt skips INVITE.ACCEPT and only joins.
        entry["accepted"] = true;
    }
    const auto name = taken_text(entry, "space");
    const auto chat = taken_text(entry, "chat");
    const auto door = taken_text(entry, "door");
    // The optional views point into name, door and chat above, which must stay alive until the
    // call returns.
    auto joined = join_as(d, link, name ? std::optional<std::string_view>(*name) : std::nullopt,
                          door ? std::optional<std::string_view>(*door) : std::nullopt, false,
                          chat ? std::optional<std::string_view>(*chat) : std::nullopt, {});
    if (!joined) return std::unexpected(put_back_invitation(d, address, entry, joined.error()));
    joined_again(d, *joined);
    return {};
}

Result<void> join_offered(Daemon& d, std::string_view address) {
    return join_offered_with(d, address, TakeRoads::real());
}

// Uses the same claim as a join, so when both are asked for at once only one gets the entry and
// the other answers not_found.
Result<json> take_out_invitation(Daemon& d, std::string_view address) {
    auto taken = take_asked(d, address);
    if (!taken) return std::unexpected(taken.error());
    tell_changed(d, "invitations", std::nullopt);
    if (!*taken) return std::unexpected(no_taken_invitation(address));
    return std::move(**taken);
}

Result<json> invitations(Daemon& d) {
    DidSet contacts;
    for (const auto& contact : book(d)) contacts.insert(contact.did);
    const DidSet blocked = blocked_set(d);
    json out = json::array();
    for (json entry : me_entries(d, k_asked_prefix)) {
        const auto from = taken_text(entry, "from");
        // Left out of the list only; the row stays and shows again once the sender is no longer
        // blocked.
        if (from && blocked.contains(*from)) continue;
        // An offer to connect is pointless once the sender is a contact. Other invitations from a
        // contact are still listed.
        if (from && entry.is_object() && entry.value("connect", json(false)) == json(true) && contacts.contains(*from))
            continue;
        if (!entry.is_object()) continue;
        // The address doubles as the id, being what join_offered and take_out_invitation look an
        // entry up by.
        entry["id"] = entry.contains("address") ? entry["address"] : json(nullptr);
        entry.erase("door");  // this device's own note, for the join
        out.push_back(std::move(entry));
    }
    // These come after the waiting invitations and do not pass through the filters of the loop
    // above.
    for (json& asked : asked_listed(d)) out.push_back(std::move(asked));
    return out;
}

}  // namespace tarnwick::daemon
