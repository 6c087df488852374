#pragma once
// The own stores of frames (`<frame folder>/data/store.jsonl`): opened once
// per log and kept open for the daemon's life in the door's map, handed out
// locked; the rows "me/store/<id>" by which the person's home names the
// library frames whose stores the person's devices exchange.
//
// Any thread; blocking. The map's lock is held across the check and the
// open, so two callers never open one store twice; a store's own lock is
// taken only after the map's is released.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/rows/row_views.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The frame's store, opened and kept on first use, locked. "a frame held in
// a space keeps no store of its own" for an empty folder. A library frame's
// store made here for the first time is named in the home.
Result<HeldStore> frame_store_at(Daemon& d, const std::filesystem::path& folder);
// The same for the library frame with that id; "not a frame of the
// library" for an id that breaks the frame id rule.
Result<HeldStore> frame_store(Daemon& d, std::string_view id);
// The frame's store when this daemon has it open already; opens nothing.
std::optional<HeldStore> frame_store_if_open(Daemon& d, const std::filesystem::path& folder);
// Writes "me/store/<id>" = "1" into the home unless it holds a value there
// already. On the runtime when called from it, else on the caller's thread;
// a failure is said on standard error, never to the caller.
void name_frame_store(Daemon& d, std::string_view id);
// The library frames whose stores the person's devices exchange, in byte
// order: those the home names that this device has (with "frame.json").
// Stores found here but not named are named on the way.
std::vector<std::string> frame_stores_to_exchange(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
