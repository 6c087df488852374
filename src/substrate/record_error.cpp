/*
 * Turns the error kinds of the DNS codec, packets and records into fixed text, and converts
 * between public keys and their z-base-32 addresses. RecordError hands the nested kinds on to the
 * error it carries, so a message depends on the payload that was set along with the kind.
 */
#include "substrate/record_error.hpp"

#include "substrate/text.hpp"

namespace tarnwick::hail {

namespace {
constexpr std::size_t k_max_message = 4096;
}

std::string DnsError::message() const {
    switch (kind) {
        case Truncated: return "message truncated";
        case BadName: return "label too long (>63) or name too long (>253)";
        case BadPointer: return "compression pointer loop or forward reference";
        case TooLong: return "message exceeds " + std::to_string(k_max_message) + " bytes";
    }
    // Reached only if kind holds a value outside the enum. The switch has no default, so a
    // compiler can warn when a new kind lacks its text.
    return {};
}

std::string PacketError::message() const {
    switch (kind) {
        case TooLarge: return "v exceeds the BEP-44 1000-byte limit (" + std::to_string(length) + " bytes)";
        case Truncated: return "packet shorter than sig+seq header";
        case BadSignature: return "signature verification failed";
    }
    return {};
}

// Sets kind and word together, since message() prints the word for this kind; a bare BadField
// would end in an empty name.
RecordError RecordError::bad_field(std::string_view key) {
    RecordError e(BadField);
    e.word = key;
    return e;
}

RecordError RecordError::bad_version(std::uint8_t version) {
    RecordError e(BadVersion);
    e.version = version;
    return e;
}

RecordError RecordError::too_long(std::string_view word) {
    RecordError e(TooLong);
    e.word = word;
    return e;
}

std::string RecordError::message() const {
    switch (kind) {
        case BadAddress: return "address is not a valid z-base-32 Ed25519 public key";
        case Sealed: return "record is sealed; a capability is required to open it";
        case NotSealed: return "record is not sealed but a capability was supplied";
        case NoHailRecord: return "no _hail record under this address";
        // to_string takes the byte as a number, so version 2 prints as "2" and not as a control
        // character.
        case BadVersion: return "unsupported record format version " + std::to_string(version);
        case BadField: return "malformed field: " + word;
        case TooLong: return word + " is past the record's cap";
        case Dns: return dns.message();
        case Packet: return packet.message();
        case Capability: return capability.message();
    }
    return {};
}

namespace record {

std::string encode_pk(const PublicKey& key) { return z32::encode(key.bytes()); }

std::string encode_pk(std::span<const std::uint8_t, 32> key) { return z32::encode(key); }

// Undecodable text, a length other than 32 bytes and bytes that PublicKey refuses all give the
// same BadAddress, so callers can't tell them apart.
RecordResult<PublicKey> decode_pk(std::string_view address) {
    const auto bytes = z32::decode(address);
    if (!bytes || bytes->size() != 32) return std::unexpected(RecordError(RecordError::BadAddress));
    auto key = PublicKey::from_bytes(*bytes);
    if (!key) return std::unexpected(RecordError(RecordError::BadAddress));
    return *key;
}

}  // namespace record

}  // namespace tarnwick::hail
