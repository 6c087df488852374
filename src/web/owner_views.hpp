#pragma once
// The owner's storage share and the desktop's file manager through the
// owner API. The daemon work runs on the site's blocking side; failures go
// through `owner_err` (400 with the sentence).

#include "web/handler_table.hpp"

namespace tarnwick::web {

// The bodies it reads are `storage_req` and `reveal_req` (web/body.hpp).
//
// GET /owner/api/storage: 200, the storage view.
// PUT /owner/api/storage: the share set (1 to 90); 200, the view after it.
// POST /owner/api/logs: the log file shown; 204, or 400 without one.
// POST /owner/api/reveal: a path of a space or a frame folder shown; 204,
//   400 "only what a space holds, or a frame folder, can be shown" for any
//   other path.
HandlerTable owner_views_handlers();

}  // namespace tarnwick::web
