// The writing pass of the own rows over a home holding 10,000 standing
// sealed rows with nothing changed (it writes nothing), against reading
// those rows with Store::latest and opening each once: what the pass costs
// a quiet device, next to a plain read of the same rows.
//
// Then the applying side: 10,000 own rows another device of the person
// wrote, merged into this profile's live home as an exchange merges them
// and timed until the applying pass has noted them all, against merging
// the same ops into a bare store with Store::merge_checked.

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "live_profile.hpp"
#include "model/own_rows.hpp"
#include "store/store.hpp"

namespace tarnwick_bench_own_rows {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

struct LiveHome : bench::LiveHome {
    explicit LiveHome(std::string_view suffix = {}) : bench::LiveHome("own-rows", suffix) {}
};

// Sealed list items under several prefixes, written by another device of
// the person into a store of its own, as its exchange would hand them over.
std::vector<store::Op> other_device_rows(const LiveHome& home, const std::filesystem::path& log, int count) {
    const auto key = daemon::me_key(*home.d, home.address);
    if (!key) die("no own-rows key");
    auto other = store::Store::open(log, "otherdevice");
    if (!other) die(other.error().to_error().message);
    const std::vector<std::string> prefixes{"me/contact/", "me/mail/", "me/bookmark/", "me/knock/", "me/outbox/"};
    std::vector<store::LocalRow> batch;
    const std::string writer = "owner:" + home.d->user_did();
    for (int i = 0; i < count; ++i) {
        const std::string& prefix = prefixes[static_cast<std::size_t>(i) % prefixes.size()];
        const std::string id = "item" + std::to_string(i);
        const std::string row = me::sealed_row(prefix, *key, id);
        auto sealed = me::seal_value(*key, row, to_compact(json{{"id", id}, {"text", "Item " + std::to_string(i)}}));
        if (!sealed) die(sealed.error().message);
        batch.push_back(store::LocalRow{writer, row, std::move(*sealed)});
    }
    auto written = other->put_many(batch);
    if (written.error || written.written.size() != batch.size()) die("the other device's rows were not written");
    return std::move(written.written);
}

void applying_bench(int argc, char** argv, bool tiny, int count) {
    int run = 0;
    std::uint64_t rounds = 0;
    auto ours = [&] {
        const LiveHome home("-apply-" + std::to_string(run++));
        const auto ops = other_device_rows(home, home.root / "other.jsonl", count);
        const std::uint64_t rounds_before = home.d->own_rows().applying.rounds;
        Timer timer;
        {
            auto merged = home.live->rows->lock()->merge_checked(ops, [](const store::Op&) { return true; });
            if (!merged || merged->merged != ops.size()) die("the merge into the live home took fewer rows");
        }
        (void)daemon::apply_me_rows(*home.d, home.address);
        const double seconds = timer.seconds();
        const std::size_t noted = home.d->own_rows().me_applied.with([](const daemon::RowTexts& m) { return m.size(); });
        if (noted < ops.size()) die("the applying pass did not note every row");
        rounds += home.d->own_rows().applying.rounds - rounds_before;
        return static_cast<double>(count) / seconds;
    };
    auto bare = [&] {
        const LiveHome home("-bare-" + std::to_string(run++));
        const auto ops = other_device_rows(home, home.root / "other.jsonl", count);
        auto target = store::Store::open(home.root / "bare.jsonl", "bare");
        if (!target) die(target.error().to_error().message);
        Timer timer;
        auto merged = target->merge_checked(ops, [](const store::Op&) { return true; });
        const double seconds = timer.seconds();
        if (!merged || merged->merged != ops.size()) die("the bare merge took fewer rows");
        return static_cast<double>(count) / seconds;
    };
    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, bare);
    std::printf("%d own rows of another device merged into a live home and taken in; %llu applying rounds ran\n", count,
                static_cast<unsigned long long>(rounds));
    report("merge and apply_me_rows", "rows/s", pair, "Store::merge_checked into a bare store");
}

void writing_bench(int argc, char** argv, bool tiny, int count) {
    const LiveHome setup;
    const auto key = daemon::me_key(*setup.d, setup.address);
    if (!key) die("no own-rows key");

    // The standing rows, written in one batch as another device's would
    // arrive: sealed items under several prefixes.
    const std::vector<std::string> prefixes{"me/contact/", "me/follow/", "me/mail/", "me/bookmark/", "me/knock/"};
    std::vector<store::LocalRow> batch;
    batch.reserve(static_cast<std::size_t>(count));
    const std::string writer = "owner:" + setup.d->user_did();
    for (int i = 0; i < count; ++i) {
        const std::string& prefix = prefixes[static_cast<std::size_t>(i) % prefixes.size()];
        const std::string id = "did:dht:person" + std::to_string(i);
        const std::string row = me::sealed_row(prefix, *key, id);
        auto sealed = me::seal_value(*key, row, to_compact(json{{"did", id}, {"name", "Person " + std::to_string(i)}}));
        if (!sealed) die(sealed.error().message);
        batch.push_back(store::LocalRow{writer, row, std::move(*sealed)});
    }
    {
        auto held = setup.live->rows->lock();
        const auto written = held->put_many(batch);
        if (written.error || written.written.size() != batch.size()) die("the standing rows were not written");
    }
    // A first pass writes whatever this device wants that is not there yet;
    // from then on nothing changes.
    if (auto first = daemon::sync_me_rows(*setup.d); !first) die(first.error().message);
    const std::size_t ops_before = setup.live->rows->lock()->latest("").size();

    auto pass = [&] {
        Timer timer;
        if (auto done = daemon::sync_me_rows(*setup.d); !done) die(done.error().message);
        return 1.0 / timer.seconds();
    };
    auto read_and_open = [&] {
        Timer timer;
        std::vector<std::pair<std::string, std::string>> copied;
        {
            auto held = setup.live->rows->lock();
            for (const store::OpRef& op : held->latest("me/"))
                if (op.value) copied.emplace_back(std::string(op.key), std::string(*op.value));
        }
        std::size_t opened = 0;
        for (const auto& [row, value] : copied)
            if (me::open_value(*key, row, value)) ++opened;
        if (opened < static_cast<std::size_t>(count)) die("a standing row did not open");
        return 1.0 / timer.seconds();
    };
    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, pass, read_and_open);
    if (setup.live->rows->lock()->latest("").size() != ops_before) die("a pass over unchanged state wrote a row");
    std::printf("a writing pass over a home of %d standing sealed rows, nothing changed\n", count);
    report("sync_me_rows", "passes/s", pair, "Store::latest and opening each row");
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int count = tiny ? 200 : 10'000;
    writing_bench(argc, argv, tiny, count);
    applying_bench(argc, argv, tiny, count);
    return 0;
}

}  // namespace tarnwick_bench_own_rows

TARNWICK_BENCH_MAIN(own_rows)
