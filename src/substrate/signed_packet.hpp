#pragma once
// A signed packet as the daemon holds it: verified (or just signed) for its
// address, so its body is at least 72 bytes and its signature holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/record_error.hpp"
#include "util/bytes.hpp"

namespace tarnwick::hail {

struct FrameRecord;
struct PersonRecord;
class CapabilityKey;

struct SignedPacket {
    std::string address;
    Bytes body;  // signature, seq, DNS message
    std::uint64_t seq = 0;

    // Verifies a body fetched or kept on disk for an address.
    static RecordResult<SignedPacket> from_relay(std::string_view address, ByteView body);
    // The text of the _hail.<address> record.
    RecordResult<std::string> hail_value() const;
    // A space record; pass a key exactly when a sealed record is expected.
    RecordResult<FrameRecord> open(const CapabilityKey* capability) const;
    // A person record; defined with the person record.
    RecordResult<PersonRecord> open_person() const;

    bool operator==(const SignedPacket&) const = default;
};

}  // namespace tarnwick::hail
