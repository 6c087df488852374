// The pure rules of frame origins: the host kinds with their edges (case,
// label length, letters outside the alphabet, ports), fetch metadata before
// `Origin`, the two redirects and their exceptions, byte ranges, the session
// token, and the policy texts byte for byte.

#include <gtest/gtest.h>

#include "web/frame_origin_rules.hpp"

namespace tarnwick::web::origins::frame_origin_rules_test {
namespace {

// 52 letters of the z-base-32 alphabet.
const std::string k_label = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";

// The call's parentheses keep the commas of the braced list together. A bare braced list inside
// `EXPECT_EQ` would be split by the preprocessor at each of them.
Headers with(std::initializer_list<std::pair<std::string, std::string>> list) { return Headers(list); }

// A frame origin is 'v' and 52 letters, a link host the 52 letters alone. Since 'v' is outside the
// alphabet, the two can't overlap: a 52-character name that begins with 'v' is neither, and falls
// to foreign.
TEST(HostKinds, SortedInTheirOrder) {
    struct Case {
        std::string host;
        HostKind kind;
    };
    // The port is judged differently by kind. After a label anything past the first ':' is
    // ignored, while after a loopback name it must be empty or digits, so `localhost:` passes and
    // `localhost:80a` is foreign. A host that is empty or only a port counts as loopback. Letter
    // case matters in each part of the name.
    const std::vector<Case> cases = {
        {"v" + k_label + ".localhost", HostKind::frame_origin},
        {"v" + k_label + ".localhost:8080", HostKind::frame_origin},
        {"v" + k_label + ".localhost:junk:more", HostKind::frame_origin},  // after the first ':' unread
        {"V" + k_label + ".localhost:8080", HostKind::foreign},
        {"v" + k_label.substr(1) + ".localhost", HostKind::foreign},      // 'v' is no letter of a label
        {"v" + k_label.substr(2) + ".localhost", HostKind::foreign},      // 51 letters
        {"v" + k_label + "y.localhost", HostKind::foreign},               // 53 letters
        {"v" + k_label.substr(0, 51) + "l.localhost", HostKind::foreign},  // 'l' is outside the alphabet
        {"v" + k_label.substr(0, 51) + "v.localhost", HostKind::foreign},
        {"v" + k_label.substr(0, 51) + "Y.localhost", HostKind::foreign},
        {"v" + k_label + ".LOCALHOST", HostKind::foreign},
        {"v" + k_label + ".localhost.", HostKind::foreign},
        {k_label + ".localhost:9", HostKind::link_host},
        {k_label + ".localhost", HostKind::link_host},
        {"x." + k_label + ".localhost", HostKind::foreign},
        {"", HostKind::loopback},
        {":", HostKind::loopback},
        {":80", HostKind::loopback},
        {"localhost", HostKind::loopback},
        {"localhost:", HostKind::loopback},
        {"localhost:8080", HostKind::loopback},
        {"127.0.0.1:1", HostKind::loopback},
        {"[::1]", HostKind::loopback},
        {"[::1]:8080", HostKind::loopback},
        {"localhost:80a", HostKind::foreign},
        {"localhost:-1", HostKind::foreign},
        {"Localhost:8080", HostKind::foreign},
        {"127.0.0.2:8080", HostKind::foreign},
        {"[::2]:8080", HostKind::foreign},
        {"::1", HostKind::foreign},
        {"example.com", HostKind::foreign},
        {".localhost", HostKind::foreign},
        {"localhost :8080", HostKind::foreign},
    };
    // The host is streamed into the message because the table's line number would be the same for
    // each failing row.
    for (const auto& c : cases) EXPECT_EQ(host_kind(c.host), c.kind) << c.host;
    // Both readers hand back the bare label: the port is cut off here, and the leading 'v' in the
    // next line, so a link host and its frame origin yield the same 52 letters.
    EXPECT_EQ(link_host(k_label + ".localhost:1"), std::optional<std::string_view>(k_label));
    EXPECT_EQ(frame_label("v" + k_label + ".localhost"), std::optional<std::string_view>(k_label));
}

// One unreadable byte voids the whole value; it isn't stripped out. The result is the same empty
// string as for a missing header, which `host_kind` sorts as loopback.
TEST(HostKinds, HostReadOnlyWhenVisible) {
    EXPECT_EQ(host_of(with({{"Host", "localhost:1"}})), "localhost:1");
    // A tab inside the value is the one control character that these rows let through; DEL, NUL
    // and bytes above ASCII each empty it.
    EXPECT_EQ(host_of(with({{"host", "a\tb"}})), "a\tb");
    EXPECT_EQ(host_of(with({{"host", "v" + k_label + ".localhost\x7f"}})), "");
    EXPECT_EQ(host_of(with({{"host", "caf\xc3\xa9"}})), "");
    // The length is given because a plain literal would end at the NUL and leave only "a", which
    // is readable.
    EXPECT_EQ(host_of(with({{"host", std::string("a\0b", 3)}})), "");
    EXPECT_EQ(host_of({}), "");
}

TEST(PortOf, DigitsAfterTheLastColon) {
    // The colon is part of the result, so it can be appended to another host name as it stands,
    // and no port gives an empty string. In `[::1]` the last colon is followed by "1]", which
    // isn't all digits, so the address isn't mistaken for a port. Digits are kept as written,
    // hence ":007".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"localhost:8080", ":8080"}, {"[::1]:1", ":1"},  {"[::1]", ""},  {"localhost:", ""},
        {"localhost", ""},           {"a:1:2", ":2"},     {"a:1x", ""},   {"", ""},
        {"a:+1", ""},                {":007", ":007"},
    };
    for (const auto& [host, port] : cases) EXPECT_EQ(port_of(host), port) << host;
}

TEST(CrossSite, FetchMetadataBeforeOrigin) {
    const std::string host = "v" + k_label + ".localhost:8080";
    struct Case {
        Headers headers;
        bool cross;
    };
    // Only the exact values `same-origin` and `none` pass. `same-site` is refused because frame
    // origins are all names under localhost and may count as one site to a browser. An empty value
    // is present and readable, so it decides too, and counts as cross-site. With neither header
    // readable the request isn't cross-site.
    const std::vector<Case> cases = {
        {{}, false},
        {with({{"sec-fetch-site", "same-origin"}}), false},
        {with({{"sec-fetch-site", "none"}}), false},
        {with({{"sec-fetch-site", "same-site"}}), true},
        {with({{"sec-fetch-site", "cross-site"}}), true},
        {with({{"sec-fetch-site", ""}}), true},
        {with({{"sec-fetch-site", "Same-Origin"}}), true},
        // Fetch metadata decides even when `Origin` would say otherwise.
        {with({{"sec-fetch-site", "same-origin"}, {"origin", "http://evil"}}), false},
        {with({{"sec-fetch-site", "same-site"}, {"origin", "http://" + host}}), true},
        // An unreadable value counts as absent: `Origin` decides.
        {with({{"sec-fetch-site", "same-site\x01"}, {"origin", "http://" + host}}), false},
        {with({{"origin", "http://" + host}}), false},
        {with({{"origin", "http://v" + k_label + ".localhost:8081"}}), true},
        {with({{"origin", "https://" + host}}), true},
        {with({{"origin", "null"}}), true},
        {with({{"origin", "http://" + host + "\x80"}}), false},  // unreadable: as if absent
    };
    // The row's index is the message, counted from 0, as a header list doesn't print readably.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cross_site(cases[i].headers, host), cases[i].cross) << i;
}

TEST(Redirects, LinkHostToItsFrameOrigin) {
    const std::string host = k_label + ".localhost:8080";
    // The move is made only for a document navigation. The label gets its 'v' in front, while
    // port, path and query are carried over unchanged.
    const auto moved = to_its_page(k_label, host, with({{"sec-fetch-dest", "document"}}), "/a?b=1");
    ASSERT_TRUE(moved);
    // 307 makes the client repeat the request with its method unchanged.
    EXPECT_EQ(moved->status, 307);
    EXPECT_EQ(header(moved->headers, "location"), "http://v" + k_label + ".localhost:8080/a?b=1");
    EXPECT_TRUE(moved->body.empty());
    // An empty target becomes "/", and a host without a port leads to a location without one.
    const auto bare = to_its_page(k_label, k_label + ".localhost", with({{"sec-fetch-dest", "document"}}), "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(header(bare->headers, "location"), "http://v" + k_label + ".localhost/");
    // Anything but the exact value `document` gives no redirect, a missing header included;
    // `host_route` then answers 421 for a link host.
    EXPECT_FALSE(to_its_page(k_label, host, with({{"sec-fetch-dest", "empty"}}), "/a"));
    EXPECT_FALSE(to_its_page(k_label, host, {}, "/a"));
    EXPECT_FALSE(to_its_page(k_label, host, with({{"sec-fetch-dest", "Document"}}), "/a"));
}

TEST(Redirects, LoopbackNamesMoveTo127) {
    const Headers nav = with({{"sec-fetch-dest", "document"}});
    struct Case {
        std::string host;
        Headers headers;
        std::string uri;
        // Empty when the request stays where it is.
        std::optional<std::string> target;
    };
    // A move needs three things: a document navigation, a readable port, and a loopback name other
    // than 127.0.0.1. Without the last, the redirect would lead to itself. The exception for the
    // arbiter is the prefix with its closing slash, so `/arbiter/x` stays while `/arbiter` and
    // `/arbiterx` move.
    const std::vector<Case> cases = {
        {"localhost:8080", nav, "/v/", "http://127.0.0.1:8080/v/"},
        {"[::1]:8080", nav, "/v/?x=1", "http://127.0.0.1:8080/v/?x=1"},
        {"localhost:8080", nav, "", "http://127.0.0.1:8080/"},
        {"localhost:8080", nav, "/arbiter/", std::nullopt},
        {"localhost:8080", nav, "/arbiter/x", std::nullopt},
        {"localhost:8080", nav, "/arbiter", "http://127.0.0.1:8080/arbiter"},
        {"localhost:8080", nav, "/arbiterx", "http://127.0.0.1:8080/arbiterx"},
        {"localhost", nav, "/v/", std::nullopt},
        {"[::1]", nav, "/v/", std::nullopt},
        {"127.0.0.1:8080", nav, "/v/", std::nullopt},
        {"localhost:8080", {}, "/v/", std::nullopt},
        {"localhost:80x", nav, "/v/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_move(c.host, c.headers, c.uri), c.target) << c.host << c.uri;
}

// Both ends of a `ByteRange` are inclusive, so `{0, 0}` is one byte, and the last byte of a file
// of 100 is 99.
TEST(ByteRange, ReadAsWritten) {
    struct Case {
        std::string value;
        std::uint64_t length;
        std::optional<ByteRange> range;
    };
    // A suffix counts back from the end: `-10` of 100 starts at 100 - 10 = 90 and ends at 99. An
    // end past the file is clamped, but a start past it is refused. 18446744073709551615 is the
    // largest 64-bit value and is read; one more is refused, not wrapped to 0. Blanks and a plus
    // sign around a number are accepted, yet the prefix must match exactly.
    const std::vector<Case> cases = {
        {"bytes=0-99", 1000, ByteRange{0, 99}},
        {"bytes=0-0", 1, ByteRange{0, 0}},
        {"bytes=10-", 100, ByteRange{10, 99}},
        {"bytes=-10", 100, ByteRange{90, 99}},
        {"bytes=-0", 100, ByteRange{99, 99}},       // N of 0 counts as 1
        {"bytes=-500", 100, ByteRange{0, 99}},      // clamped at the start
        {"bytes=0-5000", 100, ByteRange{0, 99}},    // clamped at the end
        {"bytes= 1 - 2 ", 100, ByteRange{1, 2}},
        {"bytes=+1-+2", 100, ByteRange{1, 2}},
        {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
        {"bytes=100-", 100, std::nullopt},           // first byte past the end
        {"bytes=5-4", 100, std::nullopt},
        {"bytes=0-0", 0, std::nullopt},              // an empty file has no byte
        {"bytes=-", 100, std::nullopt},
        {"bytes=", 100, std::nullopt},
        {"bytes=5", 100, std::nullopt},
        {"bytes=0-1,3-4", 100, std::nullopt},
        {"bytes=+-1", 100, std::nullopt},
        {"bytes=1-+", 100, std::nullopt},
        {"bytes=a-1", 100, std::nullopt},
        {"bytes=-1-2", 100, std::nullopt},
        {"bytes=0-18446744073709551616", 10, std::nullopt},
        {"Bytes=0-1", 100, std::nullopt},
        {"items=0-1", 100, std::nullopt},
        {" bytes=0-1", 100, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(byte_range(c.value, c.length), c.range) << c.value << " of " << c.length;
}

TEST(SessionToken, ReadOnlyWhenPlain) {
    // Blanks around the value are trimmed, but one inside it voids the whole token. Letters,
    // digits, '-' and '_' are accepted, with no upper limit on length as far as 10000 characters.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"abc-DEF_123", "abc-DEF_123"},
        {"  tok \t", "tok"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"a b", std::nullopt},
        {"a.b", std::nullopt},
        {"a=", std::nullopt},
        {"tok\x7f", std::nullopt},
        {"t\xc3\xa9", std::nullopt},
        {std::string(10000, 'a'), std::string(10000, 'a')},
    };
    // The message shows only the first 20 characters, so the longest row doesn't flood the output.
    for (const auto& [value, token] : cases)
        EXPECT_EQ(session_from(with({{"X-Tarnwick-Session", value}})), token) << value.substr(0, 20);
    EXPECT_EQ(session_from({}), std::nullopt);
}

TEST(Policy, TextsByteForByte) {
    // The port comes with its colon, as `port_of` returns it, and is added to each address.
    // `frame-src` leaves out the two viewer addresses: they may frame a space, but a space may not
    // frame them.
    EXPECT_EQ(framing(":8080"),
              "frame-ancestors 'self' http://127.0.0.1:8080 http://localhost:8080 http://*.localhost:8080; "
              "frame-src 'self' http://*.localhost:8080");
    EXPECT_EQ(framing(""), "frame-ancestors 'self' http://127.0.0.1 http://localhost http://*.localhost; "
                           "frame-src 'self' http://*.localhost");
    // The third member, the handed features, is empty, so each feature below starts out denied.
    Policy plain{library::Manifest::defaults(), framing(":1"), {}};
    const std::string base =
        "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval' blob:; worker-src "
        "'self' blob:; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' data: blob:; "
        "font-src 'self' data: blob:; connect-src 'self' blob: data:; form-action 'none'";
    // `frame_csp` gives the content rules alone; the framing text is joined to them in
    // `with_policy`.
    EXPECT_EQ(frame_csp(plain.manifest), base);
    EXPECT_EQ(permissions_policy(plain), "camera=(), microphone=(), display-capture=(), fullscreen=()");

    // A copy, because `plain` is still needed unchanged for the answer further down.
    Policy media = plain;
    media.manifest.permissions_media = {"https://a.example", "https://b.example"};
    media.manifest.permissions_frontend = {library::FrontendPermission::fullscreen};
    // Microphone and display capture are opened by this list, fullscreen by the manifest. A name
    // outside the four features, such as "speaker", leaves no trace in the text.
    media.handed = {"microphone", "display-capture", "speaker"};
    // The manifest's media addresses are appended to `media-src`, after the sources that are
    // always there.
    EXPECT_NE(frame_csp(media.manifest).find("media-src 'self' data: blob: https://a.example https://b.example; "),
              std::string::npos);
    EXPECT_EQ(permissions_policy(media), "camera=(), microphone=*, display-capture=*, fullscreen=*");

    Response answer = text(200, "x");
    // An older policy is planted under another spelling. `with_policy` has to replace it whatever
    // its case, since a browser that gets two policies enforces both.
    answer.headers.emplace_back("Content-Security-Policy", "old");
    with_policy(answer, plain);
    EXPECT_EQ(header(answer.headers, "content-security-policy"), base + "; " + framing(":1"));
    // The lookup by `header` ignores case, so this exact comparison is what shows that the old
    // entry is gone and not just shadowed.
    EXPECT_EQ(std::count_if(answer.headers.begin(), answer.headers.end(),
                            [](const auto& h) { return h.first == "Content-Security-Policy"; }),
              0);
    // Isolation is a separate step from the policy and adds its two headers to the same answer.
    isolate(answer);
    EXPECT_EQ(header(answer.headers, "cross-origin-embedder-policy"), "credentialless");
    EXPECT_EQ(header(answer.headers, "cross-origin-resource-policy"), "cross-origin");
}

TEST(Policy, ViewerRootAfterTheFirstTitle) {
    // The tag starts with its own line break, so inserting it right after a title puts it on a new
    // line.
    const std::string root = viewer_root(":8080");
    EXPECT_EQ(root, "\n<meta name=\"tarnwick-viewer-root\" content=\"http://127.0.0.1:8080/v/\">");
    EXPECT_EQ(after_title("<head><title>a</title><title>b</title>", "X"), "<head><title>a</title>X<title>b</title>");
    // A closing tag counts only after an opening one. Here the only closing tag comes first and
    // the title after it is never closed, so the text comes back unchanged.
    EXPECT_EQ(after_title("</title><title>a", "X"), "</title><title>a");
    EXPECT_EQ(after_title("no title", "X"), "no title");
    EXPECT_EQ(after_title("</title> <title>", "X"), "</title> <title>");
}

// The line is verb, path, then `s:` with the token and `f:` with the session, each left out when
// absent. HEAD is written as GET, and an empty path as "/".
TEST(DoorLine, VerbPathTokenAndSession) {
    EXPECT_EQ(door_line("GET", "/a?b", std::nullopt, std::nullopt), "GET /a?b");
    EXPECT_EQ(door_line("HEAD", "", std::string("tok"), std::nullopt), "GET / s:tok");
    // A session also prefixes the path: `/api/x` in `sess1` becomes `/frames/sess1/api/x`. The
    // session therefore appears twice, in the path and after `f:`.
    EXPECT_EQ(door_line("POST", "/api/x", std::string("t"), std::string("sess1")), "POST /frames/sess1/api/x s:t f:sess1");
    EXPECT_EQ(door_line("PUT", "/", std::nullopt, std::string("s")), "PUT /frames/s/ f:s");
}

}  // namespace
}  // namespace tarnwick::web::origins::frame_origin_rules_test
