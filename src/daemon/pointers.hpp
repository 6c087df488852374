#pragma once
// The person's pointers as the daemon serves them: the public ones for
// visitors (through the door's POINTER and POINTERS verbs), the owner's
// removal, and the spaces a new pointer may lead to.
//
// Any thread. Lookups work on a copy of the person's record; the removal
// saves under the record's write lock and blocks on the disk.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/keeper.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The shown form of a public pointer, by any spelling of its name.
std::optional<ordered_json> public_pointer(Daemon& d, std::string_view name);
// Every public pointer, folded name to shown form, by name.
ordered_json public_pointers(Daemon& d);
// Removes the pointer, saves `person.json`, tells the other devices and the
// owner's pages ("pointers"); "no such pointer" when there is none.
Result<void> drop_pointer(Daemon& d, std::string_view name);
// (address, name) of each own live space a pointer may lead to: not a
// copy of someone else's, not a chat, not the trial space; in the live
// map's order. Never fails.
Result<std::vector<std::pair<std::string, std::string>>> pointer_targets(Daemon& d);

// The pure parts: the public pointers of a record.
std::optional<ordered_json> public_pointer_of(const keeper::Keeper& record, std::string_view name);
ordered_json public_pointers_of(const keeper::Keeper& record);

}  // namespace tarnwick::daemon
