/*
 * Checks the hex, Base64, Base64url and decimal conversions against fixed inputs. Encoders are
 * compared with exact text; decoders with exact bytes or numbers, or with an empty optional where
 * the text must be refused. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "util/encoding.hpp"

namespace tarnwick::encoding_test {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    EXPECT_EQ(hex_encode(to_bytes("\x01\xab\xff")), "01abff");
    EXPECT_EQ(hex_decode("ABcd"), (Bytes{0xab, 0xcd}));
    // Empty text is valid and gives zero bytes; an empty optional would not compare equal here.
    EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, RefusesMalformedText) {
    // "abc" and "a" have an odd number of digits; the others have an even length but hold a
    // character that is no hex digit, so a "0x" prefix is not skipped.
    for (const char* bad : {"abc", "0g", "  ", "0x00", "a"}) EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
}

// RFC 4648 section 10 vectors, in both alphabets.
struct B64Case {
    const char* plain;
    const char* padded;
    const char* url;
};

TEST(Base64, Rfc4648Vectors) {
    const B64Case cases[] = {
        {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.padded);
        EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
        EXPECT_EQ(base64_decode(c.padded), to_bytes(c.plain)) << c.padded;
        EXPECT_EQ(base64url_decode(c.url), to_bytes(c.plain)) << c.url;
    }
}

TEST(Base64, AlphabetsDiffer) {
    // In groups of six bits these 24 bits are 62, 63, 62, 63, the two values whose characters
    // differ between the alphabets.
    const Bytes bytes{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_FALSE(base64url_decode("+/+/").has_value());
    EXPECT_FALSE(base64_decode("-_-_").has_value());
}

TEST(Base64Url, StrictRefusals) {
    const char* refused[] = {
        "Zg==",  // padding
        "Zm8=",  // padding
        "Zh",    // leftover bits not zero ("f" is Zg)
        "Zm9",   // leftover bits not zero ("fo" is Zm8)
        "Z",     // impossible length
        "Zm 9v", // stray space
        "Zm9v\n",
        "Zm9v.",
    };
    for (const char* text : refused) EXPECT_FALSE(base64url_decode(text).has_value()) << text;
}

TEST(Base64, StandardRefusals) {
    // The standard form needs its exact padding, at the end only: "Zg" lacks it, and "Zg==Zg=="
    // has it in the middle.
    for (const char* text : {"Zg", "Zg=", "Z===", "Zh==", "Zg==Zg==", "Zm9v\n"})
        EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

TEST(Decimal, DigitsUpToTheLargestValueAndNothingElse) {
    EXPECT_EQ(decimal_u64("0"), 0u);
    EXPECT_EQ(decimal_u64("007"), 7u);
    EXPECT_EQ(decimal_u64("18446744073709551615"), UINT64_MAX);
    // The second text is one past the largest value and must not wrap to 0. The last is a digit
    // one outside ASCII.
    for (const char* text : {"", "18446744073709551616", "99999999999999999999", "+1", "-1", " 1", "1 ", "1a", "١"})
        EXPECT_FALSE(decimal_u64(text).has_value()) << text;
}

}  // namespace
}  // namespace tarnwick::encoding_test
