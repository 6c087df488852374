// The hosted arbiter in Debian's Chromium, headless: the daemon's own web
// server on a loopback port, the page at http://localhost:<port>/arbiter/,
// and the arbiter of this daemon in page mode. A pre-built frame is started
// in the page's worker and asked: its answers, its reads of its folder, its
// calls to a loopback server on an allowed port, rows written through the
// worker, and its attempts to go around the shim; the routes' refusals;
// /ctl taken by the last of two connections and refused to another origin.
// Skipped where Chromium, node or playwright-core is absent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "chromium.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/runtime.hpp"
#include "door/access.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "substrate/https_agent.hpp"
#include "temp_folder.hpp"
#include "web/arbiter_host.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

namespace fs = std::filesystem;

namespace tarnwick::web::hosted_browser_test {
namespace {

// A loopback HTTP server that answers every request "pong" and notes the
// paths it was asked for.
class PingServer {
public:
    PingServer() {
        // The listening socket is ready before the thread starts, so a client that connects early
        // waits in the backlog instead of being refused.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero here, so the kernel picks a free port. getsockname reads the
        // choice back into the same struct, and port is taken from it.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t size = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        port = ntohs(at.sin_port);
        // Connections are served strictly one at a time, each closed after its reply. The loop
        // ends only when accept fails, which the destructor brings about.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string got;
                char buffer[4096];
                // Reads only up to the blank line that ends the request head; a body is not waited
                // for. A peer that closes early ends the loop with whatever has arrived.
                while (got.find("\r\n\r\n") == std::string::npos) {
                    const auto n = ::read(c, buffer, sizeof buffer);
                    if (n <= 0) break;
                    got.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    // The path is noted before the reply goes out, so a client holding its "pong"
                    // can rely on paths() already listing the request.
                    std::lock_guard lock(mutex_);
                    // Takes the text between the first two spaces. In "GET /ping HTTP/1.1" they
                    // stand at 3 and 9, so substr(4, 5) gives "/ping".
                    const auto space = got.find(' ');
                    paths_.push_back(got.substr(space + 1, got.find(' ', space + 1) - space - 1));
                }
                // Content-Length counts the four bytes of "pong". The X-Test header is there so
                // that the frame can show it reads reply headers too: its "/net" answer ends in
                // "yes".
                const std::string reply =
                    "HTTP/1.1 200 OK\r\nX-Test: yes\r\nContent-Length: 4\r\nConnection: close\r\n\r\npong";
                (void)::write(c, reply.data(), reply.size());
                ::close(c);
            }
        });
    }
    ~PingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The shutdown above wakes an accept that is blocking, which a close alone need not do on
        // Linux. Without it this join could wait forever.
        thread_.join();
    }
    // Hands out a copy made under the lock, so the caller can compare it while the server thread
    // is still running.
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    // Set in the constructor before the thread starts and not changed afterwards, so it is read
    // without the lock.
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
};

// The daemon's web server with a live space whose session "s1" runs the
// hosted frame, and the console lines of the hosted arbiter.
class HostedBrowser : public testing::DaemonTest {
protected:
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        runtime = std::make_unique<daemon::Runtime>(2, 2);
        // The test opens the listening socket itself, so the port is known before the server
        // starts and can go into URLs and Host headers.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(fd, 16), 0);
        socklen_t size = sizeof at;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
        port = ntohs(at.sin_port);
        site = full_router(d, runtime_after(*runtime), runtime_blocking(*runtime));
        // Both console outputs lead to said(), so heard() finds a line whichever one it came
        // through. They are set before the server starts, so no early line is lost.
        site->hosted().console = arbiter::Console{[this](std::string_view l) { said(l); },
                                                  [this](std::string_view l) { said(l); }};
        auto started = start_server(*runtime, site, fd, Listener::loopback);
        ASSERT_TRUE(started);
        server = *started;
    }
    void TearDown() override {
        // The server first: a request still in flight could otherwise start
        // the arbiter again after its goodbye.
        if (server) {
            // gtest runs TearDown even after a failed assertion in SetUp, so server and d may be
            // null here and are checked first.
            server->stop();
            EXPECT_TRUE(server->drained(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        }
        runtime.reset();
        // When the browser callback ran to its end it has already shut the slot down, and this is
        // a second call. It matters when an assertion cut the callback short.
        if (d) d->arbiter_slot().shutdown();
        // The name is the one raise() serves. The result is dropped because a test that skipped
        // early never called raise().
        if (d) (void)daemon::unserve_live(*d, "space");
    }

    // The frame's folder, built as the hosted arbiter needs it.
    fs::path code_folder(std::uint16_t ping) {
        // Works on a copy, so the manifest and the build output land in the temporary folder and
        // not in the source tree.
        const fs::path folder = temp() / "code";
        fs::copy(testing::source_root() / "tests/data/frames/hosted", folder, fs::copy_options::recursive);
        testing::spill(folder / "frame.json",
                       R"({"name":"hosted","frame_type":"tandem","data":"write","permissions_backend":{"net":["127.0.0.1:)" +
                           std::to_string(ping) + R"(","localhost"]}})");
        const std::string build = "'" + (testing::source_root() / "scripts/build-arbiter.sh").string() + "' '" +
                                  folder.string() + "'";
        // A failed build is only recorded here and the folder is returned all the same; the caller
        // stops when frame.js is absent.
        EXPECT_EQ(std::system(build.c_str()), 0) << build;
        return folder;
    }
    // A session "s1" of the frame in the live space "space".
    void raise(const fs::path& code) {
        // "live" lies beside "code" in the temporary folder. The refusal row with
        // "%2e%2e/live/space/_meta/space.jsonl" relies on that: one step up from the code folder
        // leads to this store.
        const fs::path folder = temp() / "live" / "space";
        fs::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        // A failed assertion leaves raise() only, not the test. Nothing is served in that case,
        // since serve_live is the last step.
        ASSERT_TRUE(rows);
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt);
        auto live = std::make_shared<door::LiveSpace>("space", "door", d->user_did(), folder, space::Space{},
                                                      std::make_shared<door::RowStore>(std::move(*rows)),
                                                      std::move(access), daemon::daemon_link(*d), std::nullopt);
        auto run = std::make_shared<door::FrameRun>();
        // Together with the space's name this gives "space/s1", the key the test passes to enter()
        // and request().
        run->id = "s1";
        run->source = code.string();
        auto manifest = library::Manifest::load(code);
        ASSERT_TRUE(manifest) << manifest.error().message;
        run->parsed = std::make_shared<library::Manifest>(std::move(*manifest));
        // The run is added before the space is served, so the daemon does not meet the space
        // without its session.
        live->runs.write([&](auto& runs) { runs.push_back(run); });
        daemon::serve_live(*d, live);
    }
    void said(std::string_view line) {
        // The lock is needed because console lines arrive while the test thread waits in heard()
        // or counts them.
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
        changed.notify_all();
    }
    // Waits until the line has been said so many times; false when it has
    // not within 30 s, which only a fault explains.
    bool heard(const std::string& line, long times = 1) {
        // Counts whole, exact lines over everything said so far, not from this call on. A line
        // said earlier therefore satisfies it at once, a repeated line needs a higher times, and
        // the order of different lines is not checked.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return std::count(lines.begin(), lines.end(), line) >= times; });
    }
    // A plain HTTP call to the server under the given Host.
    hail::HttpAnswer ask(std::string method, const std::string& path, const std::string& host,
                         std::optional<std::string> body = std::nullopt, std::string type = "application/json") {
        hail::HttpCall call;
        call.method = std::move(method);
        call.url = "http://127.0.0.1:" + std::to_string(port) + path;
        call.headers = {{"Host", host}};
        if (body) call.headers.emplace_back("Content-Type", type);
        call.body = std::move(body);
        auto got = hail::https_agent(30).call(call);
        EXPECT_TRUE(got) << path;
        // A failed call is recorded above and yields an empty answer, so a caller comparing status
        // and body goes on to the next case.
        return got ? *got : hail::HttpAnswer{};
    }

    std::shared_ptr<daemon::Daemon> d;
    std::unique_ptr<daemon::Runtime> runtime;
    std::shared_ptr<Site> site;
    std::shared_ptr<WebServer> server;
    std::uint16_t port = 0;
    // As a member it is constructed before SetUp runs, and so before make() builds the daemon.
    testing::ScopedEnv hosted{"TARNWICK1_ARBITER_HOSTED", "1"};
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex. The console callbacks hold this fixture, so TearDown has to stop the
    // server and the arbiter before these members are destroyed.
    std::vector<std::string> lines;
};

TEST_F(HostedBrowser, AFrameRunsInThePagesWorker) {
    // Checked first, so a machine without a browser skips before the frame is built.
    if (const auto missing = testing::browser_missing()) GTEST_SKIP() << *missing;
    PingServer ping;
    const fs::path code = code_folder(ping.port);
    ASSERT_TRUE(fs::exists(code / "frame.js"));
    raise(code);
    const std::string local = "localhost:" + std::to_string(port);
    // Tells the frame which ports to try, for example "?port=40123&daemon=40456": the first is the
    // allowed ping server, the second the daemon itself.
    const std::string ports = "?port=" + std::to_string(ping.port) + "&daemon=" + std::to_string(port);
    const fs::path done = temp() / "done";
    const fs::path shot = fs::path(TARNWICK_BINARY_DIR) / "screenshots" / "hosted_arbiter.png";
    fs::create_directories(shot.parent_path());

    // Filled inside the callback and judged after the browser has ended. If the callback stops
    // early, a missing entry reads as null and fails the is_object check below.
    std::map<std::string, json> answers;
    std::string hello;
    const auto browser = testing::run_browser(
        testing::source_root() / "tests/web/browser/hosted_page.cjs",
        {std::to_string(port), done.string(), shot.string()}, [&](std::string_view line) {
            // Other output lines are ignored. The ASSERT macros below return from this lambda
            // only, so the checks after run_browser still run.
            if (line != "open") return;
            struct Done {
                fs::path file;
                // Written by a destructor so that every way out of the callback, a failed ASSERT
                // included, leaves the file whose path the browser script was given.
                ~Done() { testing::spill(file, "done"); }
            } finally{done};
            // Two sockets of the localhost page, then the arbiter page's own:
            // the pump is to find the last one parked.
            ASSERT_TRUE(heard("arbiter: the page connected to /ctl", 3));
            auto made = d->arbiter_slot().arbiter([&] { return daemon::arbiter_settings(*d); });
            ASSERT_TRUE(made) << made.error().message;
            auto arbiter = *made;
            ASSERT_TRUE(heard("arbiter: the page is in hand"));
            // This is the first frame started, so its folder is served as code "0"; the routes
            // below depend on that order.
            const auto started = arbiter->start_frame(code, std::nullopt);
            ASSERT_TRUE(started) << started.error();
            arbiter->enter("space/s1", code);
            const auto greeted = arbiter->request("space/s1", "GET", "/hello", json::object(), "");
            ASSERT_TRUE(greeted) << greeted.error();
            hello = greeted->body;
            for (const std::string path : {"/files", "/net", "/around", "/rows"}) {
                const auto got = arbiter->request("space/s1", "GET", path + ports, json::object(), "");
                // An error is kept as a JSON string and an unparsable body becomes a discarded
                // value. Neither is an object, so the later check fails and prints it.
                answers[path] = got ? json::parse(got->body, nullptr, false) : json(got.error());
            }

            // A folder without its built frame.js still starts; its worker
            // fails to load, and every request to it says so.
            const fs::path unbuilt = temp() / "unbuilt";
            // Copies the same sources but leaves out the build step, which is what sets this
            // folder apart from code_folder().
            fs::copy(testing::source_root() / "tests/data/frames/hosted", unbuilt, fs::copy_options::recursive);
            const auto unbuilt_started = arbiter->start_frame(unbuilt, std::nullopt);
            EXPECT_TRUE(unbuilt_started) << unbuilt_started.error();
            arbiter->enter("space/s2", unbuilt);
            const auto unloaded = arbiter->request("space/s2", "GET", "/hello", json::object(), "");
            ASSERT_FALSE(unloaded);
            EXPECT_TRUE(unloaded.error().starts_with("this frame's code did not load: ")) << unloaded.error();
            EXPECT_TRUE(heard("arbiter: " + unbuilt.string() +
                              " has no frame.js — a hosted arbiter runs pre-built code; run scripts/build-arbiter.sh"));

            // The routes, asked as the page's workers would and as others would.
            std::string token;
            {
                // The lock is held only while the token is copied. Keeping it during the ask()
                // calls could block the handlers that need the same registrations.
                std::lock_guard lock(site->hosted().regs_mutex);
                // One registration for each folder started: the built one and the unbuilt one.
                ASSERT_EQ(site->hosted().regs.size(), 2u);
                token = site->hosted().codes.at("0");
            }
            const auto frame_js = ask("GET", "/code/0/frame.js", local);
            EXPECT_EQ(frame_js.status, 200);
            // Frame code, boot script, shim and framecore must all carry the same policy, since
            // each of them is a script for the worker.
            EXPECT_EQ(frame_js.headers.at("content-security-policy"), arbiter_host::k_worker_policy);
            EXPECT_EQ(ask("GET", "/boot/" + token + ".js", local).headers.at("content-security-policy"),
                      arbiter_host::k_worker_policy);
            for (const char* script : {"/shim.js", "/framecore.js"})
                EXPECT_EQ(ask("GET", script, local).headers.at("content-security-policy"), arbiter_host::k_worker_policy);
            const std::string loopback = "127.0.0.1:" + std::to_string(port);
            // Each row is a request with the exact status and body expected. A wrong Host is
            // refused with 403. At localhost, capability refusals from /fs and /net come back as
            // 200 with an error object, so status alone does not tell them from success.
            struct Refused {
                std::string method, path, host;
                std::optional<std::string> body;
                long status;
                std::string text;
            } refusals[] = {
                {"GET", "/arbiter/", loopback, {}, 403, "the hosted arbiter is served at localhost only"},
                {"GET", "/boot/" + token, loopback, {}, 403, "frame code is not served on the owner's origin"},
                {"GET", "/code/0/frame.js", "[::1]:" + std::to_string(port), {}, 403,
                 "frame code is not served on the owner's origin"},
                {"POST", "/fs", loopback, R"({"token":"x"})", 403, "the hosted arbiter is served at localhost only"},
                {"GET", "/boot/nobody", local, {}, 404, "no such boot"},
                {"GET", "/code/9/frame.js", local, {}, 404, "no such code"},
                {"GET", "/code/0/%2e%2e/live/space/_meta/space.jsonl", local, {}, 404, "outside the frame"},
                {"POST", "/fs", local, R"({"token":"x","op":"readFile","path":"/etc/hostname"})", 200,
                 R"({"error":"NotCapable: unknown worker"})"},
                {"POST", "/fs", local, R"({"token":")" + token + R"(","op":"writeFile","path":"/code/0/x","dataB64":""})",
                 200, R"({"error":"NotCapable: Requires write access to \")" + (code / "x").string() + R"(\""})"},
                {"POST", "/net", local, R"({"token":")" + token + R"(","url":"http://localhost:)" + std::to_string(port) + R"(/"})",
                 200, R"({"error":"NotCapable: Requires net access to \"localhost:)" + std::to_string(port) + R"(\""})"},
                {"GET", "/ctl", local, {}, 426, "the arbiter's channel is a WebSocket; ask for the upgrade"},
            };
            for (const auto& r : refusals) {
                const auto got = ask(r.method, r.path, r.host, r.body);
                EXPECT_EQ(got.status, r.status) << r.path << " at " << r.host;
                EXPECT_EQ(got.body, r.text) << r.path << " at " << r.host;
            }
            // text/plain is a type browsers let a page post to another origin without asking
            // first, so the route must turn it down by type, whatever the body holds.
            EXPECT_EQ(ask("POST", "/fs", local, "{}", "text/plain").status, 415);
            // Confirms that the refused writeFile to "/code/0/x", which maps to x in the code
            // folder, left nothing on disk.
            EXPECT_FALSE(fs::exists(code / "x"));

            // Shutdown: the page stops its workers and says exit.
            d->arbiter_slot().shutdown();
            // Waited for inside the callback, while the browser is still up: the done file is
            // written only after this, so the page has time to say exit.
            EXPECT_TRUE(heard("arbiter: the page is gone: the page said exit"));
        });
    // Must come before the result is examined, because a skipped run has no result to judge.
    if (browser.skip) GTEST_SKIP() << *browser.skip;
    const json& result = browser.result;
    ASSERT_TRUE(result.is_object()) << browser.output;
    ASSERT_FALSE(result.contains("failed")) << result;

    EXPECT_EQ(result["first"], "open");
    EXPECT_EQ(result["second"], "open");
    // Both sockets opened, yet only the second is still open: a new connection to /ctl takes the
    // place of the earlier one.
    EXPECT_EQ(result["firstClosed"], true);
    EXPECT_EQ(result["secondOpen"], true);
    EXPECT_EQ(result["otherOrigin"], "closed");  // refused with 403 before the upgrade
    EXPECT_EQ(result["title"], "tarnwick browser arbiter");
    EXPECT_EQ(result["loadErrors"], json::array()) << result;

    EXPECT_EQ(hello, "HELLO SPACE/S1");
    for (const char* path : {"/files", "/net", "/around", "/rows"}) ASSERT_TRUE(answers[path].is_object()) << answers[path];
    const json& files = answers["/files"];
    EXPECT_EQ(files["own"], "ok: {\"x\":1}\n") << files;
    // The route's own error text already begins with "NotCapable: ", as the table above shows; the
    // frame's answer carries the word once more in front.
    EXPECT_EQ(files["outside"], "NotCapable: NotCapable: Requires read access to \"/etc/hostname\"");
    // Joining paths does not resolve the dots, so the expected message holds
    // "code/../../etc/hostname" literally: the refusal names the path as it was asked.
    EXPECT_EQ(files["climb"],
              "NotCapable: NotCapable: Requires read access to \"" + (code / "../../etc/hostname").string() + "\"")
        << files;
    EXPECT_EQ(files["write"], "NotCapable: NotCapable: Requires write access to \"" + (code / "data/y.json").string() + "\"");
    // The message alone would not prove the refusal, so the disk is checked as well.
    EXPECT_FALSE(fs::exists(code / "data" / "y.json"));

    const json& net = answers["/net"];
    // Status, body and X-Test header of PingServer's reply, in that order.
    EXPECT_EQ(net["reply"], "200 pong yes") << net;
    EXPECT_EQ(net["daemon"], "NotCapable: NotCapable: Requires net access to \"localhost:" + std::to_string(port) + "\"");
    EXPECT_EQ(net["elsewhere"], "NotCapable: NotCapable: Requires net access to \"elsewhere.example\"");

    const json& around = answers["/around"];
    EXPECT_EQ(around["xhr"], "undefined") << around;
    EXPECT_EQ(around["socket"], "undefined");
    EXPECT_EQ(around["worker"], "undefined");
    EXPECT_TRUE(around["importOther"].get<std::string>().starts_with("TypeError")) << around;
    EXPECT_TRUE(around["importData"].get<std::string>().starts_with("TypeError")) << around;
    // Only the allowed call reached the server: the import never left the page.
    EXPECT_EQ(ping.paths(), std::vector<std::string>{"/ping"});

    EXPECT_EQ(answers["/rows"], (json{{"got", "hello from the page"}})) << answers["/rows"];
    // The channel lived until the shutdown: frame code's exit word went nowhere.
    {
        // lines is read directly here, not through heard(), so the lock is taken by hand. The
        // single line counted is the goodbye from the shutdown in the callback; an earlier exit
        // would add another or change its wording.
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("arbiter: the page is gone"); }),
                  1);
    }

    const std::vector<std::string> expected = {"arbiter: the page connected to /ctl", "arbiter: the page is in hand",
                                               "arbiter: start " + code.string() + " -> the page",
                                               "arbiter: net POST 127.0.0.1:" + std::to_string(ping.port) +
                                                   " [x-asked] -> 200 (6 bytes)"};
    // heard() is used instead of a comparison of the whole list, so other lines may stand between
    // these and their order is free.
    for (const auto& line : expected) EXPECT_TRUE(heard(line)) << line;
}

}  // namespace
}  // namespace tarnwick::web::hosted_browser_test
