// The writing pass of the own rows over a home holding 10,000 standing
// sealed rows with nothing changed (it writes nothing), against reading
// those rows with Store::latest and opening each once: what the pass costs
// a quiet device, next to a plain read of the same rows.

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "live_profile.hpp"
#include "model/own_rows.hpp"
#include "store/store.hpp"

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

// A profile whose one space is the home, served live, with its keys made.
struct LiveHome : bench::BenchProfile {
    std::shared_ptr<door::LiveSpace> live;
    std::string address;

    LiveHome() : BenchProfile("own-rows") {
        const std::filesystem::path folder = d->dir() / "spaces" / "home";
        const auto key = d->vault().seed()->frame_key(1);
        if (!d->vault().put("space_key/1", key.secret().view())) die("the space key");
        space::Space record = space::Space::make(1, "Home");
        record.home = true;
        record.tier = space::Tier::own;
        if (!record.save(folder)) die("the home's record");
        address = key.address();
        const auto paths = door::shelf_paths(folder, door::Shelf{door::Shelf::Rows{}});
        if (!paths) die(paths.error().message);
        auto rows = store::Store::open_with(paths->log, paths->meta, daemon::device_did(*d), store::Compaction::never);
        if (!rows) die(rows.error().to_error().message);
        auto access = std::make_unique<door::Access>(space::Tier::own, roles::MemberList{}, std::nullopt);
        live = std::make_shared<door::LiveSpace>(address, daemon::device_did(*d), d->user_did(), folder, record,
                                                 std::make_shared<door::RowStore>(std::move(*rows)), std::move(access),
                                                 daemon::daemon_link(*d), std::nullopt);
        daemon::serve_live(*d, live);
        if (auto made = daemon::home_key_to_write(*d); !made) die(made.error().message);
    }
    ~LiveHome() { live.reset(); }
};

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int count = tiny ? 200 : 10'000;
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
    return 0;
}
