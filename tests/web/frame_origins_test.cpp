// Frame origins on the loopback listener: host routing as a table over
// hosts, peers, methods, paths and headers (with a matcher that stands for
// the live map); then the real listener in this process with a live space
// whose address is a frame origin, asked with curl under `Host` headers:
// the reserved files, the chassis paths, the space's files through its
// door with ranges and HEAD, bodies over the limit, and the isolation
// headers on every answer of a frame origin.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <set>

#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "chromium.hpp"
#include "daemon/runtime.hpp"
#include "door/access.hpp"
#include "door/live_space.hpp"
#include "door/session_view.hpp"
#include "daemon/frames/frames.hpp"
#include "shell.hpp"
#include "util/files.hpp"
#include "temp_folder.hpp"
#include "web/frame_origins.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

namespace tarnwick::web::origins {
namespace {

namespace fs = std::filesystem;

const std::string k_space = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";
const std::string k_seat = "8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg";

std::string bytes_of(const fs::path& path) { return read_file(path).value_or(std::string()); }

// Which step host routing took, and the answer when it gave one.
struct Seen {
    std::string step;  // "answer", "router", "worker:<name>:<runs>", "frame:<kind>"
    int status = 0;
    std::string body;
    std::string location;
    bool isolated = false;
};

Seen went(std::string step) { return Seen{std::move(step), 0, "", "", false}; }

Seen routed(const Request& request, FrameMatch::Kind kind, bool runs) {
    const OwnHosts own = OwnHosts::loopback(8080, "192.168.1.5");
    const Matcher match = [&](std::string_view) {
        FrameMatch m;
        m.kind = kind;
        m.session = kind == FrameMatch::Kind::seat ? "s1" : "";
        m.runs = runs;
        return m;
    };
    HostStep step = host_route(request, own, match);
    Seen seen;
    if (auto* answer = std::get_if<Response>(&step)) {
        seen.step = "answer";
        seen.status = answer->status;
        seen.body = answer->body;
        seen.location = std::string(header(answer->headers, "location").value_or(""));
        seen.isolated = header(answer->headers, "cross-origin-embedder-policy") == "credentialless" &&
                        header(answer->headers, "cross-origin-resource-policy") == "cross-origin";
    } else if (std::holds_alternative<ToRouter>(step)) {
        seen.step = "router";
    } else if (auto* worker = std::get_if<ToWorker>(&step)) {
        seen.step = "worker:" + worker->name + ":" + (worker->runs ? "runs" : "-");
    } else {
        const auto& m = std::get<ToFrame>(step).match;
        seen.step = m.kind == FrameMatch::Kind::space ? "frame:space" : "frame:seat";
    }
    return seen;
}

TEST(HostRoute, EveryKindAndRefusal) {
    const std::string origin = "v" + k_space + ".localhost:8080";
    const std::string link = k_space + ".localhost:8080";
    using K = FrameMatch::Kind;
    struct Case {
        std::string host;
        std::string peer;
        std::string method;
        std::string target;
        Headers headers;
        K kind;
        bool runs;
        Seen want;
    };
    const Headers nav = {{"sec-fetch-dest", "document"}};
    const std::vector<Case> cases = {
        {origin, "127.0.0.1", "GET", "/", {}, K::space, true, went("frame:space")},
        {origin, "127.9.9.9", "GET", "/a", {}, K::seat, true, went("frame:seat")},
        {origin, "::1", "GET", "/", {}, K::space, true, went("frame:space")},
        {origin, "192.168.1.5", "GET", "/", {}, K::space, true, {"answer", 403, std::string(k_not_local), "", true}},
        {origin, "::ffff:127.0.0.1", "GET", "/", {}, K::space, true, {"answer", 403, std::string(k_not_local), "", true}},
        {origin, "127.0.0.1", "POST", "/", {{"sec-fetch-site", "same-site"}}, K::space, true,
         {"answer", 403, std::string(k_cross_site_write), "", true}},
        {origin, "127.0.0.1", "POST", "/", {}, K::space, true, went("frame:space")},
        {origin, "127.0.0.1", "POST", "/", {{"origin", "http://" + origin}}, K::space, true, went("frame:space")},
        {origin, "127.0.0.1", "POST", "/", {{"origin", "http://v" + k_space + ".localhost:9"}}, K::space, true,
         {"answer", 403, std::string(k_cross_site_write), "", true}},
        {origin, "127.0.0.1", "OPTIONS", "/", {{"sec-fetch-site", "cross-site"}}, K::space, true,
         {"answer", 403, std::string(k_cross_site_write), "", true}},
        // A read is never judged cross-site.
        {origin, "127.0.0.1", "GET", "/", {{"sec-fetch-site", "cross-site"}}, K::space, true, went("frame:space")},
        {origin, "127.0.0.1", "GET", "/", {}, K::nothing, false, {"answer", 404, std::string(k_no_space), "", true}},
        {origin, "127.0.0.1", "GET", "/", {}, K::seat, false, {"answer", 404, std::string(k_not_running), "", true}},
        {origin, "127.0.0.1", "GET", "/x", {{"service-worker", "script"}}, K::space, true,
         {"answer", 403, std::string(k_no_worker), "", true}},
        {origin, "127.0.0.1", "GET", "/x", {{"sec-fetch-dest", "serviceworker"}}, K::space, true,
         {"answer", 403, std::string(k_no_worker), "", true}},
        {origin, "127.0.0.1", "GET", "/.tarnwick/sw.js", {{"service-worker", "script"}}, K::space, true,
         went("worker:sw.js:runs")},
        {origin, "127.0.0.1", "GET", "/.tarnwick/boot.js", {{"service-worker", "script"}}, K::space, true,
         {"answer", 403, std::string(k_no_worker), "", true}},
        {origin, "127.0.0.1", "GET", "/.tarnwick/boot.js", {{"sec-fetch-dest", "serviceworker"}}, K::space, true,
         went("worker:boot.js:runs")},
        {origin, "127.0.0.1", "GET", "/.tarnwick/here?x=1", {}, K::nothing, false, went("worker:here:-")},
        {origin, "127.0.0.1", "GET", "/.tarnwick", {}, K::nothing, false, {"answer", 404, std::string(k_no_space), "", true}},
        {link, "127.0.0.1", "GET", "/a?b=1", nav, K::nothing, false,
         {"answer", 307, "", "http://v" + k_space + ".localhost:8080/a?b=1", false}},
        {link, "127.0.0.1", "GET", "/a?b=1", {}, K::nothing, false, {"answer", 421, std::string(k_not_served), "", false}},
        {"localhost:8080", "127.0.0.1", "GET", "/v/", nav, K::nothing, false,
         {"answer", 307, "", "http://127.0.0.1:8080/v/", false}},
        {"localhost:8080", "127.0.0.1", "GET", "/arbiter/", nav, K::nothing, false, went("router")},
        {"localhost", "127.0.0.1", "GET", "/v/", nav, K::nothing, false, went("router")},
        {"127.0.0.1:8080", "127.0.0.1", "GET", "/v/", nav, K::nothing, false, went("router")},
        {"127.0.0.1:9999", "127.0.0.1", "GET", "/", {}, K::nothing, false, went("router")},
        {"", "127.0.0.1", "GET", "/", {}, K::nothing, false, went("router")},
        // The steward's own address stays a loopback name, with its port only.
        {"192.168.1.5:8080", "192.168.1.9", "GET", "/", {}, K::nothing, false, went("router")},
        {"192.168.1.5:8081", "192.168.1.9", "GET", "/", {}, K::nothing, false,
         {"answer", 421, std::string(k_not_served), "", false}},
        {"evil.example", "127.0.0.1", "GET", "/", {}, K::nothing, false, {"answer", 421, std::string(k_not_served), "", false}},
        {"V" + k_space + ".localhost:8080", "127.0.0.1", "GET", "/", {}, K::space, true,
         {"answer", 421, std::string(k_not_served), "", false}},
    };
    for (const auto& c : cases) {
        Request r;
        r.method = c.method;
        r.target = c.target;
        r.headers = c.headers;
        if (!c.host.empty()) r.headers.emplace_back("Host", c.host);
        r.peer = c.peer;
        const Seen seen = routed(r, c.kind, c.runs);
        const std::string what = c.method + " " + c.host + c.target + " from " + c.peer;
        EXPECT_EQ(seen.step, c.want.step) << what;
        EXPECT_EQ(seen.status, c.want.status) << what;
        EXPECT_EQ(seen.body, c.want.body) << what;
        EXPECT_EQ(seen.location, c.want.location) << what;
        EXPECT_EQ(seen.isolated, c.want.isolated) << what;
    }
}

TEST(HostRoute, UnreadableHostAndNoPeer) {
    Request r;
    r.method = "GET";
    r.target = "/";
    r.headers = {{"Host", "v" + k_space + ".localhost\x80"}};
    r.peer = "127.0.0.1";
    EXPECT_EQ(routed(r, FrameMatch::Kind::space, true).step, "router") << "an unreadable host counts as empty";
    r.peer.reset();
    const Seen none = routed(r, FrameMatch::Kind::space, true);
    EXPECT_EQ(none.step, "answer");
    EXPECT_EQ(none.status, 500);
}

TEST(FileResponse, HeadersInOrderAndBrokenRanges) {
    testing::TempFolder temp;
    const fs::path path = temp.path() / "f.bin";
    testing::spill(path, "0123456789");
    door::Reply::File file{path, "application/octet-stream", std::string("a\"b\r\nc.bin"), 10};
    const auto names = [](const Response& r) {
        std::string all;
        for (const auto& [name, value] : r.headers) all += name + "=" + value + ";";
        return all;
    };
    const auto drain = [](Response& r) {
        std::string all;
        while (true) {
            auto got = r.streamed->try_next();
            if (auto* piece = std::get_if<std::string>(&got)) all += *piece;
            else break;
        }
        return all;
    };
    Response whole = file_response(file, false, std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(names(whole), "content-type=application/octet-stream;accept-ranges=bytes;content-length=10;"
                            "content-disposition=attachment; filename=\"abc.bin\";");
    EXPECT_EQ(drain(whole), "0123456789");
    Response part = file_response(file, false, std::string_view("bytes=-3"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(header(part.headers, "content-range"), "bytes 7-9/10");
    EXPECT_EQ(header(part.headers, "content-length"), "3");
    EXPECT_EQ(drain(part), "789");
    Response head = file_response(file, true, std::string_view("bytes=2-4"));
    EXPECT_EQ(head.status, 206);
    EXPECT_FALSE(head.streamed) << "HEAD opens no file";
    EXPECT_EQ(head.length, 3u);
    for (const std::string_view broken : {"bytes=10-", "bytes=0-1,2-3", "bytes=x", "items=0-1"}) {
        Response none = file_response(file, false, broken);
        EXPECT_EQ(none.status, 416) << broken;
        EXPECT_EQ(names(none), "content-range=bytes */10;") << broken;
    }
    door::Reply::File gone{temp.path() / "gone", "text/plain", std::nullopt, 4};
    const Response missing = file_response(gone, false, std::nullopt);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found");
}

TEST(ReplyAnswer, StatusesTypesAndWatches) {
    Request get;
    get.method = "GET";
    const Policy policy{library::Manifest::defaults(), framing(":1"), {}};
    struct Case {
        std::uint16_t status;
        std::string type;
        int want;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "text/html", 200, "b"},   {599, "text/plain", 599, "b"},     {404, "text/plain", 404, "b"},
        {100, "text/plain", 500, "b"},  {199, "text/plain", 500, "b"},     {600, "text/plain", 500, "b"},
        {200, "a\r\nb: c", 500, ""},    {200, "caf\xc3\xa9", 500, ""},
    };
    for (const auto& c : cases) {
        const Response r = reply_answer(door::Reply::bytes(c.status, c.type, "b"), get, policy);
        EXPECT_EQ(r.status, c.want) << c.status << " " << c.type;
        EXPECT_EQ(r.body, c.body) << c.status;
        EXPECT_TRUE(header(r.headers, "content-security-policy").has_value()) << "the policy on every door answer";
    }
    Request head = get;
    head.method = "HEAD";
    EXPECT_EQ(reply_answer(door::Reply::bytes(200, "text/plain", "body"), head, policy).body, "");
    Broadcast<store::Op> feed{1};
    door::Reply watch{door::Reply::Watch{{}, "", "", std::nullopt, nullptr, feed.subscribe()}};
    const Response w = reply_answer(std::move(watch), get, policy);
    EXPECT_EQ(w.status, 501);
    EXPECT_EQ(w.body, k_watch_later);
    EXPECT_FALSE(header(w.headers, "content-security-policy").has_value());
}

// The real loopback listener with a live space at `k_space`.
class FrameOrigins : public testing::DaemonTest {
protected:
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        d = make();
        ASSERT_TRUE(d);
        runtime = std::make_unique<daemon::Runtime>(2, 2);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(fd, 16), 0);
        socklen_t size = sizeof at;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
        port = ntohs(at.sin_port);
        site = full_router(d, runtime_after(*runtime), runtime_blocking(*runtime), runtime_door(*runtime));
        auto started = start_server(*runtime, site, fd, Listener::loopback);
        ASSERT_TRUE(started);
        server = *started;

        live = raise(k_space);
    }
    // A live space at the address: big.txt, page.html and w.js published
    // openly, hidden.txt for members only.
    std::shared_ptr<door::LiveSpace> raise(const std::string& address) {
        folder = temp() / "live" / address;
        fs::create_directories(folder / "_meta");
        std::string big;
        for (int i = 0; i < 3000; ++i) big += std::to_string(i % 10);
        big += std::string(10000 - big.size(), 'z');
        testing::spill(folder / "big.txt", big);
        testing::spill(folder / "hidden.txt", "members only");
        testing::spill(folder / "page.html", "<!doctype html><title>page</title><p>page</p>");
        testing::spill(folder / "w.js", "self.addEventListener('fetch', () => {});");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        EXPECT_TRUE(rows);
        if (!rows) return nullptr;
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt);
        auto made = std::make_shared<door::LiveSpace>(address, "door", d->user_did(), folder, space::Space{},
                                                      std::make_shared<door::RowStore>(std::move(*rows)),
                                                      std::move(access), daemon::daemon_link(*d), std::nullopt);
        for (const char* file : {"big.txt", "page.html", "w.js"})
            EXPECT_TRUE(made->rows->lock()->put("owner:" + d->user_did(), std::string("publish/files/") + file, "open"));
        daemon::serve_live(*d, made);
        raised.push_back(address);
        return made;
    }
    // Starts the code folder's server half in Deno and seats its session
    // `id` at `seat`, as the session code does: the arbiter told of the
    // instance, the run with its manifest in the live space.
    void seat_tandem(const fs::path& code, const std::string& id, const std::string& seat) {
        arbiter::Settings settings;
        settings.env = [](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "TARNWICK1_DENO") return TARNWICK_DENO;
            if (std::string_view(name) == "TARNWICK1_ARBITER") return TARNWICK_ARBITER_SCRIPT;
            return std::nullopt;
        };
        settings.environment = {{"PATH", "/usr/bin:/bin"}, {"DENO_DIR", (temp() / "deno-dir").string()}};
        auto made = d->arbiter_slot().arbiter([&] { return settings; });
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE((*made)->start_frame(code, std::nullopt));
        (*made)->enter(k_space + "/" + id, code);

        live->space.write([&](space::Space& record) { record.seats = {{id, seat}}; });
        auto run = std::make_shared<door::FrameRun>();
        run->id = id;
        run->source = code.string();
        auto manifest = library::Manifest::load(code);
        ASSERT_TRUE(manifest) << manifest.error().message;
        run->parsed = std::make_shared<library::Manifest>(std::move(*manifest));
        run->manifest = std::make_shared<const door::SessionManifest>(door::session_manifest(*run->parsed, ""));
        run->arbiter = *made;
        live->runs.write([&](auto& runs) { runs.push_back(run); });
    }
    void TearDown() override {
        if (d) d->arbiter_slot().shutdown();
        if (server) {
            server->stop();
            EXPECT_TRUE(server->drained(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        }
        runtime.reset();
        if (d)
            for (const auto& address : raised) (void)daemon::unserve_live(*d, address);
    }
    std::string origin() const { return "v" + k_space + ".localhost:" + std::to_string(port); }
    std::string at() const { return "http://127.0.0.1:" + std::to_string(port); }
    // Status line and headers of an answer, lower-cased names.
    std::string head_of(const std::string& args) {
        return testing::shell_output("curl -s -o /dev/null -D - -H 'Host: " + origin() + "' " + args + " 2>&1");
    }
    std::string code_of(const std::string& args) {
        return testing::shell_output("curl -s -o /dev/null -w '%{http_code}' -H 'Host: " + origin() + "' " + args);
    }
    std::string ask(const std::string& args) { return testing::curl("-H 'Host: " + origin() + "' " + args); }

    std::shared_ptr<daemon::Daemon> d;
    std::unique_ptr<daemon::Runtime> runtime;
    std::shared_ptr<Site> site;
    std::shared_ptr<WebServer> server;
    std::shared_ptr<door::LiveSpace> live;
    fs::path folder;
    std::vector<std::string> raised;
    std::uint16_t port = 0;
};

bool has(const std::string& headers, const std::string& line) {
    return std::regex_search(headers, std::regex("\r\n" + line + "\r\n", std::regex::icase));
}

TEST_F(FrameOrigins, ReservedFiles) {
    EXPECT_EQ(ask(at() + "/.tarnwick/here"), "{\"runs\":true} 200");
    const std::string sw = ask(at() + "/.tarnwick/sw.js");
    EXPECT_TRUE(sw.starts_with("self.AT_DAEMON = true;\n")) << sw.substr(0, 80);
    EXPECT_TRUE(sw.ends_with(" 200"));
    const std::string sw_head = head_of(at() + "/.tarnwick/sw.js");
    EXPECT_TRUE(has(sw_head, "service-worker-allowed: /")) << sw_head;
    EXPECT_TRUE(has(sw_head, "cache-control: no-cache")) << sw_head;
    EXPECT_TRUE(has(sw_head, "cross-origin-embedder-policy: credentialless")) << sw_head;
    EXPECT_FALSE(has(sw_head, "content-security-policy: .*")) << "only the two pages carry the policy";

    for (const std::string page : {"404.html", "boot.html"}) {
        const std::string body = ask(at() + "/.tarnwick/" + page);
        const std::string root =
            "</title>\n<meta name=\"tarnwick-viewer-root\" content=\"http://127.0.0.1:" + std::to_string(port) + "/v/\">";
        EXPECT_NE(body.find(root), std::string::npos) << page;
        EXPECT_TRUE(body.ends_with(" 200")) << page;
        const std::string headers = head_of(at() + "/.tarnwick/" + page);
        EXPECT_TRUE(has(headers, "permissions-policy: camera=\\(\\), microphone=\\(\\), display-capture=\\(\\), "
                                 "fullscreen=\\(\\)"))
            << headers;
        EXPECT_TRUE(has(headers, "content-security-policy: default-src 'self';.*frame-ancestors 'self' "
                                 "http://127.0.0.1:" +
                                     std::to_string(port) + ".*"))
            << headers;
    }
    EXPECT_TRUE(ask(at() + "/.tarnwick/prefs/os-prefs.css").ends_with(" 200"));
    EXPECT_EQ(ask(at() + "/.tarnwick/prefs/other.css"), " 404");
    EXPECT_EQ(code_of(at() + "/.tarnwick/fonts/InterVariable.woff2"), "200");
    EXPECT_EQ(ask(at() + "/.tarnwick/hail.js"), "hail.js is not in this build yet 501");
    EXPECT_EQ(ask(at() + "/.tarnwick/tile.js"), bytes_of(testing::source_root() / "assets/web/tile.js") + " 200");
    EXPECT_EQ(ask(at() + "/.tarnwick/dialog.js"), "dialog.js is not in this build yet 501");
    EXPECT_TRUE(ask(at() + "/.tarnwick/boot.js").ends_with(" 200"));
    EXPECT_EQ(ask(at() + "/.tarnwick/nothing"), "not found 404");
    EXPECT_EQ(ask("-X POST " + at() + "/.tarnwick/here"), "method not allowed 405");
    EXPECT_EQ(ask("-H 'Service-Worker: script' " + at() + "/.tarnwick/boot.js"), std::string(k_no_worker) + " 403");
}

TEST_F(FrameOrigins, TheSpacesFilesThroughItsDoor) {
    const std::string big = ask(at() + "/files/big.txt");
    ASSERT_TRUE(big.ends_with(" 200")) << big.substr(0, 200);
    EXPECT_EQ(big.size(), 10000u + 4);
    const std::string headers = head_of(at() + "/files/big.txt");
    EXPECT_TRUE(has(headers, "content-length: 10000")) << headers;
    EXPECT_TRUE(has(headers, "accept-ranges: bytes")) << headers;
    EXPECT_TRUE(has(headers, "cross-origin-resource-policy: cross-origin")) << headers;
    EXPECT_TRUE(has(headers, "content-security-policy: default-src.*")) << headers;
    EXPECT_FALSE(has(headers, "transfer-encoding: chunked")) << headers;

    EXPECT_EQ(ask("-H 'Range: bytes=5-9' " + at() + "/files/big.txt"), "56789 206");
    EXPECT_EQ(ask("-H 'Range: bytes=-3' " + at() + "/files/big.txt"), "zzz 206");
    EXPECT_EQ(ask("-H 'Range: bytes=20000-' " + at() + "/files/big.txt"), " 416");
    EXPECT_TRUE(has(head_of("-H 'Range: bytes=20000-' " + at() + "/files/big.txt"), "content-range: bytes \\*/10000"));
    const std::string head = testing::shell_output("curl -s -I -H 'Host: " + origin() + "' " + at() + "/files/big.txt");
    EXPECT_TRUE(has(head, "content-length: 10000")) << head;
    // Two answers on one connection: the file's length let it go on.
    const std::string twice = testing::shell_output("curl -s -v -H 'Host: " + origin() + "' " + at() + "/files/big.txt " + at() +
                                           "/files/big.txt -o /dev/null -o /dev/null 2>&1");
    EXPECT_NE(twice.find("Re-using existing connection"), std::string::npos) << twice;

    EXPECT_EQ(ask(at() + "/files/hidden.txt"), "not found 404") << "no token: a visitor without a role";
    EXPECT_EQ(ask("-H 'X-Tarnwick-Session: not-a-session' " + at() + "/files/hidden.txt"), "not found 404")
        << "a token of no session makes no member";
    EXPECT_TRUE(ask(at() + "/nothing-here").ends_with(" 404"));
    EXPECT_EQ(ask("-X OPTIONS " + at() + "/files/big.txt"), "method not allowed 405");
    const fs::path body = temp() / "body";
    testing::spill(body, std::string(k_frame_body_most + 1, 'x'));
    EXPECT_EQ(ask("-X POST --data-binary @" + body.string() + " " + at() + "/api"), "body too large 413");
    EXPECT_TRUE(has(head_of("-X POST --data-binary @" + body.string() + " " + at() + "/api"),
                    "cross-origin-embedder-policy: credentialless"));
}

TEST_F(FrameOrigins, ChassisPathsForGetOnly) {
    EXPECT_TRUE(ask(at() + "/v/prefs/os-prefs.css").ends_with(" 200"));
    EXPECT_EQ(ask(at() + "/v/prefs/other.css"), "no such sheet 404");
    EXPECT_EQ(ask(at() + "/v/prefs/os-prefs.css?x"), "no such sheet 404");
    const std::string dyn = ask(at() + "/dyn/frame-prefs.css");
    EXPECT_TRUE(dyn.ends_with(" 200"));
    EXPECT_TRUE(has(head_of(at() + "/dyn/frame-prefs.css"), "content-type: text/css; charset=utf-8"));
    EXPECT_TRUE(ask(at() + "/lib/js/framelib.js").ends_with(" 200"));
    // With a query the exact path is the door's, which has no such page.
    EXPECT_TRUE(ask(at() + "/lib/js/framelib.js?v=1").ends_with(" 404"));
    EXPECT_EQ(code_of(at() + "/v/fonts/InterVariable.woff2"), "200");
    // Not GET: the same path goes to the door, which has no such file.
    EXPECT_TRUE(ask("-I " + at() + "/v/prefs/os-prefs.css").ends_with(" 404"));
}

// The framelib module: avatar.js, tile.js and the runtime as /v/ serves
// them, each on its own lines, then the 30 export lines, under the page's
// policy.
TEST_F(FrameOrigins, TheFramelibModulesText) {
    const auto source = [](const char* name) { return bytes_of(testing::source_root() / "assets/web" / name); };
    const std::string avatar = source("avatar.js");
    const std::string tile = source("tile.js");
    const std::string runtime = bytes_of(fs::path(TARNWICK_BINARY_DIR) / "generated/assets/framelib.js");
    ASSERT_FALSE(avatar.empty());
    ASSERT_FALSE(runtime.empty());
    const std::string text = testing::curl("-H 'Host: " + origin() + "' " + at() + "/lib/js/framelib.js");
    ASSERT_TRUE(text.ends_with(" 200")) << text.substr(0, 200);
    const std::string module = text.substr(0, text.size() - 4);
    EXPECT_TRUE(module.starts_with(avatar + "\n" + tile + "\n" + runtime)) << "the three sources, in order";
    const std::vector<std::string> names = {
        "h", "Component", "Fragment", "render", "hydrate", "cloneElement", "createContext", "createElement",
        "createRef", "toChildArray", "isValidElement", "useState", "useEffect", "useLayoutEffect", "useReducer",
        "useRef", "useMemo", "useCallback", "useContext", "useDebugValue", "useErrorBoundary", "useId",
        "useImperativeHandle", "html", "frame", "useFramePush", "Editable", "Overlay", "Modal", "applyChannel"};
    std::string tail = "const __f = window.framelib;\n";
    for (const auto& name : names) tail += "export const " + name + " = __f." + name + ";\n";
    EXPECT_TRUE(module.ends_with(tail)) << module.substr(module.size() - std::min<std::size_t>(module.size(), 400));
    ASSERT_TRUE(runtime.ends_with('\n')) << "the bundle ends its last line";
    EXPECT_EQ(module.size(), avatar.size() + tile.size() + runtime.size() + 2 + tail.size()) << "nothing else in it";
    const std::string headers = head_of(at() + "/lib/js/framelib.js");
    EXPECT_TRUE(has(headers, "content-type: text/javascript; charset=utf-8")) << headers;
    EXPECT_TRUE(has(headers, "cache-control: no-cache")) << headers;
    EXPECT_TRUE(has(headers, "permissions-policy: camera=\\(\\), microphone=\\(\\), display-capture=\\(\\), "
                             "fullscreen=\\(\\)"))
        << headers;
    EXPECT_TRUE(has(headers, "content-security-policy: default-src 'self';.*")) << headers;
}

TEST_F(FrameOrigins, NothingOfAFrameOriginReachesTheRouter) {
    EXPECT_EQ(ask(at() + "/healthz"), "a space serves /files/… and /frames/<id>/… 404") << "the door answers";
    EXPECT_EQ(testing::curl("-H 'Host: localhost:" + std::to_string(port) + "' " + at() + "/healthz"), "ok 200");
    EXPECT_EQ(testing::curl("-H 'Host: v" + k_seat + ".localhost' " + at() + "/healthz"),
              std::string(k_no_space) + " 404");
    EXPECT_EQ(testing::curl("-H 'Host: v" + k_seat + ".localhost' " + at() + "/.tarnwick/here"), "{\"runs\":false} 200");
    EXPECT_EQ(testing::curl("-H 'Host: evil.example' " + at() + "/healthz"), std::string(k_not_served) + " 421");
    EXPECT_EQ(testing::curl("-H 'Host:' " + at() + "/healthz"), "ok 200");
    EXPECT_EQ(testing::curl("-H 'Host: " + k_space + ".localhost:1' -H 'Sec-Fetch-Dest: document' " + at() + "/a?b=1"),
              " 307");
}

// Seats: a session's origin is its seat's address. The session that draws
// the space is handed the space's media features; another is not; a seat
// whose session does not run is refused.
TEST_F(FrameOrigins, SeatsAndTheFeaturesTheDrawingSessionIsHanded) {
    const std::string drawing = "uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8ejkmcpqxot1";
    const std::string other = "qxot1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8ejkmcp";
    const std::string idle = "mcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8ejk";
    live->space.write([&](space::Space& record) {
        record.seats = {{"s1", drawing}, {"s2", other}, {"s3", idle}};
        record.media = {"camera", "microphone"};
    });
    for (const char* id : {"s1", "s2"}) {
        auto run = std::make_shared<door::FrameRun>();
        run->id = id;
        live->runs.write([&](auto& runs) { runs.push_back(run); });
        if (std::string_view(id) == "s1") live->drawer.set(run);
    }
    const auto policy_at = [&](const std::string& seat) {
        const std::string seen = testing::shell_output("curl -s -o /dev/null -D - -H 'Host: v" + seat + ".localhost:" +
                                                       std::to_string(port) + "' " + at() + "/x");
        std::smatch m;
        return std::regex_search(seen, m, std::regex("permissions-policy: ([^\r]*)\r", std::regex::icase))
                   ? m[1].str()
                   : seen;
    };
    EXPECT_EQ(policy_at(drawing), "camera=*, microphone=*, display-capture=(), fullscreen=()");
    EXPECT_EQ(policy_at(other), "camera=(), microphone=(), display-capture=(), fullscreen=()");
    const auto on = [&](const std::string& seat, const std::string& path) {
        return testing::curl("-H 'Host: v" + seat + ".localhost:" + std::to_string(port) + "' " + at() + path);
    };
    EXPECT_EQ(on(idle, "/x"), std::string(k_not_running) + " 404");
    EXPECT_EQ(on(idle, "/.tarnwick/here"), "{\"runs\":false} 200");
    EXPECT_EQ(on(drawing, "/.tarnwick/here"), "{\"runs\":true} 200");
}

// A tandem session at its seat: its pages and its API are answered by its
// server half in Deno, through the door's frame verb.
TEST_F(FrameOrigins, ATandemSessionsServerHalfAnswersItsOrigin) {
    const fs::path code = temp() / "tandem";
    testing::spill(code / "frame.json", R"({"name":"tandem","frame_type":"tandem"})");
    testing::spill(code / "frame.ts", R"(export default {
  async fetch(request) {
    const url = new URL(request.url);
    if (url.pathname === "/api") {
      const body = await request.json();
      return new Response(JSON.stringify({ doubled: body.n * 2, method: request.method }),
                          { headers: { "content-type": "application/json" } });
    }
    return new Response("<title>tandem</title>page " + url.pathname, { headers: { "content-type": "text/html" } });
  },
};
)");
    const std::string seat = "t1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8ejkmcpqxo";
    ASSERT_NO_FATAL_FAILURE(seat_tandem(code, "t1", seat));

    const std::string host = "-H 'Host: v" + seat + ".localhost:" + std::to_string(port) + "' ";
    EXPECT_EQ(testing::curl(host + at() + "/notes?x=1"), "<title>tandem</title>page /notes 200");
    EXPECT_EQ(testing::curl(host + "-X POST -H 'Content-Type: application/json' --data '{\"n\":21}' " + at() + "/api"),
              "{\"doubled\":42,\"method\":\"POST\"} 200");
    EXPECT_EQ(testing::curl(host + at() + "/.tarnwick/here"), "{\"runs\":true} 200");
    const std::string seen = testing::shell_output("curl -s -o /dev/null -D - " + host + at() + "/");
    EXPECT_TRUE(has(seen, "content-type: text/html")) << seen;
    EXPECT_TRUE(has(seen, "cross-origin-embedder-policy: credentialless")) << seen;
}

// A tandem session's page at its seat's origin, served by its server
// half: it imports ./lib/js/framelib.js, draws with html, and its frame
// calls reach the harness parent (the viewer's stand-in) as messages whose
// answers come back; a forged answer from another window is ignored.
// Sandboxed, a page gets chassis.js's answers, which equal the daemon's at
// the seat for a table of paths. Marks and faces are the same in both
// realms for a table of ids, and a name's markup stays text.
TEST_F(FrameOrigins, FramelibInChromium) {
    if (const auto missing = testing::browser_missing()) GTEST_SKIP() << *missing;
    const fs::path code = temp() / "seated";
    testing::spill(code / "frame.json", R"({"name":"seated","frame_type":"tandem",)"
                                        R"("permissions_frontend":["camera"],"permissions_media":["https://media.example"]})");
    const std::string page = R"PAGE(<!doctype html><meta charset="utf-8"><title>seated</title>
<link rel="stylesheet" href="/dyn/frame-prefs.css">
<div id="app"></div><div id="parts" style="padding:0 12px 8px"></div><div id="tiles" style="display:flex;gap:12px;padding:0 12px;align-items:flex-start"></div>
<script type="module">
import { html, render, frame, useState, useEffect, useFramePush, applyChannel, Editable, Modal, tileElement, faceUrl, faceFor } from './lib/js/framelib.js';
import { markOf } from './v/mark.js';
const out = {};
window.results = out;
window.marksHere = (ids) => ids.map((id) => ({ mark: markOf(id), face: faceFor(id, '') }));
const until = (test) => new Promise((resolve) => {
  const look = () => (test() ? resolve() : requestAnimationFrame(look));
  look();
});
try {
  await frame.ready;
  out.id = frame.id;
  out.me = { ...frame.me };
  await frame.kv.put('greeting', { hello: 'world' });
  out.got = await frame.kv.get('greeting');
  const answer = await frame.fetch('/api', { method: 'post', body: '{"n":21}' });
  out.fetched = { ok: answer.ok, status: answer.status, json: await answer.json() };
  try { await frame.owner('SPACES'); out.owner = 'allowed'; } catch (e) { out.owner = e.message; }
  const notes = frame.table('notes');
  const seen = [];
  const stop = notes.watch((rows) => seen.push(rows.length));
  await notes.upsert({ id: 'a', text: 'one' });
  await notes.upsert({ id: 'b', text: 'two' });
  out.all = await notes.all();
  await until(() => seen.length >= 2);
  stop();
  out.watched = seen;
  out.applied = applyChannel(applyChannel(out.all, { put: { id: 'a', text: 'uno' } }), { del: 'b' });
  function App() {
    const [pushes, setPushes] = useState([]);
    useFramePush((data) => setPushes((p) => [...p, data.changed]));
    // Effects run in order: once this one has, the push listener stands.
    useEffect(() => { window.listening = true; }, []);
    return html`<main style="padding:4px 12px"><h1 id="who" style="font-size:18px">${frame.me.name}</h1>
      <p id="pushes">${pushes.join(',')}</p></main>`;
  }
  render(html`<${App} />`, document.getElementById('app'));
  await until(() => window.listening);
  await frame.call('push-me');
  await until(() => document.getElementById('pushes').textContent === 'notes');
  out.who = document.getElementById('who').textContent;
  // The components: a modal that Escape closes, then text edited in place.
  let saved = [];
  let closed = 0;
  function Parts() {
    const [open, setOpen] = useState(true);
    return html`<div><${Modal} open=${open} title="Asked" onClose=${() => { closed++; setOpen(false); }}><p>inside</p><//>
      <${Editable} value="first" label="title" onSave=${(v) => saved.push(v)} /></div>`;
  }
  const parts = document.getElementById('parts');
  render(html`<${Parts} />`, parts);
  out.modal = parts.querySelector('[role=dialog] h2').textContent;
  // Preact runs effects after the next frame: its listener stands then.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
  await until(() => !parts.querySelector('[role=dialog]'));
  const edit = async (text, key) => {
    parts.querySelector('.tarnwick-editable').click();
    await until(() => parts.querySelector('input.tarnwick-editable-field'));
    const input = parts.querySelector('input.tarnwick-editable-field');
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((r) => setTimeout(r));
    input.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    await until(() => !parts.querySelector('input.tarnwick-editable-field'));
  };
  await edit('second', 'Enter');
  await edit('third', 'Escape');
  await edit('first', 'Enter');
  out.parts = { closed, saved, shown: parts.querySelector('.tarnwick-editable').textContent };
  out.appImages = document.querySelectorAll('#app img').length;
  const tiles = document.getElementById('tiles');
  tiles.append(tileElement(document, { kind: 'space', name: frame.space.name, about: 'A space, its face drawn from its address',
                                       picture: faceUrl(frame.space.address, 'Hedge Row'), mark: markOf(frame.me.did).text }));
  tiles.append(tileElement(document, { kind: 'frame', name: 'Poll', about: 'Ask a question. Everyone with the link votes.',
                                       icon: 'chart-bar', color: '#b45309' }));
  const face = new Image();
  face.src = faceUrl(frame.me.did, 'Ann Lee', 96);
  tiles.append(face);
  await until(() => [...document.images].every((i) => i.complete));
  out.tileName = tiles.querySelector('.tarnwick-tile-name').textContent;
  out.markup = document.querySelectorAll('b, [onerror]').length;
  out.ran = window.__ran === 1;
  // A second copy of the runtime changes nothing.
  const again = await (await fetch('./lib/js/framelib.js')).text();
  const second = await import(URL.createObjectURL(new Blob([again], { type: 'text/javascript' })));
  out.loadedOnce = second.frame === frame && window.framelib.frame === frame && window.tarnwick === frame;
  out.done = true;
} catch (e) {
  out.failed = String(e.stack || e);
}
</script>)PAGE";
    testing::spill(code / "frame.ts", "const PAGE = " + json(page).dump() + R"(;
export default {
  async fetch(request) {
    return new Response(PAGE, { headers: { "content-type": "text/html; charset=utf-8" } });
  },
};
)");
    // A person's own sheet: both sides must serve it in place of the program's.
    testing::spill(d->dir() / "prefs" / "frame-prefs.css", ":root { --accent: #7c3aed; }\n");
    const std::string seat = "t1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8ejkmcpqxo";
    ASSERT_NO_FATAL_FAILURE(seat_tandem(code, "t1", seat));
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);

    const auto run = testing::run_browser(testing::source_root() / "tests/web/browser/framelib_page.cjs",
                                          {std::to_string(port), seat, shots.string()});
    if (run.skip) GTEST_SKIP() << *run.skip;
    const json& r = run.result;
    ASSERT_TRUE(r.is_object()) << run.output;
    ASSERT_FALSE(r.contains("failed")) << run.output;
    const json& seated = r["seated"];
    ASSERT_FALSE(seated.contains("failed")) << seated.dump();
    const std::string hostile = "<b>Ann</b> <img src=x onerror=\"window.__ran=1\">";
    EXPECT_EQ(seated["id"], "t1");
    EXPECT_EQ(seated["me"]["role"], "collaborator");
    EXPECT_EQ(seated["got"], json({{"hello", "world"}})) << "the harness's answer, not the forged one";
    EXPECT_EQ(seated["fetched"], json({{"ok", true}, {"status", 200},
                                       {"json", {{"path", "/api"}, {"method", "POST"}, {"body", "{\"n\":21}"}}}}));
    EXPECT_EQ(seated["owner"], "this frame does not hold the owner tier") << "a refusal's sentence reaches the page";
    EXPECT_EQ(seated["all"].size(), 2u);
    EXPECT_EQ(seated["watched"], json::array({1, 2})) << "each upsert's news reached the watch";
    EXPECT_EQ(seated["applied"], json::array({{{"id", "a"}, {"text", "uno"}}}));
    EXPECT_EQ(seated["who"], hostile) << "a name is drawn as text";
    EXPECT_EQ(seated["appImages"], 0);
    EXPECT_EQ(seated["modal"], "Asked");
    EXPECT_EQ(seated["parts"], json({{"closed", 1}, {"saved", {"second"}}, {"shown", "first"}}))
        << "Escape closes the modal once and puts an edit back; an unchanged value is not saved";
    EXPECT_EQ(seated["tileName"], hostile);
    EXPECT_EQ(seated["markup"], 0) << "no element made of a name";
    EXPECT_EQ(seated["ran"], false);
    EXPECT_EQ(seated["loadedOnce"], true);
    std::vector<std::string> ops;
    for (const auto& m : r["log"]) {
        ops.push_back(m["op"]);
        EXPECT_EQ(m["origin"], "http://v" + seat + ".localhost:" + std::to_string(port)) << "from the seat's origin";
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"hello", "kv.put", "kv.get", "fetch", "owner", "table.watch",
                                             "table.upsert", "table.upsert", "table.all", "unwatch", "push-me"}));

    const json& boxed = r["sandboxed"];
    EXPECT_EQ(boxed["said"], "in the box") << boxed.dump();
    EXPECT_EQ(boxed["sameFrame"], true);
    EXPECT_EQ(boxed["origin"], "null") << "the sandbox has no origin of its own";
    EXPECT_GE(boxed["exports"].get<int>(), 30);

    // The same marks and faces in the seat's realm and the web client's.
    ASSERT_EQ(r["seatMarks"].size(), r["viewerMarks"].size());
    std::set<std::string> emoji;
    std::set<std::string> faces;
    for (std::size_t i = 0; i < r["seatMarks"].size(); ++i) {
        EXPECT_EQ(r["seatMarks"][i], r["viewerMarks"][i]) << i;
        emoji.insert(r["viewerMarks"][i]["mark"]["emoji"].get<std::string>());
        faces.insert(r["viewerMarks"][i]["face"].get<std::string>());
    }
    // Marks are compared across devices and builds: these must never move.
    EXPECT_EQ(r["viewerMarks"][0]["mark"]["text"], "\U0001F438 ot1u");
    EXPECT_EQ(r["viewerMarks"][3]["mark"]["text"], "\U0001F428 2doK");
    EXPECT_EQ(r["viewerMarks"][5]["mark"]["text"], "\u26A1 a");
    EXPECT_GE(emoji.size(), 4u) << "ids spread over the table";
    EXPECT_EQ(faces.size(), r["viewerMarks"].size()) << "every id its own face";
    const std::string face = r["hostileFace"];
    EXPECT_EQ(face.find("<b>"), std::string::npos) << face;
    EXPECT_EQ(face.find("<img"), std::string::npos) << face;

    // Sandboxed chassis against the daemon's answers at the seat.
    struct Want {
        std::string path;
        int status;
        bool policy;
    };
    const std::vector<Want> wants = {
        {"/lib/js/framelib.js", 200, true},   {"/v/tile.js", 200, true},      {"/v/avatar.js", 200, true},
        {"/v/mark.js", 200, true},            {"/v/dialog.js", 501, true},    {"/dyn/frame-prefs.css", 200, true},
        {"/v/prefs/os-prefs.css", 200, true}, {"/v/prefs/frame-prefs.css", 200, true},
        {"/v/prefs/nope.css", 404, false},    {"/v/prefs/os-prefs.css?x", 404, false},
        {"/v/fonts/InterVariable.woff2", 200, true}, {"/v/fonts/nope.woff2", 404, true},
        {"/v/h/unzip.js", 501, true},
    };
    ASSERT_EQ(r["paths"].size(), wants.size()) << run.output;
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const json& row = r["paths"][i];
        const Want& want = wants[i];
        EXPECT_EQ(row["path"], want.path);
        EXPECT_EQ(row["daemon"]["status"], want.status) << want.path;
        EXPECT_EQ(row["chassis"], row["daemon"]) << want.path;
        EXPECT_EQ(row["daemon"]["headers"].contains("permissions-policy"), want.policy) << want.path;
    }
    const json& framelib = r["paths"][0]["daemon"]["headers"];
    EXPECT_EQ(framelib["permissions-policy"], "camera=*, microphone=(), display-capture=(), fullscreen=()");
    EXPECT_NE(framelib["content-security-policy"].get<std::string>().find(
                  "media-src 'self' data: blob: https://media.example;"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(shots / "frame_tile_and_face.png"));
}

// Real Chromium, every *.localhost name mapped to 127.0.0.1.
TEST_F(FrameOrigins, ChromiumKeepsOriginsApart) {
    if (const auto missing = testing::browser_missing()) GTEST_SKIP() << *missing;
    const std::string other = "ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8";
    ASSERT_TRUE(raise(other));
    // A session of the space's owner, as the door would have made it at a
    // sign-in: the members' file is the proof that the token reached it.
    const std::string owner = "did:dht:" + other;
    live->access->owners.set({owner});
    const std::string token = live->access->new_device_session(owner, owner, std::nullopt);
    ASSERT_EQ(ask("-H 'X-Tarnwick-Session: " + token + "' " + at() + "/files/hidden.txt"), "members only 200");
    const auto run = testing::run_browser(testing::source_root() / "tests/web/browser/origins_page.cjs",
                                          {std::to_string(port), k_space, other, token});
    if (run.skip) GTEST_SKIP() << *run.skip;
    const json& r = run.result;
    ASSERT_FALSE(r.contains("failed")) << run.output;
    EXPECT_EQ(r["aOrigin"], "http://v" + k_space + ".localhost:" + std::to_string(port)) << run.output;
    EXPECT_TRUE(r["bSees"].is_null()) << "another origin's storage is not this one's: " << run.output;
    EXPECT_EQ(r["aSees"], "first");
    EXPECT_EQ(r["owner"]["fetched"], false) << run.output;
    EXPECT_EQ(r["owner"]["violated"], "connect-src") << run.output;
    EXPECT_EQ(r["worker"]["script"], "http://v" + k_space + ".localhost:" + std::to_string(port) + "/.tarnwick/sw.js");
    EXPECT_EQ(r["worker"]["scope"], "http://v" + k_space + ".localhost:" + std::to_string(port) + "/");
    EXPECT_NE(r["elsewhere"].get<std::string>().find("(403)"), std::string::npos)
        << "a script of the space's own is no worker: " << run.output;
    EXPECT_EQ(r["controlled"], true) << run.output;
    EXPECT_EQ(r["unseated"], "404 not found") << "no session handed, no token sent: " << run.output;
    EXPECT_EQ(r["navigated"], "members only") << "the navigation carried the token: " << run.output;
    EXPECT_EQ(r["seated"], "200 members only") << "a script's fetch carried the token: " << run.output;
}

}  // namespace
}  // namespace tarnwick::web::origins
