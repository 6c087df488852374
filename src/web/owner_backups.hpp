#pragma once
// The profile's backups through the owner API: the backups page, one
// snapshot with its files, a snapshot on request, dropping one, and the
// backup settings. The daemon work runs on the site's blocking side (a
// snapshot or a sweep is waited for there); failures go through
// `owner_err`.

#include "web/handler_table.hpp"

namespace tarnwick::web {

// The bodies it reads are `TakeReq` and `backup::Patch` (web/body.hpp).
//
// GET /owner/api/backups: 200, the backups page.
// PUT /owner/api/backups: the settings in force with the body's keys, its
//   ranges checked (`days` first), stored, then a sweep; 200, the settings.
// POST /owner/api/backups/take: a profile or a space snapshot; 200, it.
// GET /owner/api/backups/{id}: 200, {"items": its list, "snapshot": it}.
// POST /owner/api/backups/{id}/restore_profile: the whole profile put back
//   (a `local` grant only, by the path rules); 200, the counts, once every
//   space has started again.
// DELETE /owner/api/backups/{id}: 204; an id that names nothing too.
// POST /owner/api/backups/{id}/restore: a space snapshot (whole, or the
//   paths of a JSON `RestorePathsReq`) or a frame snapshot put back; 200,
//   the counts. No Content-Type: no body.
HandlerTable owner_backups_handlers();

}  // namespace tarnwick::web
