// A frame session's own requests at the door: which route each rest of the
// path takes, the main page counted once per opening, removing this or
// another session, the icon whatever the query, static frames taking GET
// only, and a tandem frame's server half asked with the path it expects or
// answered 503 when its executor does not run here.

#include <gtest/gtest.h>

#include "door/frame_request.hpp"
#include "door/session_view.hpp"
#include <fstream>
#include "verbs_fixture.hpp"

namespace tarnwick::door::testing::frame_request_test {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed before this returns and a request
// can read it at once. It creates no folders: the parent must exist, or nothing is written and no
// error shows.
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The sentence the 503 answers must carry, whether the server half is asked for a page or for a
// call.
constexpr std::string_view k_no_executor = "this frame needs a compute executor, which is not running";

TEST(FrameRest, SplitsTheSessionFromTheRest) {
    // The id ends at the first slash or question mark, and the rest keeps that character:
    // /frames/abc?x=1 gives abc and ?x=1. A path outside /frames/ gives two empty strings, the
    // same as /frames/ with no id. Only the leading /frames/ counts, so a second one stays in the
    // rest.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/frames/abc/", "abc", "/"},          {"/frames/abc", "abc", ""},
        {"/frames/abc?x=1", "abc", "?x=1"},    {"/frames/abc/icon?v=2", "abc", "/icon?v=2"},
        {"/frames/", "", ""},                  {"/files/abc", "", ""},
        {"/frames/a/frames/b", "a", "/frames/b"},
    };
    for (const auto& [path, id, rest] : cases) {
        auto [got_id, got_rest] = frame_rest(path);
        EXPECT_EQ(got_id, id) << path;
        EXPECT_EQ(got_rest, rest) << path;
    }
}

TEST(FrameRest, MainPageAndServerPath) {
    // The entry matches only as a whole path with its leading slash; a prefix, a deeper folder or
    // a trailing slash is another page.
    for (const std::string yes : {"", "/", "/app.html"}) EXPECT_TRUE(main_page(yes, "app.html")) << yes;
    for (const std::string no : {"/app.htm", "/x/app.html", "app.html", "/app.html/"})
        EXPECT_FALSE(main_page(no, "app.html")) << no;
    // With no entry named, the bare / is still the main page, but no other path becomes one.
    EXPECT_TRUE(main_page("/", ""));
    EXPECT_FALSE(main_page("/x", ""));

    // The flag says whether the request is a GET. Only then does an empty path or / turn into the
    // entry, with the query carried over: ?q=1 becomes /app.html?q=1. For other methods the path
    // is only given its missing slash, so ?q=1 becomes /?q=1 and a write to the root is not sent
    // to the page.
    const std::tuple<std::string, bool, std::string> cases[] = {
        {"", true, "/app.html"},        {"/", true, "/app.html"},       {"?q=1", true, "/app.html?q=1"},
        {"/?q=1&r", true, "/app.html?q=1&r"}, {"/api?x=2", true, "/api?x=2"}, {"/", false, "/"},
        {"", false, "/"},               {"?q=1", false, "/?q=1"},       {"/app.html?z", true, "/app.html?z"},
    };
    for (const auto& [rest, get, want] : cases) EXPECT_EQ(server_path(rest, "app.html", get), want) << rest << get;
}

// Sets up a space with three sessions, each paired with a run of the same id: a static one whose
// pages lie in the space, a tandem one, and a static one served from a library folder. Tests
// change the runs, the drawer and the fake daemon's answers, then read what the daemon recorded.
struct FrameRequests : VerbsFixture {
    std::shared_ptr<FrameRun> site, tandem, kept;

    static std::shared_ptr<const SessionManifest> manifest(std::string type, std::string entry, std::string icon) {
        auto m = std::make_shared<SessionManifest>();
        m->type = std::move(type);
        m->entry = std::move(entry);
        m->icon = std::move(icon);
        return m;
    }
    void SetUp() override {
        space::Space record;
        space::Session pages;
        pages.id = "site";
        pages.path = "pages";
        pages.runtime = space::Runtime::static_;
        space::Session app;
        app.id = "app";
        app.frame = "notes";
        app.runtime = space::Runtime::frame;
        space::Session drawing;
        drawing.id = "kept";
        drawing.frame = "sketch";
        drawing.runtime = space::Runtime::frame;
        // The ids here must equal those of the runs below: the listing decides whether an opening
        // is counted, the run whether the session is found at all.
        record.sessions = {pages, app, drawing};
        raise(record);
        const fs::path code = temp.path() / "code";
        fs::create_directories(temp.path() / "pages");
        fs::create_directories(code);
        write(temp.path() / "pages" / "index.html", "home page");
        write(temp.path() / "pages" / "a.txt", "A");
        write(code / "icon.svg", "<svg/>");
        // The icon comes from the run's code folder, while the pages come from the session's path
        // in the space. The two folders hold different files, so a mix-up would show as a 404.
        site = std::make_shared<FrameRun>(FrameRun{"site", code.string(), "", manifest("Static", "index.html", "icon.svg")});
        tandem = std::make_shared<FrameRun>(FrameRun{"app", code.string(), "", manifest("Tandem", "app.html", "")});
        const fs::path library = temp.path() / "sketch";
        fs::create_directories(library / "public");
        // Lies beside public/ on purpose, so that a request for it proves the frame's folder
        // itself is not served.
        write(library / "frame.json", R"({"name":"Sketch"})");
        write(library / "public" / "index.html", "sketch page");
        kept = std::make_shared<FrameRun>(FrameRun{"kept", library.string(), "", manifest("Static", "index.html", "")});
        live->runs.set({site, tandem, kept});
        daemon->counts_kept = true;
        // Stands in for the daemon's removal and really takes the run out, so later requests see
        // the session gone. Whether anything was removed is told by the number of runs before and
        // after; an equal count is a conflict, which the door answers with 409.
        daemon->on_drop = [this](std::string_view id) -> Result<void> {
            const auto before = live->runs.read([](const auto& runs) { return runs.size(); });
            live->runs.write([&](auto& runs) { std::erase_if(runs, [&](const auto& r) { return r->id == id; }); });
            // A drawer that is dropped must not stay set, or the space would still be drawn by a
            // session that has no run.
            if (auto drawing = live->drawer.get(); drawing && drawing->id == id) live->drawer.set(nullptr);
            if (live->runs.read([](const auto& runs) { return runs.size(); }) == before)
                return fail(ErrorKind::conflict, "no session " + std::string(id) + " here");
            return {};
        };
    }
    // An empty name sends the line without any s: part, which is how a stranger asks. Only status
    // and body come back, so tests that look at the content type or at a file reply call ask()
    // instead.
    Answer as(const std::string& who, const std::string& line, std::string_view body = {}) {
        return bytes(line + (who.empty() ? "" : " s:" + who), body);
    }
};

// A static frame's main page counts as an opening under each of its spellings, while other files,
// the icon and refusals do not count. An unknown session is a 404 even for PUT, so the session is
// looked up before the method is judged.
TEST_F(FrameRequests, StaticFrameRoutes) {
    struct Case {
        std::string line;
        Answer answer;
        bool counted;
    };
    const Case cases[] = {
        {"GET /frames/site/", {200, "home page"}, true},
        {"GET /frames/site", {200, "home page"}, true},
        {"GET /frames/site?from=mail", {200, "home page"}, true},
        {"GET /frames/site/index.html", {200, "home page"}, true},
        {"GET /frames/site/a.txt", {200, "A"}, false},
        {"GET /frames/site/a.txt?x=1", {200, "A"}, false},
        {"GET /frames/site/missing.txt", {404, "not found"}, false},
        {"GET /frames/site/icon?v=2", {200, "<svg/>"}, false},
        {"GET /frames/site/icon", {200, "<svg/>"}, false},
        {"POST /frames/site/a.txt", {405, "a static frame takes GET"}, false},
        {"PUT /frames/site/a.txt", {405, "a static frame takes GET"}, false},
        {"PATCH /frames/site/", {405, "a static frame takes GET"}, false},
        {"POST /frames/site/icon", {405, "a static frame takes GET"}, false},
        // A frame of the library serves its public/ folder, and nothing beside it.
        {"GET /frames/kept/", {200, "sketch page"}, true},
        {"GET /frames/kept/index.html", {200, "sketch page"}, true},
        {"GET /frames/kept/frame.json", {404, "not found"}, false},
        {"GET /frames/kept/public/index.html", {404, "not found"}, false},
        {"GET /frames/nobody/", {404, "no such frame in this space"}, false},
        {"PUT /frames/nobody/a", {404, "no such frame in this space"}, false},
    };
    for (const auto& c : cases) {
        // The record is emptied for each case, so its size is the count of this one request.
        daemon->opened_sessions.clear();
        EXPECT_EQ(as(viewer, c.line), c.answer) << c.line;
        EXPECT_EQ(daemon->opened_sessions.size(), c.counted ? 1u : 0u) << c.line;
    }
}

TEST_F(FrameRequests, AnOpeningIsCountedOnlyForASessionTheSpaceLists) {
    // The run has neither a manifest nor a listed session, so its page comes straight from its own
    // folder; it is served but must not be counted.
    auto unlisted = std::make_shared<FrameRun>(FrameRun{"loose", (temp.path() / "pages").string(), "", nullptr});
    live->runs.write([&](auto& runs) { runs.push_back(unlisted); });
    EXPECT_EQ(as(viewer, "GET /frames/loose/"), Answer(200, "home page"));
    EXPECT_TRUE(daemon->opened_sessions.empty());
    // A count the daemon cannot keep leaves the page as it is.
    daemon->counts_kept = false;
    EXPECT_EQ(as(viewer, "GET /frames/site/"), Answer(200, "home page"));
    // The daemon was still told of the opening; its failure to keep the count did not reach the
    // visitor.
    EXPECT_EQ(daemon->opened_sessions, std::vector<std::string>{"site"});
}

// The tandem manifest has an empty icon name, and the query must not turn the request into an
// ordinary path for the server half.
TEST_F(FrameRequests, IconWithoutAFile) {
    EXPECT_EQ(as(viewer, "GET /frames/app/icon?x"), Answer(404, "this frame has no icon file"));
}

// Each kind of route is tried without a token: page, icon, server half, files and removal. All
// must give the same refusal, with nothing counted and no server half asked, so the membership
// check has to come before routing.
TEST_F(FrameRequests, MembersOnlyBeforeAnyRoute) {
    // A stranger in an open space reaches only what the space publishes.
    for (const std::string line : {"GET /frames/site/", "GET /frames/site/icon", "GET /frames/app/", "POST /frames/app/x",
                                   "GET /frames/site/files/pages/a.txt", "DELETE /frames/site/x"})
        EXPECT_EQ(as("", line), Answer(403, "members only")) << line;
    EXPECT_TRUE(daemon->opened_sessions.empty());
    EXPECT_TRUE(daemon->frame_asks.empty());
}

// The second removal gives 404 because the first took the run out. The daemon's record holds one
// entry, so neither the editor's refused request nor the repeated one got as far as a drop.
TEST_F(FrameRequests, RemovingSessions) {
    EXPECT_EQ(as(editor, "DELETE /frames/site/"), Answer(403, "only the keeper takes a frame out of the space"));
    EXPECT_EQ(as(owner, "DELETE /frames/site/"), Answer(200, "removed"));
    EXPECT_EQ(as(owner, "DELETE /frames/site/"), Answer(404, "no such frame in this space"));
    EXPECT_EQ(daemon->dropped_sessions, std::vector<std::string>{"site"});
}

TEST_F(FrameRequests, ADeleteNamingAnotherSessionRemovesThatOne) {
    // Only the page that draws the space takes out other sessions.
    EXPECT_EQ(as(owner, "DELETE /frames/site/frames/app"), Answer(403, "only the page that draws a space manages it"));
    // From here the site draws the space, and the same request that was just refused goes through.
    // It must remove the session named last in the path, not the one whose page asked.
    live->drawer.set(site);
    EXPECT_EQ(as(owner, "DELETE /frames/site/frames/app"), Answer(200, "removed"));
    EXPECT_EQ(daemon->dropped_sessions, std::vector<std::string>{"app"});
    EXPECT_TRUE(live->session("site"));
    EXPECT_FALSE(live->session("app"));
    // A path with no trailing slash removes the asking session itself, even while it is the
    // drawer.
    EXPECT_EQ(as(owner, "DELETE /frames/site"), Answer(200, "removed"));
    EXPECT_FALSE(live->session("site"));
}

TEST_F(FrameRequests, RemovalFailures) {
    live->drawer.set(site);
    // The drop callback finds no run with this id, so the count stays equal and its own message
    // comes back with the 409.
    EXPECT_EQ(as(owner, "DELETE /frames/site/frames/gone"), Answer(409, "no session gone here"));
    // Without a callback the fake refuses each drop, and the session must still be there
    // afterwards.
    daemon->on_drop = nullptr;
    EXPECT_EQ(as(owner, "DELETE /frames/site/"),
              Answer(409, "frame sessions are not kept by this door"));
    EXPECT_TRUE(live->session("site"));
    // Another DELETE of a static frame's file is no removal.
    EXPECT_EQ(as(owner, "DELETE /frames/site/a.txt"), Answer(405, "a static frame takes GET"));
    // Releasing the fixture's pointer leaves the space with no daemon to ask. This has to come
    // last, since the daemon's records cannot be read after it.
    daemon.reset();
    EXPECT_EQ(as(owner, "DELETE /frames/site/"), Answer(503, "this space is not managed here"));
}

TEST_F(FrameRequests, TandemWithoutExecutor) {
    // No executor at a door on its own, or this frame's code not running.
    EXPECT_EQ(as(viewer, "GET /frames/app/"), Answer(503, std::string(k_no_executor)));
    // The answer has three states: an error means the call failed, an empty optional means no
    // server half runs here, and a value is the reply. The empty one must give 503, not 502.
    daemon->frame_answer = Result<std::optional<FrameAnswer>>(std::nullopt);
    EXPECT_EQ(as(editor, "POST /frames/app/api", "{}"), Answer(503, std::string(k_no_executor)));
    // Both requests reached the daemon, so it is the daemon's answer, not an earlier check, that
    // leads to the 503.
    EXPECT_EQ(daemon->frame_asks.size(), 2u);
}

// Methods, queries and bodies must reach the server half unchanged, and its status and body must
// come back as they are. Only a GET of the bare session gets the entry's path; the PUT to / keeps
// /.
TEST_F(FrameRequests, TandemServerHalf) {
    daemon->frame_answer = Result<std::optional<FrameAnswer>>(FrameAnswer{201, "application/json", R"({"ok":1})"});
    struct Case {
        std::string line;
        std::string body;
        std::string method, path;
    };
    const Case cases[] = {
        {"GET /frames/app", "", "GET", "/app.html"},
        {"GET /frames/app/?q=1", "", "GET", "/app.html?q=1"},
        {"GET /frames/app?q=2", "", "GET", "/app.html?q=2"},
        {"GET /frames/app/app.html", "", "GET", "/app.html"},
        {"GET /frames/app/style.css?v=3", "", "GET", "/style.css?v=3"},
        {"POST /frames/app/api/notes?x", "note", "POST", "/api/notes?x"},
        {"PUT /frames/app/", "all", "PUT", "/"},
        {"PATCH /frames/app/api", "p", "PATCH", "/api"},
        {"DELETE /frames/app/api/notes/1", "", "DELETE", "/api/notes/1"},
    };
    for (const auto& c : cases) {
        daemon->frame_asks.clear();
        EXPECT_EQ(as(owner, c.line, c.body), Answer(201, R"({"ok":1})")) << c.line;
        // Must be an ASSERT, because the next line reads the first element.
        ASSERT_EQ(daemon->frame_asks.size(), 1u) << c.line;
        const FrameAsk& asked = daemon->frame_asks[0];
        // Names the session by its id, app, and not by its frame, which is notes.
        EXPECT_EQ(asked.instance, "space/app");
        EXPECT_EQ(asked.method, c.method) << c.line;
        EXPECT_EQ(asked.path, c.path) << c.line;
        EXPECT_EQ(asked.body, c.body) << c.line;
        EXPECT_EQ(asked.peer, live->peer(std::string("did:dht:person")).dump());
    }
    auto reply = ask("GET /frames/app/ s:" + viewer);
    EXPECT_EQ(std::get<Reply::Bytes>(reply.form).content_type, "application/json");
}

TEST_F(FrameRequests, TandemFailuresAndGzip) {
    daemon->frame_answer = Result<std::optional<FrameAnswer>>(std::unexpected(Error{ErrorKind::io, "worker crashed"}));
    EXPECT_EQ(as(viewer, "GET /frames/app/x"), Answer(502, "frame: worker crashed"));
    // The call itself succeeds here, but a status outside the range the door accepts is turned
    // into a 502 that names the number.
    daemon->frame_answer = Result<std::optional<FrameAnswer>>(FrameAnswer{7, "text/plain", ""});
    EXPECT_EQ(as(viewer, "GET /frames/app/x"), Answer(502, "frame: the server half answered status 7"));
    // A 1xx is no final answer: passed on, it would break the HTTP/1.1 exchange at a frame origin.
    for (const int status : {100, 199, 600}) {
        daemon->frame_answer = Result<std::optional<FrameAnswer>>(FrameAnswer{status, "text/plain", ""});
        EXPECT_EQ(as(viewer, "GET /frames/app/x"),
                  Answer(502, "frame: the server half answered status " + std::to_string(status)));
    }
    daemon->frame_answer = Result<std::optional<FrameAnswer>>(FrameAnswer{200, "text/plain", ""});
    EXPECT_EQ(as(viewer, "GET /frames/app/x").first, 200);
    // One letter repeated 4000 times is sure to shrink, so a smaller body proves it was packed.
    const std::string big(4000, 'a');
    daemon->frame_answer = Result<std::optional<FrameAnswer>>(FrameAnswer{200, "text/html", big});
    // Packing is done only when the line carries z:gzip, and the content type then says so. The
    // same page asked without it comes back whole at the end of this test.
    auto packed = ask("GET /frames/app/ z:gzip s:" + viewer);
    const auto& b = std::get<Reply::Bytes>(packed.form);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.content_type, "text/html; z=gzip");
    EXPECT_LT(b.body.size(), big.size());
    EXPECT_EQ(as(viewer, "GET /frames/app/"), Answer(200, big));
}

TEST_F(FrameRequests, HandsOnToFilesMovesAndTheChooser) {
    // The files route as the session's own request, the chooser and moves
    // with their own sentences; none reaches the server half.
    // A frame that does not draw the space has only its manifest's grant.
    EXPECT_EQ(as(viewer, "GET /frames/site/files/pages/a.txt"),
              Answer(403, "this frame did not ask for the space's files"));
    EXPECT_EQ(as(viewer, "PUT /frames/app/files/b.txt", "x"),
              Answer(403, "changing what this space holds takes the editor role"));
    // Once the tandem frame draws the space, a viewer may read the space's files through it. The
    // reply is then a path to a file rather than bytes, so it is fetched with ask() and checked by
    // type first.
    live->drawer.set(tandem);
    auto read = ask("GET /frames/app/files/pages/a.txt s:" + viewer);
    const auto* file = std::get_if<Reply::File>(&read.form);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, temp.path() / "pages" / "a.txt");
    // The incomplete bodies here and below are enough: the 400 sentences belong to the move and to
    // the adding of a frame, which shows that each request reached its own route.
    EXPECT_EQ(as(owner, "POST /frames/app/move", R"({"from":"a"})"), Answer(400, "from: what moves; to: where it goes"));
    EXPECT_EQ(as(editor, "POST /frames/app/pick", "{}"), Answer(403, "choosing from this computer is the keeper's"));
    daemon->chooser_on = true;
    EXPECT_EQ(as(owner, "GET /frames/app/pick"), Answer(200, R"({"browser":"Files","chooser":true})"));
    EXPECT_EQ(as(owner, "POST /frames/app/frames", "{}"), Answer(400, "path: a folder of this space"));
    // The session is a tandem one, so a path that missed its route would have been handed to the
    // server half and recorded here.
    EXPECT_TRUE(daemon->frame_asks.empty());
}

}  // namespace
}  // namespace tarnwick::door::testing::frame_request_test
