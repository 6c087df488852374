#pragma once
// Making spaces: a new index with a fresh space key in the vault, a new
// folder under the profile (`spaces/`, or `chats/` for a two-person chat),
// its record, its capability key, and then the space opened and announced
// like any other; and the home, the person's first space, made on the
// first start with the control room and the person's default tools.
//
// Blocking (the vault, the disk, the opening); call on the blocking pool.
// The vault lock is taken once to choose the index and once to store its
// key; the keeper's lock only to read and then change its tools.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The tool frames a new home offers, as far as the library has them.
inline constexpr std::string_view k_default_tools[] = {"doc_editor", "table_editor", "code_editor", "assistant"};

// A new space index, its fresh key kept as "space_key/<index>"; the vault's
// error.
Result<std::uint64_t> new_index(Daemon& d);

// What makes a new space a two-person chat.
struct ChatPart {
    std::string chat;               // the chat's identity text
    std::vector<std::string> with;  // the other participants' identities
};
// Makes a space with this name (trimmed; "a name is 1..128 characters",
// "a name is one plain segment: no slashes, and it does not start with a
// dot") and opens it; its view. When it fails before the space is live,
// nothing of it stays: its folder and its keys are removed, so that no
// half-made space is opened at the next start.
Result<ordered_json> create_space_as(Daemon& d, std::string_view name, const std::optional<ChatPart>& chat = std::nullopt);
// The home's view, made first when there is none; "this device serves a
// copy of the person's home and makes none" on a device whose home lives
// on another. Adds the control room when the home has none, and the
// default tools when the keeper has no list of them yet.
Result<ordered_json> ensure_home(Daemon& d);

// The folder of a space from its view.
Result<std::filesystem::path> space_folder_of(const ordered_json& info);
// Closes an own space open here and opens it again, so that its published
// record takes what changed.
Result<void> reopen(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
