#pragma once
// The recovery file and the written-down key: sealing what the person needs
// on a new computer (the identity seed, the vault's rows but this device's
// own, the private lists), opening such a file on a new computer, and the
// seed in the form copied by hand onto a card.
//
// Blocking (the key derivation, the vault, closing and raising spaces):
// call on the blocking pool. A restore does every check that can fail
// before it closes a space, then writes the seed and every carried row in
// one vault write, so that the vault ends as it was or whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/env.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"
#include "vault/recovery_seal.hpp"

namespace tarnwick::daemon {

class Daemon;

// ---- sentences ----
inline constexpr std::string_view k_short_passphrase = "use a password of at least 12 characters";
inline constexpr std::string_view k_no_identity = "this device holds no identity";
inline constexpr std::string_view k_own_spaces =
    "this device has spaces of its own; restoring would orphan their addresses";
inline constexpr std::string_view k_no_seed = "seal does not carry a 32-byte seed";
inline constexpr std::string_view k_other_identity = "this seal's identity does not match the key it carries";

// The fewest characters (Unicode scalar values) of a recovery passphrase.
inline constexpr std::size_t k_passphrase_chars = 12;
// The setting read on every export.
inline constexpr std::string_view k_work_factor_setting = "TARNWICK1_SEAL_WORK_FACTOR";

// What a restore raised again: the spaces that came up and the ones marked
// online that did not, with the identity restored.
struct RestoreReport {
    std::vector<std::string> promoted;
    std::vector<std::string> without_files;
    std::string user_did;

    ordered_json serialize() const;
};

// The work factor a setting's text names: the whole text a decimal number
// from 0 to 255 with an optional leading "+"; none for anything else (and
// for no setting).
std::optional<std::uint8_t> seal_work_factor(const std::optional<std::string>& text);

// The recovery file of this profile under the passphrase; the keeper's
// `backup` notes it. No file when the keeper's save fails.
Result<Bytes> export_seal(Daemon& d, std::string_view passphrase);

// A carried payload checked and turned into what the vault takes: the seed
// and the rows that decode as hex, without the names this device keeps for
// itself. Refuses a version other than 1 and 2, a seed that is not 32
// bytes and an identity the seed does not give. Pure.
struct CarriedIdentity {
    SecretArray<32> seed;
    std::vector<std::pair<std::string, SecretBytes>> rows;
};
Result<CarriedIdentity> carried_identity(const seal::SealPayload& payload);
// The rows a restore never takes from a file: this device's key and door
// certificate, and those only the seed's install writes.
bool kept_here(std::string_view name);

// Opens the file and makes this profile the person's. Refused, before the
// passphrase is tried, when a space here is not an empty home without
// sessions. The vault write goes through `vault_env`.
Result<RestoreReport> restore_seal(Daemon& d, std::string_view passphrase, std::string_view sealed, Env& vault_env);
Result<RestoreReport> restore_seal(Daemon& d, std::string_view passphrase, std::string_view sealed);

// The seed as copied onto a recovery card; "this device holds no identity"
// without one.
Result<std::string> handwritten_identity(Daemon& d);

}  // namespace tarnwick::daemon
