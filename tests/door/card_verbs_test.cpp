// The card verbs at a door: who may offer, fetch and read cards, and how
// the daemon's answers become replies.

#include <gtest/gtest.h>

#include "verbs_fixture.hpp"

namespace tarnwick::door::card_verbs_test {
namespace {

using testing::Answer;

// Adds a signed-in person who has no place in the space, so that a refusal can be told apart from
// one for a missing sign-in. `stranger` holds the session token that goes after `s:` in a request
// line.
struct CardVerbs : testing::VerbsFixture {
    std::string stranger;
    void SetUp() override {
        VerbsFixture::SetUp();
        stranger = live->access->new_device_session("did:dht:stranger", "did:dht:stranger", std::nullopt);
    }
};

TEST_F(CardVerbs, TheGateAndTheSignIn) {
    const std::pair<std::string, Answer> cases[] = {
        // The gate's member rule comes before the sign-in check.
        {"CARD.PUT", {403, "a card is shown to the people of a space you are in"}},
        {"CARD.PHOTO did:dht:x", {403, "members only"}},
        {"CARD", {401, "sign in first"}},
        {"CARD.PUT s:" + stranger, {403, "a card is shown to the people of a space you are in"}},
        {"CARD.PHOTO did:dht:x s:" + stranger, {403, "members only"}},
        {"CARD s:" + editor, {404, "no card here"}},  // not the keeper
    };
    // Each line goes out without a body, and the status and text are compared together, so a right
    // status with the wrong refusal text still fails.
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line), want) << line;
    // None of the six refusals may reach the daemon. That includes the editor's 404, which the
    // door gives by itself.
    EXPECT_TRUE(daemon->cards_asked.empty());
    // Dropping the fixture's pointer has to be enough to take the daemon away, so nothing else may
    // keep it alive. This comes last because the checks above still read from the fake.
    daemon.reset();
    EXPECT_EQ(bytes("CARD.PUT s:" + editor), Answer(503, "this space is not managed here"));
}

TEST_F(CardVerbs, PutAnswersTheHeldAtOrTheRefusal) {
    struct Case {
        DaemonLink::CardTaken taken;
        Answer want;
    };
    // For 200 and 409 the number becomes the JSON body, so `{409, "", 9}` is answered as
    // `{"at":9}`. For 403 and 413 the daemon's text passes through unchanged and the number is
    // dropped.
    const Case cases[] = {
        {{200, "", 7}, {200, R"({"at":7})"}},
        {{409, "", 9}, {409, R"({"at":9})"}},
        {{403, "a card is its own person's", 0}, {403, "a card is its own person's"}},
        {{413, "a card is at most 80 KiB with its photo", 0}, {413, "a card is at most 80 KiB with its photo"}},
    };
    for (const auto& c : cases) {
        daemon->card_taken = Result<DaemonLink::CardTaken>(c.taken);
        EXPECT_EQ(bytes("CARD.PUT s:" + editor, "{body}"), c.want) << c.taken.status;
    }
    // The caller the daemon is told of is the signed-in person, with the body as sent.
    EXPECT_EQ(daemon->cards_asked.back(), "PUT space " + ed.did + " {body}");
}

TEST_F(CardVerbs, PhotoAndOwnCard) {
    // The fake has been given no photo result yet, which the door turns into 503. An empty
    // optional means 404, and a value means 200 with the bytes.
    EXPECT_EQ(bytes("CARD.PHOTO did:dht:x s:" + editor), Answer(503, "cards are not kept by this door"));
    daemon->photo = Result<std::optional<std::string>>(std::nullopt);
    EXPECT_EQ(bytes("CARD.PHOTO did:dht:x s:" + editor), Answer(404, "no photo"));
    daemon->photo = Result<std::optional<std::string>>(std::string("\xff\xd8jpeg"));
    const Reply reply = ask("CARD.PHOTO did:dht:x s:" + editor);
    // `got` points into `reply`, so the reply has to be a named variable that outlives these
    // checks.
    const auto& got = std::get<Reply::Bytes>(reply.form);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.content_type, "image/jpeg");
    // The bytes are not valid UTF-8, so this also shows that the photo is passed on untouched. The
    // hex escape ends at `j`, which is no hex digit.
    EXPECT_EQ(got.body, "\xff\xd8jpeg");
    EXPECT_EQ(daemon->cards_asked.back(), "PHOTO space did:dht:x");

    daemon->own_card_form = Result<std::optional<ordered_json>>(std::nullopt);
    EXPECT_EQ(bytes("CARD s:" + owner), Answer(404, "no card here"));
    // An `ordered_json` keeps its keys in insertion order, which the exact text comparison below
    // relies on. The null photo must stay in the reply as an explicit null.
    daemon->own_card_form = Result<std::optional<ordered_json>>(ordered_json{{"card", 1}, {"photo", nullptr}});
    EXPECT_EQ(bytes("CARD s:" + owner), Answer(200, R"({"card":1,"photo":null})"));
}

}  // namespace
}  // namespace tarnwick::door::card_verbs_test
