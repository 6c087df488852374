/*
 * Checks the short code built from a token and a handle, and the key that two sides of a live
 * session derive. The code tests run a table through the folding of handles and the limits on the
 * token's number. The key tests derive from both ends with fresh pairs, then repeat the derivation
 * with plain library calls.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "substrate/crypto.hpp"
#include "substrate/live.hpp"
#include "util/encoding.hpp"

namespace tarnwick::hail::live_test {
namespace {

// The code is the token's number followed by the folded handle: " ab1o " is trimmed and folded to
// AB10, so m1 gives 1AB10. Numbers 1 to 99 pass, and two-digit ones gain a leading 0, as in
// 012X7K. 4294967297 is 2^32 + 1 and must be refused, not wrapped round to 1.
TEST(LiveCode, Making) {
    struct Case {
        const char* token;
        const char* handle;
        std::optional<std::string> code;
    } cases[] = {
        {"m1", " ab1o ", "1AB10"},
        {"m12", "x7k", "012X7K"},
        {"m05", "x7k", "5X7K"},
        {"m5", "x7k", "5X7K"},
        {"m+9", "a", "9A"},
        {"m99", "a", "099A"},
        {"m0", "a", std::nullopt},
        {"m100", "a", std::nullopt},
        {"m", "a", std::nullopt},
        {"x1", "a", std::nullopt},
        {"M1", "a", std::nullopt},
        {"m-1", "a", std::nullopt},
        {"m4294967297", "a", std::nullopt},
        {"m1", "abu", std::nullopt},
        {"m1", "a#b", std::nullopt},
        {"m1", "a b", std::nullopt},
        {"m1", "", std::nullopt},
        {"m1", " \t ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(live::live_code(c.token, c.handle), c.code) << c.token << " " << c.handle;
}

// Letters that look like digits become those digits (i and l give 1, o gives 0) and other ASCII
// letters go to upper case. The last input starts with an em space, so trimming covers more than
// ASCII blanks.
TEST(LiveCode, Folding) {
    EXPECT_EQ(live::fold(" il0 "), "110");
    EXPECT_EQ(live::fold("\xc3\xa9t\xc3\xa9"), "\xc3\xa9T\xc3\xa9");  // é stays as it is
    EXPECT_EQ(live::fold("\xe2\x80\x83Lo\n"), "10");
}

TEST(LiveKey, BothSidesAgree) {
    const LiveKey host = LiveKey::generate();
    const LiveKey visitor = LiveKey::generate();
    // Both sides pass the host's public key before the visitor's, whichever side they are; just
    // the first two arguments differ.
    const CapabilityKey at_host = LiveKey::shared(host, visitor.public_key, host.public_key, visitor.public_key);
    const CapabilityKey at_visitor = LiveKey::shared(visitor, host.public_key, host.public_key, visitor.public_key);
    EXPECT_TRUE(at_host == at_visitor);
    // The same shared secret with the two public keys exchanged must give another key, since their
    // order is part of the derivation.
    const CapabilityKey swapped = LiveKey::shared(host, visitor.public_key, visitor.public_key, host.public_key);
    EXPECT_FALSE(at_host == swapped);
    EXPECT_FALSE(at_host == LiveKey::shared(host, LiveKey::generate().public_key, host.public_key, visitor.public_key));
}

TEST(LiveKey, DerivationUsesTheLiveSalt) {
    // Recompute by hand: X25519, then HKDF-SHA512 with "qorn/fume/k3" and
    // the two public keys, host first.
    const LiveKey host = LiveKey::generate();
    const LiveKey visitor = LiveKey::generate();
    std::array<std::uint8_t, 32> shared{};
    // crypto_scalarmult returns nonzero when the result is all zeros, so the status is checked
    // before the secret is used.
    ASSERT_EQ(crypto_scalarmult(shared.data(), host.secret.data(), visitor.public_key.data()), 0);
    Bytes info(host.public_key.begin(), host.public_key.end());
    info.insert(info.end(), visitor.public_key.begin(), visitor.public_key.end());
    std::array<std::uint8_t, 32> expected{};
    ASSERT_TRUE(crypto::hkdf_sha512(as_bytes("qorn/fume/k3"), shared, info, expected));
    const CapabilityKey key = LiveKey::shared(host, visitor.public_key, host.public_key, visitor.public_key);
    EXPECT_EQ(Bytes(key.bytes().data(), key.bytes().data() + 32), Bytes(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace tarnwick::hail::live_test
