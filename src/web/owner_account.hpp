#pragma once
// The person's settings through the owner API: the colour mode, presence,
// the chat sound, the public profile and where agents work. The work is the daemon's (each
// stores the keeper and tells the person's other devices); these read the
// bodies and build the answers key by key. The announce layer tells each
// route's topic after a success.

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// PUT /owner/api/mode {"mode"}: 200 {"mode": the text as sent}.
void owner_set_mode(const Site& site, Request&& request, Respond respond);
// GET /owner/api/presence: 200 the presence view.
void owner_presence(const Site& site, Respond respond);
// PUT /owner/api/presence {"on"}: 200 the presence view afterwards.
void owner_set_presence(const Site& site, Request&& request, Respond respond);
// PUT /owner/api/chat_sound {"on"}: 200 {"on": false only when stored false}.
void owner_set_chat_sound(const Site& site, Request&& request, Respond respond);
// PUT /owner/api/public_profile {"on"}: stores it, then signs and pushes the
// person record; 200 {"on": as sent, "published": true}. A record that
// cannot be signed here answers 400 with the setting kept.
void owner_public_profile(const Site& site, Request&& request, Respond respond);
// PUT /owner/api/ai_work {"on", "space"?}: 200 the choice as `ai_work`
// gives it afterwards, `space` only when set.
void owner_set_ai_work(const Site& site, Request&& request, Respond respond);

// The ways of this file by name.
HandlerTable owner_account_handlers();

}  // namespace tarnwick::web
