// The chat table's own rules: authors' addresses, the chat id both ways
// round, which rows tell, and unread counting with its preview, also over
// row values another home may have written any way it liked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/chats/table.hpp"
#include "substrate/text.hpp"
#include "util/blake3.hpp"

namespace tarnwick::daemon::chat_table_test {
namespace {

// Passes plain strings and JSON text to the chat table's functions, with no home, store or clock
// behind them. The unread tests share one path: Row literals go through counted, which calls
// count_unread as k_me, and the returned count and last preview are compared. Whose row it is
// shows in the key, which starts with an address; time and kind come from the JSON value. Expected
// chat ids are hashed here by id_of_text, so chat_id is held to a fixed text layout and not just
// to itself.
const std::string k_me = "ymeaddress";
const std::string k_you = "yyouaddress";

// The z32 text carries 5 bits a character, so a digest of 32 bytes, 256 bits, comes out as 52
// characters; the id test checks that length too.
std::string id_of_text(const std::string& text) {
    const auto digest = blake3(as_bytes(text));
    return hail::z32::encode(ByteView(digest.data(), digest.size()));
}

TEST(ChatRules, AddressLosesEveryLeadingDidPrefix) {
    // The prefix is cut again and again, but only at the very start: a doubled prefix leaves
    // "abc", a bare prefix leaves the empty string, and one further inside the text stays.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"did:dht:abc", "abc"},
        {"did:dht:did:dht:abc", "abc"},
        {"abc", "abc"},
        {"did:dht:", ""},
        {"did:key:abc", "did:key:abc"},
        {"abc did:dht:x", "abc did:dht:x"},
    };
    for (const auto& [did, address] : cases) EXPECT_EQ(chats::address_of(did), address) << did;
}

TEST(ChatRules, ChatIdIsTheSameBothWaysRound) {
    struct Case {
        std::string a, b;
        std::string smaller, larger;  // as the id's text must order them
    };
    const std::vector<Case> cases{
        {"did:dht:bbb", "did:dht:aaa", "did:dht:aaa", "did:dht:bbb"},
        // A prefix of the other is the smaller.
        {"did:dht:abc", "did:dht:ab", "did:dht:ab", "did:dht:abc"},
        // Bytes compare unsigned: a UTF-8 lead byte comes after 'z'.
        {"did:dht:\xC3\xA9", "did:dht:z", "did:dht:z", "did:dht:\xC3\xA9"},
        // Upper case sorts before lower case; the texts are not folded.
        {"did:dht:a", "did:dht:B", "did:dht:B", "did:dht:a"},
        {"did:dht:same", "did:dht:same", "did:dht:same", "did:dht:same"},
        {"", "did:dht:x", "", "did:dht:x"},
    };
    for (const auto& c : cases) {
        // For bbb and aaa the hashed text is "hail/chat/v1", did:dht:aaa and did:dht:bbb, joined
        // by line feeds. Both argument orders are held against this one value, so two homes that
        // each name themselves first still reach the same id.
        const std::string want = id_of_text("hail/chat/v1\n" + c.smaller + "\n" + c.larger);
        EXPECT_EQ(chats::chat_id(c.a, c.b), want) << c.a << " / " << c.b;
        EXPECT_EQ(chats::chat_id(c.b, c.a), want) << c.b << " / " << c.a;
        EXPECT_EQ(want.size(), 52u);
    }
    // Identities are taken exactly as given: the DID's prefix is part of it.
    EXPECT_NE(chats::chat_id("did:dht:a", "did:dht:b"), chats::chat_id("a", "b"));
}

TEST(ChatRules, WhichRowsTell) {
    // The kind must be a string and match exactly, case included. A media row tells while its
    // "ended" is missing or null. Values that are no object answer false, even an array that holds
    // a good row.
    const std::vector<std::pair<json, bool>> cases{
        {json{{"kind", "message"}}, true},
        {json{{"kind", "wave"}}, true},
        {json{{"kind", "media"}}, true},
        {json{{"kind", "media"}, {"ended", nullptr}}, true},
        {json{{"kind", "media"}, {"ended", 12}}, false},
        {json{{"kind", "media"}, {"ended", false}}, false},  // set, whatever it says
        {json{{"kind", "message"}, {"ended", 12}}, true},    // only calls end
        {json{{"kind", "got"}}, false},
        {json{{"kind", "Message"}}, false},
        {json{{"kind", 1}}, false},
        {json{{"kind", json::array({"message"})}}, false},
        {json::object(), false},
        {json("message"), false},
        {json::array({json{{"kind", "message"}}}), false},
        {json(nullptr), false},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(chats::tells(value), want) << value.dump();
}

// The value is raw text and not a json object, so that a case can also hold text that does not
// parse.
struct Row {
    std::string key, value;
};

// The callers pass temporary rows and read the result after those are gone, so the preview in
// Unread has to stand on its own.
chats::Unread counted(const std::vector<Row>& rows) {
    std::vector<chats::ChatRow> in;
    for (const auto& row : rows) in.push_back(chats::ChatRow{row.key, row.value});
    return chats::count_unread(in, k_me);
}

std::string theirs(int n) { return k_you + "/m" + std::to_string(n); }
std::string row_of(const std::string& kind, std::uint64_t at) {
    return json{{"kind", kind}, {"at", at}}.dump();
}

// Rows are put in order of time before they are counted. Each message adds one, while neighbouring
// waves add one together, and so do the two neighbouring calls: waves at 1 and 2 with calls at 3
// and 4 give 2. A message between two waves ends the run, which makes 3.
TEST(ChatRules, UnreadCountsRunsOfWavesOnce) {
    struct Case {
        const char* what;
        std::vector<Row> rows;
        std::uint64_t count;
        // Empty exactly where the count is 0; otherwise the newest row that counted.
        std::optional<std::pair<std::uint64_t, std::string>> last;  // at, kind
    };
    // The key names the reader, so each side has its own mark. Only rows later than the mark
    // count: with a mark at 5, rows at 4 and 5 are read and the one at 6 is not. A mark that reads
    // as 0 therefore still leaves out a row at time 0.
    const std::string read = "read/" + k_me;
    const std::vector<Case> cases{
        {"no rows", {}, 0, std::nullopt},
        {"three waves", {{theirs(1), row_of("wave", 1)}, {theirs(2), row_of("wave", 2)}, {theirs(3), row_of("wave", 3)}},
         1, std::pair{3u, "wave"}},
        {"three messages",
         {{theirs(1), row_of("message", 1)}, {theirs(2), row_of("message", 2)}, {theirs(3), row_of("message", 3)}},
         3, std::pair{3u, "message"}},
        {"wave, message, wave",
         {{theirs(1), row_of("wave", 1)}, {theirs(2), row_of("message", 2)}, {theirs(3), row_of("wave", 3)}}, 3,
         std::pair{3u, "wave"}},
        {"waves then calls", {{theirs(1), row_of("wave", 1)}, {theirs(2), row_of("wave", 2)},
                              {theirs(3), row_of("media", 3)}, {theirs(4), row_of("media", 4)}},
         2, std::pair{4u, "media"}},
        // Sorted by time, not by key: the keys' order would make two runs.
        {"sorted by at", {{theirs(1), row_of("wave", 5)}, {theirs(2), row_of("message", 1)},
                          {theirs(3), row_of("wave", 4)}},
         2, std::pair{5u, "wave"}},
        // Same time: kind decides the order, "message" before "wave".
        {"ties by kind", {{theirs(1), row_of("wave", 7)}, {theirs(2), row_of("message", 7)}}, 2,
         std::pair{7u, "wave"}},
        {"my own rows never count", {{k_me + "/m1", row_of("message", 9)}, {k_me + "/m2", row_of("wave", 9)}}, 0,
         std::nullopt},
        {"after the read mark only",
         {{read, json{{"at", 5}}.dump()}, {theirs(1), row_of("message", 4)}, {theirs(2), row_of("message", 5)},
          {theirs(3), row_of("message", 6)}},
         1, std::pair{6u, "message"}},
        {"read mark past everything", {{read, json{{"at", 50}}.dump()}, {theirs(1), row_of("message", 4)}}, 0,
         std::nullopt},
        {"their read mark is not mine",
         {{"read/" + k_you, json{{"at", 50}}.dump()}, {theirs(1), row_of("message", 4)}}, 1, std::pair{4u, "message"}},
        {"a read mark that is no unsigned integer reads as 0",
         {{read, json{{"at", -3}}.dump()}, {theirs(1), row_of("message", 0)}, {theirs(2), row_of("message", 1)}}, 1,
         std::pair{1u, "message"}},
        {"a read mark of text reads as 0", {{read, json{{"at", "99"}}.dump()}, {theirs(1), row_of("message", 1)}}, 1,
         std::pair{1u, "message"}},
        {"a read mark that is no JSON reads as 0", {{read, "{"}, {theirs(1), row_of("message", 1)}}, 1,
         std::pair{1u, "message"}},
        {"ended calls and marks do not tell",
         {{theirs(1), json{{"kind", "media"}, {"at", 3}, {"ended", 4}}.dump()},
          {"got/" + k_you, json{{"kind", "got"}, {"at", 9}}.dump()}},
         0, std::nullopt},
        // A key that merely starts with my address is someone else's.
        {"my address as a longer segment", {{k_me + "x/m1", row_of("message", 2)}}, 1, std::pair{2u, "message"}},
    };
    for (const auto& c : cases) {
        const auto got = counted(c.rows);
        EXPECT_EQ(got.count, c.count) << c.what;
        // This has to be an ASSERT: with only one of the two set, the lines below would read an
        // empty optional.
        ASSERT_EQ(got.last.has_value(), c.last.has_value()) << c.what;
        if (!c.last) continue;
        EXPECT_EQ((*got.last)["at"], c.last->first) << c.what;
        EXPECT_EQ((*got.last)["kind"], c.last->second) << c.what;
    }
}

TEST(ChatRules, PreviewCopiesNameAndTextInSortedKeys) {
    // The text may be any JSON, here an object, and is carried over as it is. The extra member is
    // left out, so a sender cannot make the preview grow by adding keys.
    const auto full = counted({{theirs(1), json{{"kind", "message"}, {"at", 2}, {"name", "Bo"},
                                                {"text", json{{"rich", true}}}, {"extra", 1}}.dump()}});
    ASSERT_TRUE(full.last);
    EXPECT_EQ(full.last->dump(), R"({"at":2,"kind":"message","name":"Bo","text":{"rich":true}})");
    // A row without name and text still yields both keys, as null, so readers of the preview find
    // the same four members.
    const auto bare = counted({{theirs(1), row_of("wave", 3)}});
    ASSERT_TRUE(bare.last);
    EXPECT_EQ(bare.last->dump(), R"({"at":3,"kind":"wave","name":null,"text":null})");
}

// Values another home wrote: none of them may count, throw or crash.
TEST(ChatRules, HostileValuesCountNothing) {
    // Ten thousand open brackets that never close: a parser that calls itself for each level could
    // run out of stack before it finds the text broken.
    std::string deep;
    for (int i = 0; i < 10000; ++i) deep += "[";
    // The texts with a zero byte need an explicit length or an appended character, since a plain
    // literal would end at that byte: the second one is 26 bytes long, but would stop after 13.
    // The number past 64 bits is ten times 2^64.
    const std::vector<std::string> values{
        "",
        "not json",
        "[1,2]",
        "\"message\"",
        "null",
        R"({"kind":"message"})",                           // no time
        R"({"kind":"message","at":-1})",
        R"({"kind":"message","at":1.5})",
        R"({"kind":"message","at":"2"})",
        R"({"kind":"message","at":1e30})",
        R"({"kind":"message","at":184467440737095516160})",  // past 64 bits
        R"({"kind":"message","at":true})",
        std::string(R"({"kind":"message","at":3})") + std::string(1, '\0') + "x",
        std::string("{\"kind\":\"mess\0age\",\"at\":3}", 26),
        R"({"kind":"message","at":3)",
        R"({"kind":"message","at":3}{"kind":"message","at":4})",
        "{\"kind\":" + deep,
        deep,
    };
    for (const auto& value : values) {
        const auto got = counted({{theirs(1), value}});
        // Cut to 60 characters, or a failure on the nested values would print thousands of
        // brackets.
        EXPECT_EQ(got.count, 0u) << value.substr(0, 60);
        EXPECT_FALSE(got.last) << value.substr(0, 60);
    }
    // Beside one good row the bad ones change nothing.
    std::vector<Row> rows{{theirs(0), row_of("message", 1)}};
    // The good row is at time 1 and several bad ones claim 3, so a bad row let through would show
    // twice: in the count and as a later last.
    for (std::size_t i = 0; i < values.size(); ++i) rows.push_back({theirs(static_cast<int>(i) + 1), values[i]});
    const auto got = counted(rows);
    EXPECT_EQ(got.count, 1u);
    ASSERT_TRUE(got.last);
    EXPECT_EQ((*got.last)["at"], 1);
}

}  // namespace
}  // namespace tarnwick::daemon::chat_table_test
