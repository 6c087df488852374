// The door verb operations against a scripted door on our transport, which
// records every line and body: the line each sends, the statuses that are
// results and those that are errors, words refused before anything is
// sent, and answers that do not read.

#include "peer/verbs.hpp"
#include "peer_test_util.hpp"

namespace tarnwick::peer::verbs_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

// Each test fills `answers` with status and body pairs, calls the verbs through the shared `at`,
// then checks either the returned value or the request text the scripted door recorded. The script
// reads `answers` when a request arrives, so a test can swap the map between calls and keep the
// same door. Requests that start with HELLO o: belong to the link: they get their 200 before the
// map is read, and asked() drops them.
class Verbs : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        door.script([this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            // Tested before the map, so an entry broad enough to match every request cannot make
            // the link itself fail.
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            // The map is walked in sorted order and the first matching start wins. A short key
            // hides a longer one that begins with it: with both KEY and KEY.CURRENT present, KEY
            // would answer both requests.
            for (const auto& [start, answer] : answers)
                if (request.starts_with(start)) return {reply(answer.first, answer.second)};
            // With no entry the door still answers 200 and an empty object, which is why
            // TheLineEachSends can leave `answers` unset.
            return {reply(200, "{}")};
        });
    }
    // What the door was asked, the link proofs left out.
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        for (auto& r : door.requests())
            if (!r.starts_with("HELLO o:")) out.push_back(std::move(r));
        return out;
    }
    // Gives an empty string when nothing was sent, so a verb that stayed silent fails the
    // comparison instead of reading the back of an empty vector.
    std::string last() {
        auto all = asked();
        return all.empty() ? std::string() : all.back();
    }

    ScriptedDoor door{io(), "127.0.0.1", {"space"}};
    const std::string way = door.way("127.0.0.1", "space");
    const std::string address = "space";
    const hail::CapabilityKey key = key_of(1);
    std::string token = "tok";
    // Members are built in declaration order: `door` gives `way`, and `way`, `address`, `key` and
    // `token` go into this one. Moving it above any of them would use a member before it is
    // constructed.
    Door at{way, address, key, token};
    std::map<std::string, std::pair<int, std::string>> answers;  // by the start of the request
};

TEST_F(Verbs, TheLineEachSends) {
    struct Case {
        std::function<void(const Door&)> send;
        std::string request;
    };
    // Requests are compared whole, so the line feed after the line is expected even when no body
    // follows. The ? in the file name x? becomes %3F, which keeps it apart from the real ?base=
    // that follows. A seat without a path drops that word altogether and leaves no double blank.
    const Case cases[] = {
        {[](const Door& d) { (void)space_view(d); }, "SPACE s:tok\n"},
        {[](const Door& d) { (void)key_current(d); }, "KEY.CURRENT s:tok\n"},
        {[](const Door& d) { (void)seat(d, "s1", "docs/a"); }, "SEAT s1 docs/a s:tok\n"},
        {[](const Door& d) { (void)seat(d, "s1", std::nullopt); }, "SEAT s1 s:tok\n"},
        {[](const Door& d) { (void)tree(d, "a b/\xC3\xBC%"); }, "TREE a%20b/%C3%BC%25 s:tok\n"},
        {[](const Door& d) { (void)get_file(d, "dir/x y"); }, "GET /files/dir/x%20y s:tok\n"},
        {[](const Door& d) { (void)put_file(d, "x?", "b4s3", "bytes"); }, "PUT /files/x%3F?base=b4s3 s:tok\nbytes"},
        {[](const Door& d) { (void)put_file(d, "x", std::nullopt, ""); }, "PUT /files/x s:tok\n"},
        {[](const Door& d) { (void)delete_file(d, "x", "b4s3"); }, "DELETE /files/x?base=b4s3 s:tok\n"},
        {[](const Door& d) { (void)own_file(d, "se ss%", "my file"); }, "OWN.FILE se%20ss%25 my%20file s:tok\n"},
        {[](const Door& d) { (void)own_put(d, "s", "n", "abc"); }, "OWN.PUT s n s:tok\nabc"},
        {[](const Door& d) { (void)put_card(d, R"({"name":"n"})"); }, "CARD.PUT s:tok\n{\"name\":\"n\"}"},
        {[](const Door& d) { (void)card_photo(d, "did:dht:abc"); }, "CARD.PHOTO did:dht:abc s:tok\n"},
    };
    for (const auto& c : cases) {
        c.send(at);
        // The door keeps the requests of earlier cases too, so only the newest one is compared.
        EXPECT_EQ(last(), c.request);
    }
}

// Three outcomes are kept apart here: a value, a success holding none, and an error. The unary
// plus turns each lambda into a plain function pointer, because closures have distinct types and
// the loop's list needs a single one.
TEST_F(Verbs, StatusesThatAreResults) {
    // Reads: 200 the body, 404 none, anything else the status error.
    for (auto read : {+[](const Door& d) { return tree(d, "p"); }, +[](const Door& d) { return get_file(d, "p"); },
                      +[](const Door& d) { return own_file(d, "s", "p"); }}) {
        answers = {{"", {200, "body"}}};
        EXPECT_EQ(*read(at), std::optional<std::string>("body"));
        answers = {{"", {404, "no such file"}}};
        EXPECT_EQ(*read(at), std::nullopt);
        // The byte FF is never valid UTF-8, so the error text carries the replacement character EF
        // BF BD in its place. A body that is a result is left as it came, as the photo check at
        // the end of this test shows.
        answers = {{"", {500, "broken \xFF"}}};
        auto failed = read(at);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "500: broken \xEF\xBF\xBD");
    }
    // Writes: their statuses, the rest errors.
    const std::tuple<int, std::optional<int>, std::optional<int>> writes[] = {
        // status, put_file's result, delete_file's result
        {200, 200, 200}, {409, 409, 409}, {404, std::nullopt, 404}, {403, std::nullopt, std::nullopt},
    };
    // In the table nullopt means the call failed. Status 404 is where the two differ: delete_file
    // returns it as a result, put_file turns it into an error.
    for (const auto& [status, put, del] : writes) {
        answers = {{"", {status, "x"}}};
        auto p = put_file(at, "p", std::nullopt, "b");
        EXPECT_EQ(p ? std::optional<int>(*p) : std::nullopt, put) << status;
        auto d = delete_file(at, "p", std::nullopt);
        EXPECT_EQ(d ? std::optional<int>(*d) : std::nullopt, del) << status;
        EXPECT_EQ(own_put(at, "s", "n", "b").has_value(), status == 200 || status == 409) << status;
        EXPECT_EQ(*put_card(at, "{}"), status) << status;  // any status is the result
    }
    // Key, seat and photo: any status but 200 is none.
    answers = {{"", {404, "none"}}};
    EXPECT_EQ(*key_current(at), std::nullopt);
    EXPECT_EQ(*seat(at, "s", std::nullopt), std::nullopt);
    EXPECT_EQ(*card_photo(at, "did:dht:x"), std::nullopt);
    answers = {{"", {200, "\x89PNG"}}};
    EXPECT_EQ(*card_photo(at, "did:dht:x"), std::optional<std::string>("\x89PNG"));
}

TEST_F(Verbs, TheSpaceViewAndMembersOnly) {
    answers = {{"SPACE", {200, R"({"name":"Notes"})"}}};
    auto view = space_view(at);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ((*view)["name"], "Notes");
    answers = {{"SPACE", {403, "members only"}}};
    auto members = space_view(at);
    ASSERT_FALSE(members);
    EXPECT_TRUE(members.error().is(PeerError::Kind::not_a_member));
    EXPECT_EQ(members.error().message(), "403: members only");
    // The body has to be exactly "members only" to give the not_a_member kind. Longer text with
    // the same beginning stays an ordinary 403 error, although its message is built the same way.
    answers = {{"SPACE", {403, "members only, please"}}};
    auto other = space_view(at);
    ASSERT_FALSE(other);
    EXPECT_FALSE(other.error().is(PeerError::Kind::not_a_member));
    EXPECT_EQ(other.error().message(), "403: members only, please");
}

TEST_F(Verbs, AnswersThatDoNotRead) {
    answers = {{"SPACE", {200, "<html>"}}, {"KEY.CURRENT", {200, "nope"}}, {"SEAT", {200, "{"}}};
    EXPECT_FALSE(space_view(at));
    EXPECT_FALSE(key_current(at));
    EXPECT_FALSE(seat(at, "s", std::nullopt));
    // These answers parse, unlike those above, but hold nothing usable: a key of 31 bytes and a
    // seat with no address. That counts as a success with none, not as an error.
    answers = {{"KEY.CURRENT", {200, R"({"key":")" + base64url_encode(Bytes(31, 1)) + "\"}"}},
               {"SEAT", {200, R"({"name":"a seat without an address"})"}}};
    EXPECT_EQ(*key_current(at), std::nullopt);
    EXPECT_EQ(*seat(at, "s", std::nullopt), std::nullopt);
}

TEST_F(Verbs, WordsThatWouldBreakTheLineAreRefusedUnsent) {
    // A blank would add a word to the request line and a line feed would begin a second one. The
    // session id of own_file may hold a blank, which is escaped as %20, but a control byte in it
    // is refused.
    const std::pair<const char*, std::function<bool(const Door&)>> cases[] = {
        {"a seat id with a blank", [](const Door& d) { return seat(d, "a b", std::nullopt).has_value(); }},
        {"a seat path with a line feed", [](const Door& d) { return seat(d, "s", "a\nKV.DEL x").has_value(); }},
        {"a did with DEL", [](const Door& d) { return card_photo(d, "did:dht:\x7f").has_value(); }},
        {"a base hash with a tab", [](const Door& d) { return put_file(d, "p", "h\th", "b").has_value(); }},
        {"a base hash with a blank", [](const Door& d) { return delete_file(d, "p", "h h").has_value(); }},
        {"a session id with a line feed", [](const Door& d) { return own_file(d, "s\n", "n").has_value(); }},
        {"a file name with a control byte", [](const Door& d) { return own_put(d, "s", "n\x01", "b").has_value(); }},
    };
    for (const auto& [name, send] : cases) EXPECT_FALSE(send(at)) << name;
    // Changed after `at` was built, so the check relies on the door seeing this member and not an
    // earlier copy. The token ends the line, so its line feed would put KV.DEL on a line of its
    // own.
    token = "tok\nKV.DEL k";
    EXPECT_FALSE(space_view(at));
    // One check at the end covers every case, since a request sent by any of them would still be
    // on record.
    EXPECT_TRUE(asked().empty());
}

// A refusal whose body is empty or blank still says something: the status's
// reason, or that a success came empty, or that no reason was given.
TEST(StatusError, ARefusalWithoutWordsSaysTheStatus) {
    // A body of blanks and line feeds counts as empty, so the 403 row gets its standard reason.
    // Status 599 has no standard reason and falls through to the last wording.
    const struct {
        std::uint16_t status;
        std::string body;
        std::string said;
    } cases[] = {
        {409, "newer here", "409: newer here"},
        {404, "", "404: Not Found"},
        {403, " \n ", "403: Forbidden"},
        {599, "", "599: the door gave no reason"},
        {200, "", "200: the door's answer was empty"},
    };
    for (const auto& c : cases) {
        Reply reply;
        reply.status = c.status;
        reply.body = c.body;
        EXPECT_EQ(status_error(reply).message, c.said) << c.status;
    }
}

}  // namespace
}  // namespace tarnwick::peer::verbs_test
