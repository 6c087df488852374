// Starting frame sessions, in the same run and interleaved:
// - start: `daemon::start_session` of a tandem frame of the library in a
//   live space, through the real arbiter already running (its worker
//   started, the instance recorded and told it is on), then the instance
//   stopped; against a bare `deno run` that, for each line it reads, starts
//   one module worker importing the same frame module, waits for its first
//   message and ends it. Both as starts per second over 10 starts.
// - wake: `daemon::wake_sessions` of a live space whose 100 tandem sessions
//   were all told already, so that no line is sent; its time per call.
// - run a folder: "POST /frames" of a tandem folder of the space through
//   the door's own dispatch (gate, the keeper's signed yes, the daemon's
//   run: id, consent, the start's comparison, the record, the answer),
//   the session taken off again between runs; against `start_session` of
//   the same folder, approved, alone. Both as runs per second over 10.
// - reconcile: `daemon::reconcile_sessions` of a space with 200 sessions
//   running here whose rows are all current, so that nothing is written;
//   against the bare `daemon::cells` read of this device's session rows
//   that it makes. Both as calls per second.
//
// Run it on its own cores (`taskset -c 0-1 build/release/bench/bench_sessions`):
// the Deno processes inherit them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "line_child.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/row_views.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "daemon/sessions/folder_runs.hpp"
#include "daemon/sessions/sessions.hpp"
#include "door/dispatch.hpp"
#include "door/gate.hpp"
#include "frames/fingerprint.hpp"
#include "rows/row_auth.hpp"
#include "store/op.hpp"
#include "frames/arbiter.hpp"
#include "live_profile.hpp"

namespace tarnwick_bench_sessions {

using namespace tarnwick;
namespace {

namespace fs = std::filesystem;

constexpr int k_starts = 10;
constexpr std::size_t k_woken = 100;

constexpr std::string_view k_frame = R"(export default {
  fetch() { return new Response("idle"); },
};
)";

// For each line read: a module worker on the frame, its first message
// awaited, the worker ended, a line written.
constexpr std::string_view k_bare = R"(const encoder = new TextEncoder();
const url = new URL("./bare_worker.js", import.meta.url).href;
const decoder = new TextDecoderStream();
let pending = "";
for await (const chunk of Deno.stdin.readable.pipeThrough(decoder)) {
  pending += chunk;
  let nl;
  while ((nl = pending.indexOf("\n")) >= 0) {
    const frame = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    const worker = new Worker(url, { type: "module" });
    await new Promise((resolve) => {
      worker.onmessage = resolve;
      worker.postMessage(frame);
    });
    worker.terminate();
    Deno.stdout.writeSync(encoder.encode("started\n"));
  }
}
)";

constexpr std::string_view k_bare_worker = R"(self.onmessage = async (event) => {
  await import(event.data);
  self.postMessage("started");
};
)";

void spill(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The bare Deno, its input and output piped; it ends when its input closes.
class Bare : public bench::LineChild {
public:
    explicit Bare(const fs::path& box)
        : LineChild({TARNWICK_DENO, "run", "--quiet", "--no-prompt", "--allow-read", (box / "bare.js").string()},
                    std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (box / "home").string(),
                                             "DENO_DIR=" + (box / "deno-dir").string()}) {}

    void start(const std::string& frame_url) {
        say(frame_url);
        if (const std::string said = line(); said != "started") bench::die("the bare Deno said " + said);
    }
};

space::Session library_session(std::string id) {
    space::Session s;
    s.id = std::move(id);
    s.frame = "counter";
    return s;
}


constexpr std::size_t k_reconciled = 200;

// Reconciling a space whose 200 runs have their rows already, against the
// read of those rows alone; ends the bench when a run writes anything.
void reconcile_figures(bench::LiveProfile& profile, bool tiny, int runs) {
    auto& d = *profile.d;
    const auto& live = profile.live;
    const space::Space before = live->space.get();
    space::Space record = before;
    std::vector<std::shared_ptr<door::FrameRun>> list;
    auto manifest = std::make_shared<const library::Manifest>([] {
        library::Manifest m;
        m.name = "Board";
        m.description = "A board for notes";
        m.modified_at = "2026-01-01";
        return m;
    }());
    for (std::size_t i = 0; i < (tiny ? 3 : k_reconciled); ++i) {
        space::Session session = library_session("r" + std::to_string(i));
        session.frame = "board";
        record.sessions.push_back(session);
        auto run = std::make_shared<door::FrameRun>();
        run->id = session.id;
        run->source = (live->folder / "nowhere").string();
        run->parsed = manifest;
        list.push_back(std::move(run));
    }
    if (!record.save(live->folder)) bench::die("the record");
    live->space.set(record);
    live->runs.set(list);
    // Seats settled and rows written once, then again as seated.
    for (int i = 0; i < 2; ++i)
        if (auto done = daemon::reconcile_sessions(d, live->address); !done) bench::die(done.error().message);
    const std::string prefix = "session/" + daemon::device_name(d) + "/";
    const auto log_size = [&] { return fs::file_size(live->folder / "_meta" / "space.jsonl"); };
    const auto ops = log_size();

    const int calls = tiny ? 1 : 20;
    const auto ours = [&] {
        const bench::Timer t;
        for (int i = 0; i < calls; ++i)
            if (auto done = daemon::reconcile_sessions(d, live->address); !done) bench::die(done.error().message);
        return calls / t.seconds();
    };
    const auto base = [&] {
        const bench::Timer t;
        for (int i = 0; i < calls; ++i)
            if (auto read = daemon::cells(d, live->address, prefix); !read || read->size() != list.size())
                bench::die("the session rows");
        return calls / t.seconds();
    };
    const auto pair = bench::interleave(runs, !tiny, ours, base);
    if (log_size() != ops) bench::die("a reconciliation with nothing changed wrote rows");
    bench::report("reconcile_sessions, 200 current", "/s", pair, "cells of own rows");

    live->runs.set({});
    live->space.set(before);
    if (!before.save(live->folder)) bench::die("the record");
}

}  // namespace

int run(int argc, char** argv) {
    using namespace tarnwick;
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    bench::LiveProfile profile("sessions");
    reconcile_figures(profile, tiny, runs);
    const fs::path box = profile.root / "box";
    ::setenv("TARNWICK1_DENO", TARNWICK_DENO, 1);
    ::setenv("TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT, 1);
    ::setenv("DENO_DIR", (box / "deno-dir").c_str(), 1);
    const fs::path code = profile.d->dir() / "frames" / "counter";
    spill(code / "frame.json", R"({"frame_type":"tandem"})");
    spill(code / "frame.ts", k_frame);
    spill(code / "public" / "index.html", "<p>");
    spill(box / "bare.js", k_bare);
    spill(box / "bare_worker.js", k_bare_worker);
    const std::string frame_url = arbiter::file_url(fs::canonical(code) / "frame.ts");
    auto& d = *profile.d;
    const auto& live = profile.live;
    const fs::path folder = live->folder;
    const int starts = tiny ? 1 : k_starts;

    const auto ours = [&] {
        double seconds = 0;
        for (int i = 0; i < starts; ++i) {
            const bench::Timer t;
            auto run = daemon::start_session(d, live, folder, library_session("count"));
            seconds += t.seconds();
            if (!run || !(*run)->arbiter) bench::die("start_session: " + (run ? "no code" : run.error().message));
            (*run)->arbiter->stop_frame(live->instance_id("count"));
        }
        return starts / seconds;
    };
    Bare bare(box);
    const auto base = [&] {
        const bench::Timer t;
        for (int i = 0; i < starts; ++i) bare.start(frame_url);
        return starts / t.seconds();
    };
    // The arbiter's own spawn is not a session's start: it runs before.
    if (auto first = daemon::start_session(d, live, folder, library_session("count")); first && (*first)->arbiter)
        (*first)->arbiter->stop_frame(live->instance_id("count"));
    else
        bench::die("the first start: " + (first ? std::string("no code") : first.error().message));
    bench::report("start_session of a tandem frame", "/s", bench::interleave(runs, !tiny, ours, base),
                  "bare worker start");

    // 100 sessions told already: a wake sends nothing.
    const std::size_t woken = tiny ? 3 : k_woken;
    for (std::size_t i = 0; i < woken; ++i) {
        auto run = daemon::start_session(d, live, folder, library_session("s" + std::to_string(i)));
        if (!run) bench::die(run.error().message);
        live->runs.write([&](auto& list) { list.push_back(*run); });
    }
    daemon::wake_sessions(d, live);
    std::vector<double> each;
    for (int i = 0; i < (tiny ? 1 : 200); ++i) {
        const bench::Timer t;
        daemon::wake_sessions(d, live);
        each.push_back(t.seconds() * 1e6);
    }
    const auto spread = bench::spread_of(each);
    std::printf("%-34s %s (%s-%s) us per call over %zu sessions told, no line sent\n", "wake_sessions",
                bench::shown(spread.median).c_str(), bench::shown(spread.min).c_str(),
                bench::shown(spread.max).c_str(), woken);
    live->runs.set({});

    // A tandem folder of the space run through the door, by its keeper.
    const fs::path app = folder / "apps" / "counter";
    spill(app / "frame.json", R"({"frame_type":"tandem"})");
    spill(app / "frame.ts", k_frame);
    spill(app / "public" / "index.html", "<p>");
    const std::string person = d.user_did();
    live->access->owners.set({person});
    const std::string token = live->access->new_device_session(person, person, std::nullopt);
    const hail::SigningKey person_key = d.vault().seed()->user_key();
    const auto post = [&] {
        store::Op op;
        op.writer = "member:" + person;
        op.key = "~run/apps/counter";
        op.value = "frame";
        op.hlc = live->access->env().now_ms();
        const std::string line = "POST /frames at:" + std::to_string(op.hlc) +
                                 " sig:" + roles::sign_row(person_key, live->address, op) + " s:" + token;
        return door::dispatch(*live, line, R"({"path":"apps/counter","runtime":"frame"})",
                              door::Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false,
                                              door::VisitOf::none()));
    };
    const auto take_off = [&] {
        for (const auto& session : live->space.get().sessions)
            if (auto stopped = daemon::stop_here(d, live->address, session.id); !stopped)
                bench::die("stop_here: " + stopped.error().message);
    };
    const auto runs_ours = [&] {
        double seconds = 0;
        for (int i = 0; i < starts; ++i) {
            const bench::Timer t;
            const door::Reply reply = post();
            seconds += t.seconds();
            const auto* bytes = std::get_if<door::Reply::Bytes>(&reply.form);
            if (!bytes || bytes->status != 200)
                bench::die("POST /frames: " + (bytes ? std::to_string(bytes->status) + " " + bytes->body : "no bytes"));
            take_off();
        }
        return starts / seconds;
    };
    space::Session alone;
    alone.id = "counter_alone";
    alone.path = "apps/counter";
    alone.runtime = space::Runtime::frame;
    alone.approved = updates::fingerprint(app);
    const auto runs_base = [&] {
        double seconds = 0;
        for (int i = 0; i < starts; ++i) {
            const bench::Timer t;
            auto run = daemon::start_session(d, live, folder, alone);
            seconds += t.seconds();
            if (!run || !(*run)->arbiter) bench::die("start_session: " + (run ? "no code" : run.error().message));
            (*run)->arbiter->stop_frame(live->instance_id(alone.id));
        }
        return starts / seconds;
    };
    bench::report("POST /frames of a tandem folder", "/s", bench::interleave(runs, !tiny, runs_ours, runs_base),
                  "start_session alone");

    if (auto arbiter = daemon::compute(d)) arbiter->shutdown();
    return 0;
}

}  // namespace tarnwick_bench_sessions

TARNWICK_BENCH_MAIN(sessions)
