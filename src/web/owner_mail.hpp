#pragma once
// The person's mail through the owner API: sending and the sent list, the
// inbox with its read and star marks, and the person's mailboxes. The work
// and the topics it tells are the daemon's (daemon/mail/mail.hpp); these
// read the path words and bodies and map the failures.

#include <string>

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// POST /owner/api/mail {"to", "body"}: 200 {id}.
void owner_send_mail(const Site& site, Request&& request, Respond respond);
// GET /owner/api/mail/sent: 200 the outbox rows, newest first, no bytes.
void owner_sent_mail(const Site& site, Respond respond);
// DELETE /owner/api/mail/sent/{id}: 204 whether or not a row stood.
void owner_drop_sent(const Site& site, std::string raw_id, Respond respond);
// POST /owner/api/mail/sent/{id}/again: 204; 400 "no such mail".
void owner_send_again(const Site& site, std::string raw_id, Respond respond);

// GET /owner/api/mail: 200 the inbox, by rank then newest first.
void owner_mail(const Site& site, Respond respond);
// POST /owner/api/mail/{id}/read or /star with a lenient body: 204; 400
// "no such mail".
void owner_mark_mail(const Site& site, std::string_view flag, std::string raw_id, const Request& request,
                     Respond respond);
// DELETE /owner/api/mail/{id}: 204 whether or not a row stood.
void owner_drop_mail(const Site& site, std::string raw_id, Respond respond);

// GET /owner/api/mailbox: 200 {budget, mirrors, slots}.
void owner_mailbox(const Site& site, Respond respond);
// PUT /owner/api/mailbox {"slots"}: 200 the view after the change.
void owner_set_mailboxes(const Site& site, Request&& request, Respond respond);
// POST /owner/api/mailbox/seen: 204 once the warnings are cleared.
void owner_mailbox_seen(const Site& site, Respond respond);

// The ways of this file by name.
HandlerTable owner_mail_handlers();

}  // namespace tarnwick::web
