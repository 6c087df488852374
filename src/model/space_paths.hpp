#pragma once
// Paths inside a space folder: turning outside path texts into safe relative
// paths, their "/"-separated wire form, a session's own folder, and creating
// folders below a root without ever creating the root itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

// A relative path made safe, or none: none for a NUL byte, a ".." name, or a
// first name that is "_meta" in any letter case once trailing full stops and
// spaces are removed. A leading "/", "." names and empty names are dropped.
std::optional<std::filesystem::path> safe_path(std::string_view text);

// The names of a relative path joined with "/" (invalid UTF-8 replaced).
std::string wire_path(const std::filesystem::path& relative);

// `<space>/_meta/sessions/<id>`; checks nothing and creates nothing.
std::filesystem::path session_dir(const std::filesystem::path& space_folder, std::string_view session_id);

// Creates `folder` and every missing level between `root` and it, one level
// at a time (0777 before the umask); never creates `root`, so a missing root
// fails with the not-found error. A folder outside the root fails with
// "<folder> is not inside <root>". The folder holding each new level is
// flushed, so the levels outlive a power cut.
Result<void> make_within(const std::filesystem::path& root, const std::filesystem::path& folder,
                         Env& env = Env::system());

}  // namespace tarnwick::space
