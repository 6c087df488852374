#include "door/home_verbs.hpp"

#include "door/here.hpp"
#include "door/key_verbs.hpp"
#include "door/sync_exchange.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

Reply sign_in_first() { return Reply::text(401, "sign in first"); }

// What each verb says on a space that is not the home.
Reply not_home(Verb verb) {
    switch (verb.code()) {
        case Verb::PRESENCE: return Reply::text(404, "");
        case Verb::FOLLOWED: return Reply::text(404, "a home answers that");
        case Verb::KNOCK: return Reply::text(404, "a knock is left at a person's home");
        case Verb::MAIL_LEAVE: return Reply::text(404, "mail is left at a person's home");
        case Verb::CHAT_PUT:
        case Verb::CHAT_SYNC: return Reply::text(404, "a chat is said at a person's home");
        case Verb::INVITE_LEAVE: return Reply::text(404, "invitations are left at a person's home");
        case Verb::INVITE_REDEEM:
        case Verb::INVITE_ACCEPT:
        case Verb::INVITE_WAIT: return Reply::text(404, "this space takes no invitations");
        default: return Reply::text(400, "bad request");
    }
}

// Verbs that look at nobody before the daemon: the caller is checked
// after the daemon, or never.
bool person_first(Verb verb) {
    switch (verb.code()) {
        case Verb::FOLLOWED:
        case Verb::KNOCK:
        case Verb::MAIL_LEAVE:
        case Verb::CHAT_PUT:
        case Verb::CHAT_SYNC:
        case Verb::INVITE_LEAVE: return true;
        default: return false;
    }
}

Reply verb_presence(Asked& a) {
    // A bare 404 for every refusal: strangers learn nothing of who is here.
    auto link = a.live.daemon.lock();
    if (!a.person || !link || !a.live.is_home()) return Reply::text(404, "");
    auto word = link->heard_presence(*a.person, a.body);
    if (!word || !*word) return Reply::text(404, "");
    return Reply::bytes(200, "application/json", std::move(**word));
}

Reply verb_invite_new(Asked& a) {
    if (a.live.is_home()) return Reply::text(404, "this space takes no invitations");
    if (!a.live.daemon.lock()) return not_managed();
    if (a.replica == ReplicaState::copy_other) return Reply::text(403, "invitations from this copy are its holder's");
    const auto role = invite_role(a.first_word);
    if (!role) return Reply::text(400, "a role is viewer, collaborator or admin");
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    auto minted = link->mint_invite(a.live.address, *role);
    if (!minted) return Reply::text(400, minted.error().message);
    return Reply::json(200, *minted);
}

// The daemon's failure with its own sentence.
Reply home_failure(const Error& error, std::uint16_t status) { return Reply::text(status, error.message); }

// ---- invitations spent at the home ----

// INVITE.PEEK and INVITE.REDEEM, once the served space is the home and the
// daemon is there: a live invite's code is the live invite's, else the
// code is looked up among those kept; a redeem then asks who is spending.
Reply verb_invite_code(Asked& a, DaemonLink& link) {
    const std::string_view code = a.first_word;
    auto live = link.live_peek(code);
    if (!live) return home_failure(live.error(), 403);
    std::optional<json> view = std::move(*live);
    if (!view) {
        auto kept = link.peek_invite(code);
        if (!kept) return home_failure(kept.error(), 503);
        view = std::move(*kept);
    }
    if (!view) {
        auto spent = link.invite_spent(code);
        if (!spent) return home_failure(spent.error(), 503);
        if (*spent) return Reply::text(410, "this invitation has been used");
        return Reply::text(404, "this space takes no invitations");
    }
    if (a.verb == Verb::INVITE_PEEK) return Reply::json(200, *view);
    if (!a.person) return sign_in_first();
    auto blocked = link.blocks(*a.person);
    if (!blocked) return home_failure(blocked.error(), 503);
    if (*blocked) return Reply::text(403, "that invitation has been used, or has expired");
    const auto live_member = view->find("live");
    const bool is_live = live_member != view->end() && *live_member == true;
    auto answer = is_live ? link.live_redeem(code, *a.person, a.body) : link.redeem_invite(code, *a.person, a.body);
    if (!answer) {
        // A copy of the home spends nothing: the asker moves on to the
        // device that keeps it.
        if (answer.error().kind == ErrorKind::unavailable) return Reply::text(503, answer.error().message);
        return home_failure(answer.error(), 403);
    }
    return Reply::json(200, *answer);
}

Reply verb_followed(Asked& a, DaemonLink& link) {
    const auto follows = link.followed_by(*a.person);
    if (!follows) return home_failure(follows.error(), 503);
    return Reply::json(200, json{{"follows", *follows}});
}

Reply verb_knock(Asked& a, DaemonLink& link) {
    const auto taken = link.take_knock(*a.person, knock_text(a.body));
    if (!taken) return home_failure(taken.error(), 503);
    if (taken->status != 200) return Reply::text(taken->status, taken->message);
    return Reply::json(200, json::object());
}

Reply verb_mail_leave(Asked& a, DaemonLink& link) {
    const auto taken = link.take_mail(*a.person, a.body);
    if (!taken) return home_failure(taken.error(), 503);
    if (taken->status != 200) return Reply::text(taken->status, taken->message);
    return Reply::json(200, json{{"id", taken->message}});
}

// ---- chats between two homes ----
Reply verb_chat(Asked& a, DaemonLink& link) {
    const bool put = a.verb == Verb::CHAT_PUT;
    const auto& words = a.line.words;
    const std::string_view mark = words.size() > 1 ? words[1] : std::string_view();
    const auto taken = put ? link.chat_put(*a.person, a.first_word, a.body)
                           : link.chat_sync(*a.person, a.first_word, sync_mark(mark));
    if (!taken) return home_failure(taken.error(), 503);
    if (taken->status != 200) return Reply::text(taken->status, taken->body);
    if (put) return Reply::json(200, json{{"merged", taken->merged}});
    return Reply::bytes(200, "application/json", taken->body);
}
// ---- end of chats between two homes ----

// ---- invitations left at the home ----
Reply verb_invite_leave(Asked& a, DaemonLink& link) {
    auto body = parse_json(a.body);
    if (!body) return Reply::text(400, "INVITE.LEAVE carries {link, space, role}");
    auto refused = link.may_leave(*a.person, *body);
    if (!refused) return home_failure(refused.error(), 503);
    if (*refused) return Reply::text(403, **refused);
    auto kept = link.take_left_invitation(*a.person, *body);
    if (!kept) return home_failure(kept.error(), 400);
    return Reply::json(200, json{{"left", *kept}});
}

Reply verb_invite_accept(Asked& a, DaemonLink& link) {
    if (!a.person) return sign_in_first();
    // The offer stands at the device that keeps the home; a copy of the
    // home sends the asker on to it, as a redeem at a copy does.
    if (auto elsewhere = link.home_is_elsewhere(); elsewhere && *elsewhere)
        return Reply::text(503, "this invitation is spent at the device that keeps the home");
    auto accepted = link.accept_offer(*a.person, a.first_word);
    if (!accepted) {
        if (accepted.error().kind == ErrorKind::unavailable) return Reply::text(504, accepted.error().message);
        return home_failure(accepted.error(), 403);
    }
    return Reply::json(200, *accepted);
}
// ---- end of invitations left at the home ----

// ---- invitations taken by the person ----
// The door's rule lets only the person's own account send these.
Reply verb_invite_take(Asked& a, DaemonLink& link) {
    auto taken = link.take_invite(utf8_replace_bad_runs(a.body));
    if (!taken) {
        if (taken.error().kind == ErrorKind::unavailable) return Reply::text(504, taken.error().message);
        return home_failure(taken.error(), 400);
    }
    return Reply::json(200, *taken);
}

Reply verb_invite_taken(Asked& a, DaemonLink& link) {
    auto taken = link.taken_invite(a.first_word);
    if (!taken) return home_failure(taken.error(), 503);
    return Reply::json(200, *taken ? std::move(**taken) : json::object());
}
// ---- end of invitations taken by the person ----

// ---- live invites ----
Reply verb_invite_wait(Asked& a, DaemonLink& link) {
    if (!a.person) return sign_in_first();
    auto state = link.live_wait(a.first_word, *a.person);
    if (!state) return not_managed();
    return Reply::json(200, *state);
}
// ---- end of live invites ----

Reply verb_pointer(Asked& a, DaemonLink& link) {
    if (a.verb == Verb::POINTERS) return Reply::json(200, link.public_pointers());
    auto pointer = link.public_pointer(a.first_word);
    if (!pointer) return Reply::text(404, "no such pointer");
    return Reply::json(200, *pointer);
}

}  // namespace

std::optional<roles::Role> invite_role(std::string_view word) {
    if (word.empty() || word == "viewer") return roles::Role::viewer;
    if (word == "collaborator") return roles::Role::collaborator;
    if (word == "admin") return roles::Role::admin;
    return std::nullopt;
}

Reply verb_home(Asked& a) {
    if (a.verb == Verb::PRESENCE) return verb_presence(a);
    if (a.verb == Verb::INVITE_NEW) return verb_invite_new(a);
    if (!a.live.is_home()) return not_home(a.verb);
    if (person_first(a.verb) && !a.person) return sign_in_first();
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    switch (a.verb.code()) {
        case Verb::POINTER:
        case Verb::POINTERS: return verb_pointer(a, *link);
        case Verb::FOLLOWED: return verb_followed(a, *link);
        case Verb::KNOCK: return verb_knock(a, *link);
        case Verb::MAIL_LEAVE: return verb_mail_leave(a, *link);
        case Verb::INVITE_LEAVE: return verb_invite_leave(a, *link);
        case Verb::INVITE_PEEK:
        case Verb::INVITE_REDEEM: return verb_invite_code(a, *link);
        case Verb::INVITE_ACCEPT: return verb_invite_accept(a, *link);
        case Verb::INVITE_WAIT: return verb_invite_wait(a, *link);
        case Verb::INVITE_TAKE: return verb_invite_take(a, *link);
        case Verb::INVITE_TAKEN: return verb_invite_taken(a, *link);
        case Verb::CHAT_PUT:
        case Verb::CHAT_SYNC: return verb_chat(a, *link);
        default: break;
    }
    return no_handler(a.verb);
}

}  // namespace tarnwick::door
