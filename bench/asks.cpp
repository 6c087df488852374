// Asks to join a space as the space's door hands them to the daemon, at a
// space that holds the most ask rows kept (200), each ask from a new
// identity and a peer group of its own, against one row of the same size
// written by a member at the same space, interleaved in the same run.
// Goal: an ask in at most 2x that write (at least 0.5x its speed).
//
// The door itself is not in the measure: every ask here would come from
// loopback, one peer group, which the door's flood limit stops after five
// (it is fixed); the peer transport cannot yet send from chosen source
// addresses. So this is the daemon's step that the door's `JOIN.ASK` runs,
// given a distinct peer group each time, and the row write it competes with.
//
// Every ask pushes the oldest row out: the space stays at 200 ask rows.
// A second pair times an ask's reads alone against the same write.

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/access_asks.hpp"
#include "daemon/asks.hpp"
#include "daemon/invites/ask_rules.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/raise.hpp"
#include "daemon/spaces/spaces.hpp"
#include "live_profile.hpp"

namespace tarnwick_bench_asks {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_run = tiny ? 2 : 50;
    const bench::LiveHome home("asks");
    daemon::Daemon& d = *home.d;
    // A space of the person's, served live with the person as its Owner.
    const std::filesystem::path folder = d.dir() / "spaces" / "team";
    const auto key = d.vault().seed()->frame_key(2);
    if (!d.vault().put("space_key/2", key.secret().view())) die("the space key");
    if (!space::Space::make(2, "team").save(folder)) die("the space record");
    const std::string space = key.address();
    const auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}});
    if (!paths) die(paths.error().message);
    auto rows = store::Store::open_with(paths->log, paths->meta, daemon::device_did(d), store::Compaction::never);
    if (!rows) die(rows.error().to_error().message);
    auto access = std::make_unique<door::Access>(
        space::Tier::members, roles::MemberList{{roles::Member{d.user_did(), roles::Role::owner, ""}}}, std::nullopt);
    auto live = std::make_shared<door::LiveSpace>(space, daemon::device_did(d), d.user_did(), folder,
                                                  space::Space::make(2, "team"),
                                                  std::make_shared<door::RowStore>(std::move(*rows)),
                                                  std::move(access), daemon::daemon_link(d), std::nullopt);
    daemon::serve_live(d, live);
    if (auto owned = daemon::ensure_owner_row(d, space, space::Space::make(2, "team")); !owned)
        die("the owner row: " + owned.error().message);
    if (auto on = daemon::set_requests(d, space, true); !on) die("requests on: " + on.error().message);

    const std::string body = R"({"name":"Someone who asks","text":"I would like to help with the garden."})";
    std::uint32_t group = 0;
    // A new identity from a new peer group (an address of a /24 of its own).
    const auto ask_once = [&] {
        const std::string did = "did:dht:" + hail::SigningKey::generate().address();
        ++group;
        const std::string peer = "10." + std::to_string((group >> 16) & 0xff) + "." + std::to_string((group >> 8) & 0xff) +
                                 "." + std::to_string(group & 0xff);
        const auto taken = daemon::take_ask(d, daemon::AskAt{space, did, body, false, peer});
        if (taken.status != 200) die("an ask was refused: " + taken.sentence);
    };
    for (std::size_t i = 0; i <= daemon::k_ask_rows_kept; ++i) ask_once();
    const auto rows_now = daemon::ask_rows(d, space).size();
    if (rows_now != daemon::k_ask_rows_kept + 1) die("the space holds " + std::to_string(rows_now) + " ask rows");
    // A row the size of an ask's, written by the person (a member).
    std::string value;
    for (const auto& [who, row] : daemon::ask_rows(d, space)) {
        value = row.dump();
        break;
    }
    const std::string me = d.user_did();

    std::uint64_t next = 0;
    const auto asking = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) ask_once();
        return t.seconds() * 1e3 / per_run;
    };
    const auto putting = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i)
            if (!daemon::write_row_as(d, space, "t/notes/" + std::to_string(next++ % 200), value, me))
                die("a row write");
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair times = bench::interleave(runs, !tiny, asking, putting);
    bench::report(tiny ? "an ask to join, tiny" : "an ask to join at 200 rows", "ms", times, "one row written");
    std::printf("asks per run: %d, identities in all: %u; goal: at least 0.5x (at most 2x the time)\n", per_run,
                group);
    if (daemon::ask_rows(d, space).size() != daemon::k_ask_rows_kept + 1) die("the ask rows grew past their bound");

    // Where the time goes: what an ask reads (whether requests are on, the
    // roster, the 200 ask rows) against the same row write; an ask also
    // writes twice (its row, and the oldest row's deletion).
    const auto reading = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            if (!daemon::requests_on(d, space)) die("requests went off");
            if (daemon::space_members(d, space).members.empty()) die("the roster");
            if (daemon::ask_rows(d, space).size() != daemon::k_ask_rows_kept + 1) die("the ask rows");
        }
        return t.seconds() * 1e3 / per_run;
    };
    const bench::Pair parts = bench::interleave(runs, !tiny, reading, putting);
    bench::report("the parts: an ask's reads", "ms", parts, "one row written");
    live.reset();  // before the daemon
    return 0;
}

}  // namespace tarnwick_bench_asks

TARNWICK_BENCH_MAIN(asks)
