/*
 * Turns the rows into the bytes of a sealed vault file and back. Sealing lays the rows out in one
 * buffer, draws a salt, derives a key from it and seals the buffer; reading checks the magic,
 * derives the same key from the stored salt, opens the seal and walks the rows. The writer and the
 * walker share one row layout, so a change to either must be made in both.
 */
#include "vault/vault_file.hpp"

#include <cstdlib>

#include "substrate/capability.hpp"
#include "substrate/crypto.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace tarnwick::vault {
namespace {

constexpr std::string_view k_info = "tarnwick/vault/v1";

hail::CapabilityKey sealing_key(ByteView salt, const VaultKey& key) {
    SecretArray<32> derived;
    // A 32-byte expansion is within HKDF's limit; only a broken library fails.
    if (!hail::crypto::hkdf_sha512(salt, key.view(), as_bytes(k_info), derived.mut())) std::abort();
    return hail::CapabilityKey(derived.view());
}

// Little-endian, low byte first: 258 is written as 2, 1, 0, 0. The caller provides four writable
// bytes at `at`.
void put_u32(std::uint8_t* at, std::size_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Moves `at` past the number only on success. The subtraction cannot wrap because `walk` keeps
// `at` at or below the body's size.
std::optional<std::uint32_t> take_u32(ByteView body, std::size_t& at) {
    if (body.size() - at < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(body[at + i]) << (8 * i);
    at += 4;
    return value;
}

Result<Rows> walk(ByteView body) {
    Rows rows;
    std::size_t at = 0;
    while (at < body.size()) {
        const auto name_size = take_u32(body, at);
        // Comparing the length with the bytes left, rather than adding it to `at`, rules out
        // overflow. The length is checked before `subspan` uses it.
        if (!name_size || body.size() - at < *name_size) return fail(ErrorKind::corrupt, "truncated");
        const std::string_view name = as_text(body.subspan(at, *name_size));
        if (!utf8_valid(name))
            return fail(ErrorKind::corrupt, "invalid UTF-8 in the row name at byte " + std::to_string(at));
        at += *name_size;
        const auto value_size = take_u32(body, at);
        if (!value_size || body.size() - at < *value_size) return fail(ErrorKind::corrupt, "truncated");
        rows.insert_or_assign(std::string(name), SecretBytes(body.subspan(at, *value_size)));
        at += *value_size;
    }
    return rows;
}

}  // namespace

Result<Rows> read_vault(ByteView file, const VaultKey& key) {
    if (file.size() < k_magic.size() + k_salt_size || as_text(file.first(k_magic.size())) != k_magic)
        return fail(ErrorKind::corrupt, "not a sealed vault");
    const ByteView salt = file.subspan(k_magic.size(), k_salt_size);
    auto plain = sealing_key(salt, key).open(file.subspan(k_magic.size() + k_salt_size), as_bytes(k_magic));
    if (!plain) return fail(ErrorKind::corrupt, "the seal did not open");
    // The result is held, not returned at once, so that the plaintext is wiped whether the walk
    // succeeded or failed.
    auto rows = walk(*plain);
    secure_wipe(plain->data(), plain->size());
    return rows;
}

Result<Bytes> seal_vault(const Rows& rows, const VaultKey& key) {
    std::size_t size = 0;
    // The 8 is the two four-byte lengths: a 4-byte name with a 32-byte value takes 44 bytes. This
    // sum must match the loop below exactly, which writes without bounds checks.
    for (const auto& [name, value] : rows) size += 8 + name.size() + value.size();
    SecretBytes body(size);
    std::uint8_t* at = body.mut().data();
    for (const auto& [name, value] : rows) {
        put_u32(at, name.size());
        std::copy(name.begin(), name.end(), at + 4);
        at += 4 + name.size();
        put_u32(at, value.size());
        std::copy(value.view().begin(), value.view().end(), at + 4);
        at += 4 + value.size();
    }
    std::array<std::uint8_t, k_salt_size> salt{};
    random_fill(salt);
    auto sealed = sealing_key(salt, key).seal(body.view(), as_bytes(k_magic));
    if (!sealed) return fail(ErrorKind::internal, "could not seal the vault: " + sealed.error().message());
    Bytes file(k_magic.size() + salt.size() + sealed->size());
    auto out = std::copy(k_magic.begin(), k_magic.end(), file.begin());
    out = std::copy(salt.begin(), salt.end(), out);
    std::copy(sealed->begin(), sealed->end(), out);
    return file;
}

}  // namespace tarnwick::vault
