/*
 * Keeps a shared computer's 32-byte key sealed in a row of the home and hands it back sealed for
 * the device itself. `keep_data_key` writes the row, `data_key_for` opens it with the person's
 * identity key, and `sealed_data_key` seals that result again to the device's address.
 */
#include "daemon/devices/data_keys.hpp"

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/rows/rows.hpp"
#include "store/store.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_bare_did_prefix = "did:dht:";

ByteView row_text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

}  // namespace

Result<void> keep_data_key(Daemon& d, std::string_view device_address, const DataKey& key) {
    const auto home = home_address(d);
    if (!home) return fail(ErrorKind::not_found, "no home to keep a device's key in");
    const std::string person = d.user_did();
    std::string_view address = person;
    if (address.starts_with(k_bare_did_prefix)) address.remove_prefix(k_bare_did_prefix.size());
    const std::string row = std::string(k_datakey_prefix) + std::string(device_address);
    // The row's name is bound into the seal, so a value copied under another device's row does not
    // open. `data_key_for` has to build the same name.
    auto sealed = hail::delegation::seal_to(address, ByteView(key.data(), key.size()), row_text_bytes(row));
    if (!sealed) return fail(ErrorKind::internal, "the device's key could not be sealed");
    return write_row_as(d, *home, row, base64url_encode(*sealed), std::nullopt);
}

std::optional<DataKey> data_key_for(Daemon& d, std::string_view device_address) {
    const auto home = home_address(d);
    if (!home) return std::nullopt;
    const auto person = identity_key(d);
    if (!person) return std::nullopt;
    const std::string row = std::string(k_datakey_prefix) + std::string(device_address);
    std::optional<std::string> value;
    with_row_log(d, *home, [&](const store::Store& rows) {
        // The value is copied out while the log is held; a row present without a value counts as
        // missing.
        if (auto op = rows.get(row); op && op->value) value = std::string(*op->value);
    });
    if (!value) return std::nullopt;
    const auto blob = base64url_decode(*value);
    if (!blob) return std::nullopt;
    const auto opened = hail::delegation::open_with(*person, *blob, row_text_bytes(row));
    // The length check must precede the copy, which reads exactly 32 bytes.
    if (!opened || opened->size() != 32) return std::nullopt;
    DataKey out{};
    std::copy_n(opened->begin(), 32, out.begin());
    return out;
}

std::optional<std::string> sealed_data_key(Daemon& d, std::string_view did) {
    std::string_view address = did;
    // A full did and a bare address both work: "did:dht:abc" and "abc" give "abc".
    if (const auto at = address.find(k_bare_did_prefix); at != std::string_view::npos)
        address.remove_prefix(at + k_bare_did_prefix.size());
    const auto key = data_key_for(d, address);
    if (!key) return std::nullopt;
    // The fixed label replaces the row's name here, so this copy and the stored one cannot stand
    // in for each other.
    auto sealed = hail::delegation::seal_to(address, ByteView(key->data(), key->size()), row_text_bytes(k_datakey_label));
    if (!sealed) return std::nullopt;
    return base64url_encode(*sealed);
}

}  // namespace tarnwick::daemon
