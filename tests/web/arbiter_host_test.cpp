// The hosted arbiter's pure steps: containment, the start line's stamp,
// the boot module, code files, file and network calls, the /ctl check, the
// fixed texts and a pump that finds no page. The page itself runs in
// Chromium (tests/program/hosted_browser_test.cpp).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <regex>

#include "assets/assets.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "web/arbiter_host.hpp"

namespace fs = std::filesystem;

namespace tarnwick::web::arbiter_host::arbiter_host_test {
namespace {

using testing::spill;
using testing::TempFolder;

// A hosted state whose console keeps its lines.
struct Kept {
    // Both of the console's callbacks append to one vector, so a test sees the lines in the order
    // they were printed, whichever callback was used. The lambdas hold `this`: a copied or moved
    // Kept would have a console that still writes into the first object's lines, so keep a Kept
    // where it was built.
    Kept() {
        hosted.console = arbiter::Console{[this](std::string_view l) { lines.emplace_back(l); },
                                          [this](std::string_view l) { lines.emplace_back(l); }};
    }
    Hosted hosted;
    std::vector<std::string> lines;
};

// `extra` is raw JSON pasted in before the closing brace, so it must bring its own leading comma,
// as in `,"net":["*"]`. The folder goes in unescaped, which works as long as its path has no quote
// or backslash.
std::string start_line(const fs::path& dir, const std::string& extra = "") {
    return "{\"code\":\"" + dir.string() + "\",\"dir\":\"" + dir.string() + "\",\"id\":4,\"root\":\"" +
           (dir / "web").string() + "\",\"skey\":\"k\",\"type\":\"start\"" + extra + "}";
}

// The token that a stamped start line's boot address names.
std::string token_of(const std::string& stamped) {
    const std::string url = json::parse(stamped)["___bootUrl"];
    // "/boot/" takes the first 6 characters, and the 32 hex digits of the token follow. The cut
    // leaves the ".js" ending behind, so the result can be used directly as a key of `regs`.
    return url.substr(6, 32);
}

TEST(HostedContainment, ResolvesAndContainsByComponent) {
    // Containment goes by whole path components after "." and ".." are worked out, on text alone.
    // "/a/b/../b/c" becomes "/a/b/c" and is inside, while "/a/bc" shares the letters of "/a/b" but
    // not its last component. A folder counts as within itself, a relative path is in no absolute
    // folder, and an empty folder name contains nothing.
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    } cases[] = {
        {"/a/b/../b/c", "/a/b", true},  {"/a/bc", "/a/b", false},       {"/a/b", "/a/b", true},
        {"/a/b/../../etc", "/a/b", false}, {"/a/b/./c/", "/a/b", true},   {"/../../a/b/c", "/a/b", true},
        {"data.json", "/a/b", false},   {"/a/b/c", "", false},          {"/a", "/a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
    // The third ".." meets the root, where nothing is left to take away, so it is dropped. The
    // relative path below behaves the same way: "a" is cancelled by the first "..", the second one
    // is dropped, and "b" remains.
    EXPECT_EQ(resolve("/a/b/../../../x"), fs::path("/x"));
    EXPECT_EQ(resolve("a/../../b"), fs::path("b"));
    EXPECT_EQ(resolve("/a/./b//c"), fs::path("/a/b/c"));
}

TEST(HostedContainment, LinksAreFollowedOnDisk) {
    TempFolder temp;
    spill(temp.path() / "outside" / "secret", "s");
    spill(temp.path() / "code" / "frame.js", "x");
    fs::create_directory_symlink(temp.path() / "outside", temp.path() / "code" / "out");
    // The text check alone is not enough: "code/out/secret" reads as inside, yet "out" is a link
    // to the folder next to it. within_on_disk follows the link and says no, so file access has to
    // rely on that one.
    EXPECT_TRUE(within(temp.path() / "code" / "out" / "secret", temp.path() / "code"));
    EXPECT_FALSE(within_on_disk(temp.path() / "code" / "out" / "secret", temp.path() / "code"));
    EXPECT_TRUE(within_on_disk(temp.path() / "code" / "frame.js", temp.path() / "code"));
    // A file that does not exist yet still counts as inside, so a caller can tell "not found" from
    // "outside".
    EXPECT_TRUE(within_on_disk(temp.path() / "code" / "not-yet", temp.path() / "code"));
}

TEST(HostedIntercept, OnlyStartLinesGainTheBootAddress) {
    TempFolder temp;
    // With frame.js in place the start prints one line only, which the exact comparison of
    // `kept.lines` below relies on. A folder without it gets a further line first.
    spill(temp.path() / "frame.js", "export default {};");
    Kept kept;
    // Four lines that must come back byte for byte: broken JSON, another type, JSON that is not an
    // object, and a type that merely begins with "start". None may throw or print anything.
    for (const std::string line : {"not json", "{\"type\":\"request\",\"id\":1}", "[1,2]", "{\"type\":\"starts\"}"})
        EXPECT_EQ(intercept(kept.hosted, line), line);
    EXPECT_TRUE(kept.lines.empty());

    const std::string line = start_line(temp.path(), ",\"net\":[7,\"api.example\",null,\"h:81\"]");
    const std::string stamped = intercept(kept.hosted, line);
    json got = json::parse(stamped);
    const std::string boot = got["___bootUrl"];
    EXPECT_TRUE(std::regex_match(boot, std::regex("/boot/[0-9a-f]{32}\\.js"))) << boot;
    got.erase("___bootUrl");
    // The comparison is between parsed values, so key order and spacing in the stamped line are
    // left open. What is fixed is that every field of the start line survives with its value.
    EXPECT_EQ(got, json::parse(line));  // nothing else changed
    EXPECT_EQ(kept.lines, std::vector<std::string>{"arbiter: start " + temp.path().string() + " -> the page"});
    const Reg reg = kept.hosted.regs.at(token_of(stamped));
    EXPECT_EQ(reg.dir, temp.path().string());
    EXPECT_EQ(reg.root, (temp.path() / "web").string());
    // The start line's net list was [7, "api.example", null, "h:81"]. Entries that are not text
    // are dropped and the rest keep their order.
    EXPECT_EQ(reg.net, (std::vector<std::string>{"api.example", "h:81"}));
    // This is the code id, counted by the host from 0 and used in "/code/0/…". It has nothing to
    // do with the `"id":4` that the start line carries.
    EXPECT_EQ(reg.id, "0");
}

TEST(HostedIntercept, TwoStartsOfOneFolderKeepBothRegistrations) {
    TempFolder temp;
    Kept kept;
    const std::string first = intercept(kept.hosted, start_line(temp.path()));
    const std::string second = intercept(kept.hosted, start_line(temp.path()));
    EXPECT_NE(token_of(first), token_of(second));
    // `codes` leads from a code id to a token, and `regs` from a token to the registration. A
    // second start of the same folder takes the next id, so neither the first worker's boot
    // address nor its code address changes under it.
    EXPECT_EQ(kept.hosted.codes.at("0"), token_of(first));
    EXPECT_EQ(kept.hosted.codes.at("1"), token_of(second));
    // Without frame.js the start still goes on, with a word on what to run.
    EXPECT_EQ(kept.lines.front(), "arbiter: " + temp.path().string() +
                                      " has no frame.js — a hosted arbiter runs pre-built code; run "
                                      "scripts/build-arbiter.sh");
    // The file is written after both starts, and both ids still serve it: the folder is read when
    // code is asked for, not when the start line passes.
    spill(temp.path() / "frame.js", "export default {};");
    for (const std::string id : {"0", "1"}) EXPECT_EQ(code(kept.hosted, id, "frame.js").status, 200) << id;
    EXPECT_EQ(boot(kept.hosted, token_of(first)).status, 200);
    EXPECT_EQ(boot(kept.hosted, token_of(second) + ".js").status, 200);
}

TEST(HostedBoot, ModuleStatementsInOrder) {
    TempFolder temp;
    Kept kept;
    const std::string token = token_of(intercept(kept.hosted, start_line(temp.path(), ",\"net\":[\"a.example\",\"b:8\"]")));
    const Response alone = boot(kept.hosted, token);
    const Response with_js = boot(kept.hosted, token + ".js");
    EXPECT_EQ(alone.body, with_js.body);
    EXPECT_EQ(*header(alone.headers, "content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(*header(alone.headers, "content-security-policy"), k_worker_policy);
    const std::string& module = alone.body;
    // ES modules evaluate their static imports in the order written, so the shim runs before the
    // core and before the frame's own code. Moving "/shim.js" down would let frame code run
    // without it. The net list reaches the shim joined by commas, and the root is written as a
    // quoted string.
    const std::vector<std::string> in_order = {
        "addEventListener('unhandledrejection'",
        "for (const name of ['log', 'warn', 'error'])",
        "import '/shim.js?token=" + token + "&net=a.example,b:8';",
        "import * as core from '/framecore.js';",
        "import * as mod from '/code/0/frame.js';",
        "core.run(mod.default, { root: \"" + (temp.path() / "web").string() + "\" });",
    };
    std::size_t at = 0;
    for (const auto& statement : in_order) {
        const auto found = module.find(statement, at);
        ASSERT_NE(found, std::string::npos) << statement << "\n" << module;
        // The next search begins behind the statement just found, so a statement that is present
        // but too early in the module counts as missing.
        at = found + statement.size();
    }
    // At most one ".js" is taken off the word before the lookup. From the token with ".js.js" a
    // word ending in ".js" is left, which is no key, so it gets the same 404 as an empty or
    // unknown word.
    for (const std::string& word : std::vector<std::string>{token + ".js.js", "", "nothing"}) {
        const Response missing = boot(kept.hosted, word);
        EXPECT_EQ(missing.status, 404) << word;
        EXPECT_EQ(missing.body, "no such boot");
    }
}

TEST(HostedCode, ServesTheFolderOnly) {
    TempFolder temp;
    const fs::path dir = temp.path() / "code";
    spill(dir / "frame.js", "F");
    spill(dir / "lib" / "util.js", "U");
    spill(dir / "lib" / "util.ts", "TS");
    spill(dir / "data.json", "{}");
    spill(temp.path() / "secret.js", "S");
    // By its text "leak.js" lies in the folder, so only the check that follows links can refuse
    // it.
    fs::create_symlink(temp.path() / "secret.js", dir / "leak.js");
    Kept kept;
    intercept(kept.hosted, start_line(dir));
    // The path is percent-decoded before it is checked, so "%2e%2e" is judged as "..". An absolute
    // path is not hung below the folder but refused as outside. A ".ts" ending is turned into
    // ".js" before the lookup: "lib/util.ts" yields "U" from util.js, not "TS", and the message
    // for "gone.ts" names gone.js. A malformed escape is a 400, not a 404.
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"frame.js", 200, "F"},
        {"lib/util.ts", 200, "U"},
        {"data.json", 200, "{}"},
        {"../secret.js", 404, "outside the frame"},
        {"%2e%2e/secret.js", 404, "outside the frame"},
        {"lib/%2E%2E/%2E%2E/secret.js", 404, "outside the frame"},
        {"/" + temp.path().string().substr(1) + "/secret.js", 404, "outside the frame"},
        {"leak.js", 404, "outside the frame"},
        {"gone.ts", 404, "gone.js not found — a hosted arbiter serves pre-built JS; run scripts/build-arbiter.sh"},
        {".ts", 404, ".js not found — a hosted arbiter serves pre-built JS; run scripts/build-arbiter.sh"},
        {"bad%zz", 400, "that path has a % that names no character"},
    };
    for (const auto& c : cases) {
        const Response got = code(kept.hosted, "0", c.path);
        EXPECT_EQ(got.status, c.status) << c.path;
        EXPECT_EQ(got.body, c.body) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(*header(got.headers, "content-type"), "text/javascript; charset=utf-8") << c.path;
            EXPECT_EQ(*header(got.headers, "content-security-policy"), k_worker_policy) << c.path;
        }
    }
    // Only one start was made, so "0" is the only id known. "x" shows that an id which is not a
    // number ends in a 404 too and not in an exception.
    EXPECT_EQ(code(kept.hosted, "1", "frame.js").body, "no such code");
    EXPECT_EQ(code(kept.hosted, "x", "frame.js").status, 404);
}

// A worker whose code id is 7, with its folder and one file outside it.
struct SevenFixture {
    SevenFixture() {
        dir = temp.path() / "code";
        spill(dir / "data" / "x.json", "{\"x\":1}");
        spill(temp.path() / "other" / "y.json", "Y");
        fs::create_directory_symlink(temp.path() / "other", dir / "linked");
        // This must come before the intercept, which gives out the id. Set later, the worker would
        // get "0" and the "/code/7/…" paths in the tests would name no folder of its own.
        kept.hosted.next_id = 7;
        token = token_of(intercept(kept.hosted, start_line(dir, ",\"net\":[\"*\"]")));
        // Drops what the start itself printed, so the tests can count lines and index them from
        // their first call.
        kept.lines.clear();
    }
    json call(const std::string& op, const std::string& path) {
        return fs_call(kept.hosted, json{{"token", token}, {"op", op}, {"path", path}});
    }
    TempFolder temp;
    fs::path dir;
    Kept kept;
    std::string token;
};

TEST(HostedFiles, MapsAndRefusesPaths) {
    SevenFixture seven;
    const std::string d = seven.dir.string();
    const std::string other = (seven.temp.path() / "other" / "y.json").string();
    // "/code/7" stands for the worker's own folder, and a refusal names the path after that
    // mapping: "/code/7/linked/y.json" is reported below the real folder. A path under another id
    // is not mapped and is quoted as it was asked. The double slash in "/code/7//data/x.json" must
    // not turn the rest into an absolute path. Writing is refused even inside the folder.
    struct Case {
        std::string op, path;
        std::string b64;    // the bytes read, base64
        std::string error;  // else the refusal
    } cases[] = {
        {"readFile", "/code/7/data/x.json", base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>("{\"x\":1}"), 7)), ""},
        {"readFile", "/code/7//data/x.json", base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>("{\"x\":1}"), 7)), ""},
        {"readFile", d + "/data/x.json", base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>("{\"x\":1}"), 7)), ""},
        {"readFile", "/code/8/data/x.json", "", "NotCapable: Requires read access to \"/code/8/data/x.json\""},
        {"readFile", "data.json", "", "NotCapable: Requires read access to \"data.json\""},
        {"readFile", other, "", "NotCapable: Requires read access to \"" + other + "\""},
        {"readFile", "/code/7/linked/y.json", "", "NotCapable: Requires read access to \"" + d + "/linked/y.json\""},
        {"readFile", "/code/7/../other/y.json", "", "NotCapable: Requires read access to \"" + d + "/../other/y.json\""},
        {"writeFile", "/code/7/data/new.json", "", "NotCapable: Requires write access to \"" + d + "/data/new.json\""},
        {"mkdir", "/etc/x", "", "NotCapable: Requires write access to \"/etc/x\""},
        {"remove", "/code/7/data/x.json", "", "unknown op remove"},
    };
    for (const auto& c : cases) {
        const json got = seven.call(c.op, c.path);
        const json want = c.error.empty() ? json{{"b64", c.b64}} : json{{"error", c.error}};
        EXPECT_EQ(got, want) << c.op << " " << c.path;
    }
    EXPECT_FALSE(fs::exists(seven.dir / "data" / "new.json"));
    // Only the reads and the unknown op were printed.
    ASSERT_EQ(seven.kept.lines.size(), 4u);
    const std::string read_path = d + "/data/x.json";
    // The printed line keeps the last 48 bytes of a path, so a path of 60 bytes loses its first
    // 12. The "…" stands in front even when nothing was cut.
    const std::string tail = read_path.size() > 48 ? read_path.substr(read_path.size() - 48) : read_path;
    EXPECT_EQ(seven.kept.lines[0], "arbiter: fs readFile …" + tail + " -> ok");
    EXPECT_EQ(seven.kept.lines[3].rfind("arbiter: fs remove …", 0), 0u);
    EXPECT_TRUE(seven.kept.lines[3].ends_with(" -> unknown op remove"));
}

TEST(HostedFiles, FolderItselfAndUnknownWorker) {
    SevenFixture seven;
    // The bare "/code/7" maps to the folder itself, which passes the containment check. The error
    // therefore comes from the attempt to read, and only the word "directory" in it is pinned
    // down.
    const json folder = seven.call("readFile", "/code/7");
    ASSERT_TRUE(folder.contains("error"));
    EXPECT_NE(folder["error"].get<std::string>().find("directory"), std::string::npos) << folder;
    // No token, a token that is a number, one that is not registered, and a body that is not an
    // object: each must give the same refusal, and none may throw.
    for (const json& body : {json{{"op", "readFile"}, {"path", "/code/7/data/x.json"}},
                             json{{"token", 7}, {"op", "readFile"}}, json{{"token", "f00"}}, json::array()})
        EXPECT_EQ(fs_call(seven.kept.hosted, body), (json{{"error", "NotCapable: unknown worker"}})) << body;
}

// The network call with a stand-in client that keeps what it was asked.
struct NetFixture {
    NetFixture(std::vector<std::string> net) {
        // The port the daemon is taken to listen on. The host rules refuse loopback addresses with
        // this port, so tests that use a real loopback server set it to 0 afterwards.
        kept.hosted.own_port = 8080;
        json hosts = net;
        token = token_of(intercept(kept.hosted, start_line(temp.path(), ",\"net\":" + hosts.dump())));
        kept.lines.clear();
    }
    json call(json body) {
        body["token"] = token;
        return net_call(kept.hosted, body, [this](const hail::HttpCall& c) -> std::expected<hail::HttpAnswer, std::string> {
            asked.push_back(c);
            hail::HttpAnswer a;
            // A status other than the usual 200 shows that the answer's status is passed on from
            // the client and not filled in.
            a.status = 201;
            a.body = "hey";
            // Of these three headers "x-bad" is dropped, because its value has bytes outside
            // ASCII. A tab inside a value is accepted.
            a.headers = {{"x-one", "1"}, {"x-bad", "caf\xc3\xa9"}, {"x-tab", "a\tb"}};
            return a;
        });
    }
    TempFolder temp;
    Kept kept;
    std::string token;
    std::vector<hail::HttpCall> asked;
};

TEST(HostedNet, HostRules) {
    // An entry without a port allows every port of that host, and an entry with one allows just
    // that port. Against "api.example:81" a plain http address fails, since its port is 80, and is
    // quoted without a port. Names are compared with case, user info is cut off first, and a URL
    // without a host is quoted whole. The daemon's own port on loopback is refused even when "*"
    // or the exact entry would allow it.
    struct Case {
        std::vector<std::string> net;
        std::string url;
        std::string refused;  // the quoted name, or "" for allowed
    } cases[] = {
        {{"*"}, "http://any.example/x", ""},
        {{"api.example"}, "http://api.example:9000/x", ""},
        {{"api.example"}, "https://api.example/x", ""},
        {{"api.example:81"}, "http://api.example:81/", ""},
        {{"api.example:81"}, "http://api.example/", "api.example"},
        {{"api.example:81"}, "http://api.example:82/", "api.example:82"},
        {{"api.example"}, "http://API.example/", "API.example"},
        {{"api.example"}, "http://user@api.example/", ""},
        {{"*"}, "no-host-here", "no-host-here"},
        {{"*"}, "http:///x", "http:///x"},
        {{"*"}, "http://127.0.0.1:8080/owner/api/me", "127.0.0.1:8080"},
        {{"localhost:8080"}, "http://localhost:8080/", "localhost:8080"},
        {{"*"}, "http://[::1]:8080/", "[::1]:8080"},
        {{"*"}, "http://127.0.0.1:8081/", ""},
        {{"[::1]:9"}, "http://[::1]:9/", ""},
    };
    for (const auto& c : cases) {
        NetFixture net(c.net);
        const json got = net.call(json{{"url", c.url}});
        if (c.refused.empty()) {
            // value() gives 0 when the answer is a refusal without a status, so a wrong result
            // shows up as a readable mismatch with the whole answer printed.
            EXPECT_EQ(got.value("status", 0), 201) << c.url << " " << got;
            EXPECT_EQ(net.asked.size(), 1u);
        } else {
            EXPECT_EQ(got, (json{{"error", "NotCapable: Requires net access to \"" + c.refused + "\""}})) << c.url;
            // A refused host must not reach the client at all, and it is not printed either.
            EXPECT_TRUE(net.asked.empty());
            EXPECT_TRUE(net.kept.lines.empty());
        }
    }
}

TEST(HostedNet, MethodsBodiesAndHeaders) {
    NetFixture net({"*"});
    const json answer = net.call(json{{"url", "http://h.example/p"},
                                      {"method", "post"},
                                      {"headers", {{"b-two", "2"}, {"a-one", "1"}, {"n", 5}}},
                                      {"bodyB64", "aGk="}});
    ASSERT_EQ(net.asked.size(), 1u);
    EXPECT_EQ(net.asked[0].method, "POST");
    EXPECT_EQ(net.asked[0].body, std::optional<std::string>("hi"));
    // The headers arrive in name order, not in the order they were written, and "n" is gone
    // because its value is not text.
    EXPECT_EQ(net.asked[0].headers, (std::vector<std::pair<std::string, std::string>>{{"a-one", "1"}, {"b-two", "2"}}));
    // 10 << 20 is 10,485,760 bytes, the cap that the client gets for an answer's body.
    EXPECT_EQ(net.asked[0].max_body, std::size_t{10} << 20);
    EXPECT_EQ(answer, (json{{"status", 201}, {"headers", {{"x-one", "1"}, {"x-tab", "a\tb"}}}, {"bodyB64", "aGV5"}}));
    // The line shows the names of the headers but not their values, so what a worker sends in them
    // stays out of the console. The byte count is that of the decoded body, "hey".
    EXPECT_EQ(net.kept.lines.back(), "arbiter: net POST h.example [a-one b-two] -> 201 (3 bytes)");

    net.call(json{{"url", "http://h.example/"}, {"method", "PUT"}, {"bodyB64", "not base64!"}});
    // A body that is not valid base64 is sent as an empty one. That differs from GET and DELETE
    // below, where there is no body at all even though bodyB64 was given.
    EXPECT_EQ(net.asked.back().body, std::optional<std::string>(""));
    net.call(json{{"url", "http://h.example/"}, {"bodyB64", "aGk="}});
    EXPECT_EQ(net.asked.back().method, "GET");
    EXPECT_FALSE(net.asked.back().body);
    net.call(json{{"url", "http://h.example/"}, {"method", "delete"}, {"bodyB64", "aGk="}});
    EXPECT_EQ(net.asked.back().method, "DELETE");
    EXPECT_FALSE(net.asked.back().body);
    // Unsupported methods are turned away before the client is called, so this count must stand
    // still. Unlike refused hosts they are printed, with the method in capitals however it was
    // written.
    const std::size_t sent = net.asked.size();
    for (const std::string method : {"patch", "HEAD"}) {
        std::string upper = method;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(net.call(json{{"url", "http://h.example/"}, {"method", method}}),
                  (json{{"error", "unsupported method " + upper}}));
        EXPECT_EQ(net.kept.lines.back(), "arbiter: net " + upper + " h.example [] -> unsupported method " + upper);
    }
    EXPECT_EQ(net.asked.size(), sent);
    // The client passed here is empty, so the token has to be checked before anything tries to use
    // the client.
    EXPECT_EQ(net_call(net.kept.hosted, json{{"token", "x"}, {"url", "http://h.example/"}}, {}),
              (json{{"error", "NotCapable: unknown worker"}}));
}

// A loopback HTTP server that answers each connection with one fixed reply.
class OneReply {
public:
    // The port stays 0 in the zeroed address, so the system picks a free one, and getsockname
    // reads it back for url(). All this happens before the thread starts, so a client may connect
    // as soon as the constructor returns.
    explicit OneReply(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(fd_, 4);
        socklen_t size = sizeof at;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] {
            // One connection is accepted and then the thread ends. A test that needs a second
            // request answered needs a second server.
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buffer[4096];
            std::string got;
            // Reads until the blank line that ends the request's head, which may come in several
            // pieces. A request body would not be waited for.
            while (got.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<std::size_t>(n));
            }
            (void)::write(c, reply_.data(), reply_.size());
            ::close(c);
        });
    }
    // The shutdown is there for the case that no client came: on Linux it makes the waiting accept
    // return with an error, so the join below does not hang. The join itself is required, since
    // destroying a running std::thread ends the program.
    ~OneReply() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(HostedNet, TheDaemonsClientOverLoopback) {
    {
        // The literal is split after \x7f because a hex escape swallows every hex digit that
        // follows, "b" included. The reply tests two rules: of a repeated header the last value
        // wins, and a value with a control character such as DEL is dropped.
        OneReply server("HTTP/1.1 200 OK\r\nX-Twice: first\r\nX-Twice: second\r\nX-High: a\x7f" "b\r\n"
                        "Content-Length: 2\r\nConnection: close\r\n\r\nok");
        NetFixture net({"*"});
        // No server listens on port 0, so the port the system picked for OneReply cannot be
        // mistaken for the daemon's own.
        net.kept.hosted.own_port = 0;
        const json got = net_call(net.kept.hosted, json{{"token", net.token}, {"url", server.url()}}, agent_fetch());
        EXPECT_EQ(got["status"], 200) << got;
        EXPECT_EQ(got["bodyB64"], "b2s=");
        EXPECT_EQ(got["headers"]["x-twice"], "second");
        EXPECT_FALSE(got["headers"].contains("x-high"));
    }
    {
        OneReply server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        NetFixture net({"*"});
        net.kept.hosted.own_port = 0;
        EXPECT_EQ(net_call(net.kept.hosted, json{{"token", net.token}, {"url", server.url()}}, agent_fetch()),
                  (json{{"error", "http status: 404"}}));
    }
}

TEST(HostedCtl, OriginMustBeTheLocalhostPage) {
    struct Case {
        bool hosted;
        const char* host;
        const char* origin;
        bool allowed;
    } cases[] = {
        {true, "localhost:8080", "http://localhost:8080", true},
        {false, "localhost:8080", "http://localhost:8080", false},
        {true, "localhost:8080", "http://localhost:8081", false},
        {true, "localhost:8080", "http://127.0.0.1:8080", false},
        {true, "localhost:8080", "https://localhost:8080", false},
        {true, "localhost:8080", "null", false},
        {true, "localhost:8080", nullptr, false},
        {true, "127.0.0.1:8080", "http://127.0.0.1:8080", false},
    };
    for (const auto& c : cases) {
        Request r;
        r.headers.emplace_back("Host", c.host);
        // A null pointer leaves the header out altogether. That is a different case from the text
        // "null", which a browser sends for an opaque origin.
        if (c.origin) r.headers.emplace_back("Origin", c.origin);
        const auto refused = ctl_refusal(r, c.hosted);
        EXPECT_EQ(!refused, c.allowed) << c.host << " " << (c.origin ? c.origin : "-");
        if (refused) {
            EXPECT_EQ(refused->status, 403);
        }
    }
}

TEST(HostedTexts, TheFourFixedTexts) {
    std::map<std::string, const assets::File*> files;
    // The map keeps pointers into the embedded table and does not copy the files. Two entries of
    // one name would fall together here, so the size of 4 also shows that the names differ.
    for (const auto& f : assets::arbiter()) files[std::string(f.name)] = &f;
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files.at("/framecore.js")->bytes, testing::slurp(TARNWICK_FRAMECORE));
    EXPECT_EQ(files.at("/arbiter/")->type, "text/html; charset=utf-8");
    const std::string_view page = files.at("/arbiter/")->bytes;
    EXPECT_NE(page.find("<title>tarnwick browser arbiter</title>"), std::string_view::npos);
    EXPECT_NE(page.find("<script type=\"module\" src=\"/arbiter-page.js\"></script>"), std::string_view::npos);
    for (const char* script : {"/arbiter-page.js", "/shim.js", "/framecore.js"}) {
        EXPECT_EQ(files.at(script)->type, "text/javascript; charset=utf-8") << script;
        EXPECT_EQ(files.at(script)->cache, "") << script;
    }
}

TEST(HostedPump, NoPageGivesUpAfterTenSeconds) {
    Kept kept;
    int down[2], up[2];
    ASSERT_EQ(::pipe(down), 0);
    ASSERT_EQ(::pipe(up), 0);
    std::vector<long> paused;
    // The pump wants shared ownership, but `kept` lives on the stack, so the deleter does nothing.
    // The pause is handed in as a function that notes its length and goes on at once, which lets
    // the ten seconds pass without waiting.
    pump(std::shared_ptr<Hosted>(&kept.hosted, [](Hosted*) {}), down[0], up[1],
         [&paused](std::chrono::milliseconds ms, std::function<void()> next) {
             paused.push_back(ms.count());
             next();
         });
    EXPECT_EQ(paused, std::vector<long>(100, 100));  // 100 looks, 100 ms apart: 10 s
    EXPECT_EQ(kept.lines, std::vector<std::string>{"arbiter: no page connected to /ctl — is the shell showing /arbiter/?"});
    char byte;
    // read returns 0 only when every write end of the pipe is closed, so this proves that the pump
    // closed up[1]. If it had not, the test would block here.
    EXPECT_EQ(::read(up[0], &byte, 1), 0);  // the daemon's side sees the end
    ::signal(SIGPIPE, SIG_IGN);
    // A write to a pipe without a reader fails, which shows that the pump closed down[0] as well.
    // SIGPIPE has to be ignored first, or its default action would end the test program.
    EXPECT_EQ(::write(down[1], "x", 1), -1);
    ::close(down[1]);
    ::close(up[0]);
}

}  // namespace
}  // namespace tarnwick::web::arbiter_host::arbiter_host_test
