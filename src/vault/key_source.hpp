#pragma once
// Where this computer keeps the vault key of a profile, tried in order: the
// environment (`TARNWICK1_VAULT_KEY`), a serve node's `vault.key.age` sealed
// to a passphrase, test mode's `vault.key`, and the desktop keyring under
// the profile's id. Minting a key for a new profile, and forgetting it.
//
// Runs on the starting thread before the daemon exists (and `forget_key`
// from the tray's discard); blocks on the disk, on the keyring's D-Bus
// calls and, in serve mode, on the seal's scrypt (about a second per open).
// No lock of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/secret.hpp"
#include "vault/vault_file.hpp"

namespace tarnwick::vault {

enum class KeySource { Env, Tap, Keychain, Sealed, File, Testing };

// "Env", "Keychain", ... as the start banner shows it.
const char* name_of(KeySource source);
// The same in lower case, for the owner's views.
std::string lower_name_of(KeySource source);

struct HeldKey {
    enum Kind { given, stored, none };
    Kind kind = none;
    std::optional<VaultKey> key;
    KeySource source = KeySource::Testing;
};

struct MintedKey {
    VaultKey key;
    KeySource source;
};

Result<HeldKey> key_held(const std::filesystem::path& folder);
Result<MintedKey> mint_key(const std::filesystem::path& folder);
// Removes the keyring item of a discarded profile; key files stay.
Result<void> forget_key(const std::filesystem::path& folder);

// 64 hex digits of either case, surrounding white space trimmed; else
// "the stored vault key is not 32 hex bytes".
Result<VaultKey> parse_key(std::string_view text);
// The key text: 64 lower-case hex digits.
SecretBytes key_text(const VaultKey& key);

// The key sealed in `vault.key.age`. A new key file is made only when none
// exists and the folder has no `vault.sealed` (a new key could not open it);
// any other failure to read the file is an error.
Result<VaultKey> serve_key(const std::filesystem::path& folder);
// From `$CREDENTIALS_DIRECTORY/tarnwick-key-passphrase`, else from
// `TARNWICK1_KEY_PASSPHRASE`; never from the command line.
Result<SecretBytes> serve_passphrase();

bool is_serve_mode();
bool is_test_mode();
// False only for a serve node with no key in the environment and no
// passphrase to be had.
bool can_keep_a_vault();

// The keyring's failure, worded for the person.
Error keyring_failure(std::string_view client_error);

}  // namespace tarnwick::vault
