// The frame arbiter against a bare Deno, both spawned in the same run and
// interleaved:
// - start: the time from spawning the arbiter to the first "started" of a
//   worker, against spawning `deno run` of a script that starts one module
//   worker on the same frame module and prints when it has loaded;
// - memory: the process's resident memory with 1, 20 and 50 idle workers
//   (each on a code folder of its own), against the bare script starting
//   the same number of module workers one after another; and what each
//   worker past the first adds;
// - requests: 8 threads calling the arbiter with "request" lines, against
//   the same handler in a bare `Deno.serve` hit by 8 client threads over
//   loopback HTTP/1.1 with kept-alive connections; a handler that parses a
//   1 KiB JSON body and answers 4 KiB, and one that answers nothing;
// - rows: 10,000 `ctx.kv` puts and then 10,000 gets from one worker's
//   request, served by the worker key-value service on a live space,
//   against KV.PUT and KV.GET lines through `door::dispatch` on that live
//   space, from one thread, into a table of the space (the door refuses a
//   session's own keys to all but its backend);
// - the whole road (`--road`: with the request figures): to a tandem session's origin
//   through the real loopback listener, its host routing, the page server,
//   the door and the arbiter, against the same handler in a bare
//   `Deno.serve`, 8 kept-alive connections each.
//
// Run it on its own cores (`taskset -c 0-1 build/release/bench/bench_arbiter`):
// the Deno processes inherit them.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "line_child.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/runtime.hpp"
#include "frames/manifest.hpp"
#include "live_profile.hpp"
#include "no_daemon.hpp"
#include "web/server.hpp"
#include "web/site.hpp"
#include "door/access.hpp"
#include "door/dispatch.hpp"
#include "door/live_space.hpp"
#include "door/reply.hpp"
#include "door/session_view.hpp"
#include "door/visitors.hpp"
#include "door/worker_services.hpp"
#include "frames/arbiter.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_arbiter {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// The bare script: module workers started one after another, each on one
// frame module, a line printed as each has loaded; or the default export's
// `fetch` of a frame module served by Deno.serve on a loopback port.
constexpr std::string_view k_bare = R"(const [mode, ...rest] = Deno.args;
const encoder = new TextEncoder();
const out = (text) => Deno.stdout.writeSync(encoder.encode(text + "\n"));
const kept = [];
if (mode === "workers") {
  const url = new URL("./bare_worker.js", import.meta.url).href;
  for (const entry of rest) {
    const worker = new Worker(url, { type: "module" });
    kept.push(worker);
    await new Promise((resolve) => {
      worker.onmessage = resolve;
      worker.postMessage(entry);
    });
    out("started");
  }
} else {
  const frame = (await import(rest[0])).default;
  Deno.serve({ hostname: "127.0.0.1", port: 0, onListen: ({ port }) => out("port " + port) },
             (request) => frame.fetch(request, {}));
}
for await (const _ of Deno.stdin.readable) {}
Deno.exit(0);
)";

constexpr std::string_view k_bare_worker = R"(self.onmessage = async (event) => {
  await import(event.data);
  self.postMessage("started");
};
)";

// An idle frame: it answers, but nobody asks.
constexpr std::string_view k_idle_frame = R"(export default {
  fetch() { return new Response("idle"); },
};
)";

// The handler of the request figures: "/json" parses the body and answers
// 4 KiB of JSON; "/empty" answers nothing.
constexpr std::string_view k_handler_frame = R"(const pad = "x".repeat(4096 - 16);
export default {
  async fetch(request) {
    if (new URL(request.url).pathname === "/empty") return new Response(null);
    const body = await request.json();
    return new Response(JSON.stringify({ n: body.n % 10, pad }), { headers: { "content-type": "application/json" } });
  },
};
)";

constexpr std::size_t k_answer_size = 4096;

void spill(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The environment both sides run in: nothing of ours, a cache of their own.
std::map<std::string, std::string> environment(const fs::path& box) {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", (box / "home").string()}, {"DENO_DIR", (box / "deno-dir").string()}};
}

double resident_mib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    bench::die("no resident size of process " + std::to_string(pid));
}

// A bare `deno run` with its input and output piped; it ends when its
// input closes.
class Bare : public bench::LineChild {
public:
    Bare(const fs::path& box, std::vector<std::string> args) : LineChild(command(box, std::move(args)), variables(box)) {}

private:
    static std::vector<std::string> command(const fs::path& box, std::vector<std::string> args) {
        args.insert(args.begin(), {TARNWICK_DENO, "run", "--quiet", "--no-prompt", "--allow-read",
                                   "--allow-net=127.0.0.1", (box / "bare.js").string()});
        return args;
    }
    static std::vector<std::string> variables(const fs::path& box) {
        std::vector<std::string> vars;
        for (const auto& [k, v] : environment(box)) vars.push_back(k + "=" + v);
        return vars;
    }
};

arbiter::Settings ours(const fs::path& box) {
    arbiter::Settings s;
    const std::map<std::string, std::string> vars = {{"TARNWICK1_DENO", TARNWICK_DENO},
                                                      {"TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT}};
    s.env = [vars](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    s.environment = environment(box);
    s.console = arbiter::Console{[](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); },
                                 [](std::string_view) {}};
    return s;
}

std::shared_ptr<arbiter::Arbiter> spawn(const fs::path& box) {
    auto made = arbiter::Arbiter::spawn(ours(box));
    if (!made) bench::die(made.error().message);
    return *made;
}

void start(arbiter::Arbiter& a, const fs::path& folder) {
    const json line{{"type", "start"},
                    {"code", arbiter::code_key(folder)},
                    {"dir", arbiter::plain_path(folder)},
                    {"root", arbiter::plain_path(folder)},
                    {"net", json::array()},
                    {"entry", arbiter::file_url(folder / "frame.ts")}};
    if (auto started = a.call(line); !started) bench::die("start: " + started.error());
}

std::vector<std::string> entries(const std::vector<fs::path>& folders, std::size_t n) {
    std::vector<std::string> out = {"workers"};
    for (std::size_t i = 0; i < n; ++i) out.push_back(arbiter::file_url(folders[i] / "frame.ts"));
    return out;
}

// Milliseconds from spawn to the first worker started.
double ours_start(const fs::path& box, const fs::path& folder) {
    const bench::Timer t;
    auto a = spawn(box);
    start(*a, folder);
    return t.seconds() * 1000;
}

double bare_start(const fs::path& box, const std::vector<fs::path>& folders) {
    const bench::Timer t;
    Bare bare(box, entries(folders, 1));
    if (bare.line() != "started") bench::die("the bare script said something else");
    return t.seconds() * 1000;
}

// Resident MiB once `n` workers have started and a moment has passed.
double ours_memory(const fs::path& box, const std::vector<fs::path>& folders, std::size_t n) {
    auto a = spawn(box);
    for (std::size_t i = 0; i < n; ++i) start(*a, folders[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return resident_mib(*a->pid());
}

double bare_memory(const fs::path& box, const std::vector<fs::path>& folders, std::size_t n) {
    Bare bare(box, entries(folders, n));
    for (std::size_t i = 0; i < n; ++i)
        if (bare.line() != "started") bench::die("the bare script said something else");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return resident_mib(bare.pid());
}

// One kept-alive HTTP/1.1 connection to the bare server.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) bench::die("cannot reach the bare server");
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The answer's body; the run ends on anything but a 200.
    std::string ask(const std::string& request) {
        for (std::string_view rest = request; !rest.empty();) {
            const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) bench::die("the bare server hung up");
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        std::size_t head_end;
        while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
        const std::string head = pending_.substr(0, head_end);
        if (head.rfind("HTTP/1.1 200", 0) != 0) bench::die("the bare server answered " + head.substr(0, 40));
        std::size_t length = 0;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        else
            bench::die("the bare server's answer has no length");
        while (pending_.size() < head_end + 4 + length) fill();
        std::string body = pending_.substr(head_end + 4, length);
        pending_.erase(0, head_end + 4 + length);
        return body;
    }

private:
    void fill() {
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) bench::die("the bare server hung up");
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::string pending_;
};

// A JSON object of exactly 1 KiB.
std::string kib_body() {
    const std::string head = R"({"n":12345,"pad":")";
    return head + std::string(1024 - head.size() - 2, 'y') + "\"}";
}

constexpr int k_threads = 8;

// Requests per second with `k_threads` threads each doing `each` asks.
template <class Ask>
double rate(int each, Ask&& ask) {
    std::atomic<bool> wrong{false};
    const bench::Timer t;
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back([&, i] {
            auto one = ask(i);
            for (int r = 0; r < each; ++r)
                if (!one()) wrong = true;
        });
    for (auto& th : threads) th.join();
    const double seconds = t.seconds();
    if (wrong) bench::die("a request was answered wrongly");
    return k_threads * each / seconds;
}

void requests(const fs::path& box, int runs, bool tiny) {
    const fs::path folder = box / "handler";
    spill(folder / "frame.ts", k_handler_frame);
    auto a = spawn(box);
    start(*a, folder);
    Bare bare(box, {"serve", arbiter::file_url(folder / "frame.ts")});
    const std::string said = bare.line();
    if (said.rfind("port ", 0) != 0) bench::die("the bare server said " + said);
    const auto port = static_cast<std::uint16_t>(std::stoi(said.substr(5)));

    const std::string body = kib_body();
    const std::string body64 = base64_encode(as_bytes(body));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < k_threads; ++i) clients.push_back(std::make_unique<Client>(port));
    const int each = tiny ? 20 : 1500;

    for (const bool empty : {false, true}) {
        const std::string path = empty ? "/empty" : "/json";
        json line{{"type", "request"}, {"code", arbiter::code_key(folder)}, {"frame", "sp/1"},
                  {"method", empty ? "GET" : "POST"}, {"path", path}, {"peer", json::object()}};
        if (!empty) line["body"] = body64;
        const std::string http =
            empty ? "GET /empty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  : "POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
        const std::size_t size = empty ? 0 : k_answer_size;
        const auto p = bench::interleave(
            runs, !tiny,
            [&] {
                return rate(each, [&](int) {
                    return [&] {
                        const auto got = a->call(line);
                        if (got && got->status == 200 && got->body.size() == size) return true;
                        std::fprintf(stderr, "bench: the arbiter answered %s\n",
                                     got ? (std::to_string(got->status) + " " + got->body.substr(0, 200)).c_str()
                                         : got.error().c_str());
                        return false;
                    };
                });
            },
            [&] {
                return rate(each, [&](int i) {
                    return [&, i] { return clients[static_cast<std::size_t>(i)]->ask(http).size() == size; };
                });
            });
        bench::report(empty ? "requests, empty handler" : "requests, 1 KiB in 4 KiB out", "req/s", p,
                      "Deno.serve");
        if (empty) {
            const double added = (k_threads / p.ours.median - k_threads / p.base.median) * 1e6;
            std::printf("%-34s %.1f us per request (8 threads)\n", "time added, empty handler", added);
        }
    }
}


// The rows a frame writes and reads through its context: `w` calls in
// flight at a time, one when a frame awaits each call in turn.
constexpr std::string_view k_rows_frame = R"(export default {
  async fetch(request, ctx) {
    const url = new URL(request.url);
    const n = Number(url.searchParams.get("n"));
    const w = Number(url.searchParams.get("w"));
    const puts = url.pathname === "/puts";
    let seen = 0;
    for (let i = 0; i < n; i += w) {
      const calls = [];
      for (let j = i; j < Math.min(n, i + w); j++)
        calls.push(puts ? ctx.kv.put("k" + j, '{"n":1}') : ctx.kv.get("k" + j));
      for (const got of await Promise.all(calls)) if (puts || got.value === '{"n":1}') seen++;
    }
    return new Response(String(seen));
  },
};
)";

// The worker's lines served on the one live space.
class RowsHost : public arbiter::Host {
public:
    explicit RowsHost(std::shared_ptr<const door::LiveSpace> live) : live_(std::move(live)) {}
    Result<json> kv(const json& line) override {
        const arbiter::Acting acting = TRY(arbiter::instance_of([&](std::string_view) { return live_; }, line));
        return arbiter::kv_for_worker(acting, line);
    }

private:
    std::shared_ptr<const door::LiveSpace> live_;
};

void rows(const fs::path& box, int runs, bool tiny) {
    const int n = tiny ? 50 : 10'000;
    const fs::path space = box / "space";
    const fs::path code = box / "rows";
    fs::create_directories(space / "_meta");
    spill(code / "frame.ts", k_rows_frame);
    auto opened = store::Store::open(space / "_meta" / "space.jsonl", "door");
    if (!opened) bench::die("opening the row store");
    auto daemon = std::make_shared<bench::NoDaemon>();
    auto live = std::make_shared<door::LiveSpace>(
        "benchspace", "door", "did:dht:bench", space, space::Space{},
        std::make_shared<door::RowStore>(std::move(*opened)),
        std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt), daemon, std::nullopt);
    auto run = std::make_shared<door::FrameRun>();
    run->id = "s1";
    run->source = code.string();
    live->runs.write([&](auto& all) { all.push_back(run); });
    live->access->owners.set({"did:dht:bench"});
    const std::string token = live->access->new_device_session("did:dht:bench", "did:dht:bench", std::nullopt);

    arbiter::Settings settings = ours(box);
    settings.host = std::make_shared<RowsHost>(live);
    auto made = arbiter::Arbiter::spawn(std::move(settings));
    if (!made) bench::die(made.error().message);
    auto a = *made;
    a->enter("benchspace/s1", code);
    start(*a, code);

    const auto ask_worker = [&](const std::string& path, int in_flight) {
        const bench::Timer t;
        const std::string query = "?n=" + std::to_string(n) + "&w=" + std::to_string(in_flight);
        const json line{{"type", "request"}, {"code", arbiter::code_key(code)}, {"frame", "benchspace/s1"},
                        {"method", "GET"}, {"path", path + query}, {"peer", json::object()}};
        const auto got = a->call(line);
        if (!got || got->status != 200 || got->body != std::to_string(n))
            bench::die("the worker answered " + (got ? std::to_string(got->status) + " " + got->body : got.error()));
        return n / t.seconds();
    };
    const auto ctx = door::Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, door::VisitOf::none());
    const auto ask_door = [&](bool put) {
        const bench::Timer t;
        for (int i = 0; i < n; ++i) {
            // The door keeps a session's own keys for its backend, so its
            // lines write a table of the space: a store of the same kind.
            const std::string line = (put ? "KV.PUT t/bench/k" : "KV.GET t/bench/k") + std::to_string(i) + " s:" + token;
            const door::Reply reply = door::dispatch(*live, line, put ? R"({"n":1})" : "", ctx);
            const auto* bytes = std::get_if<door::Reply::Bytes>(&reply.form);
            if (!bytes || bytes->status != 200)
                bench::die("the door answered " + (bytes ? std::to_string(bytes->status) + " " + bytes->body : "no bytes"));
        }
        return n / t.seconds();
    };
    // One call at a time is how a frame that awaits each call uses it; 64
    // in flight shows what the channel carries when calls overlap.
    for (const int in_flight : {1, 64}) {
        const std::string form = in_flight == 1 ? ", one worker" : ", 64 in flight";
        const auto puts = bench::interleave(runs, !tiny, [&] { return ask_worker("/puts", in_flight); },
                                            [&] { return ask_door(true); });
        bench::report(("ctx.kv puts" + form).c_str(), "op/s", puts, "KV.PUT");
        const auto gets = bench::interleave(runs, !tiny, [&] { return ask_worker("/gets", in_flight); },
                                            [&] { return ask_door(false); });
        bench::report(("ctx.kv gets" + form).c_str(), "op/s", gets, "KV.GET");
    }
    a->shutdown();
}

}  // namespace

// The whole road: 8 kept-alive connections to a tandem session's origin on
// the real loopback listener (host routing, the page server, the door's
// frame verb, the arbiter's worker), against the same handler in a bare
// `Deno.serve`, in the same run and interleaved.
void road(const fs::path& box, int runs, bool tiny) {
    const fs::path folder = box / "road";
    spill(folder / "frame.ts", k_handler_frame);
    spill(folder / "frame.json", R"({"name":"road","frame_type":"tandem"})");
    bench::BenchProfile profile("road");
    const auto& d = profile.d;
    daemon::Runtime runtime(2, 2);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        bench::die("no loopback listener");
    const auto ours_port = ntohs(at.sin_port);
    auto site = web::full_router(d, web::runtime_after(runtime), web::runtime_blocking(runtime),
                                 web::runtime_door(runtime));
    auto server = web::start_server(runtime, site, fd, web::Listener::loopback);
    if (!server) bench::die(server.error().message);

    auto made = d->arbiter_slot().arbiter([&] { return ours(box); });
    if (!made) bench::die(made.error().message);
    const auto a = *made;
    start(*a, folder);
    const std::string space = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";
    const std::string seat = "8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1uybndrfg";
    a->enter(space + "/s1", folder);
    fs::create_directories(box / "road-space" / "_meta");
    auto rows = store::Store::open(box / "road-space" / "_meta" / "space.jsonl", "door");
    if (!rows) bench::die(rows.error().message);
    space::Space record;
    record.seats = {{"s1", seat}};
    auto live = std::make_shared<door::LiveSpace>(
        space, "door", d->user_did(), box / "road-space", record, std::make_shared<door::RowStore>(std::move(*rows)),
        std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt),
        daemon::daemon_link(*d), std::nullopt);
    auto run = std::make_shared<door::FrameRun>();
    run->id = "s1";
    run->source = folder.string();
    auto manifest = library::Manifest::load(folder);
    if (!manifest) bench::die(manifest.error().message);
    run->parsed = std::make_shared<library::Manifest>(std::move(*manifest));
    run->manifest = std::make_shared<const door::SessionManifest>(door::session_manifest(*run->parsed, ""));
    run->arbiter = a;
    live->runs.write([&](auto& list) { list.push_back(run); });
    daemon::serve_live(*d, live);

    Bare bare(box, {"serve", arbiter::file_url(folder / "frame.ts")});
    const std::string said = bare.line();
    if (said.rfind("port ", 0) != 0) bench::die("the bare server said " + said);
    const auto bare_port = static_cast<std::uint16_t>(std::stoi(said.substr(5)));

    const std::string body = kib_body();
    std::vector<std::unique_ptr<Client>> ours_clients, bare_clients;
    for (int i = 0; i < k_threads; ++i) {
        ours_clients.push_back(std::make_unique<Client>(ours_port));
        bare_clients.push_back(std::make_unique<Client>(bare_port));
    }
    const int each = tiny ? 20 : 1000;
    const std::string origin = "v" + seat + ".localhost:" + std::to_string(ours_port);
    for (const bool empty : {false, true}) {
        const auto http = [&](const std::string& host) {
            return empty ? "GET /empty HTTP/1.1\r\nHost: " + host + "\r\n\r\n"
                         : "POST /json HTTP/1.1\r\nHost: " + host +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
        };
        const std::string to_ours = http(origin);
        const std::string to_bare = http("127.0.0.1");
        const std::size_t want = empty ? 0 : k_answer_size;
        const auto p = bench::interleave(
            runs, !tiny,
            [&] {
                return rate(each, [&](int i) {
                    return [&, i] { return ours_clients[static_cast<std::size_t>(i)]->ask(to_ours).size() == want; };
                });
            },
            [&] {
                return rate(each, [&](int i) {
                    return [&, i] { return bare_clients[static_cast<std::size_t>(i)]->ask(to_bare).size() == want; };
                });
            });
        bench::report(empty ? "whole road, empty handler" : "whole road, 1 KiB in 4 KiB out", "req/s", p,
                      "Deno.serve");
    }
    ours_clients.clear();
    (*server)->stop();
    (void)(*server)->drained(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    (void)daemon::unserve_live(*d, space);
    d->arbiter_slot().shutdown();
}

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-arbiter-" + std::to_string(::getpid()));
    fs::remove_all(box);
    spill(box / "bare.js", k_bare);
    spill(box / "bare_worker.js", k_bare_worker);
    fs::create_directories(box / "home");
    const std::vector<std::size_t> counts = tiny ? std::vector<std::size_t>{1, 2} : std::vector<std::size_t>{1, 20, 50};
    std::vector<fs::path> folders;
    for (std::size_t i = 0; i < counts.back(); ++i) {
        folders.push_back(box / "frames" / ("f" + std::to_string(i)));
        spill(folders.back() / "frame.ts", k_idle_frame);
    }

    // `--rows` measures the rows alone; `--road` the requests and the whole road.
    bool rows_only = false;
    bool road_only = false;
    for (int i = 1; i < argc; ++i) {
        rows_only = rows_only || std::string_view(argv[i]) == "--rows";
        road_only = road_only || std::string_view(argv[i]) == "--road";
    }
    if (road_only) {
        // With the arbiter's own request figures, to tell where the road's time goes.
        requests(box, runs, tiny);
        road(box, runs, tiny);
        fs::remove_all(box);
        return 0;
    }
    if (rows_only) {
        rows(box, runs, tiny);
        fs::remove_all(box);
        return 0;
    }

    const auto s = bench::interleave(runs, !tiny, [&] { return ours_start(box, folders[0]); },
                                     [&] { return bare_start(box, folders); });
    bench::report("spawn to first started", "ms", s, "bare deno");

    std::map<std::size_t, bench::Pair> memory;
    for (const std::size_t n : counts) {
        memory[n] = bench::interleave(runs, !tiny, [&] { return ours_memory(box, folders, n); },
                                      [&] { return bare_memory(box, folders, n); });
        const std::string name = "resident, " + std::to_string(n) + " idle worker" + (n == 1 ? "" : "s");
        bench::report(name.c_str(), "MiB", memory[n], "bare deno");
    }
    // What each worker past the first adds, from the medians.
    const std::size_t last = counts.back();
    const double ours_each = (memory[last].ours.median - memory[1].ours.median) / double(last - 1);
    const double bare_each = (memory[last].base.median - memory[1].base.median) / double(last - 1);
    std::printf("%-34s %-36s bare deno %-28s ratio %.2fx\n", "resident per worker",
                (bench::shown(ours_each) + " MiB").c_str(), bench::shown(bare_each).c_str(),
                bare_each > 0 ? ours_each / bare_each : 0.0);

    requests(box, runs, tiny);
    road(box, runs, tiny);
    rows(box, runs, tiny);
    fs::remove_all(box);
    return 0;
}

}  // namespace tarnwick_bench_arbiter

TARNWICK_BENCH_MAIN(arbiter)
