/*
 * Answers owner requests about live badges, invitation links, the waiting list and bookmarks. Path
 * words arrive raw and go through link_word, which either yields the decoded word or has already
 * sent a 400. Handlers therefore decode first, parse any body next, and move respond into
 * on_daemon last. Inside the callback a daemon result becomes a 204, a JSON body, a 404 with one
 * of the fixed texts below, or a mapped error. The table at the end pulls the path words out of
 * the route parameters.
 */
#include "web/owner_links.hpp"

#include <optional>
#include <string>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "door/line.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// These texts are 404 bodies. They are kept as views and copied into a string where an answer is
// built.
constexpr std::string_view k_no_live = "no live invite stands by that id";
constexpr std::string_view k_no_link = "no invitation link stands by that id";
constexpr std::string_view k_nobody_waiting = "nobody is waiting on that badge by that id";

// The path word as the person's client sent it: decoded, never trimmed.
std::optional<std::string> link_word(const std::string& raw, const Respond& respond) {
    // A word such as "a%20" comes back as "a" with its space kept. An empty result means the 400
    // has been sent, so the caller must return without answering. On success respond is left
    // untouched and can still be moved on.
    auto word = door::percent_decode(raw);
    if (!word) respond(text(400, std::string(k_bad_escape)));
    return word;
}

// For calls that succeed without a value: success carries no body, and the error is copied because
// the result is const.
Response links_204(const Result<void>& done) { return done ? empty(204) : owner_err(done.error()); }

// The badge first, then the row: an id is one or the other, and the badge
// is closed without the person-rows lock that the row's removal takes.
Response cancel_link(daemon::Daemon& d, const std::string& id) {
    // A true result ends the request here, so the invitation rows are not touched. False is no
    // failure, only a sign that the id may belong to a row.
    if (daemon::live_close(d, id)) return empty(204);
    auto taken = daemon::take_invite_row(d, id);
    // Two questions are asked of one result: whether the removal failed, which is mapped as an
    // error, and whether a row was there, which decides between 204 and 404.
    if (!taken) return owner_err(std::move(taken.error()));
    return *taken ? empty(204) : text(404, std::string(k_no_link));
}

}  // namespace

// ---- invitations handed out ----

void owner_live_shown(const Site& site, std::string raw_id, Respond respond) {
    auto id = link_word(raw_id, respond);
    if (!id) return;
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) {
        // False is the sole failure signal, so whatever the reason for it, the client sees the
        // same 404.
        return daemon::live_keep_shown(d, id) ? empty(204) : text(404, std::string(k_no_live));
    });
}

void owner_cancel_invite(const Site& site, std::string raw_id, Respond respond) {
    auto id = link_word(raw_id, respond);
    if (!id) return;
    // The badge-then-row order lives in cancel_link; this handler only decodes the id and passes
    // it on.
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) { return cancel_link(d, id); });
}

void owner_live_decide(const Site& site, Request&& request, std::string raw_id, std::string raw_did,
                       Respond respond) {
    // Checks run in the order id, did, body, and the first that fails gives the one answer. With
    // both words bad, only the id's 400 is sent.
    auto id = link_word(raw_id, respond);
    if (!id) return;
    auto did = link_word(raw_did, respond);
    if (!did) return;
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = ask_decide(*body);
    if (!req) return respond(std::move(req.error()));
    // Accepting and declining share this path. The 204 means that the decision reached someone
    // waiting, not that it was a yes.
    on_daemon(site, std::move(respond),
              [id = std::move(*id), did = std::move(*did), accept = req->accept](daemon::Daemon& d) {
                  // A contact that cannot be kept is the daemon's line on
                  // standard error; the answer was given all the same.
                  return daemon::live_decide(d, id, did, accept) ? empty(204)
                                                                 : text(404, std::string(k_nobody_waiting));
              });
}

void owner_seen(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return links_204(daemon::mark_seen(d)); });
}

// ---- bookmarks ----

void owner_bookmarks(const Site& site, Respond respond) {
    // The port is read from the daemon when the work runs and is given to the view, which needs it
    // for links that point at this device's server.
    on_daemon(site, std::move(respond),
              [](daemon::Daemon& d) { return json_200(daemon::bookmarks_view(d, d.addr().port)); });
}

void owner_bookmark(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = bookmark_req(*body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        // The answer is the bookmark as the daemon returned it, not an echo of the link and name
        // that were sent.
        auto kept = daemon::bookmark(d, req.link, req.name);
        return kept ? json_200(*kept) : owner_err(std::move(kept.error()));
    });
}

void owner_drop_bookmark(const Site& site, std::string raw_id, Respond respond) {
    auto id = link_word(raw_id, respond);
    if (!id) return;
    // The outcome carries no sign of whether a bookmark was there, so the only split is between
    // 204 and an error.
    on_daemon(site, std::move(respond),
              [id = std::move(*id)](daemon::Daemon& d) { return links_204(daemon::drop_bookmark(d, id)); });
}

// ---- the ways by name ----

namespace {

// Makes an owned string, because the handlers take the word by value. A parameter the route lacks
// becomes an empty word and is not refused here.
std::string link_param(const Params& p, std::string_view name) { return std::string(param(p, name).value_or("")); }

}  // namespace

HandlerTable owner_links_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_live_shown",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_live_shown(*s, link_param(p, "id"), std::move(respond));
             };
         }},
        {"owner_cancel_invite",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_cancel_invite(*s, link_param(p, "id"), std::move(respond));
             };
         }},
        {"owner_live_decide",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // Both words are copied out of the parameters and stay in their raw form;
                 // decoding waits until the handler, which can still answer a bad one.
                 owner_live_decide(*s, std::move(r), link_param(p, "id"), link_param(p, "did"), std::move(respond));
             };
         }},
        {"owner_seen",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_seen(*s, std::move(respond)); };
         }},
        {"owner_bookmarks",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_bookmarks(*s, std::move(respond)); };
         }},
        {"owner_bookmark",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_bookmark(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_drop_bookmark",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_drop_bookmark(*s, link_param(p, "id"), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
