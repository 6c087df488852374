// Counting one opening of a frame session (`note_open`: the write lock, the
// count, the whole of `usage.json` written again) on a profile whose file
// holds 500 sessions with 30 days of counts each, against what it consists
// of: one `write_whole` of the same bytes to the same file, interleaved in
// the same run. Goal: at most 1.3x.

#include <cstdio>
#include <string>

#include "bench_util.hpp"
#include "daemon/frames/frames.hpp"
#include "frames/usage_counts.hpp"
#include "live_profile.hpp"
#include "util/files.hpp"

namespace tarnwick_bench_usage {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

constexpr int k_sessions = 500;

std::string space_of(int i) { return "space" + std::to_string(i % 7); }
std::string session_of(int i) { return "session_" + std::to_string(i); }

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_run = tiny ? 2 : 40;
    const bench::BenchProfile profile("usage");
    daemon::Daemon& d = *profile.d;
    const std::filesystem::path file = d.dir() / usage::k_file_name;

    // Every session opened on each of the last 30 days, as a busy month leaves it.
    const std::uint64_t today = d.env().now_ms() / 1000 / usage::k_day_seconds;
    usage::Entries entries;
    for (int i = 0; i < k_sessions; ++i) {
        usage::Entry entry;
        for (std::uint64_t day = today - 29; day <= today; ++day) entry.days.emplace_back(day, 3);
        entry.opens = 90;
        entry.first = (today - 29) * usage::k_day_seconds;
        entry.last = today * usage::k_day_seconds;
        entries.emplace(usage::key_of(space_of(i), session_of(i)), std::move(entry));
    }
    if (!write_whole(file, usage::text_of(entries))) die("writing usage.json");
    d.use_counts().reload();
    if (d.use_counts().not_saved()) die("usage.json did not read");

    int next = 0;
    const auto noting = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i, ++next)
            daemon::note_open(d, space_of(next % k_sessions), session_of(next % k_sessions));
        return t.seconds() * 1e3 / per_run;
    };
    const auto writing = [&] {
        auto bytes = read_file(file);
        if (!bytes) die(bytes.error().message);
        Timer t;
        for (int i = 0; i < per_run; ++i)
            if (auto wrote = write_whole(file, *bytes); !wrote) die(wrote.error().message);
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair times = bench::interleave(runs, !tiny, noting, writing);
    bench::report(tiny ? "note_open, tiny" : "note_open at 500 sessions", "ms", times, "one write_whole");
    const auto size = read_file(file);
    std::printf("usage.json: %zu bytes, %d sessions; openings per run: %d; goal: at most 1.3x\n",
                size ? size->size() : 0, k_sessions, per_run);
    if (!size || usage::parse(*size)->size() != k_sessions) die("usage.json lost sessions");
    return 0;
}

}  // namespace tarnwick_bench_usage

TARNWICK_BENCH_MAIN(usage)
