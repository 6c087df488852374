// The periodic door-row refresh over 1,000 live spaces whose rows stand:
// announce_doors (for each space the has-row check, then the fresh row
// made from the running door and compared with the stored one) against the
// same 1,000 has_door_row checks and reads of the row alone. What the
// refresh adds is the change test; nothing is written.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/sync/sync.hpp"
#include "live_profile.hpp"
#include "model/row_keys.hpp"

namespace tarnwick_bench_reach {

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

// An own space at `index`, served live, with this device's door row.
std::string live_space(bench::BenchProfile& setup, std::uint64_t index,
                       std::vector<std::shared_ptr<door::LiveSpace>>& held) {
    // Each die here ends the benchmark on the spot, so a space that is half set up does not reach
    // the timed runs.
    daemon::Daemon& d = *setup.d;
    const std::string name = "s" + std::to_string(index);
    const fs::path folder = d.dir() / "spaces" / name;
    // One key ties the parts together: its secret goes into the vault and its address names the
    // live space. For index 7 the folder is spaces/s7 and the vault entry space_key/7.
    const auto key = d.vault().seed()->frame_key(index);
    if (!d.vault().put("space_key/" + std::to_string(index), key.secret().view())) die("the space key");
    if (!space::Space::make(index, name).save(folder)) die("the space record");
    const auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}});
    if (!paths) die(paths.error().message);
    auto rows = store::Store::open_with(paths->log, paths->meta, daemon::device_did(d), store::Compaction::never);
    if (!rows) die(rows.error().to_error().message);
    auto access = std::make_unique<door::Access>(space::Tier::members, roles::MemberList{}, std::nullopt);
    // The store and the access object are moved in here, so neither rows nor access may be used
    // afterwards.
    auto live = std::make_shared<door::LiveSpace>(key.address(), daemon::device_did(d), d.user_did(), folder,
                                                  space::Space::make(index, name),
                                                  std::make_shared<door::RowStore>(std::move(*rows)),
                                                  std::move(access), daemon::daemon_link(d), std::nullopt);
    // This has to come before the move into held, which leaves live null.
    daemon::serve_live(d, live);
    held.push_back(std::move(live));
    // Writes the row that the timed refresh later finds standing. It needs the space to be served
    // already, and without it the has_door_row check in base would end the run.
    if (auto written = daemon::announce_door(d, key.address(), false); !written) die(written.error().message);
    return key.address();
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::uint64_t count = tiny ? 20 : 1'000;
    ::setenv("TARNWICK1_PORTMAP", "0", 1);
    ::setenv("TARNWICK1_REFLECTOR", "", 1);
    ::setenv("TARNWICK1_ALLOW_PUBLISH", "0", 1);
    daemon::Runtime runtime{2, 2};
    // Declared outside the block, so it would outlive the daemon in setup; that is why it is
    // cleared by hand before the block ends.
    std::vector<std::shared_ptr<door::LiveSpace>> held;
    {
        bench::BenchProfile setup("reach");
        daemon::Daemon& d = *setup.d;
        if (auto up = daemon::bring_door_up(d, runtime); !up) die(up.error().message);
        std::vector<std::string> addresses;
        for (std::uint64_t i = 1; i <= count; ++i) addresses.push_back(live_space(setup, i, held));
        // The key is built from the user and the device alone, so this one string finds the door
        // row in each of the spaces.
        const std::string key = space::door_key(d.user_did(), daemon::device_did(d));
        // Taken after setup and before the first timed run, so that the check after the runs has
        // something to compare with. The first space stands for the rest.
        const std::size_t before = daemon::cells(d, addresses.front(), key)->size();

        // The result is a rate, so higher is better: 1,000 spaces in 0.5 s give 2,000 spaces/s.
        auto ours = [&] {
            Timer timer;
            daemon::announce_doors(d);
            return static_cast<double>(count) / timer.seconds();
        };
        auto base = [&] {
            Timer timer;
            // Two lookups per space, has_door_row and then cells, with no row made and nothing
            // compared. A miss ends the run, so a rate from here covers the full count.
            for (const auto& address : addresses) {
                if (!daemon::has_door_row(d, address)) die("a door row is missing");
                if (!daemon::cells(d, address, key)) die("the rows could not be read");
            }
            return static_cast<double>(count) / timer.seconds();
        };
        const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, base);
        // The rows stood throughout: the refresh wrote nothing.
        const auto after = daemon::cells(d, addresses.front(), key);
        if (!after || after->size() != before) die("the refresh wrote a row that stood");
        std::printf("%llu live spaces whose door rows stand, refreshed\n", static_cast<unsigned long long>(count));
        report("announce_doors", "spaces/s", pair, "has_door_row + cells");
        // Lets go of the references kept here first, then withdraws the door and stops serving
        // each space, while the daemon still exists. The results of unserve_live are dropped
        // because the figures are already printed.
        held.clear();
        daemon::withdraw_door(d);
        for (const auto& address : addresses) (void)daemon::unserve_live(d, address);
    }
    return 0;
}

}  // namespace tarnwick_bench_reach

TARNWICK_BENCH_MAIN(reach)
