#pragma once
// This profile's entry in an AI client's configuration file: the named
// server that starts `tarnwick mcp`, written into the client's JSON or TOML
// file, or taken out again, with everything else in the file left as the
// client wrote it. A file that does not parse, or whose servers member is
// not a table, is never written: the refusal says "not touching it".
//
// Blocking file reads and writes on the caller's thread; no lock of its
// own: each install reads, edits and renames one file into place.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::agents {

// The biggest configuration file read; a bigger one is refused untouched.
inline constexpr std::size_t k_config_limit = 16u << 20;

// The folder under the configuration root (`XDG_CONFIG_HOME` when set,
// else `.config` in the home folder); none without a home folder.
std::optional<std::filesystem::path> app_support(std::string_view folder);

struct ConfigFile {
    std::filesystem::path path;
    std::string key;  // the member that lists the servers
};
// Where the client keeps its servers; none for an id not known or without
// a home folder.
std::optional<ConfigFile> config_of(std::string_view client);

// "tarnwick" for the profile "default", else "tarnwick-<profile>".
std::string server_name(std::string_view profile);

// `{args: ["mcp"], command, env: {TARNWICK1_AGENT, TARNWICK1_DATA when set
// and UTF-8, TARNWICK1_PROFILE}}`; the program's path converted lossily.
Result<json> entry(const std::filesystem::path& program, std::string_view profile_value, std::string_view client);

// A file whose extension is exactly "toml" is TOML; any other is JSON.
enum class Form { json, toml };
Form form_of(const std::filesystem::path& path);

// The edited text of a configuration file: `text` as read (none when the
// file does not exist), `shown` the path for refusals, the server set to
// `server_entry` or, without one, removed. Pure; refuses as the reader and
// the edit do, and never answers a text that fails to parse.
Result<std::string> merged(Form form, const std::optional<std::string>& text, std::string_view shown,
                           std::string_view key, std::string_view server, const std::optional<json>& server_entry);

// The file's text, none when it does not exist; other read failures and a
// file over `k_config_limit` refused.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path);

// The parsed JSON file ({} when missing), or the refusal.
Result<json> read_config(const std::filesystem::path& path);

// Whether the file lists the server under the key; false also when it
// cannot be read or parsed.
bool has_server(const std::filesystem::path& path, std::string_view key, std::string_view server);

enum class Edit { install, remove };
// Writes (or removes) the profile's entry in the client's file and answers
// the file's path; "unknown client <id>" for an id not known or without a
// home. The file is written in one rename, taking the mode of the file it
// replaces (0600 for a new one); a configuration kept behind a symbolic
// link is written at the link's target.
Result<std::filesystem::path> install(std::string_view client, std::string_view profile,
                                      std::string_view profile_value, Edit edit);

// One object per known client, in table order: id, label, path ("" when
// none) and whether this profile's server is installed there.
json clients_view(std::string_view profile);

namespace detail {
// The TOML side of `merged` (toml_edit.cpp).
Result<std::string> merged_toml(std::string_view text, std::string_view shown, std::string_view key,
                                std::string_view server, const std::optional<json>& server_entry);
bool toml_has_server(std::string_view text, std::string_view key, std::string_view server);
// The copy of a text that the TOML reader is given: the characters it
// cannot take replaced by others of the same length.
std::string toml_as_read(std::string_view text);
}  // namespace detail

}  // namespace tarnwick::agents
