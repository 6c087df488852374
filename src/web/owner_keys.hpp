#pragma once
// The person's named keys through the owner API: the view, setting a key's
// description or value, dropping a key, and allowing or refusing a frame's
// use of one. No answer ever holds a key's value. The daemon's operations
// hold the vault lock across the sealed write, so they run on the site's
// blocking side; failures go through `owner_err`. Which grants may change
// keys is the principal's path rule, checked before these run.

#include "web/handler_table.hpp"

namespace tarnwick::web {

// GET keys: 200, the view as `daemon::keys_view` builds it.
// PUT keys/{name} with a `KeyReq`: 204.
// DELETE keys/{name}: 204, or 404 with an empty body when none was kept.
// POST keys/{name}/uses/{address}/{frame} with a `KeyUseReq`: 204; the use
// is "{address}/{frame}".
// The names are percent-decoded path segments, checked by the daemon.
HandlerTable owner_keys_handlers();

}  // namespace tarnwick::web
