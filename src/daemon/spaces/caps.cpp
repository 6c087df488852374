/*
 * Two stores sit behind these functions: a vault slot per own-space index, holding the raw key
 * bytes, and one JSON text holding the joined spaces' keys as hex. `space_cap` tries the own space
 * first and then the joined list, and `hail_caps` and `link_fragment` build on its answer. The
 * joined list is written back whole, so both of its writers read, change and store it under one
 * hold of the vault lock. Each function takes that lock itself and releases it before calling
 * another that takes it.
 */
#include "daemon/spaces/caps.hpp"

#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/spaces/lookups.hpp"
#include "daemon/spaces/space_keys.hpp"
#include "daemon/tasks.hpp"
#include "door/live_space.hpp"
#include "model/row_keys.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_joined = "joined";

// The slot for index 7 is "cap/7". `Making` in creating.cpp and `trial_slot` in lookups.cpp spell
// the same name out by hand, so a change here has to reach them too.
std::string cap_slot(std::uint64_t index) { return "cap/" + std::to_string(index); }

// The "joined" map as stored; the caller holds the vault lock. A list that
// is not an object of texts is refused by every reader, so that no writer
// builds on a list it could not read.
Result<json> joined_list(const vault::Vault& vault) {
    auto text = vault.get(k_joined);
    if (!text) return json::object();
    auto parsed = parse_json_strict(as_text(text->view()));
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return fail(ErrorKind::corrupt, "the vault's list of joined spaces is not an object");
    // Only the JSON type is checked here. A text that is not 32 bytes of hex passes, so such an
    // entry survives the rewrites by `take_cap` and `drop_joined` and is skipped only in `joined`.
    for (const auto& [address, value] : parsed->items())
        if (!value.is_string())
            return fail(ErrorKind::corrupt, "the vault's list of joined spaces holds a key that is not text: " + address);
    return std::move(*parsed);
}

}  // namespace

Result<hail::CapabilityKey> capability_of(Daemon& d, std::uint64_t index) {
    const std::string slot = cap_slot(index);
    // Held from the look-up to the store: two callers asking at once for a key not yet minted get
    // the same one. Without this each would mint its own, and the later store would replace a key
    // already handed out.
    std::lock_guard lock(d.vault_lock());
    auto stored = d.vault().get(slot);
    if (!stored) {
        auto fresh = hail::CapabilityKey::generate();
        // Stored before it is returned, so a failed write hands out no key that the next call
        // would not find.
        TRY(d.vault().put(slot, fresh.bytes().view()));
        return fresh;
    }
    // The fixed-size span below needs exactly 32 bytes behind its pointer, so the length is
    // settled first.
    if (stored->size() != 32)
        return fail(ErrorKind::corrupt, "capability for space " + std::to_string(index) + " is not 32 bytes");
    return hail::CapabilityKey(std::span<const std::uint8_t, 32>(stored->data(), 32));
}

Result<std::map<std::string, std::string>> joined_map(Daemon& d) {
    json list;
    {
        std::lock_guard lock(d.vault_lock());
        list = TRY(joined_list(d.vault()));
    }
    std::map<std::string, std::string> out;
    // `joined_list` has refused every value that is not text, so `get` meets only strings here;
    // the copying needs no vault lock.
    for (const auto& [address, value] : list.items()) out.emplace(address, value.get<std::string>());
    return out;
}

Result<void> drop_joined(Daemon& d, std::string_view address) {
    std::lock_guard lock(d.vault_lock());
    json list = TRY(joined_list(d.vault()));
    // Erasing an address that is not in the list changes nothing and is no error, so a repeated
    // drop succeeds; with no list stored yet it writes "{}".
    list.erase(std::string(address));
    TRY(d.vault().put(k_joined, as_bytes(list.dump())));
    (void)d.vault().delete_row(record_cap_slot(address));  // a copy left behind opens nothing without its space
    return {};
}

Result<std::map<std::string, hail::CapabilityKey>> joined(Daemon& d) {
    const auto map = TRY(joined_map(d));
    std::map<std::string, hail::CapabilityKey> out;
    for (const auto& [address, value] : map) {
        auto bytes = hex_decode(value);
        // One damaged entry must not hide the other spaces' keys. For its own address `space_cap`
        // then answers not_found.
        if (!bytes || bytes->size() != 32) continue;
        out.emplace(address, hail::CapabilityKey(std::span<const std::uint8_t, 32>(bytes->data(), 32)));
    }
    return out;
}

Result<hail::CapabilityKey> space_cap(Daemon& d, std::string_view address) {
    if (auto own = space(d, address)) return capability_of(d, own->record.index);
    auto keys = TRY(joined(d));
    auto found = keys.find(std::string(address));
    if (found == keys.end()) return fail(ErrorKind::not_found, "no capability for " + std::string(address));
    return found->second;
}

Result<void> take_cap(Daemon& d, std::string_view address, const hail::CapabilityKey& key) {
    if (auto own = space(d, address)) {
        std::lock_guard lock(d.vault_lock());
        TRY(d.vault().put(cap_slot(own->record.index), key.bytes().view()));
    } else {
        std::lock_guard lock(d.vault_lock());
        json map = TRY(joined_list(d.vault()));
        // Taking a key never joins a space: only an address already in the list gets its value
        // replaced.
        if (!map.contains(address))
            return fail(ErrorKind::not_found, "this device did not join " + std::string(address));
        map[std::string(address)] = hex_encode(key.bytes().view());
        TRY(d.vault().put(k_joined, as_bytes(map.dump())));
    }
    if (auto live = live_space(d, address)) {
        live->access->rotate_to(key);
        // The task may run after this call has returned, so it carries its own copy of the address
        // and a weak hold on the daemon; when the daemon is gone it does nothing.
        soon("link", [weak = d.me(), at = std::string(address)]() -> Result<void> {
            if (auto daemon = weak.lock()) tell_pages(*daemon, at, "link");
            return {};
        });
    }
    return {};
}

Result<std::vector<hail::CapabilityKey>> hail_caps(Daemon& d, std::string_view address) {
    if (auto live = live_space(d, address)) {
        auto keys = live->access->hail_keys();
        // An empty answer from a live space falls through to the kept key, so a successful result
        // holds at least one key.
        if (!keys.empty()) return keys;
    }
    auto key = TRY(space_cap(d, address));
    return std::vector<hail::CapabilityKey>{std::move(key)};
}

Result<std::string> link_fragment(Daemon& d, std::string_view address) {
    const hail::CapabilityKey door = TRY(space_cap(d, address));
    const auto record = record_cap_for(d, address);
    // The record key stands first in the pair, the door key second; without a kept record key the
    // door key fills both places. `home_link` cuts this text at its first colon to get the pair
    // back.
    return "#" + std::string(address) + ":" + hail::CapabilityKey::pair_fragment(record ? *record : door, door);
}

Result<std::map<std::string, std::string>> seal_cap(const hail::CapabilityKey& key, std::uint64_t n,
                                                    const std::vector<std::string>& dids) {
    const std::string associated = space::cap_row_aad(n);
    std::map<std::string, std::string> out;
    for (const std::string& did : dids) {
        // The sealing gets the identity without its prefix, while the result stays under the full
        // text the caller passed, so callers can look it up by the same string.
        std::string_view recipient = did;
        while (recipient.starts_with(hail::k_did_prefix)) recipient.remove_prefix(hail::k_did_prefix.size());
        auto sealed = hail::delegation::seal_to(recipient, key.bytes().view(), as_bytes(associated));
        if (!sealed) return std::unexpected(Error(sealed.error()));
        out[did] = base64url_encode(*sealed);
    }
    return out;
}

}  // namespace tarnwick::daemon
