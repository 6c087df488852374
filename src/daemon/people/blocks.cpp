// Blocked people: their rows, blocking and unblocking, and the sweep of
// what they left at this home.

#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"

namespace tarnwick::daemon {

namespace {

// Deletes every row under `prefix` whose `match` member is a blocked
// identity, by its `id_member` as id; whether one went.
bool sweep(Daemon& d, const DidSet& blocked, std::string_view prefix, std::string_view match,
           std::string_view id_member) {
    bool any = false;
    for (const json& row : me_entries(d, prefix)) {
        const auto who = people::text_of(row, match);
        const auto id = people::text_of(row, id_member);
        if (!who || !id || !blocked.contains(*who)) continue;
        if (me_put(d, prefix, *id, std::nullopt)) any = true;
    }
    return any;
}

}  // namespace

DidSet blocked_set(Daemon& d) { return people::blocked_from(me_entries(d, k_block_prefix)); }

bool is_blocked(Daemon& d, std::string_view did) { return blocked_set(d).contains(people::person(did)); }

Result<void> block(Daemon& d, std::string_view did) {
    TRY(check_identity(did));
    if (did == d.user_did()) return fail(ErrorKind::invalid, "that is your own ID");
    TRY(me_put(d, k_block_prefix, did, json{{"at", secs_now(d)}, {"did", did}}));
    const auto contacts = book(d);
    if (std::ranges::any_of(contacts, [&](const roles::Contact& c) { return c.did == did; })) {
        TRY(set_book(d, did, ""));
        tell_changed(d, "book", std::nullopt);
    }
    drop_blocked(d);
    tell_changed(d, "blocked", std::nullopt);
    return {};
}

Result<void> unblock(Daemon& d, std::string_view did) {
    TRY(me_put(d, k_block_prefix, did, std::nullopt));
    {
        People& people = d.people();
        std::lock_guard lock(people.knocks_mutex);
        if (const auto found = people.blocked_knocks.find(did); found != people.blocked_knocks.end())
            people.blocked_knocks.erase(found);
    }
    tell_changed(d, "blocked", std::nullopt);
    return {};
}

json blocked(Daemon& d) {
    std::vector<json> rows = me_entries(d, k_block_prefix);
    people::sort_newest(rows);
    return json(std::move(rows));
}

void drop_blocked(Daemon& d) {
    const DidSet set = blocked_set(d);
    if (set.empty()) return;
    std::vector<std::string_view> topics;
    if (sweep(d, set, k_knock_prefix, "from", "from")) topics.push_back("knocks");
    // Received mail is opened to learn who sent what a mailbox brought;
    // asks to join name their sender in the row.
    if (drop_blocked_mail(d, set)) topics.push_back("mail");
    if (sweep(d, set, "me/asked/", "from", "address")) topics.push_back("invitations");
    bool followers = false;
    for (const std::string& did : set) followers = forget_follower(d, did) || followers;
    if (followers) topics.push_back("followers");
    for (const std::string_view topic : topics) tell_changed(d, topic, std::nullopt);
}

}  // namespace tarnwick::daemon
