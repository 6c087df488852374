/*
 * Checks who asks and where, then passes the keeper's lists and devices, join requests and cards
 * to the daemon. Each handler takes the daemon link from the live space, keeps it for the length
 * of the call and answers not_managed() when there is none. A Result that failed becomes a reply
 * either through daemon_failed or with a status picked for that verb. No state is kept here
 * between requests.
 */
#include "door/person_verbs.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "door/here.hpp"
#include "door/key_verbs.hpp"
#include "util/json.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

// The caller is one of the keeper's own identities.
bool is_keeper(const Asked& a, DaemonLink& link) {
    // A caller without an identity is not the keeper, whatever else the request carries. The
    // identities are asked of the link on each call, not remembered here.
    if (!a.person) return false;
    const auto owners = link.owner_dids();
    return std::find(owners.begin(), owners.end(), *a.person) != owners.end();
}

// MEMBER is bound to a home as well, but verb_keeper_list checks it apart to give it a sentence of
// its own.
bool at_home_only(Verb verb) { return verb == Verb::BOOKMARKS || verb == Verb::BOOKMARK || verb == Verb::UNBOOKMARK; }

// The daemon's failure with its own sentence.
Reply list_failure(const Error& error, std::uint16_t status) { return Reply::text(status, error.message); }

template <class T>
Reply list_answer(const Result<T>& got, std::uint16_t otherwise) {
    // `otherwise` covers failures of any kind. Callers pass 503 where a list is merely read and
    // 400 where the caller's own words ask for a change.
    if (!got) return list_failure(got.error(), otherwise);
    return Reply::json(200, *got);
}

// BOOKMARK's link (the body's `link`, else the first word) and name (the
// body's `name`, else empty).
std::pair<std::string, std::string> bookmark_asked(const Asked& a) {
    // Starting from the first word lets a request with no usable body still name a link. Each
    // field is judged alone: {"link": 5, "name": "x"} keeps the first word and takes the name "x".
    std::pair<std::string, std::string> out{std::string(a.first_word), ""};
    const auto body = parse_json(a.body);
    if (!body || !body->is_object()) return out;
    if (const auto link = body->find("link"); link != body->end() && link->is_string()) out.first = link->get<std::string>();
    if (const auto name = body->find("name"); name != body->end() && name->is_string()) out.second = name->get<std::string>();
    return out;
}

}  // namespace

Reply verb_keeper_list(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    const bool home = a.live.is_home();
    // A stranger, and a keeper asking for bookmarks outside a home, get the same 404, so the
    // answer does not tell which check failed.
    if (!is_keeper(a, *link) || (at_home_only(a.verb) && !home)) return Reply::text(404, "no list here");
    if (a.verb == Verb::MEMBER && !home) return Reply::text(404, "a home answers that");
    switch (a.verb.code()) {
        case Verb::BOOK: {
            auto contacts = link->book();
            if (!contacts) return daemon_failed(contacts.error());
            return Reply::json(200, *contacts);
        }
        case Verb::FOLLOWING: return list_answer(link->following(), 503);
        case Verb::FOLLOW:
        // One call serves both verbs; the flag is true for FOLLOW and false for UNFOLLOW.
        case Verb::UNFOLLOW: return list_answer(link->set_following(a.first_word, a.verb == Verb::FOLLOW), 400);
        case Verb::KNOCK_AT: {
            const auto sent = link->knock_at(a.first_word, knock_text(a.body));
            // An unavailable far side is told apart as 504; other failures are put down to the
            // request.
            if (!sent) return list_failure(sent.error(), sent.error().kind == ErrorKind::unavailable ? 504 : 400);
            return Reply::json(200, json::object());
        }
        case Verb::BOOKMARKS: return list_answer(link->bookmarks(), 503);
        case Verb::BOOKMARK: {
            const auto [marked, name] = bookmark_asked(a);
            return list_answer(link->bookmark(marked, name), 400);
        }
        case Verb::UNBOOKMARK: return list_answer(link->drop_bookmark(a.first_word), 400);
        case Verb::MEMBER: {
            auto in = link->is_in(a.first_word);
            if (!in) return daemon_failed(in.error());
            return Reply::json(200, json{{"member", *in}});
        }
        default: break;
    }
    return no_handler(a.verb);
}

Reply verb_keeper_devices(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    if (!is_keeper(a, *link)) return Reply::text(403, "the keeper's own");
    if (a.verb == Verb::DEVICE_STATUS) {
        auto status = link->device_status();
        if (!status) return daemon_failed(status.error());
        return Reply::json(200, *status);
    }
    if (a.verb == Verb::WAITING) {
        auto list = link->waiting();
        if (!list) return daemon_failed(list.error());
        json out = std::move(*list);
        out["local"] = a.ctx.local;
        // The port is told to a local caller alone, and left out when the daemon has none to give.
        if (a.ctx.local)
            if (const auto port = link->room_port()) out["port"] = *port;
        // A first word the daemon does not know leaves "known" out; it does not fail the request.
        if (!a.first_word.empty())
            if (auto known = link->known(a.first_word)) out["known"] = std::move(*known);
        return Reply::json(200, out);
    }
    if (a.verb == Verb::ROOM) {
        auto device = link->is_device();
        if (!device) return daemon_failed(device.error());
        if (*device)
            return Reply::text(404, "a device of yours has no room of its own: open it from another of your devices");
        auto url = link->room_link(!a.ctx.local);
        if (!url) return daemon_failed(url.error());
        return Reply::json(200, json{{"url", *url}});
    }
    return no_handler(a.verb);
}

Reply verb_join_ask(Asked& a) {
    // Tested before sign-in, so a caller without an identity also gets this 404 for a home, a chat
    // or a trial. The read is over before the daemon is called.
    const bool nobody = a.live.space.read([](const space::Space& record) { return record.home || record.chat.has_value() || record.trial; });
    if (nobody) return Reply::text(404, "nobody is asked to join here");
    if (!a.person) return Reply::text(401, "sign in first");
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    const std::string_view first = a.first_word;
    // These four words need the keeper. "state", and whatever falls through to Form::ask, are open
    // to any signed-in caller.
    const bool answer = first == "on" || first == "off" || first == "accept" || first == "decline";
    if (answer && !is_keeper(a, *link)) return Reply::text(403, "a request is answered from your own device");
    using Form = DaemonLink::JoinForm;
    DaemonLink::JoinAsk ask;
    ask.address = a.live.address;
    ask.caller = *a.person;
    ask.body = a.body;
    ask.peer = a.ctx.peer;
    ask.form = first == "on"        ? Form::on
               : first == "off"     ? Form::off
               : first == "accept"  ? Form::accept
               : first == "decline" ? Form::decline
               : first == "state"   ? Form::state
                                    : Form::ask;
    const auto& words = a.line.words;
    ask.asker = words.size() > 1 ? std::string_view(words[1]) : std::string_view();
    // A role name that is not known becomes viewer. Without a third word the role stays as JoinAsk
    // sets it.
    if (words.size() > 2) ask.role = roles::role_named(words[2]).value_or(roles::Role::viewer);
    const auto taken = link->join_ask(ask);
    // A failed Result means the call itself did not work. A refusal comes as a good Result whose
    // status is not 200, with its own sentence.
    if (!taken) return list_failure(taken.error(), 503);
    if (taken->status != 200) return Reply::text(taken->status, taken->message);
    return Reply::json(200, taken->answer);
}

Reply verb_card(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    if (!a.person) return Reply::text(401, "sign in first");
    if (a.verb == Verb::CARD) {
        if (!is_keeper(a, *link)) return Reply::text(404, "no card here");
        const auto own = link->own_card();
        if (!own) return list_failure(own.error(), 503);
        // Two layers: the Result says whether the daemon could answer, the value inside it whether
        // there is a card. Its absence reads the same as the refusal to a stranger above.
        if (!*own) return Reply::text(404, "no card here");
        return Reply::json(200, **own);
    }
    if (a.verb == Verb::CARD_PHOTO) {
        const auto photo = link->photo_here(a.live.address, a.first_word);
        if (!photo) return list_failure(photo.error(), 503);
        if (!*photo) return Reply::text(404, "no photo");
        return Reply::bytes(200, "image/jpeg", std::move(**photo));
    }
    const auto taken = link->put_card(a.live.address, *a.person, a.body);
    if (!taken) return list_failure(taken.error(), 503);
    // 409 is answered as JSON like 200, so the caller gets `at` in both cases; other statuses
    // carry a sentence.
    if (taken->status != 200 && taken->status != 409) return Reply::text(taken->status, taken->message);
    return Reply::json(taken->status, ordered_json{{"at", taken->at}});
}

}  // namespace tarnwick::door
