/*
 * Checks how a running frame is shown as JSON, how a folder is set running, and which of a frame's
 * files are given out. Replies are reduced to a status and text by `answer_of`, so tables of cases
 * can compare them whole. Plain tests call `session_view`, `read_frames_body`, `offered_for_copy`,
 * `respond` and `listed_files` directly, while the fixtures built on `VerbsFixture` send whole
 * verb lines. `RunFolder` plays the daemon through its `on_run` callback, which has to add both a
 * session to the record and a run under the same id before the verb can answer with a view.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "door/copy_offer.hpp"
#include "door/session_view.hpp"
#include "door/tree_verbs.hpp"
#include "frames/manifest.hpp"
#include "rows/row_auth.hpp"
#include "rows/published.hpp"
#include "verbs_fixture.hpp"

namespace tarnwick::door::session_view_test {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// A file reply reads as 200 and the file's bytes, as it goes out.
Answer answer_of(const Reply& reply) {
    if (const auto* f = std::get_if<Reply::File>(&reply.form)) {
        const std::string bytes = tarnwick::testing::slurp(f->path);
        // Status 0 marks a file whose size on disk differs from the length the reply promised; no
        // expected answer uses it, so the comparison fails.
        return {bytes.size() == f->length ? 200 : 0, bytes};
    }
    const auto* b = std::get_if<Reply::Bytes>(&reply.form);
    // Any other form of reply also gets status 0, with a text that explains the failed comparison.
    if (!b) return {0, "not a bytes reply"};
    return {b->status, b->body};
}

std::string type_of(const Reply& reply) {
    if (const auto* f = std::get_if<Reply::File>(&reply.form)) return f->content_type;
    const auto* b = std::get_if<Reply::Bytes>(&reply.form);
    return b ? b->content_type : std::string();
}

// The default null manifest stands for a run that came without one. `source` is the folder that
// `FILES` and `SRC` read from in the `FrameCopy` tests.
std::shared_ptr<FrameRun> run_of(std::string id, std::shared_ptr<SessionManifest> manifest = nullptr,
                                 std::string source = {}) {
    auto run = std::make_shared<FrameRun>(FrameRun{std::move(id), std::move(source), ""});
    run->manifest = std::move(manifest);
    return run;
}

space::Session session_named(std::string id, std::string frame, std::string title = {}) {
    space::Session s;
    s.id = std::move(id);
    s.frame = std::move(frame);
    s.title = std::move(title);
    return s;
}

TEST(SessionView, ASessionOutsideTheRecordShowsItsManifest) {
    auto manifest = std::make_shared<SessionManifest>();
    manifest->name = "Notes";
    manifest->entry = "index.html";
    manifest->type = "Tandem";
    manifest->kind = "space";
    manifest->opens = {"md"};
    // The record is empty, so what a session entry would supply comes out as null or an empty
    // string, while the manifest's fields are still shown.
    const json view = session_view(space::Space{}, *run_of("s1", manifest), false, std::nullopt);
    // The whole object is compared, so a key added to or dropped from the view fails here. The
    // entry `index.html` is shown with a leading slash.
    const json want = {{"reach", nullptr},   {"id", "s1"},        {"frame", ""},       {"path", nullptr},
                       {"runtime", nullptr}, {"seat", ""},        {"for", nullptr},    {"open", nullptr},
                       {"name", "Notes"},    {"entry", "/index.html"}, {"type", "Tandem"}, {"kind", "space"},
                       {"icon", ""},         {"color", ""},       {"description", ""}, {"updated", ""},
                       {"cc0", false},       {"permissions_frontend", json::array()},
                       {"opens", {"md"}},    {"opens_folders", json::array()},
                       {"data", "none"},     {"pinned", false},   {"published", false}, {"fixed", false}};
    EXPECT_EQ(view, want);
    // Keys leave in byte order.
    EXPECT_TRUE(view.dump().starts_with(R"({"cc0":false,"color":"",)"));
}

TEST(SessionView, ShowsWhatTheParsedManifestSays) {
    // Several names change on the way to the view: `frame_type` becomes `type` with a capital,
    // `modified_at` becomes `updated` and `licensed_under_cc0` becomes `cc0`. The icon is not read
    // from this text; it is the second argument of `session_manifest`.
    const auto parsed = library::Manifest::parse(
        R"({"name":"Deck","frame_type":"web","kind":"chat","entry":"app/start.html","color":"c4",)"
        R"("description":"slides","modified_at":"2026-01-02","licensed_under_cc0":true,"data":"write",)"
        R"("permissions_frontend":["fullscreen","display-capture"],"opens":["md"],"opens_folders":["deck"]})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto manifest = std::make_shared<SessionManifest>(session_manifest(*parsed, "ph:acorn"));
    const json view = session_view(space::Space{}, *run_of("s1", manifest), false, std::nullopt);
    EXPECT_EQ(view["name"], "Deck");
    EXPECT_EQ(view["entry"], "/app/start.html");
    EXPECT_EQ(view["type"], "Web");
    EXPECT_EQ(view["kind"], "chat");
    EXPECT_EQ(view["icon"], "ph:acorn");
    EXPECT_EQ(view["color"], "c4");
    EXPECT_EQ(view["description"], "slides");
    EXPECT_EQ(view["updated"], "2026-01-02");
    EXPECT_EQ(view["cc0"], true);
    EXPECT_EQ(view["permissions_frontend"], json::array({"fullscreen", "display-capture"}));
    EXPECT_EQ(view["opens"], json::array({"md"}));
    EXPECT_EQ(view["opens_folders"], json::array({"deck"}));
    EXPECT_EQ(view["data"], "write");
    // No kind, and the defaults.
    const SessionManifest plain = session_manifest(library::Manifest::defaults(), "");
    EXPECT_FALSE(plain.kind);
    EXPECT_EQ(plain.type, "Static");
    // The manifest keeps the entry without a slash; the slash is added when the view is made.
    EXPECT_EQ(plain.entry, "index.html");
    EXPECT_EQ(plain.data, "none");
}

TEST(SessionView, TheRecordEntryNamesPathRuntimeAndSeat) {
    space::Space record;
    // The entry and its seat are both found by the run's id, `s1`. Were the ids to differ, the
    // view would fall back to what an unlisted session shows.
    space::Session s = session_named("s1", "notes", "My notes");
    s.path = "docs/site";
    s.runtime = space::Runtime::frame;
    s.for_ = "did:dht:x";
    s.open = "docs/a.md";
    record.sessions.push_back(s);
    record.seats["s1"] = "seataddress";
    auto manifest = std::make_shared<SessionManifest>();
    manifest->name = "Manifest name";
    const json view = session_view(record, *run_of("s1", manifest), true, space::Reach::link(3));
    EXPECT_EQ(view["frame"], "notes");
    EXPECT_EQ(view["path"], "docs/site");
    EXPECT_EQ(view["runtime"], "frame");
    EXPECT_EQ(view["seat"], "seataddress");
    EXPECT_EQ(view["for"], "did:dht:x");
    EXPECT_EQ(view["open"], "docs/a.md");
    // The session's own title wins over the manifest's name.
    EXPECT_EQ(view["name"], "My notes");
    // The view carries just the kind of reach; the 3 given to `link` does not appear in it.
    EXPECT_EQ(view["reach"], "link");
    EXPECT_EQ(view["published"], true);
    EXPECT_EQ(view["pinned"], true);

    // With an empty title the manifest's name takes over. The runtime in the record is still
    // `frame`, so the null below comes from the missing path alone.
    record.sessions[0].title.clear();
    record.sessions[0].path.reset();
    const json untitled = session_view(record, *run_of("s1", manifest), false, std::nullopt);
    EXPECT_EQ(untitled["name"], "Manifest name");
    EXPECT_EQ(untitled["runtime"], nullptr);  // only a session with a path has one
    EXPECT_EQ(untitled["published"], false);
}

TEST(SessionView, DescriptionsAreCutAtCharactersNotBytes) {
    const std::string two_bytes = "\xC3\xA9";     // é
    const std::string four_bytes = "\xF0\x9F\x90\x88";  // a cat
    // The bound is 600 characters, whatever their size in bytes. In the third case 599 letters and
    // one two-byte character make 600 characters in 601 bytes, so the pair stays whole and the `b`
    // goes. In the fourth, 700 four-byte characters are cut to 600, which is 2400 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(600, 'a'), std::string(600, 'a')},
        {std::string(601, 'a'), std::string(600, 'a')},
        {std::string(599, 'a') + two_bytes + "b", std::string(599, 'a') + two_bytes},
        {[&] {
             // The string constructor that repeats a character takes a single byte, so a four-byte
             // character has to be appended in a loop.
             std::string s;
             for (int i = 0; i < 700; ++i) s += four_bytes;
             return s;
         }(),
         [&] {
             std::string s;
             for (int i = 0; i < 600; ++i) s += four_bytes;
             return s;
         }()},
        {"", ""},
    };
    for (const auto& [given, want] : cases) {
        auto manifest = std::make_shared<SessionManifest>();
        manifest->description = given;
        EXPECT_EQ(session_view(space::Space{}, *run_of("s", manifest), false, std::nullopt)["description"], want)
            << given.size();
    }
}

TEST(SessionView, OnlyTheHomesOneConjureSessionIsFixed) {
    struct Case {
        bool home;
        std::vector<std::string> frames;  // sessions c0, c1, ... of these frames
        bool fixed;                       // for c0
    };
    // A session is fixed when the space is a home and its record holds exactly one
    // `conjure_cauldron` session, this one. A second such session makes neither of them fixed, as
    // the third case shows for `c0`.
    const Case cases[] = {
        {true, {"conjure_cauldron"}, true},
        {false, {"conjure_cauldron"}, false},
        {true, {"conjure_cauldron", "conjure_cauldron"}, false},
        {true, {"notes"}, false},
        {true, {}, false},  // not in the record
    };
    for (const auto& c : cases) {
        space::Space record;
        record.home = c.home;
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            record.sessions.push_back(session_named("c" + std::to_string(i), c.frames[i]));
        // The run is `c0` in every case, so with no frames in the list the view is made for a
        // session the record does not know.
        EXPECT_EQ(session_view(record, *run_of("c0"), false, std::nullopt)["fixed"], c.fixed) << c.frames.size();
    }
}

TEST(FramesBody, PathAndRuntime) {
    struct Case {
        std::string_view body;
        std::optional<FramesBody> read;
        Answer refused;
    };
    // The runtime is trimmed but its case matters, so `  frame \t` is accepted and `Frame`
    // refused. A runtime that is not a string, such as 7, counts as not given and means static,
    // while an unknown word is an error. A body that is not JSON, is not an object or has no
    // string path gets the one sentence about the path.
    const Case cases[] = {
        {R"({"path":"site"})", FramesBody{"site", false}, {}},
        {R"({"path":"site","runtime":""})", FramesBody{"site", false}, {}},
        {R"({"path":"site","runtime":"static"})", FramesBody{"site", false}, {}},
        {R"({"path":"app","runtime":"  frame \t"})", FramesBody{"app", true}, {}},
        {R"({"path":"app","runtime":7})", FramesBody{"app", false}, {}},
        {R"({"path":"app","runtime":"Frame"})", std::nullopt, {400, "a runtime is: static, frame"}},
        {R"({"path":"app","runtime":"worker"})", std::nullopt, {400, "a runtime is: static, frame"}},
        {"not json", std::nullopt, {400, "path: a folder of this space"}},
        {"", std::nullopt, {400, "path: a folder of this space"}},
        {R"({"path":3})", std::nullopt, {400, "path: a folder of this space"}},
        {R"(["site"])", std::nullopt, {400, "path: a folder of this space"}},
        {R"({"runtime":"frame"})", std::nullopt, {400, "path: a folder of this space"}},
    };
    for (const auto& c : cases) {
        auto read = read_frames_body(c.body);
        if (c.read) {
            const auto* got = std::get_if<FramesBody>(&read);
            // The pointer is null when the other alternative came back, so the test must stop here
            // before reading through it.
            ASSERT_TRUE(got) << c.body;
            EXPECT_EQ(got->path, c.read->path) << c.body;
            EXPECT_EQ(got->frame, c.read->frame) << c.body;
        } else {
            const auto* got = std::get_if<Reply>(&read);
            ASSERT_TRUE(got) << c.body;
            EXPECT_EQ(answer_of(*got), c.refused) << c.body;
        }
    }
}

TEST(CopyOffer, HiddenNamesAndTheTopDataFolderStayHome) {
    // The rule goes by whole path components. `data` is held back only as the first one, after any
    // leading `/` or `./`, so `a/data/x` and `database/x` are offered. A name starting with a dot
    // is held back at any depth, but `.` and `..` do not count as such names. Offering `..` here
    // does not let a path climb: `SRC` answers that with 403 on its own.
    const std::pair<std::string_view, bool> cases[] = {
        {"data/x", false},   {"/data/x", false}, {"./data", false},   {".git/config", false},
        {"a/.env", false},   {"a/data/x", true}, {"./a.txt", true},   {"/index.html", true},
        {"/", true},         {"data", false},    {"database/x", true}, {"a/../b", true},
        {"..", true},        {"a/.", true},
    };
    for (const auto& [path, offered] : cases) EXPECT_EQ(offered_for_copy(path), offered) << path;
}

// The frame's folder lies one level inside the temporary folder, so `secret.txt` is just outside
// it and can be aimed at in two ways: by `..` in the path and through the link `out.txt`.
struct Respond : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    fs::path folder() const { return temp.path() / "frame"; }
    void SetUp() override {
        tarnwick::testing::spill(folder() / "index.html", "<p>home</p>");
        tarnwick::testing::spill(folder() / "img" / "CAT.JPG", "jpeg");
        tarnwick::testing::spill(folder() / "LICENSE", "cc0");
        tarnwick::testing::spill(temp.path() / "secret.txt", "outside");
        fs::create_symlink(temp.path() / "secret.txt", folder() / "out.txt");
    }
};

TEST_F(Respond, AnswersOneFileOfTheFolder) {
    struct Case {
        std::string line;
        Answer answer;
        std::string type;
    };
    // A bare `/` means `index.html`, the leading slash is optional and spaces around the path are
    // dropped. The type follows the extension in either case, and a name without one is sent as
    // plain bytes. A path that climbs or holds a NUL gets 403; a link leading outside, a folder
    // and a missing file share the same 404, so the answer does not tell them apart. The explicit
    // length 8 keeps the NUL in its line, where a plain literal would end at it.
    const Case cases[] = {
        {"GET /", {200, "<p>home</p>"}, "text/html; charset=utf-8"},
        {"GET  index.html  ", {200, "<p>home</p>"}, "text/html; charset=utf-8"},
        {"GET /img/CAT.JPG", {200, "jpeg"}, "image/jpeg"},
        {"GET /LICENSE", {200, "cc0"}, "application/octet-stream"},
        {"GET /../secret.txt", {403, "forbidden"}, "text/plain"},
        {std::string("GET /a\0b", 8), {403, "forbidden"}, "text/plain"},
        {"GET /out.txt", {404, "not found"}, "text/plain"},
        {"GET /img", {404, "not found"}, "text/plain"},
        {"GET /nothing.txt", {404, "not found"}, "text/plain"},
        {"POST /index.html", {400, "bad request"}, "text/plain"},
        {"get /index.html", {400, "bad request"}, "text/plain"},
    };
    for (const auto& c : cases) {
        const Reply reply = respond(folder(), c.line);
        EXPECT_EQ(answer_of(reply), c.answer) << c.line;
        EXPECT_EQ(type_of(reply), c.type) << c.line;
    }
}

TEST_F(Respond, SixtyFourMebibytesAtMost) {
    // Sets the length without building the content in memory. A file of exactly `k_respond_max`
    // bytes is still served, and one byte more gives 413.
    fs::resize_file(folder() / "LICENSE", k_respond_max);
    const Reply whole = respond(folder(), "GET /LICENSE");
    // Looks at the reply's form directly because `answer_of` would read the whole file into
    // memory.
    const auto* file = std::get_if<Reply::File>(&whole.form);
    ASSERT_TRUE(file) << "streamed from the file, not read into memory";
    EXPECT_EQ(file->length, k_respond_max);
    fs::resize_file(folder() / "LICENSE", k_respond_max + 1);
    EXPECT_EQ(answer_of(respond(folder(), "GET /LICENSE")), Answer(413, "too large"));
}

struct RunFolder : testing::VerbsFixture {
    // What the daemon was asked to run, in order: the path, whether it is a frame runtime, and
    // whether a signed yes came along.
    std::vector<std::tuple<std::string, bool, bool>> runs;

    // The daemon adds the session of a folder it runs and starts it.
    void daemon_runs() {
        daemon->on_run = [this](std::string_view path, bool frame, bool yes) -> Result<void> {
            runs.emplace_back(std::string(path), frame, yes);
            // The call is recorded before the id is made, so the first one is `run_1`. The session
            // and the run below must share this id for the view to bring them together.
            const std::string id = "run_" + std::to_string(runs.size());
            live->space.write([&](space::Space& record) {
                space::Session s = session_named(id, "");
                s.path = std::string(path);
                s.runtime = frame ? space::Runtime::frame : space::Runtime::static_;
                record.sessions.push_back(s);
            });
            auto manifest = std::make_shared<SessionManifest>();
            manifest->name = "Site";
            // The run supplies the manifest, and with it the name `Site`, since the session above
            // has an empty title.
            live->runs.write([&](auto& list) { list.push_back(run_of(id, manifest)); });
            return {};
        };
    }
    Answer post(const std::string& session, std::string_view body) {
        return bytes("POST /frames s:" + session, body);
    }
};

TEST_F(RunFolder, RunsTheFolderAndAnswersItsView) {
    daemon_runs();
    const auto [status, body] = post(owner, R"({"path":"/site/","runtime":" frame "})");
    ASSERT_EQ(status, 200) << body;
    const json view = json::parse(body);
    // The slashes around `/site/` are gone, both in the view and in the path the daemon was given.
    EXPECT_EQ(view["path"], "site");
    EXPECT_EQ(view["runtime"], "frame");
    EXPECT_EQ(view["name"], "Site");
    EXPECT_EQ(view["pinned"], false);
    ASSERT_EQ(runs.size(), 1u);
    // The last value is false because the request carried no signature.
    EXPECT_EQ(runs[0], std::make_tuple(std::string("site"), true, false));

    // Published by a publish row over its folder, the view says so.
    {
        // The row names the folder after `publish/files/` and its value is the reach. The guard
        // ends with this block, so the post that follows runs without it.
        auto rows = live->rows->lock();
        ASSERT_TRUE(rows->put("owner:did:dht:person", "publish/files/blog", "open"));
    }
    const json published = json::parse(post(owner, R"({"path":"blog"})").second);
    EXPECT_EQ(published["reach"], "open");
    // The body named no runtime, which means static.
    EXPECT_EQ(published["runtime"], "static");
}

TEST_F(RunFolder, RefusalsInOrder) {
    daemon_runs();
    {
        auto rows = live->rows->lock();
        // The link is written by the collaborator, while the posts below come from the owner. Even
        // the owner is refused, because running a linked folder is left to whoever linked it.
        ASSERT_TRUE(rows->put("member:" + ed.did, "link/shared", R"({"dir":true,"bytes":0})"));
    }
    // A path that climbs out and one into `_meta` get the same 403, although the second stays
    // within the space. The link's own folder is refused just like a folder under it.
    const std::pair<std::string, Answer> cases[] = {
        {"[]", {400, "path: a folder of this space"}},
        {R"({"path":"a","runtime":"node"})", {400, "a runtime is: static, frame"}},
        {R"({"path":"../outside"})", {403, "forbidden"}},
        {R"({"path":"_meta/sync"})", {403, "forbidden"}},
        {R"({"path":"shared/app"})", {403, "only the person who linked this in runs it"}},
        {R"({"path":"shared"})", {403, "only the person who linked this in runs it"}},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(post(owner, body), want) << body;
    EXPECT_TRUE(runs.empty());  // nothing refused reached the daemon
    // A folder whose name only begins like the link is not under it.
    EXPECT_EQ(post(owner, R"({"path":"sharedness"})").first, 200);
}

TEST_F(RunFolder, TheDaemonsAnswers) {
    // A door on its own: the sentence, with 409.
    EXPECT_EQ(post(owner, R"({"path":"site"})"), Answer(409, "frame sessions are not kept by this door"));
    // The daemon's own words reach the visitor, with 409 for a conflict.
    daemon->on_run = [](std::string_view, bool, bool) -> Result<void> {
        return fail(ErrorKind::conflict, "that folder holds no frame.json");
    };
    EXPECT_EQ(post(owner, R"({"path":"site"})"), Answer(409, "that folder holds no frame.json"));
    // The daemon reports success but adds no session or run, so there is nothing to make a view
    // from and the answer is 500.
    daemon->on_run = [](std::string_view, bool, bool) -> Result<void> { return {}; };
    EXPECT_EQ(post(owner, R"({"path":"site"})"), Answer(500, "served, but not listed"));
    // A space without a daemon gets 503, apart from the 409 of a daemon that refuses. This step
    // comes last because the earlier ones set `on_run` through the same pointer.
    daemon.reset();
    EXPECT_EQ(post(owner, R"({"path":"site"})"), Answer(503, "this space is not managed here"));
}

TEST_F(RunFolder, OnlyTheDevicesKeeperSetsAFolderRunning) {
    daemon_runs();
    // The empty string is a visitor without a session. All three are refused with the same
    // sentence, before the daemon hears of it.
    for (const auto& session : {editor, viewer, std::string()})
        EXPECT_EQ(post(session, R"({"path":"site"})"),
                  Answer(403, "a folder is set running on your own device, by the person whose device it is"));
    EXPECT_TRUE(runs.empty());
}

TEST_F(RunFolder, TheKeepersSignedYesReachesTheDaemon) {
    daemon_runs();
    // The collaborator keeps this device here: an owner with a key of their own.
    live->access->roster.set(roles::MemberList{{roles::Member{ed.did, roles::Role::owner, ""}}});
    // Builds the signed words for a row whose key names the folder and whose value names the
    // runtime. The writer is the collaborator whichever key signs, so the case signed with the
    // viewer's key differs in its signature alone.
    auto words = [&](const hail::SigningKey& by, std::string_view key, std::string_view value) {
        store::Op op;
        op.writer = "member:" + ed.did;
        op.key = std::string(key);
        op.value = std::string(value);
        op.hlc = env.now_ms();
        // The time sent in `at:` has to be the one in the signed row, or the signature would not
        // match what is rebuilt from the request.
        return " at:" + std::to_string(op.hlc) + " sig:" + roles::sign_row(by, "space", op);
    };
    const std::string body = R"({"path":"app","runtime":"frame"})";
    struct Case {
        std::string words;
        bool yes;
    };
    // A signature that does not fit is no error: the folder still runs with 200 and the daemon is
    // told there was no yes. The words must match the folder, the runtime and the signer together.
    const Case cases[] = {
        {words(ed.key, "~run/app", "frame"), true},
        {"", false},
        {words(ed.key, "~run/app", "static"), false},   // signed for the other runtime
        {words(ed.key, "~run/other", "frame"), false},  // for another folder
        {words(vi.key, "~run/app", "frame"), false},    // by someone else
    };
    for (const auto& c : cases) {
        // Emptied so that `runs[0]` is the call made for this case.
        runs.clear();
        EXPECT_EQ(bytes("POST /frames" + c.words + " s:" + editor, body).first, 200) << c.words;
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(std::get<2>(runs[0]), c.yes) << c.words;
    }
    // A yes from a visitor who does not keep this device's copy counts for nothing.
    live->access->roster.set(roles::MemberList{{roles::Member{ed.did, roles::Role::admin, ""}}});
    // The signature is a good one here; the role alone decides, and admin is not enough.
    EXPECT_EQ(bytes("POST /frames" + words(ed.key, "~run/app", "frame") + " s:" + editor, body).first, 403);
}

// Offers one folder through two runs. They differ in the manifest: `offered` has one marked cc0,
// while `kept` has none, so a refusal for `kept` cannot come from the files.
struct FrameCopy : testing::VerbsFixture {
    void SetUp() override {
        // Has to run first, since it prepares the space whose `live` is used below.
        VerbsFixture::SetUp();
        const fs::path frame = temp.path() / "frames" / "notes";
        tarnwick::testing::spill(frame / "index.html", "<p>notes</p>");
        // A `data` folder below the top is part of the copy, unlike the top one on the next line.
        tarnwick::testing::spill(frame / "sub" / "data" / "x", "kept");
        tarnwick::testing::spill(frame / "data" / "store.jsonl", "private");
        tarnwick::testing::spill(frame / ".env", "secret");
        auto manifest = std::make_shared<SessionManifest>();
        manifest->cc0 = true;
        live->runs.set({run_of("offered", manifest, frame.string()), run_of("kept", nullptr, frame.string())});
    }
};

TEST_F(FrameCopy, FilesAndSrcOfAFrameOfferedForCopying) {
    // The listing gives sizes in bytes, 12 for `<p>notes</p>` and 4 for `kept`, and leaves out the
    // top `data` folder and `.env`. Asking for one of those by name gets 404, so listing and
    // reading follow the same rule, while a climbing path gets 403. `SRC` without a path answers
    // with `index.html`.
    const std::pair<std::string, Answer> cases[] = {
        {"FILES offered", {200, R"([{"path":"index.html","bytes":12},{"path":"sub/data/x","bytes":4}])"}},
        {"SRC offered /index.html", {200, "<p>notes</p>"}},
        {"SRC offered /sub/data/x", {200, "kept"}},
        {"SRC offered", {200, "<p>notes</p>"}},
        {"SRC offered /data/store.jsonl", {404, "not part of this frame's copy"}},
        {"SRC offered /.env", {404, "not part of this frame's copy"}},
        {"SRC offered /../../secret", {403, "forbidden"}},
        {"FILES kept", {403, "this frame is not offered for copying"}},
        {"SRC kept /index.html", {403, "this frame is not offered for copying"}},
        // A run the session code gave no parsed manifest shows null.
        {"MANIFEST offered", {200, "null"}},
    };
    // Asked as a viewer, so copying an offered frame needs no right to edit.
    for (const auto& [line, want] : cases) EXPECT_EQ(bytes(line + " s:" + viewer), want) << line;
}

TEST(FilesWalk, StopsAtTheBoundAndLeavesOutLargeFilesAndLinks) {
    tarnwick::testing::TempFolder temp;
    // Five files more than the bound, so the count below can only come from the walk stopping.
    for (std::size_t i = 0; i < k_files_max + 5; ++i)
        tarnwick::testing::spill(temp.path() / "many" / ("f" + std::to_string(i)), "");
    EXPECT_EQ(listed_files(temp.path() / "many").size(), k_files_max);

    tarnwick::testing::spill(temp.path() / "few" / "big", "");
    // One byte over the size a listed file may have, so it is left out of the listing while the
    // walk goes on to the others.
    fs::resize_file(temp.path() / "few" / "big", k_files_file_max + 1);
    tarnwick::testing::spill(temp.path() / "few" / "B" / "small", "ab");
    // One link leads to a folder and one to a file that is itself listed. Following either would
    // add entries, so the single entry expected below shows that both are passed over.
    fs::create_symlink(temp.path() / "many", temp.path() / "few" / "linked");
    fs::create_symlink(temp.path() / "few" / "B" / "small", temp.path() / "few" / "alias");
    EXPECT_EQ(listed_files(temp.path() / "few").dump(), R"([{"path":"B/small","bytes":2}])");
}

}  // namespace
}  // namespace tarnwick::door::session_view_test
