#pragma once
// The errors of records: the DNS codec's, the signed packet's, and
// RecordError, which carries those and the capability key's, with the fixed
// text of each kind. Also the address functions, whose one failure is a
// record error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/result.hpp"

namespace tarnwick::hail {

struct DnsError {
    enum Kind { Truncated, BadName, BadPointer, TooLong };
    Kind kind = Truncated;

    std::string message() const;
    operator Error() const { return Error{ErrorKind::invalid, message()}; }
    bool operator==(const DnsError&) const = default;
};

struct PacketError {
    enum Kind { TooLarge, Truncated, BadSignature };
    Kind kind = Truncated;
    std::size_t length = 0;  // TooLarge: the length of v in bytes

    std::string message() const;
    operator Error() const { return Error{ErrorKind::invalid, message()}; }
    bool operator==(const PacketError&) const = default;
};

struct RecordError {
    enum Kind { BadAddress, Sealed, NotSealed, NoHailRecord, BadVersion, BadField, TooLong, Dns, Packet, Capability };
    Kind kind = BadAddress;
    std::uint8_t version = 0;  // BadVersion
    std::string word;          // BadField: the key; TooLong: the field word
    DnsError dns;              // Dns
    PacketError packet;        // Packet
    CapabilityError capability;  // Capability

    RecordError() = default;
    RecordError(Kind k) : kind(k) {}  // NOLINT: the plain kinds read best bare
    RecordError(DnsError e) : kind(Dns), dns(e) {}
    RecordError(PacketError e) : kind(Packet), packet(e) {}
    RecordError(CapabilityError e) : kind(Capability), capability(e) {}
    static RecordError bad_field(std::string_view key);
    static RecordError bad_version(std::uint8_t version);
    static RecordError too_long(std::string_view word);

    std::string message() const;
    operator Error() const { return Error{ErrorKind::invalid, message()}; }
    bool operator==(const RecordError&) const = default;
};

template <class T>
using RecordResult = std::expected<T, RecordError>;

namespace record {
// The address (52 z-base-32 characters) of a public key.
std::string encode_pk(const PublicKey& key);
std::string encode_pk(std::span<const std::uint8_t, 32> key);
// The public key at an address, or BadAddress.
RecordResult<PublicKey> decode_pk(std::string_view address);
}  // namespace record

}  // namespace tarnwick::hail
