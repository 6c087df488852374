// Space records read from a signed packet, plain and sealed. The input is
// the packet's DNS message; the packet around it is taken as verified for
// the fixed key's address (signature checks have their own target), so the
// openers run on every input. A record read signs back to a packet that
// reads to the same record.

#include "fuzz_util.hpp"
#include "record_keys.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/packet.hpp"

namespace tarnwick::fuzz::target_space_record {

namespace {
// A packet's value is at most 1000 bytes.
constexpr std::size_t k_max_input = tarnwick::hail::packet::k_max_value;
constexpr std::uint64_t k_seq = 7;
}  // namespace

TARNWICK_FUZZ_TARGET(space_record) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto& key = fuzz::record_key();
    const auto& capability = fuzz::record_capability();
    hail::SignedPacket packet{key.address(), Bytes(hail::packet::k_header, 0), k_seq};
    packet.body.insert(packet.body.end(), data, data + size);

    (void)packet.hail_value();
    if (const auto plain = packet.open(nullptr)) {
        fuzz::require(plain->frame_pk == key.address() && plain->seq == k_seq, "space record: address or seq not the packet's");
        if (!fuzz::writable_as_read(plain->executors)) return 0;
        if (const auto again = plain->sign(key)) {
            const auto reread = again->open(nullptr);
            fuzz::require(reread.has_value(), "space record: its own packet is refused");
            fuzz::require(*reread == fuzz::as_written(*plain), "space record: its own packet reads to another record");
        }
        // The same record sealed must open to itself under the key.
        if (const auto again = plain->sign_sealed(key, capability)) {
            const auto reread = again->open(&capability);
            fuzz::require(reread.has_value(), "space record: sealed form of a plain record does not open");
            fuzz::require(*reread == fuzz::as_written(*plain), "space record: sealed form of a plain record opens to another record");
        }
    }
    if (const auto sealed = packet.open(&capability); sealed && fuzz::writable_as_read(sealed->executors)) {
        if (const auto again = sealed->sign_sealed(key, capability)) {
            const auto reread = again->open(&capability);
            fuzz::require(reread.has_value(), "sealed space record: its own packet is refused");
            fuzz::require(*reread == fuzz::as_written(*sealed), "sealed space record: its own packet reads to another record");
            fuzz::require(!again->open(nullptr).has_value(), "sealed space record: opens without the key");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_space_record
