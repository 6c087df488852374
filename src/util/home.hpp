#pragma once
// The user's home folder and environment variables read as text: what the
// daemon's data root and the AI clients' configuration files are found by.
//
// Pure reads of the process environment; any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

// An environment variable as UTF-8 text; none when unset or not UTF-8.
std::optional<std::string> env_text(const char* name);

// `HOME`, else `USERPROFILE`, else `HOMEDRIVE` + `HOMEPATH`; empty when none.
std::filesystem::path home_dir();

}  // namespace tarnwick
