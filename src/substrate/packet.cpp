/*
 * Builds and checks packet bodies laid out as 64 signature bytes, 8 sequence bytes and the value.
 * sign and verify both rebuild the signed text with signed_string, so the signature also covers
 * the sequence number and the value's length.
 */
#include "substrate/packet.hpp"

#include <string>

namespace tarnwick::hail::packet {

// Sequence 5 with the value "hi" gives 3:seqi5e1:v2:hi.
Bytes signed_string(std::uint64_t seq, ByteView v) {
    const std::string head = "3:seqi" + std::to_string(seq) + "e1:v" + std::to_string(v.size()) + ":";
    Bytes out;
    out.reserve(head.size() + v.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

std::expected<Bytes, PacketError> sign(const SigningKey& key, std::uint64_t seq, ByteView v) {
    if (v.size() > k_max_value) return std::unexpected(PacketError{PacketError::TooLarge, v.size()});
    const Signature sig = key.sign(signed_string(seq, v));
    Bytes body;
    body.reserve(k_header + v.size());
    body.insert(body.end(), sig.begin(), sig.end());
    // Highest byte first, as verify reads it back: 258 ends in the bytes 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(seq >> shift));
    body.insert(body.end(), v.begin(), v.end());
    return body;
}

std::expected<std::pair<std::uint64_t, Bytes>, PacketError> verify(const PublicKey& key, ByteView body) {
    // Must come before the header is read below. A body of exactly 72 bytes passes and holds an
    // empty value.
    if (body.size() < k_header) return std::unexpected(PacketError{PacketError::Truncated});
    if (body.size() > k_header + k_max_value)
        return std::unexpected(PacketError{PacketError::TooLarge, body.size() - k_header});
    std::uint64_t seq = 0;
    for (std::size_t i = 64; i < k_header; ++i) seq = (seq << 8) | body[i];
    const ByteView v = body.subspan(k_header);
    if (!key.verify(signed_string(seq, v), body.first(64))) return std::unexpected(PacketError{PacketError::BadSignature});
    return std::pair{seq, Bytes(v.begin(), v.end())};
}

}  // namespace tarnwick::hail::packet
