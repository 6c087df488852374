#pragma once
// The minisign formats that release files are signed in: a public-key file
// (an untrusted comment line and a key line) and a signature file (an
// untrusted comment line, a signature line, a trusted comment line and the
// global signature line), with their check. Both signature forms are taken:
// "ED", Ed25519 over the file's BLAKE2b-512, and the legacy "Ed", Ed25519
// over the file itself; the global signature covers the signature and the
// trusted comment, so a changed comment fails too.
//
// Pure; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace tarnwick::release::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global{};
};

// Each refuses with a plain sentence of its own.
Result<PublicKey> parse_public_key(std::string_view text);
Result<Signature> parse_signature(std::string_view text);

// Success, or why the file does not verify under the key.
Result<void> verify(const PublicKey& key, const Signature& signature, ByteView file);

}  // namespace tarnwick::release::minisign
