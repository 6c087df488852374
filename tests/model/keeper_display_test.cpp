/*
 * Checks how a person's display (name, location, about text, avatar and face) is read from JSON,
 * written back and cleaned. The deserialize tests accept sparse objects and positional arrays but
 * refuse wrong types. The `checked` tests trim and cut plain texts, yet refuse a bad face or
 * avatar with an exact message. `avatar_bytes` is then tried alone on encoding, picture type and
 * size. Each picture is built in memory, so no test needs a file.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/keeper_display.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::keeper::keeper_display_test {
namespace {

// A JPEG-looking picture of `size` bytes, as an avatar text.
std::string jpeg_avatar(std::size_t size) {
    // `size` must be at least 3, because the three marker bytes are written without a bounds
    // check. The 0x42 filler plays no part in the outcome: what the tests vary is the length and
    // the first bytes.
    Bytes bytes(size, 0x42);
    bytes[0] = 0xFF;
    bytes[1] = 0xD8;
    bytes[2] = 0xFF;
    return base64url_encode(bytes);
}

TEST(Display, ReadsAndWritesOnlyWhatIsSet) {
    auto empty = Display::deserialize("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Display{});
    EXPECT_TRUE(empty->face.is_unset());
    EXPECT_EQ(to_compact(empty->serialize()), "{}");

    Display named;
    named.name = "Ann";
    EXPECT_EQ(to_compact(named.serialize()), R"({"name":"Ann"})");

    // An empty face object counts as no face, and the unknown key "extra" is ignored, so both are
    // gone when the display is written again.
    auto unset_face = Display::deserialize(R"({"face": {}, "extra": [1]})");
    ASSERT_TRUE(unset_face) << unset_face.error().message;
    EXPECT_TRUE(unset_face->face.is_unset());
    EXPECT_EQ(to_compact(unset_face->serialize()), "{}");

    const Display full{"Ann", "Here", "About", jpeg_avatar(4), hail::Face{"A", 10, 3, 1}};
    EXPECT_EQ(to_compact(full.serialize()),
              R"({"name":"Ann","location":"Here","about":"About","avatar":")" + full.avatar +
                  R"(","face":{"text":"A","hue":10,"seed":3,"style":1}})");
    // The middle display has nothing set but a face seed of 1. It must survive the round trip, so
    // a face counts as set even when its text is empty.
    for (Display d : {full, Display{"", "", "", "", hail::Face{"", 0, 1, 0}}, Display{"", "L", "", "", {}}}) {
        auto back = Display::deserialize(to_compact(d.serialize()));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, d);
    }
    // An array is read by position, and fields past its end keep their defaults: two items fill
    // the name and location. Six items are one too many and are refused in the next test.
    EXPECT_EQ(Display::deserialize(R"(["Ann", "Here"])"), (Display{"Ann", "Here", "", "", {}}));
}

TEST(Display, RefusesWrongShapesAndTypes) {
    // A repeated key is refused rather than letting the last one win, and null does not stand for
    // an absent field.
    for (const char* bad : {R"({"name": "a", "name": "b"})", R"({"name": null})", R"({"about": 1})",
                            R"({"face": null})", R"({"face": {"hue": -1}})", R"({"face": "AB"})",
                            R"(["a", "b", "c", "d", {}, 6])", R"(null)", R"("Ann")"})
        EXPECT_FALSE(Display::deserialize(bad)) << bad;
}

TEST(Display, CheckedTrimsAndCutsTextsByCharacters) {
    const std::string e_acute = "\xc3\xa9";
    std::string long_about;
    // Each character takes two bytes, so 601 of them make 1202 bytes. The result keeps 1200 bytes,
    // which is 600 characters; a cut counted in bytes could split one in half.
    for (int i = 0; i < 601; ++i) long_about += e_acute;
    Display d;
    // Trimming has to come before cutting. Cutting these 74 characters to 64 first would leave two
    // blanks and 62 letters, not the 64 letters expected.
    d.name = "  " + std::string(70, 'n') + "  ";
    // The leading bytes are the ideographic space U+3000, so trimming covers more than ASCII
    // blanks. The 96 letters left fit and are kept whole.
    d.location = "\xe3\x80\x80" + std::string(96, 'l') + " ";
    d.about = long_about;
    d.face.text = "  \xf0\x9f\x98\x80 ";
    d.avatar = " " + jpeg_avatar(10) + "\n";
    auto c = Display::checked(d);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->name, std::string(64, 'n'));
    EXPECT_EQ(c->location, std::string(96, 'l'));
    EXPECT_EQ(c->about, long_about.substr(0, 1200));
    EXPECT_EQ(c->face.text, "\xf0\x9f\x98\x80");
    EXPECT_EQ(c->avatar, jpeg_avatar(10));

    Display blanks;
    blanks.name = " \t ";
    blanks.face.text = "   ";
    auto b = Display::checked(blanks);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->name, "");
    EXPECT_EQ(b->face.text, "");
}

TEST(Display, CheckedFaceCountsGraphemesAndBytes) {
    struct Case {
        const char* what;
        std::string text;
        std::uint16_t hue;
        bool passes;
    };
    // Three 4-byte people held together by two 3-byte joiners read as one character, so counting
    // code points would give five and refuse it.
    const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // 18 bytes
    const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";
    const std::string thumbs = "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";
    const std::string two_families = family + family;  // two clusters, 36 bytes
    // A face text must pass two limits: at most two grapheme clusters, and a byte limit that lets
    // 26 bytes through but not 36. Breaking either gives the same message. The hue is checked even
    // when the text is empty.
    const Case cases[] = {
        {"two letters", "AB", 0, true},
        {"three letters", "ABC", 0, false},
        {"a family", family, 0, true},
        {"a flag and a letter", flag + "x", 0, true},
        {"thumbs with skin tone twice", thumbs + thumbs, 0, true},
        {"two families: two clusters but 36 bytes", two_families, 0, false},
        {"a family and a flag: 26 bytes", family + flag, 0, true},
        {"hue 359", "A", 359, true},
        {"hue 360", "A", 360, false},
        {"hue 360 without text", "", 360, false},
    };
    for (const auto& c : cases) {
        Display d;
        d.face.text = c.text;
        d.face.hue = c.hue;
        auto checked = Display::checked(d);
        EXPECT_EQ(checked.has_value(), c.passes) << c.what;
        if (!checked) {
            // Each refused case breaks just one rule, so the hue alone tells which message to
            // expect.
            const char* expected = c.hue > 359 ? "a hue is 0 to 359" : "a face is at most two characters";
            EXPECT_EQ(checked.error().message, expected) << c.what;
        }
    }
}

TEST(Display, AvatarBytesDecodeCheckAndCap) {
    const std::string png = base64url_encode(to_bytes("\x89PNG\r\n\x1a\n"));
    struct Case {
        std::string avatar;
        const char* refusal;  // nullptr: accepted
    };
    // The limit is 48 * 1024 = 49152 bytes, and that size still passes. The message rounds down to
    // whole KB: 60000 / 1024 is 58.6 and shows as 58, and one byte over the limit shows as 48. Six
    // characters hold 36 bits, four bytes and four spare bits, which must be zero: a final "A"
    // passes and a final "B" does not.
    const Case cases[] = {
        {jpeg_avatar(49'152), nullptr},
        {jpeg_avatar(3), nullptr},
        {jpeg_avatar(49'153), "that picture is 48 KB; the limit is 48 KB"},
        {jpeg_avatar(60'000), "that picture is 58 KB; the limit is 48 KB"},
        {jpeg_avatar(6) + "=", "the avatar is not base64url"},
        {"_9j_4A+Q", "the avatar is not base64url"},
        {"_9j_4A/Q", "the avatar is not base64url"},
        {"_9j_4B", "the avatar is not base64url"},  // bits left over that are not zero
        {"_9j_4", "the avatar is not base64url"},   // a length no encoding has
        {"_9j_4A", nullptr},                        // FF D8 FF E0
        {png, "the avatar is not a JPEG"},
        {base64url_encode(to_bytes("\xff\xd8")), "the avatar is not a JPEG"},
        {"", "the avatar is not a JPEG"},
    };
    for (const auto& c : cases) {
        auto bytes = Display::avatar_bytes(c.avatar);
        if (c.refusal) {
            ASSERT_FALSE(bytes) << c.avatar.substr(0, 20);
            EXPECT_EQ(bytes.error().message, c.refusal);
        } else {
            ASSERT_TRUE(bytes) << bytes.error().message;
            // Encoding the bytes again must give the same text, so an accepted avatar has one
            // spelling.
            EXPECT_EQ(base64url_encode(*bytes), c.avatar);
        }
    }
}

TEST(Display, CheckedRunsInOrderAndLeavesEmptyAvatarsAlone) {
    Display face_first;
    // Both fields are bad here, and the message shows that the face is judged before the avatar.
    face_first.face.text = "abc";
    face_first.avatar = "not base64!";
    EXPECT_EQ(Display::checked(face_first).error().message, "a face is at most two characters");

    Display bad_avatar;
    // The blanks are trimmed before decoding; otherwise the error would be about base64url and not
    // about the picture type.
    bad_avatar.avatar = " " + base64url_encode(to_bytes("GIF89a")) + " ";
    EXPECT_EQ(Display::checked(bad_avatar).error().message, "the avatar is not a JPEG");

    Display blank_avatar;
    // An avatar that is empty after trimming means no picture and skips the decoding, although
    // `avatar_bytes` itself refuses an empty text.
    blank_avatar.avatar = "  ";
    auto checked = Display::checked(blank_avatar);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->avatar, "");
}

}  // namespace
}  // namespace tarnwick::keeper::keeper_display_test
