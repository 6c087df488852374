#pragma once
// This device and the person as the vault knows them: the person's identity
// key (only on a profile that holds the seed), this device's key and
// address, the identity this device signs as with the delegation that
// vouches for it, and where the person's home lives.
//
// Any thread. Each call takes the daemon's vault lock for one read (and,
// for `signer`, one signature) and never waits on anything else while
// holding it; the home lookups read the space records first, unlocked.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/daemon.hpp"
#include "substrate/capability.hpp"
#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "util/result.hpp"
#include "vault/vault_file.hpp"

namespace tarnwick::vault {
class Vault;
}

namespace tarnwick::daemon {

class Daemon;

// The identity this device signs in and signs reserved rows as.
struct Signer {
    std::string did;                        // "did:dht:<user>#<device>", or "did:dht:<device>" alone
    std::optional<std::string> delegation;  // base64url of the SignedDelegation, as sent beside a proof
    hail::SigningKey key;                   // always this device's key
    std::weak_ptr<Daemon> daemon;           // none when built from a vault alone
};

// The person's identity key, derived from the seed; none without a seed.
std::optional<hail::SigningKey> identity_key(Daemon& d);
// Whether this profile holds the seed, and with it the identity key; no
// key is derived.
bool holds_identity(Daemon& d);
// This device's key and its 52-character address (no "did:dht:").
hail::SigningKey device_key(Daemon& d);
std::string device_did(Daemon& d);
// The person's identity, "#", and this device's address.
std::string device_name(Daemon& d);

// The signer a vault gives at `now` (Unix seconds): with a seed, the device
// identity under the person with a fresh "mine" delegation; on a device of
// another account, the stored delegation as it is; else the bare device
// identity with none. The caller holds whatever lock guards the vault.
Signer signer_of(const vault::Vault& vault, std::uint64_t now);
// `signer_of` under the vault lock, holding the daemon weakly.
Signer signer(Daemon& d);

// The address of the home this device keeps, else the vault's "home"; none
// when neither is there or the entry is not UTF-8.
std::optional<std::string> home_address(Daemon& d);
// False when the home lives here; else whether the vault names a home.
bool home_is_elsewhere(Daemon& d);
// The home's address with its record capability, when both are known.
std::optional<std::pair<std::string, hail::CapabilityKey>> home_and_key(Daemon& d);

// A "device" delegation, signed with the identity key, for the key named
// before any "#" of `did`; none for a text that is not a did:dht DID, and on
// a profile without the seed.
std::optional<hail::SignedDelegation> device_delegation(Daemon& d, std::string_view did);

// Starts a profile that is a device of another computer's account from the
// boot file beside its folder: the boot file's device key becomes this
// device's, its account, delegation and home are kept the first time (the
// seed leaves), and a later-expiring delegation replaces the stored one.
// Nothing is undone after a failed step.
Result<std::shared_ptr<Daemon>> new_as_device(const std::filesystem::path& dir, ListenAddress addr, Reaches reaches,
                                              const vault::VaultKey& key, Env& env = Env::system());

}  // namespace tarnwick::daemon
