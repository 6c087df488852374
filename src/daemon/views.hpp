#pragma once
// The owner's views of spaces: the shared
// view of one space (`SpaceInfo`) that the owner's pages, the door and the
// start read. Its frame sessions are shown as the record holds them, the
// sessions running on other devices after them ("elsewhere"); `published`
// holds the link of each published thing: its address, reach, generation
// and key; `waits`, last and only when not empty, what a copy still waits
// for from the owner's device.
//
// Blocking (the folder's listing, a row log opened from disk when the space
// is not live). Holds a live row store's lock only while it reads.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/row_values.hpp"
#include "model/space.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The view of the space at `folder` with that record. Fails only when the
// space's key cannot be had: the own space's capability, the joined list,
// or "no capability for <address>" for a copy whose key is not in it.
Result<ordered_json> info(Daemon& d, const std::filesystem::path& folder, const space::Space& record);
// The view of the own space or copy at the address; the lookup's error.
Result<ordered_json> info_of(Daemon& d, std::string_view address);
// `info_of`, as the owner's pages and the rows area ask for it.
Result<json> space_info(Daemon& d, std::string_view address);

// The owner's list of spaces: the view of every own space, then of every
// copy kept here, leaving out trial spaces, chats and any space whose view
// does not build. Never fails.
std::vector<ordered_json> list(Daemon& d);

// The owner's waiting list, gathered anew: {items, seen, unseen}, every
// object's keys in byte order. A source that fails adds nothing, so it
// never fails; it records first-noticed times and hands the items to the
// person's other computers (`say_notices_soon`). Blocking (spaces' rows,
// the vault, the disk); holds no lock across another area's read.
Result<json> waiting(Daemon& d);
// The previews of the trial space at the address: its `settings/preview/`
// rows by session id; a row whose value does not read is passed over.
// Blocking (the row log). Never fails: none when the log cannot be read.
std::map<std::string, space::Preview> previews(Daemon& d, std::string_view trial_address);

// Who visits this device's door now: {"visits": [...]}, one object per
// current visit in the registry's order, its own keys and `space`, `name`,
// `you`, `tie`, `device_name` and `look`, in ascending key order. Holds the
// map of served spaces while it builds them, so that no space is raised or
// taken down under it. Blocking (the trial space's rows). Never fails.
json visiting(Daemon& d);

}  // namespace tarnwick::daemon
