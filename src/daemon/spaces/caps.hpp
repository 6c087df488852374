#pragma once
// The capability keys that open spaces' doors, kept on this device: a key
// per own space in the vault ("cap/<index>", minted on first use), the keys
// of joined spaces in the vault's "joined" map, the keys to try at a
// space's doors, a space's link fragment, and the sealing of a key to each
// member for the "settings/cap" row.
//
// Any thread. Each vault step holds the daemon's vault lock from its read
// to its write; `take_cap` switches a live space's door to the new key only
// after the key is stored.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "substrate/capability.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// The key of the own space with that index, minted and stored when none
// is; "capability for space <index> is not 32 bytes" for a stored entry of
// another length, which is left as it is.
Result<hail::CapabilityKey> capability_of(Daemon& d, std::uint64_t index);
// The key of an own space or of a joined space; "no capability for <address>".
Result<hail::CapabilityKey> space_cap(Daemon& d, std::string_view address);
// Keeps the key as the space's current one and, for a live space, turns
// its door to it (the previous key stays accepted for its grace) and tells
// its pages "link". "this device did not join <address>" for a space
// neither own nor joined.
Result<void> take_cap(Daemon& d, std::string_view address, const hail::CapabilityKey& key);
// The keys to try at the space's doors: a live space's current and
// previous keys, else the one kept.
Result<std::vector<hail::CapabilityKey>> hail_caps(Daemon& d, std::string_view address);
// "#<address>:" and the pair fragment of the record key (the door key when
// none is kept) and the door key.
Result<std::string> link_fragment(Daemon& d, std::string_view address);
// The vault's list of joined spaces: address -> capability key as hex. A
// missing list is empty; one that is not a JSON object of texts is an
// error (as is a vault that cannot be read).
Result<std::map<std::string, std::string>> joined_map(Daemon& d);
// Takes the address out of the list and deletes its "record_cap/<address>",
// under one hold of the vault lock; the list's error, or the write's (a
// failed delete of the record capability is passed over).
Result<void> drop_joined(Daemon& d, std::string_view address);
// The joined spaces' keys by address; values that are not 32 bytes of hex
// are skipped.
Result<std::map<std::string, hail::CapabilityKey>> joined(Daemon& d);

// The key sealed to each identity for generation `n` (associated data
// "settings/cap<n>"), as unpadded base64url by identity. The first failure
// ends it.
Result<std::map<std::string, std::string>> seal_cap(const hail::CapabilityKey& key, std::uint64_t n,
                                                    const std::vector<std::string>& dids);

}  // namespace tarnwick::daemon
