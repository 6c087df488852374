/*
 * Checks how a link moves between its plain form, "#address:key/path", and its staged form, where
 * the address becomes the first label of an https host, the path follows it and the key goes into
 * the fragment. stage_link and plain_link do the two directions, and pair_link_parts turns a link
 * plain before splitting off the code. An origin or link that cannot be staged stays in the root
 * form, with the whole plain link behind "/#". The origin comes from stage(), which reads the
 * environment and falls back to a built-in one.
 */
#include "model/pairing_links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../substrate/test_relay.hpp"

namespace tarnwick::pairing::pairing_links_test {
namespace {

// 52 characters, all from the z32 alphabet; the cases below change a character or the length to
// make it invalid.
const std::string k_addr = "967h543azsiwu1toxqpcmkje8gfrdnbyybndrfg8ejkmcpqxot1u";
const std::string k_code = "0123456789abcdef0123456789abcdef";

TEST(PairingLinks, AddressIsExactly52LowerZ32) {
    EXPECT_TRUE(is_address(k_addr));
    EXPECT_FALSE(is_address(k_addr.substr(1)));
    EXPECT_FALSE(is_address(k_addr + "y"));
    std::string upper = k_addr;
    // The lowercase h in this place is valid, so the letter case alone causes the refusal.
    upper[3] = 'H';
    EXPECT_FALSE(is_address(upper));
    std::string outside = k_addr;
    outside[0] = 'l';  // not in the alphabet
    EXPECT_FALSE(is_address(outside));
    std::string digit = k_addr;
    digit[0] = '2';
    EXPECT_FALSE(is_address(digit));
}

TEST(PairingLinks, StageLinkEveryForm) {
    struct Case {
        std::string origin;
        std::string link;
        std::string staged;
    };
    std::string upper = k_addr;
    upper[5] = 'A';
    // In the first case go.example.org shrinks to the zone example.org, the text between ":" and
    // the first "/" becomes the fragment, and the rest becomes the path. Slashes at the end of the
    // origin, a second "#" and a doubled slash before the path are dropped. An empty origin leaves
    // a link that starts with "/#".
    const std::vector<Case> cases = {
        // The address, a key and a path; the zone is the last two labels.
        {"https://go.example.org", "#" + k_addr + ":KEY-_1/a/b", "https://" + k_addr + ".example.org/a/b#KEY-_1"},
        {"https://example.org///", "##" + k_addr, "https://" + k_addr + ".example.org/"},
        {"https://example.org", k_addr + "//x", "https://" + k_addr + ".example.org/x"},
        {"https://example.org", k_addr + ":k", "https://" + k_addr + ".example.org/#k"},
        // A port or a path of the origin is no part of the host.
        {"https://a.example.org:8443/p", "#" + k_addr + "/f", "https://" + k_addr + ".example.org/f"},
        // A pairing text without "/?back=": the key part carries "+" and the code.
        {"https://example.org", "#" + k_addr + ":cap+" + k_code, "https://" + k_addr + ".example.org/#cap+" + k_code},
        // Root form: a "?" after the first "/".
        {"https://example.org", "#" + k_addr + ":cap+" + k_code + "/?back=4100",
         "https://example.org/#" + k_addr + ":cap+" + k_code + "/?back=4100"},
        // Root form: origins that cannot carry an address as a host.
        {"http://example.org", "#" + k_addr, "http://example.org/#" + k_addr},
        {"https://localhost", "#" + k_addr, "https://localhost/#" + k_addr},
        {"https://localhost:8080", "#" + k_addr, "https://localhost:8080/#" + k_addr},
        {"https://127.0.0.1:8443", "#" + k_addr, "https://127.0.0.1:8443/#" + k_addr},
        {"https://example", "#" + k_addr, "https://example/#" + k_addr},
        {"", "#" + k_addr, "/#" + k_addr},
        // Root form: no address.
        {"https://example.org", "#" + upper, "https://example.org/#" + upper},
        {"https://example.org", "#" + k_addr.substr(1), "https://example.org/#" + k_addr.substr(1)},
        {"https://example.org", "#" + k_addr + "y", "https://example.org/#" + k_addr + "y"},
        {"https://example.org", "", "https://example.org/#"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stage_link(c.origin, c.link), c.staged) << c.origin << " " << c.link;
    }
}

TEST(PairingLinks, PlainLinkEveryForm) {
    struct Case {
        std::string link;
        std::string plain;
    };
    // The first staged case shows the whole way back: the query is dropped, and the fragment moves
    // in front of the path as the key. A bare "/" leaves no path. The scheme may be http or https
    // in lowercase, and the address needs a zone behind it; otherwise the link comes back as it
    // was.
    const std::vector<Case> cases = {
        {"", ""},
        {"https://" + k_addr + ".example.org/a/b?x=1&y=2#key", "#" + k_addr + ":key/a/b"},
        {"http://" + k_addr + ".example.org/", "#" + k_addr},
        {"https://" + k_addr + ".example.org", "#" + k_addr},
        {"https://" + k_addr + ".example.org/#cap+" + k_code, "#" + k_addr + ":cap+" + k_code},
        // Not staged: answered unchanged.
        {"#" + k_addr + ":k/p", "#" + k_addr + ":k/p"},
        {"https://" + k_addr + "/p#k", "https://" + k_addr + "/p#k"},
        {"https://example.org/#" + k_addr, "https://example.org/#" + k_addr},
        {"ftp://" + k_addr + ".example.org/", "ftp://" + k_addr + ".example.org/"},
        {"HTTPS://" + k_addr + ".example.org/", "HTTPS://" + k_addr + ".example.org/"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_link(c.link), c.plain) << c.link;
}

TEST(PairingLinks, PlainOfStagedGivesThePlainLinkBack) {
    const std::string plain = "#" + k_addr + ":cap+" + k_code;
    const std::string staged = stage_link("https://go.example.org/", plain);
    ASSERT_TRUE(staged.starts_with("https://" + k_addr + ".example.org/"));
    EXPECT_EQ(plain_link(staged), plain);
    const std::string with_path = "#" + k_addr + ":k/a/b";
    EXPECT_EQ(plain_link(stage_link("https://example.org", with_path)), with_path);
    // Staging again from example.org gives the same link as from go.example.org, since only the
    // last two labels are used.
    EXPECT_EQ(stage_link("https://example.org", plain_link(staged)), staged);
}

TEST(PairingLinks, PairLinkParts) {
    struct Case {
        std::string link;
        std::optional<std::pair<std::string, std::string>> parts;  // none: refused
    };
    const std::string home = "#" + k_addr + ":cap";
    // In the third case the split falls at the second "+", giving "#a+b" and the code with its
    // "/?back=4100". The part before the "+" may be empty, but an empty code is refused, as is a
    // link with no "+".
    const std::vector<Case> cases = {
        {home + "+" + k_code, std::pair{home, k_code}},
        // Staged: split after turning it plain.
        {"https://" + k_addr + ".example.org/#cap+" + k_code, std::pair{home, k_code}},
        // The last "+" splits; what follows the code stays with it.
        {"#a+b+" + k_code + "/?back=4100", std::pair{std::string("#a+b"), k_code + "/?back=4100"}},
        {"+" + k_code, std::pair{std::string(), k_code}},
        {home, std::nullopt},
        {home + "+", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = pair_link_parts(c.link);
        if (!c.parts) {
            ASSERT_FALSE(got) << c.link;
            EXPECT_EQ(got.error().message, "that is not a pairing link: it carries no code");
        } else {
            ASSERT_TRUE(got) << c.link << ": " << got.error().message;
            EXPECT_EQ(*got, *c.parts) << c.link;
        }
    }
}

// The origin of a link on a daemon's own web server; any other form, or a
// host that would carry more than a host, gives none.
TEST(PairingLinks, ServedOrigin) {
    const std::string tail = "/v/#" + k_addr + ":cap+" + k_code;
    // What marks a served link is "/v/" directly behind the host. A user name before the host, a
    // further path before "/v/", an empty host or another scheme gives the empty text. The port
    // and the brackets of an IPv6 host stay in the origin.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://192.168.1.5:8443" + tail, "https://192.168.1.5:8443"},
        {"http://127.0.0.1:4100" + tail, "http://127.0.0.1:4100"},
        {"https://[fd00::5]:8443" + tail, "https://[fd00::5]:8443"},
        // The staged and root forms, and a plain link, name no server.
        {"https://" + k_addr + ".example.org/#cap+" + k_code, ""},
        {"https://tarnwick.link/#" + k_addr + ":cap+" + k_code, ""},
        {"#" + k_addr + ":cap+" + k_code, ""},
        {"ftp://192.168.1.5" + tail, ""},
        {"https://" + tail, ""},
        {"https://me@192.168.1.5" + tail, ""},
        {"https://192.168.1.5/other" + tail, ""},
    };
    for (const auto& [link, origin] : cases) EXPECT_EQ(served_origin(link), origin) << link;
}

TEST(PairingLinks, StageReadsTheEnvironment) {
    {
        testing::ScopedEnv env("TARNWICK1_STAGE", "https://s.example.net///");
        EXPECT_EQ(stage(), "https://s.example.net");
    }
    {
        // Set but empty is not the same as unset: the empty origin is kept and links begin with
        // "/#", while an unset variable gives the built-in origin.
        testing::ScopedEnv env("TARNWICK1_STAGE", "");
        EXPECT_EQ(stage(), "");
        EXPECT_EQ(stage_link(stage(), "#" + k_addr), "/#" + k_addr);
    }
    {
        // The byte 0xff cannot occur in UTF-8, so the value is passed over for the built-in
        // origin.
        testing::ScopedEnv env("TARNWICK1_STAGE", "https://\xff.example.net");
        EXPECT_EQ(stage(), k_builtin_stage);
    }
    {
        testing::ScopedEnv env("TARNWICK1_STAGE", nullptr);
        EXPECT_EQ(stage(), k_builtin_stage);
        // The built-in origin stages addresses.
        EXPECT_EQ(plain_link(stage_link(stage(), "#" + k_addr + ":k")), "#" + k_addr + ":k");
    }
}

}  // namespace
}  // namespace tarnwick::pairing::pairing_links_test
