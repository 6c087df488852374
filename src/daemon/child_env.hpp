#pragma once
// The environment of programs this system starts: never the vault key or
// the key passphrase (a child such as `signoff` needs neither, and a
// secret in a child's environment is readable by anything that can read
// that child's /proc files), and for desktop programs started from inside
// a desktop bundle, none of the bundle's own search paths.
//
// Pure functions over a copy of the environment; any thread.

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::daemon {

using Environment = std::map<std::string, std::string>;

// Variables that hold secrets and are never passed on.
inline constexpr std::array<std::string_view, 2> k_secret_variables = {"TARNWICK1_VAULT_KEY",
                                                                        "TARNWICK1_KEY_PASSPHRASE"};

Environment this_environment();
// This process's environment less the secret variables.
Environment child_environment();
// "NAME=value" lines for an exec call.
std::vector<std::string> environment_lines(const Environment& env);

// Whether `path` lies inside the bundle mounted at `appdir`, or inside the
// ".mount_" folder of any other bundle beside it.
bool in_a_bundle(const std::filesystem::path& appdir, const std::filesystem::path& path);
// Cleans a desktop program's environment of the bundle's variables and
// search-path entries, judged by `ours` (this process's environment).
void host_env(Environment& command, const Environment& ours);

}  // namespace tarnwick::daemon
