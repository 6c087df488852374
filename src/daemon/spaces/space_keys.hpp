#pragma once
// The keys that sign and seal a space's published record: the signing key
// of an own space by its index (its public half is the space's address),
// the record-signing secret of any address this profile signs for, and the
// record capability the vault keeps. A lost own key is repaired from the
// seed's derivation (or made afresh), and the owner told when that gives
// the space a new address.
//
// Any thread. The vault lock is taken only around single reads and
// writes, never across the search of spaces or the reading of logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// "record_key/<address>" and "record_cap/<address>".
std::string record_key_slot(std::string_view address);
std::string record_cap_slot(std::string_view address);

// The signing key of the own space with that index. An entry that is not
// 32 bytes counts as none; a missing key is derived from the seed, or made
// at random without one, written down and said on standard error. Fails
// only when the key is kept in the home's sealed copy, which this build
// cannot open yet: a key made instead would give the space a new address.
Result<hail::SigningKey> space_key(Daemon& d, std::uint64_t index);
// The 32-byte secret that signs the record at the address: an own space's
// key, else the vault's "record_key/<address>" when it is 32 bytes; the
// error of an own space's key that cannot be had.
Result<std::optional<hail::CapabilityKey>> record_key_of(Daemon& d, std::string_view address);
// The vault's "record_cap/<address>" when it is 32 bytes; never made here.
std::optional<hail::CapabilityKey> record_cap_for(Daemon& d, std::string_view address);

}  // namespace tarnwick::daemon
