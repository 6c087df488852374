#pragma once
// The settings the person edits in the keeper record: the default frame of
// each kind, how they show up (`Display`) and where agents work. Each
// change goes through `edit_keeper`: memory takes it only once
// `person.json` is saved, then the person's other devices are told.
//
// Blocking: the library check reads the frames folder, the save writes
// `person.json`; call on the blocking pool. The keeper's write lock is held
// only across one change and its save; `set_display` holds the own-card
// turn around that, so no card is signed from the old display meanwhile.

#include <string_view>

#include "model/keeper.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The kind must be exactly "space", "conjure" or "chat"; the frame is
// trimmed, empty removes the kind's default without a library look, else
// the library must hold it presenting as that kind ("no <kind> frame
// called <frame> in the library").
Result<void> set_default(Daemon& d, std::string_view kind, std::string_view frame);

// Checks and normalises the display (`Display::checked`), stores it and
// gives it as stored. `card_at` moves to max(card_at + 1, now) when the
// name, face or avatar changed and the card is, or becomes, worth showing;
// the held own card is dropped once the save succeeded.
Result<keeper::Display> set_display(Daemon& d, keeper::Display display);

// Stores the person's choice for agents. A missing `space` keeps the one
// stored, "" clears it, any other must pass `space_written` and not be the
// home ("home is no place for a tool's work"). No choice is stored when
// `on` is false and no space remains.
Result<void> set_ai_work(Daemon& d, keeper::AiWork work);

// The person's choice for agents: `space` only when it is an own space or
// a copy kept here. Never fails; no choice reads as off.
keeper::AiWork ai_work(Daemon& d);

}  // namespace tarnwick::daemon
