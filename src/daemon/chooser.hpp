#pragma once
// The daemon's side of the desktop file chooser: a page or a frame asks, the
// tray takes the question and shows its picker window, then answers with the
// chosen paths, which are measured here; the asker reads the state until the
// answer is there. Every change is told on the change feed as "pick".
// Without a desktop nothing takes the question, and it reads gone 3 seconds
// after it was asked.
//
// Any thread. Time comes from the daemon's steady clock. `answer_pick`
// measures on the file system before taking the chooser's lock, so it
// blocks: async callers run it on the blocking pool.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/pick.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

Result<std::string> ask_pick(Daemon& d, std::string title, pick::PickMode mode);
std::optional<pick::Shown> take_pick(Daemon& d);
Result<void> answer_pick(Daemon& d, std::string_view id, const std::vector<std::string>& paths);
pick::PickState pick_state(Daemon& d, std::string_view id);
// Whether a desktop chooser can be shown; nothing else of the chooser
// changes with it.
void set_chooser(Daemon& d, bool shown);

}  // namespace tarnwick::daemon
