#pragma once
// The person's devices from the owner's clients: the sign-ins, the devices
// view, a record added by hand and one changed, the authentications and
// the move of one under another record. The daemon's work runs on the
// site's blocking side; its refusals answer 400 with their sentence.

#include <string>

#include "web/handler_table.hpp"
#include "web/router.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

// GET signins: 200 [{at, device, how, who}], newest first; never fails.
void owner_signins(const Site& site, Respond respond);
// GET devices: 200, one object per hardware record.
void owner_devices(const Site& site, Respond respond);
// POST devices {name, kind}: 200 the new record.
void owner_device_new(const Site& site, Request&& request, Respond respond);
// PUT devices/{id} DevicePatch: 200 the changed record.
void owner_device_put(const Site& site, Request&& request, std::string raw_id, Respond respond);
// GET authentications: 200 [Authentication], `door` and `seen` null.
void owner_authentications(const Site& site, Respond respond);
// PUT authentications/{did} {device?, auto_key?}: the flag first, then the
// move; 200 {device, did} after a move, else {auto_key, did}.
void owner_authentication_put(const Site& site, Request&& request, std::string raw_did, Respond respond);
// GET devices/status: 200, every device's status by its record id (this
// device's alone without a home or its key).
void owner_devices_status(const Site& site, Respond respond);
// DELETE devices/{id}: 204; a refusal 409 with its sentence as plain text
// (not through `owner_err`).
void owner_device_delete(const Site& site, std::string raw_id, Respond respond);
// GET removed: 200 [listed removal], in key order.
void owner_removed(const Site& site, Respond respond);
// DELETE removed/{device}: 204; a refusal 400 with its sentence.
void owner_removed_forget(const Site& site, std::string raw_device, Respond respond);

// The ways of this file by name.
HandlerTable owner_devices_handlers();

}  // namespace tarnwick::web
