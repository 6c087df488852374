// The row watcher of a live space applying 10,000 seat and session rows
// that arrive in one exchange (merged into the space's row store as an
// exchange merges them): seats adopted into the space's record, the
// person's seat rows followed, hosts settled, against the same rows merged
// with the watcher's appliers doing nothing. Each run starts from a fresh
// profile, so that every run's rows are new to the space.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/rows/watcher.hpp"
#include "daemon/runtime.hpp"
#include "live_profile.hpp"
#include "model/row_keys.hpp"
#include "model/row_values.hpp"
#include "model/space.hpp"
#include "store/store.hpp"

namespace tarnwick_bench_seats {

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

// Appliers that do nothing: what the watcher costs without its effects.
class Idle final : public daemon::RowEffects {
public:
    void apply_roster() override {}
    void apply_cap_row() override {}
    void apply_renderer() override {}
    void apply_published() override {}
    void note_on_demand() override {}
    void refresh_others() override {}
    void settle_seats() override {}
    void settle_hosts() override {}
    void settle_owner_key() override {}
    void mirror_held() override {}
    Result<void> reconcile_sessions() override { return {}; }
    void apply_me_rows() override {}
    void tell_pages(std::string_view) override {}
    void tell_changed(std::string_view) override {}
    bool is_home() override { return false; }
};

// The daemon's appliers, with the settling of seats counted and the
// heavier appliers timed.
class Counted final : public daemon::RowEffects {
public:
    explicit Counted(std::unique_ptr<daemon::RowEffects> inner) : inner_(std::move(inner)) {}
    void apply_roster() override { inner_->apply_roster(); }
    void apply_cap_row() override { inner_->apply_cap_row(); }
    void apply_renderer() override {
        Timer timer;
        inner_->apply_renderer();
        renderer_seconds += timer.seconds();
    }
    void apply_published() override {
        Timer timer;
        inner_->apply_published();
        published_seconds += timer.seconds();
    }
    void note_on_demand() override { inner_->note_on_demand(); }
    void refresh_others() override { inner_->refresh_others(); }
    void settle_seats() override {
        Timer timer;
        inner_->settle_seats();
        seat_seconds += timer.seconds();
        ++settled;
    }
    void settle_hosts() override {
        Timer timer;
        inner_->settle_hosts();
        host_seconds += timer.seconds();
    }
    void settle_owner_key() override { inner_->settle_owner_key(); }
    void mirror_held() override { inner_->mirror_held(); }
    Result<void> reconcile_sessions() override { return inner_->reconcile_sessions(); }
    void apply_me_rows() override { inner_->apply_me_rows(); }
    void tell_pages(std::string_view topic) override { inner_->tell_pages(topic); }
    void tell_changed(std::string_view topic) override { inner_->tell_changed(topic); }
    bool is_home() override { return inner_->is_home(); }

    // Over every run; only the watcher's one thread writes them.
    static inline int settled = 0;
    static inline double seat_seconds = 0;
    static inline double host_seconds = 0;
    static inline double published_seconds = 0;
    static inline double renderer_seconds = 0;  // seat settlings under it included

private:
    std::unique_ptr<daemon::RowEffects> inner_;
};

// A fresh profile with one own space, served live and watched; the
// watcher goes with the daemon. The space is drawn and its seats settled
// once before the rows arrive, as a space served for a while has been: its
// page seat is there, and minting it is no part of applying the rows.
struct Setup : bench::LiveProfile {
    Setup(daemon::Runtime& runtime, int run, bool idle) : LiveProfile("seats", "-" + std::to_string(run)) {
        daemon::apply_renderer(*d, address);
        const auto seated = space::Space::load(live->folder);
        if (!seated || seated->seats.empty()) die("the space's page seat was not minted");
        if (idle)
            daemon::watch_rows(*d, runtime, live, [](daemon::Daemon&, const std::shared_ptr<door::LiveSpace>&) {
                return std::make_unique<Idle>();
            });
        else
            daemon::watch_rows(*d, runtime, live, [](daemon::Daemon& d, const std::shared_ptr<door::LiveSpace>& live) {
                return std::make_unique<Counted>(daemon::daemon_effects(d, live));
            });
    }
};

// Half seat rows of this person, half session rows on another of their
// devices using those seats, interleaved as a peer's log holds them.
std::vector<store::Op> seat_rows(const std::string& person, std::uint64_t now, int count) {
    std::vector<store::Op> ops;
    ops.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string id = "s" + std::to_string(i / 2);
        store::Op op;
        op.writer = "owner:" + person;
        if (i % 2 == 0) {
            op.key = std::string(space::k_seat_rows) + id;
            op.value = space::SeatRow{"seat-address-" + id, person, false}.to_text();
        } else {
            space::SessionRow row;
            row.since = 1'700'000'000;
            row.frame = "frame";
            row.name = "Session " + id;
            row.seat = id;
            row.type = "Web";
            op.key = space::session_key(person, "laptop", id);
            op.value = row.to_text();
        }
        op.hlc = now + static_cast<std::uint64_t>(i);
        op.by = "peer-laptop";
        op.oseq = op.seq = static_cast<std::uint64_t>(i) + 1;
        ops.push_back(std::move(op));
    }
    return ops;
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int count = tiny ? 200 : 10'000;
    // One blocking thread: a task posted after the merge runs after the
    // watcher has handled every row the merge broadcast.
    daemon::Runtime runtime(1, 1);
    int run = 0;

    auto pass = [&](bool idle) {
        Setup setup(runtime, run++, idle);
        const auto ops = seat_rows(setup.d->user_did(), setup.live->rows->lock()->hlc(), count);
        Timer timer;
        {
            auto merged = setup.live->rows->lock()->merge_checked(ops, [](const store::Op&) { return true; });
            if (!merged || merged->merged != ops.size())
                die("the merge took " + std::to_string(merged ? merged->merged : 0) + " rows of " + std::to_string(ops.size()));
        }
        std::promise<void> done;
        runtime.blocking([&] { done.set_value(); });
        done.get_future().wait();
        const double seconds = timer.seconds();
        if (!idle) {
            auto kept = space::Space::load(setup.live->folder);
            if (!kept || kept->seats.size() < static_cast<std::size_t>(count / 2))
                die("the watcher did not adopt every seat");
        }
        return count / seconds;
    };
    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, [&] { return pass(false); },
                                        [&] { return pass(true); });
    std::printf("%d seat and session rows merged in one exchange into a watched live space\n", count);
    report("row watcher, seats settled", "rows/s", pair, "appliers doing nothing");
    const int passes = tiny ? 1 : bench::runs(argc, argv) + 1;
    std::printf("  per exchange: %.1f settlings of the seats, %.3f s in them; %.3f s settling hosts; %.3f s "
                "applying published things; %.3f s applying the renderer, its own settling of the seats included\n",
                static_cast<double>(Counted::settled) / passes, Counted::seat_seconds / passes,
                Counted::host_seconds / passes, Counted::published_seconds / passes,
                Counted::renderer_seconds / passes);
    return 0;
}

}  // namespace tarnwick_bench_seats

TARNWICK_BENCH_MAIN(seats)
