#pragma once
// POST /owner/api/joined/{address}/sync: one full exchange of a copy kept
// here, at once, answering the copy's sync status. The exchange runs on
// the site's blocking side; the handler returns at once and answers from
// there.

#include <string>

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// 200 the status's JSON; a failure 400 with its sentence.
void owner_sync_joined(const Site& site, std::string address, Respond respond);

// The ways of this file by name.
HandlerTable owner_sync_handlers();

}  // namespace tarnwick::web
