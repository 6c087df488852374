// Taking a knock at a home that holds the most knock rows kept (200), each
// from another sender, against what it is made of: one read of those rows
// and one sealed row written, interleaved in the same run. Goal: a knock
// taken in at most 1.3x that time.
//
// Each knock comes from a new sender, so every one also pushes the oldest
// row out: the home stays at 200 rows on both sides.

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "live_profile.hpp"

namespace tarnwick_bench_people {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_run = tiny ? 2 : 40;
    const bench::LiveHome home("people");
    daemon::Daemon& d = *home.d;

    std::vector<std::string> senders;
    for (std::size_t i = 0; i < people::k_knocks_kept; ++i) {
        senders.push_back("did:dht:" + hail::SigningKey::generate().address());
        const json row{{"at", 1000 + i}, {"count", 1}, {"from", senders.back()}, {"text", "knock knock"}};
        if (!daemon::me_put(d, daemon::k_knock_prefix, senders.back(), row)) die("a knock row");
    }
    std::uint64_t next = 0;
    const auto knocking = [&] {
        std::vector<std::string> fresh;
        for (int i = 0; i < per_run; ++i) fresh.push_back("did:dht:" + hail::SigningKey::generate().address());
        Timer t;
        for (const std::string& sender : fresh)
            if (!daemon::take_knock(d, sender, "  may I come in? ").ok()) die("a knock was refused");
        return t.seconds() * 1e3 / per_run;
    };
    const auto read_and_write = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            const std::vector<json> rows = daemon::me_entries(d, daemon::k_knock_prefix);
            if (rows.size() != people::k_knocks_kept) die("the home holds another number of knocks");
            json row = rows[next++ % rows.size()];
            row["text"] = "may I come in?";
            if (!daemon::me_put(d, daemon::k_knock_prefix, row["from"].get<std::string>(), row)) die("a row");
        }
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair times = bench::interleave(runs, !tiny, knocking, read_and_write);
    bench::report(tiny ? "a knock taken, tiny" : "a knock taken at 200 rows", "ms", times, "one read and one write");
    std::printf("knocks per run: %d; goal: at most 1.3x\n", per_run);

    // Where the time goes: the read of the rows and one sealed write, apart.
    const auto reading = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            if (daemon::me_entries(d, daemon::k_knock_prefix).size() != people::k_knocks_kept) die("the rows");
        return t.seconds() * 1e3 / per_run;
    };
    const auto writing = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            const std::string& from = senders[next++ % senders.size()];
            if (!daemon::me_put(d, "me/bench/", from, json{{"from", from}, {"text", "x"}})) die("a row");
        }
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair parts = bench::interleave(runs, !tiny, reading, writing);
    bench::report("the parts: reading 200 knock rows", "ms", parts, "one sealed row written");
    return 0;
}

}  // namespace tarnwick_bench_people

TARNWICK_BENCH_MAIN(people)
