#pragma once
// Where the program finds its files and which outside places it speaks to:
// the data root and its profile folders (the move of the older `profiles/`
// folder included), the profile this process serves, the loopback check,
// the record relay and reflector lists, the folders of shipped resources
// and the open-file limit.
//
// Plain functions without state, synchronous, on the calling thread; they
// read the disk and the environment (async callers use the blocking pool).
// The tray applies the same rules.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/home.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

// The built-in record relays (HTTPS base URLs) and reflectors (host:port).
extern const std::vector<std::string> k_builtin_relays;
extern const std::vector<std::string> k_builtin_reflectors;

// `HOME`, else `USERPROFILE`, else `HOMEDRIVE` + `HOMEPATH`; empty when
// none. Kept in util, where the AI clients' entries find it too.
using tarnwick::home_dir;
// The override (`TARNWICK1_DATA`, when set, UTF-8 and not empty) exactly as
// given; else `$XDG_DATA_HOME/tarnwick`; else `<home>/.local/share/tarnwick`.
std::filesystem::path data_root_from(const std::optional<std::string>& override_text,
                                     const std::filesystem::path& home);

// The folder of every profile beside this one (`<data root>/accounts`, which
// holds their vaults, their keys and their spaces' own bookkeeping), given
// the profile folder; a profile kept anywhere else is its own. No request of
// another device, and no folder linked in, reaches inside it.
std::filesystem::path own_data_of(const std::filesystem::path& profile);

// `resolve_profile` of `TARNWICK1_PROFILE`.
Result<std::string> process_profile(const std::filesystem::path& data_root);
// The profile this process serves: the asked text trimmed (a "did:dht:"
// identity names the profile that serves it), else the tray's active
// profile when usable, else the one profile there is, else "default".
Result<std::string> resolve_profile(const std::filesystem::path& data_root, std::optional<std::string_view> asked);
// Moves an older `profiles/` folder to `accounts/` once and leaves a link.
Result<void> move_profiles_to_accounts(const std::filesystem::path& data_root);
// The folders under `accounts/` (links to folders count) with UTF-8 names,
// sorted by bytes; empty when `accounts/` cannot be read.
std::vector<std::string> profile_folders(const std::filesystem::path& data_root);
// The first profile whose `profile.json` records exactly this identity.
std::optional<std::string> profile_by_did(const std::filesystem::path& data_root, std::string_view did);

// The `--relay` values; else `TARNWICK1_RELAYS` (even empty) split at
// commas, trimmed, empty items dropped; else the built-in relays.
std::vector<std::string> relays_for(const std::vector<std::string>& given, const std::optional<std::string>& env);
// The same for reflectors, except that without either the built-in ones are
// used only while relay publishing is allowed.
std::vector<std::string> reflectors_for(const std::vector<std::string>& given,
                                        const std::optional<std::string>& env);

// The executable's folder, then `../Resources`, then `../lib/tarnwick-tray`
// beside it; empty when the executable cannot be found.
std::vector<std::filesystem::path> resource_dirs();
// The path of the running program, or none.
std::optional<std::filesystem::path> own_program();

// Raises the soft limit of open files towards the hard limit, at most
// 65,536, halving the aim while the system refuses it.
void raise_open_files();
// The pure core of the above: the limit to try after `soft` and `hard`, or
// none when nothing is to be raised.
std::optional<unsigned long long> open_files_aim(unsigned long long soft, unsigned long long hard);

// An environment variable as UTF-8 text; none when unset or not UTF-8.
using tarnwick::env_text;
// A window shortened for tests: with `test_mode` (the program's
// `TARNWICK1_TEST_MODE=1`), the text as decimal seconds when it is a whole
// number from 1 to a day; none otherwise, and always outside test mode.
std::optional<std::chrono::seconds> test_seconds(bool test_mode, const std::optional<std::string>& text);

}  // namespace tarnwick::daemon
