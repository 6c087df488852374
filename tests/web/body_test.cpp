// The typed readers of an owner body: what each takes, what it takes as
// absent, and its exact refusal, over one table of bodies.

#include <gtest/gtest.h>

#include "web/body.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web::body_test {
namespace {

// What a reader made of one body: its value as JSON (null for none), or the
// refusal's status and sentence.
struct Read {
    // JSON null stands for "taken, but absent". The status tells it apart from a refusal, which
    // also has a null value.
    json value;
    int status = 0;
    std::string refusal;
    bool operator==(const Read&) const = default;
};
// Status 0 marks a value that was accepted. It is no HTTP status, so it cannot be equal to a
// refusal's 422.
Read ok(json value) { return Read{std::move(value), 0, {}}; }
Read refused(std::string sentence) { return Read{nullptr, 422, std::move(sentence)}; }

template <class T>
Read read_of(const std::expected<T, Response>& got) {
    if (!got) return Read{nullptr, got.error().status, got.error().body};
    // Most readers give an optional, for a field that may be missing, but bool_field gives a plain
    // bool. The requires test picks the branch at compile time, and only the first one unwraps
    // twice: once the expected, once the optional.
    if constexpr (requires { got->has_value(); }) {
        if (!got->has_value()) return ok(nullptr);
        return ok(json(**got));
    } else {
        return ok(json(*got));
    }
}

// gtest uses this to print both sides of a failed comparison. Without it a mismatch would show as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Read& read) {
    return out << read.value.dump() << " " << read.status << " " << read.refusal;
}

constexpr std::string_view k_tiers[] = {"open", "members", "own"};

// One body, followed by what each of the six readers must make of it, in the order in which the
// loop calls them.
struct Case {
    std::string body;
    Read optional_text;
    Read text_or_null;
    Read optional_bool;
    Read bool_field;
    Read texts;
    Read word;
};

TEST(OwnerBodies, EachReaderTakesItsTypeAndRefusesTheRest) {
    const Read not_object = refused("the body must be a JSON object");
    const Read text = refused("the field `f` must be text");
    const Read text_null = refused("the field `f` must be text or null");
    const Read boolean = refused("the field `f` must be true or false");
    const Read lacks = refused("the body lacks the field `f`");
    const Read texts = refused("the field `f` must be a list of texts");
    const Read word = refused("the field `f` must be one of open, members, own");
    // The readers differ most on null: optional_text and the two bool readers refuse it,
    // text_or_null takes it as none, and the list and word readers treat it like a missing field.
    // Only bool_field insists that the field is there. Nothing is converted or trimmed: "true" is
    // not a bool, 0 is not false, and "own " is not "own".
    const Case cases[] = {
        {"[]", not_object, not_object, not_object, not_object, not_object, not_object},
        {"null", not_object, not_object, not_object, not_object, not_object, not_object},
        {R"("f")", not_object, not_object, not_object, not_object, not_object, not_object},
        {"{}", ok(nullptr), ok(nullptr), ok(nullptr), lacks, ok(nullptr), ok(nullptr)},
        {R"({"F":true,"g":"own"})", ok(nullptr), ok(nullptr), ok(nullptr), lacks, ok(nullptr), ok(nullptr)},
        {R"({"f":null})", text, ok(nullptr), boolean, boolean, ok(nullptr), ok(nullptr)},
        {R"({"f":""})", ok(""), ok(""), boolean, boolean, texts, word},
        {R"({"f":"own"})", ok("own"), ok("own"), boolean, boolean, texts, ok("own")},
        {R"({"f":"Own"})", ok("Own"), ok("Own"), boolean, boolean, texts, word},
        {R"({"f":"own "})", ok("own "), ok("own "), boolean, boolean, texts, word},
        {R"({"f":true})", text, text_null, ok(true), ok(true), texts, word},
        {R"({"f":false})", text, text_null, ok(false), ok(false), texts, word},
        {R"({"f":0})", text, text_null, boolean, boolean, texts, word},
        {R"({"f":"true"})", ok("true"), ok("true"), boolean, boolean, texts, word},
        {R"({"f":[]})", text, text_null, boolean, boolean, ok(json::array()), word},
        {R"({"f":["a","b"]})", text, text_null, boolean, boolean, ok(json{"a", "b"}), word},
        {R"({"f":["a",null]})", text, text_null, boolean, boolean, texts, word},
        {R"({"f":[["a"]]})", text, text_null, boolean, boolean, texts, word},
        {R"({"f":{"a":"b"}})", text, text_null, boolean, boolean, texts, word},
    };
    for (const auto& c : cases) {
        const json body = json::parse(c.body);
        EXPECT_EQ(read_of(optional_text(body, "f")), c.optional_text) << c.body;
        EXPECT_EQ(read_of(text_or_null(body, "f")), c.text_or_null) << c.body;
        EXPECT_EQ(read_of(optional_bool(body, "f")), c.optional_bool) << c.body;
        EXPECT_EQ(read_of(bool_field(body, "f")), c.bool_field) << c.body;
        EXPECT_EQ(read_of(texts_field(body, "f")), c.texts) << c.body;
        EXPECT_EQ(read_of(word_field(body, "f", k_tiers)), c.word) << c.body;
    }
}

// A name read from disk need not be UTF-8: the answer carries it replaced,
// as every JSON answer does, instead of throwing inside the handler.
TEST(JsonAnswers, TextThatIsNotUtf8IsWrittenReplaced) {
    // A lone 0xE9 is "é" in Latin-1 but an unfinished sequence in UTF-8, and nlohmann's dump()
    // throws on it by default. The answer must hold EF BF BD in its place, the bytes of U+FFFD.
    const json name = {{"name", std::string("caf\xe9")}};
    Response answer = json_answer(200, name);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"name\":\"caf\xef\xbf\xbd\"}");
    ordered_json view;
    view["name"] = std::string("\xff");
    EXPECT_EQ(json_200(view).body, "{\"name\":\"\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace tarnwick::web::body_test
