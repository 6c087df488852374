#pragma once
// The verbs for the person who keeps this door, their book and lists, their
// devices, requests to join a space, and cards. The door's part is the check
// of who asks and where; the work itself is the daemon's. Runs on the request's task; no lock is held across a
// call into the daemon.

#include "door/gate.hpp"

namespace tarnwick::door {

// BOOK, MEMBER, FOLLOWING, FOLLOW, UNFOLLOW, KNOCK.AT, BOOKMARKS, BOOKMARK,
// UNBOOKMARK.
Reply verb_keeper_list(Asked& asked);
// WAITING, ROOM, DEVICE.STATUS.
Reply verb_keeper_devices(Asked& asked);
Reply verb_join_ask(Asked& asked);
// CARD.PUT, CARD.PHOTO, CARD.
Reply verb_card(Asked& asked);

}  // namespace tarnwick::door
