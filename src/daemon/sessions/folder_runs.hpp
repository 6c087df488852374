#pragma once
// Running a folder of a space as a session of this device, taking over a
// session another device of the person runs, and taking one off this
// device again.
//
// Blocking: call on a blocking-pool thread (the disk, the arbiter's starts
// and the row writes). The record is changed only through `edit_space`;
// each check that another call may race is made again inside that edit.

#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Makes the folder at `path` a session of the space (a frame when `frame`,
// else a site), with or without the keeper's yes to a server half; or
// approves and draws the kept layout, or approves an existing folder
// session again and restarts it. The space's view.
Result<ordered_json> run_folder(Daemon& d, std::string_view address, std::string_view path, bool frame, bool consent);

// Runs here the session `id` that another device of the person runs: its
// library frame, or a folder of the space without a server half. The
// space's view.
Result<ordered_json> run_here(Daemon& d, std::string_view address, std::string_view id);

// Takes the session out of this device's record and stops its code here;
// fails only when the record cannot be edited.
Result<void> stop_here(Daemon& d, std::string_view address, std::string_view id);

}  // namespace tarnwick::daemon
