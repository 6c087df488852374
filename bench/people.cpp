// Taking a knock at a home that holds the most knock rows kept (200), each
// from another sender, against what it is made of: one read of those rows
// and one sealed row written, interleaved in the same run. Goal: a knock
// taken in at most 1.3x that time.
//
// Each knock comes from a new sender, so every one also pushes the oldest
// row out: the home stays at 200 rows on both sides.
//
// Then the owner's lists over the real local web server on 127.0.0.1:
// `GET /owner/api/knocks` and `GET /owner/api/following` at 200 rows each,
// one keep-alive connection asking one request after another, against the
// daemon calls they consist of (`knocks`, `following`) in this process,
// interleaved in the same run. Goal: each route at most 1.3x its call.

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "live_profile.hpp"
#include "owner_server.hpp"

namespace tarnwick_bench_people {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

// The owner's lists through the real server against the calls they answer.
void bench_routes(daemon::Daemon& d, const std::shared_ptr<daemon::Daemon>& held, int runs, bool tiny) {
    const int per_run = tiny ? 5 : 200;
    for (std::size_t i = 0; i < 200; ++i) {
        const std::string did = "did:dht:" + hail::SigningKey::generate().address();
        if (!daemon::me_put(d, daemon::k_follow_prefix, did, json{{"did", did}, {"name", "Someone"}, {"since", 1000 + i}}))
            die("a follow row");
    }
    if (daemon::knocks(d).size() != people::k_knocks_kept || daemon::following(d).size() != 200)
        die("the lists are not 200 rows each");

    {
        bench::OwnerServer server(held);
        const auto route = [&](const char* target, const std::string& expected) {
            return [&server, target, expected, per_run] {
                Timer t;
                for (int i = 0; i < per_run; ++i) {
                    const auto [status, body] = server.ask("GET", target);
                    if (status != 200 || body.size() != expected.size()) die(std::string(target) + " answered otherwise");
                }
                return t.seconds() * 1e3 / per_run;
            };
        };
        const auto call = [&](auto list) {
            return [&d, list, per_run] {
                Timer t;
                for (int i = 0; i < per_run; ++i)
                    if (list(d).size() != 200) die("a list of another length");
                return t.seconds() * 1e3 / per_run;
            };
        };
        const bench::Pair knocks = bench::interleave(runs, !tiny, route("/owner/api/knocks", to_compact(daemon::knocks(d))),
                                                     call([](daemon::Daemon& on) { return daemon::knocks(on); }));
        bench::report("GET /owner/api/knocks, 200 rows", "ms", knocks, "daemon::knocks");
        const bench::Pair following =
            bench::interleave(runs, !tiny, route("/owner/api/following", to_compact(daemon::following(d))),
                              call([](daemon::Daemon& on) { return daemon::following(on); }));
        bench::report("GET /owner/api/following, 200 rows", "ms", following, "daemon::following");
        std::printf("requests per run: %d on one keep-alive connection; goal: at most 1.3x\n", per_run);
    }
}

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

    bench_routes(d, home.d, runs, tiny);
    return 0;
}

}  // namespace tarnwick_bench_people

TARNWICK_BENCH_MAIN(people)
