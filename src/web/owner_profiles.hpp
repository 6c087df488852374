#pragma once
// The profiles of the data root through the owner API: the list, and the
// asks to switch, rename and discard that the tray collects through
// GET profiles/switch and carries out. Every path is kept to the `local`
// grant by the principal's path rule. The daemon's calls touch the disk,
// other profiles' control sockets and the keyring, so they run on the
// site's blocking side; refusals go through `owner_err`.

#include "web/handler_table.hpp"

namespace tarnwick::web {

// GET profiles: {"discard", "profiles", "tray"}.
// POST profiles/switch with a `SwitchAsk`: {"name", "ok": true}.
// GET profiles/switch: null, or the pending asks in one object: `name` and
// `rename` of a profile change, and the tray ask's word set true; both
// slots are emptied.
// POST profiles/rename with a `RenameAsk`: {"folder", "ok": true} or null.
// POST profiles/discard: {"ok": true}.
HandlerTable owner_profiles_handlers();

}  // namespace tarnwick::web
