/*
 * Sends verb lines to a door and compares the status and text of each answer, with a fake daemon
 * behind the door. A test first chooses the served space, then plants what the daemon will answer,
 * then asks, and last reads people_asked or invites_asked to see which questions reached the
 * daemon and in what order. A planted answer left unset stands for a door that works on its own,
 * while resetting the daemon pointer stands for having no daemon at all; the two often give
 * different sentences. Signing in is done by ending the line with "s:" and a token.
 */
#include "door/home_verbs.hpp"

#include <gtest/gtest.h>

#include "verbs_fixture.hpp"

namespace tarnwick::door::home_verbs_test {
namespace {

using testing::Answer;

struct HomeVerbs : testing::VerbsFixture {
    // Serves a space marked as a home. Tests of the verbs that a home answers call this first,
    // because an ordinary space turns those verbs down.
    void home() {
        space::Space record;
        record.home = true;
        raise(std::move(record));
    }
};

TEST_F(HomeVerbs, ElsewhereThanTheHome) {
    // No home is raised here. Verbs with a sentence of their own answer 404, while the pointer
    // verbs and the peek and take verbs fall through to the general 400.
    const std::pair<std::string, Answer> cases[] = {
        {"PRESENCE", {404, ""}},
        {"FOLLOWED", {404, "a home answers that"}},
        {"KNOCK", {404, "a knock is left at a person's home"}},
        {"MAIL.LEAVE", {404, "mail is left at a person's home"}},
        {"CHAT.PUT c1", {404, "a chat is said at a person's home"}},
        {"CHAT.SYNC c1 3", {404, "a chat is said at a person's home"}},
        {"INVITE.LEAVE", {404, "invitations are left at a person's home"}},
        {"INVITE.REDEEM code", {404, "this space takes no invitations"}},
        {"INVITE.ACCEPT offer", {404, "this space takes no invitations"}},
        {"INVITE.WAIT code", {404, "this space takes no invitations"}},
        {"POINTER p", {400, "bad request"}},
        {"POINTERS", {400, "bad request"}},
        {"INVITE.PEEK code", {400, "bad request"}},
        {"INVITE.TAKE", {400, "bad request"}},
        {"INVITE.TAKEN id", {400, "bad request"}},
    };
    // Each line is signed in as the owner, so no refusal in the table can come from a lacking
    // sign-in.
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line + " s:" + owner), want) << line;
    // The home check comes before the daemon is looked at.
    daemon.reset();
    // With the daemon gone the answer is still the 404 about homes. A door that looked for the
    // daemon first would give the 503 seen in the tests below.
    EXPECT_EQ(bytes("KNOCK s:" + editor), Answer(404, "a knock is left at a person's home"));
}

TEST_F(HomeVerbs, PresenceRefusesWithABare404) {
    home();
    // A door on its own and the daemon's refusal alike: a bare 404.
    EXPECT_EQ(bytes("PRESENCE s:" + editor), Answer(404, ""));
    // The call succeeds but carries no value, which is how the daemon refuses. The caller can't
    // tell this from a door on its own.
    daemon->presence_word = Result<std::optional<std::string>>(std::nullopt);
    EXPECT_EQ(bytes("PRESENCE s:" + editor, "{}"), Answer(404, ""));
    daemon->presence_word = Result<std::optional<std::string>>(std::string(R"({"can":{},"state":"online"})"));
    // Uses ask instead of bytes because the content type is checked too, and bytes gives back just
    // the status and the text.
    const Reply reply = ask("PRESENCE s:" + editor, R"({"state":"active"})");
    const auto& got = std::get<Reply::Bytes>(reply.form);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.content_type, "application/json");
    EXPECT_EQ(got.body, R"({"can":{},"state":"online"})");
    // The daemon gets the DID of the signed-in person followed by the body as sent.
    EXPECT_EQ(daemon->people_asked.back(), "PRESENCE " + ed.did + R"( {"state":"active"})");
    // Without a sign-in the daemon is never asked.
    const std::size_t asked = daemon->people_asked.size();
    EXPECT_EQ(bytes("PRESENCE", "{}"), Answer(404, ""));
    EXPECT_EQ(daemon->people_asked.size(), asked);
    daemon.reset();
    EXPECT_EQ(bytes("PRESENCE s:" + editor), Answer(404, ""));
}

TEST_F(HomeVerbs, FollowedAndKnockAskTheDaemonForTheSignedInPerson) {
    home();
    // A door with no daemon keeping them: 503 with the sentence.
    EXPECT_EQ(bytes("FOLLOWED s:" + editor), Answer(503, "followers are not kept by this door"));
    EXPECT_EQ(bytes("KNOCK s:" + editor), Answer(503, "knocks are not kept by this door"));
    // Nothing is planted yet, so an unsigned caller getting 401 where a signed-in one gets 503
    // shows that the sign-in is checked first.
    EXPECT_EQ(bytes("FOLLOWED"), Answer(401, "say who you are before asking"));
    EXPECT_EQ(bytes("KNOCK", R"({"text":"hi"})"), Answer(401, "say who you are before knocking"));

    daemon->follows = Result<bool>(true);
    // Neither extra words on the line nor a body changes the question, which is about the
    // signed-in person alone.
    EXPECT_EQ(bytes("FOLLOWED words ignored s:" + editor, "body ignored"), Answer(200, R"({"follows":true})"));
    daemon->follows = Result<bool>(false);
    EXPECT_EQ(bytes("FOLLOWED s:" + editor), Answer(200, R"({"follows":false})"));

    // A default KnockTaken counts as accepted and gives 200 with an empty object. The list is
    // cleared so that the earlier questions do not show up in the comparison below.
    daemon->knock_taken = Result<DaemonLink::KnockTaken>(DaemonLink::KnockTaken{});
    daemon->people_asked.clear();
    const std::string who = ed.did;
    // Pairs a request body with the knock text that the daemon should receive for it.
    struct Case {
        std::string body;
        std::string line;
    };
    // A body without a string under "text" is no error: the knock still goes through, with empty
    // text. For "not json" the daemon's entry is therefore "KNOCK ", the DID and a trailing space.
    const Case bodies[] = {
        {R"({"text":"hello"})", "hello"}, {"not json", ""}, {R"({"text":5})", ""}, {R"(["text"])", ""}, {"", ""},
    };
    for (const auto& c : bodies) EXPECT_EQ(bytes("KNOCK s:" + editor, c.body), Answer(200, "{}")) << c.body;
    std::vector<std::string> lines;
    for (const auto& c : bodies) lines.push_back("KNOCK " + who + " " + c.line);
    // Comparing the whole list checks the order too, and that each request led to exactly one
    // knock.
    EXPECT_EQ(daemon->people_asked, lines);

    // When the daemon turns a knock down, its status and sentence become the answer unchanged.
    daemon->knock_taken = Result<DaemonLink::KnockTaken>(DaemonLink::KnockTaken{429, "one knock an hour"});
    EXPECT_EQ(bytes("KNOCK s:" + editor, R"({"text":"again"})"), Answer(429, "one knock an hour"));

    // Having no daemon gives another 503 sentence than having one that keeps no followers or
    // knocks, as at the top of this test.
    daemon.reset();
    EXPECT_EQ(bytes("FOLLOWED s:" + editor), Answer(503, "this space is not managed here"));
    EXPECT_EQ(bytes("KNOCK s:" + editor), Answer(503, "this space is not managed here"));
}

TEST_F(HomeVerbs, MailIsHandedOverWithTheSignedInCallerAndTheBodyAsItCame) {
    home();
    EXPECT_EQ(bytes("MAIL.LEAVE s:" + editor, "sealed"), Answer(503, "mail is not kept by this door"));
    EXPECT_EQ(bytes("MAIL.LEAVE", "sealed"), Answer(401, "say who you are before leaving mail"));
    daemon->people_asked.clear();
    daemon->mail_taken = Result<DaemonLink::MailTaken>(DaemonLink::MailTaken{200, "theid"});
    // The length is given because the body holds a NUL byte; built from the literal alone, the
    // string would end after "se". Seven bytes cover the NUL and the "aled" behind it.
    const std::string body("se\0aled", 7);
    // On a 200 the daemon's text is the id of the kept message, and the door wraps it in an
    // object. On the refusals below the text is a sentence and goes out bare.
    EXPECT_EQ(bytes("MAIL.LEAVE s:" + editor, body), Answer(200, R"({"id":"theid"})"));
    // The body is compared byte for byte, so a door that parsed, trimmed or cut it at the NUL
    // would fail here.
    EXPECT_EQ(daemon->people_asked, std::vector<std::string>{"MAIL " + ed.did + " " + body});
    const std::pair<DaemonLink::MailTaken, Answer> refusals[] = {
        {{413, "a message is at most 4 KB"}, {413, "a message is at most 4 KB"}},
        {{429, "they have as much unread mail from you as a door keeps"},
         {429, "they have as much unread mail from you as a door keeps"}},
        {{500, "the mail could not be kept"}, {500, "the mail could not be kept"}},
    };
    for (const auto& [taken, want] : refusals) {
        // The sender and the body stay the same throughout; just the planted answer changes, so
        // the status has to come from the daemon.
        daemon->mail_taken = Result<DaemonLink::MailTaken>(taken);
        EXPECT_EQ(bytes("MAIL.LEAVE s:" + editor, body), want);
    }
    daemon.reset();
    EXPECT_EQ(bytes("MAIL.LEAVE s:" + editor, body), Answer(503, "this space is not managed here"));
}

TEST_F(HomeVerbs, ChatsAreHandedOverWithTheCallerTheIdAndTheMark) {
    home();
    EXPECT_EQ(bytes("CHAT.PUT c1 s:" + editor), Answer(503, "chats are not kept by this door"));
    EXPECT_EQ(bytes("CHAT.PUT c1", "x"), Answer(401, "say who you are before sending"));
    EXPECT_EQ(bytes("CHAT.SYNC c1 0"), Answer(401, "say who you are before asking"));
    daemon->people_asked.clear();
    // The three values are the status, the text and the count of merged ops. CHAT.PUT answers with
    // the count, CHAT.SYNC with the text, so each verb is given the value it uses.
    daemon->chat_taken = Result<DaemonLink::ChatTaken>(DaemonLink::ChatTaken{200, "", 3});
    // The body is two lines, and the list checked below expects it whole, with both line ends.
    EXPECT_EQ(bytes("CHAT.PUT c1 s:" + editor, "l1\nl2\n"), Answer(200, R"({"merged":3})"));
    const std::string answer = R"({"device":"dev","high":4,"ops":[]})";
    daemon->chat_taken = Result<DaemonLink::ChatTaken>(DaemonLink::ChatTaken{200, answer, 0});
    const Reply reply = ask("CHAT.SYNC c1 12 s:" + editor);
    const auto& got = std::get<Reply::Bytes>(reply.form);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.content_type, "application/json");
    EXPECT_EQ(got.body, answer) << "the answer's keys keep their order";
    // A mark that does not read is 0.
    for (const char* line : {"CHAT.SYNC c1 s:", "CHAT.SYNC c1 -4 s:", "CHAT.SYNC c1 x s:"})
        EXPECT_EQ(bytes(line + editor).first, 200);
    const std::string who = ed.did;
    // The first entry is the put, the second the sync with mark 12. The 503 and the two 401
    // answers from before the list was cleared are not in it.
    EXPECT_EQ(daemon->people_asked,
              (std::vector<std::string>{"CHAT.PUT " + who + " c1 l1\nl2\n", "CHAT.SYNC " + who + " c1 12",
                                        "CHAT.SYNC " + who + " c1 0", "CHAT.SYNC " + who + " c1 0",
                                        "CHAT.SYNC " + who + " c1 0"}));
    // Both chat verbs pass a refusal on with the daemon's own status, so one planted answer serves
    // for the two checks.
    daemon->chat_taken = Result<DaemonLink::ChatTaken>(DaemonLink::ChatTaken{403, "that chat is not between you", 0});
    EXPECT_EQ(bytes("CHAT.PUT c1 s:" + editor), Answer(403, "that chat is not between you"));
    EXPECT_EQ(bytes("CHAT.SYNC c1 1 s:" + editor), Answer(403, "that chat is not between you"));
    daemon.reset();
    EXPECT_EQ(bytes("CHAT.SYNC c1 1 s:" + editor), Answer(503, "this space is not managed here"));
}

TEST_F(HomeVerbs, PointersAtTheHome) {
    home();
    daemon->pointers = ordered_json::parse(R"({"blog":{"to":"x"},"cv":{"to":"y"}})");
    // Neither pointer verb needs a sign-in: these lines carry no token and are answered in full.
    EXPECT_EQ(bytes("POINTERS"), Answer(200, R"({"blog":{"to":"x"},"cv":{"to":"y"}})"));
    // The single form picks one entry out of the same object and returns its value without the
    // name.
    EXPECT_EQ(bytes("POINTER cv"), Answer(200, R"({"to":"y"})"));
    EXPECT_EQ(bytes("POINTER nope"), Answer(404, "no such pointer"));
    daemon.reset();
    EXPECT_EQ(bytes("POINTERS"), Answer(503, "this space is not managed here"));
}

TEST_F(HomeVerbs, InvitationWords) {
    home();
    // No daemon answer is planted, yet this is a 400 and not the 503 of the next line, so the body
    // is parsed before the daemon is asked.
    EXPECT_EQ(bytes("INVITE.LEAVE s:" + editor, "{not json"), Answer(400, "INVITE.LEAVE carries {link, space, role}"));
    // The body is valid JSON although it lacks space and role. The door lets it through to the
    // daemon step and does not check the fields itself.
    EXPECT_EQ(bytes("INVITE.LEAVE s:" + editor, R"({"link":"l"})"), Answer(503, "invitations are kept by the daemon, which this door does not reach"));
    // A home does not mint invitations even for its owner. The same line reaches the minting step
    // once an ordinary space is raised below.
    EXPECT_EQ(bytes("INVITE.NEW s:" + owner), Answer(404, "this space takes no invitations"));

    raise();  // an ordinary space
    // No word at all means viewer. The match is case-sensitive, and "owner" is no role that can be
    // given through an invitation.
    const std::pair<std::string, std::optional<roles::Role>> roles[] = {
        {"", roles::Role::viewer},     {"viewer", roles::Role::viewer}, {"collaborator", roles::Role::collaborator},
        {"admin", roles::Role::admin}, {"Admin", std::nullopt},        {"owner", std::nullopt},
    };
    for (const auto& [word, role] : roles) EXPECT_EQ(invite_role(word), role) << word;
    EXPECT_EQ(bytes("INVITE.NEW Admin s:" + owner), Answer(400, "a role is viewer, collaborator or admin"));
    // INVITE.NEW reports an unreachable daemon as 400, where INVITE.LEAVE above gives 503 with the
    // same sentence.
    EXPECT_EQ(bytes("INVITE.NEW s:" + owner), Answer(400, "invitations are kept by the daemon, which this door does not reach"));
}

// ---- live invites ----
TEST_F(HomeVerbs, InviteWaitAsksTheDaemonForTheSignedInCaller) {
    home();
    // The rule refuses an anonymous caller before the verb runs.
    EXPECT_EQ(bytes("INVITE.WAIT c0de"), Answer(401, "say who you are before waiting on a live invite"));
    // Checked before any signed-in request, so an empty list can only mean that the anonymous one
    // stopped at the door.
    EXPECT_TRUE(daemon->people_asked.empty());
    EXPECT_EQ(bytes("INVITE.WAIT c0de s:" + editor), Answer(503, "this space is not managed here"));
    daemon->live_state = Result<json>(json{{"state", "waiting"}});
    EXPECT_EQ(bytes("INVITE.WAIT c0de s:" + editor, "body ignored"), Answer(200, R"({"state":"waiting"})"));
    // The code comes before the DID here, the other way round from the chat verbs.
    EXPECT_EQ(daemon->people_asked.back(), "INVITE.WAIT c0de " + ed.did);
    // The daemon's own sentence is not passed on for this verb. A failed wait, an unset answer and
    // an absent daemon all give the same 503.
    daemon->live_state = Result<json>(fail(ErrorKind::unavailable, "this device is stopping"));
    EXPECT_EQ(bytes("INVITE.WAIT c0de s:" + editor), Answer(503, "this space is not managed here"));
    daemon.reset();
    EXPECT_EQ(bytes("INVITE.WAIT c0de s:" + editor), Answer(503, "this space is not managed here"));
}
// ---- end of live invites ----

TEST_F(HomeVerbs, ACopysInvitationsAreItsHolders) {
    space::Space record;
    // A replica record makes the served space a copy, and that brings in the check of who holds
    // it.
    record.replica = space::Replica{};
    raise(std::move(record));
    // The sign-in is the same in both requests and only the list of owners changes, so the 403
    // depends on that list.
    daemon->owners = {"did:dht:someone-else"};
    EXPECT_EQ(bytes("INVITE.NEW s:" + owner), Answer(403, "invitations from this copy are its holder's"));
    daemon->owners = {"did:dht:person"};
    // Past the holder check the request gets as far as minting, which is not planted. This 400
    // therefore shows that the holder was let through.
    EXPECT_EQ(bytes("INVITE.NEW s:" + owner), Answer(400, "invitations are kept by the daemon, which this door does not reach"));
}

// ---- invitations spent at the home ----

TEST_F(HomeVerbs, InviteNewMintsForTheServedSpace) {
    raise();  // an ordinary space
    // The door returns the minted object as it stands, so the id and the link in the answer are
    // the daemon's.
    daemon->minted = Result<json>(json{{"id", "h"}, {"link", "#home:cap+code"}});
    EXPECT_EQ(bytes("INVITE.NEW s:" + owner), Answer(200, R"({"id":"h","link":"#home:cap+code"})"));
    EXPECT_EQ(bytes("INVITE.NEW collaborator s:" + owner).first, 200);
    // The daemon's refusal is of the forbidden kind, but INVITE.NEW answers 400 and keeps only the
    // sentence.
    daemon->minted = Result<json>(fail(ErrorKind::forbidden, "inviting people to a space takes the manager role"));
    EXPECT_EQ(bytes("INVITE.NEW admin s:" + owner), Answer(400, "inviting people to a space takes the manager role"));
    EXPECT_EQ(bytes("INVITE.NEW owner s:" + owner), Answer(400, "a role is viewer, collaborator or admin"));
    const std::string address = live->address;
    // Four roles were tried and three are listed: a line without a role arrives as viewer, and
    // "owner" is turned down before the daemon hears of it. The admin request is listed although
    // minting failed, because it was asked.
    EXPECT_EQ(daemon->invites_asked, (std::vector<std::string>{"NEW " + address + " viewer",
                                                               "NEW " + address + " collaborator",
                                                               "NEW " + address + " admin"}))
        << "a refused role mints nothing";
}

TEST_F(HomeVerbs, PeekAndRedeemTakeTheirStepsInOrder) {
    home();
    // The two views differ so that the answer shows which step it came from: the live lookup or
    // the kept one.
    const json view{{"from", "did:dht:person"}, {"space", "Plans"}};
    const json live_view{{"live", true}, {"from", "did:dht:person"}};
    // The body sent with each line. Redeeming hands it to the daemon after the code and the DID;
    // peeking leaves it out of its questions.
    const std::string card = R"({"did":"x"})";
    const std::string by = ed.did;
    // What the daemon answers, in the order the door may ask; unset: a door on its own.
    struct Plant {
        using View = std::optional<Result<std::optional<json>>>;
        using Flag = std::optional<Result<bool>>;
        using Answered = std::optional<Result<json>>;
        // The parameters follow the order of the questions and all have defaults, so a case lists
        // answers up to the last one it needs and writes {} for a step it skips.
        Plant(View l = {}, View k = {}, Flag s = {}, Flag b = {}, Answered lr = {}, Answered r = {})
            : live(std::move(l)), kept(std::move(k)), spent(std::move(s)), blocked(std::move(b)),
              live_redeemed(std::move(lr)), redeemed(std::move(r)) {}
        View live, kept;
        Flag spent, blocked;
        Answered live_redeemed, redeemed;
    };
    using Opt = std::optional<json>;
    // The daemon answered and knows no such code. That differs from an unset answer: after this
    // the door goes on to its next question, whereas an unset live lookup ends the request.
    const auto none = Result<Opt>(Opt());
    // A lookup asks LIVE, then PEEK, then SPENT, and stops at the first answer that settles it. A
    // spent code runs through all three and gives 410; an unknown one gives 404. A redeem adds
    // BLOCKED after a view is found, then LIVE.REDEEM or REDEEM depending on which lookup found
    // it. A blocked person gets the used-or-expired sentence, which does not mention the block.
    const struct Case {
        const char* what;
        std::string line;
        Plant plant;
        Answer answer;
        // The exact questions in order. An unsigned redeem expects an empty list, since it is
        // refused before any lookup, while an unsigned peek is answered.
        std::vector<std::string> asked;
    } cases[] = {
        {"a closed live invite", "INVITE.PEEK c", {Result<Opt>(fail(ErrorKind::forbidden, "this live invite is closed"))},
         {403, "this live invite is closed"}, {"LIVE c"}},
        {"the live invite's code", "INVITE.PEEK c", {Result<Opt>(live_view)}, {200, live_view.dump()}, {"LIVE c"}},
        {"a kept invitation", "INVITE.PEEK c", {none, Result<Opt>(view)}, {200, view.dump()}, {"LIVE c", "PEEK c"}},
        {"a spent code", "INVITE.PEEK c", {none, none, Result<bool>(true)}, {410, "this invitation has been used"},
         {"LIVE c", "PEEK c", "SPENT c"}},
        {"an unknown code", "INVITE.PEEK c", {none, none, Result<bool>(false)}, {404, "this space takes no invitations"},
         {"LIVE c", "PEEK c", "SPENT c"}},
        {"no code at all", "INVITE.PEEK", {none, none, Result<bool>(false)}, {404, "this space takes no invitations"},
         {"LIVE ", "PEEK ", "SPENT "}},
        {"an unsigned peek", "INVITE.PEEK c", {none, Result<Opt>(view)}, {200, view.dump()}, {"LIVE c", "PEEK c"}},
        {"an unsigned redeem", "INVITE.REDEEM c", {none, Result<Opt>(view)},
         {403, "say who you are before spending an invitation"}, {}},
        {"a spent code redeemed", "INVITE.REDEEM c s:" + editor, {none, none, Result<bool>(true)},
         {410, "this invitation has been used"}, {"LIVE c", "PEEK c", "SPENT c"}},
        {"a blocked redeemer", "INVITE.REDEEM c s:" + editor, {none, Result<Opt>(view), {}, Result<bool>(true)},
         {403, "that invitation has been used, or has expired"}, {"LIVE c", "PEEK c", "BLOCKED " + by}},
        {"a live redeem", "INVITE.REDEEM c s:" + editor,
         {Result<Opt>(live_view), {}, {}, Result<bool>(false), Result<json>(json{{"waiting", true}})},
         {200, R"({"waiting":true})"}, {"LIVE c", "BLOCKED " + by, "LIVE.REDEEM c " + by + " " + card}},
        {"a live redeem refused", "INVITE.REDEEM c s:" + editor,
         {Result<Opt>(live_view), {}, {}, Result<bool>(false),
          Result<json>(fail(ErrorKind::forbidden, "this live invite is closed"))},
         {403, "this live invite is closed"}, {"LIVE c", "BLOCKED " + by, "LIVE.REDEEM c " + by + " " + card}},
        {"a kept redeem", "INVITE.REDEEM c s:" + editor,
         {none, Result<Opt>(view), {}, Result<bool>(false), {}, Result<json>(json{{"from", "did:dht:person"}})},
         {200, R"({"from":"did:dht:person"})"}, {"LIVE c", "PEEK c", "BLOCKED " + by, "REDEEM c " + by + " " + card}},
        {"a redeem refused", "INVITE.REDEEM c s:" + editor,
         {none, Result<Opt>(view), {}, Result<bool>(false), {},
          Result<json>(fail(ErrorKind::forbidden, "that is your own invitation"))},
         {403, "that is your own invitation"}, {"LIVE c", "PEEK c", "BLOCKED " + by, "REDEEM c " + by + " " + card}},
        {"a copy of the home", "INVITE.REDEEM c s:" + editor,
         {none, Result<Opt>(view), {}, Result<bool>(false), {},
          Result<json>(fail(ErrorKind::unavailable, "this invitation is spent at the device that keeps the home"))},
         {503, "this invitation is spent at the device that keeps the home"},
         {"LIVE c", "PEEK c", "BLOCKED " + by, "REDEEM c " + by + " " + card}},
        {"a door on its own", "INVITE.REDEEM c s:" + editor, {}, {403, "live invites are kept by the daemon, which this door does not reach"},
         {"LIVE c"}},
    };
    for (const auto& c : cases) {
        daemon->invites_asked.clear();
        // All six answers are set again for each case, unset ones included, so that nothing
        // planted for one case can answer in the next.
        daemon->live_view = c.plant.live;
        daemon->kept_view = c.plant.kept;
        daemon->spent = c.plant.spent;
        daemon->blocked = c.plant.blocked;
        daemon->live_redeemed = c.plant.live_redeemed;
        daemon->redeemed = c.plant.redeemed;
        EXPECT_EQ(bytes(c.line, card), c.answer) << c.what;
        EXPECT_EQ(daemon->invites_asked, c.asked) << c.what;
    }
    daemon.reset();
    // Both verbs share this sentence once the daemon is gone, unlike the door on its own in the
    // table, where a redeem gets 403.
    EXPECT_EQ(bytes("INVITE.PEEK c"), Answer(503, "this space is not managed here"));
    EXPECT_EQ(bytes("INVITE.REDEEM c s:" + editor), Answer(503, "this space is not managed here"));
}

// ---- invitations left at the home ----
TEST_F(HomeVerbs, LeaveAndAcceptTakeTheirStepsInOrder) {
    home();
    const std::string by = ed.did;
    const std::string body = R"({"link":"#a:b","role":"viewer","space":"Plans"})";
    // The door hands on the parsed value and not the bytes, so the expected text goes through the
    // same parse and dump. That keeps the comparison free of spacing and key order.
    const std::string parsed = json::parse(body).dump();
    using Refusal = std::optional<Result<std::optional<std::string>>>;
    using Kept = std::optional<Result<std::string>>;
    using Accepted = std::optional<Result<json>>;
    // Leaving asks MAY and then KEEP. A sentence from MAY is a refusal and ends it with 403, an
    // empty value lets it go on, and an unset one ends it with 503 before KEEP. Accepting asks one
    // question: an unavailable daemon answer becomes 504 and any other failure shown here 403,
    // whatever its kind. The body "7" passes as JSON, so its 400 comes from KEEP and not from the
    // parse.
    const struct Case {
        const char* what;
        std::string line;
        std::string body;
        Refusal refused;
        Kept kept;
        Accepted accepted;
        Answer answer;
        std::vector<std::string> asked;
    } cases[] = {
        // The door's rule asks for a sign-in before the verb is reached.
        {"an unsigned leave, even of no JSON", "INVITE.LEAVE", "{not json", {}, {}, {},
         {401, "say who you are before leaving an invitation"}, {}},
        {"a body that is no JSON", "INVITE.LEAVE s:" + editor, "{not json", {}, {}, {},
         {400, "INVITE.LEAVE carries {link, space, role}"}, {}},
        {"a refused sender", "INVITE.LEAVE s:" + editor, body,
         Result<std::optional<std::string>>(std::string("only a contact can add you to a space")), {}, {},
         {403, "only a contact can add you to a space"}, {"MAY " + by + " " + parsed}},
        {"a body that does not keep", "INVITE.LEAVE s:" + editor, body, Result<std::optional<std::string>>(std::nullopt),
         Result<std::string>(fail(ErrorKind::invalid, "this device keeps that space")), {},
         {400, "this device keeps that space"}, {"MAY " + by + " " + parsed, "KEEP " + by + " " + parsed}},
        {"a kept invitation", "INVITE.LEAVE s:" + editor, body, Result<std::optional<std::string>>(std::nullopt),
         Result<std::string>(std::string("a")), {}, {200, R"({"left":"a"})"},
         {"MAY " + by + " " + parsed, "KEEP " + by + " " + parsed}},
        {"any JSON value is handed on", "INVITE.LEAVE s:" + editor, "7", Result<std::optional<std::string>>(std::nullopt),
         Result<std::string>(fail(ErrorKind::invalid, "a link is <address>:<capability>")), {},
         {400, "a link is <address>:<capability>"}, {"MAY " + by + " 7", "KEEP " + by + " 7"}},
        {"a door on its own", "INVITE.LEAVE s:" + editor, body, {}, {}, {},
         {503, "invitations are kept by the daemon, which this door does not reach"}, {"MAY " + by + " " + parsed}},
        {"an unsigned accept", "INVITE.ACCEPT c0de", "", {}, {}, {}, {401, "say who you are before taking up an offer"},
         {}},
        {"an accepted offer", "INVITE.ACCEPT c0de s:" + editor, "", {}, {},
         Result<json>(json{{"role", "viewer"}, {"space", "a"}}), {200, R"({"role":"viewer","space":"a"})"},
         {"ACCEPT " + by + " c0de"}},
        {"a spent offer", "INVITE.ACCEPT c0de s:" + editor, "", {}, {},
         Result<json>(fail(ErrorKind::forbidden, "that offer has been taken up, or has expired")),
         {403, "that offer has been taken up, or has expired"}, {"ACCEPT " + by + " c0de"}},
        {"a refusal of another kind is still 403", "INVITE.ACCEPT c0de s:" + editor, "", {}, {},
         Result<json>(fail(ErrorKind::invalid, "inviting people to a space takes the manager role")),
         {403, "inviting people to a space takes the manager role"}, {"ACCEPT " + by + " c0de"}},
        {"doors that did not answer", "INVITE.ACCEPT c0de s:" + editor, "", {}, {},
         Result<json>(fail(ErrorKind::unavailable, "the space's other doors did not answer: d1")),
         {504, "the space's other doors did not answer: d1"}, {"ACCEPT " + by + " c0de"}},
        {"no code", "INVITE.ACCEPT s:" + editor, "", {}, {},
         Result<json>(fail(ErrorKind::forbidden, "that offer has been taken up, or has expired")),
         {403, "that offer has been taken up, or has expired"}, {"ACCEPT " + by + " "}},
    };
    for (const auto& c : cases) {
        daemon->invites_asked.clear();
        // Set afresh for each case, so an unset answer really is unset and not left over from the
        // case before.
        daemon->leave_refused = c.refused;
        daemon->left_kept = c.kept;
        daemon->offer_accepted = c.accepted;
        EXPECT_EQ(bytes(c.line, c.body), c.answer) << c.what;
        EXPECT_EQ(daemon->invites_asked, c.asked) << c.what;
    }
    // A copy of the home takes up no offer: the asker moves on to the
    // device that keeps it.
    daemon->home_elsewhere = true;
    daemon->invites_asked.clear();
    // A successful answer is planted on purpose: the 503 and the empty list then show that the
    // door stops before asking, not that the daemon refused.
    daemon->offer_accepted = Result<json>(json{{"role", "viewer"}, {"space", "a"}});
    EXPECT_EQ(bytes("INVITE.ACCEPT c0de s:" + editor),
              Answer(503, "this invitation is spent at the device that keeps the home"));
    EXPECT_TRUE(daemon->invites_asked.empty());
    daemon->home_elsewhere.reset();
    // Without the daemon: the body is never read.
    daemon.reset();
    // The same body gave 400 while there was a daemon, so this 503 shows that the daemon is looked
    // for before the parse.
    EXPECT_EQ(bytes("INVITE.LEAVE s:" + editor, "{not json"), Answer(503, "this space is not managed here"));
    EXPECT_EQ(bytes("INVITE.ACCEPT c0de s:" + editor), Answer(503, "this space is not managed here"));
}
// ---- end of invitations left at the home ----

// ---- invitations taken by the person ----
TEST_F(HomeVerbs, TakeAndTakenAnswerForThePersonsOwnAccount) {
    home();
    using Taken = std::optional<Result<json>>;
    using Remembered = std::optional<Result<std::optional<json>>>;
    // The null space is kept when the record is written out, so an answer that dropped empty
    // members would not match.
    const json record{{"from", "did:dht:x"}, {"from_name", "Ann"}, {"space", nullptr}};
    // Both verbs serve the home's own person, so another account is refused with nothing asked.
    // The link to take travels in the body, the code to look up on the line. The failures map
    // differently: an unavailable take is 504 and its other refusals 400, while an unavailable
    // lookup is 503. Nothing remembered is no failure and gives 200 with an empty object.
    const struct Case {
        const char* what;
        std::string line;
        // One body holds the byte 0xff, which is not valid UTF-8, and the daemon should see the
        // three bytes EF BF BD in its place, with the trailing space kept. Its literal is split
        // after the escape because the following "d" would otherwise be read as another hex digit.
        std::string body;
        Taken taken;
        Remembered remembered;
        Answer answer;
        std::vector<std::string> asked;
    } cases[] = {
        {"another account may not take", "INVITE.TAKE s:" + editor, "#h:k+c0de", {}, {},
         {403, "an invitation is taken up by the account it is for"}, {}},
        {"nor look one up", "INVITE.TAKEN c0de s:" + editor, "", {}, {},
         {403, "an invitation is taken up by the account it is for"}, {}},
        {"a taken link", "INVITE.TAKE s:" + owner, "#h:k+c0de", Result<json>(record), {},
         {200, record.dump()}, {"TAKE #h:k+c0de"}},
        {"bad bytes are replaced, the link handed on whole", "INVITE.TAKE s:" + owner, "#h:k+c\xff" "d ", Result<json>(json(nullptr)),
         {}, {200, "null"}, {"TAKE #h:k+c\xef\xbf\xbd" "d "}},
        {"the inviter's home out of reach", "INVITE.TAKE s:" + owner, "#h:k+c0de",
         Result<json>(fail(ErrorKind::unavailable, "could not reach their Tarnwick (no door answered)")), {},
         {504, "could not reach their Tarnwick (no door answered)"}, {"TAKE #h:k+c0de"}},
        {"a refusal", "INVITE.TAKE s:" + owner, "#h:k+c0de",
         Result<json>(fail(ErrorKind::forbidden, "that invitation has been used, or has expired")), {},
         {400, "that invitation has been used, or has expired"}, {"TAKE #h:k+c0de"}},
        {"no code", "INVITE.TAKE s:" + owner, "#h:k",
         Result<json>(fail(ErrorKind::invalid, "that link carries no invitation")), {},
         {400, "that link carries no invitation"}, {"TAKE #h:k"}},
        {"a door on its own", "INVITE.TAKE s:" + owner, "#h:k+c0de", {}, {},
         {504, "invitations are taken by the daemon, which this door does not reach"}, {"TAKE #h:k+c0de"}},
        {"a remembered take", "INVITE.TAKEN c0de s:" + owner, "", {}, Result<std::optional<json>>(record),
         {200, record.dump()}, {"TAKEN c0de"}},
        {"nothing remembered", "INVITE.TAKEN c0de s:" + owner, "", {}, Result<std::optional<json>>(std::nullopt),
         {200, "{}"}, {"TAKEN c0de"}},
        {"a going daemon", "INVITE.TAKEN c0de s:" + owner, "", {},
         Result<std::optional<json>>(fail(ErrorKind::unavailable, "this device is stopping")),
         {503, "this device is stopping"}, {"TAKEN c0de"}},
    };
    for (const auto& c : cases) {
        daemon->invites_asked.clear();
        // Both are replaced in each round, though a case uses one at most; a leftover take could
        // otherwise hide a lookup that asked the wrong question.
        daemon->taken = c.taken;
        daemon->remembered_take = c.remembered;
        EXPECT_EQ(bytes(c.line, c.body), c.answer) << c.what;
        EXPECT_EQ(daemon->invites_asked, c.asked) << c.what;
    }
    daemon.reset();
    EXPECT_EQ(bytes("INVITE.TAKE s:" + owner, "#h:k+c0de"), Answer(503, "this space is not managed here"));
}
// ---- end of invitations taken by the person ----

}  // namespace
}  // namespace tarnwick::door::home_verbs_test
