#pragma once
// The DNS message (RFC 1035 wire format) that forms a signed packet's value:
// TXT answers only, written with name compression.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "substrate/record_error.hpp"
#include "util/bytes.hpp"

namespace tarnwick::hail {

// One TXT record; value is its character-strings joined.
struct TxtRecord {
    std::string name;  // without a trailing full stop
    std::uint32_t ttl = 0;
    Bytes value;

    bool operator==(const TxtRecord&) const = default;
};

namespace dns {

inline constexpr std::uint32_t k_ttl = 7200;  // every record the system writes
inline constexpr std::size_t k_max_message = 4096;
inline constexpr std::size_t k_max_name = 253;
inline constexpr std::size_t k_max_label = 63;
inline constexpr int k_max_pointers = 65;

std::expected<Bytes, DnsError> encode(const std::vector<TxtRecord>& records);
std::expected<std::vector<TxtRecord>, DnsError> decode(ByteView message);
// (name, position just after the name, or after its first pointer).
std::expected<std::pair<std::string, std::size_t>, DnsError> read_name(ByteView message, std::size_t position);

}  // namespace dns
}  // namespace tarnwick::hail
