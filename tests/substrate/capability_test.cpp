/*
 * Checks key derivation, sealing, text forms of keys and error texts, each test building its own
 * inputs so they can run in any order. Derivation runs from a fixed seed, so its outputs can be
 * pinned as literal bytes. Sealing and fragments use freshly generated keys, so those tests rest
 * on round trips and refusals instead. The last test follows errors of the lower layers up through
 * RecordError into the general Error.
 */
#include <gtest/gtest.h>

#include <set>

#include "substrate/capability.hpp"
#include "substrate/record_error.hpp"
#include "util/encoding.hpp"

namespace tarnwick::hail::capability_test {
namespace {

// Dereferences the decoded value unchecked, so pass only well-formed hex literals.
Bytes hex(std::string_view text) { return *hex_decode(text); }

// Bytes 0, 1, 2 up to 31: the pinned outputs below hold for this seed alone, so changing it
// invalidates them.
Seed counting_seed() {
    std::array<std::uint8_t, 32> b{};
    for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
    return Seed(b);
}

Bytes secret_of(const SigningKey& key) { return Bytes(key.secret().data(), key.secret().data() + 32); }
Bytes bytes_of(const CapabilityKey& key) { return Bytes(key.bytes().data(), key.bytes().data() + 32); }

// Expected outputs computed independently with RFC 5869 over HMAC-SHA512.
TEST(Seed, DerivesKeysWithTheSeedSalt) {
    // The literals fix salt and labels together: a change to either would give the same seed
    // different keys and addresses.
    const Seed seed = counting_seed();
    EXPECT_EQ(secret_of(seed.user_key()), hex("de52b286f84e95fc3f5fc85564fb8a17c5af75e9787d8bbc33a726551c919653"));
    EXPECT_EQ(secret_of(seed.frame_key(7)), hex("84a0275f510eb28a59e83a26d3df2dbbbbd3799daf63a394e31f916985344f05"));
    // A frame's label is "frame/" and its number in decimal, with 0 treated like any other.
    EXPECT_EQ(secret_of(seed.frame_key(7)), secret_of(seed.derive_key("frame/7")));
    EXPECT_EQ(secret_of(seed.frame_key(0)), secret_of(seed.derive_key("frame/0")));
    // A set drops duplicates, so one user address and five frame addresses reach 6 only if no two
    // collide.
    std::set<std::string> addresses{seed.user_key().address()};
    for (std::uint64_t i = 0; i < 5; ++i) addresses.insert(seed.frame_key(i).address());
    EXPECT_EQ(addresses.size(), 6u);
    EXPECT_NE(Seed::generate().user_key().address(), seed.user_key().address());
}

TEST(CapabilityKey, ChildAndPublishedKeys) {
    const Seed seed = counting_seed();
    // The parent takes the counting seed's raw bytes as its key, which makes the derived child
    // reproducible.
    const CapabilityKey parent(seed.bytes().view());
    EXPECT_EQ(bytes_of(parent.derived("session/abc")),
              hex("943428a025275c096531500c4a35adcd7da54e37394464b6cf4bca369616667b"));
    EXPECT_FALSE(parent.derived("session/abc") == parent.derived("session/abd"));
    EXPECT_EQ(bytes_of(CapabilityKey::published("abc")),
              hex("8410fa4ceaf16b69ecd047654d4e870c7343dac38d5eb35d5c1e563a8e51eb9d"));
    EXPECT_TRUE(CapabilityKey::published("abc") == CapabilityKey::published("abc"));
    // Published names are case-sensitive: no folding happens before derivation.
    EXPECT_FALSE(CapabilityKey::published("abc") == CapabilityKey::published("ABC"));
}

TEST(CapabilityKey, SealsAndOpens) {
    const CapabilityKey key = CapabilityKey::generate();
    const Bytes aad = to_bytes("address");
    // Sealing adds 28 bytes whatever the length: 0 becomes 28, 17 becomes 45, 1000 becomes 1028.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        Bytes plain(n, 0x5a);
        const auto sealed = key.seal(plain, aad);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(sealed->size(), n + 28);
        const auto opened = key.open(*sealed, aad);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, plain);
    }
    // Sealing the same text twice gives different bytes, so sealed payloads can't be compared to
    // tell whether their contents match.
    EXPECT_NE(*key.seal(to_bytes("same"), aad), *key.seal(to_bytes("same"), aad));
}

TEST(CapabilityKey, OpeningRefusesEveryAlteration) {
    const CapabilityKey key = CapabilityKey::generate();
    const Bytes aad = to_bytes("address");
    const Bytes sealed = *key.seal(to_bytes("hello"), aad);
    // Maps success to "opened", so a payload that is wrongly accepted shows up as a text mismatch
    // and error() is never read from a success.
    auto error_of = [](const CapabilityResult<Bytes>& r) { return r ? std::string("opened") : r.error().message(); };
    const std::string open_failed = "decryption failed (wrong key or tampered payload)";

    // 27 is one byte below the smallest sealed payload, and gets its own error kind rather than
    // the decryption failure.
    EXPECT_EQ(error_of(key.open(ByteView(sealed.data(), 27), aad)), "sealed payload is too short");
    EXPECT_EQ(key.open(ByteView(sealed.data(), 27), aad).error().kind, CapabilityError::Truncated);
    // The associated data differs in one letter's case. It fails with the same text as a wrong
    // key, so a caller can't tell the causes apart.
    EXPECT_EQ(error_of(key.open(sealed, to_bytes("addresS"))), open_failed);
    EXPECT_EQ(error_of(CapabilityKey::generate().open(sealed, aad)), open_failed);
    // "hello" seals to 33 bytes, and one bit is flipped in each in turn, so no position goes
    // unchecked.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes altered = sealed;
        altered[i] ^= 0x01;
        EXPECT_EQ(error_of(key.open(altered, aad)), open_failed) << "byte " << i;
    }
    // The empty plaintext's 28 bytes open to nothing.
    const Bytes empty = *key.seal({}, aad);
    EXPECT_EQ(key.open(empty, aad), Bytes{});
}

TEST(CapabilityKey, Fragments) {
    const CapabilityKey key = CapabilityKey::generate();
    const std::string fragment = key.to_fragment();
    // 42 characters of 6 bits carry 252 of the key's 256 bits, so a 43rd is needed; no "=" padding
    // follows.
    EXPECT_EQ(fragment.size(), 43u);
    EXPECT_EQ(fragment.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    ASSERT_TRUE(CapabilityKey::from_fragment(fragment).has_value());
    EXPECT_TRUE(*CapabilityKey::from_fragment(fragment) == key);

    // 43 characters hold 258 bits: the last character's two low bits are
    // leftovers, so "B" (000001) after 42 "A"s is refused and "E" (000100) is not.
    const std::string refused[] = {
        fragment + "=", fragment.substr(0, 42), fragment + "A", '#' + fragment.substr(1), "#" + fragment,
        std::string(42, 'A') + "B", std::string(42, 'A') + "+", std::string(42, 'A') + "/", "",
    };
    for (const auto& text : refused) {
        const auto r = CapabilityKey::from_fragment(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), "fragment is not valid base64url or not 32 bytes");
        EXPECT_STREQ(r.error().name(), "BadFragment");
    }
    // The last four bits used are 0001, so this reads as 31 zero bytes and a final 1.
    EXPECT_TRUE(CapabilityKey::from_fragment(std::string(42, 'A') + "E").has_value());
}

TEST(CapabilityKey, PairFragments) {
    const CapabilityKey a = CapabilityKey::generate();
    const CapabilityKey b = CapabilityKey::generate();
    // Two equal keys collapse to one 43-character fragment, which reads back as the same key in
    // both places.
    const std::string single = CapabilityKey::pair_fragment(a, a);
    EXPECT_EQ(single, a.to_fragment());
    auto both = CapabilityKey::pair_from_fragment(single);
    ASSERT_TRUE(both.has_value());
    EXPECT_TRUE(both->first == a && both->second == a);

    const std::string pair = CapabilityKey::pair_fragment(a, b);
    // The dot is outside the fragment alphabet, so it can only be the separator: 43 + 1 + 43
    // characters.
    EXPECT_EQ(pair, a.to_fragment() + '.' + b.to_fragment());
    auto read = CapabilityKey::pair_from_fragment(pair);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->first == a && read->second == b);

    // Once a dot is present, exactly two valid halves are required; an empty half does not fall
    // back to the single-key form.
    const std::string refused[] = {a.to_fragment() + ".", '.' + b.to_fragment(), pair + "." + a.to_fragment(),
                                   a.to_fragment() + ".x"};
    for (const auto& text : refused)
        EXPECT_EQ(CapabilityKey::pair_from_fragment(text).error().kind, CapabilityError::BadFragment) << text;
}

// Errors of the DNS, packet and capability layers convert to RecordError and keep their wording,
// including details such as the 1001 bytes.
TEST(RecordError, CarriesTheTextsOfEveryLayer) {
    struct Case {
        RecordError error;
        const char* text;
    } cases[] = {
        {RecordError::Sealed, "record is sealed; a capability is required to open it"},
        {RecordError::NotSealed, "record is not sealed but a capability was supplied"},
        {RecordError::NoHailRecord, "no _hail record under this address"},
        {RecordError::bad_version(2), "unsupported record format version 2"},
        {RecordError::bad_field("v"), "malformed field: v"},
        {RecordError::too_long("name"), "name is past the record's cap"},
        {DnsError{DnsError::TooLong}, "message exceeds 4096 bytes"},
        {DnsError{DnsError::BadPointer}, "compression pointer loop or forward reference"},
        {PacketError{PacketError::TooLarge, 1001}, "v exceeds the BEP-44 1000-byte limit (1001 bytes)"},
        {PacketError{PacketError::Truncated}, "packet shorter than sig+seq header"},
        {CapabilityError{CapabilityError::SealFailed}, "encryption failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        // Converting on to Error must leave the text unchanged too.
        EXPECT_EQ(Error(c.error).message, c.text);
    }
}

}  // namespace
}  // namespace tarnwick::hail::capability_test
