// Raising 100 own spaces of 1,000 rows each through the daemon's raise
// (the row log opened, the live space built and served, its rows and door
// row found standing) against opening the same row logs with
// Store::open_with, in the same run. Goal: at least 0.5x.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "live_profile.hpp"
#include "model/space.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"

namespace tarnwick_bench_spaces {

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

struct Kept {
    std::string address;
    fs::path folder;
    space::Space record;
    door::ShelfPaths paths;
};

// A profile with `count` own spaces, each log holding `rows` rows.
struct Setup : bench::BenchProfile {
    std::vector<Kept> spaces;

    Setup(int count, int rows) : BenchProfile("spaces") {
        const std::string writer = "owner:" + d->user_did();
        for (int i = 0; i < count; ++i) {
            const auto index = static_cast<std::uint64_t>(i + 1);
            const auto key = d->vault().seed()->frame_key(index);
            if (!d->vault().put("space_key/" + std::to_string(index), key.secret().view())) die("a space key");
            Kept kept{key.address(), d->dir() / "spaces" / ("space" + std::to_string(i)),
                      space::Space::make(index, "Space " + std::to_string(i)), {}};
            if (!kept.record.save(kept.folder)) die("a space record");
            auto paths = door::shelf_paths(kept.folder, door::Shelf{door::Shelf::Rows{}});
            if (!paths) die(paths.error().message);
            kept.paths = *paths;
            auto log = store::Store::open_with(kept.paths.log, kept.paths.meta, daemon::device_did(*d),
                                               store::Compaction::never);
            if (!log) die(log.error().to_error().message);
            for (int r = 0; r < rows; ++r)
                if (!log->put_signed_as(writer, "notes/" + std::to_string(r), R"({"text":"a row of notes"})",
                                        store::Signer{}, std::nullopt))
                    die("a row");
            spaces.push_back(std::move(kept));
        }
    }
};

// Runs `work` on the runtime's blocking side, where the daemon's own
// operations run, and waits for it.
template <class Work>
void on(daemon::Runtime& runtime, Work work) {
    std::promise<void> done;
    runtime.blocking([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int count = tiny ? 3 : 100;
    const int rows = tiny ? 10 : 1000;
    Setup setup(count, rows);
    daemon::Runtime runtime(2, 2);
    daemon::Daemon& d = *setup.d;

    auto ours = [&] {
        double seconds = 0;
        on(runtime, [&] {
            Timer timer;
            for (const auto& kept : setup.spaces) {
                auto cap = daemon::capability_of(d, kept.record.index);
                if (!cap) die(cap.error().message);
                auto raised = daemon::raise(d, kept.address, kept.folder, kept.record, std::move(*cap),
                                            space::Tier::members, daemon::Mine::yes);
                if (!raised) die(raised.error().message);
            }
            seconds = timer.seconds();
            // Taken down again, untimed: the next run raises them afresh.
            for (const auto& kept : setup.spaces) (void)daemon::unserve_live(d, kept.address);
        });
        return count / seconds;
    };
    auto base = [&] {
        Timer timer;
        for (const auto& kept : setup.spaces) {
            auto log = store::Store::open_with(kept.paths.log, kept.paths.meta, daemon::device_did(d),
                                               store::Compaction::allowed);
            if (!log) die(log.error().to_error().message);
        }
        return count / timer.seconds();
    };
    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, base);
    std::printf("%d own spaces of %d rows each, raised one after another (goal at least 0.5x)\n", count, rows);
    report("raise", "spaces/s", pair, "Store::open_with");
    daemon::withdraw_door(d);
    runtime.stop();
    return 0;
}

}  // namespace tarnwick_bench_spaces

TARNWICK_BENCH_MAIN(spaces)
