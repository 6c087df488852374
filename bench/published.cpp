// An unforced apply_published after one publish row changed, on an opened
// space with 1,000 files and 50 frames published by link: it reads the
// rows, builds the targets, keeps the seal, compares every address's
// targets with those installed and signs the one frame that changed. The
// baseline is what no run can skip: Published::of and published_ways over
// the same rows.

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "bench_util.hpp"
#include "daemon/door_here.hpp"
#include "daemon/published/targets.hpp"
#include "daemon/published/things.hpp"
#include "daemon/runtime.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/live_doors.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "live_profile.hpp"
#include "rows/published.hpp"
#include "substrate/capability.hpp"

namespace tarnwick_bench_published {

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

constexpr std::uint64_t k_index = 1;

// The space record with `frames` sessions on seats of their own, and the
// log with `files` files and every frame published by link.
std::string make_space(daemon::Daemon& d, std::size_t files, std::size_t frames) {
    const auto key = d.vault().seed()->frame_key(k_index);
    const std::string address = key.address();
    if (!d.vault().put("space_key/1", key.secret().view())) die("the space key");
    auto record = space::Space::make(k_index, "bench");
    for (std::size_t i = 0; i < frames; ++i) {
        space::Session session;
        session.id = "f" + std::to_string(i);
        session.frame = "notes";
        record.sessions.push_back(session);
        const hail::SigningKey seat = hail::SigningKey::generate();
        record.seats[session.id] = seat.address();
        if (!d.vault().put(daemon::seat_key_slot(address, session.id), seat.secret().view())) die("a seat key");
    }
    const fs::path folder = d.dir() / "spaces" / "bench";
    if (!record.save(folder)) die("the space record");
    const auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}});
    if (!paths) die(paths.error().message);
    auto rows = store::Store::open_with(paths->log, paths->meta, daemon::device_did(d), store::Compaction::never);
    if (!rows) die(rows.error().to_error().message);
    const std::string writer = "owner:" + d.user_did();
    for (std::size_t i = 0; i < files; ++i) {
        const std::string value = "link:1:" + hail::CapabilityKey::generate().to_fragment();
        if (!rows->put(writer, "publish/files/docs/file" + std::to_string(i) + ".txt", value)) die("a file row");
    }
    for (std::size_t i = 0; i < frames; ++i) {
        const std::string value = "link:1:" + hail::CapabilityKey::generate().to_fragment();
        if (!rows->put(writer, "publish/frames/f" + std::to_string(i), value)) die("a frame row");
    }
    return address;
}

template <class Work>
auto on(daemon::Runtime& runtime, Work work) -> decltype(work()) {
    std::promise<decltype(work())> done;
    auto result = done.get_future();
    runtime.blocking([&] { done.set_value(work()); });
    return result.get();
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::size_t files = tiny ? 50 : 1'000;
    const std::size_t frames = tiny ? 5 : 50;
    ::setenv("TARNWICK1_PORTMAP", "0", 1);
    ::setenv("TARNWICK1_REFLECTOR", "", 1);
    ::setenv("TARNWICK1_ALLOW_PUBLISH", "0", 1);
    daemon::Runtime runtime{2, 2};
    {
        bench::BenchProfile setup("published");
        daemon::Daemon& d = *setup.d;
        const std::string address = make_space(d, files, frames);
        // Raised off the runtime, so that no row watcher applies a change
        // before the measured run does; the announcer is paced by it all
        // the same.
        d.live_doors().pacer = daemon::Pacer::of(runtime);
        if (auto up = daemon::bring_door_up(d, runtime); !up) die(up.error().message);
        const auto opened = daemon::open_announcing(d, address, daemon::OpenMode::start_up);
        if (!opened) die(opened.error().message);
        const auto live = daemon::live_space(d, address);
        if (!live) die("the space is not live");
        if (live->signed_addresses.get().size() != frames) die("the opening did not sign every frame");
        const auto kept = daemon::space(d, address);
        if (!kept) die(kept.error().message);
        const std::string writer = "owner:" + d.user_did();
        std::string fragment;
        {
            auto rows = live->rows->lock();
            const auto row = rows->get("publish/frames/f0");
            if (!row || !row->value) die("the frame row");
            fragment = std::string(row->value->substr(row->value->rfind(':') + 1));
        }
        const std::string seat = kept->record.seats.at("f0");

        // Each figure is the rate over `rounds` runs; the row writes between
        // them (each synced to disk) stay outside the clock.
        const int rounds = tiny ? 2 : 20;
        std::uint32_t generation = 1;
        auto ours = [&] {
            double spent = 0;
            for (int round = 0; round < rounds; ++round) {
                // One frame's generation moves on while its key stays.
                const auto before = d.publisher().records()->get(seat);
                const std::string value = "link:" + std::to_string(++generation) + ":" + fragment;
                if (!live->rows->lock()->put(writer, "publish/frames/f0", value)) die("the changed row");
                spent += on(runtime, [&] {
                    Timer timer;
                    daemon::apply_published(d, address, daemon::Force::no);
                    return timer.seconds();
                });
                if (d.publisher().records()->get(seat) == before) die("the changed frame was not signed");
            }
            return rounds / spent;
        };
        auto base = [&] {
            double spent = 0;
            for (int round = 0; round < rounds; ++round)
                spent += on(runtime, [&] {
                    Timer timer;
                    space::Published published;
                    {
                        auto rows = live->rows->lock();
                        published = space::Published::of(*rows);
                    }
                    const auto ways = daemon::published_ways(address, kept->record, published);
                    if (ways.size() != frames + 1) die("the targets are short");
                    return timer.seconds();
                });
            return rounds / spent;
        };
        const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, base);
        std::printf("%zu files and %zu frames published, one frame row changed before each run\n", files, frames);
        report("apply_published (unforced)", "runs/s", pair, "Published::of + published_ways");
        on(runtime, [&] {
            daemon::withdraw_door(d);
            return true;
        });
        (void)daemon::unserve_live(d, address);
    }
    return 0;
}

}  // namespace tarnwick_bench_published

TARNWICK_BENCH_MAIN(published)
