// Row writes through the daemon's one write path to a live space against
// the same writes straight into the same store with Store::put_signed_as:
// what the path adds (writer choice, routing, the live map, the touch) on
// top of the append and its flush. Unsigned rows, so that neither side
// times the signer.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/rows/rows.hpp"
#include "door/live_space.hpp"
#include "model/space.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench rows: %s\n", what.c_str());
    std::exit(1);
}

// A profile with one own space, served live as raising it would.
struct Setup {
    fs::path root;
    std::shared_ptr<daemon::Daemon> d;
    std::shared_ptr<door::LiveSpace> live;
    std::string address;

    Setup() : root(fs::temp_directory_path() / ("tarnwick-bench-rows-" + std::to_string(::getpid()))) {
        ::setenv("TARNWICK1_VAULT_KEY", std::string(64, '1').c_str(), 1);
        auto made = daemon::Daemon::make(root / "accounts" / "bench", daemon::ListenAddress{}, {});
        if (!made) die(made.error().message);
        d = *made;
        const fs::path folder = d->dir() / "spaces" / "bench";
        const auto key = d->vault().seed()->frame_key(1);
        if (!d->vault().put("space_key/1", key.secret().view())) die("the space key");
        if (!space::Space::make(1, "bench").save(folder)) die("the space record");
        address = key.address();
        const auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}});
        auto rows = store::Store::open_with(paths->log, paths->meta, daemon::device_did(*d), store::Compaction::never);
        if (!rows) die(rows.error().to_error().message);
        auto access = std::make_unique<door::Access>(space::Tier::members, roles::MemberList{}, std::nullopt);
        live = std::make_shared<door::LiveSpace>(address, daemon::device_did(*d), d->user_did(), folder,
                                                 space::Space::make(1, "bench"),
                                                 std::make_shared<door::RowStore>(std::move(*rows)), std::move(access),
                                                 daemon::daemon_link(*d), std::nullopt);
        daemon::serve_live(*d, live);
    }
    ~Setup() {
        live.reset();
        d.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int count = tiny ? 200 : 100'000;
    Setup setup;
    const std::string writer = "owner:" + setup.d->user_did();
    int run = 0;

    auto ours = [&] {
        const std::string prefix = "ours/" + std::to_string(run++) + "/";
        Timer timer;
        for (int i = 0; i < count; ++i)
            if (!daemon::write_row(*setup.d, setup.address, prefix + std::to_string(i), "{\"n\":1}"))
                die("a write through the path failed");
        return count / timer.seconds();
    };
    auto base = [&] {
        const std::string prefix = "base/" + std::to_string(run++) + "/";
        Timer timer;
        for (int i = 0; i < count; ++i) {
            auto held = setup.live->rows->lock();
            if (!held->put_signed_as(writer, prefix + std::to_string(i), "{\"n\":1}", store::Signer{}, std::nullopt))
                die("a write to the store failed");
        }
        return count / timer.seconds();
    };
    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, base);
    std::printf("%d unsigned row writes to a live space, each flushed to disk\n", count);
    report("write_row_as", "rows/s", pair, "Store::put_signed_as");
    return 0;
}
