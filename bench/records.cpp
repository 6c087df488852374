// The republish of every live door's record after a change of this
// device's ways: republish_all over 100 live spaces (each record signed,
// pushed to a loopback relay, a forced run of its published things, then
// this computer's record) against the same 100 store_with and push_among
// calls made directly. What republish_all adds is its own bookkeeping.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "substrate/test_relay.hpp"
#include "vault/vault.hpp"

namespace tarnwick_bench_records {

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::uint64_t count = tiny ? 5 : 100;
    ::setenv("TARNWICK1_TEST_MODE", "1", 1);  // a relay on plain http
    ::setenv("TARNWICK1_ALLOW_PUBLISH", "1", 1);
    ::setenv("TARNWICK1_VAULT_KEY", std::string(64, '1').c_str(), 1);
    // The process id keeps two runs at the same time in separate folders.
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-records-" + std::to_string(::getpid()));
    // The relay and the runtime are declared before the inner block, so they are destroyed after
    // the daemon that uses them.
    tarnwick::testing::TestRelay relay;
    daemon::Runtime runtime{2, 2};
    {
        auto made = daemon::Daemon::make(root / "accounts" / "bench", daemon::ListenAddress{},
                                         daemon::Reaches{{relay.url()}, {}});
        if (!made) die(made.error().message);
        // The first star opens the result, the second the pointer inside it. The reference holds
        // as long as made does, to the end of this block.
        daemon::Daemon& d = **made;
        auto door = daemon::bring_up(d, runtime);
        if (!door) die(door.error().message);
        (*door)->stop_tasks();  // the door's own keepers would publish beside the runs
        std::vector<std::shared_ptr<hail::DoorSpec>> specs;
        {
            daemon::LiveDoors& live = d.live_doors();
            // Guards the map of live doors while it is filled. The inner scope releases the lock
            // before the runs start, so it is not held while records are published.
            std::lock_guard lock(live.mutex);
            for (std::uint64_t i = 1; i <= count; ++i) {
                auto spec = std::make_shared<hail::DoorSpec>(d.vault().seed()->frame_key(i));
                spec->hours = daemon::hours_or_default("");
                spec->envelope_base = d.public_base();
                // The addresses and the certificate hash come from the door that is really
                // running, so bring_up has to succeed before the specs are built.
                spec->direct_addrs = (*door)->direct;
                spec->cert_hash = (*door)->cert_hash;
                // The map gets its own shared reference, and the address is worked out from
                // spec->key, so both must happen before spec is moved away below. The map and
                // specs then share the same objects, and the two sides publish the same doors.
                live.doors[hail::Publisher::address_for(spec->key)] = daemon::LiveDoor{spec, nullptr};
                specs.push_back(std::move(spec));
            }
        }
        hail::Publisher& publisher = d.publisher();
        auto ours = [&] {
            Timer timer;
            // The size must match exactly: 100 doors were put in the map, or 5 when tiny. A door
            // skipped, or an extra one counted, ends the run.
            if (daemon::republish_all(d, daemon::every_spec).size() != count) die("a live door was left out");
            return static_cast<double>(count) / timer.seconds();
        };
        auto base = [&] {
            Timer timer;
            // Walks the plain vector, without the map or its lock. A record that cannot be stored
            // ends the run, while the outcome of a push is dropped; whether pushes arrive is asked
            // of the relay after the runs.
            for (const auto& spec : specs) {
                auto packet = publisher.store_with(*spec, hail::Door::open, hail::Own::first);
                if (!packet) die(packet.error().message);
                (void)publisher.push_among(publisher.relays(), *packet, hail::NewerHeld::counts);
            }
            return static_cast<double>(count) / timer.seconds();
        };
        const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, base);
        // Pushes from both sides go to the same relay, so this shows that the first door's record
        // arrived at least once, not which side sent it.
        if (relay.puts_of(hail::Publisher::address_for(specs.front()->key)).empty()) die("nothing reached the relay");
        std::printf("%llu live doors republished to one loopback relay\n", static_cast<unsigned long long>(count));
        report("republish_all", "records/s", pair, "store_with + push_among");
        {
            daemon::LiveDoors& live = d.live_doors();
            std::lock_guard lock(live.mutex);
            // Takes the hand-made doors out again, under the lock, before the daemon's own door is
            // withdrawn. The specs themselves live on in the vector until the block ends.
            live.doors.clear();
        }
        daemon::withdraw_door(d);
    }
    std::error_code ignored;
    // Runs after the block, when the daemon that used the folder is gone. The error_code form
    // reports a failed removal through ignored instead of throwing, so leftovers do not fail the
    // benchmark.
    fs::remove_all(root, ignored);
    return 0;
}

}  // namespace tarnwick_bench_records

TARNWICK_BENCH_MAIN(records)
