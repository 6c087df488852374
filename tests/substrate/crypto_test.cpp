/*
 * Checks the key derivation, MAC and password hashing wrappers against published vectors, plus one
 * refusal.
 */
#include <gtest/gtest.h>

#include "substrate/crypto.hpp"
#include "util/encoding.hpp"

namespace tarnwick::hail::crypto::crypto_test {
namespace {

// value() throws on malformed hex, so a mistyped vector fails its test.
Bytes hex(std::string_view text) { return hex_decode(text).value(); }

// Published test vectors: RFC 5869 (HKDF), RFC 4231 (HMAC), RFC 7914 (scrypt).
TEST(Crypto, HkdfSha256MatchesTheRfcWithAndWithoutSalt) {
    // The buffer's length sets how much is derived. 42 bytes exceed one 32-byte SHA-256 output, so
    // expansion needs a second block.
    Bytes out(42);
    ASSERT_TRUE(hkdf_sha256(hex("000102030405060708090a0b0c"), Bytes(22, 0x0b), hex("f0f1f2f3f4f5f6f7f8f9"), out));
    EXPECT_EQ(hex_encode(out), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    ASSERT_TRUE(hkdf_sha256({}, Bytes(22, 0x0b), {}, out));
    EXPECT_EQ(hex_encode(out), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, HmacSha256MatchesTheRfc) {
    EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, ScryptMatchesTheRfcAndRefusesNoCost) {
    Bytes out(64);
    // The cost is given as an exponent: 10 means N = 2^10 = 1024.
    ASSERT_TRUE(scrypt(as_bytes("password"), as_bytes("NaCl"), 10, 8, 16, out));
    EXPECT_EQ(hex_encode(out),
              "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a8"
              "3ee6d8360cbdfa2cc0640");
    // Exponent 0 would give N = 1, and scrypt requires N above 1.
    EXPECT_FALSE(scrypt(as_bytes("p"), as_bytes("s"), 0, 8, 1, out));
}

}  // namespace
}  // namespace tarnwick::hail::crypto::crypto_test
