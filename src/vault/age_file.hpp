#pragma once
// The age encryption format, version 1, for the one recipient this system
// uses: an scrypt passphrase. Written from the format's public definition;
// X25519 recipients and plugins are not needed and not read.
//
// Plain synchronous functions without shared state; any thread may call
// them. They block for the scrypt derivation, which at work factor w takes
// about 2^w KiB of memory and time in proportion (w = 18: a quarter of a
// GiB and about a second).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::age {

// The work factors scrypt stanzas may carry at all (log2 of N).
inline constexpr unsigned k_min_work_factor = 1;
inline constexpr unsigned k_max_work_factor = 63;

// A binary age file that encrypts the plaintext to one scrypt recipient: a
// fresh 16-byte file key, a fresh scrypt salt and a fresh payload nonce.
Result<Bytes> encrypt_with_passphrase(std::string_view passphrase, ByteView plaintext, unsigned work_factor);

// Opens a binary age file whose one stanza is scrypt. A work factor above
// `max_work_factor` is refused before any derivation, so a file handed in
// cannot cost more than the caller allows. Every failure is one error:
// callers do not tell a wrong passphrase from a damaged file.
Result<SecretBytes> decrypt_with_passphrase(std::string_view passphrase, ByteView file, unsigned max_work_factor);

// The parts of a header, as read (for the opener and the fuzz target).
struct Stanza {
    std::vector<std::string> args;  // the type first
    Bytes body;
};
struct Header {
    std::vector<Stanza> stanzas;
    std::size_t mac_input_size = 0;  // bytes up to and including "---"
    Bytes mac;                       // 32 bytes
    std::size_t payload_offset = 0;  // the payload nonce starts here
};
// Reads the header's structure strictly (canonical base64, 64-column stanza
// bodies, the MAC line); checks no MAC and derives nothing.
std::optional<Header> parse_header(ByteView file);

// With the file key: checks the header MAC and decrypts the payload.
std::optional<SecretBytes> open_payload(ByteView file, const Header& header, std::span<const std::uint8_t, 16> file_key);

// ASCII armor: "-----BEGIN AGE ENCRYPTED FILE-----", padded base64 in lines
// of 64 columns, "-----END AGE ENCRYPTED FILE-----", each line ended by a
// line feed.
std::string armor(ByteView binary);
// Refuses anything but canonical armor; white space after the end line is
// ignored.
std::optional<Bytes> dearmor(std::string_view text);
// Whether the text starts as armor does (the reader then insists on it).
bool looks_armored(std::string_view text);

}  // namespace tarnwick::age
