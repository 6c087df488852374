#pragma once
// The device sync engine as the rest of the daemon sees it: the per-space
// turns (one exchange and one file placement of a space at a time) with
// the bookkeeping the daemon holds for the engine, and the touch that
// carries a local change to a space's other copies. Other areas include
// this header only.

#include "daemon/sync/exchange_helpers.hpp"
#include "daemon/sync/touched.hpp"
#include "daemon/sync/turns.hpp"

// The file step of an exchange with one door, and the door's file verbs it
// goes through.
#include "daemon/sync/exchange_rules.hpp"
#include "daemon/sync/file_door.hpp"
#include "daemon/sync/file_step.hpp"
// The full exchange of a copy with one door, and the card steps it calls.
#include "daemon/sync/exchange_cards.hpp"
#include "daemon/sync/full_exchange.hpp"

// Following local changes: the follow-up task, pushes and owed pushes.
#include "daemon/sync/follow.hpp"
#include "daemon/sync/push.hpp"

// One exchange with one door: the level mark and the steps.
#include "daemon/sync/level_mark.hpp"
#include "daemon/sync/steps.hpp"
// One exchange of a copy over its ways, sync-now, nudges, reach and lapse.
#include "daemon/sync/ways.hpp"
// The sync loop and its pass, the folder scan, and room for kept files.
#include "daemon/sync/loop.hpp"
#include "daemon/sync/pass.hpp"
#include "daemon/sync/room.hpp"
#include "daemon/sync/scan.hpp"
// The watch of open spaces' folders, whose changes start a scan at once.
#include "daemon/sync/watch.hpp"
