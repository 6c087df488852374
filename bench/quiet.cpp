// A pass over 100 copies of 1,000 files each with nothing changed on either
// side: with the quiet shortcut (the note's check, one walk of the folder
// and this device's mark from it, the level question, the synced time
// saved apart without a flush) against
// the same pass without it (the full exchange, then the level noted), in
// the same run. Goal: the quiet pass at least 10x faster. --tiny: 3 copies
// of 20 files.
//
// The doors are scripted: reaching a door, its level answer and the full
// exchange's requests answer at once, so the figures are this device's own
// work only (state files, folder walks, marks, the full exchange's local
// steps and saves); a real door's round trips would only widen the gap.

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "live_profile.hpp"
#include "daemon/sync/level_mark.hpp"
#include "daemon/sync/sync.hpp"
#include "model/space.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "daemon/rows/rows.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick_bench_quiet {

namespace fs = std::filesystem;
using namespace tarnwick;
using tarnwick::bench::die;

namespace {

// A file door that takes every upload and has nothing to give.
struct TakingDoor : daemon::files::FileDoor {
    peer::PeerResult<std::optional<std::string>> get_file(std::string_view) override { return std::nullopt; }
    peer::PeerResult<bool> get_parts(std::string_view, std::uint64_t, const fs::path&) override { return false; }
    peer::PeerResult<std::uint16_t> put_any(std::string_view, std::optional<std::string_view>, const fs::path&,
                                            std::string_view, std::uint64_t) override {
        return 200;
    }
    peer::PeerResult<std::uint16_t> delete_file(std::string_view, std::optional<std::string_view>) override {
        return 200;
    }
};

// The door's side of a full exchange: signed in, nothing new to give.
struct Steps : daemon::ExchangeSteps {
    Result<daemon::Opened> sign_in(const daemon::OpeningAsk& ask) override {
        if (ask.keys.empty()) return fail(ErrorKind::forbidden, "no key");
        return daemon::Opened{"tok", ask.keys.front(), json{{"role", "collaborator"}, {"name", "Shared"}},
                              std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt};
    }
    Result<daemon::OpsDone> operations(const std::vector<daemon::ShelfStore>& shelves, const daemon::DoorAt&,
                                       daemon::DoorMarks&) override {
        daemon::OpsDone ops;
        for (const auto& s : shelves) ops.sent[s.name] = 0;
        return ops;
    }
    Result<void> shelves(const std::vector<daemon::ShelfStore>&, const daemon::DoorAt&, const daemon::ShelvesAsk&,
                         daemon::Tally&, store::sync::TableMarks&) override {
        return {};
    }
    std::unique_ptr<daemon::files::FileDoor> file_door(const daemon::DoorAt&) override {
        return std::make_unique<TakingDoor>();
    }
};

// One door per copy, always answering, always level; the full exchange is
// the real one over the scripted steps; the mark is this device's real one.
struct Doors : daemon::WayDoors {
    Steps steps;
    std::size_t fulls = 0;
    std::size_t levels = 0;

    static std::string way_of(std::string_view address) {
        return "wt://door:1/" + std::string(address) + "#aGVsbG8";
    }
    std::vector<daemon::ExchangeWay> ways(daemon::Daemon&, std::string_view address) override {
        return {{way_of(address), false, std::nullopt}};
    }
    peer::PeerResult<std::string> reach(daemon::Daemon&, const std::vector<std::string>& group,
                                        std::string_view) override {
        return group.front();
    }
    std::optional<daemon::DoorLevel> ask_level(daemon::Daemon&, std::string_view, const std::string&,
                                               std::string_view) override {
        ++levels;
        return daemon::DoorLevel{true, "0123456789abcdef"};
    }
    Result<daemon::Exchanged> full(daemon::Daemon& d, std::string_view address, const std::string& way,
                                   const std::optional<std::string>& device) override {
        ++fulls;
        return daemon::sync_from(d, address, way, device, steps);
    }
    std::string mark(daemon::Daemon& d, std::string_view address, const fs::path& folder) override {
        return daemon::level_mark(d, address, folder, daemon::OwnStores::yes);
    }
    std::string mark_with(daemon::Daemon& d, std::string_view address, const fs::path& folder,
                          const std::set<std::string>& tables) override {
        return daemon::level_mark(d, address, folder, daemon::OwnStores::yes, &tables);
    }
    void nudge_own(daemon::Daemon&, std::string_view) override {}
};

struct Copy {
    std::string address;
    fs::path folder;
};

struct Setup : bench::BenchProfile {
    std::vector<Copy> copies;

    Setup(int count, int files) : BenchProfile("quiet", {}, '4') {
        json joined = json::object();
        for (int i = 0; i < count; ++i) {
            Copy copy{hail::SigningKey::generate().address(), d->dir() / "spaces" / ("copy" + std::to_string(i))};
            auto record = space::Space::make(900 + static_cast<std::uint64_t>(i), "Copy " + std::to_string(i));
            record.replica = space::Replica{};
            record.replica->address = copy.address;
            record.replica->role = roles::Role::collaborator;
            if (!record.save(copy.folder)) die("a copy's record");
            for (int f = 0; f < files; ++f) {
                const fs::path at = copy.folder / ("d" + std::to_string(f % 20)) / ("f" + std::to_string(f) + ".txt");
                fs::create_directories(at.parent_path());
                std::ofstream(at, std::ios::binary) << "file " << f << " of " << copy.address << '\n';
            }
            joined[copy.address] = hex_encode(hail::CapabilityKey::generate().bytes().view());
            copies.push_back(std::move(copy));
        }
        if (!d->vault().put("joined", as_bytes(joined.dump()))) die("the joined keys");
    }
};

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    int count = tiny ? 3 : 100;
    // --copies N: fewer copies, for a look at where the time goes.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--copies") count = std::max(1, std::atoi(argv[i + 1]));
    const int files = tiny ? 20 : 1000;
    Setup setup(count, files);
    daemon::Daemon& d = *setup.d;
    Doors doors;

    // One pass over every copy, the home asked once as the sync loop's
    // pass asks it; the seconds it took.
    const auto pass = [&](bool quiet) {
        bench::Timer timer;
        const daemon::OnePassHome pass_home(d);
        for (const auto& copy : setup.copies) {
            auto once = daemon::exchange_once(d, copy.address, quiet, doors);
            if (!once.outcome) die("exchange of " + copy.address + ": " + once.outcome.error().message);
        }
        return timer.seconds();
    };

    // The first full exchange sends every file and notes the level; after
    // it every copy must read as quiet, or the figures would mean nothing.
    (void)pass(false);
    (void)pass(false);
    for (const auto& copy : setup.copies) {
        if (daemon::quiet_with(d, copy.address, copy.folder, doors)) continue;
        const auto st = store::sync::State::load(copy.folder);
        const auto walked = store::sync::changes_as_walked(copy.folder, daemon::links_of(d, copy.address), st, d.env());
        die("copy " + copy.address + " is not quiet after its full exchange (error '" + st.error + "', " +
            std::to_string(walked.size()) + " changes walked, noted mark " + st.level.ours + ")");
    }

    const std::size_t fulls_before = doors.fulls;
    const auto times = bench::interleave(
        bench::runs(argc, argv), !tiny, [&] { return pass(true); }, [&] { return pass(false); });
    const std::size_t runs = static_cast<std::size_t>(bench::runs(argc, argv)) + (tiny ? 0 : 1);
    // The quiet passes ran no full exchange: only the baseline's did.
    if (doors.fulls - fulls_before != runs * setup.copies.size()) die("a quiet pass ran a full exchange");

    const std::string name = "a pass over " + std::to_string(count) + " copies of " + std::to_string(files) + " files";
    bench::report(name.c_str(), "s", times, "full exchange");
    std::printf("speedup (full / quiet): %.1fx   goal: at least 10x\n",
                times.ours.median > 0 ? times.base.median / times.ours.median : 0.0);
    std::printf("one quiet copy: %.3f ms   one full exchange: %.3f ms\n", times.ours.median * 1000 / count,
                times.base.median * 1000 / count);
    // Where a quiet copy's time goes: its parts alone, once over every copy.
    const auto per_copy_ms = [&](auto&& part) {
        bench::Timer timer;
        const daemon::OnePassHome pass_home(d);
        for (const auto& copy : setup.copies) part(copy);
        return timer.seconds() * 1000 / count;
    };
    const double check = per_copy_ms([&](const Copy& c) { (void)daemon::quiet_with(d, c.address, c.folder, doors); });
    std::vector<std::set<std::string>> tables(setup.copies.size());
    std::size_t at = 0;
    const double walk = per_copy_ms([&](const Copy& c) {
        const auto st = store::sync::State::load(c.folder);
        (void)store::sync::changes_as_walked(c.folder, daemon::links_of(d, c.address), st, d.env(), nullptr,
                                             &tables[at++]);
    });
    at = 0;
    const double mark = per_copy_ms([&](const Copy& c) { (void)doors.mark_with(d, c.address, c.folder, tables[at++]); });
    const double save = per_copy_ms([&](const Copy& c) {
        (void)daemon::change_sync_state(d, c.address, c.folder, [](store::sync::State& st) {
            ++st.synced_at;
            return true;
        });
    });
    const double apart = per_copy_ms([&](const Copy& c) {
        auto held = store::sync::lock_state(c.folder);
        (void)store::sync::save_synced_at(c.folder, d.env().now_ms() / 1000, d.env());
    });
    std::printf("of one quiet copy: the check %.3f ms (its walk %.3f ms, its mark after it %.3f ms); "
                "one flushed state save %.3f ms, the time saved apart %.3f ms\n",
                check, walk, mark, save, apart);
    return 0;
}

}  // namespace tarnwick_bench_quiet

TARNWICK_BENCH_MAIN(quiet)
