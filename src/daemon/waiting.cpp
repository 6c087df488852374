// The owner's waiting list, gathered afresh on each call from what the
// daemon's areas hold; its pure steps are in waiting_items.hpp.

#include "daemon/views.hpp"

#include <set>

#include "agents/clients.hpp"
#include "daemon/caches.hpp"
#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/waiting_items.hpp"
#include "door/access.hpp"
#include "door/live_space.hpp"
#include "model/identity_mark.hpp"
#include "model/space_folders.hpp"

namespace tarnwick::daemon {
namespace {

using Dids = std::set<std::string, std::less<>>;

// What add_space checks a member against. waiting() fills all three fields before the first
// add_space call, since a did added later would still be listed as newly joined in the spaces
// already handled.
struct Known {
    Dids book;
    Dids aside;
    std::string person;
};

// Contacts that are also the person's devices, by their device order.
void add_roster(Daemon& d, json& items, const std::vector<roles::Contact>& book) {
    const std::vector<std::string> dids = owner_dids(d);
    // Counting starts at 1, so the first did of owner_dids gets no roster item, and an empty or
    // one-entry list adds nothing.
    for (std::size_t i = 1; i < dids.size(); ++i)
        for (const auto& contact : book)
            if (contact.did == dids[i]) {
                items.push_back(json{{"did", contact.did}, {"kind", "roster"}, {"mark", mark::of_did(contact.did)},
                                     {"name", contact.name}});
                // One item for each did: if the book holds the same did twice, the first contact
                // gives the name.
                break;
            }
}

// Serves the person's own spaces and the replicas alike. Any early return leaves out both the
// joined members and the waiting asks of the space.
void add_space(Daemon& d, json& items, const std::string& address, const space::Space& record, const Known& known) {
    if (record.home || record.trial || record.chat) return;
    const auto live = live_space(d, address);
    const roles::MemberList roster = live ? live->access->roster.get() : space_members(d, address);
    // In a replica the person may be a plain member, and then nothing there waits for them: only
    // an admin or the owner goes on. An own space has no `replica` and skips this check.
    if (record.replica) {
        const roles::Member* me = roster.role_of(known.person);
        if (!me || (me->role != roles::Role::admin && me->role != roles::Role::owner)) return;
    }
    const auto rows = cells(d, address, "member/");
    for (const roles::Member& member : roster.members) {
        if (member.role == roles::Role::owner || !member.name.empty() || known.book.contains(member.did) ||
            known.aside.contains(member.did) || member.did == known.person)
            continue;
        // Stays 0 when the rows can't be read or hold no row for the member. Zero still reads as a
        // time in gather, so no first-noticed time replaces it, and finish never counts such an
        // item as unseen.
        std::uint64_t when = 0;
        if (rows)
            for (const auto& op : *rows)
                if (op.key == "member/" + member.did) {
                    when = op.hlc;
                    break;
                }
        items.push_back(json{{"did", member.did}, {"kind", "joined"}, {"role", roles::to_string(member.role)},
                             {"space", address}, {"when", when}});
    }
    for (const json& ask : asks_waiting(d, address, record.name)) items.push_back(ask);
}

}  // namespace

Result<json> waiting(Daemon& d) {
    json items = json::array();
    const std::vector<roles::Contact> contacts = book(d);
    Known known;
    for (const auto& contact : contacts) known.book.insert(contact.did);
    add_roster(d, items, contacts);
    for (const json& entry : me_entries(d, "me/aside/"))
        if (const auto did = entry.find("did"); did != entry.end() && did->is_string())
            known.aside.insert(did->get<std::string>());
    known.person = d.user_did();

    for (const auto& own : spaces(d)) add_space(d, items, own.address, own.record, known);
    // The address is taken from the record's `replica` part, so a record without one is passed
    // over.
    for (const auto& [folder, record] : space::replicas(d.dir(), d.env()))
        if (record.replica) add_space(d, items, record.replica->address, record, known);

    waiting_items::Read got;
    got.claim = json(claim_shown(d));
    // A view that fails leaves its field null, which gather takes as nothing to add, so one
    // failing source doesn't lose the rest of the list.
    if (auto invites = invitations(d)) got.invitations = std::move(*invites);
    if (auto keys = keys_view(d)) got.keys = std::move(*keys);
    got.updates = json::array();
    for (const auto& offer : updates(d)) got.updates.push_back(json(updates::to_json(offer)));
    got.chats = chats_waiting(d);
    got.mails = mail_waiting(d);
    for (const Waiting& copy : unsynced(d)) {
        got.held = true;
        got.held_files += copy.paths.size();
        got.held_bytes += copy.bytes;
    }
    got.notices = d.caches().key_notices.copy();
    waiting_items::gather(items, std::move(got), agents::label_of,
                    [&d](std::string_view key) { return noticed_at(d, key); });
    // Placed between the two steps on purpose: gather has given the items their `when`, the
    // notices from elsewhere are not yet among them, and the next line moves `items` away.
    say_notices_soon(d, items);
    return waiting_items::finish(std::move(items), notices_elsewhere(d), seen_at(d));
}

}  // namespace tarnwick::daemon
