// The chooser paths and moves at the door: the routes, the bodies that are
// refused with their sentences, and that only what the person picked in a
// finished chooser is brought in from this computer.

#include <gtest/gtest.h>

#include "door/pick_verbs.hpp"
#include "door/rows_verbs.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::testing::pick_verbs_test {
namespace {

// Gives the fake daemon two choosers: one finished with two picked folders, and one still open
// with nothing picked. The tests name them by id in their bodies.
struct PickVerbs : VerbsFixture {
    // The base must be set up first, since it makes the daemon that is filled here.
    void SetUp() override {
        VerbsFixture::SetUp();
        ordered_json entries = ordered_json::array();
        // The name is the part after the last slash: in "/home/k/Photos" that slash is at index 7,
        // so the name starts at 8.
        for (const std::string p : {"/home/k/Photos", "/home/k/Notes"})
            entries.push_back(ordered_json{{"path", p}, {"name", p.substr(p.rfind('/') + 1)}});
        daemon->pick_states["done1"] = ordered_json{{"state", "done"}, {"entries", entries}};
        daemon->pick_states["open1"] = ordered_json{{"state", "open"}};
    }
    // Every post is made as the keeper; what is tested is the body, not who may send it.
    Answer post(const std::string& path, const std::string& body) { return bytes("POST " + path + " s:" + owner, body); }
};

// The /pick route takes a query or further parts after a slash, while the other four match as
// whole paths, so "/link/" is not one of them. Case counts, and a longer word such as "/picks"
// does not match.
TEST(ChooserPath, Table) {
    for (const std::string yes : {"/pick", "/pick?x=1", "/pick/", "/pick/abc/wait", "/link", "/copy", "/relink", "/reveal"})
        EXPECT_TRUE(chooser_path(yes)) << yes;
    for (const std::string no : {"/picks", "/Pick", "/links", "/link/", "/reveals", "/move"})
        EXPECT_FALSE(chooser_path(no)) << no;
}

TEST_F(PickVerbs, AskingAndReading) {
    daemon->chooser_on = true;
    EXPECT_EQ(bytes("GET /pick s:" + owner), Answer(200, R"({"browser":"Files","chooser":true})"));
    EXPECT_EQ(bytes("GET /pick/open1 s:" + owner), Answer(200, R"({"state":"open"})"));
    // An unknown chooser is a normal answer with the state "gone", not a 404, and waiting on it
    // returns that as well.
    EXPECT_EQ(bytes("GET /pick/nobody/wait s:" + owner), Answer(200, R"({"state":"gone"})"));
    EXPECT_EQ(post("/pick", ""), Answer(200, R"({"id":"pick-1"})"));
    EXPECT_EQ(post("/pick", R"({"mode":"dirs"})").first, 200);
    // The mode is matched exactly, so "DIRS" is not refused but falls back to files, as an empty
    // body does.
    EXPECT_EQ(post("/pick", R"({"mode":"DIRS"})").first, 200);
    // Must stop the test when it fails, because the lines below index into the list.
    ASSERT_EQ(daemon->picks_asked.size(), 3u);
    EXPECT_EQ(daemon->picks_asked[0].second, "files");
    EXPECT_EQ(daemon->picks_asked[1].second, "dirs");
    EXPECT_EQ(daemon->picks_asked[2].second, "files");
    daemon->pick_refusal = Error{ErrorKind::conflict, "a chooser is already open"};
    EXPECT_EQ(post("/pick", ""), Answer(409, "a chooser is already open"));
    // Posting starts a chooser at the bare path alone; with an id after it there is nothing to
    // post to.
    EXPECT_EQ(post("/pick/x", ""), Answer(404, "not found"));
}

// A path is let in when the chooser named by the id is finished and lists that very path. A
// missing id, an open chooser and a path not picked all get the same 403.
TEST_F(PickVerbs, OnlyWhatThePersonPickedComesIn) {
    const std::string refused = "only what the chooser picked comes in from this computer";
    struct Case {
        std::string path;
        std::string body;
        Answer answer;
    };
    // A given name is used for a single path, so one folder becomes "Pics", but with two paths it
    // is ignored and each keeps its own. Empty or unreadable paths are a 400, checked before the
    // pick. One path that was not picked refuses the whole copy, the picked one beside it
    // included.
    const Case cases[] = {
        {"/link", R"({"id":"done1","paths":["/home/k/Photos","/home/k/Notes"],"name":"ignored"})",
         {200, R"({"added":["Photos","Notes"]})"}},
        {"/link", R"({"id":"done1","paths":["/home/k/Photos"],"name":"Pics"})", {200, R"({"added":["Pics"]})"}},
        {"/link", R"({"id":"done1","paths":["/etc"]})", {403, refused}},
        {"/link", R"({"paths":["/home/k/Photos"]})", {403, refused}},
        {"/link", R"({"id":"open1","paths":["/home/k/Photos"]})", {403, refused}},
        {"/link", R"({"id":"done1","paths":[]})", {400, "paths: what to keep"}},
        {"/link", "not json", {400, "paths: what to keep"}},
        {"/copy", R"({"id":"done1","paths":["/home/k/Notes"]})", {200, R"({"added":["Notes"]})"}},
        {"/copy", R"({"id":"done1","paths":["/home/k/Notes", "/root"]})", {403, refused}},
        {"/relink", R"({"id":"done1","name":"Photos","path":"/home/k/Notes"})", {200, "re-linked"}},
        {"/relink", R"({"id":"done1","name":"Photos","path":"/srv"})", {403, refused}},
        {"/relink", R"({"id":"done1","name":"Photos"})", {400, "name: the link; path: what it points to now"}},
        {"/reveal", R"({"path":""})", {400, "path: one of this space's"}},
        {"/reveal", R"({"path":"../x"})", {400, "path: one of this space's"}},
    };
    for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), c.answer) << c.path << " " << c.body;
    // Three entries from the two accepted link requests: the refused ones brought in nothing.
    EXPECT_EQ(daemon->linked_in, (std::vector<std::string>{"/home/k/Photos", "/home/k/Notes", "/home/k/Photos"}));
    // One entry, so the copy that mixed a picked path with another did not bring in its first
    // half.
    EXPECT_EQ(daemon->copied_in, std::vector<std::string>{"/home/k/Notes"});
    EXPECT_EQ(daemon->relinked, (std::vector<std::pair<std::string, std::string>>{{"Photos", "/home/k/Notes"}}));
}

// The body is good in these cases, so the failure is the daemon's: invalid becomes 400 and
// conflict 409, each with the daemon's sentence.
TEST_F(PickVerbs, FailuresCarryTheirSentences) {
    daemon->entry_fails = Error{ErrorKind::invalid, "only a folder can be connected; copy a file in"};
    EXPECT_EQ(post("/link", R"({"id":"done1","paths":["/home/k/Photos"]})"),
              Answer(400, "only a folder can be connected; copy a file in"));
    daemon->entry_fails = Error{ErrorKind::conflict, "only a link can be re-linked"};
    EXPECT_EQ(post("/relink", R"({"id":"done1","name":"Plain","path":"/home/k/Photos"})"),
              Answer(409, "only a link can be re-linked"));
    daemon.reset();
    // This body has no paths and would otherwise be a 400, so a missing daemon is noticed before
    // the body is judged.
    EXPECT_EQ(post("/link", "{}"), Answer(503, "this space is not managed here"));
}

// Both ends must be strings, and a destination that climbs out with ".." is forbidden before the
// daemon is asked.
TEST_F(PickVerbs, Moves) {
    daemon->move_answer = json{{"moved", true}};
    struct Case {
        std::string body;
        Answer answer;
    };
    const Case cases[] = {
        {R"({"from":"a"})", {400, "from: what moves; to: where it goes"}},
        {R"({"from":"a","to":3})", {400, "from: what moves; to: where it goes"}},
        {R"({"from":"a","to":"../b"})", {403, "forbidden"}},
        {R"({"from":"a","to":"b"})", {200, R"({"moved":true})"}},
    };
    for (const auto& c : cases) EXPECT_EQ(post("/move", c.body), c.answer) << c.body;
    // Of the four bodies just the last got through. The move carries the keeper's shelf name as
    // its third part, which tells the daemon who moved it.
    ASSERT_EQ(daemon->moves.size(), 1u);
    EXPECT_EQ(daemon->moves[0], std::make_tuple(std::string("a"), std::string("b"), std::string("owner:did:dht:person")));
    // Moving a thing onto itself is left to the daemon to refuse, and arrives as a 409.
    daemon->move_answer = Result<json>(std::unexpected(Error{ErrorKind::conflict, "that is where it already is"}));
    EXPECT_EQ(post("/move", R"({"from":"a","to":"a"})"), Answer(409, "that is where it already is"));
}

}  // namespace
}  // namespace tarnwick::door::testing::pick_verbs_test
