/*
 * Pins the text forms of Executor: the `key=value;` line written by to_line and read by from_line,
 * and the JSON written by to_json and read by from_json_text and from_json_optional. full()
 * supplies a well-filled value that the round trips of both forms reuse, while tables of cases
 * cover the edges of each reader and writer. A separate test checks which stored values
 * relay_endpoint and envelope_endpoint hand out as URLs. The device address is generated once per
 * run, so expected strings are built from it.
 */
#include <gtest/gtest.h>

#include "substrate/executor.hpp"
#include "substrate/keys.hpp"
#include "util/json.hpp"

namespace tarnwick::hail::executor_test {
namespace {

const std::string k_device = SigningKey::generate().address();

// The envelope host equals the host of the second direct address, which lets to_line shorten the
// base to `s8443.1`; changing either one changes the expected line. The trailing slash matters
// too: the line form loses it, the JSON form keeps it.
Executor full() {
    Executor e;
    e.device_pk = k_device;
    e.relay_url = "m2:41234";
    e.direct_addrs = {"192.0.2.7:41000", "[2001:db8::1]:41000"};
    e.cert_hash = "Qm9vb2JvYm9vYm9vYm9vYm9vYm9vYm9vYm9vYm9vYm8";
    e.priority = 1;
    e.envelope_base = "https://[2001:db8::1]:8443/";
    return e;
}

TEST(ExecutorLine, WritesFieldsInOrder) {
    // In `u=s8443.1`, `s` stands for https, 8443 is the port and 1 is the zero-based index of the
    // direct address that lends its host.
    EXPECT_EQ(full().to_line(), "d=" + k_device +
                                    ";p=1;r=m2:41234;a=192.0.2.7:41000,[2001:db8::1]:41000;"
                                    "h=Qm9vb2JvYm9vYm9vYm9vYm9vYm9vYm9vYm9vYm9vYm8;u=s8443.1");
    // Priority is written even at its default; unset fields leave no trace.
    EXPECT_EQ(Executor{}.to_line(), "p=0");
    Executor empties;
    empties.relay_url = "";
    empties.cert_hash = "";
    empties.envelope_base = "";
    empties.priority = 255;
    EXPECT_EQ(empties.to_line(), "p=255");
}

TEST(ExecutorLine, ReadsBackWhatItWrites) {
    const auto back = Executor::from_line(full().to_line());
    ASSERT_TRUE(back.has_value());
    Executor expected = full();
    expected.envelope_base = "https://[2001:db8::1]:8443";  // the short form drops the trailing slash
    EXPECT_EQ(*back, expected);

    Executor odd;
    // Escaping covers `%` as well as `;`, so text that already looks escaped survives: `%3B` is
    // written `%253B` and reads back as `%3B`. The `h` value is neither escaped nor unescaped,
    // otherwise `%cd` would come back as a single byte.
    odd.relay_url = "https://r.example/a;b%3Bc%25";
    odd.cert_hash = "ab%cd";
    odd.direct_addrs = {"h;1:2"};
    const std::string line = odd.to_line();
    EXPECT_EQ(line, "p=0;r=https://r.example/a%3Bb%253Bc%2525;a=h%3B1:2;h=ab%cd");
    EXPECT_EQ(Executor::from_line(line), odd);
}

TEST(ExecutorLine, Reading) {
    // The first of two equal keys wins (`p=3;p=4` gives 3), and unknown keys and empty parts are
    // skipped.
    struct Case {
        const char* line;
        std::uint8_t priority;
        // An empty entry is kept, so `a=` gives one empty address, not an empty list. Dropping the
        // gap in `x:1,,y:2` would shift the indexes that `u` refers to.
        std::vector<std::string> direct;
        std::optional<std::string> envelope;
    } cases[] = {
        {"", 0, {}, std::nullopt},
        {"p=3;p=4;z=9;;", 3, {}, std::nullopt},
        {"p=+7", 7, {}, std::nullopt},
        {"p=007", 7, {}, std::nullopt},
        {"a=", 0, {""}, std::nullopt},
        {"a=x:1,,y:2", 0, {"x:1", "", "y:2"}, std::nullopt},
        {"a=x:1;u=s443", 0, {"x:1"}, "https://x:443"},
        {"a=x:1,y:2;u=h80.1", 0, {"x:1", "y:2"}, "http://y:80"},
        {"a=x:1;u=s443.1", 0, {"x:1"}, std::nullopt},       // index out of range
        {"a=x:1;u=s443.99999999999999999999999", 0, {"x:1"}, std::nullopt},
        {"a=:1;u=s443", 0, {":1"}, std::nullopt},           // the address has no host
        {"a=x:p;u=s443", 0, {"x:p"}, std::nullopt},         // nor a port of digits
        {"u=s443", 0, {}, std::nullopt},
        {"u=", 0, {}, ""},
        {"u=s", 0, {}, "s"},
        {"u=s44a", 0, {}, "s44a"},
        {"u=s443.", 0, {}, "s443."},
        {"u=hello", 0, {}, "hello"},
        {"u=https://e.example:1/", 0, {}, "https://e.example:1/"},
    };
    for (const auto& c : cases) {
        const auto e = Executor::from_line(c.line);
        ASSERT_TRUE(e.has_value()) << c.line;
        EXPECT_EQ(e->priority, c.priority) << c.line;
        EXPECT_EQ(e->direct_addrs, c.direct) << c.line;
        EXPECT_EQ(e->envelope_base, c.envelope) << c.line;
    }
    // A key with an empty value reads as present but empty, even `d`, whose non-empty values must
    // be valid keys. Since to_line leaves out an empty relay_url or cert_hash, those do not
    // survive a round trip through the line.
    const auto empties = Executor::from_line("r=;h=;d=");
    ASSERT_TRUE(empties.has_value());
    EXPECT_EQ(empties->relay_url, "");
    EXPECT_EQ(empties->cert_hash, "");
    EXPECT_EQ(empties->device_pk, "");
}

TEST(ExecutorLine, RefusesBadDeviceAndPriority) {
    const std::string non_point = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uwo";
    // An address has 52 characters, so the first entry is one short.
    const std::string refused_d[] = {k_device.substr(0, 51), "not-a-key", non_point};
    for (const auto& d : refused_d) {
        const auto e = Executor::from_line("d=" + d + ";p=1");
        ASSERT_FALSE(e.has_value()) << d;
        // A bad `d` or `p` fails the whole line, unlike an unusable `u`, and the error names the
        // key without its value.
        EXPECT_EQ(e.error().message(), "malformed field: d");
    }
    // Accepted is one optional plus sign, then digits up to a value of 255; leading zeros pass, as
    // `+7` and `007` show above.
    for (const char* p : {"256", "-1", "", "+", "1a", "+-1", " 1"}) {
        const auto e = Executor::from_line(std::string("p=") + p);
        ASSERT_FALSE(e.has_value()) << p;
        EXPECT_EQ(e.error().message(), "malformed field: p");
    }
}

TEST(ExecutorLine, EnvelopeShortForm) {
    // Shortening needs a lower-case http or https scheme, a port, no path beyond a trailing slash,
    // and a host shared with a direct address. Otherwise the base is written whole. Index 0 is
    // left out, and an address that is passed over still counts: with `c:x, c:3` the match is
    // index 1.
    struct Case {
        const char* base;
        std::vector<std::string> direct;
        const char* field;
    } cases[] = {
        {"https://[2001:db8::1]:8443/", {"192.0.2.7:41000", "[2001:db8::1]:41000"}, "s8443.1"},
        {"https://192.0.2.7:8443", {"192.0.2.7:41000", "[2001:db8::1]:41000"}, "s8443"},
        {"http://c:80", {"a:1", "b:2", "c:3"}, "h80.2"},
        {"http://c:80", {"c:x", "c:3"}, "h80.1"},       // an address without a port of digits is passed over
        {"https://d:80", {"a:1"}, "https://d:80"},      // no host matches
        {"ftp://a:80", {"a:1"}, "ftp://a:80"},          // not http or https
        {"HTTPS://a:80", {"a:1"}, "HTTPS://a:80"},
        {"https://a", {"a:1"}, "https://a"},            // no port
        {"https://a:80/x", {"a:1"}, "https://a:80/x"},  // a path
        {"a:80", {"a:1"}, "a:80"},
    };
    for (const auto& c : cases) {
        Executor e;
        e.direct_addrs = c.direct;
        e.envelope_base = c.base;
        const std::string line = e.to_line();
        // `p` is written before `u`, so the separator is there to find, and adding 3 steps over
        // `;u=`. Nothing follows `u`, so the rest of the line is its value.
        EXPECT_EQ(line.substr(line.find(";u=") + 3), c.field) << c.base;
    }
}

TEST(ExecutorEndpoints, RelayAndEnvelope) {
    // What follows the colon of a short relay name is copied unchecked, so `m4:` gives a URL with
    // an empty port. The name itself is matched exactly: `M1` and `m5` give none, as does a name
    // without a colon.
    struct Case {
        std::optional<std::string> relay;
        std::optional<std::string> endpoint;
    } relays[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"https://relay.example:7/x", "https://relay.example:7/x"},
        {"http://relay.example:7", "http://relay.example:7"},
        {"m1:7473", "https://m1.reflector.tarnwick.net:7473/"},
        {"m4:", "https://m4.reflector.tarnwick.net:/"},
        {"m5:7473", std::nullopt},
        {"M1:7473", std::nullopt},
        {"m1", std::nullopt},
        // Values from other people's records become connection targets:
        // nothing but the web schemes is handed out.
        {"file:///etc/passwd", std::nullopt},
        {"gopher://x:70", std::nullopt},
    };
    for (const auto& c : relays) {
        Executor e;
        e.relay_url = c.relay;
        EXPECT_EQ(e.relay_endpoint(), c.endpoint) << c.relay.value_or("(none)");
    }

    // Trailing slashes are stripped before `/t/` and the address are appended, so `///` does not
    // leave a doubled slash. A short form left unresolved, such as `s8443`, has no web scheme and
    // gives none.
    struct Env {
        std::optional<std::string> base;
        std::optional<std::string> url;
    } envelopes[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"https://h:8443///", "https://h:8443/t/ADDR"},
        {"http://h:80", "http://h:80/t/ADDR"},
        {"file:///tmp/", std::nullopt},
        {"s8443", std::nullopt},
    };
    for (const auto& c : envelopes) {
        Executor e;
        e.envelope_base = c.base;
        EXPECT_EQ(e.envelope_endpoint("ADDR"), c.url) << c.base.value_or("(none)");
    }
}

TEST(ExecutorJson, WritesMembersInOrder) {
    EXPECT_EQ(to_compact(full().to_json()),
              "{\"device_pk\":\"" + k_device +
                  "\",\"relay_url\":\"m2:41234\",\"direct_addrs\":[\"192.0.2.7:41000\",\"[2001:db8::1]:41000\"],"
                  "\"cert_hash\":\"Qm9vb2JvYm9vYm9vYm9vYm9vYm9vYm9vYm9vYm9vYm8\",\"priority\":1,"
                  "\"envelope_base\":\"https://[2001:db8::1]:8443/\"}");
    // JSON tells empty from unset: empty strings are written, unset members and an empty address
    // list are left out. That is why this value survives the round trip here.
    Executor empties;
    empties.relay_url = "";
    empties.cert_hash = "";
    EXPECT_EQ(to_compact(empties.to_json()), "{\"relay_url\":\"\",\"cert_hash\":\"\",\"priority\":0}");
    EXPECT_EQ(Executor::from_json_text(to_compact(full().to_json())), full());
    EXPECT_EQ(Executor::from_json_text(to_compact(empties.to_json())), empties);
}

TEST(ExecutorJson, Reading) {
    // `envelope_url` is read as another name for `envelope_base`, and unknown members are ignored.
    const auto aliased = Executor::from_json_text(R"({"priority":2,"envelope_url":"https://e:1","other":true})");
    ASSERT_TRUE(aliased.has_value());
    EXPECT_EQ(aliased->envelope_base, "https://e:1");
    EXPECT_EQ(aliased->priority, 2);
    // Null counts as unset for these members, but is refused for `device_pk` in the table below.
    const auto nulls = Executor::from_json_text(R"({"priority":0,"relay_url":null,"cert_hash":null})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->relay_url, std::nullopt);

    // Only `priority` is required. Both spellings of the envelope member count as one field, so
    // giving the two together is a duplicate, reported as `envelope_base`.
    struct Case {
        const char* text;
        const char* message;
    } refused[] = {
        {R"({"device_pk":"x"})", "missing field `priority`"},
        {R"({"priority":1,"priority":2})", "duplicate field `priority`"},
        {R"({"priority":1,"envelope_base":"a","envelope_url":"b"})", "duplicate field `envelope_base`"},
        {R"("x")", "invalid type: string, expected struct Executor"},
        {R"({"priority":256})", "invalid value: integer `256`, expected u8"},
        {R"({"priority":-1})", "invalid value: integer `-1`, expected u8"},
        {R"({"priority":"1"})", "invalid type: string, expected u8"},
        {R"({"priority":1,"direct_addrs":"a"})", "invalid type: string, expected a sequence"},
        {R"({"priority":1,"device_pk":null})", "invalid type: null, expected a string"},
    };
    for (const auto& c : refused) {
        const auto r = Executor::from_json_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    // JSON null is a success that holds no executor, so the result has two layers: `->` passes the
    // error layer and value() the optional.
    const auto none = Executor::from_json_optional(json(nullptr));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(Executor::from_json_optional(json::parse(R"({"priority":4})"))->value().priority, 4);
}

}  // namespace
}  // namespace tarnwick::hail::executor_test
