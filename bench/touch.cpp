// 100,000 row writes in a burst to a live space through the daemon's one
// write path, with the follow-up of local changes running (each write
// touches the space; the coalescing starts one task per window, which
// tells the pages, pushes and nudges), against the same writes with the
// touch doing nothing (written from a thread outside the runtime, where no
// task can start). Prints the number of follow-up tasks and pushes the
// bursts cost.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "bench_util.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/sync/sync.hpp"
#include "live_profile.hpp"

namespace tarnwick_bench_touch {

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

namespace {

// The daemon's own steps, counted.
class Counted : public daemon::FollowSteps {
public:
    explicit Counted(std::shared_ptr<daemon::FollowSteps> inner) : inner_(std::move(inner)) {}
    void mark_got(std::string_view a) override {
        tasks.fetch_add(1);
        inner_->mark_got(a);
    }
    void tell_pages(std::string_view a) override { inner_->tell_pages(a); }
    bool push_doors(std::string_view a) override {
        pushes.fetch_add(1);
        return inner_->push_doors(a);
    }
    void note_owed(std::string_view a, bool owed) override { inner_->note_owed(a, owed); }
    void nudge(std::string_view a) override { inner_->nudge(a); }
    void chat_say(std::string_view a) override { inner_->chat_say(a); }
    bool replica(std::string_view a) override { return inner_->replica(a); }
    bool paused(std::string_view a) override { return inner_->paused(a); }
    std::optional<std::pair<std::string, Result<void>>> exchange_once(std::string_view a) override {
        return inner_->exchange_once(a);
    }
    void again(std::string_view a, daemon::TouchFlags flags) override { inner_->again(a, flags); }

    std::atomic<int> tasks{0};
    std::atomic<int> pushes{0};

private:
    std::shared_ptr<daemon::FollowSteps> inner_;
};

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    int count = tiny ? 200 : 100'000;
    // --writes N: a shorter burst, where the disk's flushes are slow.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--writes") count = std::max(1, std::atoi(argv[i + 1]));
    daemon::Runtime runtime(2, 2);
    const bench::LiveProfile setup("touch");
    auto counted = std::make_shared<Counted>(daemon::daemon_steps(*setup.d));
    setup.d->turns().touches.steps = counted;
    int run = 0;

    auto burst = [&](const std::string& prefix) {
        for (int i = 0; i < count; ++i)
            if (!daemon::write_row(*setup.d, setup.address, prefix + std::to_string(i), "{\"n\":1}"))
                die("a write through the path failed");
    };
    auto ours = [&] {
        const std::string prefix = "ours/" + std::to_string(run++) + "/";
        std::promise<double> done;
        // On the runtime's blocking side, as a door's or an owner's write runs.
        runtime.blocking([&] {
            Timer timer;
            burst(prefix);
            done.set_value(count / timer.seconds());
        });
        return done.get_future().get();
    };
    auto base = [&] {
        const std::string prefix = "base/" + std::to_string(run++) + "/";
        Timer timer;
        burst(prefix);  // no runtime here: the touch starts nothing
        return count / timer.seconds();
    };
    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, base);
    const int bursts = run / 2;
    std::printf("%d unsigned row writes in a burst to a live space, each flushed to disk\n", count);
    report("with the follow-up", "rows/s", pair, "touch doing nothing");
    // The last burst's task may still wait out its window.
    runtime.stop();
    std::printf("  follow-up tasks: %d, pushes: %d, for %d bursts of %d writes\n", counted->tasks.load(),
                counted->pushes.load(), bursts, count);
    return 0;
}

}  // namespace tarnwick_bench_touch

TARNWICK_BENCH_MAIN(touch)
