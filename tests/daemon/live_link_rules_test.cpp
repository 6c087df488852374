// The pure parts of live links: the open request's word, a shared link's
// fragment and its match against what a space publishes, the path
// encoding, the word comparison, hostile visitor messages, and the listing.

#include <gtest/gtest.h>

#include "daemon/live_link_rules.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::livelink::live_link_rules_test {
namespace {

TEST(LiveLinkRules, TheWordIsTrimmedAndHeldToItsCharacters) {
    // Thirty-two characters in 64 bytes: it fits only if the length is counted in characters. One
    // more letter makes 33 and must be refused.
    const std::string multibyte32 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += "\xC3\xA9";  // é, two bytes each
        return s;
    }();
    struct Case {
        std::string body;
        std::string word;
        bool fits;
    };
    // Reading and judging are separate steps. read_open trims the word but returns one of 2 or 33
    // characters unchanged, and word_fits then holds it to 3 to 32. A body that isn't an object,
    // or a word that isn't a string, reads as the empty word, which never fits.
    const Case cases[] = {
        {R"({"url":"#a","word":"ab"})", "ab", false},
        {R"({"url":"#a","word":"abc"})", "abc", true},
        {R"({"url":"#a","word":" abc "})", "abc", true},
        {R"({"word":")" + std::string(32, 'x') + R"("})", std::string(32, 'x'), true},
        {R"({"word":")" + std::string(33, 'x') + R"("})", std::string(33, 'x'), false},
        {R"({"word":")" + multibyte32 + R"("})", multibyte32, true},
        {R"({"word":")" + multibyte32 + R"(e"})", multibyte32 + "e", false},
        {R"({"word":3})", "", false},
        {"not json", "", false},
        {R"(["abc"])", "", false},
    };
    for (const auto& c : cases) {
        const OpenAsk asked = read_open(c.body);
        EXPECT_EQ(asked.word, c.word) << c.body;
        EXPECT_EQ(word_fits(asked.word), c.fits) << c.body;
    }
    EXPECT_EQ(read_open(R"({"url":"#a:k/p","word":"abc"})").url, "#a:k/p");
    EXPECT_EQ(read_open(R"({"url":7,"word":"abc"})").url, "");
}

// Lower-casing has to reach beyond ASCII, so É equals é. Trimming covers tabs as well as spaces
// but only at the ends: "a bc" keeps its inner space and differs from "abc".
TEST(LiveLinkRules, SameWordTrimsAndLowerCasesBothSides) {
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"Abc ", "abc", true},
        {"  ABC", " abc\t", true},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été and éTÉ
        {"abc", "abd", false},
        {"a bc", "abc", false},
        {"", "abc", false},
    };
    for (const auto& [a, b, same] : cases) EXPECT_EQ(same_word(a, b), same) << a << " / " << b;
}

// Encoding works byte by byte, so é becomes %C3%A9. Slashes separate segments and stay as they
// are, and empty segments survive: "a//b/" comes back unchanged.
TEST(LiveLinkRules, EachSegmentIsEncodedWithUpperCaseHex) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"docs/a b.txt", "docs/a%20b.txt"},
        {"A-Z_a.z~09", "A-Z_a.z~09"},
        {"a//b/", "a//b/"},
        {"\xC3\xA9?#%", "%C3%A9%3F%23%25"},
        {"", ""},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(encode_path(path), want) << path;
}

TEST(LiveLinkRules, AFragmentIsReadAsTheLinkNamesIt) {
    struct Case {
        std::string_view link;
        LinkAsked want;
    };
    // The fragment starts after the last '#', and the key after the first colon, so "k:j" is a
    // key. In "#addr:key+c/d" the code between the plus and the slash is dropped, leaving path
    // "d". Extra leading slashes and a query are dropped too, while "p=" sets the flag and puts
    // the rest in the address.
    const Case cases[] = {
        {"https://stage.example/x#addr:key/docs/a%20b.txt", {false, "addr", "key", "docs/a b.txt"}},
        {"#addr", {false, "addr", "", ""}},
        {"addr:key+code", {false, "addr", "key", ""}},
        {"#addr:key+c/d", {false, "addr", "key", "d"}},
        {"#addr://docs?x=1", {false, "addr", "", "docs"}},
        {"#a#b:k", {false, "b", "k", ""}},
        {"#p=abc", {true, "abc", "", ""}},
        {"#addr:k:j/p", {false, "addr", "k:j", "p"}},
    };
    for (const auto& c : cases) {
        const auto read = read_fragment(fragment_of(c.link));
        ASSERT_TRUE(read) << c.link;
        EXPECT_EQ(*read, c.want) << c.link;
    }
    // "zz" isn't a pair of hex digits, so the path can't be decoded; the reader refuses it with a
    // status instead of passing the raw text on.
    const auto bad = read_fragment("addr/%zz");
    ASSERT_FALSE(bad);
    EXPECT_EQ(status_of(bad.error()), 400);
    EXPECT_EQ(bad.error().message, "That link's path can't be read.");
}

TEST(LiveLinkRules, APublishedThingMatchesByAddressKeyAndPath) {
    // Two entries share a key and one name begins with the other, which tests where a name ends.
    // The two "members" entries have keys, to show that knowing the key is not enough for that
    // reach.
    const json links = json::parse(R"({
        "files/doc": {"address": "sp", "reach": "link", "key": "k1"},
        "files/docs": {"address": "sp", "reach": "link", "key": "k1"},
        "files/open.txt": {"address": "sp", "reach": "open"},
        "files/secret": {"address": "sp", "reach": "members", "key": "k2"},
        "frames/f": {"address": "seat", "reach": "link", "key": "fk"},
        "frames/m": {"address": "seatm", "reach": "members", "key": "mk"}
    })");
    struct Case {
        LinkAsked link;
        std::optional<std::string> want;
    };
    // A path matches an entry when it is equal to it or goes on with a slash, so "docs/a b.txt" is
    // found under "docs" and "docsx/a" is not. The key must be that of the same entry: "k2" exists
    // but doesn't open "docs". A frame matches only with an empty path. The result is the link
    // rebuilt with its path encoded again.
    const Case cases[] = {
        {{false, "sp", "k1", "docs/a b.txt"}, "#sp:k1/docs/a%20b.txt"},
        {{false, "sp", "k1", "docs"}, "#sp:k1/docs"},
        {{false, "sp", "k1", "doc"}, "#sp:k1/doc"},
        {{false, "sp", "k1", "docsx/a"}, std::nullopt},
        {{false, "sp", "k2", "docs/a"}, std::nullopt},
        {{false, "sp", "", "open.txt"}, "#sp/open.txt"},
        {{false, "sp", "", "open.txt/more"}, "#sp/open.txt/more"},
        {{false, "sp", "k2", "secret"}, std::nullopt},
        {{false, "seat", "fk", ""}, "#seat:fk"},
        {{false, "seat", "fk", "index.html"}, std::nullopt},
        {{false, "seatm", "mk", ""}, std::nullopt},
        {{false, "other", "k1", "docs"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(published_match(links, c.link), c.want) << c.link.address << ":" << c.link.key << "/" << c.link.path;
    // The whole tree matches any path under the key it publishes with.
    const json tree = json::parse(R"({"files/": {"address": "sp", "reach": "link", "key": "t"}})");
    EXPECT_EQ(published_match(tree, {false, "sp", "t", "any/where"}), "#sp:t/any/where");
    EXPECT_EQ(published_match(json::array(), {false, "sp", "t", ""}), std::nullopt);
}

TEST(LiveLinkRules, HostileVisitorMessagesAreUnusable) {
    const std::string pk = base64url_encode(Bytes(32, 7));
    const std::string box = base64url_encode(Bytes(40, 1));
    // The key must be 32 bytes and both fields unpadded base64url. Lengths 31 and 33 sit either
    // side of the bound, and bytes of 0xfb encode to '+' and '/' in the ordinary alphabet, which
    // the URL one doesn't have.
    const std::string bodies[] = {
        "not json",
        "[]",
        "null",
        R"({"pk":")" + pk + R"("})",
        R"({"box":")" + box + R"("})",
        R"({"pk":")" + pk + R"(=","box":")" + box + R"("})",      // padded key
        R"({"pk":")" + pk + R"(","box":")" + box + R"(=="})",     // padded box (40 bytes pad to 2)
        R"({"pk":")" + base64url_encode(Bytes(31, 7)) + R"(","box":")" + box + R"("})",
        R"({"pk":")" + base64url_encode(Bytes(33, 7)) + R"(","box":")" + box + R"("})",
        R"({"pk":")" + base64_encode(Bytes(32, 0xfb)) + R"(","box":")" + box + R"("})",  // not the URL alphabet
        R"({"pk":32,"box":")" + box + R"("})",
        R"({"pk":")" + pk + R"(","box":["x"]})",
    };
    for (const auto& body : bodies)
        EXPECT_TRUE(std::holds_alternative<Unusable>(read_visitor(body))) << body;
    // The presence of "hello" decides, not its value, so null counts. It also wins over a "pk"
    // beside it that would be unusable by itself.
    EXPECT_TRUE(std::holds_alternative<Hello>(read_visitor(R"({"hello":null})")));
    EXPECT_TRUE(std::holds_alternative<Hello>(read_visitor(R"({"hello":1,"pk":"x"})")));
    const auto tried = read_visitor(R"({"pk":")" + pk + R"(","box":")" + box + R"("})");
    ASSERT_TRUE(std::holds_alternative<Try>(tried));
    EXPECT_EQ(std::get<Try>(tried).pk[31], 7);
    EXPECT_EQ(std::get<Try>(tried).box, Bytes(40, 1));

    // Text that isn't JSON, a word of the wrong type and a missing word all give the empty string,
    // so the caller has one case to handle instead of an error.
    const std::pair<std::string_view, std::string_view> words[] = {
        {R"({"word":"abc"})", "abc"}, {R"({"word":1})", ""}, {"abc", ""}, {R"({"w":"abc"})", ""}, {"", ""}};
    for (const auto& [plain, want] : words) EXPECT_EQ(word_in(plain), want) << plain;
}

TEST(LiveLinkRules, TheListingShowsACodeOnlyOnABuiltInReflector) {
    Listing link{"00112233aabbccdd", "7K3Q", "m2.reflector.tarnwick.net", "https://x/#a", 2};
    const auto shown = listed(link);
    // The code is the digit of the reflector's token followed by the handle: "m2" and "7K3Q" give
    // "27K3Q".
    EXPECT_EQ(shown["code"], "27K3Q");
    EXPECT_EQ(shown["given"], 2);
    link.reflector = "reflector.example.org";
    EXPECT_EQ(listed(link).dump(), R"({"code":null,"given":2,"handle":"7K3Q","id":"00112233aabbccdd",)"
                                   R"("reflector":"reflector.example.org","url":"https://x/#a"})");
    // The whole reflector string must match, so the same host with a port added has no code to
    // show, just like a foreign host.
    link.reflector = "m2.reflector.tarnwick.net:7473";
    EXPECT_TRUE(listed(link)["code"].is_null());
    EXPECT_EQ(reflector_token("m4.reflector.tarnwick.net"), "m4");
    EXPECT_EQ(reflector_token(""), std::nullopt);
}

TEST(LiveLinkRules, RefusalsKeepTheirStatus) {
    // The status has to survive the trip through the error that refuse() builds, since status_of
    // reads it back from there.
    for (const std::uint16_t status : {std::uint16_t{400}, std::uint16_t{403}, std::uint16_t{404}, std::uint16_t{503}})
        EXPECT_EQ(status_of(refuse(status, "x")), status);
}

}  // namespace
}  // namespace tarnwick::daemon::livelink::live_link_rules_test
