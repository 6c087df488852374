/*
 * Answers owner requests about mail: sending and the sent list, the inbox with its flags, and the
 * mailboxes. Ids come from the path through mail_word, bodies through their readers, and the
 * daemon work runs in on_daemon callbacks that return the answer. Lists share rows_json, and calls
 * without a result value share mail_204. Deleting sent or received mail goes through one helper,
 * drop_kept_row, which differs only by row prefix and topic. Two names in the table, for reading
 * and starring, lead to the same marking function.
 */
#include "web/owner_mail.hpp"

#include <optional>
#include <string>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "door/line.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// The path word as the person's client sent it: decoded, never trimmed.
std::optional<std::string> mail_word(const std::string& raw, const Respond& respond) {
    // Only a broken escape stops a request here; whether the id exists is left to the daemon. When
    // this returns nothing the 400 is already out, so callers simply return.
    auto word = door::percent_decode(raw);
    if (!word) respond(text(400, std::string(k_bad_escape)));
    return word;
}

// Success has no body to send, so the status alone tells the client that the call went through.
Response mail_204(const Result<void>& done) { return done ? empty(204) : owner_err(done.error()); }

json rows_json(std::vector<json> rows) {
    // Starting from an explicit array matters when there are no rows: the client then gets [] and
    // not null. The vector is taken by value so that its rows can be moved out without touching
    // the caller's data.
    json out = json::array();
    for (json& row : rows) out.push_back(std::move(row));
    return out;
}

// A removed row is written whether or not one stood: the store takes the
// deletion either way, and every device then forgets it.
Result<void> drop_kept_row(daemon::Daemon& d, std::string_view prefix, const std::string& id, std::string_view topic) {
    // TRY leaves the function on failure, so no change is announced for a write that did not
    // happen. The order matters as well: the deletion is stored before listeners are told, so one
    // that reads again at once does not find the old row.
    TRY(daemon::me_put(d, prefix, id, std::nullopt));
    // The topic has to be the one that belongs to the prefix, or listeners would refresh the wrong
    // list. The callers pair them as "sent" for the outbox and "mail" for kept mail.
    daemon::tell_changed(d, std::string(topic), std::nullopt);
    return {};
}

}  // namespace

// ---- sending ----

void owner_send_mail(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = mail_req(*body);
    if (!req) return respond(std::move(req.error()));
    // The parsed request is moved in whole, so recipient and text live as long as the work and do
    // not depend on the request.
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        auto id = daemon::send_mail(d, req.to, req.body);
        // The nested braces build an object with one member, as in {"id": "x1"} for an id of x1.
        return id ? json_200(json{{"id", *id}}) : owner_err(std::move(id.error()));
    });
}

void owner_sent_mail(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(rows_json(daemon::sent_mail(d))); });
}

void owner_drop_sent(const Site& site, std::string raw_id, Respond respond) {
    auto id = mail_word(raw_id, respond);
    if (!id) return;
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) {
        // Works on the outbox row alone. It takes the message off the sent list and does nothing
        // here to call back mail that has gone out.
        return mail_204(drop_kept_row(d, daemon::mail::k_outbox_prefix, id, "sent"));
    });
}

void owner_send_again(const Site& site, std::string raw_id, Respond respond) {
    auto id = mail_word(raw_id, respond);
    if (!id) return;
    // The id is all that is passed, so the daemon finds what to send from its own record and the
    // client does not repeat the text.
    on_daemon(site, std::move(respond),
              [id = std::move(*id)](daemon::Daemon& d) { return mail_204(daemon::send_again(d, id)); });
}

// ---- the inbox ----

void owner_mail(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(rows_json(daemon::mail_list(d))); });
}

void owner_mark_mail(const Site& site, std::string_view flag, std::string raw_id, const Request& request,
                     Respond respond) {
    auto id = mail_word(raw_id, respond);
    if (!id) return;
    // The reader returns a plain bool and no error, so unlike the other bodies this one is not
    // answered with a 400. It is read here because the callback does not keep the request.
    const bool on = mark_body(request.body, flag);
    // The flag arrives as a view, so it is copied into a string that the callback owns. Capturing
    // the view would tie the work to the caller's storage.
    on_daemon(site, std::move(respond), [flag = std::string(flag), on, id = std::move(*id)](daemon::Daemon& d) {
        return mail_204(daemon::flag_mail(d, id, flag, on));
    });
}

void owner_drop_mail(const Site& site, std::string raw_id, Respond respond) {
    auto id = mail_word(raw_id, respond);
    if (!id) return;
    on_daemon(site, std::move(respond), [id = std::move(*id)](daemon::Daemon& d) {
        // Same helper as for sent mail, but under the kept prefix, so dropping a message from the
        // inbox leaves an outbox row with the same id alone.
        return mail_204(drop_kept_row(d, daemon::mail::k_kept_prefix, id, "mail"));
    });
}

// ---- mailboxes ----

void owner_mailbox(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::mailbox_stats(d)); });
}

void owner_set_mailboxes(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto slots = mailboxes_req(*body);
    if (!slots) return respond(std::move(slots.error()));
    // The slots are passed on in a single call, so this handler does not apply them one at a time.
    on_daemon(site, std::move(respond), [slots = std::move(*slots)](daemon::Daemon& d) {
        const auto set = daemon::set_mailboxes(d, slots);
        // The stats are asked for after the change has succeeded, so the answer shows the
        // mailboxes as they now stand and not what was sent. On failure they are not built.
        return set ? json_200(daemon::mailbox_stats(d)) : owner_err(set.error());
    });
}

void owner_mailbox_seen(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return mail_204(daemon::mailbox_seen(d)); });
}

// ---- the ways by name ----

namespace {

// Gives the raw id, still percent-encoded; the handlers decode it themselves and must not be
// handed a decoded one, or "%2541" would end as "A" and not as "%41".
std::string mail_id_of(const Params& p) { return std::string(param(p, "id").value_or("")); }

}  // namespace

HandlerTable owner_mail_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_send_mail",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_send_mail(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_sent_mail",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_sent_mail(*s, std::move(respond)); };
         }},
        {"owner_drop_sent",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_drop_sent(*s, mail_id_of(p), std::move(respond));
             };
         }},
        {"owner_send_again",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_send_again(*s, mail_id_of(p), std::move(respond));
             };
         }},
        {"owner_mail",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_mail(*s, std::move(respond)); };
         }},
        {"owner_read_mail",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // The flag name is fixed by the route and not taken from the client. It serves
                 // twice, as the field mark_body looks for and as the flag the daemon sets.
                 owner_mark_mail(*s, "read", mail_id_of(p), r, std::move(respond));
             };
         }},
        {"owner_star_mail",
         [](const Site& site) -> Handler {
             // The request is lent and not moved, because marking only reads its body before the
             // handler returns.
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 owner_mark_mail(*s, "starred", mail_id_of(p), r, std::move(respond));
             };
         }},
        {"owner_drop_mail",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_drop_mail(*s, mail_id_of(p), std::move(respond));
             };
         }},
        {"owner_mailbox",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_mailbox(*s, std::move(respond)); };
         }},
        {"owner_set_mailboxes",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_set_mailboxes(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_mailbox_seen",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_mailbox_seen(*s, std::move(respond)); };
         }},
    };
    // The array is static, so its rows outlast this call.
    return k_ways;
}

}  // namespace tarnwick::web
