#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace tarnwick {
namespace {

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},                  // é
        {"\xf0\x9f\x98\x80", true},          // U+1F600
        {"\xc2\x80", true},                  // U+0080, the first C1 control: well-formed
        {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
        {"\xc0\xaf", false},                 // overlong "/"
        {"\xe0\x80\xaf", false},             // overlong
        {"\xed\xa0\x80", false},             // a surrogate
        {"\xf4\x90\x80\x80", false},         // beyond U+10FFFF
        {"\xc3", false},                     // cut short
        {"\x80", false},                     // a lone continuation byte
        {"a\xffz", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_valid(c.text), c.valid) << c.text;
        EXPECT_EQ(is_utf8(c.text), c.valid) << c.text;
        EXPECT_EQ(utf8_decode(c.text).has_value(), c.valid) << c.text;
    }
    EXPECT_EQ(utf8_decode("a\xc3\xa9\xf0\x9f\x98\x80"), std::u32string(U"a\u00e9\U0001F600"));
}

TEST(Utf8, EncodeRoundTripsAndReplacesNonScalars) {
    for (char32_t c : {U'\0', U'a', U'\u00e9', U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
        const auto bytes = utf8_encode(c);
        EXPECT_EQ(utf8_decode(bytes), std::u32string(1, c));
    }
    EXPECT_EQ(utf8_encode(0xD800), "\xef\xbf\xbd");
    EXPECT_EQ(utf8_encode(0x110000), "\xef\xbf\xbd");
}

TEST(Utf8, LossyReplacesRunsAndReplaceInvalidReplacesBytes) {
    const std::string fffd = "\xef\xbf\xbd";
    // A cut three-byte sequence is one maximal bad part but two bad bytes.
    const std::string cut = std::string("a") + "\xe2\x82" + "b";
    EXPECT_EQ(utf8_lossy(cut), "a" + fffd + "b");
    EXPECT_EQ(utf8_replace_invalid(cut), "a" + fffd + fffd + "b");
    EXPECT_EQ(utf8_lossy("\xff\xfe"), fffd + fffd);
    EXPECT_EQ(utf8_lossy("ok \xc3\xa9"), "ok \xc3\xa9");
    EXPECT_TRUE(utf8_valid(utf8_lossy("\xc0\xaf\xed\xa0\x80x")));
}

}  // namespace
}  // namespace tarnwick
