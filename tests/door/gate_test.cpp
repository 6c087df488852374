/*
 * Sends whole request lines through dispatch() and checks which of them the door lets through, for
 * which caller, and with which sentence it refuses the others. A fixture builds a space of a
 * chosen tier with four signed-in people, and the tests vary the link, the tier, the token and the
 * session key around it. A refusal is known by its exact words, while an answer from the verb
 * itself, such as a 404 for a missing row, shows that the gate was passed. The last test follows
 * what dispatch records about a request.
 */
#include "door/gate.hpp"

#include <gtest/gtest.h>

#include "diag/meter.hpp"
#include "diag/trace.hpp"
#include "door/dispatch.hpp"
#include "door/row_writes.hpp"
#include "fake_daemon.hpp"
#include "sealing.hpp"

namespace tarnwick::door::gate_test {
namespace {

using tarnwick::testing::key_of;

using Answer = std::pair<std::uint16_t, std::string>;

// The tokens belong to the access object inside the current space, so raise() must run before any
// of them is used, and each further raise() replaces space and tokens together.
struct GateTest : ::testing::Test {
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::unique_ptr<LiveSpace> live;
    std::string member_token, viewer_token, stranger_token, owner_token;

    // Ed may write and Vi may only read; the keeper is set as owner, and did:dht:who signs in
    // without being on any list, which makes the stranger.
    void raise(space::Tier tier, space::Space record = {}) {
        auto access = std::make_unique<Access>(
            tier,
            roles::MemberList{{roles::Member{"did:dht:ed", roles::Role::collaborator, "Ed"},
                               roles::Member{"did:dht:vi", roles::Role::viewer, "Vi"}}},
            key_of(1));
        // The access object is moved into the space here, so what follows has to reach it through
        // live.
        live = std::make_unique<LiveSpace>("space", "door", "did:dht:person", "/nowhere", std::move(record), nullptr,
                                           std::move(access), daemon, key_of(1));
        live->access->owners.set({"did:dht:person"});
        member_token = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
        viewer_token = live->access->new_device_session("did:dht:vi", "did:dht:vi", std::nullopt);
        stranger_token = live->access->new_device_session("did:dht:who", "did:dht:who", std::nullopt);
        owner_token = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
    }
    // A caller whose link is proved but who has no session key and no visit, so only the tier and
    // the token in the line decide.
    static Ctx linked(bool this_machine = false) {
        return Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, this_machine, VisitOf::none());
    }
    // Expects a reply made of bytes; std::get throws on any other form, which fails the test.
    Answer ask(const std::string& line, const Ctx& ctx, std::string_view body = {}) {
        Reply reply = dispatch(*live, line, body, ctx);
        const auto& bytes = std::get<Reply::Bytes>(reply.form);
        return {bytes.status, bytes.body};
    }
    static Answer unserved(std::string_view verb) {
        return {501, std::string(verb) + " is not served in this build"};
    }
};

TEST_F(GateTest, LinkProofsAndVerbs) {
    raise(space::Tier::open);
    Ctx none = Ctx::wire(false, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none());
    // Differs from the unproved caller in being sealed: the door knows this link but tells its
    // holder that it was rotated.
    Ctx previous = Ctx::sealed(false, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none());
    struct Case {
        std::string line;
        const Ctx* ctx;
        Answer want;
    };
    const Ctx proved = linked();
    // An unknown verb without a proof gets 401 and not 400, so the link is checked before the line
    // is understood. On a rotated link a member's token still gets through to the verb, while a
    // stranger's does not.
    const Case cases[] = {
        {"NOSUCH", &none, {401, "link required"}},
        {"NOSUCH", &proved, {400, "bad request"}},
        {"BOOK", &none, {401, "link required"}},
        {"HELLO", &previous, {403, "this link was rotated"}},
        {"BOOK", &previous, {403, "this link was rotated"}},
        {"BOOK s:" + member_token, &previous, {404, "no list here"}},
        {"BOOK s:" + stranger_token, &previous, {403, "this link was rotated"}},
        {"BOOK", &proved, {404, "no list here"}},
        {"", &proved, {400, "bad request"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.line, *c.ctx), c.want) << c.line;
}

TEST_F(GateTest, TiersAndRules) {
    struct Case {
        space::Tier tier;
        bool trial;
        bool this_machine;
        std::string line;
        Answer want;
    };
    raise(space::Tier::open);  // for the tokens
    // The tokens are written as aliases because each case raises a new space, whose tokens do not
    // exist yet when this table is built. A KV.ADD without a body is a handy probe: its 400 about
    // the number appears only once the write itself was allowed.
    const Case cases[] = {
        {space::Tier::members, false, false, "BOOK", {403, "members only"}},
        {space::Tier::members, false, false, "BOOK s:@viewer", {404, "no list here"}},
        {space::Tier::own, false, false, "TREE s:@member", {403, "this space belongs to whoever keeps this device"}},
        {space::Tier::own, true, true, "TREE", {403, "this trial opens to a browser on this computer once it signs in"}},
        {space::Tier::own, true, false, "TREE", {403, "this space belongs to whoever keeps this device"}},
        {space::Tier::own, false, false, "TREE s:@owner", {404, "not found"}},
        {space::Tier::members, false, false, "KV.PUT t/notes/a s:@viewer", {403, "your role here does not include writing"}},
        {space::Tier::members, false, false, "KV.ADD t/notes/a s:@member", {400, "add takes a whole number, zero or more"}},
        {space::Tier::open, false, false, "KV.PUT member/x", {403, "members and settings are written by a signed-in author"}},
        {space::Tier::open, false, false, "KV.PUT member/x s:@stranger", {403, "changing people takes the manager role"}},
        {space::Tier::open, false, false, "KV.GET plain", {403, "a page writes rows of a table, and nothing beside them"}},
        {space::Tier::open, false, false, "KV.GET t/notes/row", Answer(404, "no such key")},
        {space::Tier::open, false, false, "KV.ADD ~cursor s:@member", {400, "add takes a whole number, zero or more"}},
        {space::Tier::open, false, false, "KV.PUT plain f:nosuch s:@member",
         {403, "a page writes rows of a table, and nothing beside them"}},
        {space::Tier::open, false, false, "KV.PUT plain f:run s:@member",
         {403, "a session's own keys are its backend's: ask the frame"}},
    };
    for (const auto& c : cases) {
        space::Space record;
        record.trial = c.trial;
        raise(c.tier, record);
        // Makes f:run name a session that exists, while f:nosuch names none; the two get different
        // refusals for the same key.
        live->runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
        std::string line = c.line;
        // Swaps an alias for the current token, so BOOK s:@viewer becomes BOOK s: followed by Vi's
        // token. Lines without an alias stay as they are and ask as nobody.
        for (auto [alias, token] : {std::pair{"@viewer", viewer_token}, {"@member", member_token},
                                    {"@owner", owner_token}, {"@stranger", stranger_token}})
            if (auto at = line.find(alias); at != std::string::npos) line.replace(at, std::strlen(alias), token);
        EXPECT_EQ(ask(line, linked(c.this_machine)), c.want) << c.line;
    }
}

TEST_F(GateTest, LapsedSessionsOnlyForKeyData) {
    raise(space::Tier::open);
    auto lapsed = live->access->new_lapsed_session("did:dht:person", "did:dht:person");
    // KEY.DATA runs as the lapsed owner; another verb runs as nobody.
    EXPECT_EQ(ask("KEY.DATA s:" + lapsed, linked()), Answer(404, "no key here for that device"));
    // The refusal is the one an unsigned caller gets, although the lapsed session is the owner's.
    EXPECT_EQ(ask("KV.PUT member/x s:" + lapsed, linked()),
              Answer(403, "members and settings are written by a signed-in author"));
}

TEST_F(GateTest, ChatRowsAreTheirAuthors) {
    raise(space::Tier::open);
    // A chat table's rows begin with their author's address.
    const std::tuple<std::string, std::string, Answer> cases[] = {
        {"t/talk.chat/who/1", stranger_token, {403, "a chat is written by its members"}},
        {"t/talk.chat/ed/1", viewer_token, {403, "a chat's row is its author's alone"}},
        {"t/talk.chat/vi/1", viewer_token, {403, "this chat is not here"}},
        {"t/talk.chat/ed/1 sig:x", member_token, {400, std::string(k_author_words_missing)}},
        {"t/talk/ed/1", viewer_token, {403, "your role here does not include writing"}},
    };
    for (const auto& [key, token, want] : cases) EXPECT_EQ(ask("KV.PUT " + key + " s:" + token, linked()), want) << key;
}

TEST_F(GateTest, SessionKeysReachOnlyTheirSession) {
    raise(space::Tier::open);
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"mine", "", ""}), std::make_shared<FrameRun>(FrameRun{"other", "", ""})});
    // The third argument ties the caller to one session, and the scope is derived from it.
    Ctx keyed = Ctx::wire(true, std::nullopt, std::string("mine"), nullptr, false, false, VisitOf::none());
    EXPECT_EQ(keyed.scope, "frames/mine");
    // For the session's own id the answers come from the verbs, even where they are 404s. Another
    // id is refused, and so is TREE, which names no session at all; HELLO stays open to the key.
    const std::pair<std::string, Answer> cases[] = {
        {"GET /frames/mine/index.html", {404, "not found"}},
        {"GET /frames/other/index.html", {403, "a session's key reaches only that session"}},
        {"KV.GET t/notes/x f:mine", Answer(404, "no such key")},
        {"KV.GET t/notes/x f:other", {403, "a session's key reaches only that session"}},
        {"MANIFEST mine", {200, "null"}},
        {"MANIFEST other", {403, "a session's key reaches only that session"}},
        {"FRAME.CARD f:mine", {404, "this frame has no card of its own"}},
        {"TREE", {403, "a session's key reaches only that session"}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(ask(line, keyed), want) << line;
    EXPECT_EQ(ask("HELLO", keyed).first, 200);
}

TEST(FramePath, IdAndRest) {
    // The rest always begins with a slash here: a bare id gives /, and a query right after the id
    // is dropped, while one after a longer path is kept. An empty id is returned as empty, not
    // skipped.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/frames/abc/pick?x=1", "abc", "/pick?x=1"},
        {"/frames/abc", "abc", "/"},
        {"/frames/abc?q", "abc", "/"},
        {"/frames//x", "", "/x"},
    };
    for (const auto& [path, id, rest] : cases) {
        auto [got_id, got_rest] = frame_path(path);
        EXPECT_EQ(got_id, id) << path;
        EXPECT_EQ(got_rest, rest) << path;
    }
}

TEST_F(GateTest, DispatchBookkeeping) {
    raise(space::Tier::open);
    // Trace and meter are shared by the whole process, so the trace is emptied and the meter is
    // compared with its earlier value.
    trace::clear();
    const auto in_before = meter::DOOR_IN.load();
    auto held = daemon->registry->open("space", Wire::door, false);
    Ctx ctx = Ctx::wire(false, std::nullopt, std::nullopt, std::make_shared<const std::string>("hash"), false, false,
                        VisitOf::registered(held->id()));
    EXPECT_EQ(ask("KV.LIST", ctx, "xy"), Answer(401, "link required"));
    // Line and body both count: 7 bytes of KV.LIST and 2 of xy make the 9 that the registry also
    // shows for this visit. A refused request is counted like any other.
    EXPECT_EQ(meter::DOOR_IN.load() - in_before, std::string("KV.LIST").size() + 2);
    auto records = trace::records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, std::to_string(held->id()));
    EXPECT_EQ(records[0].line, "KV.LIST ");
    EXPECT_EQ(records[0].status, 401);
    EXPECT_EQ(records[0].article, "REQ-2");
    EXPECT_EQ(records[0].reason, "link required");
    EXPECT_EQ(records[0].host, "hash");  // the host the visit reached the door by
    EXPECT_EQ(records[0].wire, "webtransport");
    EXPECT_EQ(daemon->registry->list().at(0).bytes_in, 9u);

    ask("BOOK", linked());  // no visit: a random id
    records = trace::records();
    EXPECT_EQ(records.back().id.size(), 8u);
    EXPECT_EQ(records.back().id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(records.back().host, std::nullopt);

    // A body of exactly the limit is let through and one byte more is refused. The trace is
    // counted after the first of the two, so the equal count shows that the oversized request
    // leaves no record.
    std::string big(k_max_body, 'x');
    EXPECT_NE(ask("BOOK", linked(), big).first, 413);
    big.push_back('x');
    const auto traced = trace::records().size();
    EXPECT_EQ(ask("BOOK", linked(), big), Answer(413, "too large"));
    EXPECT_EQ(trace::records().size(), traced);
}

}  // namespace
}  // namespace tarnwick::door::gate_test
