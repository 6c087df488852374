// Requests through a published link: still published as linked, signed in
// under the confined context, members links, and what a frame or files link
// covers.

#include "door/published_request.hpp"
#include "door/published_view.hpp"
#include "door/sign_in.hpp"

#include <fstream>

#include "sign_in_fixture.hpp"

namespace tarnwick::door {
namespace {

// Sent with status 403. Comparing the whole sentence tells this refusal apart from other 403
// answers, such as "members only".
constexpr std::string_view k_not_covered = "a published link reaches only what was published";

// Three things are published at three reaches: by link, open and for members. through() sends a
// line as if it came by a link, and publish() changes a mark between two such lines.
struct PublishedRequest : testing::SignInFixture {
    void SetUp() override {
        space::Space record;
        record.sessions.emplace_back();
        record.sessions.back().id = "run";
        raise(record);
        publish("frames/run", "link:2");
        publish("files/docs", "open");
        publish("files/secret", "members:1");
    }
    // Writes the mark straight into the space's rows under the owner's name, past the door's own
    // checks. A null mark takes the thing off publication.
    void publish(const std::string& thing, std::optional<std::string> mark) {
        ASSERT_TRUE(live->rows->lock()->put("owner:" + keeper_did(), "publish/" + thing, mark));
    }
    static PublishedTarget target(std::string thing, space::Reach reach) {
        return PublishedTarget{"space", std::move(thing), reach, {}};
    }
    // The target is set on the context before the dispatch, so the line is judged as one from that
    // link. A reply that is not Bytes comes back as 200 "(not bytes)" and so counts as covered.
    std::pair<int, std::string> through(const PublishedTarget& t, const std::string& line) {
        Ctx c = ctx();
        c.published = t;
        auto reply = dispatch(*live, line, {}, c);
        const auto* b = std::get_if<Reply::Bytes>(&reply.form);
        return b ? std::pair(int(b->status), b->body) : std::pair(200, std::string("(not bytes)"));
    }
};

// One target is used three times while the row under it changes: link:2 still matches, link:3
// means the link was rotated, and a removed row gives 404. The row at the time of the request
// decides.
TEST_F(PublishedRequest, TheLinkMustStillPublishWhatItDid) {
    const auto link = target("frames/run", space::Reach::link(2));
    EXPECT_EQ(through(link, "ME").first, 200);
    publish("frames/run", "link:3");
    EXPECT_EQ(through(link, "ME"), std::pair(403, std::string(k_link_rotated)));
    publish("frames/run", std::nullopt);
    EXPECT_EQ(through(link, "ME"), std::pair(404, std::string("this is no longer published")));

    // With this mark gone, files/secret is left, and its members reach does not count for an open
    // "files" target.
    publish("files/docs", std::nullopt);
    EXPECT_EQ(through(target("files", space::Reach::open()), "ME"), std::pair(404, std::string("nothing here is open")));
    EXPECT_EQ(through(target("elsewhere/x", space::Reach::open()), "ME"),
              std::pair(404, std::string("this is no longer published")));
}

TEST_F(PublishedRequest, AFrameLinkCoversItsSessionAndOpenThings) {
    const auto link = target("frames/run", space::Reach::link(2));
    // The name notes.table.jsonl opens the table t/notes, which is why t/notes/x is covered below
    // and t/other/x is not.
    publish("files/notes.table.jsonl", "open");
    const std::pair<int, std::string> not_covered{403, std::string(k_not_covered)};
    struct Case {
        std::string line;
        bool covered;
    };
    // An f: word must name the link's own session: t/notes/x is covered with f:run and refused
    // with f:elsewhere. A name that does not decode, as in "TREE %zz", gets the coverage refusal
    // here.
    for (const auto& c : std::vector<Case>{
             {"TREE /docs", true},
             {"TREE s:x", true},
             {"TREE /secret", false},
             {"TREE %zz", false},
             {"GET /files/docs/a.txt", true},
             {"GET /files/secret/a.txt", false},
             {"KV.GET t/notes/x f:run", true},
             {"KV.GET t/other/x f:run", false},
             {"KV.GET ~cursor f:run", true},
             {"KV.GET t/notes/x f:elsewhere", false},
             {"MANIFEST run", true},
             {"BOOK", false},
         }) {
        const auto got = through(link, c.line);
        if (c.covered) {
            EXPECT_NE(got, not_covered) << c.line;
        } else {
            EXPECT_EQ(got, not_covered) << c.line;
        }
    }
    // The line passed the coverage check and failed at the lookup, so a covered line can still end
    // in an error.
    EXPECT_EQ(through(link, "KV.GET t/notes/x f:run"), std::pair(404, std::string("no such key")));
}

TEST_F(PublishedRequest, AFilesLinkReadsFromTheRoot) {
    const auto link = target("files", space::Reach::open());
    // Unlike the frame link, a files link answers a malformed name with 400.
    EXPECT_EQ(through(link, "GET /files/%zz"), std::pair(400, std::string("bad name")));
    EXPECT_EQ(through(link, "TREE %zz"), std::pair(400, std::string("bad name")));
    EXPECT_EQ(through(link, "BOOK"), std::pair(403, std::string(k_not_covered)));
    EXPECT_EQ(through(link, "MANIFEST run"), std::pair(403, std::string(k_not_covered)));  // no static site
}

TEST_F(PublishedRequest, HelloSignsInForTheLinksSpaceAndMembersLinksWantARole) {
    const auto link = target("frames/run", space::Reach::link(2));
    auto got = through(link, hello(visitor, visitor_did(), nonce()));
    ASSERT_EQ(got.first, 200) << got.second;
    const json out = json::parse(got.second);
    EXPECT_EQ(out["did"], visitor_did());
    EXPECT_EQ(out["me"]["did"], visitor_did());
    EXPECT_TRUE(out.contains("space"));

    const auto members = target("files/secret", space::Reach::members(1));
    EXPECT_EQ(through(members, "ME"), std::pair(403, std::string("members only")));
    // The sign-in opens a session, but the visitor holds no role here.
    EXPECT_EQ(through(members, hello(visitor, visitor_did(), nonce())), std::pair(403, std::string("members only")));
    // Both hellos count, the refused one included: the role is checked after the session is made,
    // so a 403 does not undo the sign-in.
    EXPECT_EQ(live->access->session_count(), 2u);
    // Made directly on the access object, so the keeper needs no hello. The "ME" that was refused
    // above passes once its session has a role.
    const std::string keeper_session = live->access->new_device_session(keeper_did(), keeper_did(), std::nullopt);
    EXPECT_EQ(through(members, "ME s:" + keeper_session).first, 200);
}

}  // namespace
}  // namespace tarnwick::door

namespace tarnwick::door {
namespace {

// Four sessions are in the record and three of them run. "idle" has the same path as "site", so
// its absence from a view is due to its not running.
struct PublishedLanding : testing::SignInFixture {
    void SetUp() override {
        space::Space record;
        record.name = "Garden";
        for (const std::string id : {"run", "site", "deep", "idle"}) {
            record.sessions.emplace_back();
            record.sessions.back().id = id;
        }
        // The indices follow the id list above: 1 is site, 2 is deep, 3 is idle. "run" at 0 keeps
        // no path, so no folder view lists it.
        record.sessions[1].path = "docs";
        record.sessions[2].path = "docs/inner";
        record.sessions[3].path = "docs";
        raise(record);
        std::filesystem::create_directories(live->folder / "docs" / "inner");
        std::ofstream(live->folder / "docs" / "a.txt") << "a";
        std::vector<std::shared_ptr<FrameRun>> runs;
        for (const std::string id : {"run", "site", "deep"}) runs.push_back(std::make_shared<FrameRun>(FrameRun{id, "", ""}));
        live->runs.set(runs);
    }
    // Keeps the view's order, so comparing with a list checks the order too.
    static std::vector<std::string> ids(const json& view) {
        std::vector<std::string> out;
        for (const auto& s : view["sessions"]) {
            EXPECT_EQ(s["served"], true);
            out.push_back(s["id"]);
        }
        return out;
    }
};

TEST_F(PublishedLanding, AFrameTargetShowsItsSession) {
    const auto record = live->space.get();
    const json view = published_view(*live, record, std::nullopt, std::string("run"));
    EXPECT_EQ(view["entries"], json::array());
    EXPECT_EQ(view["renderer"], "run");
    EXPECT_EQ(view["published"]["id"], "run");
    EXPECT_EQ(view["published"]["kind"], "frame");
    EXPECT_EQ(ids(view), std::vector<std::string>{"run"});
    EXPECT_EQ(view["published"]["name"], view["sessions"][0]["name"]);
    // A session that is not running: no view, no name.
    const json gone = published_view(*live, record, std::nullopt, std::string("idle"));
    EXPECT_TRUE(gone["sessions"].empty());
    EXPECT_TRUE(gone["published"]["name"].is_null());
    // Keys come out in byte order.
    EXPECT_EQ(view.dump().find("\"entries\""), 1u);
}

TEST_F(PublishedLanding, AFilesTargetByFolder) {
    const auto record = live->space.get();
    struct Case {
        std::string folder;
        std::string kind;
        std::string name;
        json site;
        std::vector<std::string> sessions;
    };
    // A folder lists the running sessions at its path or below, and its site is the one whose path
    // equals it: docs lists site and deep, and its site is "site". "doc" matches docs by letters
    // but not by path parts, so it has no sessions. What is not on disk counts as a file.
    const Case cases[] = {
        {"", "folder", "Garden", nullptr, {"site", "deep"}},
        {"docs", "folder", "docs", "site", {"site", "deep"}},
        {"docs/inner", "folder", "inner", "deep", {"deep"}},
        {"docs/a.txt", "file", "a.txt", nullptr, {}},
        {"doc", "file", "doc", nullptr, {}},
        {"missing/x", "file", "x", nullptr, {}},
    };
    for (const auto& c : cases) {
        const json view = published_view(*live, record, c.folder, std::nullopt);
        EXPECT_EQ(view["published"]["kind"], c.kind) << c.folder;
        EXPECT_EQ(view["published"]["name"], c.name) << c.folder;
        EXPECT_EQ(view["published"]["site"], c.site) << c.folder;
        EXPECT_EQ(ids(view), c.sessions) << c.folder;
        EXPECT_FALSE(view.contains("renderer"));
    }
}

TEST_F(PublishedLanding, SpaceAtAPublishedAddressAnswersTheLandingView) {
    // The marks are written first, since dispatch checks that a target is still published before
    // it shows the landing view.
    ASSERT_TRUE(live->rows->lock()->put("owner:" + keeper_did(), "publish/frames/run", "open"));
    ASSERT_TRUE(live->rows->lock()->put("owner:" + keeper_did(), "publish/files/docs", "open"));
    Ctx c = ctx();
    c.published = PublishedTarget{"space", "frames/run", space::Reach::open(), {}};
    auto reply = dispatch(*live, "SPACE", {}, c);
    auto* b = std::get_if<Reply::Bytes>(&reply.form);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 200);
    EXPECT_EQ(b->content_type, "application/json");
    EXPECT_EQ(json::parse(b->body)["renderer"], "run");
    c.published = PublishedTarget{"space", "files", space::Reach::open(), {}};
    reply = dispatch(*live, "SPACE", {}, c);
    // Assigning the new reply replaced the old one, so the pointer into it has to be taken again.
    b = std::get_if<Reply::Bytes>(&reply.form);
    ASSERT_TRUE(b);
    EXPECT_EQ(json::parse(b->body)["published"]["name"], "Garden");
}

}  // namespace
}  // namespace tarnwick::door
