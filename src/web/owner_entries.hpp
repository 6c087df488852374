#pragma once
// A space's entries as the owner's clients manage them: a folder of this
// computer's disk connected in, a file or folder copied in, a new folder
// (`entries`), an entry renamed or removed (`entries/{name}`). Each answers
// the space's view, so the client redraws the space from the answer; the
// daemon's work runs on the site's blocking side. Only this computer's own
// control room names a path on its disk: a frame, a home or agent caller,
// and a manage caller relayed from another machine are refused before
// anything is looked up.

#include <string>

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// POST entries {kind, path, name}: 200 the space's view.
void owner_add_entry(const Site& site, Request&& request, std::string address, Respond respond);
// PUT entries/{name} {name}: 200 the space's view.
void owner_rename_entry(const Site& site, Request&& request, std::string address, std::string name,
                        Respond respond);
// DELETE entries/{name}: 200 the space's view.
void owner_drop_entry(const Site& site, std::string address, std::string name, Respond respond);

// The ways of this file by name.
HandlerTable owner_entries_handlers();

}  // namespace tarnwick::web
