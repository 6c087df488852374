// The page check: which browser is found, how the DevTools pipe's bytes
// and events are read, and whole checks against a scripted browser (a
// Python program on fds 3 and 4) and against Debian's Chromium.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include <cstdlib>
#include <fstream>

#include "chromium.hpp"
#include "mcp/browser.hpp"
#include "owner_stand_in.hpp"
#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::browser::test {
namespace {

using tarnwick::testing::TempFolderTest;

// Holds an environment variable at a value (or unset) for one test.
struct EnvSet {
    EnvSet(const char* name, const char* value) : name(name) {
        // The old value is copied before the change, since the text getenv points to need not
        // survive a setenv.
        if (const char* was = std::getenv(name)) before = was;
        // A null value means unset, which is not the same as set to an empty string.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvSet() {
        if (before) ::setenv(name, before->c_str(), 1);
        else ::unsetenv(name);
    }
    const char* name;
    // Empty when the variable was not set at all, and then the destructor unsets it instead of
    // leaving an empty value behind.
    std::optional<std::string> before;
};

// The file gets one byte and no execute bit, and playwright_build() is still expected to return
// it.
void touch(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

TEST(BrowserFind, ChromeDecidesAloneThenFixedPlacesThenPlaywright) {
    {
        const EnvSet chrome("CHROME", "/nonexistent/chrome");
        // A CHROME that leads nowhere ends the search with nullopt. The later places are not
        // tried, so the answer does not depend on what the machine has installed.
        EXPECT_EQ(find(), std::nullopt);
    }
    {
        const EnvSet chrome("CHROME", "/bin/sh");
        EXPECT_EQ(find(), std::filesystem::path("/bin/sh"));
    }
    // The process id keeps two runs at the same time apart, and the removal below clears what an
    // earlier run with the same id may have left. The first call therefore meets a home that does
    // not exist, and must answer nullopt.
    const std::filesystem::path home = std::filesystem::path(::testing::TempDir()) /
                                       ("tarnwick-find-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    EXPECT_EQ(playwright_build(home), std::nullopt);
    // Folder names compare as text: 999 sorts after 1100.
    touch(home / ".cache/ms-playwright/chromium-1100/chrome-linux/chrome");
    touch(home / ".cache/ms-playwright/chromium-999/chrome-linux/chrome");
    // This folder and the empty one below would both beat chromium-999 as text. The expectation
    // holds only if other browsers and builds without a program are passed over.
    touch(home / ".cache/ms-playwright/firefox-2000/chrome-linux/chrome");
    std::filesystem::create_directories(home / ".cache/ms-playwright/chromium-9999/empty");
    EXPECT_EQ(playwright_build(home), home / ".cache/ms-playwright/chromium-999/chrome-linux/chrome");
    // Both caches are candidates; the greatest path wins.
    touch(home / "Library/Caches/ms-playwright/chromium-1000/chrome-mac/Chromium.app/Contents/MacOS/Chromium");
    // The paths first differ right after the home folder, where "L" sorts after ".", so the
    // Library path wins before any build number is compared.
    EXPECT_EQ(playwright_build(home),
              home / "Library/Caches/ms-playwright/chromium-1000/chrome-mac/Chromium.app/Contents/MacOS/Chromium");
    std::filesystem::remove_all(home);
}

TEST(BrowserEvents, ErrorsAreWordedMergedAndBounded) {
    struct Case {
        json event;
        // nullopt marks an event that is no error and must not be reported.
        std::optional<std::string> error;
    };
    const auto thrown = [](json details) {
        return json{{"method", "Runtime.exceptionThrown"}, {"params", {{"exceptionDetails", std::move(details)}}}};
    };
    const auto logged = [](json entry) { return json{{"method", "Log.entryAdded"}, {"params", {{"entry", std::move(entry)}}}}; };
    // In the first case the text "Uncaught" is joined to the description's first line, cut at the
    // \r\n, so the stack is gone. In the second the text already holds the description, which is
    // not added again. Missing details or an empty description still give "Uncaught". An address
    // follows in brackets unless it is empty, and a console call's arguments are joined with
    // spaces. Warnings, plain logs, other methods and a json that is no object give nullopt.
    for (const Case& c : std::vector<Case>{
             {thrown({{"text", "Uncaught"}, {"exception", {{"description", "TypeError: x is null\r\n    at a.js:1"}}}}),
              "Uncaught TypeError: x is null"},
             {thrown({{"text", "Uncaught TypeError: x is null"}, {"exception", {{"description", "TypeError: x is null"}}}}),
              "Uncaught TypeError: x is null"},
             {thrown({{"exception", {{"description", ""}}}}), "Uncaught"},
             {thrown(json()), "Uncaught"},
             {logged({{"level", "error"}, {"text", "Failed to load"}, {"url", "http://x/a.png"}}), "Failed to load (http://x/a.png)"},
             {logged({{"level", "error"}, {"text", "Failed"}, {"url", ""}}), "Failed"},
             {logged({{"level", "warning"}, {"text", "w"}}), std::nullopt},
             // A page's own console.error comes through the runtime, not the log.
             {json{{"method", "Runtime.consoleAPICalled"},
                   {"params", {{"type", "error"},
                               {"args", {{{"type", "string"}, {"value", "no rows:"}}, {{"type", "number"}, {"value", 3}},
                                         {{"type", "object"}, {"description", "Error: gone"}}}},
                               {"stackTrace", {{"callFrames", {{{"url", "http://x/app.js"}}}}}}}}},
              "no rows: 3 Error: gone (http://x/app.js)"},
             {json{{"method", "Runtime.consoleAPICalled"}, {"params", {{"type", "log"}, {"args", {{{"value", "hi"}}}}}}},
              std::nullopt},
             {json{{"method", "Page.loadEventFired"}}, std::nullopt},
             {json("not an object"), std::nullopt}})
        EXPECT_EQ(error_of(c.event), c.error) << c.event.dump();

    std::vector<std::string> errors;
    // Only a repeat of the newest entry is merged: the three leading "a" become one, while the "a"
    // after "b" is kept as a new entry.
    for (const char* one : {"a", "a", "a", "b", "a"}) note_error(errors, one);
    EXPECT_EQ(errors, (std::vector<std::string>{"a", "b", "a"}));
    // One text beyond the length bound is cut to exactly k_longest_error rather than refused.
    note_error(errors, std::string(5000, 'x'));
    EXPECT_EQ(errors.back().size(), k_longest_error);
    // The numbers all differ, so nothing merges and only the bound on the count can stop the list
    // growing.
    for (int i = 0; i < 500; ++i) note_error(errors, std::to_string(i));
    EXPECT_EQ(errors.size(), k_most_errors);

    EXPECT_EQ(attached(json{{"method", "Target.attachedToTarget"},
                            {"params", {{"sessionId", "F"}, {"targetInfo", {{"type", "iframe"}}}}}})
                  .value().frame,
              true);
    // A worker with no sessionId still yields a value; only its frame flag is false.
    EXPECT_FALSE(attached(json{{"method", "Target.attachedToTarget"}, {"params", {{"targetInfo", {{"type", "worker"}}}}}})
                     .value().frame);
    // The value is JSON text inside the JSON reply, so it is parsed a second time to get at "drew"
    // and "sign".
    EXPECT_EQ(viewer_said(json{{"result", {{"result", {{"value", R"({"drew":true,"sign":"s"})"}}}}}}),
              (std::pair<bool, std::string>{true, "s"}));
    // Text that does not parse counts as an answer of not drawn with an empty sign, whereas a
    // value that is no string, as in the next case, is no answer at all.
    EXPECT_EQ(viewer_said(json{{"result", {{"result", {{"value", "{nope"}}}}}}), (std::pair<bool, std::string>{false, ""}));
    EXPECT_EQ(viewer_said(json{{"result", {{"result", {{"value", 3}}}}}}), std::nullopt);
}

TEST(BrowserPipe, PiecesSplitAtNulsWithinTheBound) {
    Splitter splitter;
    // The length is given because a plain literal would end at its first NUL. The 16 bytes are
    // {"id":1} with its NUL (9), {bad with its NUL (5), and the 2 bytes "[2". The first piece is
    // returned, the second is dropped as no JSON, and the third waits for its end.
    std::vector<json> got = splitter.feed(std::string("{\"id\":1}\0{bad\0[2", 16));
    EXPECT_EQ(got, (std::vector<json>{json{{"id", 1}}}));
    // The "]" completes the waiting "[2" into the array [2]. The second NUL closes an empty piece,
    // which yields nothing.
    got = splitter.feed(std::string("]\0\0", 3));
    EXPECT_EQ(got, std::vector<json>{json::array({2})});
    // An endless piece is dropped up to its NUL and never held whole.
    const std::string chunk(1 << 20, ' ');
    // The loop goes on while the sum sent is not yet above the bound, so it ends with more than
    // k_longest_message bytes sent and no NUL among them.
    for (std::size_t sent = 0; sent <= k_longest_message; sent += chunk.size()) splitter.feed(chunk);
    EXPECT_LE(splitter.pending(), k_longest_message);
    // The 11 bytes are "1", a NUL, {"id":3} and a NUL. The "1" would be valid JSON after the
    // spaces, but it belongs to the piece that grew too long and goes with it. Reading starts
    // again after that NUL, so only the object comes out.
    got = splitter.feed(std::string("1\0{\"id\":3}\0", 11));
    EXPECT_EQ(got, (std::vector<json>{json{{"id", 3}}}));
    EXPECT_EQ(splitter.pending(), 0u);
}

// A browser of our own: answers DevTools commands on fds 3 and 4 as the
// mode in FAKE_BROWSER says.
constexpr std::string_view k_fake = R"(#!/usr/bin/python3
import json, os, sys, time
mode = os.environ.get("FAKE_BROWSER", "")
if os.environ.get("FAKE_PID"):
    with open(os.environ["FAKE_PID"] + ".part", "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.environ["FAKE_PID"] + ".part", os.environ["FAKE_PID"])
if mode == "exit":
    sys.exit(0)
out = os.fdopen(4, "wb", buffering=0)
def say(message):
    out.write(json.dumps(message).encode() + b"\0")
buffer = b""
evaluations = 0
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        if mode == "deaf":
            time.sleep(3600)
        break
    buffer += chunk
    while b"\0" in buffer:
        piece, buffer = buffer.split(b"\0", 1)
        asked = json.loads(piece)
        method, n = asked["method"], asked["id"]
        result = {}
        if method == "Target.createTarget":
            result = {"targetId": "T"}
        elif method == "Target.attachToTarget":
            result = {"sessionId": "P"}
        elif method == "Page.navigate":
            out.write(b"{broken\0\xff\xfe\0")
            say({"method": "Target.attachedToTarget", "sessionId": "P",
                 "params": {"sessionId": "F", "targetInfo": {"type": "iframe"}}})
        elif method == "Runtime.runIfWaitingForDebugger":
            for _ in range(3):
                say({"method": "Runtime.exceptionThrown", "sessionId": "F", "params": {"exceptionDetails":
                     {"text": "Uncaught", "exception": {"description": "ReferenceError: nope is not defined\n  at x"}}}})
            say({"method": "Runtime.exceptionThrown", "sessionId": "P", "params": {"exceptionDetails": {"text": "viewer's own"}}})
            say({"method": "Log.entryAdded", "sessionId": "F",
                 "params": {"entry": {"level": "error", "text": "Failed to load", "url": "http://x/y.png"}}})
        elif method == "Runtime.evaluate":
            evaluations += 1
            drew = mode not in ("never", "deaf") and evaluations >= 2
            result = {"result": {"value": json.dumps({"drew": drew, "sign": "Opening the frame"})}}
        elif method == "Browser.close":
            if mode == "stubborn":
                continue
            sys.exit(0)
        say({"id": n, "result": result})
)";

// The scripted browser is written out as a program file that open() can start as it would a
// browser. TMPDIR is turned to a folder of the test's own, so that what a check leaves behind can
// be listed afterwards.
class BrowserCheck : public TempFolderTest {
protected:
    void SetUp() override {
        fake = temp() / "fake-browser";
        tarnwick::testing::spill(fake, k_fake);
        // The script is started by its path through its first line, which needs the execute bit.
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(tmp);
    }
    // The folder lies directly below /tmp and not in temp(), so it has to be removed here.
    void TearDown() override { std::filesystem::remove_all(tmp); }
    // No profile folder of a check is left in its temporary folder.
    void expect_no_profile() {
        for (const auto& entry : std::filesystem::directory_iterator(tmp))
            EXPECT_FALSE(entry.path().filename().string().starts_with("tarnwick-look-")) << entry.path();
    }
    std::filesystem::path fake;
    // Short: Chromium's own sockets go below it.
    std::filesystem::path tmp = "/tmp/tw-look-" + std::to_string(::getpid());
    // Declared after `tmp`, whose text it is built from; members are initialised in the order they
    // are declared, so swapping the two would read a path not yet made.
    EnvSet tmpdir{"TMPDIR", tmp.c_str()};
};

TEST_F(BrowserCheck, AScriptedBrowserIsDrivenToTheEnd) {
    struct Case {
        const char* mode;
        // Either what the check should report or the words of its failure.
        std::expected<Seen, std::string> seen;
    };
    // The script sends much more than these two. It repeats the frame's exception three times,
    // which is merged into one, and throws "viewer's own" on the page's session "P", which must
    // not be listed. It also sends broken pieces ahead of them, which must not stop the reading.
    const std::vector<std::string> heard{"Uncaught ReferenceError: nope is not defined", "Failed to load (http://x/y.png)"};
    // With no mode set, the script says it has drawn from its second evaluation on, so the check
    // has to ask more than once. With "exit" it ends before it has answered any command.
    for (const Case& c : std::vector<Case>{
             {"", Seen{true, "Opening the frame", heard}},
             {"exit", std::unexpected(std::string("the browser did not answer Target.createTarget"))},
         }) {
        const EnvSet mode("FAKE_BROWSER", c.mode);
        // The script does not load the address it is given, so nothing has to listen there.
        const auto seen = open(fake, "http://127.0.0.1:1/v/x");
        if (c.seen) {
            ASSERT_TRUE(seen) << seen.error();
            EXPECT_EQ(seen->drew, c.seen->drew);
            EXPECT_EQ(seen->sign, c.seen->sign);
            EXPECT_EQ(seen->errors, c.seen->errors);
        } else {
            ASSERT_FALSE(seen) << c.mode;
            // A browser gone at once may be met at the write or at the read.
            EXPECT_TRUE(seen.error() == c.seen.error() || seen.error().starts_with("the browser stopped listening: "))
                << seen.error();
        }
        // Asked after each case, since the profile must be gone when the check fails as well as
        // when it succeeds.
        expect_no_profile();
    }
    // With no program to run, the message carries the system's own reason for the failed start,
    // not a complaint about a missing answer.
    EXPECT_EQ(open(temp() / "missing", "about:blank").error(),
              (temp() / "missing").string() + " could not start: No such file or directory");
    expect_no_profile();
}

TEST_F(BrowserCheck, ABrowserThatIgnoresCloseIsKilled) {
    const EnvSet mode("FAKE_BROWSER", "stubborn");
    const auto started = std::chrono::steady_clock::now();
    const auto seen = open(fake, "http://127.0.0.1:1/v/x");
    ASSERT_TRUE(seen) << seen.error();
    // In this mode the script draws as usual and only skips Browser.close, so trouble at closing
    // must not spoil the result already seen.
    EXPECT_TRUE(seen->drew);
    // Only the lower limit is checked: a browser that ignores the close must have been given the
    // full grace before open() returned.
    EXPECT_GE(std::chrono::steady_clock::now() - started, k_close_grace);
    expect_no_profile();
}

// The agent server killed mid-check takes its browser with it.
TEST_F(BrowserCheck, ABrowserDiesWithTheCheck) {
    // Deaf: it neither draws nor ends when its pipe closes.
    const EnvSet mode("FAKE_BROWSER", "deaf");
    const std::filesystem::path pid_file = temp() / "browser.pid";
    // Both variables are set before the fork, so the child and the browser it starts inherit them.
    const EnvSet noted("FAKE_PID", pid_file.c_str());
    // The child runs the check and leaves by _exit, so it does not run on into the rest of the
    // test program or the fixture's destructors.
    const pid_t checker = ::fork();
    ASSERT_GE(checker, 0);
    if (checker == 0) {
        (void)open(fake, "http://127.0.0.1:1/v/x");
        ::_exit(0);
    }
    // One deadline serves both waits below, for the pid file to appear and for the browser to go,
    // so together they take about 20 seconds at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    // The script writes the number to a ".part" file and renames it, so once pid_file exists it
    // holds the whole number.
    const pid_t browser = std::stoi(tarnwick::testing::slurp(pid_file));
    ::kill(checker, SIGKILL);
    // Reaping the checker makes sure it has ended before the browser is looked for.
    int status = 0;
    ::waitpid(checker, &status, 0);
    // The browser was the checker's child; once it is gone it is reaped by
    // init and no longer answers a signal.
    while (::kill(browser, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Signal 0 delivers nothing and only asks whether the process is there. The deaf script sleeps
    // for an hour after its pipe closes, so its absence by now is not its own doing. Profiles are
    // not looked for here, as a checker ended by SIGKILL gets to run no cleanup; TearDown removes
    // the folder.
    EXPECT_NE(::kill(browser, 0), 0) << "the browser outlived the check";
}

// A loopback site for Chromium, which opens several connections at once:
// "/" is marked as the viewer marks itself once its frame has loaded, and
// its frame, on another site, throws at its first line, says an error on
// its console and asks for an image that is not there.
constexpr std::string_view k_site = R"(#!/usr/bin/python3
import http.server, os, sys
class Site(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        port = self.server.server_address[1]
        kind = "text/html"
        if self.path == "/v/device.js":
            kind = "text/javascript"
            body = "export async function identity() { return { did: 'did:dht:%s' }; }" % os.environ["BROWSER_KEY"]
        elif self.path == "/kept":
            body = ("<!doctype html><body><p id='sign'></p><script>"
                    "const o = indexedDB.open('tarnwick.device', 1); o.onsuccess = () => {"
                    " const g = o.result.transaction('self').objectStore('self').get('delegation');"
                    " g.onsuccess = () => { document.getElementById('sign').innerText = JSON.stringify(g.result);"
                    " document.body.dataset.loaded = 'true'; }; };</script></body>")
        elif self.path == "/frame":
            body = ("<!doctype html><script>nope();</script><script>console.error('the frame is empty')</script>"
                    "<script>new Image().src = '/gone.png'</script><p>frame</p>")
        elif self.path == "/":
            body = ("<!doctype html><body><iframe src='http://localhost:%d/frame' "
                    "onload=\"document.body.dataset.loaded='true'\"></iframe></body>" % port)
        else:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("content-type", kind)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
print(site.server_address[1], os.getpid(), flush=True)
site.serve_forever()
)";

// The stand-in site above, on a port of its own while the test runs.
class ChromiumSite : public BrowserCheck {
protected:
    void SetUp() override {
        BrowserCheck::SetUp();
        // The skip returns from SetUp with `site` null and `pid` 0, and TearDown still runs, so it
        // has to test both.
        if (const auto missing = tarnwick::testing::browser_missing()) GTEST_SKIP() << *missing;
        const std::filesystem::path script = temp() / "site.py";
        tarnwick::testing::spill(script, k_site);
        // The key goes into the script's environment, where /v/device.js reads it to name the
        // browser's did. With exec the shell is replaced by Python, so pclose waits for the server
        // itself.
        site = ::popen(("BROWSER_KEY=" + browser_key + " exec /usr/bin/python3 " + script.string()).c_str(), "r");
        ASSERT_NE(site, nullptr);
        // This blocks until the script has printed its port and process id. It prints them once
        // its socket is bound and listening, so at() gives usable addresses from here on.
        ASSERT_EQ(std::fscanf(site, "%d %d", &port, &pid), 2);
    }
    void TearDown() override {
        // The signal has to come before pclose, which waits for the server to end, and the server
        // would go on serving. A pid of 0 must be kept out, since kill would then signal the
        // test's own process group.
        if (pid > 0) ::kill(pid, SIGTERM);
        if (site) ::pclose(site);
        BrowserCheck::TearDown();
    }
    std::string at(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
    // Made anew for each test. Only the address is kept, which is enough for the page to give its
    // did.
    const std::string browser_key = hail::SigningKey::generate().address();
    FILE* site = nullptr;
    int port = 0;
    int pid = 0;
};

// What the check's browser signs in with: a person of its own, vouching for
// the browser's key and no other, new for every check.
TEST(BrowserVisitor, AFreshPersonVouchesForTheBrowsersKey) {
    // A bare address without "did:dht:", which is the form the delegation's steward is compared
    // with below.
    const std::string browser = hail::SigningKey::generate().address();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const auto first = fresh_visitor("did:dht:" + browser);
    const auto second = fresh_visitor("did:dht:" + browser);
    // Both are checked before either is dereferenced.
    ASSERT_TRUE(first && second);
    const auto vouched = hail::SignedDelegation::from_json(*first);
    ASSERT_TRUE(vouched) << first->dump();
    EXPECT_EQ(vouched->delegation.steward, browser);
    EXPECT_EQ(vouched->delegation.scope, "device");
    // Both calls were given the same did, so the difference can only come from the person made
    // within each call.
    EXPECT_NE(vouched->delegation.frame, (*second)["delegation"]["frame"]) << "a new person each time";
    // As a door reads the sign-in: the person's did, signed by the browser.
    const auto who = hail::person::who_signs(hail::person::device_did(vouched->delegation.frame, browser), *vouched, now);
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(who->user, vouched->delegation.frame);
    EXPECT_EQ(who->device, browser);
    // The same delegation is presented for a device key it was not made for. The refusal shows
    // that the vouch is bound to one key and does not serve for any device naming that person.
    const std::string other = hail::SigningKey::generate().address();
    EXPECT_FALSE(hail::person::who_signs(hail::person::device_did(vouched->delegation.frame, other), *vouched, now));
    // The address alone is refused: the caller has to pass the did with its prefix.
    EXPECT_FALSE(fresh_visitor(browser)) << "no did";
}

// Before the link, the browser keeps the delegation on the link's origin,
// where the page reads it back; a vouch that fails ends the check.
TEST_F(ChromiumSite, TheVisitorIsKeptOnTheLinksOrigin) {
    std::string asked;
    // The fragment "#x" is not sent to the server, so /kept is still served. The function gets the
    // did that the site's /v/device.js gave and hands back a json to be kept. The page reads that
    // out of the browser's database and shows it as its sign. The "è" checks that text outside
    // ASCII survives the whole way.
    const auto seen = open("/usr/bin/chromium", at("/kept#x"), [&](std::string_view did) -> std::expected<json, std::string> {
        asked = did;
        return json{{"kept", "hère"}};
    });
    ASSERT_TRUE(seen) << seen.error();
    // `asked` is filled through the reference while open() runs, so it is compared only after the
    // check has returned.
    EXPECT_EQ(asked, "did:dht:" + browser_key);
    EXPECT_TRUE(seen->drew);
    EXPECT_EQ(seen->sign, R"({"kept":"hère"})");
    expect_no_profile();
    const auto refused = open("/usr/bin/chromium", at("/kept"), [](std::string_view) -> std::expected<json, std::string> {
        return std::unexpected(std::string("no person today"));
    });
    // The reason given by the function comes through unchanged behind the check's own words, and
    // no result is returned with it.
    EXPECT_EQ(refused, std::unexpected(std::string("the browser could not sign in: no person today")));
    expect_no_profile();
}

TEST_F(ChromiumSite, ChromiumReportsWhatTheFrameThrew) {
    // No function is passed here, so this check runs without a visitor.
    const auto seen = open("/usr/bin/chromium", at("/"));
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_TRUE(seen->drew);
    EXPECT_EQ(seen->errors, (std::vector<std::string>{"Uncaught ReferenceError: nope is not defined",
                                                    "the frame is empty (http://localhost:" + std::to_string(port) + "/frame)",
                                                    "Failed to load resource: the server responded with a status of 404 "
                                                    "(Not Found) (http://localhost:" + std::to_string(port) + "/gone.png)"}));
    expect_no_profile();
}

}  // namespace
}  // namespace tarnwick::browser::test
