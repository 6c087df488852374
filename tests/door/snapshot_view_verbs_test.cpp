/*
 * Covers the verbs for snapshots, live links, tools and frames, mostly by sending whole request
 * lines and comparing status and body. The fake daemon plays two parts: its handlers supply the
 * answers, and its lists record what it was asked, which shows whether a refused request stopped
 * at the door. The first two tests call the parsers for restore bodies and version paths directly.
 */
#include <gtest/gtest.h>

#include "door/snapshot_verbs.hpp"
#include "door/view_verbs.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::snapshot_view_verbs_test {
namespace {

using testing::Answer;

TEST(RestorePaths, OnlyAnArrayOfStrings) {
    using Paths = std::vector<std::string>;
    // One wrong element spoils the list: ["a",1] yields no paths at all instead of just "a". A
    // body that is empty, not JSON or of another shape gives the same empty list and no error.
    const std::pair<std::string_view, Paths> cases[] = {
        {R"({"paths":["a.txt","d/"]})", {"a.txt", "d/"}},
        {"", {}},
        {"{not json", {}},
        {R"({"paths":"a.txt"})", {}},
        {R"({"paths":["a",1]})", {}},
        {R"({"other":["a"]})", {}},
        {R"(["a"])", {}},
    };
    for (const auto& [body, paths] : cases) EXPECT_EQ(restore_paths(body), paths) << body;
}

TEST(VersionsAsked, DecodesTheWholeWirePath) {
    // The word is decoded once, and a slash at the end of the decoded path marks a folder, so
    // "docs%2F" and "docs/" ask the same thing. "%zz" is no hex escape and "%ff" decodes to a byte
    // that is not valid UTF-8; both give nullopt, which differs from the empty path that an empty
    // word gives.
    const std::pair<std::string_view, std::optional<VersionsAsked>> cases[] = {
        {"", VersionsAsked{"", false}},
        {"notes.txt", VersionsAsked{"notes.txt", false}},
        {"docs%2F", VersionsAsked{"docs/", true}},
        {"docs%2f", VersionsAsked{"docs/", true}},
        {"a%20b%2Fc.txt", VersionsAsked{"a b/c.txt", false}},
        {"100%25.txt", VersionsAsked{"100%.txt", false}},
        {"docs/", VersionsAsked{"docs/", true}},
        {"bad%zz", std::nullopt},
        {"bad%ff", std::nullopt},
    };
    for (const auto& [word, asked] : cases) EXPECT_EQ(versions_asked(word), asked) << word;
}

struct SnapshotViewVerbs : testing::VerbsFixture {};

TEST_F(SnapshotViewVerbs, SnapshotsNeedTheDaemon) {
    // The path is checked before the daemon is needed, so a bad one gets 400 where a good one gets
    // 503.
    EXPECT_EQ(bytes("SNAPSHOT.VERSIONS bad%zz s:" + owner), Answer(400, "that is not a path of this space"));
    EXPECT_EQ(bytes("SNAPSHOT.VERSIONS docs%2F s:" + owner), Answer(503, "this space is not managed here"));  // no daemon keeps them
    // Until here the daemon existed but had no handler; now it is gone altogether. The caller gets
    // the same 503 in both situations.
    daemon.reset();
    for (std::string verb : {"SNAPSHOTS", "SNAPSHOT.TAKE", "SNAPSHOT.RESTORE", "SNAPSHOT.DROP", "SNAPSHOT.VERSIONS",
                             "LIVE.OPEN", "LIVE.KEEP", "LIVE.CLOSE"})
        EXPECT_EQ(bytes(verb + " x s:" + owner), Answer(503, "this space is not managed here")) << verb;
}

TEST_F(SnapshotViewVerbs, LiveLinksAreTheKeepersAndAnswerAsTheDaemonSays) {
    // A door with no daemon keeping them.
    EXPECT_EQ(bytes("LIVE.KEEP x s:" + owner), Answer(503, "this space is not managed here"));
    // "close" falls through to the failure at the end. Its text is not passed on: the caller sees
    // the door's general 503 sentence instead.
    daemon->on_live = [](std::string_view verb) -> Result<DaemonLink::LiveTaken> {
        if (verb == "open") return DaemonLink::LiveTaken{200, {}, ordered_json{{"code", nullptr}, {"id", "ab"}}};
        if (verb == "keep") return DaemonLink::LiveTaken{404, "no live link stands by that id", {}};
        return fail(ErrorKind::unavailable, "this device is stopping");
    };
    const std::pair<std::string, Answer> cases[] = {
        {"LIVE.OPEN s:" + editor, {403, "a live link is opened by whoever keeps this copy"}},
        {"LIVE.CLOSE ab s:" + editor, {403, "a live link is opened by whoever keeps this copy"}},
        {"LIVE.OPEN s:" + owner, {200, R"({"code":null,"id":"ab"})"}},
        {"LIVE.KEEP ab s:" + owner, {404, "no live link stands by that id"}},
        {"LIVE.CLOSE ab s:" + owner, {503, "this space is not managed here"}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line, R"({"url":"#a","word":"abc"})"), want) << line;
    // The two requests from the editor are missing, so they were refused before the daemon was
    // asked. The same body is sent with each line, but only "open" passes it on, together with the
    // space address; "keep" and "close" pass just the id.
    EXPECT_EQ(daemon->lives_asked, (std::vector<std::string>{"open " + live->address + R"( {"url":"#a","word":"abc"})",
                                                             "keep ab", "close ab"}));
}

TEST_F(SnapshotViewVerbs, SnapshotsAreTheKeepersAndAnswerAsTheDaemonSays) {
    EXPECT_EQ(bytes("SNAPSHOTS s:" + owner), Answer(503, "this space is not managed here"));  // no daemon keeps them
    // "file" and "folder", the two forms a versions request takes, have no branch here and end in
    // the failure, which the door answers with 503.
    daemon->on_snapshot = [](std::string_view what) -> Result<DaemonLink::SnapshotTaken> {
        if (what == "list") return DaemonLink::SnapshotTaken{200, {}, ordered_json::array()};
        if (what == "drop") return DaemonLink::SnapshotTaken{400, "no such snapshot of this space", {}};
        if (what == "take") return DaemonLink::SnapshotTaken{200, {}, ordered_json{{"v", 1}, {"id", "s1"}}};
        if (what == "restore")
            return DaemonLink::SnapshotTaken{200, {}, ordered_json{{"restored", 1}, {"removed", 0}, {"rows", 2}}};
        return fail(ErrorKind::unavailable, "this device is stopping");
    };
    const std::string a = live->address;
    // An empty text in the wanted answer means that only the status is compared.
    struct Case {
        std::string line;
        std::string body;
        Answer want;
        std::string asked;  // empty: the daemon is not asked
    };
    // The string is split after \xff because a following b would be read as part of the hex
    // escape. The invalid byte reaches the daemon as U+FFFD. Restore bodies without a usable list
    // of paths are not refused: the daemon is asked with the snapshot id alone, as the last two
    // cases show.
    const Case cases[] = {
        {"SNAPSHOTS s:" + editor, "", {403, ""}, ""},
        {"SNAPSHOT.DROP x s:" + editor, "", {403, ""}, ""},
        {"SNAPSHOTS s:" + owner, "", {200, "[]"}, "list " + a},
        {"SNAPSHOT.TAKE s:" + owner, "a\xff" "b", {200, R"({"v":1,"id":"s1"})"}, "take " + a + " a\uFFFD" "b"},
        {"SNAPSHOT.DROP s1 s:" + owner, "", {400, "no such snapshot of this space"}, "drop " + a + " s1"},
        {"SNAPSHOT.VERSIONS docs%2F s:" + owner, "", {503, "this space is not managed here"}, "folder " + a + " docs/"},
        {"SNAPSHOT.VERSIONS a%2Fb.txt s:" + owner, "", {503, "this space is not managed here"}, "file " + a + " a/b.txt"},
        {"SNAPSHOT.RESTORE s1 s:" + editor, "", {403, "a snapshot is taken by whoever keeps this copy"}, ""},
        {"SNAPSHOT.RESTORE s1 s:" + owner, R"({"paths":["/docs/","a b"]})", {200, R"({"restored":1,"removed":0,"rows":2})"},
         "restore " + a + " s1 [/docs/] [a b]"},
        {"SNAPSHOT.RESTORE s1 s:" + owner, R"({"paths":"docs"})", {200, ""}, "restore " + a + " s1"},
        {"SNAPSHOT.RESTORE s1 s:" + owner, "not json", {200, ""}, "restore " + a + " s1"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the list compared below holds just this request. Comparing the
        // whole list catches an extra request as well as a missing one.
        daemon->snapshots_asked.clear();
        const Answer got = bytes(c.line, c.body);
        EXPECT_EQ(got.first, c.want.first) << c.line;
        if (!c.want.second.empty()) {
            EXPECT_EQ(got.second, c.want.second) << c.line;
        }
        EXPECT_EQ(daemon->snapshots_asked,
                  c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked})
            << c.line;
    }
}

TEST_F(SnapshotViewVerbs, ToolsAreTheKeepers) {
    // Editors and anonymous callers get the same 404, which does not reveal that tools exist for
    // the keeper. The role is checked first, as the keeper alone gets answers about the daemon:
    // 400 while it is there and 503 once it is gone.
    EXPECT_EQ(bytes("TOOLS s:" + editor), Answer(404, "no tools here"));
    EXPECT_EQ(bytes("TOOL.OPEN t s:" + editor), Answer(404, "no tools here"));
    EXPECT_EQ(bytes("TOOLS"), Answer(404, "no tools here"));
    EXPECT_EQ(bytes("TOOLS s:" + owner), Answer(400, "the keeper's tools are not kept by this door"));
    daemon.reset();
    EXPECT_EQ(bytes("TOOLS s:" + owner), Answer(503, "this space is not managed here"));
}

TEST_F(SnapshotViewVerbs, FrameVerbsFindTheirSession) {
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
    // Each line ends in "s:" and gets the editor's token in the loop. "FRAME.CARD run" fails
    // because that verb takes the frame from f:, while MANIFEST accepts the id as a plain word.
    // Once the frame is found the answers differ by verb: a null manifest with 200, a 403 for
    // files not offered, a 404 for a missing card.
    const std::pair<std::string, Answer> cases[] = {
        {"FRAME.CARD / s:", {404, "name a frame: FRAME.CARD <path> f:<id>"}},
        {"FRAME.CARD run s:", {404, "name a frame: FRAME.CARD <path> f:<id>"}},
        {"MANIFEST nope s:", {404, "name a frame: MANIFEST <id>, or f:<id>"}},
        {"FILES nope s:", {404, "name a frame: FILES <id> / SRC <id> <path>"}},
        {"SRC nope /index.html s:", {404, "name a frame: FILES <id> / SRC <id> <path>"}},
        {"MANIFEST run s:", {200, "null"}},
        {"FILES f:run s:", {403, "this frame is not offered for copying"}},
        {"FRAME.CARD / f:run s:", {404, "this frame has no card of its own"}},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line + editor), want) << line;
}

TEST_F(SnapshotViewVerbs, AListedSessionIsForMembers) {
    space::Space record;
    record.sessions.push_back(space::Session{});
    // The id in the record matches the run added below. That makes it a listed session, which a
    // caller without a role may not read unless it is published.
    record.sessions.back().id = "run";
    raise(std::move(record));
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
    EXPECT_EQ(bytes("MANIFEST run"), Answer(403, "members only"));
    // A viewer's session is enough to read it; no editing role is needed.
    EXPECT_EQ(bytes("MANIFEST run s:" + viewer).first, 200);
}

}  // namespace
}  // namespace tarnwick::door::snapshot_view_verbs_test
