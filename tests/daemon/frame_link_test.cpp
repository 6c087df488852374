// The daemon's side of a frame's own requests: the server half of an
// instance the arbiter runs here answers, with the real Deno; an instance
// not running here answers none, and a failing backend its error. And what
// a worker's lines reach: the running session they act for, its pushes.
// Then the whole way: a member's request on the door's frame line over
// real QUIC, to the server half and back.

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/daemon_fixture.hpp"
#include "daemon/runtime.hpp"
#include "door_client.hpp"
#include "daemon/door_here.hpp"
#include "daemon/frames/frames.hpp"
#include "door/access.hpp"
#include "substrate/keys.hpp"
#include "door/keeper_asks.hpp"
#include "door/live_space.hpp"
#include "door/session_view.hpp"
#include "frames/manifest.hpp"
#include "store/store.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon::frame_link_test {
namespace {

namespace fs = std::filesystem;

struct FrameLink : testing::DaemonTest {
    arbiter::Settings settings() const {
        arbiter::Settings s;
        // Names other than these two answer nullopt, so a variable set on the machine that runs
        // the tests cannot change the outcome through this function.
        s.env = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "TARNWICK1_DENO") return TARNWICK_DENO;
            if (std::string_view(name) == "TARNWICK1_ARBITER") return TARNWICK_ARBITER_SCRIPT;
            return std::nullopt;
        };
        // DENO_DIR lies in the test's temp folder, which keeps Deno's cache apart from the one of
        // whoever runs the tests.
        s.environment = {{"PATH", "/usr/bin:/bin"}, {"DENO_DIR", (temp() / "deno-dir").string()}};
        return s;
    }
};

// frame_request has three outcomes, told apart in two layers. A failed result is the backend's
// error; a good result holding nothing means the instance does not run here; a good result holding
// a reply is the server half's answer. Hence each answer is checked once for the result and once
// for what it holds.
TEST_F(FrameLink, AsksTheServerHalfOfAnInstanceRunningHere) {
    auto d = make();
    ASSERT_TRUE(d);
    auto link = daemon_link(*d).lock();
    ASSERT_TRUE(link);
    door::FrameAsk ask{.instance = "notes/run", .method = "POST", .path = "/echo", .peer = R"({"who":"ann"})",
                       .body = "hello"};
    // No arbiter yet: nothing runs here.
    auto none = link->frame_request(ask);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);

    const fs::path code = temp() / "code";
    fs::copy(fs::path(TARNWICK_TEST_DATA) / "frames" / "hooks", code, fs::copy_options::recursive);
    auto arbiter = d->arbiter_slot().arbiter([this] { return settings(); });
    ASSERT_TRUE(arbiter) << arbiter.error().message;
    // The code is started first and the instance name is then entered for that same folder. The
    // request below names the instance, not the folder, so without the entry there would be
    // nothing to match "notes/run" to.
    ASSERT_TRUE((*arbiter)->start_frame(code, std::nullopt));
    (*arbiter)->enter("notes/run", code);

    // The echo joins method, instance, peer and body with spaces, so one string shows that the
    // four fields arrived unchanged. Status 201 and the odd content type show that the reply's
    // head is the frame's own and not a default.
    auto answered = link->frame_request(ask);
    ASSERT_TRUE(answered) << answered.error().message;
    ASSERT_TRUE(*answered);
    EXPECT_EQ((*answered)->status, 201);
    EXPECT_EQ((*answered)->content_type, "text/x-echo");
    EXPECT_EQ((*answered)->body, R"(POST notes/run {"who":"ann"} hello)");

    // The arbiter and the code are up by now, yet another instance name still gets an empty answer
    // and not an error.
    ask.instance = "notes/other";
    auto elsewhere = link->frame_request(ask);
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    EXPECT_FALSE(*elsewhere);

    ask.instance = "notes/run";
    ask.path = "/throw";
    auto broke = link->frame_request(ask);
    ASSERT_FALSE(broke);
    EXPECT_EQ(broke.error().message, "the frame broke");
    // The arbiter is stopped while the copied code and the Deno cache folder still exist.
    d->arbiter_slot().shutdown();
}

// Serves a space "notes" with one session "run" listed in it, without starting Deno. That is
// enough for the checks on a worker's lines; a test that needs the server half to answer calls
// run_code as well. The session's source and the arbiter's code are the same folder, which is what
// lets the two be matched.
struct WorkerLines : FrameLink {
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        fs::copy(fs::path(TARNWICK_TEST_DATA) / "frames" / "hooks", code, fs::copy_options::recursive);
        const fs::path folder = temp() / "live" / "notes";
        fs::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        // The access object moves into the live space, and tests reach it afterwards through
        // live->access to set the roster and open device sessions.
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt);
        live = std::make_shared<door::LiveSpace>("notes", "door", d->user_did(), folder, space::Space{},
                                                 std::make_shared<door::RowStore>(std::move(*rows)), std::move(access),
                                                 daemon_link(*d), std::nullopt);
        auto run = std::make_shared<door::FrameRun>(door::FrameRun{"run", code.string(), ""});
        run->parsed = std::make_shared<library::Manifest>();
        live->runs.set({run});
        // From here the daemon finds the space by its address. A line for an address not served
        // this way is refused, as "elsewhere/run" is below.
        serve_live(*d, live);
    }
    // The daemon's arbiter, with the sessions host, running the code of
    // the session "notes/run"; none when it could not be started.
    std::shared_ptr<arbiter::Arbiter> run_code() {
        // The host must be set before the arbiter is made from these settings, as it is the way
        // from a worker's lines back into the daemon. The lambda holds `s` by reference, so it may
        // be called only while run_code is still running.
        auto s = settings();
        s.host = sessions_host(*d);
        auto arbiter = d->arbiter_slot().arbiter([&] { return s; });
        EXPECT_TRUE(arbiter) << arbiter.error().message;
        if (!arbiter) return nullptr;
        // A failure is reported here and returned as null, so callers must check the pointer
        // before they use it.
        const auto started = (*arbiter)->start_frame(code, std::nullopt);
        EXPECT_TRUE(started) << started.error();
        if (!started) return nullptr;
        (*arbiter)->enter("notes/run", code);
        return *arbiter;
    }
    // `code_text` is the key made by arbiter::code_key from a folder, not the source itself. The
    // same line serves for questions about keys too, though its type says push.
    json line(std::string frame, std::string code_text) const {
        return json{{"type", "push"}, {"frame", std::move(frame)}, {"code", std::move(code_text)}};
    }

    // Members are destroyed in reverse order, so this hold on the live space goes before this hold
    // on the daemon whose link the space was given.
    std::shared_ptr<Daemon> d;
    std::shared_ptr<door::LiveSpace> live;
    const fs::path code = temp() / "code";
};

TEST_F(WorkerLines, ALineActsOnlyForARunningSessionOfItsOwnFolder) {
    const auto host = sessions_host(*d);
    // The key is made from the folder path. It must match the folder of the session named in the
    // line, so a worker running other code cannot speak for this session.
    const std::string own = arbiter::code_key(code);
    // The name is split at its first slash: "notes/run/x" asks for session "run/x" in "notes", and
    // "notes" alone has no session part. A code that is not a string, such as 7, gets the same
    // refusal as a wrong key and does not throw.
    const std::pair<json, std::string> refused[] = {
        {line("notes", own), "notes is not an instance"},
        {line("elsewhere/run", own), "elsewhere is not being served here"},
        {line("notes/other", own), "other is not running in notes"},
        {line("notes/run/x", own), "run/x is not running in notes"},
        {line("notes/run", arbiter::code_key(temp() / "another")), "a worker may only act for instances of its own frame"},
        {json{{"type", "push"}, {"frame", "notes/run"}, {"code", 7}}, "a worker may only act for instances of its own frame"},
    };
    // Pushes and key questions must give the same reason for the same line, so both go through the
    // one table.
    for (const auto& [asked, why] : refused) {
        SCOPED_TRACE(asked.dump());
        const auto pushed = host->push(asked, std::string("x"));
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().message, why);
        const auto key = host->key(asked, "token");
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, why);
    }
    // The session's own line is let through to the named keys, which hold
    // no such key for it.
    EXPECT_FALSE(host->key(line("notes/run", own), "token"));
}

TEST_F(WorkerLines, AWorkersPushReachesItsSpacesWatchers) {
    const auto arbiter = run_code();
    ASSERT_TRUE(arbiter);
    // The watcher subscribes before the request that causes the push, otherwise the op could pass
    // before anyone listens. The rows are locked for this statement alone, so that the push can
    // reach them later.
    auto watching = live->rows->lock()->subscribe();
    // The request makes the server half push while it answers. The push travels as a worker's line
    // to the sessions host, which matches it to the running session and hands it to the space's
    // rows, and from there it reaches the subscription.
    const auto answered = arbiter->request("notes/run", "GET", "/push", json::object(), "");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->body, "pushed");
    const auto got = watching.receive_for(std::chrono::minutes(1));
    // get_if yields null when what was received is not an op, so a wait that ends without one
    // fails at the ASSERT below.
    const auto* op = std::get_if<store::Op>(&got);
    ASSERT_TRUE(op);
    // The writer carries the session id alone, while the value, written by the frame, names the
    // whole instance.
    EXPECT_EQ(op->writer, "frame:run");
    EXPECT_EQ(op->key, "~push");
    EXPECT_EQ(op->value, "from notes/run");
    d->arbiter_slot().shutdown();
}

class FrameLine : public WorkerLines {
protected:
    // The door runs on `runtime`, which goes before the daemon the base
    // holds: take it down while its runtime lives.
    void TearDown() override { withdraw_door(*d); }

    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    Runtime runtime{2, 2};
    // Declared after `runtime`, so the client is destroyed first, by which time TearDown has
    // already withdrawn the door.
    testing::DoorClient door;
};

TEST_F(FrameLine, AMembersRequestReachesTheServerHalfOverTheDoor) {
    auto tandem = std::make_shared<library::Manifest>();
    tandem->frame_type = library::FrameType::tandem;
    const auto shown = std::make_shared<const door::SessionManifest>(door::session_manifest(*tandem, ""));
    auto run = std::make_shared<door::FrameRun>(door::FrameRun{"run", code.string(), "", shown, tandem});
    auto idle = std::make_shared<door::FrameRun>(door::FrameRun{"idle", code.string(), "", shown, tandem});  // not run here
    // set replaces the list made in SetUp. Both sessions are listed in the space, but run_code
    // enters only "notes/run", so "idle" is known to the door and has no server half.
    live->runs.set({run, idle});
    const auto arbiter = run_code();
    ASSERT_TRUE(arbiter);

    const std::string member = "did:dht:" + hail::SigningKey::generate().address();
    // The member goes on the roster before the device session is opened for the same DID. The
    // token then stands in each request line after "s:".
    live->access->roster.set(roles::MemberList{{roles::Member{member, roles::Role::collaborator, ""}}});
    const std::string token = live->access->new_device_session(member, member, std::nullopt);
    const auto port = bring_door_up(*d, runtime);
    ASSERT_TRUE(port) << port.error().message;
    auto session = door.connect(*d, *port, "/notes");
    ASSERT_TRUE(session) << session.error().message;
    // A reply is one head line with status, body length in bytes and content type, then the body.
    // The frame's error below gives "502 22 text/plain", as "frame: the frame broke" is 22 bytes
    // long.
    const auto reply = [](int status, std::string_view type, const std::string& body) {
        return std::to_string(status) + " " + std::to_string(body.size()) + " " + std::string(type) + "\n" + body;
    };

    // The request carries no peer, just the token; the expected peer is what the live space says
    // of that member. The frame is thus told who asks by the door and not by the client.
    const std::string echoed = "POST notes/run " + live->peer(member).dump() + " hello";
    EXPECT_EQ(door.ask(*session, "POST /frames/run/echo s:" + token + "\nhello"), reply(201, "text/x-echo", echoed));
    // The backend's error becomes a 502 with "frame: " before its message.
    EXPECT_EQ(door.ask(*session, "GET /frames/run/throw s:" + token + "\n"),
              reply(502, "text/plain", "frame: the frame broke"));
    // The link's empty answer for an instance not running here becomes a 503, unlike the 502 of a
    // frame that ran and failed.
    EXPECT_EQ(door.ask(*session, "GET /frames/idle/echo s:" + token + "\n"),
              reply(503, "text/plain", "this frame needs a compute executor, which is not running"));
    d->arbiter_slot().shutdown();
}


// A page's error reports, as hostile as a page may make them, reach the
// session's log through the door's own limit, one cut line each.
TEST_F(FrameLine, APagesErrorsOverTheDoorAreKeptInItsSessionsLog) {
    auto tandem = std::make_shared<library::Manifest>();
    tandem->frame_type = library::FrameType::tandem;
    auto run = std::make_shared<door::FrameRun>(door::FrameRun{"run", code.string(), ""});
    run->parsed = tandem;
    live->runs.set({run});
    ASSERT_TRUE(run_code());
    const std::string member = "did:dht:" + hail::SigningKey::generate().address();
    // The lowest role used in these tests is enough to report an error.
    live->access->roster.set(roles::MemberList{{roles::Member{member, roles::Role::viewer, ""}}});
    const std::string token = live->access->new_device_session(member, member, std::nullopt);
    const auto port = bring_door_up(*d, runtime);
    ASSERT_TRUE(port) << port.error().message;
    auto session = door.connect(*d, *port, "/notes");
    ASSERT_TRUE(session) << session.error().message;

    // Controls, bad bytes and C1 controls written as UTF-8, the first of a
    // megabyte; each begins apart, so that no two lines are alike.
    std::string hostile(std::string("\n\t\0\r\x7F", 5) + "\xFF\xC3(\xED\xA0\x80");
    // C2 85 is a C1 control in valid UTF-8, and E2 82 is a three-byte character cut short. Two
    // hundred rounds of these four bytes make 800, well past the 500 bytes of text a log line may
    // hold, so the cut falls among broken characters.
    for (int i = 0; i < 200; ++i) hostile += "\xC2\x85\xE2\x82";
    for (int i = 0; i < 20; ++i) {
        std::string body = std::to_string(i) + hostile;
        // The first report alone is made a megabyte longer, to show that size is met by cutting
        // and not by refusal.
        if (i == 0) body += std::string(1 << 20, '\x01');
        EXPECT_EQ(door.ask(*session, "PAGE.ERROR f:run s:" + token + "\n" + body), "200 0 text/plain\n") << i;
    }
    // Twenty reports in quick succession are taken and the next is refused with 429. Its text must
    // not reach the log, which is why exactly 20 lines are expected below.
    const std::string limited = door.ask(*session, "PAGE.ERROR f:run s:" + token + "\nonce more");
    EXPECT_TRUE(limited.starts_with("429 ")) << limited;

    const ordered_json logs = frame_logs(*d, "notes", "run");
    EXPECT_EQ(logs["running"], true);
    ASSERT_EQ(logs["lines"].size(), 20u) << logs.dump();
    for (const auto& kept : logs["lines"]) {
        const std::string line = kept.get<std::string>();
        EXPECT_TRUE(line.starts_with("page: ")) << line;
        EXPECT_TRUE(utf8_valid(line)) << line;
        EXPECT_FALSE(holds_control(line)) << line;
        // "page: " takes 6 bytes and the text at most 500. The limit must hold after bad bytes are
        // replaced, since a replacement character takes three bytes.
        EXPECT_LE(line.size(), 506u);
    }
    // For report 0, the five controls after the digit become five spaces, NUL and DEL included. FF
    // becomes one replacement character and the C3 without its second byte another, while the "("
    // that follows C3 is kept.
    EXPECT_TRUE(logs["lines"][0].get<std::string>().starts_with("page: 0     \xEF\xBF\xBD\xEF\xBF\xBD("));
    d->arbiter_slot().shutdown();
}

// The home's LIBRARY answers the person's library frames and refuses the
// program's own, through the daemon over the real door.
TEST_F(FrameLine, TheHomesLibraryAnswersItsFramesFilesOnly) {
    testing::spill(profile() / "frames" / "notes" / "frame.json", R"({"name":"Notes"})");
    testing::spill(profile() / "frames" / "notes" / "index.html", "<p>notes</p>");
    // "wheel" is the id of a frame the program ships, so a folder of that name in the profile does
    // not make it the person's own.
    testing::spill(profile() / "frames" / "wheel" / "frame.json", "{}");
    space::Space record;
    record.home = true;
    const fs::path folder = temp() / "live" / "home";
    fs::create_directories(folder / "_meta");
    auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
    ASSERT_TRUE(rows);
    auto access = std::make_unique<door::Access>(space::Tier::own, roles::MemberList{}, std::nullopt);
    auto home = std::make_shared<door::LiveSpace>("home", "door", d->user_did(), folder, record,
                                                  std::make_shared<door::RowStore>(std::move(*rows)),
                                                  std::move(access), daemon_link(*d), std::nullopt);
    serve_live(*d, home);
    const std::string owner = d->user_did();
    // The token is opened for the daemon's own user, entered as owner of this home.
    home->access->roster.set(roles::MemberList{{roles::Member{owner, roles::Role::owner, ""}}});
    const std::string token = home->access->new_device_session(owner, owner, std::nullopt);
    const auto port = bring_door_up(*d, runtime);
    ASSERT_TRUE(port) << port.error().message;
    auto session = door.connect(*d, *port, "/home");
    ASSERT_TRUE(session) << session.error().message;
    const auto reply = [](int status, std::string_view type, const std::string& body) {
        return std::to_string(status) + " " + std::to_string(body.size()) + " " + std::string(type) + "\n" + body;
    };
    // The files come as one JSON object from path to text, with quotes inside a file escaped. An
    // id with a path in it is refused as a malformed request with 400, before it could count as an
    // unknown frame with 404.
    const std::pair<std::string, std::string> cases[] = {
        {"notes", reply(200, "application/json", R"({"files":{"frame.json":"{\"name\":\"Notes\"}","index.html":"<p>notes</p>"},"id":"notes"})")},
        {"wheel", reply(404, "text/plain", "wheel comes with Tarnwick and is kept as the app has it — make a copy to change it")},
        {"nothing", reply(404, "text/plain", "no frame called nothing")},
        {"../frames/notes", reply(400, "text/plain", "LIBRARY <id>")},
        {"notes/..", reply(400, "text/plain", "LIBRARY <id>")},
    };
    for (const auto& [id, answer] : cases) EXPECT_EQ(door.ask(*session, "LIBRARY " + id + " s:" + token + "\n"), answer) << id;
    // The length 17 is given so that the string goes on past the NUL; without it the line would
    // end at "LIBRARY no" and the test would ask for another id.
    const std::string with_nul = door.ask(*session, std::string("LIBRARY no\0tes s:", 17) + token + "\n");
    EXPECT_TRUE(with_nul.starts_with("400 ")) << with_nul;
}

}  // namespace
}  // namespace tarnwick::daemon::frame_link_test
