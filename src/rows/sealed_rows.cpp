/*
 * Opens keys sealed to one person. Both public functions find the sealed text and its associated
 * data, one from a parsed cap row and the other from an owner row's JSON, then leave decoding,
 * opening and the length check to opened.
 */
#include "rows/sealed_rows.hpp"

#include <string>

#include "model/row_keys.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::space {
namespace {

std::optional<hail::CapabilityKey> opened(std::string_view sealed, std::string_view associated,
                                          const hail::SigningKey& identity) {
    auto blob = base64url_decode(sealed);
    if (!blob) return std::nullopt;
    auto key = hail::delegation::open_with(identity, *blob, as_bytes(associated));
    // The length must be checked before the fixed 32-byte span is built, which would otherwise
    // reach past a shorter buffer.
    if (!key || key->size() != 32) return std::nullopt;
    return hail::CapabilityKey(std::span<const std::uint8_t, 32>(key->data(), 32));
}

}  // namespace

std::optional<hail::CapabilityKey> open_cap_key(const CapRow& row, std::string_view did,
                                                const hail::SigningKey& identity) {
    auto entry = row.keys.find(std::string(did));
    if (entry == row.keys.end()) return std::nullopt;
    // The row's n is part of the associated data, so a copy sealed under a different n does not
    // open.
    return opened(entry->second, cap_row_aad(row.n), identity);
}

std::optional<hail::CapabilityKey> open_owner_key(std::string_view row_key, std::string_view value,
                                                  std::string_view did, const hail::SigningKey& identity) {
    auto parsed = parse_json_strict(value);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto named = parsed->find("did");
    auto key = parsed->find("key");
    if (named == parsed->end() || key == parsed->end() || !named->is_string() || !key->is_string()) return std::nullopt;
    // The identity is compared exactly, without trimming, before any opening is tried.
    if (named->get<std::string>() != did) return std::nullopt;
    return opened(key->get<std::string>(), row_key, identity);
}

}  // namespace tarnwick::space
