#pragma once
// Signed packets (the BEP-44 mutable item without salt): signature, sequence
// number and a value of at most 1000 bytes.

#include <cstdint>
#include <expected>
#include <utility>

#include "substrate/keys.hpp"
#include "substrate/record_error.hpp"
#include "util/bytes.hpp"

namespace tarnwick::hail::packet {

inline constexpr std::size_t k_max_value = 1000;
inline constexpr std::size_t k_header = 72;  // signature (64) and seq (8)

// The packet body: signature, seq big-endian, v.
std::expected<Bytes, PacketError> sign(const SigningKey& key, std::uint64_t seq, ByteView v);
// (seq, v) of a body whose signature holds under the key.
std::expected<std::pair<std::uint64_t, Bytes>, PacketError> verify(const PublicKey& key, ByteView body);

// The bytes that are signed: "3:seqi<seq>e1:v<len>:" then v.
Bytes signed_string(std::uint64_t seq, ByteView v);

}  // namespace tarnwick::hail::packet
