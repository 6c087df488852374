#pragma once
// The recovery file and the written-down key through the owner API: the
// file made and downloaded, the key read for the card, and an account
// put back on a new computer from either. The work is the daemon's
// (daemon/backups/recovery.hpp), except the restore from the written-down
// key, which is done here. Only a `local` session reaches these paths.

#include "web/handler_table.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

inline constexpr std::string_view k_not_a_key =
    "that is not a key as Tarnwick writes one down: check each character against the card";
inline constexpr std::string_view k_seal_name = "tarnwick-recovery.age";

// POST /owner/api/seal {"passphrase"}: 200 the recovery file as a download;
// 409 on a device of someone else's account, before the passphrase is read.
void owner_seal(const Site& site, Request&& request, Respond respond);
// GET /owner/api/seal/handwritten: 200 {"key"}; 409 without an identity.
void owner_handwritten(const Site& site, Respond respond);
// POST /owner/api/restore {"passphrase", "handwritten", "seal"}: 200 what
// the restore raised again. A `handwritten` that is not empty takes the
// written-down key's way, whatever else the body holds.
void owner_restore(const Site& site, Request&& request, Respond respond);

HandlerTable owner_recovery_handlers();

}  // namespace tarnwick::web
