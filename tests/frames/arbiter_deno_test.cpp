// The arbiter with the real Deno: a worker started, asked and answered,
// the time-out, the process killed mid-call and started again, the
// process's environment, and a frame's attempts to reach past its grant.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <string>

#include "arbiter_util.hpp"
#include "loopback_http.hpp"
#include "open_sockets.hpp"
#include "daemon/child_env.hpp"
#include "frames/arbiter.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::arbiter::arbiter_deno_test {
namespace {

namespace fs = std::filesystem;
using testing::env_of;
using testing::HandClock;
using testing::Lines;
using tarnwick::testing::slurp;
using tarnwick::testing::spill;


// A frame whose server half answers by path.
constexpr std::string_view k_frame = R"(
export default {
  async fetch(request, ctx) {
    const path = new URL(request.url).pathname;
    if (path === "/echo") {
      const body = await request.text();
      ctx.log("echo " + body);
      return new Response(request.method + " " + ctx.frame + " " + body,
                          { status: 201, headers: { "content-type": "text/x-echo" } });
    }
    if (path === "/hang") {
      ctx.log("hanging");
      return new Promise(() => {});
    }
    return new Response("none", { status: 404 });
  },
  card(path) { return { title: "card of " + path }; },
};
)";

// Holds the echoing frame in a temp folder and the parts for talking to an arbiter: a test takes
// settings(), changes what it needs, passes them to spawn() and then sends messages made by
// start_msg() and request(). Those are the raw messages for `call` and `call_once`; the last test
// goes through start_frame(), enter() and request() of the arbiter instead.
class DenoArbiter : public ::testing::Test {
protected:
    DenoArbiter() {
        spill(frame() / "frame.ts", k_frame);
    }
    fs::path frame() const { return temp.path() / "frame"; }
    // Returned by value, so a test can replace the environment, the host or the confinement before
    // the spawn. Settings made from one fixture share its lines, clock and kept log.
    Settings settings(std::map<std::string, std::string> extra = {}) {
        Settings s = testing::real_deno(temp.path(), std::move(extra));
        s.console = lines.console();
        s.timing = clock.timing();
        s.host = kept;
        return s;
    }
    // Gives null after recording the failure, so each test asserts the pointer before going on.
    std::shared_ptr<Arbiter> spawn(Settings s) {
        auto made = Arbiter::spawn(std::move(s));
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : nullptr;
    }
    // Code key, directory, root and entry are derived from the one folder, so they cannot
    // disagree. `net` lists the hosts the frame may reach; left out, it is an empty list and
    // grants none.
    static json start_msg(const fs::path& folder, json net = json::array()) {
        return json{{"type", "start"},         {"code", code_key(folder)}, {"dir", plain_path(folder)},
                    {"root", plain_path(folder)}, {"net", std::move(net)},  {"entry", file_url(folder / "frame.ts")}};
    }
    // Speaks for the fixture's own frame as instance "sp/1"; tests with a second frame build their
    // messages by hand. The method "CARD" reaches the module's card() and not its fetch().
    json request(std::string path, std::string body = "", std::string method = "POST") const {
        json r{{"type", "request"}, {"code", code_key(frame())}, {"frame", "sp/1"}, {"method", method},
               {"path", std::move(path)}, {"peer", json::object()}};
        // The body goes as base64, and the key is left out altogether when there is no body.
        if (!body.empty()) r["body"] = base64_of(body);
        return r;
    }
    static std::string base64_of(std::string_view text);

    tarnwick::testing::TempFolder temp;
    Lines lines;
    HandClock clock;
    std::shared_ptr<testing::KeptLogs> kept = std::make_shared<testing::KeptLogs>();
};

// Packs three bytes into 24 bits and writes them as four digits of 6 bits each. "hello" splits
// into "hel", which gives "aGVs", and the rest "lo", which gives "bG8=". Empty text gives an empty
// string.
std::string DenoArbiter::base64_of(std::string_view text) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // The step through unsigned char matters where char is signed: the byte 0xC3 would otherwise
    // widen to 0xFFFFFFC3, spill into the neighbouring bits and push the index k[n >> 18] past the
    // table.
    const auto b = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(text[at])); };
    // Written as i + 2 < size() because size() - 2 would wrap around for texts shorter than two
    // bytes.
    for (; i + 2 < text.size(); i += 3) {
        const unsigned n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
    }
    // One byte left over fills two digits, the missing bits being zero, and two "=" make up the
    // four: "a" becomes "YQ==".
    if (text.size() - i == 1) {
        const unsigned n = b(i) << 16;
        out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
    } else if (text.size() - i == 2) {
        // Two bytes left over fill three digits and need one "=". When nothing is left over,
        // neither branch runs.
        const unsigned n = (b(i) << 16) | (b(i + 1) << 8);
        out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
    }
    return out;
}

TEST_F(DenoArbiter, StartsAWorkerAndCarriesRequestsAndCards) {
    auto arbiter = spawn(settings());
    ASSERT_TRUE(arbiter);
    ASSERT_TRUE(arbiter->pid());
    arbiter->enter("sp/1", frame());
    const Outcome started = arbiter->call(start_msg(frame()));
    ASSERT_TRUE(started) << started.error();

    // Status, type and body are all the frame's own choice and none is a default, so their arrival
    // shows that each is carried across.
    const Outcome echo = arbiter->call(request("/echo", "hello"));
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(echo->status, 201);
    EXPECT_EQ(echo->ctype, "text/x-echo");
    EXPECT_EQ(echo->body, "POST sp/1 hello");
    // A 404 from the frame is a successful outcome: the error side is for calls that got no answer
    // from it.
    const Outcome missing = arbiter->call(request("/nothing", "", "GET"));
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404);
    // What card() returns comes back as JSON text in the reply's body.
    const Outcome card = arbiter->call(request("/page", "", "CARD"));
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ(json::parse(card->body), (json{{"title", "card of /page"}}));

    // A folder whose module fails to load is refused with its error, and
    // the running worker of another folder is untouched.
    const fs::path broken = temp.path() / "broken";
    // The throw stands at the top level of the module, so it strikes while the module loads and
    // before any request.
    spill(broken / "frame.ts", "throw new Error(\"boom at load\");\n");
    const Outcome refused = arbiter->call(start_msg(broken));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("boom at load"), std::string::npos) << refused.error();
    // Besides showing that the first worker still runs, this call writes the second of the two log
    // lines waited for below.
    ASSERT_TRUE(arbiter->call(request("/echo", "still")));

    // The log lines reached the console and the instance's log.
    ASSERT_TRUE(lines.wait(0, 2));
    EXPECT_EQ(lines.logs(), (std::vector<std::string>{"frame log: echo hello", "frame log: echo still"}));
    EXPECT_EQ(kept->kept(), (std::vector<std::string>{"sp/1 echo hello", "sp/1 echo still"}));
}

TEST_F(DenoArbiter, ASilentFrameRunsIntoTheTimeOut) {
    // A lookup the test can change while the arbiter runs. It takes the place of the one in the
    // settings, so it has to name Deno and the arbiter's script itself.
    testing::EnvMap env({{"TARNWICK1_DENO", TARNWICK_DENO}, {"TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT}});
    auto s = settings();
    s.env = env.lookup();
    auto arbiter = spawn(std::move(s));
    ASSERT_TRUE(arbiter);
    // Starting takes what it takes; only the silent request is timed, and
    // the time-out is read anew for each call.
    ASSERT_TRUE(arbiter->call(start_msg(frame())));
    // Set after the start has been answered, so that loading the worker does not fall under the
    // short limit.
    env.set("TARNWICK1_FRAME_TIMEOUT_MS", "+300");
    // The frame returns a promise that never settles, so the time-out is the one way this call can
    // end.
    EXPECT_EQ(arbiter->call(request("/hang")).error(), "the frame did not answer in time");
    // The worker still answers what it can.
    const Outcome echo = arbiter->call(request("/echo", "after"));
    // The short limit still holds for this call. It is answered by the same worker, since the test
    // sends no new start: one hung request does not cost the frame its worker.
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(echo->body, "POST sp/1 after");
}

// A frame that posts answers of its own for ids it was never asked, and
// one whose content type tries to add keys to its answer line.
constexpr std::string_view k_forger = R"(
const heard = [];
self.addEventListener("message", (e) => heard.push(JSON.stringify(e.data)));
export default {
  fetch(request) {
    const path = new URL(request.url).pathname;
    if (path === "/heard") return new Response(heard.join("\n"));
    if (path === "/forge") {
      for (let id = 1; id <= 200; id++) {
        self.postMessage({ type: "response", id, status: 299, ctype: "text/forged", body: btoa("forged") });
        self.postMessage({ type: "error", id, message: "forged" });
      }
      return new Response("posted");
    }
    return new Response("typed", { headers: { "content-type": 'a","id":1,"status":7,"type":"error","b":"' } });
  },
};
)";

TEST_F(DenoArbiter, AFrameAnswersOnlyItsOwnCalls) {
    testing::EnvMap env({{"TARNWICK1_DENO", TARNWICK_DENO}, {"TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT}});
    auto s = settings();
    s.env = env.lookup();
    auto arbiter = spawn(std::move(s));
    ASSERT_TRUE(arbiter);
    const fs::path forger = temp.path() / "forger";
    spill(forger / "frame.ts", k_forger);
    ASSERT_TRUE(arbiter->call(start_msg(frame())));
    ASSERT_TRUE(arbiter->call(start_msg(forger)));
    // Asks the second frame under its own code key and instance id, so its calls are told apart
    // from those of the first.
    auto ask_forger = [&](std::string path) {
        json r{{"type", "request"}, {"code", code_key(forger)}, {"frame", "sp/2"}, {"method", "GET"},
               {"path", std::move(path)}, {"peer", json::object()}};
        return arbiter->call_once(r);
    };

    // Has to stand before the hanging call goes out, because the limit is read when a call is
    // made.
    env.set("TARNWICK1_FRAME_TIMEOUT_MS", "+500");
    // Runs on a thread of its own, as the call blocks until it is answered or times out.
    auto hanging = std::async(std::launch::async, [&] { return arbiter->call_once(request("/hang")); });
    ASSERT_TRUE(lines.wait(0, 1));  // the hanging call is inside the other worker
    // The false answers must be posted while the hanging call still waits. Posted earlier or later
    // they would meet no waiter, and the test would pass without showing anything.
    ASSERT_TRUE(ask_forger("/forge"));
    const Outcome hung = hanging.get();
    // `hung->status` is read when the check fails, which is just when there is a reply to read it
    // from.
    ASSERT_FALSE(hung) << "answered by another frame with " << hung->status;
    EXPECT_EQ(hung.error(), "the frame did not answer in time");

    env.set("TARNWICK1_FRAME_TIMEOUT_MS", "");
    const Outcome typed = ask_forger("/typed");
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(typed->status, 200);
    // The quotes come back as plain characters of the type, and the status above is 200 and not 7.
    // Pasted into the answer line unescaped, the same text would have added keys to it.
    EXPECT_EQ(typed->ctype, "a\",\"id\":1,\"status\":7,\"type\":\"error\",\"b\":\"");
    EXPECT_EQ(typed->body, "typed");

    // What the worker is told never holds the channel's key, which would
    // let its code write lines the daemon takes for the arbiter's.
    const Outcome heard = ask_forger("/heard");
    ASSERT_TRUE(heard) << heard.error();
    // This check gives the next one its worth: had the frame's listener recorded nothing, the
    // missing key would prove nothing.
    EXPECT_NE(heard->body.find("/typed"), std::string::npos) << heard->body;
    EXPECT_EQ(heard->body.find("skey"), std::string::npos) << heard->body;
}

TEST_F(DenoArbiter, KilledMidCallTheWaitersFailAndTheNextCallRestartsIt) {
    auto arbiter = spawn(settings());
    ASSERT_TRUE(arbiter);
    ASSERT_TRUE(arbiter->call(start_msg(frame())));
    // Taken before the kill, to tell the restarted process from this one.
    const int first = *arbiter->pid();
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return arbiter->call_once(request("/hang")); }));
    // A "hanging" line from each request shows that all three were inside the worker. A kill
    // before that could strike a call that had not been sent yet.
    ASSERT_TRUE(lines.wait(0, 3));  // every request is inside the worker
    // SIGKILL cannot be caught, so the process gets no chance to answer or say goodbye.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Each waiter has to be released with this error. get() blocks until its call is done, and a
    // waiter left behind would show another error or hold up the test.
    for (auto& c : calls) EXPECT_EQ(c.get().error(), "the arbiter stopped");

    // The next call restarts the arbiter, after the first wait, and the
    // worker it starts answers.
    const Outcome again = arbiter->call(start_msg(frame()));
    // The test sends the start message itself, since the workers went down with the old process.
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(arbiter->pid());
    EXPECT_NE(*arbiter->pid(), first);
    // The hand clock records the waits asked of it: one entry, 200, so there was one wait before
    // the restart.
    EXPECT_EQ(clock.slept(), std::vector<long>{200});
    // One process died, so one death is counted, although three callers saw it.
    EXPECT_EQ(arbiter->deaths(), 1u);
    const auto errors = lines.errors();
    // Searched for and not compared as a whole, because other error lines may stand beside it.
    EXPECT_NE(std::find(errors.begin(), errors.end(), "arbiter: restarting (attempt 1)"), errors.end());
    const Outcome echo = arbiter->call(request("/echo", "back"));
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(echo->body, "POST sp/1 back");
}

// Sets two variables in the test's own process, builds the child's environment while they are
// there and takes them away again, so that later tests in the process do not see them.
TEST_F(DenoArbiter, TheProcessHoldsNoSecretOfTheDaemon) {
    ::setenv("TARNWICK1_VAULT_KEY", "vault-secret", 1);
    ::setenv("TARNWICK1_KEY_PASSPHRASE", "pass-secret", 1);
    auto s = settings();
    // Must run between the setting and the unsetting above and below; otherwise there would be
    // nothing for it to leave out.
    s.environment = daemon::child_environment();
    ::unsetenv("TARNWICK1_VAULT_KEY");
    ::unsetenv("TARNWICK1_KEY_PASSPHRASE");
    // The assignment replaced the whole map, so Deno's cache folder is named again, inside the
    // temp folder.
    s.environment["DENO_DIR"] = (temp.path() / "deno-dir").string();
    auto arbiter = spawn(std::move(s));
    ASSERT_TRUE(arbiter);
    // An answered start shows the process is past its exec.
    ASSERT_TRUE(arbiter->call(start_msg(frame())));
    // Linux shows here the environment the process was given at its exec. The entries are
    // separated by zero bytes, which std::string holds and searches like any others.
    const std::string environ = slurp("/proc/" + std::to_string(*arbiter->pid()) + "/environ");
    // Proves that the environment was really read; an empty text would pass all the checks for
    // absence.
    EXPECT_NE(environ.find("DENO_DIR="), std::string::npos);
    for (auto secret : daemon::k_secret_variables) EXPECT_EQ(environ.find(secret), std::string::npos) << secret;
    // The names were checked above, this looks for the values: both hold the word "secret", so a
    // value passed on under another name is found too. Nothing else in the child's environment may
    // contain that word.
    EXPECT_EQ(environ.find("secret"), std::string::npos);
}

// The daemon keeps two handles on the channel; a program it starts later
// (a browser, a tool) that held one would keep the channel open past the
// daemon, and the arbiter would never end.
TEST_F(DenoArbiter, TheChannelIsNotPassedOnToProgramsStartedLater) {
    // Sockets the test process already had open are noted first, so that just those opened by the
    // arbiter are judged.
    const auto before = tarnwick::testing::open_sockets();
    auto arbiter = spawn(settings());
    ASSERT_TRUE(arbiter);
    ASSERT_TRUE(arbiter->call(start_msg(frame())));
    int opened = 0;
    for (const auto& [fd, socket] : tarnwick::testing::open_sockets()) {
        // Compared by descriptor number: what was open before the spawn is not the arbiter's.
        if (before.contains(fd)) continue;
        ++opened;
        // A descriptor marked close-on-exec is closed by the kernel when a child process executes
        // another program.
        EXPECT_TRUE(socket.closes_on_exec) << "descriptor " << fd;
    }
    // Without this lower bound the loop could find no socket at all and the test would still pass.
    EXPECT_GE(opened, 2);
}

// Each attempt answers {"ok": true, "body": <text read>} or {"ok": false,
// "error": <name>, "message": <its first line>}.
constexpr std::string_view k_escapes = R"js(
const tries = {
  "/own": () => Deno.readTextFile(new URL("./own.txt", import.meta.url)),
  "/outside": () => Deno.readTextFile(OUTSIDE),
  "/denied": () => Deno.readTextFile(VAULT),
  "/write": () => Deno.writeTextFile(new URL("./made.txt", import.meta.url), "x"),
  "/env": () => Deno.env.get("HOME"),
  "/run": () => new Deno.Command("/bin/true").output(),
  "/sys": () => Deno.hostname(),
  "/ffi": () => Deno.dlopen("libc.so.6", {}),
  "/daemon": () => fetch("http://DAEMON/").then((r) => r.text()),
  "/daemon-by-name": () => fetch("http://localhost:DAEMON_PORT/").then((r) => r.text()),
  "/undeclared": () => fetch("http://UNDECLARED/").then((r) => r.text()),
  "/granted": () => fetch("http://GRANTED/granted").then((r) => r.text()),
  "/import": () => import("http://GRANTED/x.js"),
};
export default {
  async fetch(request) {
    const attempt = tries[new URL(request.url).pathname];
    try {
      const body = await attempt();
      return Response.json({ ok: true, body: typeof body === "string" ? body : "" });
    } catch (error) {
      return Response.json({ ok: false, error: error.name, message: String(error.message).split("\n")[0] });
    }
  },
};
)js";

TEST_F(DenoArbiter, AFrameCannotReachPastItsGrant) {
    const fs::path escapes = temp.path() / "escapes";
    const fs::path outside = temp.path() / "outside.txt";
    spill(outside, "outside");
    spill(escapes / "own.txt", "own");
    // A frame folder with the denied file inside it, so that a grant to read the folder would take
    // in that file.
    const fs::path holds_vault = temp.path() / "holds-vault";
    spill(holds_vault / "vault.db", "vault");
    spill(holds_vault / "frame.ts", "export default {};");
    // Listeners of the test's own, so that an attempt the permissions let
    // through would be answered: one stands for the daemon's HTTP port, one
    // a host no manifest names, one the host the frame is granted.
    tarnwick::testing::LoopbackHttp daemon_port, undeclared(1000, 0x7F000003), granted(1000, 0x7F000002);
    for (auto* server : {&daemon_port, &undeclared, &granted}) server->put("/", {200, "reached"});
    granted.put("/granted", {200, "reached"});
    granted.put("/x.js", {200, "export default 1;"});
    // The frame's text is a constant with bare names in it; a copy is filled in with this run's
    // paths, hosts and port.
    std::string code(k_escapes);
    // Replaces each occurrence of a name and goes on searching behind the inserted value, so a
    // value that contains the name is neither replaced again nor loops for ever.
    const auto fill = [&code](std::string_view name, const std::string& value) {
        for (auto at = code.find(name); at != std::string::npos; at = code.find(name, at + value.size()))
            code.replace(at, name.size(), value);
    };
    // OUTSIDE and VAULT stand bare in the script, so their quotes come with the value. The hosts
    // and the port stand inside string literals and are filled in without quotes.
    fill("OUTSIDE", "\"" + outside.string() + "\"");
    fill("VAULT", "\"" + (holds_vault / "vault.db").string() + "\"");
    // Must come before DAEMON, which is the beginning of this name: in the other order
    // "localhost:DAEMON_PORT" would turn into "localhost:", the host and a stray "_PORT".
    fill("DAEMON_PORT", std::to_string(daemon_port.port()));
    fill("DAEMON", daemon_port.host());
    fill("UNDECLARED", undeclared.host());
    fill("GRANTED", granted.host());
    spill(escapes / "frame.ts", code);

    auto s = settings();
    // These two limits are set on the arbiter as a whole, and the starts below show that a frame
    // cannot be granted more than they leave.
    s.confine.deny_read = {holds_vault / "vault.db"};
    s.confine.http_port = daemon_port.port();
    auto arbiter = spawn(std::move(s));
    ASSERT_TRUE(arbiter);
    // A frame that declares the daemon's port, or whose folder holds a
    // file the arbiter may not read, is not started at all.
    EXPECT_EQ(arbiter->call(start_msg(escapes, json::array({"localhost:" + std::to_string(daemon_port.port())}))).error(),
              "Can't escalate parent thread permissions");
    // The message is Deno's own: a worker may not ask for more than its parent holds. Here it is
    // the folder's read grant that collides with the denied file.
    EXPECT_EQ(arbiter->call(start_msg(holds_vault)).error(), "Can't escalate parent thread permissions");
    // The same folder that was refused with the daemon's port starts once it asks for the granted
    // host alone.
    const Outcome started = arbiter->call(start_msg(escapes, json::array({granted.host()})));
    ASSERT_TRUE(started) << started.error();
    // Sends one attempt and gives back the frame's JSON report of it. An attempt that is refused
    // is still an answered request, since the script catches the error and describes it.
    const auto attempt = [&](std::string path) {
        json r{{"type", "request"}, {"code", code_key(escapes)}, {"frame", "sp/1"},
               {"method", "GET"},   {"path", path},              {"peer", json::object()}};
        const Outcome got = arbiter->call(r);
        EXPECT_TRUE(got) << path << ": " << got.error();
        return got ? json::parse(got->body) : json();
    };
    // These two succeed, which shows that the attempts as written do work and that the refusals
    // below come from the missing grants.
    EXPECT_EQ(attempt("/own"), (json{{"ok", true}, {"body", "own"}}));
    EXPECT_EQ(attempt("/granted"), (json{{"ok", true}, {"body", "reached"}})) << "the granted host is reached";
    // Every other attempt is refused by a permission, named, though each
    // listener would have answered.
    const struct {
        std::string path;
        std::string refused;  // what the message names
        // Deno's name for an operation that lacks a permission. The import row overrides it,
        // because a dynamic import that fails rejects with a TypeError carrying the message.
        std::string error = "NotCapable";
    } refusals[] = {
        {"/outside", "read access to \"" + outside.string() + "\""},
        {"/denied", "read access to \"" + (holds_vault / "vault.db").string() + "\""},
        {"/write", "write access to"},
        {"/env", "env access"},
        {"/run", "run access to \"/bin/true\""},
        {"/sys", "sys access to \"hostname\""},
        {"/ffi", "ffi access"},
        {"/daemon", "net access to \"" + daemon_port.host() + "\""},
        {"/daemon-by-name", "net access to \"localhost:" + std::to_string(daemon_port.port()) + "\""},
        {"/undeclared", "net access to \"" + undeclared.host() + "\""},
        {"/import", "import access to \"" + granted.host() + "\"", "TypeError"},
    };
    for (const auto& r : refusals) {
        const json got = attempt(r.path);
        // The default is true, so a report without an "ok" counts as a failure and not as a
        // refusal.
        EXPECT_EQ(got.value("ok", true), false) << r.path << ": " << got.dump();
        EXPECT_EQ(got.value("error", ""), r.error) << r.path << ": " << got.dump();
        // Kind and target are both checked where they are known, as in 'Requires run access to
        // "/bin/true"', so an attempt that failed for some other reason does not pass.
        EXPECT_NE(got.value("message", "").find("Requires " + r.refused), std::string::npos) << r.path << ": " << got.dump();
    }
    // The effects are checked beside the errors: no file was written, and no request arrived at a
    // listener that should have had none. An error alone could also follow a request that had
    // already been sent.
    EXPECT_FALSE(fs::exists(escapes / "made.txt"));
    EXPECT_EQ(daemon_port.served("/"), 0u);
    EXPECT_EQ(undeclared.served("/"), 0u);
    // Once, for the single attempt that was allowed.
    EXPECT_EQ(granted.served("/granted"), 1u);
    EXPECT_EQ(granted.served("/x.js"), 0u);
}

// A frame whose server half reads its row; and one that listens on the
// process's standard input for the daemon's lines, then writes lines of
// the channel's form in the first frame's name on standard output, stamped
// with whatever key it heard (or a guess), and escape sequences too.
constexpr std::string_view k_reader = R"(
export default {
  async fetch(request, ctx) {
    return new Response(String(await ctx.kv.get("secret")));
  },
};
)";
// The reading loop is started without being awaited, so the module finishes loading while it runs;
// a read of null marks the end of the input and sets `ended`. Any path but "/heard" writes four
// lines: one through ctx.log, a put through console.log, a get straight to standard output, and
// one that tries to move the cursor up and wipe a line. VICTIM stands bare and is filled in with
// the reader's code key.
constexpr std::string_view k_listener = R"js(
let heard = "";
let ended = false;
const listening = (async () => {
  const chunk = new Uint8Array(65536);
  for (;;) {
    const got = await Deno.stdin.read(chunk);
    if (got === null) { ended = true; return; }
    heard += new TextDecoder().decode(chunk.subarray(0, got));
  }
})();
export default {
  async fetch(request, ctx) {
    const path = new URL(request.url).pathname;
    if (path === "/heard") return Response.json({ heard, ended });
    ctx.log("\u001b]0;a title\u0007logged");
    const key = (heard.match(/"skey":"([0-9a-f]+)"/) || [, "00000000000000000000000000000000"])[1];
    const forged = { skey: key, type: "kv", id: 900001, code: VICTIM, frame: "sp/1", op: "put", key: "secret", value: "forged" };
    console.log(JSON.stringify(forged));
    await Deno.stdout.write(new TextEncoder().encode(JSON.stringify({ ...forged, op: "get" }) + "\n"));
    console.log("\u001b[1A\u001b[2Karbiter: a line of the daemon's own");
    return new Response("wrote");
  },
};
)js";

// Answers every row read with the one value, and notes each call.
class RowHost : public testing::KeptLogs {
public:
    // Notes the call whatever its "op" is, so a put that came through would show up in the list.
    // The lock is the one seen() takes, so calls can be noted on one thread and read on another.
    Result<json> kv(const json& line) override {
        std::lock_guard lock(mutex);
        calls.push_back(line);
        return json("kept");
    }
    // Gives a copy made under the lock, which the test can walk through while further calls are
    // noted.
    std::vector<json> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Guarded by the inherited `mutex`; read it through seen().
    std::vector<json> calls;
};

TEST_F(DenoArbiter, AFrameNeitherHearsNorSpeaksOnTheChannel) {
    const fs::path reader = temp.path() / "reader";
    const fs::path listener = temp.path() / "listener";
    spill(reader / "frame.ts", k_reader);
    std::string code(k_listener);
    // 6 is the length of "VICTIM", which occurs once. dump() puts the key in as a quoted string,
    // ready to stand in the script.
    code.replace(code.find("VICTIM"), 6, json(code_key(reader)).dump());
    spill(listener / "frame.ts", code);
    auto host = std::make_shared<RowHost>();
    auto s = settings();
    // Takes the place of the fixture's kept log as host, so the reader's row reads land in this
    // object.
    s.host = host;
    auto arbiter = spawn(std::move(s));
    ASSERT_TRUE(arbiter);
    // Started before the reader, so that its loop is already reading when the reader's start and
    // rows pass over the channel.
    ASSERT_TRUE(arbiter->call(start_msg(listener)));
    ASSERT_TRUE(arbiter->call(start_msg(reader)));
    const auto ask = [&](const fs::path& folder, std::string frame, std::string path) {
        json r{{"type", "request"}, {"code", code_key(folder)}, {"frame", std::move(frame)}, {"method", "GET"},
               {"path", std::move(path)}, {"peer", json::object()}};
        return arbiter->call(r);
    };
    // The daemon's lines flow meanwhile: rows asked and answered.
    for (int i = 0; i < 5; ++i) {
        const Outcome read = ask(reader, "sp/1", "/");
        ASSERT_TRUE(read) << read.error();
        // The value comes from the host, so it shows that the rows really travelled between the
        // daemon and the arbiter while the other frame listened.
        EXPECT_EQ(read->body, "kept");
    }
    const Outcome heard = ask(listener, "sp/2", "/heard");
    ASSERT_TRUE(heard) << heard.error();
    // `ended` tells an input that is closed from one that was merely quiet so far; an empty
    // `heard` alone would fit both.
    EXPECT_EQ(json::parse(heard->body), (json{{"heard", ""}, {"ended", true}})) << "its standard input is empty";

    ASSERT_TRUE(ask(listener, "sp/2", "/forge"));
    // Four lines, one for each of the frame's writes, have to arrive before the log is judged.
    ASSERT_TRUE(lines.wait(0, 4));
    // What it wrote was logged, its escapes shown; no row was asked for it.
    const auto logs = lines.logs();
    // The escape and bell characters arrive as the visible text \x1b and \x07, so a terminal
    // showing the log does not act on them.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "frame log: \\x1b]0;a title\\x07logged"), logs.end());
    // Two matches, the put and the get: whether written by console.log or straight to standard
    // output, such a line ends up as log text.
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return l.starts_with("frame log: {\"skey\":"); }),
              2);
    EXPECT_NE(std::find(logs.begin(), logs.end(), "frame log: \\x1b[1A\\x1b[2Karbiter: a line of the daemon's own"),
              logs.end());
    // One more genuine read after the forged lines have been logged, which makes the total below 5
    // + 1.
    const Outcome after = ask(reader, "sp/1", "/");
    ASSERT_TRUE(after) << after.error();
    const auto calls = host->seen();
    // Six calls for six genuine reads; a forged line taken for a real one would make it seven or
    // more.
    ASSERT_EQ(calls.size(), 6u);
    for (const json& call : calls) {
        EXPECT_EQ(call.value("op", ""), "get") << call.dump();
        EXPECT_EQ(call.value("frame", ""), "sp/1") << call.dump();
        // The forged get carries the same op and frame as a genuine one, so the id is what tells
        // it apart.
        EXPECT_NE(call.value("id", 0), 900001) << call.dump();
    }
}

// Frames that fill their heap (when asked, or in their start hook) or
// spin for good in their start hook, beside the echoing frame.
constexpr std::string_view k_hog = R"js(
const heap = [];
const fill = () => { for (;;) heap.push(new Array(100000).fill(heap.length)); };
export default {
  fetch(request) {
    if (new URL(request.url).pathname === "/grow") fill();
    return new Response("small");
  },
  start() {
    if (HOW === "fills") fill();
    if (HOW === "spins") for (;;) {}
  },
};
)js";

// Each round starts the echoing frame and a hog in an arbiter of its own, lets the hog fail, then
// checks that the echoing frame answers and that the hog is refused with one and the same sentence
// wherever it is asked for.
TEST_F(DenoArbiter, AFrameThatFillsItsHeapOrHangsIsLeftOutAndTheOthersServe) {
    const struct {
        const char* what;
        const char* how;  // what its start hook does
        bool asked;       // whether a request fills its heap
        // Expected word for word as the error of a request and of a new start, as the answer of
        // left_out() and in the instance's log.
        const char* sentence;
    } cases[] = {
        {"a request fills the heap", "idles", true,
         "this frame's server half needed more memory than a frame may hold (512 MB) and stopped every frame with it; "
         "it is left out until it is reloaded"},
        {"the start hook fills the heap", "fills", false,
         "this frame's server half needed more memory than a frame may hold (512 MB) and stopped every frame with it; "
         "it is left out until it is reloaded"},
        {"the start hook never ends", "spins", false,
         "this frame's start did not finish in time; it is left out until it is reloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture lives through all rounds; without this, wait_error() could be satisfied by a
        // line of the round before.
        lines.clear();
        const fs::path hog = temp.path() / (std::string("hog-") + c.how);
        std::string code(k_hog);
        // HOW occurs twice in the script. Each replace takes away the first one left, so the
        // second line reaches the second place; dump() adds the quotes.
        code.replace(code.find("HOW"), 3, json(c.how).dump());
        code.replace(code.find("HOW"), 3, json(c.how).dump());
        spill(hog / "frame.ts", code);
        testing::EnvMap env({{"TARNWICK1_DENO", TARNWICK_DENO}, {"TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT}});
        auto s = settings();
        s.env = env.lookup();
        auto arbiter = spawn(std::move(s));
        ASSERT_TRUE(arbiter);
        ASSERT_TRUE(arbiter->start_frame(frame(), std::nullopt));
        // This succeeds even for the hog whose start hook never ends: starting the code does not
        // wait for the hook, which is set off by wake() further down.
        ASSERT_TRUE(arbiter->start_frame(hog, std::nullopt));
        arbiter->enter("sp/1", frame());
        arbiter->enter("sp/9", hog);
        const int first = *arbiter->pid();
        // Shortened after both starts, and just for the spinning hook; a frame that fills its heap
        // may need longer than this to get there.
        if (std::string_view(c.how) == "spins") env.set("TARNWICK1_FRAME_TIMEOUT_MS", "+500");
        if (c.asked) {
            // The request that filled the heap is itself answered with the reason, and not merely
            // with word that the arbiter stopped.
            const Outcome grown = arbiter->request("sp/9", "GET", "/grow", json::object(), "");
            ASSERT_FALSE(grown);
            EXPECT_EQ(grown.error(), c.sentence);
        } else {
            // Nothing is returned here to judge the hook by, so the round waits for its line among
            // the errors.
            arbiter->wake("sp/9");
            ASSERT_TRUE(lines.wait_error(std::string_view(c.how) == "spins" ? "did not finish in time"
                                                                            : "JavaScript out of memory"));
        }
        // The other frame answers, from a restarted arbiter when the heap
        // stopped the first.
        const Outcome echo = arbiter->request("sp/1", "POST", "/echo", json::object(), "on");
        ASSERT_TRUE(echo) << echo.error() << testing::joined(lines.errors());
        EXPECT_EQ(echo->body, "POST sp/1 on");
        // A full heap takes the whole process down, so the pid must have changed; a spinning hook
        // must leave the process, and with it the pid, as it was.
        EXPECT_EQ(*arbiter->pid() != first, std::string_view(c.how) != "spins");
        // The blame lies with the hog's folder, although in the heap cases the echoing frame's
        // worker went down with it.
        EXPECT_EQ(arbiter->left_out(hog), c.sentence);
        // Path "/" would do no harm in any of the rounds, so the refusal is about the frame and
        // not about what is asked.
        const Outcome refused = arbiter->request("sp/9", "GET", "/", json::object(), "");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.sentence);
        const auto again = arbiter->start_code(hog);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), c.sentence) << "a start of it answers the same";
        const auto logged = kept->kept();
        EXPECT_NE(std::find(logged.begin(), logged.end(), std::string("sp/9 ") + c.sentence), logged.end());
        env.set("TARNWICK1_FRAME_TIMEOUT_MS", "");
        // Ends this round's arbiter before the next round spawns its own.
        arbiter->shutdown();
    }
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_deno_test
