#pragma once
// The byte form of `vault.sealed`, apart from any file: the magic line, a
// 32-byte salt fresh for every write, then the capability key's seal (nonce,
// ciphertext, tag) of the rows under a key derived from the vault key and
// that salt, with the magic line as associated data. The body is the rows in
// ascending byte order of their names, each as a little-endian u32 name
// length, the name, a little-endian u32 value length and the value.
//
// Pure functions; any thread. Every plaintext buffer is wiped before it is
// freed, on success and on failure.

#include <map>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::vault {

using VaultKey = SecretArray<32>;
// std::string orders by unsigned bytes, which is the file's row order.
using Rows = std::map<std::string, SecretBytes>;

inline constexpr std::string_view k_magic = "tarnwick-vault/v1\n";
inline constexpr std::size_t k_salt_size = 32;
// Magic, salt, nonce and tag: the size of an empty vault.
inline constexpr std::size_t k_empty_file_size = 18 + 32 + 12 + 16;

// "not a sealed vault", "the seal did not open", "truncated", or the UTF-8
// refusal of a row name. A name given twice keeps its later value.
Result<Rows> read_vault(ByteView file, const VaultKey& key);

// The whole file for these rows; "could not seal the vault: ..." when the
// cipher fails.
Result<Bytes> seal_vault(const Rows& rows, const VaultKey& key);

}  // namespace tarnwick::vault
