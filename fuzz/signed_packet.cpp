// Signed packets as relays hand them over. Arbitrary bodies are verified
// under a fixed key; and, since the fuzzer cannot forge signatures, the
// input is also signed as (seq, v) so that verification and the DNS message
// inside run on accepted packets too.

#include <array>

#include "fuzz_util.hpp"
#include "record_keys.hpp"
#include "substrate/dns.hpp"
#include "substrate/packet.hpp"

namespace tarnwick::fuzz::target_signed_packet {

namespace {
// A relay's answer is read up to 1100 bytes.
constexpr std::size_t k_max_input = 1100;
}  // namespace

TARNWICK_FUZZ_TARGET(signed_packet) {
    using namespace tarnwick;
    namespace packet = hail::packet;
    if (size > k_max_input) return -1;
    const auto& key = tarnwick::fuzz::other_key();
    const ByteView input(data, size);

    if (const auto opened = packet::verify(key.public_key(), input)) {
        fuzz::require(opened->second.size() <= packet::k_max_value, "packet: value over the cap accepted");
        (void)hail::dns::decode(opened->second);
    }

    if (size < 8) return 0;
    std::uint64_t seq = 0;
    for (std::size_t i = 0; i < 8; ++i) seq = (seq << 8) | data[i];
    const ByteView v = input.subspan(8);
    const auto body = packet::sign(key, seq, v);
    if (v.size() > packet::k_max_value) {
        fuzz::require(!body.has_value(), "packet: value over the cap signed");
        return 0;
    }
    fuzz::require(body.has_value(), "packet: value within the cap not signed");
    const auto opened = packet::verify(key.public_key(), *body);
    fuzz::require(opened.has_value(), "packet: own packet does not verify");
    fuzz::require(opened->first == seq, "packet: seq read back differs");
    fuzz::require(std::equal(v.begin(), v.end(), opened->second.begin(), opened->second.end()),
                  "packet: value read back differs");
    // One flipped bit anywhere must break the signature.
    Bytes tampered = *body;
    tampered[static_cast<std::size_t>(data[0]) * 7 % tampered.size()] ^= 0x01;
    fuzz::require(!packet::verify(key.public_key(), tampered), "packet: tampered packet verifies");
    (void)hail::dns::decode(opened->second);
    return 0;
}

}  // namespace tarnwick::fuzz::target_signed_packet
