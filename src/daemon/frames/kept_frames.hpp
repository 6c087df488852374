#pragma once
// Frames kept inside a space as its own files under `_frames/<name>`, so
// that they travel with the space: written and deleted through the space's
// file operations as `owner:<the person's identity>`, run as a session of
// the space, and made from the files a page or an agent sends.
//
// Blocking (the disk, the filing turn of the space, the session starts):
// call on the blocking pool. Files are written one after another.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

using FrameFiles = std::vector<std::pair<std::string, std::string>>;  // relative path, bytes
enum class Replace : bool { no = false, yes = true };

// Writes the files into `_frames/<name>` of the space (own, else the copy
// kept here) and, with Replace::yes, then deletes the held files the set
// lacks. Refused before anything is written in the home, the trial space
// and a viewer's copy; a path that leaves the folder ends the hold, the
// files before it staying written. The held path.
Result<std::string> hold_files(Daemon& d, std::string_view address, std::string_view name, const FrameFiles& files,
                               Replace replace);
// Runs the held folder as a session of the space unless it runs already (a
// frame with a server half only with `consent`): {id, path, running, space}.
Result<ordered_json> run_held(Daemon& d, std::string_view address, std::string_view held, bool consent);
// Makes a new held frame from texts by path, in a fresh folder named after
// `name`, and runs it; the run's answer with `name`. With `conjured_by`,
// that text is written into its frame.json.
Result<ordered_json> make_in_space(Daemon& d, const std::optional<std::string>& conjured_by, std::string_view address,
                                   std::string_view name, const std::map<std::string, std::string>& files,
                                   bool consent);

}  // namespace tarnwick::daemon
