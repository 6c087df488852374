// The person's own lists at the door: the followed, following, knocks sent
// from here and bookmarks, answered to the keeper's identities alone,
// bookmarks at the home only, and each failure with its status.

#include "door/person_verbs.hpp"

#include <gtest/gtest.h>

#include "verbs_fixture.hpp"

namespace tarnwick::door::person_verbs_test {
namespace {

using testing::Answer;

// Adds a way to raise the space as a home, which the bookmark verbs need, and a short form for
// building the errors the fake daemon returns.
struct PersonVerbs : testing::VerbsFixture {
    void home() {
        space::Space record;
        record.home = true;
        raise(std::move(record));
    }
    static Error error(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }
};

TEST_F(PersonVerbs, OnlyTheKeepersIdentitiesAndBookmarksOnlyAtTheHome) {
    raise();
    // The lists are filled first, so the refusals below cannot come from a daemon that has nothing
    // to give.
    daemon->followed_view = Result<ordered_json>(ordered_json::array());
    daemon->bookmark_list = Result<json>(json::array());
    // The loop variable is a std::string so that the session can be appended to each line.
    for (const std::string line : {"FOLLOWING", "FOLLOW did:dht:x", "UNFOLLOW did:dht:x", "KNOCK.AT did:dht:x",
                                   "BOOKMARKS", "BOOKMARK #a:b", "UNBOOKMARK id"}) {
        // An editor and a visitor without a session get the same words, so the answer does not
        // tell them whether such a list exists.
        EXPECT_EQ(bytes(line + " s:" + editor), Answer(404, "no list here")) << line;
        EXPECT_EQ(bytes(line), Answer(404, "no list here")) << line;
    }
    EXPECT_EQ(bytes("FOLLOWING s:" + owner), Answer(200, "[]"));
    // Even the keeper is turned away from bookmarks here, because this space is not a home.
    EXPECT_EQ(bytes("BOOKMARKS s:" + owner), Answer(404, "no list here"));
    // The refused changes stopped at the door: the daemon was not asked to follow, knock or
    // bookmark.
    EXPECT_TRUE(daemon->people_asked.empty());

    home();
    EXPECT_EQ(bytes("BOOKMARKS s:" + owner), Answer(200, "[]"));
    // With the daemon gone the keeper gets 503, not 404: the list would be here, but nobody can
    // answer for it.
    daemon.reset();
    for (const std::string line : {"FOLLOWING", "FOLLOW did:dht:x", "KNOCK.AT did:dht:x", "BOOKMARKS"})
        EXPECT_EQ(bytes(line + " s:" + owner), Answer(503, "this space is not managed here")) << line;
}

// Following and unfollowing both answer with the whole list afterwards, so the caller needs no
// second request.
TEST_F(PersonVerbs, FollowingAnswersTheViewOrTheRefusal) {
    home();
    // No view is set yet, which is how the fake plays a door that does not keep these people.
    EXPECT_EQ(bytes("FOLLOWING s:" + owner), Answer(503, "the people followed are not kept by this door"));
    daemon->followed_view = Result<ordered_json>(ordered_json::parse(R"([{"did":"did:dht:a"}])"));
    EXPECT_EQ(bytes("FOLLOW did:dht:a s:" + owner), Answer(200, R"([{"did":"did:dht:a"}])"));
    EXPECT_EQ(bytes("UNFOLLOW did:dht:a s:" + owner), Answer(200, R"([{"did":"did:dht:a"}])"));
    EXPECT_EQ(daemon->people_asked, (std::vector<std::string>{"FOLLOW did:dht:a", "UNFOLLOW did:dht:a"}));
    // The daemon's refusal comes through as 400 with its sentence unchanged.
    daemon->followed_view = Result<ordered_json>(std::unexpected(error(ErrorKind::invalid, "that is your own ID")));
    EXPECT_EQ(bytes("FOLLOW did:dht:person s:" + owner), Answer(400, "that is your own ID"));
}

// The kind of error picks the status and the text is passed on as it is: unavailable gives 504,
// because the far side failed, and invalid gives 400, because the request itself was refused.
TEST_F(PersonVerbs, AKnockFromHereIs504OnlyWhenTheirHomeWasNotReached) {
    home();
    struct Case {
        std::optional<Error> failed;
        Answer want;
    };
    const Case cases[] = {
        {std::nullopt, {200, "{}"}},
        {error(ErrorKind::unavailable, "could not reach their Tarnwick (no door)"), {504, "could not reach their Tarnwick (no door)"}},
        {error(ErrorKind::invalid, "one knock an hour"), {400, "one knock an hour"}},
        {error(ErrorKind::invalid, "they have no public profile to knock at"), {400, "they have no public profile to knock at"}},
    };
    for (const auto& c : cases) {
        // An empty case stands for success, which the door answers with an empty object.
        daemon->knock_sent = c.failed ? Result<void>(std::unexpected(*c.failed)) : Result<void>();
        EXPECT_EQ(bytes("KNOCK.AT did:dht:b s:" + owner, R"({"text":"hi there"})"), c.want) << c.want.second;
    }
    // The loop above left its own knocks in the record, so it is emptied before the exact
    // comparison below.
    daemon->people_asked.clear();
    daemon->knock_sent = Result<void>();
    // A body that cannot be read does not stop the knock; it goes out with an empty text, which is
    // why the recorded entry ends right after the space.
    EXPECT_EQ(bytes("KNOCK.AT did:dht:b s:" + owner, "\x01 not json"), Answer(200, "{}"));
    EXPECT_EQ(daemon->people_asked, std::vector<std::string>{"KNOCK.AT did:dht:b "});
}

// The fake records link and name with a bar between them. A link in the body beats the one on the
// line, so #w:k with a body link of #b:k is asked as #b:k.
TEST_F(PersonVerbs, ABookmarksLinkIsTheBodysElseTheFirstWord) {
    home();
    daemon->bookmark_list = Result<json>(json::parse(R"([{"id":"x"}])"));
    struct Case {
        std::string line;
        std::string body;
        std::string asked;
    };
    // Members of the wrong type count as missing: a link of 3 falls back to the line's word and a
    // name of false becomes empty. With no link in either place the empty link still goes to the
    // daemon, which is the one to judge it.
    const Case cases[] = {
        {"BOOKMARK #w:k", R"({"link":"#b:k","name":"Plans"})", "BOOKMARK #b:k|Plans"},
        {"BOOKMARK #w:k", "not json", "BOOKMARK #w:k|"},
        {"BOOKMARK #w:k", R"({"link":3,"name":false})", "BOOKMARK #w:k|"},
        {"BOOKMARK", R"({"name":"only a name"})", "BOOKMARK |only a name"},
        {"UNBOOKMARK abc", "", "UNBOOKMARK abc"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that the comparison proves exactly one request was made.
        daemon->people_asked.clear();
        EXPECT_EQ(bytes(c.line + " s:" + owner, c.body), Answer(200, R"([{"id":"x"}])")) << c.line;
        EXPECT_EQ(daemon->people_asked, std::vector<std::string>{c.asked}) << c.line;
    }
    daemon->bookmark_list =
        Result<json>(std::unexpected(error(ErrorKind::invalid, "a bookmark is a link to a space or a frame")));
    EXPECT_EQ(bytes("BOOKMARK nothing s:" + owner), Answer(400, "a bookmark is a link to a space or a frame"));
}


// JOIN.ASK at a space: where nobody asks, who may switch and answer, how
// the line's words choose the form, and the daemon's answer passed on.
struct JoinAskVerb : PersonVerbs {
    // Sends a line with a peer address set on the context, so that the address can be checked in
    // what the daemon is given. Another form of reply comes back as status 0, so the comparison
    // fails with a readable text instead of an exception.
    Answer from(const std::string& line, std::string_view body, std::string peer) {
        Ctx ctx = Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none());
        ctx.peer = std::move(peer);
        Reply reply = dispatch(*live, line, body, ctx);
        const auto* b = std::get_if<Reply::Bytes>(&reply.form);
        if (!b) return {0, "not a bytes reply"};
        return {b->status, b->body};
    }
};

TEST_F(JoinAskVerb, NobodyAsksAtAHomeAChatOrATrial) {
    // The daemon would say yes to anything, so each refusal below is the door's own.
    daemon->on_join = [](const DaemonLink::JoinAsk&) { return DaemonLink::JoinTaken{200, {}, json::object()}; };
    // Each shape alone is enough to close asking, and a fresh record is used per turn so that they
    // do not add up.
    const std::function<void(space::Space&)> shapes[] = {
        [](space::Space& r) { r.home = true; },
        [](space::Space& r) { r.chat = "c0ffee"; },
        [](space::Space& r) { r.trial = true; },
    };
    for (const auto& shape : shapes) {
        space::Space record;
        shape(record);
        raise(std::move(record));
        EXPECT_EQ(bytes("JOIN.ASK s:" + editor), Answer(404, "nobody is asked to join here"));
        // The kind of space is decisive before the person is: the keeper cannot switch asking on
        // here either.
        EXPECT_EQ(bytes("JOIN.ASK on s:" + owner), Answer(404, "nobody is asked to join here"));
    }
    raise();
    // On a plain space a visitor without a session is told to say who they are, and is turned away
    // before the daemon hears of it.
    EXPECT_EQ(bytes("JOIN.ASK"), Answer(401, "say who you are before asking to join"));  // the rule, before the verb
    // Covers the whole test so far, all three shapes and the nameless ask.
    EXPECT_TRUE(daemon->joins_asked.empty());
    daemon.reset();
    EXPECT_EQ(bytes("JOIN.ASK s:" + editor), Answer(503, "this space is not managed here"));
}

// The words on, off, accept, decline and state choose a form when spelled exactly so; another
// word, or none, makes the line an ask. So "State" and "ON" are asks, and an editor sending "ON"
// is not refused, while "on" is.
TEST_F(JoinAskVerb, TheFirstWordChoosesTheFormAndOnlyTheKeeperSwitchesOrAnswers) {
    // The fake refuses two things, a role of owner and one marked body, and accepts the rest. This
    // separates the daemon's refusals, which leave a record, from the door's, which do not.
    daemon->on_join = [](const DaemonLink::JoinAsk& ask) -> Result<DaemonLink::JoinTaken> {
        if (ask.form == DaemonLink::JoinForm::accept && ask.role == roles::Role::owner)
            return DaemonLink::JoinTaken{403, "an ask is answered with a role below owner", {}};
        if (ask.form == DaemonLink::JoinForm::ask && ask.body == "too long")
            return DaemonLink::JoinTaken{400, "a request is one line of up to 140 characters", {}};
        return DaemonLink::JoinTaken{200, {}, json{{"asks", true}, {"state", "waiting"}}};
    };
    // Two callers: an editor, who may ask and read the state, and the keeper, who may also switch
    // and answer.
    const std::string ed_s = " s:" + editor, me = " s:" + owner;
    // The recorded text is form, space, asker, target, role, peer address and body, parted by
    // single spaces. Without a target two spaces meet, and the role reads viewer. "accept
    // did:dht:a admin" is recorded with admin, but "Admin" is not a known spelling and falls to
    // viewer, the lower role. A role of owner passes the door and is refused by the daemon. The
    // body is handed over unread, even for state.
    const struct {
        std::string line;
        std::string body;
        Answer want;
        std::string asked;  // what reached the daemon; empty: nothing
    } cases[] = {
        {"JOIN.ASK" + ed_s, R"({"name":"Ed"})", {200, R"({"asks":true,"state":"waiting"})"},
         "ask space " + ed.did + "  viewer 198.51.100.4 {\"name\":\"Ed\"}"},
        {"JOIN.ASK please" + ed_s, "hi", {200, R"({"asks":true,"state":"waiting"})"},
         "ask space " + ed.did + "  viewer 198.51.100.4 hi"},
        {"JOIN.ASK State" + ed_s, "", {200, R"({"asks":true,"state":"waiting"})"},
         "ask space " + ed.did + "  viewer 198.51.100.4 "},
        {"JOIN.ASK state" + ed_s, "ignored", {200, R"({"asks":true,"state":"waiting"})"},
         "state space " + ed.did + "  viewer 198.51.100.4 ignored"},
        {"JOIN.ASK x" + ed_s, "too long", {400, "a request is one line of up to 140 characters"},
         "ask space " + ed.did + "  viewer 198.51.100.4 too long"},
        {"JOIN.ASK ON" + ed_s, "", {200, R"({"asks":true,"state":"waiting"})"},
         "ask space " + ed.did + "  viewer 198.51.100.4 "},
        {"JOIN.ASK on" + ed_s, "", {403, "a request is answered from your own device"}, ""},
        {"JOIN.ASK off" + ed_s, "", {403, "a request is answered from your own device"}, ""},
        {"JOIN.ASK decline did:dht:a" + ed_s, "", {403, "a request is answered from your own device"}, ""},
        {"JOIN.ASK on" + me, "", {200, R"({"asks":true,"state":"waiting"})"},
         "on space did:dht:person  viewer 198.51.100.4 "},
        {"JOIN.ASK accept did:dht:a admin" + me, "", {200, R"({"asks":true,"state":"waiting"})"},
         "accept space did:dht:person did:dht:a admin 198.51.100.4 "},
        {"JOIN.ASK accept did:dht:a Admin" + me, "", {200, R"({"asks":true,"state":"waiting"})"},
         "accept space did:dht:person did:dht:a viewer 198.51.100.4 "},
        {"JOIN.ASK accept did:dht:a owner" + me, "", {403, "an ask is answered with a role below owner"},
         "accept space did:dht:person did:dht:a owner 198.51.100.4 "},
        {"JOIN.ASK decline" + me, "", {200, R"({"asks":true,"state":"waiting"})"},
         "decline space did:dht:person  viewer 198.51.100.4 "},
    };
    for (const auto& c : cases) {
        daemon->joins_asked.clear();
        EXPECT_EQ(from(c.line, c.body, "198.51.100.4"), c.want) << c.line;
        // Compares the whole list, so a request sent twice fails as well as one that should not
        // have been sent.
        EXPECT_EQ(daemon->joins_asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked})
            << c.line;
    }
}

// No join handler is set, and the door turns that into a 503 with a sentence, different from the
// one for a daemon that is gone.
TEST_F(JoinAskVerb, ADaemonWithoutAsksAnswersUnavailable) {
    EXPECT_EQ(bytes("JOIN.ASK s:" + editor), Answer(503, "requests to join are not kept by this door"));
}

}  // namespace
}  // namespace tarnwick::door::person_verbs_test
