/*
 * Reads small records through JsonFields and checks the values, the defaults and the exact words
 * of each refusal. The readers here parse strictly, wrap the value with a Voice, then take one
 * field after another; TRY hands the first error straight back, so a bad text yields a single
 * message. The Voice decides both the wording and the error kind, which is why the same bad texts
 * are run through two of them. The last test nests one reader inside another to check how field
 * paths and caller-given messages come out.
 */
#include <gtest/gtest.h>

#include <array>

#include "util/json_fields.hpp"

namespace tarnwick::json_fields_test {
namespace {

// A record with one field of each kind the reader knows.
struct Sample {
    // The initial values here are the defaults: a field missing from the text leaves its member as
    // it was. The unusual ones, "unnamed" and 7, let a test tell an untouched member from one set
    // to empty or zero.
    std::string name = "unnamed";
    // Being optional, this field takes null as absent; a null for the plain string above is
    // refused.
    std::optional<std::string> note;
    bool on = false;
    std::uint8_t small = 7;
    std::uint64_t at = 0;
    std::vector<std::string> tags;
};

// Gives the positions for the list form: ["n",9,true] fills name, at and on in that order. Fields
// not named here cannot be set from a list, and a fourth item is refused. Reordering these names
// changes what existing lists mean.
constexpr std::array<std::string_view, 3> k_order = {"name", "at", "on"};

Result<Sample> read_sample(std::string_view text, const Voice& voice) {
    const json value = TRY(parse_json_strict(text));
    const auto r = TRY(JsonFields::of(value, voice, "struct Sample", k_order));
    Sample s;
    TRY(r.read("name", s.name));
    TRY(r.read("note", s.note));
    TRY(r.read("on", s.on));
    TRY(r.read("small", s.small));
    // The only field that must be present; read would leave the default in place, require refuses
    // the record.
    TRY(r.require("at", s.at));
    TRY(r.read("tags", s.tags));
    return s;
}

TEST(JsonFields, DefaultsUnknownKeysNullAndTheListForm) {
    // The unknown member "extra" is passed over, whatever is nested in it.
    auto bare = read_sample(R"({"at":5,"extra":{"x":[1]}})", Voice{});
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(bare->name, "unnamed");
    EXPECT_EQ(bare->small, 7);
    EXPECT_EQ(bare->at, 5u);
    EXPECT_FALSE(bare->note);

    // 255 is the largest value the one-byte field holds, and -0 is accepted for an unsigned field
    // although -1 is refused.
    auto full = read_sample(R"({"name":"n","note":null,"on":true,"small":255,"at":-0,"tags":["a","b"]})", Voice{});
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->name, "n");
    EXPECT_FALSE(full->note);  // null reads as absent where the field may be absent
    EXPECT_TRUE(full->on);
    EXPECT_EQ(full->small, 255);
    EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));

    auto listed = read_sample(R"(["n",9,true])", Voice{});
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->name, "n");
    EXPECT_EQ(listed->at, 9u);
    EXPECT_TRUE(listed->on);
}

TEST(JsonFields, EachVoiceWordsItsRefusals) {
    const Voice typed;
    // The arguments are the error kind, a prefix for the messages, and the marks put before and
    // after a field name, giving for example: sample: "name" is not text.
    Voice plain = Voice::plain_words(ErrorKind::corrupt, "sample: ", "\"", "\"");
    struct Case {
        const char* text;
        const char* typed;
        const char* plain;
    };
    // Each text has one fault, so the expected message does not depend on the order of the reads.
    // The typed range follows the member's type: 256 is one past what small can hold, so its
    // message says 0 to 255, while at names the 64-bit limit.
    const Case cases[] = {
        {R"({"name":"n"})", "missing field `at`", "sample: missing field `at`"},
        {R"({"at":1,"name":null})", "invalid type for field `name`: expected a string", "sample: \"name\" is not text"},
        {R"({"at":1,"note":5})", "invalid type for field `note`: expected a string", "sample: \"note\" is not text"},
        {R"({"at":1,"on":"yes"})", "invalid type for field `on`: expected a boolean",
         "sample: \"on\" is not true or false"},
        {R"({"at":1,"small":256})", "invalid value for field `small`: expected an integer from 0 to 255",
         "sample: \"small\" is not a whole number"},
        {R"({"at":-1})", "invalid value for field `at`: expected an integer from 0 to 18446744073709551615",
         "sample: \"at\" is not a whole number"},
        {R"({"at":1.5})", "invalid value for field `at`: expected an integer from 0 to 18446744073709551615",
         "sample: \"at\" is not a whole number"},
        {R"({"at":1,"tags":"a"})", "invalid type for field `tags`: expected a sequence", "sample: \"tags\" is not a list"},
        {R"({"at":1,"tags":["a",2]})", "invalid type for field `tags`: expected a sequence of strings",
         "sample: \"tags\" holds a non-text item"},
        {R"("x")", "invalid type: expected struct Sample", "sample: struct Sample is not an object"},
        {R"(["n",1,true,4])", "too many fields for struct Sample", "sample: struct Sample has too many fields"},
    };
    for (const auto& c : cases) {
        auto t = read_sample(c.text, typed);
        ASSERT_FALSE(t) << c.text;
        EXPECT_EQ(t.error().message, c.typed);
        EXPECT_EQ(t.error().kind, ErrorKind::invalid);
        auto p = read_sample(c.text, plain);
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error().message, c.plain);
        EXPECT_EQ(p.error().kind, ErrorKind::corrupt);
    }
}

TEST(JsonFields, NestedRecordsMapsListsAndWords) {
    enum class Tone { low, high };
    const Voice voice = Voice::plain_words(ErrorKind::corrupt, "", "\"", "\"");
    // An empty optional marks an unknown word; read_word then refuses with the message passed to
    // it.
    auto tone_named = [](std::string_view word) -> std::optional<Tone> {
        if (word == "low") return Tone::low;
        if (word == "high") return Tone::high;
        return std::nullopt;
    };
    auto read = [&](std::string_view text) -> Result<std::pair<Tone, std::map<std::string, std::uint64_t>>> {
        const json value = TRY(parse_json_strict(text));
        // No field order is given here, so the list form is not available and "[]" is refused as
        // not an object.
        const auto r = TRY(JsonFields::of(value, voice, "the record"));
        Tone tone = Tone::low;
        std::map<std::string, std::uint64_t> level;
        // The given sentence is used whole for an unknown word such as "loud". A value that is not
        // text, such as 1, gets the voice's usual wording with the field name instead.
        TRY(r.read_word("tone", tone, tone_named, "a tone is low or high"));
        TRY(r.read_with("level", level, [&](const json& v) -> Result<std::map<std::string, std::uint64_t>> {
            // within adds the outer field to the path, so a fault in marks reads "level"."marks".
            // The last argument names the record itself and appears as written, hence its own
            // quotes.
            const auto inner = TRY(JsonFields::of(v, voice.within("level"), "\"level\""));
            std::map<std::string, std::uint64_t> out;
            // The limit is inclusive: 100 is read and 101 refused. The refusal uses the words "a
            // mark" and does not say which key held the number.
            TRY(inner.read_map("marks", out, [&](const json& n) { return inner.number(n, "a mark", 100); }));
            return out;
        }));
        return std::make_pair(tone, level);
    };
    auto good = read(R"({"tone":"high","level":{"marks":{"a":1,"b":100}}})");
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(good->first, Tone::high);
    EXPECT_EQ(good->second, (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 100}}));

    struct Case {
        const char* text;
        const char* error;
    };
    // Texts without "tone" get past that read with the default, so their refusals come from
    // "level".
    const Case cases[] = {
        {R"({"tone":"loud"})", "a tone is low or high"},
        {R"({"tone":1})", "\"tone\" is not text"},
        {R"({"level":[]})", "\"level\" is not an object"},
        {R"({"level":{"marks":[]}})", "\"level\".\"marks\" is not an object"},
        {R"({"level":{"marks":{"a":101}}})", "a mark is not a whole number"},
        {"[]", "the record is not an object"},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error);
    }
}

}  // namespace
}  // namespace tarnwick::json_fields_test
