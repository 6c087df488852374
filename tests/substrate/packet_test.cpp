/*
 * Checks the byte layout, size limits and signature of a relay packet. Signing puts a 64-byte
 * signature and an 8-byte sequence number before the value, while the signature itself covers a
 * bencoded text form of the same two items. Verification takes the body apart, rebuilds that text
 * and returns the number with the value.
 */
#include <gtest/gtest.h>

#include "substrate/packet.hpp"

namespace tarnwick::hail::packet_test {
namespace {

TEST(Packet, SignedStringIsTheBencodedItem) {
    // The keys and the value carry length prefixes and the number stands between i and e, but
    // there is no enclosing dictionary. The last row is the largest 64-bit number, which must
    // print unsigned.
    EXPECT_EQ(as_text(packet::signed_string(5, as_bytes("abc"))), "3:seqi5e1:v3:abc");
    EXPECT_EQ(as_text(packet::signed_string(0, {})), "3:seqi0e1:v0:");
    EXPECT_EQ(as_text(packet::signed_string(18446744073709551615ull, as_bytes("x"))),
              "3:seqi18446744073709551615e1:v1:x");
}

TEST(Packet, BodyLayoutAndSignature) {
    const SigningKey key = SigningKey::generate();
    // Eight different bytes, so a wrong byte order would show in the layout check.
    const std::uint64_t seq = 0x0102030405060708ull;
    const auto body = packet::sign(key, seq, as_bytes("hi"));
    ASSERT_TRUE(body.has_value());
    // 64 bytes of signature, 8 of sequence number and 2 of value.
    ASSERT_EQ(body->size(), 74u);
    EXPECT_EQ(Bytes(body->begin() + 64, body->begin() + 72), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(as_text(ByteView(*body).subspan(72)), "hi");
    // The signature covers the bencoded form with the seq as decimal text.
    EXPECT_TRUE(key.public_key().verify(as_bytes("3:seqi72623859790382856e1:v2:hi"), ByteView(*body).first(64)));
    const auto read = packet::verify(key.public_key(), *body);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->first, seq);
    EXPECT_EQ(read->second, to_bytes("hi"));
}

TEST(Packet, ValueAndBodyLimits) {
    const SigningKey key = SigningKey::generate();
    EXPECT_TRUE(packet::sign(key, 1, Bytes(1000, 'x')).has_value());
    const auto too_large = packet::sign(key, 1, Bytes(1001, 'x'));
    ASSERT_FALSE(too_large.has_value());
    // The error carries the size of the value that was refused.
    EXPECT_EQ(too_large.error(), (PacketError{PacketError::TooLarge, 1001}));

    const Bytes empty = *packet::sign(key, 9, {});
    ASSERT_EQ(empty.size(), 72u);
    const auto read = packet::verify(key.public_key(), empty);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->first, 9u);
    EXPECT_TRUE(read->second.empty());

    // 72 bytes is the smallest body, an empty value, so 71 cannot hold the header.
    EXPECT_EQ(packet::verify(key.public_key(), ByteView(empty).first(71)).error(), PacketError{PacketError::Truncated});
    Bytes long_body = *packet::sign(key, 1, Bytes(1000, 'x'));
    // The extra byte breaks the signature as well; the expected TooLarge shows that the size is
    // checked first.
    long_body.push_back('x');
    EXPECT_EQ(packet::verify(key.public_key(), long_body).error(), (PacketError{PacketError::TooLarge, 1001}));
}

TEST(Packet, EveryAlteredByteBreaksTheSignature) {
    const SigningKey key = SigningKey::generate();
    const Bytes body = *packet::sign(key, 77, as_bytes("value"));
    // Walks through signature, sequence number and value. The length stays valid, so each failure
    // must come from the signature check.
    for (std::size_t i = 0; i < body.size(); ++i) {
        Bytes altered = body;
        altered[i] ^= 0x01;
        const auto r = packet::verify(key.public_key(), altered);
        ASSERT_FALSE(r.has_value()) << "byte " << i;
        EXPECT_EQ(r.error().message(), "signature verification failed");
    }
    EXPECT_FALSE(packet::verify(SigningKey::generate().public_key(), body).has_value());
}

}  // namespace
}  // namespace tarnwick::hail::packet_test
