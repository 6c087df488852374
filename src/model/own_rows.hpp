#pragma once
// The pure half of the person's own rows under "me/" in the home: the
// hashed key of an item, the sealed value and its strict reading, the act
// rows of a space left or paused, the secrets that travel sealed to the
// person's identity, and the synced keeper settings. No I/O, no locks; any
// thread.
//
// Every sealed own row is keyed and sealed with the home's own-rows key, a
// 32-byte key of its own ("me_cap/<home>" in the vault), never the home's
// record key, which members of the home and invitation links carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/keeper.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::me {

inline constexpr std::string_view k_secret_prefix = "me/secret/";

// The prefix followed by the 26 z-base-32 characters of the first 16 bytes
// of BLAKE3 keyed with `key` over the id's UTF-8 bytes.
std::string sealed_row(std::string_view prefix, const hail::CapabilityKey& key, std::string_view id);

// The stored value of a sealed row: the compact JSON text sealed under the
// key with the whole row key as associated data, base64url without '='.
// Fails only when sealing fails, with the sealing error's sentence.
Result<std::string> seal_value(const hail::CapabilityKey& key, std::string_view row_key, std::string_view json_text);
// The exact inverse, strict: padded or standard-alphabet text, a payload
// shorter than nonce and tag, a wrong key or row key, and plaintext that
// is not one JSON value all give nothing.
std::optional<json> open_value(const hail::CapabilityKey& key, std::string_view row_key, std::string_view value);

struct ActRow {
    std::string key;
    std::string value;
};
// The act row of a space left or paused: the row key hashes the address,
// the value seals {"address","at"} written in that order; `at` is Unix
// seconds.
Result<ActRow> sealed_act(const hail::CapabilityKey& key, std::string_view prefix, std::string_view address,
                          std::uint64_t at);

// An act row's value in either stored form: the one `sealed_act` writes,
// or earlier builds' one, the same {"address","at"} sealed with no
// associated data, which people's homes still hold. Nothing binds such a
// value to its row, so it opens only at the row key its address hashes to.
// Nothing on any failure, as `open_value`. Both forms share the row key,
// so the next write of the act replaces it.
std::optional<json> open_act(const hail::CapabilityKey& key, std::string_view row_key, std::string_view value);

// The text member "address" of the bytes read as one JSON object.
std::optional<std::string> address_in(std::string_view bytes);

// Whether a vault entry of this name travels as a "me/secret/<name>" row.
bool secret_slot(std::string_view name);
// The secret bytes of a "me/secret/" row's value, sealed to the identity
// with the whole row key as associated data; nothing on any failure.
std::optional<SecretBytes> open_secret(const hail::SigningKey& identity, std::string_view row_key,
                                       std::string_view value);

// Takes one synced setting of the keeper by name; true exactly when the
// keeper's field now differs from before. Unknown names and values of the
// wrong shape change nothing.
bool take_setting(keeper::Keeper& keeper, std::string_view name, const json& value);

}  // namespace tarnwick::me
