// The own-rows key for the person's shared devices: sealed to each one's
// device key as a row of the home, since they hold no identity to open
// the "me/secret/" copy with.

#include <set>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "model/roles.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_shared_key_rows = "me/sharedkey/";

}  // namespace

std::string shared_key_row(std::string_view device) { return std::string(k_shared_key_rows) + std::string(device); }

void shared_key_step(Daemon& d, std::string_view home, PassRows& rows) {
    // Only a device that holds the identity reads the roster as the person
    // wrote it; a shared device writes none of these rows.
    if (!holds_identity(d)) return;
    const auto key = me_key(d, home);
    if (!key) return;
    const keeper::Keeper keeper = d.keeper();
    const std::string here = device_did(d);
    std::set<std::string, std::less<>> called_for;
    for (const std::string& did : keeper.devices) {
        if (!keeper.is_shared(did) || !did.starts_with(roles::k_did_prefix)) continue;
        const std::string_view device = std::string_view(did).substr(roles::k_did_prefix.size());
        if (device == here) continue;
        std::string row_key = shared_key_row(device);
        called_for.insert(row_key);
        const auto standing = rows.existing_map.find(row_key);
        if (standing != rows.existing_map.end() && standing->second) continue;
        // A roster entry that names no key cannot be sealed to; the others go on.
        auto sealed = hail::delegation::seal_to(device, key->bytes().view(), as_bytes(row_key));
        if (!sealed) continue;
        rows.want(std::move(row_key), base64url_encode(*sealed));
    }
    for (const StandingRow& row : rows.existing)
        if (row.key.starts_with(k_shared_key_rows) && row.value && !called_for.contains(row.key))
            rows.want(row.key, std::nullopt);
}

bool take_shared_key(Daemon& d, std::string_view home, const RowTexts& changed) {
    const std::string row_key = shared_key_row(device_did(d));
    const auto found = changed.find(row_key);
    if (found == changed.end() || !found->second) return true;  // a deletion takes nothing back
    const auto sealed = base64url_decode(*found->second);
    if (!sealed) return true;
    const std::string slot = me_key_slot(home);
    std::lock_guard lock(d.vault_lock());
    if (d.vault().get(slot)) return true;
    const auto opened = hail::delegation::open_with(d.vault().device_key(), *sealed, as_bytes(row_key));
    if (!opened || opened->size() != 32) return true;
    if (auto kept = d.vault().put(slot, *opened); !kept) {
        diag("me", slot + ": " + kept.error().message);
        return false;
    }
    return true;
}

}  // namespace tarnwick::daemon
