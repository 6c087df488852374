// Person records read from a signed packet. The input is the packet's DNS
// message, taken as verified for the fixed key's address; a record read
// that signs again reads back the same.

#include "fuzz_util.hpp"
#include "record_keys.hpp"
#include "substrate/packet.hpp"
#include "substrate/person_record.hpp"
#include "substrate/signed_packet.hpp"

namespace tarnwick::fuzz::target_person_record {

namespace {
// A packet's value is at most 1000 bytes.
constexpr std::size_t k_max_input = tarnwick::hail::packet::k_max_value;
constexpr std::uint64_t k_seq = 7;
}  // namespace

TARNWICK_FUZZ_TARGET(person_record) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto& key = fuzz::record_key();
    hail::SignedPacket packet{key.address(), Bytes(hail::packet::k_header, 0), k_seq};
    packet.body.insert(packet.body.end(), data, data + size);

    const auto person = packet.open_person();
    if (!person) return 0;
    (void)person->head_line();
    // Reading applies no caps, so only records within them sign again.
    const auto again = hail::PersonRecord::sign(*person, key);
    if (!again) return 0;
    const auto reread = again->open_person();
    fuzz::require(reread.has_value(), "person record: its own packet is refused");
    // An empty profile field reads as an empty profile, and a face of style
    // 0 (none chosen) as it stands, but neither is written.
    auto expected = *person;
    if (expected.profile && expected.profile->empty()) expected.profile.reset();
    if (expected.face.style == 0) expected.face = hail::Face{};
    fuzz::require(*reread == expected, "person record: its own packet reads to another record");
    return 0;
}

}  // namespace tarnwick::fuzz::target_person_record
