// The pure pieces of the peer transport: reading ways, escaping paths, the
// short form of a failure, the envelope URLs it will call, the errors and
// their texts, and the door's replies read from streams and envelopes.

#include <gtest/gtest.h>

#include "peer/errors.hpp"
#include "peer/held.hpp"
#include "peer/reply.hpp"
#include "peer/ways.hpp"
#include "sealing.hpp"
#include "substrate/test_relay.hpp"
#include "util/encoding.hpp"

namespace tarnwick::peer::ways_test {
namespace {

using tarnwick::testing::key_of;
using tarnwick::testing::seal;

// Tables of inputs and expected results go straight through the functions with no door or
// connection behind them, and a failing row usually prints its input. The reply tests follow an
// answer's path: the status is read from the head, the bytes are gathered under a limit, the limit
// is picked from the request line, and an envelope is opened under its key and address. The
// constant here encodes 32 bytes of 7 and serves as the pin of a well-formed way.
const std::string k_hash = base64url_encode(Bytes(32, 7));

// The host is what lies between "://" and the next slash or #, with its port and IPv6 brackets
// kept. Text without a scheme is read from its start, so a/b gives a, and text with no separator
// comes back whole.
TEST(Ways, HostOfAWay) {
    const std::pair<const char*, const char*> cases[] = {
        {"wt://10.0.0.5:4433/addr#hash", "10.0.0.5:4433"},
        {"https://door.example:8443/t/addr", "door.example:8443"},
        {"wt://[::1]:4433/addr#h", "[::1]:4433"},
        {"wt://host#h", "host"},
        {"plain-text", "plain-text"},
        {"a/b", "a"},
    };
    for (const auto& [way, host] : cases) EXPECT_EQ(host_of(way), host) << way;
}

// Slashes survive because the input is a whole path; letters, digits and - . _ ~ pass too. Other
// bytes become % and two uppercase hex digits, so the two bytes of one accented letter give two
// escapes, and a line feed cannot end the request line early.
TEST(Ways, PathsAreEscapedByteByByte) {
    EXPECT_EQ(enc("a b/\xC3\xBC%"), "a%20b/%C3%BC%25");
    EXPECT_EQ(enc("AZaz09-._~/"), "AZaz09-._~/");
    EXPECT_EQ(enc("?#&+\n"), "%3F%23%26%2B%0A");
}

TEST(Ways, ShortFormOfAFailure) {
    // Both long texts are ones PeerError builds, as TextsOfTheKinds shows, so a change of wording
    // there has to be matched in way_failure. The match covers the full phrase with its trailing
    // blank: "no answer a" is left alone, while "no answer at " is shortened even with no host
    // after it.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"no answer at wt://h:1/x#y", "no answer"},
        {"no answer at ", "no answer"},
        {"no answer a", "no answer a"},
        {"h:1 answered nobody within the last minute", "no answer"},
        {" answered nobody within the last minute", "no answer"},
        {"refused", "refused"},
    };
    for (const auto& [reason, shown] : cases) EXPECT_EQ(way_failure(reason), shown) << reason;
}

TEST(Ways, WtWaysAreReadForConnecting) {
    const auto good = wt::read_way("wt://10.0.0.5:4433/space#" + k_hash);
    ASSERT_TRUE(good) << good.error().message();
    // The rest keeps host, port and address but loses both the scheme and the pin.
    EXPECT_EQ(good->rest, "10.0.0.5:4433/space");
    net::CertHash sevens{};
    sevens.fill(7);
    // The pin is held as decoded bytes, so it is compared with 32 sevens and not with the encoded
    // text.
    EXPECT_EQ(good->pin, sevens);
    // The hash is the text after the last "#".
    EXPECT_EQ(wt::read_way("wt://h:1/a#x#" + k_hash)->rest, "h:1/a#x");
    // Three failures have their own words: a wrong scheme or no # at all, a hash that decodes to
    // the wrong length, and a hash that does not decode. Nothing after the # decodes to zero bytes
    // and so falls under the second.
    const std::pair<std::string, std::string> bad[] = {
        {"https://h/t/a#" + k_hash, "https://h/t/a#" + k_hash + " is not a WebTransport door"},
        {"wt://h:1/a", "wt://h:1/a is not a WebTransport door"},
        {"wt://h:1/a#" + base64url_encode(Bytes(31, 7)), "wt://h:1/a#" + base64url_encode(Bytes(31, 7)) +
                                                             " pins no certificate"},
        {"wt://h:1/a#", "wt://h:1/a# pins no certificate"},
        {"wt://h:1/a#=!", "the certificate hash of wt://h:1/a#=! is not unpadded base64url"},
    };
    for (const auto& [way, message] : bad) {
        const auto got = wt::read_way(way);
        ASSERT_FALSE(got) << way;
        EXPECT_EQ(got.error().message(), message);
    }
}

TEST(Ways, WaitsAreShortForNearHosts) {
    using namespace std::chrono_literals;
    const std::pair<const char*, std::chrono::milliseconds> cases[] = {
        {"192.168.1.20:4433", 2s},   {"127.0.0.1:1", 2s},         {"10.1.2.3:443", 2s},
        {"172.16.0.1:443", 2s},      {"172.31.255.255:443", 2s},  {"169.254.9.9:443", 2s},
        {"[::1]:443", 2s},           {"[fe80::1]:443", 2s},       {"[fe80::1%eth0]:443", 2s},
        {"[fd00::5]:443", 2s},       {"172.32.0.1:443", 4s},      {"8.8.8.8:443", 4s},
        {"[2001:db8::1]:443", 4s},   {"[::ffff:192.168.1.1]:443", 4s},
        {"door.example:443", 4s},    {"192.168.1.20", 4s},        {"[::1]", 4s},
        {"192.168.1.20:99999", 4s},  {"", 4s},
    };
    for (const auto& [host, wait] : cases) EXPECT_EQ(wt::wait_on(host), wait) << host;
}

TEST(Ways, OnlyADoorsHttpsUrlIsCalled) {
    struct Case {
        const char* url;
        const char* test_mode;
        bool ok;
    };
    // Plain http passes only when the mode is exactly "1"; "0" does not turn it on. A blank or a
    // line break anywhere in the URL refuses it, since a line break could carry a further header
    // into the HTTP request.
    const Case cases[] = {
        {"https://door.example/t/a", nullptr, true},
        {"https://door.example:8443/t/a", nullptr, true},
        {"http://127.0.0.1:4000/t/a", nullptr, false},
        {"http://127.0.0.1:4000/t/a", "1", true},
        {"http://127.0.0.1:4000/t/a", "0", false},
        {"https://user:pw@door.example/t/a", nullptr, false},
        {"https://door.example/t/a?x=@", nullptr, true},  // an @ after the host names no user
        {"https://door.example/t/a b", nullptr, false},
        {"https://door.example/t/a\r\nX-Evil: 1", nullptr, false},
        {"ftp://door.example/t/a", nullptr, false},
        {"file:///etc/passwd", nullptr, false},
        {"https:///t/a", nullptr, false},
        {"door.example/t/a", nullptr, false},
    };
    for (const auto& c : cases) {
        // Has to exist before the call below, and lives for one pass of the loop, so each row runs
        // under its own mode.
        tarnwick::testing::ScopedEnv mode("TARNWICK1_TEST_MODE", c.test_mode);
        EXPECT_EQ(envelope_url_ok(c.url).has_value(), c.ok) << c.url;
    }
}

TEST(Errors, TextsOfTheKinds) {
    // no_way takes pairs of a name and a reason and joins them with semicolons, with a text of its
    // own for an empty list. Until an error is made stale, its short text and its full message are
    // the same.
    const std::pair<PeerError, std::string> cases[] = {
        {PeerError::no_way({}), "no way to hail"},
        {PeerError::no_way({{"a", "x"}, {"b", "y"}}), "a: x; b: y"},
        {PeerError::refused("the door at h:1/a refused this link"),
         "peer refused this identity: the door at h:1/a refused this link"},
        {PeerError::unreachable("every door was down"), "could not reach their Tarnwick (every door was down)"},
        {PeerError::not_a_member(), "403: members only"},
        {PeerError::no_answer("h:1"), "no answer at h:1"},
        {PeerError::down("h:1"), "h:1 answered nobody within the last minute"},
        {PeerError::unserved("h:1", "space"), "the door at h:1 does not serve space"},
        {PeerError(Error{ErrorKind::io, "disk"}), "disk"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.message(), text);
        EXPECT_EQ(error.short_text(), text);
        EXPECT_FALSE(error.stale);
    }
    // Going stale replaces the short text but keeps the cause: the full message is the stale
    // wording, a colon, then the original message.
    PeerError stale = PeerError(Error{ErrorKind::unavailable, "the door went quiet"}).made_stale();
    EXPECT_TRUE(stale.stale);
    EXPECT_EQ(stale.short_text(), "the kept connection had gone");
    EXPECT_EQ(stale.message(), "the kept connection had gone: the door went quiet");
    // Converting to a plain Error maps the peer kinds onto general ones, while an error that was
    // only wrapped keeps the kind it came with.
    EXPECT_EQ(Error(PeerError::unserved("h", "s")).kind, ErrorKind::not_found);
    EXPECT_EQ(Error(PeerError::refused("x")).kind, ErrorKind::forbidden);
    EXPECT_EQ(Error(PeerError(Error{ErrorKind::io, "disk"})).kind, ErrorKind::io);
}

TEST(Errors, HowAnAttemptIsTraced) {
    using P = std::pair<std::string, std::string>;
    const wt::Ready ready = wt::Hailed{};
    EXPECT_EQ(wt::said(ready, false), (P{"ready", "answered"}));
    EXPECT_EQ(wt::said(ready, true), (P{"ready", "late"}));
    // The late flag changes the word only for a success, so each failure is checked with it off
    // and on. A door that is down is traced as skipped, and one that does not serve the address as
    // refused.
    const std::pair<PeerError, P> cases[] = {
        {PeerError::refused("no thanks"), {"refused", "no thanks"}},
        {PeerError::down("h:1"), {"skipped", "down"}},
        {PeerError::unserved("h:1", "s"), {"refused", "not-served"}},
        {PeerError::no_answer("h:1"), {"failed", "no-answer"}},
        {PeerError(Error{ErrorKind::unavailable, "the hail to h:1 ended unanswered"}),
         {"failed", "the hail to h:1 ended unanswered"}},
    };
    for (const auto& [error, words] : cases) {
        EXPECT_EQ(wt::said(fail_peer(error), false), words);
        EXPECT_EQ(wt::said(fail_peer(error), true), words);
    }
}

TEST(Replies, StatusOfAHeadLine) {
    // The first word must be digits throughout, with an optional plus, and must fit 16 bits: 65535
    // is kept, 65536 gives 0. Leading zeros do not count as overflow, but a carriage return stuck
    // to the digits spoils them. Zero stands for a status that could not be read.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"200 2 application/json", 200}, {"404", 404},     {"+201 0 x", 201},  {"0200 1 x", 200},
        {"65535 0 x", 65535},            {"65536 0 x", 0}, {"abc 3 text/plain", 0}, {"", 0},
        {"+", 0},                        {"-1 0 x", 0},    {" 200 0 x", 0},    {"200\r", 0},
        {"99999999999999999999 0", 0},   {"00000000000000000200 0 x", 200},  {"2\xff", 0},
    };
    for (const auto& [head, status] : cases) EXPECT_EQ(status_of(head), status) << head;
}

TEST(Replies, AStreamsReplyIsItsHeadAndWhatFollows) {
    struct Case {
        std::string bytes;
        std::optional<Reply> reply;  // none: "the door answered nothing"
    };
    // The head ends at the first line feed and later ones belong to the body. The length in the
    // head does not cut the body: "200 5" is followed by nine bytes and all are kept. Without any
    // line feed there is no reply, whereas an unreadable status still gives one, with status 0.
    const Case cases[] = {
        {"200 2 application/json\n{}", Reply{200, "{}"}},
        {"404 9 text/plain\nnot found", Reply{404, "not found"}},
        {"abc 3 text/plain\nxyz", Reply{0, "xyz"}},
        {"201\nbody", Reply{201, "body"}},
        {"200 0 text/plain\n", Reply{200, ""}},
        {"200 5 text/plain\nline\nline", Reply{200, "line\nline"}},
        {"200 0 text/plain", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // finish() consumes the reader, so each case needs a new one.
        ReplyReader reader(k_max_reply);
        // In two pieces, as a stream may bring it.
        const std::size_t half = c.bytes.size() / 2;
        // The cut often falls inside the head. The first row has 25 bytes, so the first piece is
        // the 12 bytes "200 2 applic" and the reader has to carry them over to the next add.
        EXPECT_TRUE(reader.add(as_bytes(std::string_view(c.bytes).substr(0, half))));
        EXPECT_TRUE(reader.add(as_bytes(std::string_view(c.bytes).substr(half))));
        auto got = std::move(reader).finish();
        if (!c.reply) {
            ASSERT_FALSE(got) << c.bytes;
            EXPECT_EQ(got.error().message(), "the door answered nothing");
        } else {
            ASSERT_TRUE(got) << c.bytes;
            EXPECT_EQ(*got, *c.reply) << c.bytes;
        }
    }
}

TEST(Replies, AReplyIsBoundedAtItsLimit) {
    for (const std::size_t limit : {std::size_t(16), std::size_t(1)}) {
        ReplyReader at(limit);
        // The limit counts the head as well. For 16, the eight bytes of head and line feed leave
        // room for eight of body; for 1, only the "2" is fed in.
        const std::string exact = "200 1 x\n" + std::string(limit > 8 ? limit - 8 : 0, 'b');
        const std::string fits = exact.substr(0, limit);
        EXPECT_TRUE(at.add(as_bytes(fits)));
        EXPECT_FALSE(at.over());
        ReplyReader over(limit);
        EXPECT_TRUE(over.add(as_bytes(fits)));
        // One byte past the limit is refused, and the reader stays refused afterwards. finish()
        // then reports the excess and gives no part of the body, even at limit 1, where no line
        // feed was ever seen.
        EXPECT_FALSE(over.add(as_bytes("!")));
        EXPECT_FALSE(over.add(as_bytes("more")));
        auto got = std::move(over).finish();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "the door's answer is longer than " + std::to_string(limit) + " bytes");
        EXPECT_EQ(got.error().error_kind(), ErrorKind::too_large);
    }
    // Head, line feed and one brace are 22 + 1 + 1 = 24 bytes, exactly the limit. The head
    // announces two body bytes, yet the single one that came is returned without an error.
    ReplyReader whole(24);
    EXPECT_TRUE(whole.add(as_bytes("200 2 application/json\n{")));
    EXPECT_EQ(std::move(whole).finish()->body, "{");
}

TEST(Replies, APartReadAndACardPhotoHaveTheSmallerBounds) {
    // The part bound needs a /files/ path and a parameter named exactly len, so xlen does not
    // count. The number asked for does not matter: len=10 gets the same bound as 4194304.
    // CARD.PHOTO has to match as a whole word, which leaves CARD.PHOTOS at the general limit.
    const std::pair<const char*, std::size_t> cases[] = {
        {"GET /files/a.bin?at=0&len=4194304 s:tok", k_max_part_reply},
        {"GET /files/a%20b?len=10 s:tok", k_max_part_reply},
        {"GET /files/a.bin s:tok", k_max_reply},
        {"GET /files/a.bin?at=0 s:tok", k_max_reply},
        {"GET /files/a.bin?at=0&xlen=5 s:tok", k_max_reply},
        {"SYNC since:0 s:tok", k_max_reply},
        {"GET /other?len=5", k_max_reply},
        {"CARD.PHOTO did:dht:x s:tok", k_max_photo_reply},
        {"CARD.PHOTOS s:tok", k_max_reply},
    };
    for (const auto& [line, limit] : cases) EXPECT_EQ(reply_limit(line), limit) << line;
    // 4 * 1024 * 1024 is 4194304, the largest len in the table, and the head is allowed for on top
    // of it.
    EXPECT_EQ(k_max_part_reply, 4u * 1024 * 1024 + k_max_reply_head);
}

TEST(Replies, AnEnvelopesReplyOpensUnderTheKey) {
    const auto key = key_of(3);
    struct Case {
        std::string plain;
        Reply reply;
    };
    // An envelope may hold a head without a line feed, which reads as an empty body. The same
    // bytes from a stream would count as no answer.
    const Case cases[] = {
        {"200 0 text/plain", Reply{200, ""}},
        {"200 5 text/plain\nhello", Reply{200, "hello"}},
        {"abc 3 text/plain\nxyz", Reply{0, "xyz"}},
        {"403 12 text/plain\nmembers only", Reply{403, "members only"}},
        {"\n", Reply{0, ""}},
    };
    for (const auto& c : cases) {
        auto got = open_reply(key, "space", as_bytes(seal(key, c.plain, "space")));
        ASSERT_TRUE(got) << c.plain;
        EXPECT_EQ(*got, c.reply) << c.plain;
    }
    // Too short, another key, another address, altered.
    const std::string sealed = seal(key, "200 0 x", "space");
    std::string altered = sealed;
    // Flipping one bit guarantees the byte differs, whatever the sealing produced.
    altered.back() = static_cast<char>(altered.back() ^ 1);
    // Sealing adds 28 bytes, as the link proof in the next test shows, so 27 cannot hold even an
    // empty message and the length has its own error.
    EXPECT_EQ(open_reply(key, "space", as_bytes(sealed.substr(0, 27))).error().message(), "sealed payload is too short");
    EXPECT_FALSE(open_reply(key_of(4), "space", as_bytes(sealed)));
    // The address is bound into the sealing, so the right key alone does not open a reply meant
    // for another address.
    EXPECT_FALSE(open_reply(key, "other", as_bytes(sealed)));
    EXPECT_FALSE(open_reply(key, "space", as_bytes(altered)));
    EXPECT_FALSE(open_reply(key, "space", {}));
}

TEST(Replies, RequestsAreSealedAsLineNewlineBody) {
    const auto key = key_of(3);
    const auto with_body = seal_request(key, "space", "KV.PUT k", "{\"v\":1}");
    ASSERT_TRUE(with_body);
    EXPECT_EQ(tarnwick::testing::unseal(key, as_text(*with_body), "space"), "KV.PUT k\n{\"v\":1}");
    // The line feed stays even when the body is empty, so the end of the line can be found the
    // same way in every request.
    const auto empty = seal_request(key, "space", "SPACE s:t", "");
    EXPECT_EQ(tarnwick::testing::unseal(key, as_text(*empty), "space"), "SPACE s:t\n");
    const auto proof = link_proof(key, "space");
    ASSERT_TRUE(proof);
    // 43 characters of unpadded base64url are 32 bytes: four for the word "open" and 28 that
    // sealing adds.
    EXPECT_EQ(proof->size(), 43u);
    EXPECT_EQ(tarnwick::testing::unseal(key, as_text(*base64url_decode(*proof)), "space"), "open");
}

}  // namespace
}  // namespace tarnwick::peer
