#pragma once
// Hexadecimal and base64 text forms of bytes. Decoders give nullopt for any
// malformed text; each caller words its own failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace tarnwick {

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(ByteView bytes);
// Accepts upper and lower case; refuses odd lengths and other characters.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 standard alphabet with "=" padding.
std::string base64_encode(ByteView bytes);
// Strict: padding required to a multiple of four, no stray characters,
// leftover bits must be zero.
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 URL-safe alphabet without padding.
std::string base64url_encode(ByteView bytes);
// Strict: refuses "=", characters outside the URL-safe alphabet, an
// impossible length and non-zero bits left after the last whole byte.
std::optional<Bytes> base64url_decode(std::string_view text);

// A run of ASCII digits as an unsigned 64-bit number: none for an empty
// text, any other byte, or a value past 2^64 - 1.
std::optional<std::uint64_t> decimal_u64(std::string_view text);

}  // namespace tarnwick
