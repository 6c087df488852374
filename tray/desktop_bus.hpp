#pragma once
// What the tray asks of the desktop over the session D-Bus (GDBus): a
// notification, and the file chooser of the desktop's portal. Each call
// opens a bus connection of its own and runs on a thread of its own; the
// chooser waits, in a main context of that thread, for as long as the
// person keeps the chooser open. The main loop never waits for either.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tray {

// Shows one notification; a failure is written as "tray: notification: {}".
void notify(std::string text);

// The paths chosen in the portal's chooser (several files, or several
// folders when `dirs`), in its order; empty when the person cancels, when
// there is no portal, or when it answers anything but success. A chosen
// path that is not UTF-8 is left out, with a line naming `profile`.
std::vector<std::string> choose_paths(const std::string& title, bool dirs, const std::string& profile);

// The local path of a "file://" URI, percent-decoded; none for any other.
std::optional<std::string> path_of_file_uri(std::string_view uri);

}  // namespace tarnwick::tray
