// Frame origins on the loopback listener: host routing as a table over
// hosts, peers, methods, paths and headers (with a matcher that stands for
// the live map); then the real listener in this process with a live space
// whose address is a frame origin, asked with curl under `Host` headers:
// the reserved files, the chassis paths, the space's files through its
// door with ranges and HEAD, bodies over the limit, and the isolation
// headers on every answer of a frame origin. The frame runtime's tests
// are in framelib_test.cpp, on the same fixture.

#include "frame_origins_fixture.hpp"

namespace tarnwick::web::origins::frame_origins_test {
namespace {

// Which step host routing took, and the answer when it gave one.
struct Seen {
    // Only the "answer" step fills the other fields; for the rest they keep their defaults, so a
    // row that expects a step also expects no answer.
    std::string step;  // "answer", "router", "worker:<name>:<runs>", "frame:<kind>"
    int status = 0;
    std::string body;
    std::string location;
    bool isolated = false;
};

// Expected value for a step that hands the request on, with no answer of its own.
Seen went(std::string step) { return Seen{std::move(step), 0, "", "", false}; }

// Runs one request through `host_route` with a fixed matcher and flattens the variant it returns
// into a `Seen`, so that the table can compare plain fields.
Seen routed(const Request& request, FrameMatch::Kind kind, bool runs) {
    const OwnHosts own = OwnHosts::loopback(8080, "192.168.1.5");
    // The host's label is ignored: whatever is asked gets the row's kind. A row thus sets what the
    // live map would say independently of its host.
    const Matcher match = [&](std::string_view) {
        FrameMatch m;
        m.kind = kind;
        // Only a seat belongs to a session; for the other kinds the field stays empty.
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
        // Both headers must be there with their exact values. A missing header compares unequal,
        // so an answer with one of the two counts as not isolated.
        seen.isolated = header(answer->headers, "cross-origin-embedder-policy") == "credentialless" &&
                        header(answer->headers, "cross-origin-resource-policy") == "cross-origin";
    } else if (std::holds_alternative<ToRouter>(step)) {
        seen.step = "router";
    } else if (auto* worker = std::get_if<ToWorker>(&step)) {
        // The name has lost its `/.tarnwick/` prefix and its query: `/.tarnwick/here?x=1` gives
        // "worker:here:-" when nothing runs.
        seen.step = "worker:" + worker->name + ":" + (worker->runs ? "runs" : "-");
    } else {
        // The last alternative is taken without a test. `std::get` throws if the step is of
        // another kind, so a new alternative in the variant shows up as a failed test.
        const auto& m = std::get<ToFrame>(step).match;
        seen.step = m.kind == FrameMatch::Kind::space ? "frame:space" : "frame:seat";
    }
    return seen;
}

// Each row names a request, what the matcher says, and the one step that must follow. The rows
// also fix which check wins when several could apply.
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
        // What the matcher reports for the row. For hosts that are no frame origin it has no
        // influence on the step.
        K kind;
        bool runs;
        Seen want;
    };
    // Marks a request as a document navigation, which both redirects require.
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
    // A fresh request for each row, so no header or peer of an earlier row leaks into the next.
    for (const auto& c : cases) {
        Request r;
        r.method = c.method;
        r.target = c.target;
        r.headers = c.headers;
        // The row with an empty host sends no `Host` header at all, which is read as a loopback
        // name and goes to the router.
        if (!c.host.empty()) r.headers.emplace_back("Host", c.host);
        r.peer = c.peer;
        const Seen seen = routed(r, c.kind, c.runs);
        // Method, host, target and peer don't tell apart the rows that differ only in their
        // headers or match.
        const std::string what = c.method + " " + c.host + c.target + " from " + c.peer;
        EXPECT_EQ(seen.step, c.want.step) << what;
        EXPECT_EQ(seen.status, c.want.status) << what;
        EXPECT_EQ(seen.body, c.want.body) << what;
        EXPECT_EQ(seen.location, c.want.location) << what;
        // Compared for handed-on requests too, where it must be false: isolation is added to
        // answers, and there is none yet.
        EXPECT_EQ(seen.isolated, c.want.isolated) << what;
    }
}

TEST(HostRoute, UnreadableHostAndNoPeer) {
    Request r;
    r.method = "GET";
    r.target = "/";
    // The name would be a frame origin but for the last byte, which makes the whole value
    // unreadable. The matcher still says that a space runs here, so "router" shows that the
    // matcher didn't decide.
    r.headers = {{"Host", "v" + k_space + ".localhost\x80"}};
    r.peer = "127.0.0.1";
    EXPECT_EQ(routed(r, FrameMatch::Kind::space, true).step, "router") << "an unreadable host counts as empty";
    // With no peer known, the request isn't taken for a local one.
    r.peer.reset();
    // The same host went to the router a moment ago, so the missing peer is what turns it into a
    // 500.
    const Seen none = routed(r, FrameMatch::Kind::space, true);
    EXPECT_EQ(none.step, "answer");
    EXPECT_EQ(none.status, 500);
}

// `file_response` is called directly on a small file, for the exact header list and the bytes of
// the stream, without a listener in between.
TEST(FileResponse, HeadersInOrderAndBrokenRanges) {
    testing::TempFolder temp;
    const fs::path path = temp.path() / "f.bin";
    testing::spill(path, "0123456789");
    // The download name holds a quote and a line break. Either could end the header's value early,
    // so they are dropped and `abc.bin` remains. The last member is the length, which the ranges
    // are worked out from.
    door::Reply::File file{path, "application/octet-stream", std::string("a\"b\r\nc.bin"), 10};
    // Joins the headers in the order they were added, so a comparison fixes their order and also
    // that there are no others.
    const auto names = [](const Response& r) {
        std::string all;
        for (const auto& [name, value] : r.headers) all += name + "=" + value + ";";
        return all;
    };
    // Anything but a string ends the loop. A stream that stops early therefore shows only as a
    // shorter text in the comparison.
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
    // Three bytes from the end of ten: 10 - 3 = 7, so bytes 7 to 9, which are the digits "789".
    Response part = file_response(file, false, std::string_view("bytes=-3"));
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(header(part.headers, "content-range"), "bytes 7-9/10");
    EXPECT_EQ(header(part.headers, "content-length"), "3");
    EXPECT_EQ(drain(part), "789");
    // The range counts for HEAD too. The length is 4 - 2 + 1 = 3, told by the answer although no
    // stream is attached.
    Response head = file_response(file, true, std::string_view("bytes=2-4"));
    EXPECT_EQ(head.status, 206);
    EXPECT_FALSE(head.streamed) << "HEAD opens no file";
    EXPECT_EQ(head.length, 3u);
    // A range past the end, a list, a malformed one and a foreign unit are all answered alike.
    // None of them falls back to the whole file.
    for (const std::string_view broken : {"bytes=10-", "bytes=0-1,2-3", "bytes=x", "items=0-1"}) {
        Response none = file_response(file, false, broken);
        EXPECT_EQ(none.status, 416) << broken;
        // The file's length is the only thing told, with no type and no `accept-ranges`.
        EXPECT_EQ(names(none), "content-range=bytes */10;") << broken;
    }
    // The reply promises four bytes of a file that isn't there. The file is opened before the
    // status is settled, so the answer can still be a 404.
    door::Reply::File gone{temp.path() / "gone", "text/plain", std::nullopt, 4};
    const Response missing = file_response(gone, false, std::nullopt);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found");
}

// What the door replies is turned into a response: the status is checked, the type is checked, and
// the policy is added.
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
    // A status from 200 to 599 is kept, with 199 and 600 as the nearest refused ones. Those become
    // 500 but keep their body. A type that can't stand in a header, because of a line break or a
    // byte above ASCII, gives 500 and loses the body as well.
    const std::vector<Case> cases = {
        {200, "text/html", 200, "b"},   {599, "text/plain", 599, "b"},     {404, "text/plain", 404, "b"},
        {100, "text/plain", 500, "b"},  {199, "text/plain", 500, "b"},     {600, "text/plain", 500, "b"},
        {200, "a\r\nb: c", 500, ""},    {200, "caf\xc3\xa9", 500, ""},
    };
    for (const auto& c : cases) {
        const Response r = reply_answer(door::Reply::bytes(c.status, c.type, "b"), get, policy);
        EXPECT_EQ(r.status, c.want) << c.status << " " << c.type;
        // The message names only the status, so for the two bad types it reads 200, the status the
        // door gave.
        EXPECT_EQ(r.body, c.body) << c.status;
        EXPECT_TRUE(header(r.headers, "content-security-policy").has_value()) << "the policy on every door answer";
    }
    // The door is asked with GET even for a HEAD request, so its reply has a body, which is
    // dropped here.
    Request head = get;
    head.method = "HEAD";
    EXPECT_EQ(reply_answer(door::Reply::bytes(200, "text/plain", "body"), head, policy).body, "");
    // A watch can't be built without a subscription. The feed exists only for that, and nothing is
    // published on it.
    Broadcast<store::Op> feed{1};
    door::Reply watch{door::Reply::Watch{{}, "", "", std::nullopt, nullptr, feed.subscribe()}};
    const Response w = reply_answer(std::move(watch), get, policy);
    // Watches are answered 501 with a fixed text, and this answer leaves without the policy that
    // byte replies carry.
    EXPECT_EQ(w.status, 501);
    EXPECT_EQ(w.body, k_watch_later);
    EXPECT_FALSE(header(w.headers, "content-security-policy").has_value());
}

// The files under `/.tarnwick/` come from the daemon, not from the space, and are asked here
// through the real listener.
TEST_F(FrameOrigins, ReservedFiles) {
    // The curl helper puts a blank and the status after the body, so one comparison covers both.
    // An answer without a body is just the blank and the number.
    EXPECT_EQ(ask(at() + "/.tarnwick/here"), "{\"runs\":true} 200");
    const std::string sw = ask(at() + "/.tarnwick/sw.js");
    // The served script has this line put in front of it. It must come first so that the flag is
    // set before the rest of the script runs.
    EXPECT_TRUE(sw.starts_with("self.AT_DAEMON = true;\n")) << sw.substr(0, 80);
    EXPECT_TRUE(sw.ends_with(" 200"));
    const std::string sw_head = head_of(at() + "/.tarnwick/sw.js");
    // By default a worker's scope can't reach above its script's folder, here `/.tarnwick/`. This
    // header widens it to "/", without which the worker couldn't control the space's own pages.
    EXPECT_TRUE(has(sw_head, "service-worker-allowed: /")) << sw_head;
    EXPECT_TRUE(has(sw_head, "cache-control: no-cache")) << sw_head;
    EXPECT_TRUE(has(sw_head, "cross-origin-embedder-policy: credentialless")) << sw_head;
    // `has` matches a whole header line, so the pattern needs `.*` to cover any value.
    EXPECT_FALSE(has(sw_head, "content-security-policy: .*")) << "only the two pages carry the policy";

    for (const std::string page : {"404.html", "boot.html"}) {
        const std::string body = ask(at() + "/.tarnwick/" + page);
        // The port was picked by the system at `bind`, so the expected tag is built from it. The
        // closing title in front fixes the place where the tag is put in.
        const std::string root =
            "</title>\n<meta name=\"tarnwick-viewer-root\" content=\"http://127.0.0.1:" + std::to_string(port) + "/v/\">";
        EXPECT_NE(body.find(root), std::string::npos) << page;
        EXPECT_TRUE(body.ends_with(" 200")) << page;
        const std::string headers = head_of(at() + "/.tarnwick/" + page);
        // The brackets are escaped because `has` reads the line as a regular expression; bare ones
        // would be empty groups and match nothing of the text.
        EXPECT_TRUE(has(headers, "permissions-policy: camera=\\(\\), microphone=\\(\\), display-capture=\\(\\), "
                                 "fullscreen=\\(\\)"))
            << headers;
        EXPECT_TRUE(has(headers, "content-security-policy: default-src 'self';.*frame-ancestors 'self' "
                                 "http://127.0.0.1:" +
                                     std::to_string(port) + ".*"))
            << headers;
    }
    EXPECT_TRUE(ask(at() + "/.tarnwick/prefs/os-prefs.css").ends_with(" 200"));
    // An unknown sheet is refused with an empty body here. The chassis path `/v/prefs/` names the
    // reason instead.
    EXPECT_EQ(ask(at() + "/.tarnwick/prefs/other.css"), " 404");
    EXPECT_EQ(code_of(at() + "/.tarnwick/fonts/InterVariable.woff2"), "200");
    EXPECT_TRUE(ask(at() + "/.tarnwick/hail.js").ends_with(" 200"));
    // Compared with the file in the source tree, so the script must arrive whole and with nothing
    // added, unlike `sw.js`.
    EXPECT_EQ(ask(at() + "/.tarnwick/tile.js"), testing::slurp(testing::source_root() / "assets/web/tile.js") + " 200");
    EXPECT_TRUE(ask(at() + "/.tarnwick/dialog.js") == testing::slurp(testing::source_root() / "assets/web/dialog.js") + " 200")
        << "the shared dialogs, as /v/ serves them";
    // The name is reserved and answered with 501, apart from the 404 for an unknown one.
    EXPECT_EQ(ask(at() + "/.tarnwick/live.js"), "live.js is not in this build yet 501");
    EXPECT_TRUE(ask(at() + "/.tarnwick/boot.js").ends_with(" 200"));
    EXPECT_TRUE(ask(at() + "/.tarnwick/door.js") == testing::slurp(testing::source_root() / "assets/web/door.js") + " 200")
        << "a worker file, as /v/ serves it";
    EXPECT_TRUE(ask(at() + "/.tarnwick/ops.js") == testing::slurp(testing::source_root() / "assets/web/ops.js") + " 200")
        << "a worker file, as /v/ serves it";
    EXPECT_EQ(ask(at() + "/.tarnwick/nothing"), "not found 404");
    // A write without `Origin` or fetch metadata isn't cross-site, so it passes host routing and
    // is refused by the method alone.
    EXPECT_EQ(ask("-X POST " + at() + "/.tarnwick/here"), "method not allowed 405");
    // The refusal comes from host routing, before the file is looked up; the same path without the
    // header was served above.
    EXPECT_EQ(ask("-H 'Service-Worker: script' " + at() + "/.tarnwick/boot.js"), std::string(k_no_worker) + " 403");
}

TEST_F(FrameOrigins, TheSpacesFilesThroughItsDoor) {
    const std::string big = ask(at() + "/files/big.txt");
    ASSERT_TRUE(big.ends_with(" 200")) << big.substr(0, 200);
    // 10000 bytes of file and the four characters of " 200".
    EXPECT_EQ(big.size(), 10000u + 4);
    const std::string headers = head_of(at() + "/files/big.txt");
    EXPECT_TRUE(has(headers, "content-length: 10000")) << headers;
    EXPECT_TRUE(has(headers, "accept-ranges: bytes")) << headers;
    EXPECT_TRUE(has(headers, "cross-origin-resource-policy: cross-origin")) << headers;
    EXPECT_TRUE(has(headers, "content-security-policy: default-src.*")) << headers;
    // A chunked answer would mean that the length wasn't known in advance.
    EXPECT_FALSE(has(headers, "transfer-encoding: chunked")) << headers;

    // The file starts with the digits 0 to 9 over and over for 3000 bytes, so bytes 5 to 9 read
    // "56789". The rest is 'z', which is what the suffix range below finds.
    EXPECT_EQ(ask("-H 'Range: bytes=5-9' " + at() + "/files/big.txt"), "56789 206");
    EXPECT_EQ(ask("-H 'Range: bytes=-3' " + at() + "/files/big.txt"), "zzz 206");
    EXPECT_EQ(ask("-H 'Range: bytes=20000-' " + at() + "/files/big.txt"), " 416");
    // The star is escaped for the regular expression. The length after it tells the client which
    // ranges would fit.
    EXPECT_TRUE(has(head_of("-H 'Range: bytes=20000-' " + at() + "/files/big.txt"), "content-range: bytes \\*/10000"));
    // `-I` sends HEAD and prints the headers, so the length must be the one that GET gives.
    const std::string head = testing::shell_output("curl -s -I -H 'Host: " + origin() + "' " + at() + "/files/big.txt");
    EXPECT_TRUE(has(head, "content-length: 10000")) << head;
    // Two answers on one connection: the file's length let it go on.
    const std::string twice = testing::shell_output("curl -s -v -H 'Host: " + origin() + "' " + at() + "/files/big.txt " + at() +
                                           "/files/big.txt -o /dev/null -o /dev/null 2>&1");
    // curl says this in its verbose output when the second request goes over the same connection.
    // If the server had to close the connection to mark the end of the body, it couldn't.
    EXPECT_NE(twice.find("Re-using existing connection"), std::string::npos) << twice;

    // A visitor gets the same 404 as for a file that doesn't exist, so the answer doesn't reveal
    // that `hidden.txt` is there.
    EXPECT_EQ(ask(at() + "/files/hidden.txt"), "not found 404") << "no token: a visitor without a role";
    EXPECT_EQ(ask("-H 'X-Tarnwick-Session: not-a-session' " + at() + "/files/hidden.txt"), "not found 404")
        << "a token of no session makes no member";
    EXPECT_TRUE(ask(at() + "/nothing-here").ends_with(" 404"));
    // Without a cross-site header, OPTIONS gets past host routing and is refused by its method.
    EXPECT_EQ(ask("-X OPTIONS " + at() + "/files/big.txt"), "method not allowed 405");
    const fs::path body = temp() / "body";
    // One byte over the limit, the smallest body that must be refused. It is sent from a file
    // because it could be too long for a command line.
    testing::spill(body, std::string(k_frame_body_most + 1, 'x'));
    EXPECT_EQ(ask("-X POST --data-binary @" + body.string() + " " + at() + "/api"), "body too large 413");
    // An early refusal still passes through the step that adds the isolation headers.
    EXPECT_TRUE(has(head_of("-X POST --data-binary @" + body.string() + " " + at() + "/api"),
                    "cross-origin-embedder-policy: credentialless"));
}

TEST_F(FrameOrigins, ChassisPathsForGetOnly) {
    // These paths are answered by the chassis before the door is asked, but only for GET and only
    // when the whole target matches.
    EXPECT_TRUE(ask(at() + "/v/prefs/os-prefs.css").ends_with(" 200"));
    EXPECT_EQ(ask(at() + "/v/prefs/other.css"), "no such sheet 404");
    // The query is part of the compared name, so `os-prefs.css?x` is no known sheet.
    EXPECT_EQ(ask(at() + "/v/prefs/os-prefs.css?x"), "no such sheet 404");
    const std::string dyn = ask(at() + "/dyn/frame-prefs.css");
    EXPECT_TRUE(dyn.ends_with(" 200"));
    EXPECT_TRUE(has(head_of(at() + "/dyn/frame-prefs.css"), "content-type: text/css; charset=utf-8"));
    EXPECT_TRUE(ask(at() + "/lib/js/framelib.js").ends_with(" 200"));
    // With a query the exact path is the door's, which has no such page.
    EXPECT_TRUE(ask(at() + "/lib/js/framelib.js?v=1").ends_with(" 404"));
    // Only the status is asked for, since a font's bytes would make no readable output.
    EXPECT_EQ(code_of(at() + "/v/fonts/InterVariable.woff2"), "200");
    // Not GET: the same path goes to the door, which has no such file.
    EXPECT_TRUE(ask("-I " + at() + "/v/prefs/os-prefs.css").ends_with(" 404"));
}

TEST_F(FrameOrigins, NothingOfAFrameOriginReachesTheRouter) {
    // The router has a page at this path, as the next line shows with "ok". That the door's text
    // comes back instead shows that a frame origin isn't passed on to the router.
    EXPECT_EQ(ask(at() + "/healthz"), "a space serves /files/… and /frames/<id>/… 404") << "the door answers";
    EXPECT_EQ(testing::curl("-H 'Host: localhost:" + std::to_string(port) + "' " + at() + "/healthz"), "ok 200");
    // No space was raised at this address, and the host has no port; it is still a frame origin
    // and gets a 404 instead of the router's page.
    EXPECT_EQ(testing::curl("-H 'Host: v" + k_seat + ".localhost' " + at() + "/healthz"),
              std::string(k_no_space) + " 404");
    // `here` answers 200 even where nothing runs, so a page can ask without having to tell kinds
    // of errors apart.
    EXPECT_EQ(testing::curl("-H 'Host: v" + k_seat + ".localhost' " + at() + "/.tarnwick/here"), "{\"runs\":false} 200");
    EXPECT_EQ(testing::curl("-H 'Host: evil.example' " + at() + "/healthz"), std::string(k_not_served) + " 421");
    // An empty value makes curl leave the header out, and a request without a host counts as
    // loopback.
    EXPECT_EQ(testing::curl("-H 'Host:' " + at() + "/healthz"), "ok 200");
    // The port in the header isn't the listener's, yet the link host is still recognised and the
    // navigation redirected, with an empty body.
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
    // All three sessions get a seat, and the features belong to the space, not to one session.
    live->space.write([&](space::Space& record) {
        record.seats = {{"s1", drawing}, {"s2", other}, {"s3", idle}};
        record.media = {"camera", "microphone"};
    });
    // Only two of the three get a run, which leaves `s3` seated but not running.
    for (const char* id : {"s1", "s2"}) {
        auto run = std::make_shared<door::FrameRun>();
        run->id = id;
        live->runs.write([&](auto& runs) { runs.push_back(run); });
        // Makes `s1` the drawing session. It is the only difference between the two running
        // sessions, so a difference in their policies must come from it.
        if (std::string_view(id) == "s1") live->drawer.set(run);
    }
    // Returns the header's value, or the whole head when it is missing, so that a failed
    // comparison shows what was answered.
    const auto policy_at = [&](const std::string& seat) {
        const std::string seen = testing::shell_output("curl -s -o /dev/null -D - -H 'Host: v" + seat + ".localhost:" +
                                                       std::to_string(port) + "' " + at() + "/x");
        std::smatch m;
        return std::regex_search(seen, m, std::regex("permissions-policy: ([^\r]*)\r", std::regex::icase))
                   ? m[1].str()
                   : seen;
    };
    // Camera and microphone are the space's features; the other two weren't among them and stay
    // closed.
    EXPECT_EQ(policy_at(drawing), "camera=*, microphone=*, display-capture=(), fullscreen=()");
    EXPECT_EQ(policy_at(other), "camera=(), microphone=(), display-capture=(), fullscreen=()");
    const auto on = [&](const std::string& seat, const std::string& path) {
        return testing::curl("-H 'Host: v" + seat + ".localhost:" + std::to_string(port) + "' " + at() + path);
    };
    // The seat is known but its session isn't running, so the text differs from the one for an
    // address with no space.
    EXPECT_EQ(on(idle, "/x"), std::string(k_not_running) + " 404");
    EXPECT_EQ(on(idle, "/.tarnwick/here"), "{\"runs\":false} 200");
    EXPECT_EQ(on(drawing, "/.tarnwick/here"), "{\"runs\":true} 200");
}

// A tandem session at its seat: its pages and its API are answered by its
// server half in Deno, through the door's frame verb.
TEST_F(FrameOrigins, ATandemSessionsServerHalfAnswersItsOrigin) {
    const fs::path code = temp() / "tandem";
    // The manifest that `seat_tandem` loads from this folder; if it can't be loaded the helper
    // fails there.
    testing::spill(code / "frame.json", R"({"name":"tandem","frame_type":"tandem"})");
    // `/api` doubles a number from the request's JSON and names the method, so the answer shows
    // that body and method both arrived. Any other path returns a page with its own path in it.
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
    // A failed assertion inside the helper only leaves the helper. This wrapper ends the test as
    // well, so the requests below don't run without a seated session.
    ASSERT_NO_FATAL_FAILURE(seat_tandem(code, "t1", seat));

    // The closing blank separates the header from what is appended next.
    const std::string host = "-H 'Host: v" + seat + ".localhost:" + std::to_string(port) + "' ";
    // The page prints `pathname`, which has no query, so `?x=1` is missing from the expected text.
    EXPECT_EQ(testing::curl(host + at() + "/notes?x=1"), "<title>tandem</title>page /notes 200");
    // 21 doubled is 42, and the method shows that the POST wasn't turned into a GET on its way.
    EXPECT_EQ(testing::curl(host + "-X POST -H 'Content-Type: application/json' --data '{\"n\":21}' " + at() + "/api"),
              "{\"doubled\":42,\"method\":\"POST\"} 200");
    EXPECT_EQ(testing::curl(host + at() + "/.tarnwick/here"), "{\"runs\":true} 200");
    const std::string seen = testing::shell_output("curl -s -o /dev/null -D - " + host + at() + "/");
    EXPECT_TRUE(has(seen, "content-type: text/html")) << seen;
    EXPECT_TRUE(has(seen, "cross-origin-embedder-policy: credentialless")) << seen;
}

// Real Chromium, every *.localhost name mapped to 127.0.0.1.
TEST_F(FrameOrigins, ChromiumKeepsOriginsApart) {
    // The returned text says what is missing and becomes the reason for skipping.
    if (const auto missing = testing::browser_missing()) GTEST_SKIP() << *missing;
    const std::string other = "ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg8";
    // A second space, for an origin to compare with. `raise` points `folder` at the new one, while
    // `live` is still the first, to which the session below belongs.
    ASSERT_TRUE(raise(other));
    // A session of the space's owner, as the door would have made it at a
    // sign-in: the members' file is the proof that the token reached it.
    const std::string owner = "did:dht:" + other;
    // The space was raised with an empty member list, so its owner is entered before a session is
    // made for it.
    live->access->owners.set({owner});
    const std::string token = live->access->new_device_session(owner, owner, std::nullopt);
    // The token is tried with curl first. If it works here and the browser still gets no file, the
    // token itself isn't the cause.
    ASSERT_EQ(ask("-H 'X-Tarnwick-Session: " + token + "' " + at() + "/files/hidden.txt"), "members only 200");
    // The script gets the port, the two addresses and the token as arguments, and its findings
    // come back as one JSON object.
    const auto run = testing::run_browser(testing::source_root() / "tests/web/browser/origins_page.cjs",
                                          {std::to_string(port), k_space, other, token});
    // The run can also ask to be skipped after the first check has passed.
    if (run.skip) GTEST_SKIP() << *run.skip;
    const json& r = run.result;
    // Checked before the single results are read, as a script that failed may not have filled them
    // in.
    ASSERT_FALSE(r.contains("failed")) << run.output;
    EXPECT_EQ(r["aOrigin"], "http://v" + k_space + ".localhost:" + std::to_string(port)) << run.output;
    // The first origin still reads its own value in the next line, so this null comes from the
    // separation and not from a value that was never stored.
    EXPECT_TRUE(r["bSees"].is_null()) << "another origin's storage is not this one's: " << run.output;
    EXPECT_EQ(r["aSees"], "first");
    // `connect-src` allows only the page's own origin, `blob:` and `data:`. The name of the
    // violated rule shows that the policy stopped the fetch, and not a network error.
    EXPECT_EQ(r["owner"]["fetched"], false) << run.output;
    EXPECT_EQ(r["owner"]["violated"], "connect-src") << run.output;
    EXPECT_EQ(r["worker"]["script"], "http://v" + k_space + ".localhost:" + std::to_string(port) + "/.tarnwick/sw.js");
    // The scope is the root although the script lies under `/.tarnwick/`, which works only with
    // the `service-worker-allowed` header.
    EXPECT_EQ(r["worker"]["scope"], "http://v" + k_space + ".localhost:" + std::to_string(port) + "/");
    // The status is looked for inside the browser's own error text, whose other words aren't
    // compared.
    EXPECT_NE(r["elsewhere"].get<std::string>().find("(403)"), std::string::npos)
        << "a script of the space's own is no worker: " << run.output;
    EXPECT_EQ(r["controlled"], true) << run.output;
    // The same file and the same browser as in the next two checks; only the session is missing,
    // which makes this the counterpart to both.
    EXPECT_EQ(r["unseated"], "404 not found") << "no session handed, no token sent: " << run.output;
    EXPECT_EQ(r["navigated"], "members only") << "the navigation carried the token: " << run.output;
    EXPECT_EQ(r["seated"], "200 members only") << "a script's fetch carried the token: " << run.output;
}

}  // namespace
}  // namespace tarnwick::web::origins::frame_origins_test
