// Named keys without the vault: the name rule, the records' JSON forms, the
// merge of keys arriving from another device and a frame's lookup.

#include <gtest/gtest.h>

#include <string>

#include "model/named_keys.hpp"

namespace tarnwick::keys::named_keys_test {
namespace {

// Compared whole with the error message, so the wording and the en dash must match check_name byte
// for byte.
constexpr std::string_view k_rule = "a key name is 1–32 of a-z, 0-9 and _";

// Fixes the created time at 1, so a test varies only the updated time, which is the one the merge
// compares.
KeyRow row(std::string description, std::optional<std::string> value, std::uint64_t updated,
           std::map<std::string, Use> uses = {}) {
    return KeyRow{std::move(description), std::move(value), 1, updated, std::move(uses)};
}

// Length is tested at its edges: 0 and 33 characters fail, 32 pass. The last case ends in the two
// UTF-8 bytes of an accented letter, both outside a-z.
TEST(KeyNames, FollowTheRule) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"", false},
        {std::string(33, 'a'), false},
        {std::string(32, 'a'), true},
        {"weather_2", true},
        {"_", true},
        {"Weather", false},
        {"open-ai", false},
        {"open.ai", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        const auto checked = check_name(c.name);
        EXPECT_EQ(checked.has_value(), c.ok) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error().message, k_rule);
        }
    }
}

TEST(KeyRecords, ReadWithTheirDefaultsAndRefusals) {
    // Only description, created and updated are required: uses falls back to an empty map, value
    // to none, and an unknown member is passed over.
    const auto bare = KeyRow::deserialize(R"({"description":"d","created":1,"updated":2,"extra":[1]})");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_TRUE(bare->uses.empty());
    EXPECT_FALSE(bare->value);

    // Each text breaks one thing: a required member left out, a member given twice, a negative
    // time, or a description that is a number.
    for (const char* text : {R"({"created":1,"updated":2})", R"({"description":"d","updated":2})",
                             R"({"description":"d","created":1})", R"({"description":"d","created":1,"updated":2,"updated":3})",
                             R"({"description":"d","created":-1,"updated":2})", R"({"description":7,"created":1,"updated":2})"})
        EXPECT_FALSE(KeyRow::deserialize(text)) << text;

    // A grant has three states. Null (a/x) and a left-out member (b/y) both read as undecided,
    // while false (c/z) is a decision and must stay distinct, since the lookup answers the two
    // with different messages.
    const auto undecided = KeyRow::deserialize(
        R"({"description":"d","created":1,"updated":2,"uses":{"a/x":{"reason":"r","since":3,"granted":null},"b/y":{"since":4,"reason":"s"},"c/z":{"reason":"t","since":5,"granted":false}}})");
    ASSERT_TRUE(undecided) << undecided.error().message;
    EXPECT_EQ(undecided->uses.at("a/x").granted, std::nullopt);
    EXPECT_EQ(undecided->uses.at("b/y").granted, std::nullopt);
    EXPECT_EQ(undecided->uses.at("c/z").granted, false);
    EXPECT_FALSE(Use::deserialize(R"({"reason":"r","since":1,"granted":"yes"})"));
    EXPECT_FALSE(Use::deserialize(R"({"reason":"r"})"));
}

TEST(KeyRecords, WriteInDeclaredOrderLeavingOutAnAbsentValue) {
    // The uses are given with b/2 first but written with a/1 first, as std::map sorts by key. An
    // undecided grant is written as null, whereas an absent value drops its member.
    KeyRow r = row("why", std::nullopt, 9, {{"b/2", Use{"two", 5, true}}, {"a/1", Use{"one", 4, std::nullopt}}});
    EXPECT_EQ(to_compact(r.serialize()),
              R"({"description":"why","created":1,"updated":9,"uses":{"a/1":{"reason":"one","since":4,"granted":null},"b/2":{"reason":"two","since":5,"granted":true}}})");
    r.value = "s3cret";
    r.uses.clear();
    EXPECT_EQ(to_compact(r.serialize()), R"({"description":"why","value":"s3cret","created":1,"updated":9,"uses":{}})");
    EXPECT_EQ(KeyRow::deserialize(to_compact(r.serialize())).value(), r);
}

TEST(KeyMaps, RoundTripAndRefuseWhatIsNotAMap) {
    const KeyMap map{{"b", row("", "v", 2)}, {"a", row("x", std::nullopt, 3)}};
    const std::string text = write_map(map);
    EXPECT_EQ(text.substr(0, 6), R"({"a":{)");
    EXPECT_EQ(read_map(text).value(), map);
    EXPECT_EQ(filled_names(map), std::set<std::string>{"b"});
    EXPECT_FALSE(read_map("[]"));
    EXPECT_FALSE(read_map("not json"));
    // One row without its times refuses the whole map; it is not skipped to save the rest.
    EXPECT_FALSE(read_map(R"({"a":{"description":"d"}})"));
}

TEST(KeyMerge, LaterChangeWinsAndNoUseIsDropped) {
    // The two uses differ in reason, time and grant, so comparing a whole Use shows which side
    // won.
    const Use mine{"mine", 1, true};
    const Use theirs{"theirs", 2, false};
    const KeyRow local = row("local", "old", 10, {{"s/shared", mine}, {"s/local", mine}});

    {  // equal times: the arrival wins, the local-only use stays
        KeyMap map{{"k", local}};
        take(map, "k", row("arrived", "new", 10, {{"s/shared", theirs}, {"s/far", theirs}}));
        const KeyRow& got = map.at("k");
        EXPECT_EQ(got.description, "arrived");
        EXPECT_EQ(got.value, "new");
        EXPECT_EQ(got.uses.at("s/shared"), theirs);
        EXPECT_EQ(got.uses.at("s/local"), mine);
        EXPECT_EQ(got.uses.at("s/far"), theirs);
    }
    {  // an older arrival adds only its extra uses
        KeyMap map{{"k", local}};
        // At 9 against 10 the local row keeps its description, its value and its own s/shared;
        // only s/far, which it lacked, is taken over.
        take(map, "k", row("arrived", "new", 9, {{"s/shared", theirs}, {"s/far", theirs}}));
        KeyRow want = local;
        want.uses.emplace("s/far", theirs);
        EXPECT_EQ(map.at("k"), want);
    }
    {  // a name not yet held is inserted as it came
        KeyMap map{{"k", local}};
        take(map, "new", row("fresh", "v", 1));
        EXPECT_EQ(map.at("new"), row("fresh", "v", 1));
        EXPECT_EQ(map.at("k"), local);
    }
}

TEST(KeyMeRows, ReadTheNameAndTheRowOrRefuse) {
    const KeyRow r = row("d", "v", 3, {{"s/f", Use{"r", 1, true}}});
    const auto back = read_me_row(to_compact(write_me_row("weather", r)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->first, "weather");
    EXPECT_EQ(back->second, r);
    for (const char* text : {"", "{}", R"({"name":"x"})", R"({"name":1,"row":{}})",
                             R"({"name":"x","row":{"description":"d"}})", R"({"name":"x","row":[]})", "[1,2]"})
        EXPECT_FALSE(read_me_row(text)) << text;
}

// A name not held, a frame with no entry and an undecided entry share one message. A refusal has
// its own, and a granted frame is told when the key holds no value.
TEST(KeyLookup, SaysWhyAFrameGetsNoValue) {
    const KeyMap map{
        {"empty", row("", std::nullopt, 1, {{"s/on", Use{"", 1, true}}})},
        {"full", row("", "the value", 1,
                     {{"s/on", Use{"", 1, true}}, {"s/off", Use{"", 1, false}}, {"s/ask", Use{"", 1, {}}}})},
    };
    const struct {
        std::string name, use;
        std::string want;
    } cases[] = {
        {"missing", "s/on", "key \"missing\": not granted yet — the owner allows it under Keys"},
        {"full", "s/none", "key \"full\": not granted yet — the owner allows it under Keys"},
        {"full", "s/ask", "key \"full\": not granted yet — the owner allows it under Keys"},
        {"full", "s/off", "key \"full\": not allowed for this frame"},
        {"empty", "s/on", "key \"empty\": not set yet — the owner fills it in under Keys"},
    };
    for (const auto& c : cases) {
        const auto got = granted_value(map, c.use, c.name);
        ASSERT_FALSE(got) << c.name << " " << c.use;
        EXPECT_EQ(got.error().message, c.want);
        // Grant and value are separate: the empty row is granted and still gives no value, so it
        // alone in this table may pass is_granted.
        EXPECT_FALSE(is_granted(map, c.use, c.name) && c.name != "empty");
    }
    EXPECT_EQ(granted_value(map, "s/on", "full").value(), "the value");
    EXPECT_TRUE(is_granted(map, "s/on", "empty"));
    EXPECT_FALSE(is_granted(map, "s/ask", "full"));
}

TEST(KeyLookup, QuotesNamesWithEscapes) {
    EXPECT_EQ(quoted("plain"), "\"plain\"");
    // Quote, backslash and newline get short escapes; byte 0x01 is written as its hex code in
    // braces.
    EXPECT_EQ(quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

}  // namespace
}  // namespace tarnwick::keys::named_keys_test
