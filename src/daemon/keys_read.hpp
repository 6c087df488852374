#pragma once
// The named keys as read from the vault: the names whose value is filled in,
// and a frame's server half reading one key. The product's own key,
// "tarnwick", is never kept: its read makes a fresh token signed by this
// device and tagged under the program's AI app key.
//
// These take no lock: their callers hold the daemon's vault lock for the
// whole call. They do not block beyond reading the AI app key's file.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "frames/manifest.hpp"
#include "model/named_keys.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::vault {
class Vault;
}

namespace tarnwick::keys {

// The vault entry that holds the key map.
inline constexpr std::string_view k_entry = "keys";
// Where the operator gives the AI app key: a file named by this variable,
// else the systemd credential of this name. The file holds the 32 bytes
// themselves or as 64 hex digits.
inline constexpr const char* k_ai_key_file_env = "TARNWICK1_AI_APP_KEY_FILE";
inline constexpr const char* k_ai_key_credential = "tarnwick-ai-app-key";

// The key map of the vault entry "keys"; an empty map when there is none,
// the reading error when the entry does not read as the map.
Result<KeyMap> map_of(const vault::Vault& vault);
Result<void> store(vault::Vault& vault, const KeyMap& map);

// The names whose value is filled in.
Result<std::set<std::string>> set_names(const vault::Vault& vault);

// The value a frame's server half asks for, or the sentence that refuses it:
// an undeclared name before anything is read, then for "tarnwick" a fresh
// token (unless TARNWICK1_AI turns the product's models off), else the
// granted value of the key map.
Result<std::string> read(const vault::Vault& vault, std::string_view use_id, const library::Manifest& manifest,
                         std::string_view name);

// The operator's AI app key, or the sentence saying it is missing or not 32
// bytes. Never shown, logged or written anywhere.
Result<SecretArray<32>> ai_app_key();

// The product's own token for this device's signer, tagged under `app_key`.
std::string own_token(const vault::Vault& vault, const SecretArray<32>& app_key);

}  // namespace tarnwick::keys
