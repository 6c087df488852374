/*
 * Sends sync verbs as wire lines through the door, then checks both the answer and its effects:
 * what arrives on subscribed feeds and what the test daemon has recorded. Forwarded pushes take
 * the longest path: one helper builds and signs an op, another sends it under the owner's session,
 * a third polls a feed for the delivery. The daemon's records grow as a test goes on, so expected
 * counts and indexes depend on the order of the asks. Age limits and budget refills are reached by
 * advancing the test clock, not by waiting.
 */
#include "door/sync_verbs.hpp"

#include <gtest/gtest.h>

#include "model/row_keys.hpp"
#include "store/own_files.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::sync_verbs_test {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Signer;

struct SyncVerbs : testing::VerbsFixture {
    // A push as another door forwards it: signed by its author for this space.
    store::Op push(const Signer& by, std::string key, std::string value) {
        // The signature comes last because it is taken over the finished op. A case that changes a
        // field afterwards has to sign again, or it would be testing a stale signature instead of
        // that field.
        store::Op op;
        op.writer = "member:" + by.did;
        op.key = std::move(key);
        op.value = std::move(value);
        op.hlc = env.now_ms();
        sign(by, op);
        return op;
    }
    // Signs for the fixed space id "space" and overwrites any earlier signature. The writer is
    // left alone, so signing with another person's key gives an op whose author and signer differ.
    static void sign(const Signer& by, store::Op& op) {
        op.sig = base64url_encode(by.key.sign(as_bytes(op.signed_bytes("space"))));
    }
    // The session is the owner's whoever wrote the op, so a refusal here turns on the op's own
    // author and not on the session that carried it.
    Answer forward(const store::Op& op) { return bytes("PUSH.FWD s:" + owner, op.to_json_text()); }
    // Polls without waiting. Whatever the feed returns other than an op becomes nullopt, so the
    // feed must be subscribed before the push and read after the answer.
    std::optional<store::Op> next(Broadcast<store::Op>::Receiver& feed) {
        auto got = feed.try_receive();
        if (auto* op = std::get_if<store::Op>(&got)) return *op;
        return std::nullopt;
    }
};

// Nobody is subscribed to a feed here, and accepted pushes answer 204; the tests that hold a feed
// open expect 200 for the same kind of push.
TEST_F(SyncVerbs, ForwardedPushChecks) {
    const std::string forbidden = "that push is not one its author may send here";
    struct Case {
        std::string name;
        std::function<store::Op()> op;
        Answer want;
    };
    const Case cases[] = {
        {"presence at the size limit", [&] { return push(ed, "~here", std::string(16'384, 'x')); }, {204, ""}},
        {"presence over it", [&] { return push(ed, "~here", std::string(16'385, 'x')); }, {403, forbidden}},
        {"a viewer's presence", [&] { return push(vi, "~here", "x"); }, {204, ""}},
        {"a collaborator's table push", [&] { return push(ed, "t/notes/~push", "x"); }, {204, ""}},
        {"a viewer's table push", [&] { return push(vi, "t/notes/~push", "x"); }, {403, forbidden}},
        {"the bare push key", [&] { return push(ed, "~push", "x"); }, {403, forbidden}},
        {"a table row", [&] { return push(ed, "t/notes/a", "x"); }, {403, forbidden}},
        {"a stranger", [&] { return push(Signer{}, "~here", "x"); }, {403, forbidden}},
        {"no value",
         [&] {
             auto op = push(ed, "~here", "x");
             // Signed again after the value is dropped, so the refusal is about the missing value
             // and not about a signature that no longer fits.
             op.value.reset();
             sign(ed, op);
             return op;
         },
         {403, forbidden}},
        {"signed by another key",
         [&] {
             auto op = push(ed, "~here", "x");
             // The writer still names ed while the signature is now vi's. Both are members whose
             // own presence is accepted above, so the mismatch alone causes the 403.
             sign(vi, op);
             return op;
         },
         {403, forbidden}},
        {"unsigned",
         [&] {
             auto op = push(ed, "~here", "x");
             op.sig.reset();
             return op;
         },
         {403, forbidden}},
        {"300,000 ms behind",
         [&] {
             auto op = push(ed, "~here", "behind");
             // Exactly 300,000 ms off is still accepted; the next case goes one millisecond
             // further, in the other direction, and is refused.
             op.hlc = env.now_ms() - 300'000;
             sign(ed, op);
             return op;
         },
         {204, ""}},
        {"300,001 ms ahead",
         [&] {
             auto op = push(ed, "~here", "ahead");
             op.hlc = env.now_ms() + 300'001;
             sign(ed, op);
             return op;
         },
         {403, forbidden}},
        {"no author",
         [&] {
             auto op = push(ed, "~here", "x");
             // Not signed again, yet the answer is 400 and not 403: a writer that names no member
             // is turned away before the signature counts.
             op.writer = "daemon";
             return op;
         },
         {400, "a push names its author"}},
    };
    for (const auto& c : cases) EXPECT_EQ(forward(c.op()), c.want) << c.name;
    EXPECT_EQ(bytes("PUSH.FWD s:" + owner, "not an op"), Answer(400, "a forwarded push is its signed op"));
    // Two kinds of accepted push are told apart here: presence answers 204 as well, but leaves no
    // entry in the daemon's list.
    EXPECT_EQ(daemon->watched.size(), 1u) << "only the collaborator's table push reached delivery";
}

TEST_F(SyncVerbs, ForwardedTablePushReachesWatchersOnce) {
    auto store = live->shelf(Shelf{Shelf::Table{"notes"}});
    ASSERT_TRUE(store);
    // Subscribed before the push, since the feed has to exist when the op is delivered. The lock
    // is a temporary that ends with this statement, so it is not held while the verb runs.
    auto feed = (*store)->lock()->subscribe();
    // Kept in a constant so that the second forward sends the very same signed op; a newly built
    // one could differ in its time.
    const store::Op op = push(ed, "t/notes/~push", "ping");

    EXPECT_EQ(forward(op), Answer(200, ""));
    auto got = next(feed);
    ASSERT_TRUE(got);
    // Watchers of the table get the key relative to it: "t/notes/~push" arrives as "~push". The
    // daemon's record below keeps the full key.
    EXPECT_EQ(got->key, "~push");
    EXPECT_EQ(got->writer, "member:" + ed.did);
    EXPECT_EQ(got->value, "ping");
    // The extra member comes back as JSON text, hence the quotes around the did.
    EXPECT_EQ(got->extra_member("from"), "\"" + ed.did + "\"");
    ASSERT_EQ(daemon->watched.size(), 1u);
    EXPECT_EQ(daemon->watched[0], std::make_tuple(std::string("space"), ed.did, std::string("t/notes/~push")));

    // The same push again: answered, and nobody told twice.
    EXPECT_EQ(forward(op), Answer(200, ""));
    EXPECT_FALSE(next(feed));
    EXPECT_EQ(daemon->watched.size(), 1u);
}

TEST_F(SyncVerbs, ForwardedPresenceReachesHereWatchers) {
    Reply watched = ask("HERE.WATCH s:" + viewer);
    // A reference into the reply, so `watched` has to stay alive for as long as the feed is read.
    auto& watch = std::get<Reply::Watch>(watched.form);
    EXPECT_EQ(watch.match_prefix, "~here");
    EXPECT_EQ(watch.shown_prefix, "");
    EXPECT_FALSE(watch.push_frame);
    EXPECT_TRUE(watch.backlog.empty());

    EXPECT_EQ(forward(push(ed, "~here", R"({"at":"desk"})")), Answer(200, ""));
    auto got = next(watch.feed);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->writer, "member:" + ed.did);
    EXPECT_EQ(got->extra_member("device"), "\"" + ed.did + "\"");
    EXPECT_TRUE(daemon->watched.empty());  // presence is not a table's push

    // A watch opened after the push starts with the latest presence as backlog, whereas the first
    // one, opened before it, started empty.
    Reply again = ask("HERE.WATCH s:" + viewer);
    ASSERT_EQ(std::get<Reply::Watch>(again.form).backlog.size(), 1u);
    EXPECT_EQ(std::get<Reply::Watch>(again.form).backlog[0].value, R"({"at":"desk"})");
}

TEST_F(SyncVerbs, AFullMarkTableDeliversNothing) {
    auto store = live->shelf(Shelf{Shelf::Table{"notes"}});
    ASSERT_TRUE(store);
    auto feed = (*store)->lock()->subscribe();
    // Fills the table to its limit with distinct marks shared among 16 dids; i = 17, for example,
    // adds "mark17" for "did:dht:m1". Each must be fresh, or the table would not be full.
    for (std::size_t i = 0; i < k_first_pushes_max; ++i)
        ASSERT_EQ(live->access->mark_push("mark" + std::to_string(i), env.now_ms(), "did:dht:m" + std::to_string(i % 16)),
                  Access::PushMark::fresh);

    // This op was not sent before, but with no room to mark it the door gives the same 409 as for
    // a repeat, and neither the feed nor the daemon hears of it.
    EXPECT_EQ(forward(push(ed, "t/notes/~push", "ping")), Answer(409, "that push was already sent"));
    EXPECT_FALSE(next(feed));
    EXPECT_TRUE(daemon->watched.empty());
    // Once the old marks age out the push goes through.
    env.advance(300'001ms);
    // Built after the clock has moved, so the op carries the current time and is not itself too
    // old.
    EXPECT_EQ(forward(push(ed, "t/notes/~push", "ping")), Answer(200, ""));
}

TEST_F(SyncVerbs, PageErrorsAreBudgetedPerToken) {
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
    EXPECT_EQ(bytes("PAGE.ERROR s:" + editor, "oops"), Answer(400, "a page error names its frame (f:)"));
    // The 400 above cost nothing: a full twenty reports still pass before the twenty-first gets
    // 429.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(bytes("PAGE.ERROR f:run s:" + editor, "oops"), Answer(200, "")) << i;
    EXPECT_EQ(bytes("PAGE.ERROR f:run s:" + editor, "oops"), Answer(429, "too many page errors; slow down"));
    EXPECT_EQ(bytes("PAGE.ERROR f:run s:" + viewer, "oops"), Answer(200, ""));  // a budget of its own
    env.advance(1s);
    // One second buys back one report: this one passes and the next is refused again.
    EXPECT_EQ(bytes("PAGE.ERROR f:run s:" + editor, "oops"), Answer(200, ""));
    EXPECT_EQ(bytes("PAGE.ERROR f:run s:" + editor, "oops"), Answer(429, "too many page errors; slow down"));
    daemon.reset();
    // Reporting a page error does not depend on the daemon: the answer is still 200 once the
    // fixture has let go of it.
    EXPECT_EQ(bytes("PAGE.ERROR f:run s:" + viewer, "oops"), Answer(200, ""));
}

TEST_F(SyncVerbs, NudgeTellsTheDaemon) {
    EXPECT_EQ(bytes("SYNC.NUDGE s:" + viewer), Answer(200, ""));
    ASSERT_EQ(daemon->touches.size(), 1u);
    EXPECT_EQ(daemon->touches[0], std::make_tuple(std::string("space"), true, false));
    EXPECT_TRUE(daemon->told.empty());
    // With demand off, the nudge above only touched the space; with it on, the daemon is also told
    // "tables".
    daemon->demand = true;
    EXPECT_EQ(bytes("SYNC.NUDGE s:" + viewer), Answer(200, ""));
    ASSERT_EQ(daemon->told.size(), 1u);
    EXPECT_EQ(daemon->told[0], std::make_pair(std::string("space"), std::string("tables")));
    daemon.reset();
    // Without a daemon a nudge is still answered 200, while a level ask gets 503. The daemon's
    // records must be checked before the reset, as the pointer is empty afterwards.
    EXPECT_EQ(bytes("SYNC.NUDGE s:" + viewer), Answer(200, ""));
    EXPECT_EQ(bytes("SYNC.LEVEL x s:" + viewer), Answer(503, "this space is not managed here"));
}

TEST_F(SyncVerbs, OwnFilesOfASession) {
    {
        auto rows = live->rows->lock();
        // This row's "by" makes s1 the editor's session, which is why the viewer gets 403 below.
        // The block ends the row lock before any verb runs.
        ASSERT_TRUE(rows->put("member:" + ed.did, "session/s1", R"({"id":"s1","by":")" + ed.did + R"("})"));
    }
    const std::string bad = "OWN.FILE <session> <path>";
    EXPECT_EQ(bytes("OWN.FILE " + std::string(65, 's') + " a.txt s:" + editor), Answer(400, bad));
    EXPECT_EQ(bytes("OWN.PUT s-1 a.txt s:" + editor), Answer(400, bad));
    EXPECT_EQ(bytes("OWN.FILE s1 .hidden s:" + editor), Answer(400, bad));
    EXPECT_EQ(bytes("OWN.FILE s1 a.txt s:" + viewer),
              Answer(403, "a session's own state is its person's devices' alone"));
    EXPECT_EQ(bytes("OWN.FILE s1 a.txt s:" + editor), Answer(404, "not here as it is named"));
    EXPECT_EQ(bytes("OWN.PUT s1 a.txt s:" + editor, "hello"), Answer(409, "not the file as it is named"));

    // Another device names the file; bytes that do not match are refused,
    // the named bytes are kept and read back.
    {
        auto own = live->shelf(Shelf{Shelf::Own{"s1"}});
        ASSERT_TRUE(own);
        // The row names the file by the hash of "hello" and its 5 bytes. "jello" is 5 bytes too,
        // so its refusal below rests on the hash and not on the length.
        store::ownfiles::Named named{blake3_hex(as_bytes("hello")), 5, false};
        ASSERT_TRUE((*own)->lock()->put("frame:s1", "_ownfiles/a.txt", named.to_text()));
    }
    EXPECT_EQ(bytes("OWN.PUT s1 a.txt s:" + editor, "jello"), Answer(409, "not the file as it is named"));
    EXPECT_EQ(bytes("OWN.PUT s1 a.txt s:" + editor, "hello"), Answer(200, ""));
    EXPECT_EQ(bytes("OWN.FILE s1 a.txt s:" + editor), Answer(200, "hello"));
    EXPECT_EQ(std::get<Reply::Bytes>(ask("OWN.FILE s1 a.txt s:" + editor).form).content_type,
              "application/octet-stream");
}

// The trailing slash matters: "/frames/" is looked up as a frame and gives 404, while "/frames" is
// an ask that lacks its path and gives 400. "/files?x" gets past the route and fails on its name.
TEST_F(SyncVerbs, PostAndDeleteRouteByPath) {
    const std::pair<std::string, Answer> cases[] = {
        {"POST /files", {400, "bad request"}},
        {"DELETE /files", {400, "bad request"}},
        {"POST /elsewhere", {400, "bad request"}},
        {"POST /files/a.txt", {400, "a space's files are not kept by this door"}},
        {"POST /files?x", {400, "bad name"}},
        {"DELETE /files/a.txt", {400, "a space's files are not kept by this door"}},
        {"POST /frames/run/x", {404, "no such frame in this space"}},
        {"POST /frames/", {404, "no such frame in this space"}},
        {"POST /frames", {400, "path: a folder of this space"}},
        {"POST /move", {400, "from: what moves; to: where it goes"}},
        {"POST /pick/x", {404, "not found"}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line + " s:" + owner), want) << line;
}

TEST_F(SyncVerbs, FrameOpenAndSessionRunChecks) {
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
    const std::string bad = "FRAME.OPEN <id> [<path>]";
    EXPECT_EQ(bytes("FRAME.OPEN s:" + owner), Answer(400, bad));
    EXPECT_EQ(bytes("FRAME.OPEN a/b s:" + owner), Answer(400, bad));
    EXPECT_EQ(bytes("FRAME.OPEN ../x s:" + owner), Answer(400, bad));
    EXPECT_EQ(bytes("FRAME.OPEN home f:run s:" + owner), Answer(403, "a frame does not choose what it is handed"));
    EXPECT_TRUE(daemon->pointed.empty()) << "refused before the daemon is asked";

    // The drawer may point; the path's wire escapes are undone, other "%"
    // stay; the daemon's refusal is a 400 with its sentence.
    live->drawer.set(live->session("run"));
    // Refuses just the path "gone"; other paths, and an ask without one, succeed.
    daemon->on_point = [](std::string_view, const std::optional<std::string>& path) -> Result<void> {
        if (path == "gone") return fail(ErrorKind::not_found, "nothing called gone in this space");
        return {};
    };
    EXPECT_EQ(bytes("FRAME.OPEN home f:run s:" + owner), Answer(200, "ok"));
    EXPECT_EQ(bytes("FRAME.OPEN home a%20b%25c%2Fd s:" + owner), Answer(200, "ok"));
    EXPECT_EQ(bytes("FRAME.OPEN home gone s:" + owner), Answer(400, "nothing called gone in this space"));
    using Pointed = std::pair<std::string, std::optional<std::string>>;
    // In "a%20b%25c%2Fd", %20 becomes a space and %25 a percent sign, while %2F stays as written.
    // An ask without a path arrives as nullopt, and the refused "gone" is recorded too, since the
    // daemon itself refused it.
    EXPECT_EQ(daemon->pointed, (std::vector<Pointed>{{"home", std::nullopt}, {"home", "a b%c%2Fd"}, {"home", "gone"}}));
    // The owner's session is unchanged, but its person is no longer among the daemon's owners, and
    // that is enough for the 403.
    daemon->owners = {"did:dht:someone-else"};
    EXPECT_EQ(bytes("SESSION.RUN run s:" + owner), Answer(403, "a frame of yours is run here by a device of yours"));
}

TEST_F(SyncVerbs, SessionRunAnswersTheIdOrTheDaemonsSentence) {
    EXPECT_EQ(bytes("SESSION.RUN notes_ab s:" + owner), Answer(200, R"({"id":"notes_ab"})"));
    // The error's kind is conflict, yet the door answers 400 with the daemon's sentence, not 409.
    daemon->run_here_refused = Error{ErrorKind::conflict, "notes_ab already runs here"};
    EXPECT_EQ(bytes("SESSION.RUN notes_ab s:" + owner), Answer(400, "notes_ab already runs here"));
    // Both asks are listed, the refused one included, so the size of 2 checked at the end shows
    // that the 403 added nothing.
    EXPECT_EQ(daemon->ran_here, (std::vector<std::string>{"notes_ab", "notes_ab"}));
    daemon->owners = {"did:dht:someone-else"};
    EXPECT_EQ(bytes("SESSION.RUN notes_ab s:" + owner).first, 403);
    EXPECT_EQ(daemon->ran_here.size(), 2u) << "a stranger's ask never reaches the daemon";
}

}  // namespace
}  // namespace tarnwick::door::sync_verbs_test
