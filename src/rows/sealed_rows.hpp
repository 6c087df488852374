#pragma once
// The rows that carry a space's keys sealed to one person, as this device
// opens them with the person's identity key: the link key in the cap row
// ("settings/cap", one sealed copy per member) and the record key in an
// owner row ("settings/owner/<address>", sealed to the new owner). Both
// come from other devices, so everything here is outside input: a value
// that does not read, an entry that does not decode or open, or a key that
// is not 32 bytes gives none, never an error that stops the caller.
//
// Pure: no store, no clock; any thread.

#include <optional>
#include <string_view>

#include "model/row_values.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::space {

// This person's copy of the link key in a cap row: the entry under `did`,
// unpadded base64url, opened with `identity` under "settings/cap<n>".
std::optional<hail::CapabilityKey> open_cap_key(const CapRow& row, std::string_view did,
                                                const hail::SigningKey& identity);
// The record key an owner row seals to `did`: the row's JSON object names
// that identity as "did", and its "key" opens with `identity` under the row
// key as associated data.
std::optional<hail::CapabilityKey> open_owner_key(std::string_view row_key, std::string_view value,
                                                  std::string_view did, const hail::SigningKey& identity);

}  // namespace tarnwick::space
