/*
 * Tests a short visible mark for a key: one of 64 emoji picked by folding the key's bytes, a
 * space, and the last four characters of its address in upper case. of_key builds the mark from
 * the bytes; of_did does so from a DID and, when no key can be read from it, gives only what tail
 * makes of the text.
 */
#include "model/identity_mark.hpp"

#include <gtest/gtest.h>

#include <set>

#include "substrate/keys.hpp"
#include "util/utf8.hpp"

namespace tarnwick::mark::identity_mark_test {
namespace {

// The fold is an exclusive or: the two 0x5A bytes cancel out, so the result is byte 31 alone. A
// fold that added the bytes would miss the expected emoji.
std::array<std::uint8_t, 32> key_folding_to(std::uint8_t folded) {
    std::array<std::uint8_t, 32> key{};
    key[0] = 0x5A;
    key[1] = 0x5A;
    key[31] = folded;
    return key;
}

TEST(IdentityMark, EmojiTableIsSixtyFourSingleCodePoints) {
    const char32_t expected[64] = {
        0x1F330, 0x2693,  0x1F951, 0x1FA93, 0x1F388, 0x1F3C0, 0x1F6B2, 0x1F426, 0x1F97E, 0x1F35E, 0x1F9E0,
        0x1FAB2, 0x1F98B, 0x1F335, 0x1F382, 0x1F697, 0x1F955, 0x1F431, 0x1F9C0, 0x1F352, 0x1F340, 0x2615,
        0x1F9ED, 0x1F36A, 0x1F42E, 0x1F451, 0x1F3B2, 0x1F436, 0x1F95A, 0x1FAB6, 0x1F525, 0x1F41F, 0x1F3C1,
        0x1F337, 0x1F3C8, 0x1F47B, 0x1F381, 0x1F3B8, 0x1F354, 0x1F528, 0x1F434, 0x1F366, 0x1F9F2, 0x1F3B5,
        0x1F34A, 0x1F3A8, 0x1F43E, 0x1F3B9, 0x1F355, 0x1F331, 0x1F37F, 0x1F430, 0x1F308, 0x1F680, 0x26F5,
        0x1F990, 0x1F455, 0x26FA,  0x1F9B7, 0x1F68A, 0x1F333, 0x1F3C6, 0x2614,  0x1F47D,
    };
    // These places hold code points up to U+FFFF, which take three bytes in UTF-8; the others lie
    // above and take four.
    const std::set<std::size_t> three_bytes = {1, 21, 54, 57, 62};
    for (std::size_t i = 0; i < 64; ++i) {
        const auto decoded = utf8_decode(k_emoji[i]);
        ASSERT_TRUE(decoded) << i;
        ASSERT_EQ(decoded->size(), 1u) << i << ": no variation selector";
        EXPECT_EQ((*decoded)[0], expected[i]) << i;
        EXPECT_EQ(k_emoji[i].size(), three_bytes.contains(i) ? 3u : 4u) << i;
    }
}

TEST(IdentityMark, OfKey) {
    const std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(of_key(zero), "\U0001F330 YYYY");
    // Only the low six bits of the folded byte count.
    for (const std::uint8_t folded : std::initializer_list<std::uint8_t>{0x3F, 0x7F, 0xFF}) EXPECT_TRUE(of_key(key_folding_to(folded)).starts_with("\U0001F47D "));
    // The low six bits of 0x41 are 1, which picks entry 1, while the three values above all give
    // 63, the last entry.
    EXPECT_TRUE(of_key(key_folding_to(0x41)).starts_with("\u2693 "));

    // The key is new on each run, so its emoji is not known beforehand and only the tail is
    // compared.
    const auto key = hail::SigningKey::generate().public_key();
    const std::string address = key.address();
    const std::string mark = of_key(key.bytes());
    std::string tail_upper = address.substr(address.size() - 4);
    for (char& c : tail_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(mark.ends_with(" " + tail_upper)) << mark;
}

TEST(IdentityMark, OfDid) {
    const auto key = hail::SigningKey::generate().public_key();
    const std::string did = "did:dht:" + key.address();
    EXPECT_EQ(of_did(did), of_key(key.bytes()));
    // A device identity, a broken address or another text: its tail alone.
    EXPECT_EQ(of_did(did + "#ab3x"), "AB3X");
    // Losing its first character breaks the address but leaves its last four alone, so the tail is
    // unchanged and only the emoji goes.
    EXPECT_EQ(of_did("did:dht:" + key.address().substr(1)), tail(key.address()));
    EXPECT_EQ(of_did("did:key:zz9w"), "ZZ9W");
    EXPECT_EQ(of_did(""), "");
}

TEST(IdentityMark, TailIsTheLastFourCharactersUpperCased) {
    // The cut comes before the upper-casing. The last four characters of the sharp s word are r,
    // a, ß and e, and ß then grows to SS, so the result has five letters.
    const std::pair<std::string, std::string> cases[] = {
        {"ab", "AB"},
        {"", ""},
        {"xyzabcd", "ABCD"},
        {"stra\u00dfe", "RASSE"},        // ß becomes SS
        {"x\u00e9t\u00e9s", "\u00c9T\u00c9S"},
        {"a\U0001F330bc", "A\U0001F330BC"},  // counted by scalar values
        {"ab\xff", "AB\uFFFD"},           // a byte that is no UTF-8
        {std::string(200, 'q') + "wxyz", "WXYZ"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tail(text), want) << text;
}

}  // namespace
}  // namespace tarnwick::mark::identity_mark_test
