/*
 * Checks Ed25519 signing keys, public-key decoding, textual addresses and the conversion to
 * X25519. Known answers come from a published vector, while the other tests make a fresh random
 * key and compare what two routes give for it. Bytes from outside pass through a decoder that
 * yields either a curve point or nothing, so the refusal tests feed it inputs that are wrong in
 * one chosen way. The tests share just the two hex helpers and the vector constants, and can run
 * in any order.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "substrate/keys.hpp"
#include "substrate/record_error.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"

namespace tarnwick::hail::keys_test {
namespace {

// Dereferences the decoder's result untested, so it suits hex literals known to be well formed.
Bytes hex(std::string_view text) { return *hex_decode(text); }

// Copies into a zero-filled array: a shorter text leaves trailing zeros, and the text must not
// decode to more than 32 bytes because the copy has no bound of its own.
std::array<std::uint8_t, 32> arr32(std::string_view text) {
    const Bytes b = hex(text);
    std::array<std::uint8_t, 32> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// RFC 8032, section 7.1, test 1 (empty message).
constexpr std::string_view k_rfc_secret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
constexpr std::string_view k_rfc_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view k_rfc_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

TEST(Ed25519, MatchesTheStandardVector) {
    const SigningKey key(arr32(k_rfc_secret));
    EXPECT_EQ(Bytes(key.public_key().bytes().begin(), key.public_key().bytes().end()), hex(k_rfc_public));
    // Ed25519 signing draws no randomness, so the signature can be compared byte for byte with the
    // vector.
    const Signature sig = key.sign({});
    EXPECT_EQ(Bytes(sig.begin(), sig.end()), hex(k_rfc_signature));
    EXPECT_TRUE(key.public_key().verify({}, sig));
    EXPECT_EQ(key.address(), "47pjoycnsrfmxikm95jh13y88e8qnhzu5kungjpxyepgt7a8krpy");
}

TEST(Ed25519, RefusesAlteredMessagesSignaturesAndKeys) {
    const SigningKey key = SigningKey::generate();
    const Bytes message = to_bytes("a record");
    const Signature sig = key.sign(message);
    EXPECT_TRUE(key.public_key().verify(message, sig));

    Bytes other = message;
    other[0] ^= 1;
    EXPECT_FALSE(key.public_key().verify(other, sig));
    Signature bad = sig;
    // Byte 63 is the top byte of the little-endian scalar in the second half of the signature; the
    // first half stays as signed.
    bad[63] ^= 0x10;
    EXPECT_FALSE(key.public_key().verify(message, bad));
    // The signature is passed as a view, so its length is a run-time matter: 63 bytes must give
    // false.
    EXPECT_FALSE(key.public_key().verify(message, ByteView(sig.data(), 63)));
    EXPECT_FALSE(SigningKey::generate().public_key().verify(message, sig));
}

// The 32 bytes hold y in little-endian order, with the sign of x in the top bit of the last byte.
// When x is 0 there is no negative twin, so y = 1 decodes with last byte 00 but not with 80.
TEST(PublicKey, RefusesBytesThatAreNotACurvePoint) {
    struct Case {
        const char* what;
        std::string hex;
        bool point;
    } cases[] = {
        {"standard key", std::string(k_rfc_public), true},
        {"y = 1 (x = 0), sign clear", "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"y = 1 (x = 0), sign set", "0100000000000000000000000000000000000000000000000000000000000080", false},
        {"y = p - 1 (x = 0), sign clear", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"y = p - 1 (x = 0), sign set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"y = 2: (y^2-1)/(dy^2+1) has no root", "0200000000000000000000000000000000000000000000000000000000000000", false},
        {"y = 3: a point", "0300000000000000000000000000000000000000000000000000000000000000", true},
        {"y = p, not reduced", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PublicKey::from_bytes(hex(c.hex)).has_value(), c.point) << c.what;
    EXPECT_FALSE(PublicKey::from_bytes(Bytes(31, 1)).has_value());
    EXPECT_FALSE(PublicKey::from_bytes(Bytes(33, 1)).has_value());
}

TEST(Address, DecodesOnlyPointsOfTheRightLength) {
    const SigningKey key = SigningKey::generate();
    const std::string address = record::encode_pk(key.public_key());
    EXPECT_EQ(address.size(), 52u);
    // The key has 256 bits and 51 characters carry 255 of them. The 52nd holds one key bit and
    // four zero bits, so it is number 0 ('y') or 16 ('o') in the alphabet.
    EXPECT_TRUE(address.back() == 'y' || address.back() == 'o');
    ASSERT_TRUE(record::decode_pk(address).has_value());
    EXPECT_EQ(*record::decode_pk(address), key.public_key());

    // Right length and right alphabet, so this text gets as far as the curve check and fails
    // there.
    const std::string non_point = z32::encode(hex("0200000000000000000000000000000000000000000000000000000000000000"));
    std::string upper = address;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One character short, one too long, wrong case, no point, and empty: all must give the same
    // message.
    const std::string refused[] = {address.substr(0, 51), address + "y", upper, non_point, ""};
    for (const auto& text : refused) {
        const auto r = record::decode_pk(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), "address is not a valid z-base-32 Ed25519 public key");
    }
}

TEST(X25519, ConvertedKeysAgree) {
    // The converted pair must be a pair: the secret's public key is the
    // converted public key.
    const SigningKey key = SigningKey::generate();
    const auto pub = key.public_key().to_x25519();
    ASSERT_TRUE(pub.has_value());
    const SecretArray<32> secret = key.to_x25519();
    std::array<std::uint8_t, 32> derived{};
    // Multiplies the X25519 base point by the converted secret, which gives the public key that
    // belongs to it.
    crypto_scalarmult_base(derived.data(), secret.data());
    EXPECT_EQ(derived, *pub);
}

}  // namespace
}  // namespace tarnwick::hail
