#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "door/tree_verbs.hpp"
#include "rows/published.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::tree_verbs_test {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using tarnwick::testing::spill;

// A listing answer as its names, folders marked with "/", away files with "~".
std::string names_of(const std::string& body) {
    auto list = json::parse(body, nullptr, false);
    if (!list.is_array()) return "not a list: " + body;
    std::string out;
    for (const auto& e : list) {
        if (!out.empty()) out += " ";
        out += e.value("name", std::string("?"));
        if (e.value("dir", false)) out += "/";
        if (e.value("away", false)) out += "~";
    }
    return out;
}

json entry_named(const std::string& body, std::string_view name) {
    for (const auto& e : json::parse(body))
        if (e["name"] == name) return e;
    return nullptr;
}

struct Tree : testing::VerbsFixture {
    void SetUp() override {
        VerbsFixture::SetUp();
        for (const char* file : {"a/b/c.txt", "a/b/d.txt", "a/x.txt", "top.txt", "Zed/z.txt", "apple/p.txt",
                                 ".hidden/h.txt", "elsewhere/e.txt"})
            spill(temp.path() / file, "12345");
        // `lnk` is a folder linked in on this disk, `hand` a link made by
        // hand that no row names.
        fs::create_symlink(temp.path() / "elsewhere", temp.path() / "lnk");
        fs::create_symlink(temp.path() / "elsewhere", temp.path() / "hand");
        put("link/lnk", R"({"dir":true,"bytes":0})");
        put("publish/files/a/b/c.txt", "open");
        put("link/shared", R"({"dir":true,"bytes":0})", "member:" + ed.did);
    }
    void put(const std::string& key, const std::string& value, const std::string& writer = "owner:did:dht:person") {
        auto rows = live->rows->lock();
        ASSERT_TRUE(rows->put(writer, key, value));
    }
    void log_file(const std::string& path, const std::string& op) {
        auto shelf = live->shelf(Shelf{Shelf::Table{"_files"}});
        ASSERT_TRUE(shelf);
        auto rows = (*shelf)->lock();
        ASSERT_TRUE(rows->put("owner:did:dht:person", path, op));
    }
    Answer tree(const std::string& word, const std::string& session, const std::string& extra = {}) {
        return bytes("TREE " + word + extra + " s:" + session);
    }
};

TEST_F(Tree, ReadersWithoutARoleSeeWhatIsPublishedAndTheWayThere) {
    struct Case {
        std::string word;
        Answer answer;  // the body as names_of gives it for 200
    };
    const Case cases[] = {
        {"", {200, "a/"}},
        {"/", {200, "a/"}},
        {"a", {200, "b/"}},
        {"a%2Fb", {200, "c.txt"}},
        {"/a/b/", {200, "c.txt"}},
        {"top.txt", {404, "not found"}},
        {"Zed", {404, "not found"}},
        {"bad%zz", {400, "bad name"}},
        {"..%2Fx", {403, "forbidden"}},
        {"_meta", {403, "forbidden"}},
    };
    for (const auto& c : cases) {
        auto [status, body] = tree(c.word, "");
        if (status == 200) body = names_of(body);
        EXPECT_EQ(Answer(status, body), c.answer) << c.word;
    }
}

TEST_F(Tree, MembersSeeTheLevelInFolderOrder) {
    const auto [status, body] = tree("", viewer);
    ASSERT_EQ(status, 200) << body;
    // Folders first, then names lower-cased; hidden names never; a link
    // root not on this disk is listed as away (known from its row only); a
    // link no row names is not listed at all, nor listed through.
    EXPECT_EQ(names_of(body), "a/ apple/ elsewhere/ lnk/ shared/~ Zed/ top.txt");
    EXPECT_EQ(tree("hand", viewer), Answer(404, "not found"));
    const json shared = entry_named(body, "shared");
    EXPECT_EQ(shared["kind"], "link");
    EXPECT_EQ(shared["by"], ed.did);
    EXPECT_FALSE(shared.contains("device_name"));  // only for the owner
    for (const auto& e : json::parse(body)) EXPECT_FALSE(e.contains("path")) << e.dump();
    EXPECT_EQ(entry_named(body, "lnk")["kind"], "link");
    EXPECT_EQ(entry_named(tree("a/b", viewer).second, "c.txt")["published"], true);
    EXPECT_EQ(entry_named(tree("a/b", viewer).second, "c.txt")["reach"], "open");

    EXPECT_EQ(tree("top.txt", viewer), Answer(400, "that is not a folder"));
    EXPECT_EQ(tree("nothing", viewer), Answer(404, "not found"));
    // Not on this disk and no linker's device to ask (this daemon offers none).
    EXPECT_EQ(tree("shared/sub", viewer),
              Answer(503, "this is kept on another member's computer, which is not answering"));
    // The landed path rule keeps hidden names: a member may list one by name.
    EXPECT_EQ(names_of(tree(".hidden", viewer).second), "h.txt");
}

TEST_F(Tree, ByIsForMembersOnlyAndTheOwnerLearnsTheDevice) {
    put("publish/files/shared", "open");
    daemon->device_names["door"] = "Laptop";
    const json stranger = entry_named(tree("", "").second, "shared");
    ASSERT_TRUE(stranger.is_object());
    EXPECT_FALSE(stranger.contains("by"));
    const json owned = entry_named(tree("", owner).second, "shared");
    EXPECT_EQ(owned["by"], ed.did);
    EXPECT_EQ(owned["device_name"], "Laptop");
    EXPECT_FALSE(entry_named(tree("", editor).second, "shared").contains("device_name"));
}

TEST_F(Tree, AStrangerInAMembersSpaceSeesOnlyOpenRows) {
    put("publish/files/top.txt", "link:1");
    EXPECT_EQ(names_of(tree("", "").second), "a/ top.txt");  // open space: a link reach opens
    live->access->tier.set(space::Tier::members);
    EXPECT_EQ(tree("", ""), Answer(403, "members only"));  // the gate, before the tree
    // Past a gate that leaves the tier to the target (a published link).
    Ctx ctx = Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none());
    ctx.tiered = false;
    Reply reply = dispatch(*live, "TREE ", {}, ctx);
    const auto* b = std::get_if<Reply::Bytes>(&reply.form);
    ASSERT_TRUE(b);
    EXPECT_EQ(names_of(b->body), "a/");
}

TEST_F(Tree, AFrameThatDoesNotDrawTheSpaceReachesNothingLinkedIn) {
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"other", "", ""})});
    live->drawer.set(std::make_shared<FrameRun>(FrameRun{"drawer", "", ""}));
    live->runs.write([](auto& runs) { runs.push_back(std::make_shared<FrameRun>(FrameRun{"drawer", "", ""})); });
    const std::string refused = "a frame reaches nothing linked in: it lies on its linker's drive";
    EXPECT_EQ(names_of(tree("", viewer, " f:other").second), "a/ apple/ elsewhere/ Zed/ top.txt");
    EXPECT_EQ(tree("shared", viewer, " f:other"), Answer(403, refused));
    EXPECT_EQ(tree("shared/deeper", viewer, " f:other"), Answer(403, refused));
    EXPECT_EQ(tree("lnk", viewer, " f:other"), Answer(403, refused));
    EXPECT_EQ(names_of(tree("", viewer, " f:drawer").second), "a/ apple/ elsewhere/ lnk/ shared/~ Zed/ top.txt");
    EXPECT_EQ(names_of(tree("lnk", viewer, " f:drawer").second), "e.txt");
}

TEST_F(Tree, OnDemandCopiesListWhatTheLogKnows) {
    log_file("a/x.txt", R"({"h":"00","n":5})");
    log_file("a/y.txt", R"({"h":"01","n":7})");
    log_file("a/deep/z.txt", R"({"h":"02","n":3})");
    log_file("a/deep/w.txt", R"({"h":"03","n":9})");
    log_file("a/gone.txt", R"({"del":true})");
    log_file("a/t.table.jsonl", R"({"n":4,"table":true})");
    log_file("ghost/f.txt", R"({"h":"04","n":2})");
    log_file("../escape/f.txt", R"({"h":"05","n":2})");

    // Kept in full, the log is not consulted.
    EXPECT_EQ(names_of(tree("a", viewer).second), "b/ x.txt");
    daemon->demand = true;
    const auto [status, body] = tree("a", viewer);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(names_of(body), "b/ deep/ x.txt y.txt~");
    EXPECT_EQ(entry_named(body, "deep")["bytes"], 0);
    EXPECT_EQ(entry_named(body, "deep")["away"], nullptr);  // a folder is not away
    EXPECT_EQ(entry_named(body, "y.txt")["bytes"], 7);
    EXPECT_EQ(entry_named(body, "x.txt")["bytes"], 5);  // the disk entry
    // A folder only the log knows.
    EXPECT_EQ(names_of(tree("ghost", viewer).second), "f.txt~");
    EXPECT_EQ(names_of(tree("", viewer).second), "a/ apple/ elsewhere/ ghost/ lnk/ shared/~ Zed/ top.txt");
    // Strangers see away entries only as far as the published set reaches.
    EXPECT_EQ(names_of(tree("a", "").second), "b/");
    EXPECT_EQ(tree("ghost", ""), Answer(404, "not found"));
}

// The linker's devices: each way answers a listing, none (not there) or
// nothing at all; every ask is noted.
struct LinkerDaemon : testing::FakeDaemon {
    std::vector<std::string> ways;
    std::map<std::string, std::optional<std::string>> answers;
    std::vector<std::string> asked;

    Result<std::vector<std::string>> linker_ways(std::string_view, std::string_view did,
                                                 std::string_view) override {
        asked.push_back("ways of " + std::string(did));
        return ways;
    }
    Result<std::optional<std::string>> from_door_ways(std::vector<std::string> tried, std::string_view,
                                                      std::string_view path, bool listing) override {
        asked.push_back(tried.front() + (listing ? " TREE " : " GET ") + std::string(path));
        auto found = answers.find(tried.front());
        if (found == answers.end()) return fail(ErrorKind::unavailable, "no answer");
        return found->second;
    }
};

struct TreeOfALink : Tree {
    std::shared_ptr<LinkerDaemon> linker = std::make_shared<LinkerDaemon>();
    void SetUp() override {
        daemon = linker;
        Tree::SetUp();
    }
};

TEST_F(TreeOfALink, AFolderNotHereIsListedByItsLinkersDevice) {
    const Answer silent{503, "this is kept on another member's computer, which is not answering"};
    EXPECT_EQ(tree("shared/sub", viewer), silent);  // no way to the linker
    linker->ways = {"wt://laptop"};
    EXPECT_EQ(tree("shared/sub", viewer), silent);  // the way does not answer
    linker->answers["wt://laptop"] = std::string(R"([{"name":"far.txt","bytes":3}])");
    const Reply got = ask("TREE shared%2Fsub s:" + viewer);
    const auto* b = std::get_if<Reply::Bytes>(&got.form);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::make_tuple(b->status, b->content_type, names_of(b->body)),
              std::make_tuple(200, "application/json", "far.txt"));
    EXPECT_EQ(linker->asked.back(), "wt://laptop TREE shared/sub");
    EXPECT_EQ(linker->asked.front(), "ways of " + ed.did);
    linker->answers["wt://laptop"] = std::nullopt;
    EXPECT_EQ(tree("shared/sub", viewer), Answer(404, "not found"));

    // Outside any link, or refused before, nobody is asked.
    linker->asked.clear();
    EXPECT_EQ(tree("nothing", viewer), Answer(404, "not found"));
    EXPECT_EQ(tree("shared", ""), Answer(404, "not found"));  // not published to strangers
    EXPECT_TRUE(linker->asked.empty());
}

TEST(AwayEntries, TheFirstRowOfANameWins) {
    std::vector<space::Entry> away(2);
    away[0].name = "n";
    away[0].bytes = 1;
    away[1].name = "m";
    away[1].dir = true;
    std::vector<space::Entry> list(1);
    list[0].name = "n";
    list[0].bytes = 9;
    const auto merged = with_away(list, away, space::Published{}, "");
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].name, "m");  // folders first
    EXPECT_EQ(merged[1].bytes, 9u);  // the listed one stays
}

}  // namespace
}  // namespace tarnwick::door::tree_verbs_test
