#pragma once
// The owner's views of spaces, as far as this build has them: the shared
// view of one space (`SpaceInfo`) that the owner's pages, the door and the
// start read. Its frame sessions are shown as the record holds them, the
// sessions running on other devices after them ("elsewhere"), and what
// waits for the owner is left out, until
// frame sessions and published records give their parts; `published` holds
// the link of each published thing: its address, reach, generation and key.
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

// The owner's waiting list gathers what other areas hold for the owner;
// until they are built it is a seam.
inline constexpr std::string_view k_waiting_not_built =
    "the waiting list belongs to owner views, which are not built yet";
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
