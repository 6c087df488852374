#include "door/person_verbs.hpp"

#include <algorithm>

#include "door/key_verbs.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

// The caller is one of the keeper's own identities.
bool is_keeper(const Asked& a, DaemonLink& link) {
    if (!a.person) return false;
    const auto owners = link.owner_dids();
    return std::find(owners.begin(), owners.end(), *a.person) != owners.end();
}

bool at_home_only(Verb verb) { return verb == Verb::BOOKMARKS || verb == Verb::BOOKMARK || verb == Verb::UNBOOKMARK; }

}  // namespace

Reply verb_keeper_list(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    const bool home = a.live.is_home();
    if (!is_keeper(a, *link) || (at_home_only(a.verb) && !home)) return Reply::text(404, "no list here");
    if (a.verb == Verb::MEMBER && !home) return Reply::text(404, "a home answers that");
    if (a.verb == Verb::BOOK) {
        auto contacts = link->book();
        if (!contacts) return not_served(a.verb);
        return Reply::json(200, *contacts);
    }
    // The person's other lists are not part of this build.
    return not_served(a.verb);
}

Reply verb_keeper_devices(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    if (!is_keeper(a, *link)) return Reply::text(403, "the keeper's own");
    if (a.verb == Verb::DEVICE_STATUS) {
        auto status = link->device_status();
        if (!status) return not_served(a.verb);
        return Reply::json(200, *status);
    }
    // The waiting list and the control room are not part of this build.
    return not_served(a.verb);
}

Reply verb_join_ask(Asked& a) {
    const bool nobody = a.live.space.read([](const space::Space& record) { return record.home || record.chat.has_value() || record.trial; });
    if (nobody) return Reply::text(404, "nobody is asked to join here");
    if (!a.person) return Reply::text(401, "sign in first");
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    const std::string_view first = a.first_word;
    const bool answer = first == "on" || first == "off" || first == "accept" || first == "decline";
    if (answer && !is_keeper(a, *link)) return Reply::text(403, "a request is answered from your own device");
    // Requests to join belong to invitations, not part of this build.
    return not_served(a.verb);
}

Reply verb_card(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    if (!a.person) return Reply::text(401, "sign in first");
    if (a.verb == Verb::CARD && !is_keeper(a, *link)) return Reply::text(404, "no card here");
    // Cards kept by a space belong to the book, not part of this build.
    return not_served(a.verb);
}

}  // namespace tarnwick::door
