/*
 * Pins the JSON form of the stored row values: which fields are required, which may be null, which
 * are left out when writing, and where numbers stop. Besides plain parsing and writing, two
 * shortcuts are held to the ordinary path: the reading of compact session and seat rows, and the
 * matching of a door row by the text around its number. Expected texts are compared byte for byte,
 * so field order and omitted fields are part of what is tested. The tests share helpers but no
 * state.
 */
#include "model/row_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::space::row_values_test {
namespace {

// Whether each record reads the value, in the order session, door, seat,
// capability, record key, allow, preview, link.
std::vector<bool> readers_taking(std::string_view text) {
    // The positions must stay in step with the lists in the next test, which tell the records
    // apart only by index.
    return {SessionRow::parse(text).has_value(), DoorRow::parse(text).has_value(),
            SeatRow::parse(text).has_value(),    CapRow::parse(text).has_value(),
            RecordKey::parse(text).has_value(),  AllowRow::parse(text).has_value(),
            Preview::parse(text).has_value(),    Link::parse(text).has_value()};
}

TEST(RowValues, WhatEachRecordTakes) {
    const std::vector<bool> none(8, false);
    // The object with all four required keys is taken by each of the eight records, which shows
    // that a record ignores keys it doesn't know. Text after the object, as in "{} {}", is
    // refused.
    const std::vector<std::pair<std::string, std::vector<bool>>> cases = {
        // Required fields: url, address, n, key.
        {"{}", {true, false, false, false, false, true, true, true}},
        {R"({"url":"u","address":"a","n":1,"key":"k"})", std::vector<bool>(8, true)},
        {R"("text")", none},
        {"1", none},
        {"true", none},
        {"null", none},
        {"[]", none},
        {"not json", none},
        {"", none},
        {"{} {}", none},
        // A key given twice refuses every record, known key or not.
        {R"({"x":1,"x":2})", none},
    };
    for (const auto& [text, taken] : cases) EXPECT_EQ(readers_taking(text), taken) << text;
    // For records with no required field, an empty object must equal a default-built one, so a
    // missing field and its default can't drift apart.
    EXPECT_EQ(SessionRow::parse("{}").value(), SessionRow{});
    EXPECT_EQ(AllowRow::parse("{}").value(), AllowRow{});
    EXPECT_EQ(Preview::parse("{}").value(), Preview{});
    EXPECT_EQ(Link::parse("{}").value(), Link{});
}

TEST(RowValues, SessionRows) {
    // path, runtime and open are optional, and null reads as absent. The name in the list below is
    // a plain string, for which null is a refusal.
    const auto nulls = SessionRow::parse(R"({"path":null,"runtime":null,"open":null,"unknown":{"a":1}})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->path || nulls->runtime || nulls->open);
    // since is an unsigned 64-bit whole number. 18446744073709551616 is one above the largest and
    // must be refused, not wrapped to 0; the largest itself is read just below.
    for (const char* text : {R"({"name":null})", R"({"id":"a","id":"b"})", R"({"since":-1})", R"({"since":1.5})",
                             R"({"since":18446744073709551616})", R"({"frame":5})", R"({"seat":["a"]})"})
        EXPECT_FALSE(SessionRow::parse(text)) << text;
    EXPECT_EQ(SessionRow::parse(R"({"since":18446744073709551615})")->since, 18446744073709551615u);

    // What is left out when empty stays out; five keys always.
    EXPECT_EQ(SessionRow{}.to_text(), R"({"id":"","by":"","name":"","seat":"","type":""})");
    SessionRow full;
    full.id = "s";
    full.by = "did:dht:p";
    full.since = 3;
    full.frame = "f";
    // Set but empty, which is not the same as absent: the expected text must contain "path":"".
    // The other fields all hold a value, so each one is seen in its written place.
    full.path = "";
    full.runtime = "frame";
    full.open = "a.txt";
    full.name = "N";
    full.seat = "addr";
    full.icon = "i";
    full.color = "c";
    full.type = "Tandem";
    full.description = "D";
    full.updated = "u";
    const std::string text = full.to_text();
    EXPECT_EQ(text, R"({"id":"s","by":"did:dht:p","since":3,"frame":"f","path":"","runtime":"frame",)"
                    R"("open":"a.txt","name":"N","seat":"addr","icon":"i","color":"c","type":"Tandem",)"
                    R"("description":"D","updated":"u"})");
    EXPECT_EQ(to_compact(full.to_json()), text);
    // Must come before device and written are set below: those two don't survive the trip through
    // text, so the records would no longer be equal.
    EXPECT_EQ(SessionRow::parse(text).value(), full);
    // The two fields filled from the row never reach the JSON.
    full.device = "dev";
    full.written = 9;
    EXPECT_EQ(full.to_text(), text);
}

// A text read as it is and with a leading space, which sends it to the
// strict reader: the same record, or a refusal both times.
template <class Row>
void reads_alike(const char* text) {
    // Read from a buffer of the text's exact size, with no terminator after
    // it, so that a read past the end shows under the address sanitizer.
    const std::string_view given(text);
    const auto exact = std::make_unique<char[]>(given.size());
    std::copy(given.begin(), given.end(), exact.get());
    const auto quick = Row::parse(std::string_view(exact.get(), given.size()));
    const auto strict = Row::parse(std::string(" ") + text);
    // Fatal, so that the dereferences below are reached only when both reads agree. When both
    // refused there is nothing to compare, and the test for quick leaves it at that.
    ASSERT_EQ(quick.has_value(), strict.has_value()) << text;
    if (quick) {
        EXPECT_EQ(*quick, *strict) << text;
    }
}

// Seat and session rows in the compact form they are written in are read
// without a JSON tree; every other text by the strict reader. A leading
// space sends a text to the strict reader, so each text here must read the
// same both ways: the same record, or a refusal both times.
TEST(RowValues, SeatAndSessionRowsReadTheSameInTheirCompactFormAsAnyOther) {
    // The entries carry no expected outcome, since the check is only that both reads agree. They
    // aim at the places where a reader of raw text could stray: escapes, bytes outside ASCII,
    // fields out of order or repeated, odd number forms, and texts cut right after a name or in
    // the middle of a value.
    const char* sessions[] = {
        "{}",
        R"({"id":"s","by":"did:dht:p","since":3,"frame":"f","path":"","runtime":"frame","open":"a.txt","name":"N",)"
        R"("seat":"addr","icon":"i","color":"c","type":"Tandem","description":"D","updated":"u"})",
        R"({"id":"","by":"","name":"","seat":"","type":""})",
        R"({"since":0})",
        R"({"since":18446744073709551615})",
        R"({"since":18446744073709551616})",
        R"({"since":007})",
        R"({"since":-1})",
        R"({"since":1.5})",
        R"({"since":1e3})",
        R"({"since":"3"})",
        R"({"name":"N","id":"s"})",       // out of the writer's order
        R"({"id":"a","id":"b"})",         // twice
        R"({"id":"a","name":"b","id":"c"})",
        R"({"id":"a\"b"})",               // an escape
        R"({"id":"a\u0041"})",
        "{\"id\":\"\xc3\xa9\"}",  // not ASCII
        "{\"id\":\"\xff\"}",      // not UTF-8
        R"({"id":"a"})" " ",
        R"({"id":"a"}x)",
        R"({"id":"a"})",
        R"({"id":"a",})",
        R"({"id":"a")",
        R"({"id":"a)",
        R"({"id":)",                      // cut right after a name
        R"({"id":"a","since":)",
        R"({"since":)",
        R"({"open":)",
        R"({"id":null})",
        R"({"path":null})",
        R"({"frame":5})",
        R"({"unknown":1})",
        R"({"id":"a","unknown":1})",
        R"({"idx":"a"})",
    };
    // A fatal failure inside a helper returns only from the helper. The wrapper makes it stop this
    // test as well.
    for (const char* text : sessions) ASSERT_NO_FATAL_FAILURE(reads_alike<SessionRow>(text));
    // The same idea for seats, with stress on the boolean: "truex" begins like a valid value, 1 is
    // no boolean, and the last cuts end right after a colon.
    const char* seats[] = {
        R"({"address":"a","by":"did:dht:p"})",
        R"({"address":"a","by":"","multi":true})",
        R"({"address":"a","multi":false})",
        R"({"address":"a","multi":truex})",
        R"({"address":"a","multi":1})",
        R"({"address":"","by":"p"})",
        R"({"by":"p","address":"a"})",
        R"({"by":"p"})",
        R"({"address":"a","address":"b"})",
        R"({"address":"a","by":"p","multi":true,"multi":false})",
        R"({"address":"a\/b"})",
        R"({"address":"a"} )",
        R"({"address":)",
        R"({"address":"a","by":)",
        R"({"address":"a","multi":)",
        "{}",
    };
    for (const char* text : seats) ASSERT_NO_FATAL_FAILURE(reads_alike<SeatRow>(text));
}

TEST(RowValues, DoorRows) {
    // at is written even when 0, while the optional fields are left out when unset. In the next
    // line keeps is false but set, so it is written.
    EXPECT_EQ((DoorRow{"u", std::nullopt, 0, std::nullopt, std::nullopt}.to_text()), R"({"url":"u","at":0})");
    EXPECT_EQ((DoorRow{"u", std::nullopt, 5, std::nullopt, false}.to_text()), R"({"url":"u","at":5,"keeps":false})");
    // An uptime is one of three exact words, or an object whose single key is "around" with null
    // as its value. A bare null means no uptime. An empty object, a further key or another
    // spelling refuses the whole row.
    const std::vector<std::pair<std::string, bool>> uptimes = {
        {R"("always_on")", true}, {R"("around")", true},  {R"("intermittent")", true}, {"null", true},
        {R"("Around")", false},   {R"("always-on")", false}, {R"("")", false},         {"5", false},
        {R"({"around":null})", true},     {R"({"around":1})", false},     {R"({"Around":null})", false},
        {R"({"around":null,"x":null})", false}, {"{}", false},
    };
    for (const auto& [uptime, ok] : uptimes)
        EXPECT_EQ(DoorRow::parse(R"({"url":"u","uptime":)" + uptime + "}").has_value(), ok) << uptime;

    // Written in the writer's own field order and without spaces, because the same text is
    // expected back below.
    const std::string text =
        R"({"url":"https://h/t/x","executor":{"device_pk":"d","priority":2},"at":7,"uptime":"around","keeps":false})";
    const auto door = DoorRow::parse(text);
    ASSERT_TRUE(door) << door.error().message;
    ASSERT_TRUE(door->executor);
    EXPECT_EQ(door->executor->priority, 2);
    EXPECT_EQ(door->to_text(), text);
    EXPECT_FALSE(DoorRow::parse(R"({"url":"u","executor":null,"keeps":null})")->executor);
    // priority ends at 255, so 256 is refused in the list below. An executor without a priority is
    // refused as well, though one without device_pk is read.
    EXPECT_EQ(DoorRow::parse(R"({"url":"u","executor":{"priority":255}})")->executor->priority, 255);
    for (const char* bad : {R"({"url":"u","executor":{"device_pk":"d"}})", R"({"url":"u","executor":{"priority":256}})",
                            R"({"url":"u","keeps":"no"})", R"({"url":5})", R"({"url":null})"})
        EXPECT_FALSE(DoorRow::parse(bad)) << bad;
}

// A stored door row is read by its text when it is the very text this
// device would write but for `at`: the split must be the writer's own
// text, escapes included, and anything else must not read as a match.
TEST(RowValues, ADoorRowsTextAroundItsAt) {
    hail::Executor executor;
    executor.direct_addrs = {"127.0.0.1:4700", "[2001:db8::5]:4700"};
    executor.cert_hash = std::string(43, 'A');
    executor.envelope_base = "http://127.0.0.1:4610";
    // The rows vary what can stand around the number: nothing after it, an uptime, keeps, and an
    // executor or none. They also cover 0 and the largest 64-bit value, and a url with quotes, a
    // line break, a control character or a byte that isn't UTF-8. Head and tail must carry
    // whatever the writer made of those.
    const std::vector<DoorRow> rows = {
        {"u", std::nullopt, 0, std::nullopt, std::nullopt},
        {"https://h/t/x", executor, 1766000000, "always_on", std::nullopt},
        {"https://h/t/x", executor, UINT64_MAX, std::nullopt, false},
        {"https://h/t/x", std::nullopt, 42, "around", true},
        {"a \"quoted\" \\ url\n\x01 \xC3\xA9", executor, 9, "intermittent", false},
        {"bad \xFF byte", std::nullopt, 9, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        const std::string text = row.to_text();
        const auto around = row.text_around_at();
        // The defining rule of the split: head, the decimal number and tail together are exactly
        // the written text. Reading the number back out of that text must then give at again.
        EXPECT_EQ(around.head + std::to_string(row.at) + around.tail, text);
        EXPECT_EQ(DoorRow::at_within(text, around), row.at) << text;
        if (row.executor) {
            // The overload takes the executor's JSON ready-made, and must give the same head as
            // the form that writes it itself.
            EXPECT_EQ(row.text_around_at(to_compact(row.executor->to_json())).head, around.head) << text;
        }
    }

    // For this row the tail is ,"uptime":"always_on"} and the head ends just before the digits, so
    // the texts below can put anything in between.
    const auto around = rows[1].text_around_at();
    const std::string& head = around.head;
    const std::string& tail = around.tail;
    // Only the decimal form the writer itself produces counts as a match. JSON would allow "5.0"
    // or a space before the 5, but such a text isn't the writer's and gives no number. The entry
    // with another url swaps one letter and keeps the length, so a comparison by size alone would
    // miss it.
    const std::vector<std::pair<std::string, std::string>> others = {
        {"no digits", head + tail},
        {"a sign", head + "-5" + tail},
        {"a leading zero", head + "05" + tail},
        {"a fraction", head + "5.0" + tail},
        {"spaces", head + " 5" + tail},
        {"past 64 bits", head + "18446744073709551616" + tail},
        {"another url", R"({"url":"https://h/t/y")" + head.substr(std::string(R"({"url":"https://h/t/x")").size()) +
                            "5" + tail},
        {"another uptime", head + "5" + R"(,"uptime":"around"})"},
        {"a field more", head + "5" + R"(,"uptime":"always_on","keeps":true})"},
        {"white space", head + "5" + tail + " "},
        {"empty", ""},
    };
    for (const auto& [name, text] : others) EXPECT_EQ(DoorRow::at_within(text, around), std::nullopt) << name;
    // A lone zero is the writer's own form and is accepted, although "05" is refused above.
    EXPECT_EQ(DoorRow::at_within(head + "0" + tail, around), 0u);
}

TEST(RowValues, SeatsCapabilitiesAndRecordKeys) {
    // by is written even when empty, multi only when true. A missing by reads as empty.
    EXPECT_EQ((SeatRow{"a", "did:dht:p", false}.to_text()), R"({"address":"a","by":"did:dht:p"})");
    EXPECT_EQ((SeatRow{"a", "", true}.to_text()), R"({"address":"a","by":"","multi":true})");
    EXPECT_EQ(SeatRow::parse(R"({"address":"a","multi":true})").value(), (SeatRow{"a", "", true}));

    EXPECT_EQ((CapRow{1, {}}.to_text()), R"({"n":1,"keys":{}})");
    // Inside keys a repeated name is allowed and the last value wins, so did:dht:b becomes "z".
    // This differs from the row's own keys, where a repeat such as two "n" refuses the row. The
    // map sorts the names, so writing puts did:dht:a first.
    const auto cap = CapRow::parse(R"({"keys":{"did:dht:b":"x","did:dht:a":"y","did:dht:b":"z"},"n":2})");
    ASSERT_TRUE(cap) << cap.error().message;
    EXPECT_EQ(cap->keys, (std::map<std::string, std::string>{{"did:dht:a", "y"}, {"did:dht:b", "z"}}));
    EXPECT_EQ(cap->to_text(), R"({"n":2,"keys":{"did:dht:a":"y","did:dht:b":"z"}})");
    for (const char* bad : {R"({"n":1,"n":2})", R"({"n":1,"keys":{"a":1}})", R"({"n":1,"keys":[]})",
                            R"({"n":1,"keys":null})", R"({"n":1,"keys":{},"keys":{}})"})
        EXPECT_FALSE(CapRow::parse(bad)) << bad;

    // A missing gen reads as 0. It is a 32-bit number: 4294967295 is read, and 4294967296 is
    // refused instead of wrapping to 0.
    EXPECT_EQ(RecordKey::parse(R"({"key":"k"})")->gen, 0u);
    EXPECT_EQ(RecordKey::parse(R"({"key":"k","gen":4294967295})")->gen, 4294967295u);
    EXPECT_FALSE(RecordKey::parse(R"({"key":"k","gen":4294967296})"));
    EXPECT_EQ((RecordKey{"k", 1}.to_text()), R"({"key":"k","gen":1})");
}

TEST(RowValues, RecordKeyReadsOnlyAFragmentOfExactly32Bytes) {
    const std::string bytes32(32, '\x07');
    const std::string fragment = base64url_encode(as_bytes(bytes32));
    // 32 bytes are 256 bits, and at six bits a character that takes 43 characters without padding.
    ASSERT_EQ(fragment.size(), 43u);
    const auto key = RecordKey{fragment, 1}.capability_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->to_fragment(), fragment);
    // The first two decode well but to 31 and 33 bytes. The padded one stands for the right bytes
    // in a form that isn't accepted, and the one ending in "!" has the right length but a
    // character outside the alphabet.
    const std::vector<std::string> refused = {
        base64url_encode(as_bytes(std::string(31, '\x07'))),
        base64url_encode(as_bytes(std::string(33, '\x07'))),
        fragment + "=",
        fragment.substr(0, 42) + "!",
        "",
    };
    for (const auto& text : refused) EXPECT_FALSE((RecordKey{text, 1}.capability_key())) << text;
}

TEST(RowValues, PreviewsLinksAndAllows) {
    EXPECT_EQ(Preview::parse(R"({"minutes":4294967295})")->minutes, 4294967295u);
    EXPECT_FALSE(Preview::parse(R"({"minutes":4294967296})"));
    // Zeros and false are written, only an empty by is left out. A Link is stricter: its last two
    // fields stay out of the text even when filled, as the expectation further down shows.
    EXPECT_EQ((Preview{"f", false, 0, 0, ""}.to_text()), R"({"frame":"f","fetched":false,"since":0,"minutes":0})");
    const Preview p{"f", true, 10, 30, "x"};
    EXPECT_EQ(p.to_text(), R"({"frame":"f","fetched":true,"since":10,"minutes":30,"by":"x"})");
    EXPECT_EQ(Preview::parse(p.to_text()).value(), p);

    EXPECT_EQ((Link{false, 0, "did:dht:p", "r"}.to_text()), R"({"dir":false,"bytes":0})");
    EXPECT_EQ(Link::parse(R"({"dir":true,"bytes":12})").value(), (Link{true, 12, "", ""}));
    EXPECT_FALSE(Link::parse(R"({"dir":1})"));

    EXPECT_TRUE(AllowRow::parse(R"({"remove":true})")->remove);
    // remove is a plain boolean, so null is a refusal and not a false.
    EXPECT_FALSE(AllowRow::parse(R"({"remove":null})"));
}

}  // namespace
}  // namespace tarnwick::space::row_values_test
