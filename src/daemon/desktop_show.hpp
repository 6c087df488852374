#pragma once
// Showing a file or folder in the desktop's file manager: through the
// freedesktop file-manager service on the session bus when the desktop
// offers it, else `xdg-open` on the folder. Which paths may be shown is
// decided here too.
//
// Called on a request's thread. Blocks only for the two short bus queries
// and for starting a thread or a program: neither the file manager's
// answer nor `xdg-open` is waited for. Takes no lock.

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The name the file-manager service owns on the session bus.
inline constexpr const char* k_file_manager = "org.freedesktop.FileManager1";

// "file://" and the path's bytes: ASCII letters, digits and "-./_~" as
// they are, every other byte as "%" and two upper-case hex digits.
std::string file_uri(const std::filesystem::path& path);

// Whether `path` lies under `root`, component by component: a root lies
// under itself, and "/a/bc" does not lie under "/a/b".
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// Shows the path, resolved to its canonical form first ("nothing at
// <path>" when it cannot be). The service's `ShowItems` runs on a thread of
// its own that nothing waits for, its failure unnoticed; without the
// service `xdg-open` gets the folder (a file's parent) with the desktop's
// own environment, its output discarded: "could not open the file
// browser: <reason>" when it cannot be started.
Result<void> show_on_disk(const std::filesystem::path& path);

// Whether the path, as given, may be shown: no ".." component nor NUL, and lying
// under the folder of an own space, of a copy kept here or of a library
// frame, as each is stored or in its canonical form. Reads the records
// and the library from disk. Never fails.
bool revealable(Daemon& d, const std::filesystem::path& path);

// Shows `tarnwick.log` of the profile folder, which the tray writes the
// daemon's output to; "no log yet: ..." when there is no such file.
inline constexpr std::string_view k_no_log = "no log yet: Tarnwick was started from a terminal, which shows it";
Result<void> reveal_log(Daemon& d);

}  // namespace tarnwick::daemon
