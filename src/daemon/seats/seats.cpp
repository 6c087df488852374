/*
 * Finds, derives and makes the signing keys of seats, with the vault as the store and the space
 * record as the judge of which key is valid. seat_key does the lookup, and session_address_of and
 * seat_keys_of build on it, so both follow its checks. mint_seat replaces the stored key but
 * leaves the record alone, so its caller must record the returned address.
 */
#include "daemon/seats/seats.hpp"

#include <iostream>
#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/ways/ways.hpp"
#include "substrate/capability.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

// The address the record names for the seat; none for no entry or an
// empty one.
std::optional<std::string> recorded(const space::Space& record, std::string_view seat) {
    auto found = record.seats.find(std::string(seat));
    if (found == record.seats.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

void say_unwritten(std::string_view space, std::string_view seat, const Error& error) {
    std::cerr << space << ": the seat key for " << seat << " could not be written down: " << error.message << "\n";
}

}  // namespace

std::string seat_key_slot(std::string_view space, std::string_view seat) {
    return "seat_key/" + std::string(space) + "/" + std::string(seat);
}

std::optional<hail::SigningKey> seat_key(Daemon& d, const space::Space& record, std::string_view seat) {
    auto space = address_of(d, record);
    if (!space) return std::nullopt;
    const auto named = recorded(record, seat);
    std::optional<hail::SigningKey> key;
    {
        std::lock_guard lock(d.vault_lock());
        const std::string slot = seat_key_slot(*space, seat);
        // A stored value of another size is treated as missing, since the key is built from
        // exactly 32 bytes.
        if (auto stored = d.vault().get(slot); stored && stored->size() == 32) {
            key.emplace(std::span<const std::uint8_t, 32>(stored->data(), 32));
        } else {
            const auto& seed = d.vault().seed();
            // Deriving needs a recorded address to check the result against, so a seat without one
            // gets a key here only if the vault already holds it.
            if (!named || record.replica || !seed) return std::nullopt;
            hail::SigningKey derived =
                seed->derive_key("publish/" + std::to_string(record.index) + "/frames/" + std::string(seat));
            if (derived.address() != *named) return std::nullopt;
            // A derived key that cannot be stored is not handed out either.
            if (auto written = d.vault().put(slot, derived.secret().view()); !written) {
                say_unwritten(*space, seat, written.error());
                return std::nullopt;
            }
            key = std::move(derived);
        }
    }
    // A key the record contradicts is never handed out; the vault keeps it.
    if (named && key->address() != *named) return std::nullopt;
    return key;
}

// Until the new address is in the record, seat_key refuses this key wherever the record still
// names an older one.
std::optional<std::string> mint_seat(Daemon& d, const space::Space& record, std::string_view seat) {
    auto space = address_of(d, record);
    if (!space) return std::nullopt;
    const hail::CapabilityKey random = hail::CapabilityKey::generate();
    const hail::SigningKey key(random.bytes().view());
    std::lock_guard lock(d.vault_lock());
    // Stored before the address is returned, so no caller records a seat whose key was lost.
    if (auto written = d.vault().put(seat_key_slot(*space, seat), key.secret().view()); !written) {
        say_unwritten(*space, seat, written.error());
        return std::nullopt;
    }
    return key.address();
}

std::optional<std::string> session_address_of(Daemon& d, const space::Space& record, std::string_view seat) {
    auto key = seat_key(d, record, seat);
    if (!key) return std::nullopt;
    return key->address();
}

std::vector<std::pair<std::string, Bytes>> seat_keys_of(Daemon& d, const space::Space& record) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (const auto& [seat, address] : record.seats) {
        auto key = seat_key(d, record, seat);
        if (!key) continue;
        const auto secret = key->secret().view();
        // The bytes are copied because the key they are viewed through ends with this pass of the
        // loop.
        out.emplace_back(seat, Bytes(secret.begin(), secret.end()));
    }
    return out;
}

}  // namespace tarnwick::daemon
