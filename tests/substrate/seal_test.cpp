/*
 * Checks sealing to an address and opening with the matching key, from the outside and by
 * rebuilding the key by hand. A sealed blob is a 32-byte one-time public key, a 12-byte nonce, the
 * ciphertext and a 16-byte tag, and the offsets 32 and 44 used in the tests are the borders
 * between these parts. The associated data is not in the blob, so the opener must supply the same
 * bytes as the sealer.
 */
#include <gtest/gtest.h>

#include <array>

#include "substrate/capability.hpp"
#include "substrate/crypto.hpp"
#include "substrate/seal.hpp"
#include "substrate/text.hpp"

#include <sodium.h>
#include "test_keys.hpp"

namespace tarnwick::hail::seal_test {
namespace {

const Bytes k_aad = to_bytes("aad:recipient");

TEST(Seal, RoundTripsAndHasTheDocumentedLayout) {
    const auto recipient = key_from(31);
    // Size 0 matters as the smallest blob, 60 bytes with no ciphertext at all; 5000 gives 5060.
    for (std::size_t size : {0u, 1u, 100u, 5000u}) {
        Bytes plaintext(size);
        // The cast keeps the low byte: i = 37 gives 259, stored as 3. Neighbouring bytes differ,
        // so shifted or reordered output would show.
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
        auto blob = delegation::seal_to(recipient.address(), plaintext, k_aad);
        ASSERT_TRUE(blob);
        EXPECT_EQ(blob->size(), size + 60);
        auto opened = delegation::open_with(recipient, *blob, k_aad);
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(*opened, plaintext);
    }
}

// Rebuilds the key from the blob's first 32 bytes with the recipient's
// secret, independently of open_with: bytes 32.. must be exactly a
// capability-key seal under the HKDF of the agreed secret.
TEST(Seal, BytesAfterTheOneTimeKeyAreACapabilitySealUnderTheDerivedKey) {
    const auto recipient = key_from(32);
    const Bytes plaintext = to_bytes("secret row");
    auto blob = delegation::seal_to(recipient.address(), plaintext, k_aad);
    ASSERT_TRUE(blob);

    // The first half of the SHA-512 of an Ed25519 secret is the scalar behind its public key. It
    // is used here unclamped because crypto_scalarmult clamps its own copy.
    const auto digest = crypto::sha512(recipient.secret().view());
    std::array<std::uint8_t, 32> scalar{};
    std::copy(digest.begin(), digest.begin() + 32, scalar.begin());
    std::array<std::uint8_t, 32> shared{};
    ASSERT_EQ(crypto_scalarmult(shared.data(), scalar.data(), blob->data()), 0);
    // The salt is the one-time key followed by the recipient's public key. Both sides must use
    // this order, as swapping the halves would derive another key.
    std::array<std::uint8_t, 64> salt{};
    std::copy(blob->begin(), blob->begin() + 32, salt.begin());
    std::copy(recipient.public_key().bytes().begin(), recipient.public_key().bytes().end(), salt.begin() + 32);
    std::array<std::uint8_t, 32> derived{};
    ASSERT_TRUE(crypto::hkdf_sha512(salt, shared, as_bytes("hail/seal-to/v1"), derived));

    const CapabilityKey key{std::span<const std::uint8_t, 32>(derived)};
    // Skips the one-time key; what remains is the nonce, ciphertext and tag that CapabilityKey
    // opens.
    auto opened = key.open(ByteView(*blob).subspan(32), k_aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);

    auto via_derive = delegation::derive(shared, std::span<const std::uint8_t, 32>(blob->data(), 32),
                                         recipient.public_key());
    ASSERT_TRUE(via_derive);
    EXPECT_TRUE(std::equal(derived.begin(), derived.end(), via_derive->view().begin()));
}

// Recipient, plaintext and associated data are equal in both calls, so a difference can only come
// from fresh random values. The three ranges are the one-time key, the nonce, and the ciphertext
// with its tag.
TEST(Seal, TwoSealsDifferInEveryPart) {
    const auto recipient = key_from(33);
    const Bytes plaintext = to_bytes("same");
    auto a = delegation::seal_to(recipient.address(), plaintext, k_aad);
    auto b = delegation::seal_to(recipient.address(), plaintext, k_aad);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(std::equal(a->begin(), a->begin() + 32, b->begin()));
    EXPECT_FALSE(std::equal(a->begin() + 32, a->begin() + 44, b->begin() + 32));
    EXPECT_FALSE(std::equal(a->begin() + 44, a->end(), b->begin() + 44));
}

// One message covers all refusals, so the caller cannot tell a wrong key from a changed or
// shortened blob.
TEST(Seal, OpeningRefusals) {
    const auto recipient = key_from(34);
    const auto other = key_from(35);
    const Bytes plaintext = to_bytes("for one key only");
    const Bytes blob = *delegation::seal_to(recipient.address(), plaintext, k_aad);
    // Sealing nothing gives the shortest valid blob, 60 bytes; dropping its last byte makes the
    // 59-byte case.
    auto empty_blob = *delegation::seal_to(recipient.address(), {}, k_aad);
    Bytes other_aad = k_aad;
    other_aad.back() ^= 1;
    struct Case {
        const char* what;
        const SigningKey& key;
        Bytes blob;
        Bytes aad;
    };
    std::vector<Case> cases = {
        {"other person's key", other, blob, k_aad},
        {"aad differs in one byte", recipient, blob, other_aad},
        {"59 bytes", recipient, Bytes(empty_blob.begin(), empty_blob.end() - 1), k_aad},
        {"31 bytes", recipient, Bytes(blob.begin(), blob.begin() + 31), k_aad},
        {"empty", recipient, {}, k_aad},
    };
    // Any one changed bit, in the one-time key, nonce, ciphertext or tag.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{43}, std::size_t{44}, blob.size() - 17, blob.size() - 1}) {
        Bytes tampered = blob;
        // The 16-byte plaintext makes a 76-byte blob, so the last two positions are 59, the final
        // ciphertext byte, and 75, the final tag byte.
        tampered[at] ^= 0x01;
        cases.push_back({"tampered", recipient, tampered, k_aad});
    }
    for (const auto& c : cases) {
        auto r = delegation::open_with(c.key, c.blob, c.aad);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), "sealed payload malformed or not for this key") << c.what;
    }
}

// An address is 32 bytes at five bits a character, so 52 characters. The list tries none, 51, 53,
// a capital letter at the right length, and two well-formed encodings of unusable keys.
TEST(Seal, SealingToSomethingThatIsNotAnAddressIsRefused) {
    const std::string good = key_from(36).address();
    std::array<std::uint8_t, 32> off_curve{};
    // Looks for a value that is no curve point and leaves it in off_curve when the loop breaks.
    // About half of all values qualify, so it ends early; it starts at 2 because 1 is the
    // identity, used below.
    for (int b = 2; b < 256; ++b) {
        off_curve[0] = static_cast<std::uint8_t>(b);
        if (!PublicKey::from_bytes(off_curve)) break;
    }
    // The identity point: on the curve, but of small order.
    std::array<std::uint8_t, 32> identity{};
    identity[0] = 1;
    for (const std::string& address :
         {std::string(), good.substr(0, 51), good + "y", 'Y' + good.substr(1), z32::encode(off_curve),
          z32::encode(identity)}) {
        auto r = delegation::seal_to(address, to_bytes("x"), k_aad);
        ASSERT_FALSE(r) << address;
        EXPECT_EQ(r.error().message(), "bad address or key") << address;
    }
}

}  // namespace
}  // namespace tarnwick::hail::seal_test
