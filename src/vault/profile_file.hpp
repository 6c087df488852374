#pragma once
// `profile.json` in the profile folder: the profile's id (the user name of
// its keyring item, so the id is what finds the vault key), the person's
// identity and a few of this device's own flags. One compact JSON object
// with keys in byte order and a line feed, mode 0600, replaced whole.
//
// Synchronous; runs on the starting thread or, for flags and the identity,
// on the blocking pool for owner requests. No lock: read, change and
// rewrite, and the last writer wins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::vault {

// Writes the text and a line feed over the file, atomically, creating it
// with mode 0600 (never written wider and narrowed afterwards).
Result<void> write_private(const std::filesystem::path& path, std::string_view text);

// The id, creating it when the file is missing or has none (other keys the
// file holds stay). A file that exists but cannot be read or is not a JSON
// object is an error, never replaced: a fresh id would lose the keyring item.
Result<std::string> profile_id(const std::filesystem::path& folder);
// The id when the file has one (an empty text counts); creates nothing.
std::optional<std::string> kept_id(const std::filesystem::path& folder);
// "did" when it is at least 8 bytes and begins with "did:dht:".
std::optional<std::string> profile_did(const std::filesystem::path& folder);
// Writes "did" unless it already holds this identity.
Result<void> note_did(const std::filesystem::path& folder, std::string_view did);
// False when the file, the JSON or the key is missing or not a boolean.
bool profile_flag(const std::filesystem::path& folder, std::string_view key);
Result<void> set_profile_flag(const std::filesystem::path& folder, std::string_view key, bool value);

// The file's text as a JSON object, or none (pure; the fuzz target's entry).
std::optional<json> parse_profile(std::string_view text);

}  // namespace tarnwick::vault
