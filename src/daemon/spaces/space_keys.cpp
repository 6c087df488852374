/*
 * Hands out the 32-byte secrets of spaces from the vault, under one slot per space index for own
 * signing keys and per address for the rest. When an own key is not in its slot, it is sought in
 * the home's sealed copy, then derived from the seed or generated, and written back. The address
 * the space last answered at, read from its door rows, then decides whether the owner gets a
 * notice. Row logs are read from their files, so this works for spaces that are not live.
 */
#include "daemon/spaces/space_keys.hpp"

#include <iostream>
#include <mutex>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/lookups.hpp"
#include "model/row_values.hpp"
#include "model/space_folders.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

// The size test must come before the span: one of fixed extent 32 may only be built over exactly
// 32 bytes.
std::optional<hail::CapabilityKey> key_of(const std::optional<SecretBytes>& bytes) {
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return hail::CapabilityKey(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

// The live winner of exactly `key` in a space folder's row log, read from
// the file alone.
std::optional<store::Op> peeked(Daemon& d, const fs::path& folder, std::string_view prefix, std::string_view key) {
    auto log = door::shelf_log(folder, door::Shelf{door::Shelf::Rows{}});
    if (!log) return std::nullopt;
    auto ops = store::Store::peek(*log, prefix, d.env());
    if (!ops) return std::nullopt;
    // The prefix alone is not enough: a search for "space_key/1" also brings up "space_key/12", so
    // the whole key is compared.
    for (auto& op : *ops)
        if (op.key == key && op.value) return std::move(op);
    return std::nullopt;
}

// The value of the person's home (own first, then a copy) sealed copy of
// the key of that index, when it holds one.
std::optional<std::string> home_copy(Daemon& d, const std::string& row) {
    std::optional<fs::path> home;
    for (const auto& [folder, record] : space::all(d.dir(), d.env()))
        if (record.home) {
            home = folder;
            break;
        }
    // A copy is considered only when no own space is marked as home; in either list the first one
    // marked is taken.
    if (!home)
        for (const auto& [folder, record] : space::replicas(d.dir(), d.env()))
            if (record.home) {
                home = folder;
                break;
            }
    if (!home) return std::nullopt;
    auto op = peeked(d, *home, row, row);
    if (!op || !op->value) return std::nullopt;
    return std::move(*op->value);
}

// The address the own space of that index answered at, as its first door
// row with an envelope URL names it.
std::optional<std::string> old_address(Daemon& d, const fs::path& folder) {
    auto log = door::shelf_log(folder, door::Shelf{door::Shelf::Rows{}});
    if (!log) return std::nullopt;
    auto ops = store::Store::peek(*log, "door/", d.env());
    if (!ops) return std::nullopt;
    for (const auto& op : *ops) {
        if (!op.value) continue;
        auto row = space::DoorRow::parse(*op.value);
        if (!row) continue;
        // Takes what follows the last "/t/", three characters on: a URL ending in "/t/abc" gives
        // "abc". A row that does not parse or lacks that part is passed over for the next one.
        const auto at = row->url.rfind("/t/");
        if (at != std::string::npos) return row->url.substr(at + 3);
    }
    return std::nullopt;
}

}  // namespace

std::string record_key_slot(std::string_view address) { return "record_key/" + std::string(address); }
std::string record_cap_slot(std::string_view address) { return "record_cap/" + std::string(address); }

// The sources are tried in a fixed order: the vault slot, the home's sealed copy, the seed's
// derivation, a random key. The order matters because the public half is the address, so a key
// that already exists has to win over a new one.
Result<hail::SigningKey> space_key(Daemon& d, std::uint64_t index) {
    const std::string slot = "space_key/" + std::to_string(index);
    std::optional<SecretBytes> stored;
    std::optional<hail::SigningKey> derived;
    {
        std::lock_guard lock(d.vault_lock());
        stored = d.vault().get(slot);
        if (const auto& seed = d.vault().seed()) derived = seed->frame_key(index);
    }
    // An entry of another size falls through to the search below, and the put further down
    // replaces it.
    if (stored && stored->size() == 32) return hail::SigningKey(std::span<const std::uint8_t, 32>(stored->data(), 32));

    // A key made here while the home holds a sealed copy would readdress a
    // space whose key exists: the copy is taken, or nothing is made.
    const std::string copy_row = std::string(me::k_secret_prefix) + slot;
    if (derived)
        if (const auto copy = home_copy(d, copy_row)) {
            std::optional<SecretBytes> taken;
            if (const auto identity = identity_key(d)) {
                std::lock_guard lock(d.vault_lock());
                taken = take_secret(d.vault(), *identity, copy_row, *copy);
            }
            if (taken && taken->size() == 32)
                return hail::SigningKey(std::span<const std::uint8_t, 32>(taken->data(), 32));
            // Failing here comes before anything is written, so the slot stays as it was and a
            // later call can try the copy again.
            return fail(ErrorKind::unavailable,
                        "space " + std::to_string(index) + ": the home's sealed copy of its key does not open here");
        }

    hail::SigningKey fresh = derived ? *derived : hail::SigningKey::generate();
    {
        // A failed write is only reported and the key is still returned; with a seed, the next
        // call derives the same one.
        std::lock_guard lock(d.vault_lock());
        if (auto written = d.vault().put(slot, fresh.secret().view()); !written)
            std::cerr << "space " << index << ": its key could not be written down: " << written.error().message
                      << "\n";
    }
    const std::string address = fresh.address();

    std::string name;
    std::optional<std::string> from;
    // Looks up the name and the former address for the messages only; if no space has this index,
    // the name stays empty and the former address unknown.
    for (const auto& [folder, record] : space::all(d.dir(), d.env()))
        if (record.index == index) {
            name = record.name;
            from = old_address(d, folder);
            break;
        }
    const std::string head = "space " + std::to_string(index) + " (" + name + "): ";
    // The derived key gives the address the door row already names, so nothing moved and the owner
    // is not bothered with a notice.
    if (from && *from == address) {
        std::cerr << head << "its key written down from the seed's derivation\n";
        return fresh;
    }
    std::cerr << head << "no key written down for it anywhere; it answered at "
              << from.value_or("an address nothing here names") << " and now answers at " << address << "\n";
    json notice = json::object();
    notice["address"] = address;
    notice["from"] = from ? json(*from) : json(nullptr);
    notice["index"] = index;
    notice["kind"] = "readdressed";
    notice["name"] = name;
    // The notice is in the list before the change is told, so whoever looks on hearing of it finds
    // it there.
    d.caches().key_notices.with([&](std::vector<json>& list) { list.push_back(std::move(notice)); });
    tell_changed(d, "waiting", std::nullopt);
    return fresh;
}

// An own space never falls back to the vault's record slot: an error from its key is passed on.
// For other addresses an empty result means no usable entry, which is not an error.
Result<std::optional<hail::CapabilityKey>> record_key_of(Daemon& d, std::string_view address) {
    if (auto own = space(d, address)) {
        const hail::SigningKey key = TRY(space_key(d, own->record.index));
        return hail::CapabilityKey(key.secret().view());
    }
    std::lock_guard lock(d.vault_lock());
    return key_of(d.vault().get(record_key_slot(address)));
}

std::optional<hail::CapabilityKey> record_cap_for(Daemon& d, std::string_view address) {
    std::lock_guard lock(d.vault_lock());
    return key_of(d.vault().get(record_cap_slot(address)));
}

}  // namespace tarnwick::daemon
