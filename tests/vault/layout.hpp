#pragma once
// The vault file's layout written out a second time from its description
// alone (magic, salt, HKDF-SHA512 sealing key, AES-256-GCM with the magic as
// associated data, little-endian length-prefixed rows), so tests can check
// the writer and feed the reader bodies the writer would never make.

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "substrate/crypto.hpp"
#include "util/bytes.hpp"
#include "util/random.hpp"

namespace tarnwick::test {

using RowList = std::vector<std::pair<std::string, std::string>>;

inline std::array<std::uint8_t, 32> layout_key(ByteView salt, ByteView vault_key) {
    std::array<std::uint8_t, 32> key{};
    hail::crypto::hkdf_sha512(salt, vault_key, as_bytes("tarnwick/vault/v1"), key);
    return key;
}

// The plaintext body of a file, or none when the seal does not open.
inline std::optional<Bytes> layout_body(ByteView file, ByteView vault_key) {
    if (file.size() < 78 || as_text(file.first(18)) != "tarnwick-vault/v1\n") return std::nullopt;
    const auto key = layout_key(file.subspan(18, 32), vault_key);
    const std::span<const std::uint8_t, 12> nonce(file.data() + 50, 12);
    Bytes body(file.size() - 78);
    if (!hail::crypto::aes256gcm_open(key, nonce, file.subspan(62), as_bytes("tarnwick-vault/v1\n"), body))
        return std::nullopt;
    return body;
}

inline RowList layout_rows(ByteView body) {
    RowList rows;
    std::size_t at = 0;
    auto u32 = [&] {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(body[at + i]) << (8 * i);
        at += 4;
        return v;
    };
    while (at < body.size()) {
        const auto n = u32();
        std::string name(as_text(body.subspan(at, n)));
        at += n;
        const auto m = u32();
        rows.emplace_back(std::move(name), std::string(as_text(body.subspan(at, m))));
        at += m;
    }
    return rows;
}

inline Bytes layout_row_bytes(const RowList& rows) {
    Bytes body;
    auto u32 = [&](std::size_t v) {
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const auto& [name, value] : rows) {
        u32(name.size());
        body.insert(body.end(), name.begin(), name.end());
        u32(value.size());
        body.insert(body.end(), value.begin(), value.end());
    }
    return body;
}

// A whole file sealing any body under the vault key.
inline Bytes layout_file(ByteView body, ByteView vault_key) {
    Bytes file(78 + body.size());
    const std::string_view magic = "tarnwick-vault/v1\n";
    std::copy(magic.begin(), magic.end(), file.begin());
    random_fill(std::span(file).subspan(18, 44));
    const auto key = layout_key(std::span(file).subspan(18, 32), vault_key);
    const std::span<const std::uint8_t, 12> nonce(file.data() + 50, 12);
    hail::crypto::aes256gcm_seal(key, nonce, body, as_bytes(magic), std::span(file).subspan(62));
    return file;
}

}  // namespace tarnwick::test
