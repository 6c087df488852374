// PUSH: its refusals at their boundaries, the limiter, first-push marks,
// presence and table pushes reaching whoever watches here, passed on once.

#include "door/push_verb.hpp"

#include <gtest/gtest.h>

#include "door/row_writes.hpp"
#include "door/sync_verbs.hpp"
#include "writes_fixture.hpp"

namespace tarnwick::door::push_verb_test {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One running frame, "run", gives an f:run push somewhere to go. The base SetUp comes first
// because it makes the space that `live` points to.
struct Push : WritesFixture {
    void SetUp() override {
        WritesFixture::SetUp();
        live->runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
    }
    // A signed push of `text` to `target` ("~here" or "t/<table>").
    Said push(const Person& who, const std::string& name, const std::string& target, std::string_view text,
              std::uint64_t at = 0) {
        // The signature for a table push covers t/<table>/~push, not the target as written in the
        // line, and that key is also what gets passed on. Presence signs the bare ~here.
        const std::string key = target == "~here" ? target : target + "/~push";
        const std::string words = signed_words(who.key, who.did, key, text, at ? at : now());
        return ask("PUSH " + target + words + " s:" + token[name], text);
    }
    // Takes what is already waiting and does not block. An empty feed, or a receive that yields
    // something other than an op, gives nullopt.
    static std::optional<store::Op> next(Broadcast<store::Op>::Receiver& feed) {
        auto got = feed.try_receive();
        if (auto* op = std::get_if<store::Op>(&got)) return *op;
        return std::nullopt;
    }
};

TEST_F(Push, RefusalsAtTheirBoundaries) {
    const Said ok{200, ""};
    EXPECT_EQ(push(editor, "editor", "~here", std::string(k_push_max, 'x')), ok);
    EXPECT_EQ(push(editor, "editor", "~here", std::string(k_push_max + 1, 'x')),
              Said(413, "a push is a signal, not a payload"));
    // Unsigned, yet refused as not text: the text check comes before the one for author words,
    // which the unsigned "hi" further down reaches.
    EXPECT_EQ(ask("PUSH ~here s:" + token["editor"], "\xff"), Said(400, "a push is text"));
    EXPECT_EQ(ask("PUSH s:" + token["editor"], "hi"), Said(400, "a push names its frame (f:) or a table"));
    EXPECT_EQ(ask("PUSH notes s:" + token["editor"], "hi"), Said(400, "a push goes to a table as t/<table>"));
    EXPECT_EQ(ask("PUSH t/notes/more s:" + token["editor"], "hi"), Said(400, "a push goes to a table as t/<table>"));
    EXPECT_EQ(push(viewer, "viewer", "t/notes", "hi"), Said(403, "a table's push is for whoever may write it"));
    EXPECT_EQ(ask("PUSH ~here s:" + token["editor"], "hi"), Said(400, std::string(k_author_words_missing)));
    // The clocks may differ by 300,000 ms; this is one past that.
    EXPECT_EQ(push(editor, "editor", "~here", "hi", now() + 300'001), Said(400, "at: is 300001 ms from this door's clock"));
    // Signed by someone else in the editor's name.
    const std::string forged = signed_words(admin.key, editor.did, "~here", "hi", now());
    EXPECT_EQ(ask("PUSH ~here" + forged + " s:" + token["editor"], "hi"),
              Said(403, "that signature is not this author's, over this row"));
    EXPECT_EQ(ask("PUSH ~here s:nobody", "hi"), Said(403, "a push is for members of this space"));
    EXPECT_EQ(push(stranger, "stranger", "~here", "hi"), Said(403, "a push is for members of this space"));
    EXPECT_EQ(daemon->forwarded.size(), 1u);  // only the one push that passed
}

// A visitor's bucket holds sixty and gains twenty a second: sixty pushes empty it, one second buys
// back twenty, and the twenty-first after that gets 429.
TEST_F(Push, TheLimiterTakesSixtyAtOnceThenTwentyASecond) {
    for (int i = 0; i < 60; ++i) ASSERT_EQ(ask("PUSH f:run s:" + token["editor"], "tick").first, 200) << i;
    EXPECT_EQ(ask("PUSH f:run s:" + token["editor"], "tick"), Said(429, "too many pushes; slow down"));
    // Another visitor has a bucket of their own.
    EXPECT_EQ(ask("PUSH f:run s:" + token["admin"], "tick").first, 200);
    env.advance(1s);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ask("PUSH f:run s:" + token["editor"], "tick").first, 200) << i;
    EXPECT_EQ(ask("PUSH f:run s:" + token["editor"], "tick").first, 429);
}

TEST_F(Push, AFramesPushReachesItsPages) {
    // The receiver has to exist before the push for the op to be waiting in it.
    auto feed = live->rows->lock()->subscribe();
    ASSERT_EQ(ask("PUSH f:run s:" + token["editor"], "refresh").first, 200);
    auto op = next(feed);
    ASSERT_TRUE(op);
    // The op is written in the frame's name, and the person goes into "from". Extra members hold
    // raw JSON text, hence the quotes in the comparison.
    EXPECT_EQ(op->writer, "frame:run");
    EXPECT_EQ(op->value, "refresh");
    EXPECT_EQ(op->extra_member("from"), "\"" + editor.did + "\"");
    EXPECT_TRUE(daemon->forwarded.empty());  // nothing signed to pass on
}

TEST_F(Push, PresenceOnceAndGone) {
    const std::string words = signed_words(editor.key, editor.did, "~here", R"({"at":"desk"})", now());
    // Built once and sent twice, so the second is the same signed push and gets 409; nothing more
    // is shown or passed on.
    const std::string line = "PUSH ~here" + words + " s:" + token["editor"];
    EXPECT_EQ(ask(line, R"({"at":"desk"})"), Said(200, ""));
    EXPECT_EQ(ask(line, R"({"at":"desk"})"), Said(409, "that push was already sent"));
    auto watched = live->access->here.watch();
    ASSERT_EQ(watched.present.size(), 1u);
    EXPECT_EQ(watched.present[0].value, R"({"at":"desk"})");
    ASSERT_EQ(daemon->forwarded.size(), 1u);
    EXPECT_EQ(daemon->forwarded[0].key, "~here");
    EXPECT_TRUE(daemon->forwarded[0].verify(k_space));
    // {"bye":false} keeps them; {"bye":true} takes them out.
    env.advance(1ms);
    EXPECT_EQ(push(editor, "editor", "~here", R"({"bye":false})").first, 200);
    EXPECT_EQ(live->access->here.watch().present.size(), 1u);
    env.advance(1ms);
    EXPECT_EQ(push(editor, "editor", "~here", R"({"bye":true})").first, 200);
    EXPECT_TRUE(live->access->here.watch().present.empty());
    // A device of the person pushes as its person, named as its device.
    env.advance(1ms);
    // The device's key signs in the editor's name, and the line goes out on the device's own
    // session.
    const std::string by_device = signed_words(device, editor.did, "~here", "on", now());
    EXPECT_EQ(ask("PUSH ~here" + by_device + " s:" + token["device"], "on").first, 200);
    watched = live->access->here.watch();
    ASSERT_EQ(watched.present.size(), 1u);
    EXPECT_EQ(watched.present[0].extra_member("device"), "\"" + device_did() + "\"");
}

TEST_F(Push, ATablesPushReachesItsWatchersHere) {
    // Nobody watching: still 200, and passed on.
    EXPECT_EQ(push(editor, "editor", "t/notes", "ping"), Said(200, ""));
    auto store = live->shelf(Shelf{Shelf::Table{"notes"}});
    ASSERT_TRUE(store);
    // Subscribing after the first push means that the op read below is the second one.
    auto feed = (*store)->lock()->subscribe();
    // A later instant keeps the second ping from being taken for the first one sent again.
    env.advance(1ms);
    EXPECT_EQ(push(editor, "editor", "t/notes", "ping"), Said(200, ""));
    auto op = next(feed);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->writer, "member:" + editor.did);
    EXPECT_EQ(op->value, "ping");
    EXPECT_EQ(daemon->forwarded.size(), 2u);
    EXPECT_EQ(daemon->forwarded[1].key, "t/notes/~push");
}

TEST_F(Push, OneMembersFloodLeavesTheOthersPushesAlone) {
    // Fills the editor's share of first-push marks directly, with a distinct id each time so that
    // each mark is fresh. The rate limiter is not touched, so the 429 below comes from this share
    // and not from the bucket.
    for (std::size_t i = 0; i < k_first_pushes_per_author; ++i)
        ASSERT_EQ(live->access->mark_push("flood" + std::to_string(i), now(), editor.did), Access::PushMark::fresh);
    EXPECT_EQ(push(editor, "editor", "~here", "again"), Said(429, "too many pushes; slow down"));
    // The share is counted per author, so the admin's push goes through.
    EXPECT_EQ(push(admin, "admin", "~here", "here too"), Said(200, ""));
    EXPECT_EQ(live->access->here.watch().present.size(), 1u);  // the refused push told nobody
}

}  // namespace
}  // namespace tarnwick::door::push_verb_test
