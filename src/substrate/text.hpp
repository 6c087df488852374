#pragma once
// Text forms of bytes used by records: z-base-32 (addresses and short ids),
// hexadecimal tokens, and the hand-copied code of a 32-byte secret.
// Decoders give nullopt without a message; each caller words its own failure.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace tarnwick::hail {

namespace z32 {
std::string encode(ByteView bytes);
std::optional<Bytes> decode(std::string_view text);
}  // namespace z32

// Lower-case hexadecimal (the shared codec, under the names records use).
std::string hex_encode(ByteView bytes);
std::optional<Bytes> hex_decode(std::string_view text);
// 2n lower-case hexadecimal characters of n fresh random bytes; n <= 32.
std::string random_hex(std::size_t n);

namespace base32 {
// Crockford value of one symbol (I and L read as 1, O as 0), or nullopt.
std::optional<std::uint8_t> value(char c);
// The 75-character hand-copied code of 32 bytes.
std::string handwritten(std::span<const std::uint8_t, 32> bytes);
std::optional<std::array<std::uint8_t, 32>> from_handwritten(std::string_view text);
}  // namespace base32

}  // namespace tarnwick::hail
