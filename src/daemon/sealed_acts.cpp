/*
 * Records in the home that the person paused or left a space, as rows whose key and value are both
 * made with the own-rows key. me_key fetches or mints that key, sealed_row derives where the act
 * stands, and sealed_act makes what it says. say_paused and say_left take the key first and then
 * hold the own_rows lock over their checks and writes. The first only reports its failures, the
 * second returns them.
 */
#include "daemon/sealed_acts.hpp"

#include <algorithm>
#include <mutex>
#include <span>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "substrate/text.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_paused_prefix = "me/paused/";
constexpr std::string_view k_left_prefix = "me/left/";
constexpr std::string_view k_space_prefix = "me/space/";

std::string me_cap_name(std::string_view home) { return "me_cap/" + std::string(home); }

std::uint64_t unix_seconds(Daemon& d) { return d.env().now_ms() / 1000; }

}  // namespace

namespace me {

// The same key and address give the same row, so an act can be found and deleted later without
// keeping a list. The prefix stays readable; the 16 bytes after it become 26 characters.
std::string sealed_row(std::string_view prefix, const hail::CapabilityKey& key, std::string_view address) {
    const Blake3Digest digest = blake3_keyed(key.bytes().view(), as_bytes(address));
    return std::string(prefix) + hail::z32::encode(ByteView(digest.data(), 16));
}

Result<std::string> sealed_act(const hail::CapabilityKey& key, std::string_view address, std::uint64_t at) {
    // The address is repeated inside the seal because the keyed hash in the row key cannot be
    // turned back into it.
    json act = json::object();
    act["address"] = std::string(address);
    act["at"] = at;
    auto sealed = key.seal(as_bytes(to_compact(act)), ByteView());
    if (!sealed) return std::unexpected(Error(sealed.error()));
    return base64url_encode(*sealed);
}

}  // namespace me

Result<hail::CapabilityKey> me_key(Daemon& d, std::string_view home) {
    const std::string name = me_cap_name(home);
    // Held over both the look-up and the put, so two callers that find no key cannot mint two
    // different ones.
    std::lock_guard lock(d.vault_lock());
    if (auto kept = d.vault().get(name)) {
        // The fixed-size span below needs exactly 32 bytes. A key of another size is an error and
        // is not replaced, since a new key would lead to other row names.
        if (kept->view().size() != 32) return fail(ErrorKind::corrupt, "the own-rows key of the home is not 32 bytes");
        return hail::CapabilityKey(std::span<const std::uint8_t, 32>(kept->view().data(), 32));
    }
    const hail::CapabilityKey minted = hail::CapabilityKey::generate();
    // Saved before it is handed out: if the put fails, no caller gets a key that the vault does
    // not hold.
    TRY(d.vault().put(name, minted.bytes().view()));
    return minted;
}

void say_act(Daemon& d, std::string_view home, std::string_view key, std::optional<std::string_view> value,
             std::string_view what) {
    if (auto written = write_row_as(d, home, key, value, std::nullopt); !written)
        diag("me", std::string(what) + ": " + written.error().message);
}

bool row_stands(Daemon& d, std::string_view home, std::string_view key) {
    const auto rows = cells(d, home, key);
    if (!rows) return false;
    // Only an exact key counts, and an op without a value is a deletion. A failed read above also
    // answers false.
    return std::any_of(rows->begin(), rows->end(), [&](const store::Op& op) { return op.key == key && op.value; });
}

void say_paused(Daemon& d, std::string_view address, bool paused) {
    const auto home = home_address(d);
    if (!home) return;
    auto key = me_key(d, *home);
    if (!key) return diag("me", "pausing " + std::string(address) + ": " + key.error().message);
    const auto held = d.caches().own_rows.lock_blocking();
    const std::string row = me::sealed_row(k_paused_prefix, *key, address);
    if (paused) {
        auto act = me::sealed_act(*key, address, unix_seconds(d));
        if (!act) return diag("me", "pausing " + std::string(address) + ": " + act.error().message);
        return say_act(d, *home, row, *act, "pausing " + std::string(address));
    }
    // Deleting only where the row stands keeps a space that was not paused from adding a deletion
    // to the home.
    if (row_stands(d, *home, row)) say_act(d, *home, row, std::nullopt, "resuming " + std::string(address));
}

Result<void> say_left(Daemon& d, std::string_view home, std::string_view address) {
    const hail::CapabilityKey key = TRY(me_key(d, home));
    const auto held = d.caches().own_rows.lock_blocking();
    const std::string act = TRY(me::sealed_act(key, address, unix_seconds(d)));
    // The left act goes in before the paused and space rows are deleted. If a deletion fails it is
    // already written, and a repeated call writes it again and deletes what still stands.
    TRY(write_row_as(d, home, me::sealed_row(k_left_prefix, key, address), act, std::nullopt));
    for (const std::string_view prefix : {k_paused_prefix, k_space_prefix}) {
        const std::string row = me::sealed_row(prefix, key, address);
        if (row_stands(d, home, row)) TRY(write_row_as(d, home, row, std::nullopt, std::nullopt));
    }
    return {};
}

}  // namespace tarnwick::daemon
