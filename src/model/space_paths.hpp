#pragma once
// The layout of a space folder: its bookkeeping folder `_meta` and the places
// inside it, the home's `_library` view of the frames library, turning outside
// path texts into safe relative paths and their "/"-separated wire form, and
// creating folders below a root without ever creating the root itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/env.hpp"
#include "util/result.hpp"

namespace tarnwick::space {

// The folder of a space's own bookkeeping; no space path may lead into it.
inline constexpr std::string_view k_meta = "_meta";
// The path under which the home shows the profile's frames library.
inline constexpr std::string_view k_library = "_library";

// Whether a name, once trailing full stops and spaces are removed, reads
// `_meta` in any letter case: the names file systems may take for `_meta`.
bool is_meta_name(std::string_view name);

// The rest of a space path below `_library` ("" for `_library` itself), or
// none for a path outside it.
std::optional<std::string_view> library_rest(std::string_view space_path);

// Places below a space folder; they check nothing and create nothing.
std::filesystem::path meta_dir(const std::filesystem::path& space_folder);    // _meta
std::filesystem::path record_file(const std::filesystem::path& space_folder);  // _meta/space.json
std::filesystem::path tables_dir(const std::filesystem::path& space_folder);   // _meta/tables
std::filesystem::path sync_dir(const std::filesystem::path& space_folder);     // _meta/sync

// A relative path made safe, or none: none for a NUL byte, a ".." name, or a
// first name that is "_meta" in any letter case once trailing full stops and
// spaces are removed. A leading "/", "." names and empty names are dropped.
std::optional<std::filesystem::path> safe_path(std::string_view text);

// The names of a relative path joined with "/" (invalid UTF-8 replaced).
std::string wire_path(const std::filesystem::path& relative);

// A session id: 1 to 64 bytes, each A-Z, a-z, 0-9 or "_".
inline constexpr std::size_t k_session_id_max = 64;
bool session_id_ok(std::string_view id);

// `<space>/_meta/sessions/<id>`, a frame session's own folder. Session ids
// come from other devices' rows, so an id that `session_id_ok` refuses
// ("..", a path) is refused with "a session id is 1–64 of A-Z, a-z, 0-9
// and _" rather than made into a path. Makes no folder.
Result<std::filesystem::path> session_dir(const std::filesystem::path& space_folder, std::string_view session_id);

// Creates `folder` and every missing level between `root` and it, one level
// at a time (0777 before the umask); never creates `root`, so a missing root
// fails with the not-found error. A folder outside the root fails with
// "<folder> is not inside <root>". The folder holding each new level is
// flushed, so the levels outlive a power cut.
Result<void> make_within(const std::filesystem::path& root, const std::filesystem::path& folder,
                         Env& env = Env::system());

}  // namespace tarnwick::space
