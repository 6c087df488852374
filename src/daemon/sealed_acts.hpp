#pragma once
// The person's own acts written into their home as sealed rows: a row key
// only the person's devices can tell from the address, and a value only
// they can open. Keyed and sealed with the own-rows key, never the home's
// record key, so a member of the home reads neither.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/capability.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

namespace me {
// The prefix and the z-base-32 of the first 16 bytes of BLAKE3 keyed by
// `key` over the address.
std::string sealed_row(std::string_view prefix, const hail::CapabilityKey& key, std::string_view address);
// The base64url (no '=') of the key's seal of {"address","at"}.
Result<std::string> sealed_act(const hail::CapabilityKey& key, std::string_view address, std::uint64_t at);
}  // namespace me

// The own-rows key of the home: 32 random bytes kept in the vault as
// "me_cap/<home>", minted under the vault lock when missing.
Result<hail::CapabilityKey> me_key(Daemon& d, std::string_view home);
// Writes (or, with no value, deletes) one own row of the home as the
// person; a failure is the line "me: <what>: <error>".
void say_act(Daemon& d, std::string_view home, std::string_view key, std::optional<std::string_view> value,
             std::string_view what);
// Whether a row with a value stands under exactly this key in the home.
bool row_stands(Daemon& d, std::string_view home, std::string_view key);
// Writes the paused act of the space into the home when `paused`, else
// deletes it where it stands; nothing without a home or its own-rows key.
// Never fails: what goes wrong is said on standard error.
void say_paused(Daemon& d, std::string_view address, bool paused);

}  // namespace tarnwick::daemon
