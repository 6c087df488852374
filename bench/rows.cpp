// Row writes through the daemon's one write path to a live space against
// the same writes straight into the same store with Store::put_signed_as:
// what the path adds (writer choice, routing, the live map, the touch) on
// top of the append and its flush. Unsigned rows, so that neither side
// times the signer.
//
// Then 10,000 new files logged as file rows through log_files_as (the rules
// of each path, the compare with the row there, the append, and one save of
// the sync state for the batch) against 10,000 bare appends of the same
// rows to the same `_files` store; with the share of the state's save.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_util.hpp"
#include "daemon/rows/rows.hpp"
#include "live_profile.hpp"
#include "store/store.hpp"
#include "store/sync_state.hpp"

namespace tarnwick_bench_rows {

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int count = tiny ? 200 : 100'000;
    const bench::LiveProfile setup("rows");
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

    // File rows: every run logs files new to the space, from a state file
    // that holds no earlier run's, so that each batch saves the same amount.
    const int files = tiny ? 200 : 10'000;
    const fs::path folder = setup.live->folder;
    const std::string hash(64, 'a');
    const std::string value = store::sync::FileOp{hash, 5, false, false}.to_text();
    auto files_store = setup.live->shelf(door::Shelf{door::Shelf::Table{"_files"}});
    if (!files_store) die(files_store.error().message);
    std::vector<double> saves;
    auto logged = [&] {
        std::error_code ignored;
        fs::remove(store::sync::State::file(folder), ignored);
        const std::string prefix = "ours" + std::to_string(run++) + "/";
        std::vector<daemon::FileChange> batch;
        batch.reserve(static_cast<std::size_t>(files));
        for (int i = 0; i < files; ++i)
            batch.push_back({prefix + std::to_string(i) + ".txt", daemon::FileContent{hash, 5, 1'700'000'000'000}});
        Timer timer;
        auto done = daemon::log_files_as(*setup.d, setup.address, folder, batch, writer);
        const double seconds = timer.seconds();
        if (!done || *done != static_cast<std::size_t>(files)) die("logging the files failed");
        // The state's save alone, as the batch ended it.
        Timer save;
        if (!store::sync::update_state(folder, [](store::sync::State&) {})) die("saving the state failed");
        saves.push_back(save.seconds());
        return files / seconds;
    };
    auto appended = [&] {
        const std::string prefix = "base" + std::to_string(run++) + "/";
        Timer timer;
        for (int i = 0; i < files; ++i) {
            auto held = (*files_store)->lock();
            if (!held->put_signed_as(writer, prefix + std::to_string(i) + ".txt", value, store::Signer{}, std::nullopt))
                die("a file row append failed");
        }
        return files / timer.seconds();
    };
    const auto rows = bench::interleave(bench::runs(argc, argv), !tiny, logged, appended);
    std::printf("%d new files logged as file rows in one batch, each row flushed to disk\n", files);
    report("log_files_as", "files/s", rows, "Store::put_signed_as");
    if (!tiny && !saves.empty()) saves.erase(saves.begin());  // the warm-up's
    const auto save = bench::spread_of(saves);
    const double batch = files / rows.ours.median;
    std::printf("  of a batch's %.3f s, loading and saving the sync state with %d entries: %.3f s (%.3f-%.3f)\n",
                batch, files, save.median, save.min, save.max);
    return 0;
}

}  // namespace tarnwick_bench_rows

TARNWICK_BENCH_MAIN(rows)
