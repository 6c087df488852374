/*
 * Checks the readers that turn the rows of one key family into typed values. Each test writes rows
 * into a fresh store, good and malformed side by side, and compares what a reader returns.
 * Reserved rows are shared text that anyone's copy may have written, so the readers skip what they
 * cannot use and do not fail on it; the tests fix which flaws drop a row and which leave a
 * default.
 */
#include "rows/row_readers.hpp"

#include <gtest/gtest.h>

#include "rows_fixture.hpp"

namespace tarnwick::space::row_readers_test {
namespace {

class RowReaders : public testing::RowsTest {
protected:
    // Rows go in unsigned, as the readers look at key, value, writer and clock. The default writer
    // carries the identity "did:dht:p", which some readers report back.
    void put(std::string_view key, std::optional<std::string_view> value,
             std::string_view writer = "member:did:dht:p") {
        write(writer, key, value);
    }
    // The row must exist, since the result of the lookup is used unchecked.
    std::uint64_t hlc_of(std::string_view key) const { return rows().get(key)->hlc; }
};

// The key decides: "session/did:dht:u#d/a/b" gives person "did:dht:u", device "d" and, after the
// first slash behind the device, id "a/b". The `id` and `by` inside the value are ignored.
TEST_F(RowReaders, SessionsTakeIdPersonAndDeviceFromTheKey) {
    put("session/did:dht:u#d/s1", R"({"id":"other","by":"did:dht:x","name":"N","type":"Web"})");
    // An id may be empty so long as its slash is there; without the slash the key is no session.
    put("session/did:dht:u#d/", "{}");
    put("session/did:dht:u#d/a/b", "{}");
    put("session/did:dht:u#d", "{}");         // no session id
    put("session/#d/s", "{}");                // no person
    // Readable JSON, but a list where an object is needed.
    put("session/did:dht:u#d/x/", "[1]");     // value does not read
    put("session/did:dht:u#d/gone", "{}");
    put("session/did:dht:u#d/gone", std::nullopt);
    put("sessions/did:dht:u#d/s9", "{}");     // another family
    const auto sessions = sessions_in(rows());
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.id);
    // In key order: ".../" sorts before ".../a/b" and ".../s1".
    EXPECT_EQ(ids, (std::vector<std::string>{"", "a/b", "s1"}));
    const SessionRow& s1 = sessions.back();
    EXPECT_EQ(s1.by, "did:dht:u");
    EXPECT_EQ(s1.device, "d");
    EXPECT_EQ(s1.name, "N");
    EXPECT_EQ(s1.type, "Web");
    // The time comes from the row's own clock, not from its value.
    EXPECT_EQ(s1.written, hlc_of("session/did:dht:u#d/s1"));
}

// Three families with different strictness: a door needs a non-empty url and a '#' with no slash
// behind it, a seat needs an address, and an allow needs the '#'.
TEST_F(RowReaders, DoorsSeatsAndAllows) {
    put("door/did:dht:u#d", R"({"url":"https://h/t/x","at":5})");
    put("door/did:dht:u#e", R"({"url":""})");
    put("door/did:dht:u#f", "{}");
    put("door/did:dht:ud", R"({"url":"x"})");
    put("door/did:dht:u#g/x", R"({"url":"x"})");
    const auto doors = doors_in(rows());
    ASSERT_EQ(doors.size(), 1u);
    EXPECT_EQ(doors.at("did:dht:u#d").at, 5u);

    put("seat/s1", R"({"address":"a1","by":"did:dht:u"})");
    // The whole rest of the key names the seat, so this one is listed as "s2/uaddr".
    put("seat/s2/uaddr", R"({"address":"a2","multi":true})");
    put("seat/s3", R"({"address":""})");
    put("seat/s4", "nope");
    const auto seats = seats_in(rows());
    ASSERT_EQ(seats.size(), 2u);
    EXPECT_EQ(seats.at("s1").address, "a1");
    EXPECT_TRUE(seats.at("s2/uaddr").multi);

    put("allow/did:dht:u#d", R"({"remove":true})");
    put("allow/did:dht:u#e", "{}");
    put("allow/nohash", R"({"remove":true})");
    // A `remove` of the wrong type drops the row, whereas a missing one reads as false.
    put("allow/did:dht:u#f", R"({"remove":"yes"})");
    const auto allows = allows_in(rows());
    ASSERT_EQ(allows.size(), 2u);
    EXPECT_TRUE(allows.at("did:dht:u#d").remove);
    EXPECT_FALSE(allows.at("did:dht:u#e").remove);
}

// Slashes around the name are trimmed, so three keys stand for "docs". They sort as "link//docs",
// "link/docs", "link/docs/", and the last gives 3 bytes although "link//docs" was written after
// it.
TEST_F(RowReaders, LinksTrimTheirNamesAndTheLastKeyWins) {
    put("link/docs", R"({"dir":true,"bytes":1})");
    put("link/docs/", R"({"dir":true,"bytes":3})");
    put("link//docs", R"({"dir":true,"bytes":2})");
    put("link/music", R"({"bytes":9})", "owner:did:dht:o");
    put("link/tools", R"({"bytes":9})", "frame:x");   // no writer identity
    put("link///", R"({"bytes":9})");                   // no name
    // A negative size makes the value unreadable, so this name is missing from the two counted
    // below.
    put("link/bad", R"({"bytes":-1})");
    const Links links = links_in(rows());
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links.at("docs").bytes, 3u);
    EXPECT_EQ(links.at("docs").linked_by, "did:dht:p");
    EXPECT_EQ(links.at("docs").origin, std::string(rows().get("link/docs/")->by));
    EXPECT_EQ(links.at("music").linked_by, "did:dht:o");
}

TEST_F(RowReaders, PreviewsDroppedAndPins) {
    put("settings/preview/s1", R"({"frame":"f","minutes":5})");
    put("settings/preview/s2", "not json");
    const auto previews = previews_in(rows());
    ASSERT_EQ(previews.size(), 2u);
    EXPECT_EQ(previews.at("s1").minutes, 5u);
    // Unlike a seat or a door, a preview whose value cannot be read is kept, with its defaults.
    EXPECT_EQ(previews.at("s2"), Preview{});

    // The value is not looked at; what counts is who wrote the row and when, so a writer without
    // an identity is skipped.
    put("settings/dropped/s1", "anything", "owner:did:dht:o");
    put("settings/dropped/s2", "x", "frame:y");
    const auto dropped = dropped_in(rows());
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped.at("s1"), std::pair(std::string("did:dht:o"), hlc_of("settings/dropped/s1")));

    put("settings/pin/b", "1");
    // An empty value still pins; only deleting the row takes the pin away.
    put("settings/pin/a", "");
    put("settings/pin/c", "1");
    put("settings/pin/c", std::nullopt);
    // A family of its own: "settings/pinfile/" does not begin with "settings/pin/", so files never
    // show up among the pins.
    put("settings/pinfile/docs/z.txt", "1");
    put("settings/pinfile/a b", "1");
    EXPECT_EQ(pins_in(rows()), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(pinned_files_in(rows()), (std::vector<std::string>{"a b", "docs/z.txt"}));
}

TEST_F(RowReaders, TheTwoSingleRows) {
    // Before anything is written both readers return nothing, not a default value.
    EXPECT_FALSE(cap_row_in(rows()));
    EXPECT_FALSE(record_key_in(rows()));
    put("settings/cap", R"({"n":2,"keys":{"did:dht:a":"x"}})");
    put("publish/record", R"({"key":"k","gen":1})");
    ASSERT_TRUE(cap_row_in(rows()));
    EXPECT_EQ(cap_row_in(rows())->n, 2u);
    EXPECT_EQ(record_key_in(rows()), (RecordKey{"k", 1}));
    // A deleted row is absent; an unreadable one is nothing.
    put("settings/cap", std::nullopt);
    put("publish/record", R"({"gen":1})");
    EXPECT_FALSE(cap_row_in(rows()));
    EXPECT_FALSE(record_key_in(rows()));
}

}  // namespace
}  // namespace tarnwick::space::row_readers_test
