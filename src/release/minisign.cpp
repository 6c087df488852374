/*
 * Reads minisign key and signature files into fixed-size arrays and checks a file against them
 * with libsodium. The parsers check each decoded length before copying, so `verify` can take the
 * arrays as whole. It compares key ids first, then checks the signature over the file or its hash,
 * then the global signature over that signature and the trusted comment; success needs all three.
 */
#include "release/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "util/encoding.hpp"

namespace tarnwick::release::minisign {
namespace {

constexpr std::string_view k_untrusted = "untrusted comment:";
// Includes the space, unlike the untrusted prefix: what follows it is the exact text that the
// global signature covers.
constexpr std::string_view k_trusted = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n"); a last empty
// line after the final newline is not one.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an
    // empty text gives none.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Does no bounds check: the caller must have made sure that `from` holds at least `at` + N bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const Bytes& from, std::size_t at) {
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    const auto lines = lines_of(text);
    // Further lines are ignored, and so is what the untrusted comment says, since no signature
    // covers it.
    if (lines.size() < 2 || !lines[0].starts_with(k_untrusted))
        return fail(ErrorKind::invalid, "a public key file begins with an untrusted comment line and its key line");
    const auto bytes = base64_decode(lines[1]);
    if (!bytes) return fail(ErrorKind::invalid, "the key line is not base64");
    // Two algorithm letters, 8 bytes of key id and 32 of key, hence the offsets 2 and 10 below.
    if (bytes->size() != 2 + 8 + 32) return fail(ErrorKind::invalid, "the key line is not 42 bytes long");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(ErrorKind::invalid, "the key is not an Ed25519 key");
    PublicKey key;
    copy_into(key.id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(k_untrusted))
        return fail(ErrorKind::invalid,
                    "a signature file holds an untrusted comment, the signature, a trusted comment and its signature");
    const auto bytes = base64_decode(lines[1]);
    if (!bytes) return fail(ErrorKind::invalid, "the signature line is not base64");
    if (bytes->size() != 2 + 8 + 64) return fail(ErrorKind::invalid, "the signature line is not 74 bytes long");
    Signature signature;
    // The case of the second letter decides what was signed: 'D' the hash, 'd' the file itself.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') signature.prehashed = true;
    else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') signature.prehashed = false;
    else return fail(ErrorKind::invalid, "the signature's algorithm is neither ED nor Ed");
    copy_into(signature.key_id, *bytes, 2);
    copy_into(signature.signature, *bytes, 10);
    if (!lines[2].starts_with(k_trusted)) return fail(ErrorKind::invalid, "the third line is no trusted comment");
    // Kept untrimmed, as one changed byte would make the global signature fail.
    signature.trusted_comment = std::string(lines[2].substr(k_trusted.size()));
    const auto global = base64_decode(lines[3]);
    if (!global) return fail(ErrorKind::invalid, "the global signature is not base64");
    if (global->size() != 64) return fail(ErrorKind::invalid, "the global signature is not 64 bytes long");
    copy_into(signature.global, *global, 0);
    return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, ByteView file) {
    // May be called again and again: it returns 1 when the library is already started, and only a
    // negative value is a failure.
    if (sodium_init() < 0) return fail(ErrorKind::internal, "the signature library did not start");
    // Matching ids prove nothing; this test gives a clearer refusal than a failed signature would.
    // The proof is in the two checks below.
    if (signature.key_id != key.id)
        return fail(ErrorKind::invalid, "the signature was made by another key (key id " +
                                            hex_encode(ByteView(signature.key_id.data(), 8)) + ", not " +
                                            hex_encode(ByteView(key.id.data(), 8)) + ")");
    int checked = -1;
    if (signature.prehashed) {
        // The longest digest, 64 bytes, is the BLAKE2b-512 that the format signs. The length is
        // part of the hash's input, so a shorter one would not be a prefix of it and no signature
        // would match.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature.signature.data(), file.data(), file.size(), key.key.data());
    }
    if (checked != 0) return fail(ErrorKind::invalid, "the signature does not match the file");
    // The 64 signature bytes, then the comment with nothing between: a comment of 10 bytes gives a
    // message of 74.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0)
        return fail(ErrorKind::invalid, "the trusted comment's signature does not match");
    return {};
}

}  // namespace tarnwick::release::minisign
