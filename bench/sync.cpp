// Two real `tarnwick` programs on loopback keeping one space (A owns it,
// made by `tarnwick serve <folder>`; B keeps a copy as a collaborator),
// against Syncthing on the same data in the same run.
//
// Ours runs from the change on B's copy (the finished tree moved into the
// copy's folder, or 1 MiB written into a synced file) to its arrival in
// A's folder, the exchange asked for at once through B's
// "POST /owner/api/joined/{address}/sync"; it stops when A's folder holds
// every file at its size (for the changed MiB: those bytes), and every
// file's BLAKE3 is compared afterwards, untimed. Syncthing's figure is the
// harness's `seconds` (A's scan to B's verified idle). Both sides fsync
// what they place. The data was just written, so the page cache is warm on
// both sides (as the harness says of itself). Where our time goes: for a
// file that moves in parts, seen in the run at the median (A's staged bytes
// are watched beside the arrival: the time before the first part, the
// parts, the placement after the last); for small files, timed apart on the
// same data. Memory: each program's resident memory before the change,
// its peak while the change moved (VmHWM, reset at the start; Syncthing's
// harness reads its own the same way) and after, once back within 20 MiB.
//
// Workloads: one 1 GiB file, 10,000 files of 4 KiB in d00..d09/e00..e09,
// 1 MiB changed inside a synced 1 GiB file (bytes through the loopback beside
// Syncthing's wire bytes), and every file of the synced small tree deleted
// at once (the clock runs from the tree's rename out of B's copy, which
// takes every file from the copy at once, to the last file gone from A's
// folder, as the harness times its scan of A, the tree removed before, to
// B's copy emptied; ours, like the harness's, starts once the first sync's
// work is done on both sides, neither program busy). Each round runs
// ours once, then the harness with `--runs 1`. The latency workload (a new
// small file written on A, nothing asked, until B holds it) is described
// in bench/sync_latency.hpp. The `scale` workload (a space of a million
// small files, its first sync and a quiet pass over it) is
// bench/sync_scale.hpp's; it runs only when asked for or in --tiny.
//
// usage: bench_sync [--tiny] [--runs N]
//                   [--only big|small|delta|delete|latency|scale]
//                   [--files N] [--harness PATH] [--work DIR]
//   --files    the small and delete workloads' count (default 10,000), or
//              scale's (default 1,000,000)
//   --harness  Syncthing's harness, a Python script run as a child (default
//              /work/shared/bench/syncthing-pair); when it is missing, only
//              ours runs.
//   --work     parent of the bench's temporary folder (default: the system
//              temp dir); everything made there is removed at the end.
//   --tiny     8 MiB, 200 files (scale: 300), one round, three latency
//              changes with short pauses, no Syncthing: for ctest, needs no
//              network and runs in seconds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "daemon/memory.hpp"
#include "running.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "sync_latency.hpp"
#include "sync_pair.hpp"
#include "sync_scale.hpp"
#include "two_profiles.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_sync {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t k_mib = 1ull << 20;

struct Args {
    bool tiny = false;
    int runs = 3;
    int files = 10'000;
    bool files_given = false, runs_given = false;
    std::string only;
    std::string harness = "/work/shared/bench/syncthing-pair";
    fs::path work = fs::temp_directory_path();
};

Args parse(int argc, char** argv) {
    Args a;
    a.tiny = bench::tiny(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        const bool more = i + 1 < argc;
        if (w == "--runs" && more) a.runs = std::max(1, std::atoi(argv[++i])), a.runs_given = true;
        else if (w == "--only" && more) a.only = argv[++i];
        else if (w == "--files" && more) a.files = std::max(1, std::atoi(argv[++i])), a.files_given = true;
        else if (w == "--harness" && more) a.harness = argv[++i];
        else if (w == "--work" && more) a.work = argv[++i];
        else if (w != "--tiny") bench::die("unknown argument " + w + " (see the usage at the top of bench/sync.cpp)");
    }
    if (a.tiny) a.runs = 1;
    return a;
}

// Random bytes, so that nothing on the way can compress them.
void fill(std::string& buf, std::mt19937_64& rng) {
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
        const std::uint64_t x = rng();
        std::memcpy(buf.data() + i, &x, 8);
    }
}

void write_random(const fs::path& file, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(seed);
    std::string chunk(std::min<std::uint64_t>(size, 4 * k_mib), '\0');
    for (std::uint64_t done = 0; done < size;) {
        const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - done);
        fill(chunk, rng);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) bench::die("writing " + file.string());
}

// Every regular file under `dir`: its path relative to it and its size.
std::map<std::string, std::uint64_t> files_under(const fs::path& dir) {
    std::map<std::string, std::uint64_t> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) out[fs::relative(it->path(), dir).string()] = it->file_size(ec);
    return out;
}

// Whether any file is left under `dir`: the wait's look while a tree is
// deleted. It stops at the first file and builds no names, so looking every
// few milliseconds takes little from the removals it waits on (a listing of
// every file with its relative name, each resolved from the root, took
// longer than the gap between looks while 10,000 files remained).
bool any_file_under(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) return true;
    // A look cut short (a folder removed as it was listed) is no answer, unless
    // the whole tree is gone.
    return ec && fs::exists(dir);
}

bool same_sizes(const std::map<std::string, std::uint64_t>& want, const fs::path& dir) {
    for (const auto& [rel, size] : want) {
        struct stat st {};
        if (::stat((dir / rel).c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) return false;
    }
    return true;
}

void same_hashes(const fs::path& from, const fs::path& to) {
    const auto want = files_under(from);
    const auto got = files_under(to);
    if (want != got) bench::die("A's folder holds other files than B's copy: " + to.string());
    for (const auto& [rel, size] : want) {
        auto a = store::sync::hash_file(from / rel);
        auto b = store::sync::hash_file(to / rel);
        if (!a || !b || a->hex != b->hex) bench::die("A's " + rel + " differs from B's");
    }
}

std::string read_range(const fs::path& file, std::uint64_t at, std::uint64_t n) {
    std::ifstream in(file, std::ios::binary);
    std::string out(n, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(out.data(), static_cast<std::streamsize>(n));
    return in ? out : std::string();
}

template <class Pred>
void wait_for(const char* what, Pred pred, double patience = 120) {
    bench::Timer t;
    while (!pred()) {
        if (t.seconds() > patience) bench::die(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits until neither program has used more than a tick of processor time
// in a quarter second, at most `patience` seconds, and gives the seconds it
// waited: what the first sync left running (its last rows and state saves,
// the exchange's end, the watch's look at the new tree) is done before a
// clock starts, as the harness starts Syncthing's clock once B is idle and
// A holds B's index.
double settle(const bench::SyncPair& pair, double patience = 20) {
    bench::Timer t;
    auto before = pair.cpu();
    while (t.seconds() < patience) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto now = pair.cpu();
        if (now.first - before.first <= 0.011 && now.second - before.second <= 0.011) break;
        before = now;
    }
    return t.seconds();
}

// One run of the harness: its JSON line of the run.
std::optional<json> syncthing(const Args& a, const std::string& workload, const fs::path& src) {
    const std::string command = "'" + a.harness + "' " + workload + " --src '" + src.string() +
                                "' --runs 1 --quiet --work '" + a.work.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) bench::die("the harness failed: " + command);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("seconds")) return j;
    }
    bench::die("the harness printed no run: " + out);
}

struct Ours {
    double seconds = 0;
    double cpu_a = 0, cpu_b = 0;
    std::uint64_t wire = 0;
    // Seen in the run itself, for a file that comes in parts: when A's door
    // staged its first byte and when it held every byte.
    std::optional<double> first_part, all_parts;
    // Resident memory of A and B in MiB: before the change, the peak while
    // it moved, and the first figure within 20 MiB of before (or the one a
    // minute after, when it did not come back), with the seconds it took.
    double before_a = 0, before_b = 0, peak_a = 0, peak_b = 0, after_a = 0, after_b = 0, back_in = 0;
};

// Waits at most a minute for both programs' memory to come back within
// 20 MiB of `o`'s figures from before, and for two of their looks at what
// they may give back; fills in the after figures.
void memory_after(const bench::SyncPair& pair, Ours& o) {
    const auto [a, b] = pair.pids();
    const double settle = 2.0 * static_cast<double>(daemon::k_give_back_every.count());
    bench::Timer t;
    for (;;) {
        o.after_a = bench::status_mib(a, "VmRSS");
        o.after_b = bench::status_mib(b, "VmRSS");
        o.back_in = t.seconds();
        const bool back = o.after_a <= o.before_a + 20 && o.after_b <= o.before_b + 20;
        if ((back && o.back_in >= settle) || o.back_in > 60) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Both programs' memory as a timed span starts (their peaks reset) and
// when it ended, for the workloads that time their change by hand.
void memory_before(const bench::SyncPair& pair, Ours& o) {
    const auto [a, b] = pair.pids();
    o.before_a = bench::status_mib(a, "VmRSS");
    o.before_b = bench::status_mib(b, "VmRSS");
    bench::reset_peak(a);
    bench::reset_peak(b);
}
// In --tiny the figure after is read at once: the wait for the looks at
// what to give back would be most of the test command's time here.
void memory_peak(const bench::SyncPair& pair, Ours& o, bool tiny) {
    const auto [a, b] = pair.pids();
    o.peak_a = bench::status_mib(a, "VmHWM");
    o.peak_b = bench::status_mib(b, "VmHWM");
    if (!tiny) return memory_after(pair, o);
    o.after_a = bench::status_mib(a, "VmRSS");
    o.after_b = bench::status_mib(b, "VmRSS");
}

// The bytes A's door holds staged for uploads in parts, in any of its spaces.
std::uint64_t staged_bytes(const fs::path& spaces) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto space = fs::directory_iterator(spaces, ec); !ec && space != fs::directory_iterator();
         space.increment(ec)) {
        std::error_code inner;
        for (auto it = fs::directory_iterator(space->path() / "_meta" / "sync" / "parts", inner);
             !inner && it != fs::directory_iterator(); it.increment(inner))
            total += it->file_size(inner);
    }
    return total;
}

// Where a run's time goes, timed apart on the same data (warm): B's walk
// and hashing of the files; A's placement as it runs, in batches of 30
// files (the batches a busy door's writers make): each file hashed again to
// check it, written and fdatasync'ed under a temporary name beside its
// place and moved in, then per batch one flush of each folder touched and
// one save of the sync state (the real one, with a seen entry per file);
// the rest is the transfer (requests, the wire, B's reads, the door's
// writes, the rows logged, and the waits between).
void print_shares(const fs::path& src, const fs::path& scratch, double total) {
    const auto files = files_under(src);
    bench::Timer walk;
    for (const auto& [rel, size] : files)
        if (!store::sync::hash_file(src / rel)) bench::die("hash " + rel);
    const double hashing = walk.seconds();
    fs::create_directories(scratch / "_meta");
    for (const auto& [rel, size] : files) fs::create_directories((scratch / rel).parent_path());
    constexpr std::size_t k_batch = 30;
    std::string bytes;
    std::vector<std::pair<std::string, std::string>> batch;  // path, hash
    const auto place_batch = [&] {
        std::map<fs::path, bool> folders;
        for (const auto& [rel, hash] : batch) folders[(scratch / rel).parent_path()] = true;
        for (const auto& [folder, unused] : folders) {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0 || ::fsync(fd) != 0) bench::die("flush " + folder.string());
            ::close(fd);
        }
        auto lock = store::sync::lock_state(scratch);
        store::sync::State state = store::sync::State::take(scratch);
        for (const auto& [rel, hash] : batch) store::sync::note_seen(state, scratch, rel, hash);
        if (!std::move(state).keep(scratch)) bench::die("saving the sync state");
        batch.clear();
    };
    bench::Timer place;
    for (const auto& [rel, size] : files) {
        const auto hashed = store::sync::hash_file(src / rel);
        if (!hashed) bench::die("hash " + rel);
        std::ifstream in(src / rel, std::ios::binary);
        const fs::path staged = (scratch / rel).parent_path() / ("." + (scratch / rel).filename().string() + ".syncing");
        std::FILE* out = std::fopen(staged.c_str(), "wb");
        if (!out) bench::die("scratch");
        bytes.resize(4 * k_mib);
        while (in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.gcount() > 0)
            std::fwrite(bytes.data(), 1, static_cast<std::size_t>(in.gcount()), out);
        std::fflush(out);
        ::fdatasync(::fileno(out));
        std::fclose(out);
        fs::rename(staged, scratch / rel);
        batch.emplace_back(rel, hashed->hex);
        if (batch.size() == k_batch) place_batch();
    }
    if (!batch.empty()) place_batch();
    const double placing = place.seconds();
    fs::remove_all(scratch);
    const auto pct = [&](double x) { return bench::shown(100.0 * x / total); };
    std::printf("  ours, shares of the median (timed apart): walking and hashing %s%%, placement (per file: the "
                "check, the write, the flush, the move; per 30: the folders' flushes and the state's save) %s%%, "
                "transfer and the rest %s%%\n",
                pct(hashing).c_str(), pct(placing).c_str(), pct(std::max(0.0, total - hashing - placing)).c_str());
}

// Resident memory, medians over the runs, in MiB.
void print_memory(const std::vector<Ours>& runs, const std::vector<double>& their_a, const std::vector<double>& their_b) {
    const auto median = [&](double Ours::*field) {
        std::vector<double> v;
        for (const auto& o : runs) v.push_back(o.*field);
        return bench::shown(bench::spread_of(v).median);
    };
    std::printf("  ours, resident memory (MiB, medians): A before %s, peak %s, after %s; B before %s, peak %s, "
                "after %s (%s s after the arrival: back within 20 MiB and two looks at what to give back, "
                "a minute at most)\n",
                median(&Ours::before_a).c_str(), median(&Ours::peak_a).c_str(), median(&Ours::after_a).c_str(),
                median(&Ours::before_b).c_str(), median(&Ours::peak_b).c_str(), median(&Ours::after_b).c_str(),
                median(&Ours::back_in).c_str());
    if (!their_a.empty())
        std::printf("  Syncthing, resident memory's peak (MiB, medians): A %s, B %s\n",
                    bench::shown(bench::spread_of(their_a).median).c_str(),
                    bench::shown(bench::spread_of(their_b).median).c_str());
}

std::string mib_of(double bytes) { return bench::shown(bytes / static_cast<double>(k_mib)) + " MiB"; }

void print_pair(const char* name, const char* unit, double payload, const std::vector<double>& ours,
                const std::vector<double>& theirs, bool rate) {
    // Rates of the median times' payload: higher is better.
    std::vector<double> a, b;
    for (double s : ours) a.push_back(rate ? payload / s : s);
    for (double s : theirs) b.push_back(rate ? payload / s : s);
    bench::Pair p{bench::spread_of(a), bench::spread_of(b)};
    if (b.empty()) {
        std::printf("%-34s %s (%s-%s) %s; Syncthing not run\n", name, bench::shown(p.ours.median).c_str(),
                    bench::shown(p.ours.min).c_str(), bench::shown(p.ours.max).c_str(), unit);
        return;
    }
    bench::report(name, unit, p, "Syncthing");
}

}  // namespace

int run(int argc, char** argv) {
    const Args args = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool with_syncthing = !args.tiny && ::access(args.harness.c_str(), X_OK) == 0;
    if (args.tiny) std::printf("tiny: Syncthing is not run (it needs its package and minutes)\n");
    else if (!with_syncthing) std::printf("no harness at %s: Syncthing is not run\n", args.harness.c_str());
    const std::uint64_t big = args.tiny ? 8 * k_mib : 1024 * k_mib;
    const int count = args.tiny ? 200 : args.files;
    const auto wanted = [&](const char* w) { return args.only.empty() || args.only == w; };

    const fs::path root = args.work / ("tarnwick-bench-sync-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    // A failure ends the bench through exit(): its folder goes too (the
    // programs are ended first, registered later).
    static fs::path made;
    made = root;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(made, ignored);
    });
    // The data, made once: what both programs sync.
    const fs::path data = root / "data";
    write_random(data / "big" / "big.bin", big, 1);
    for (int i = 0; i < count; ++i) {
        char rel[64];
        std::snprintf(rel, sizeof rel, "d%02d/e%02d/f%05d.bin", i % 10, (i / 10) % 10, i);
        write_random(data / "small" / rel, 4096, 1000 + static_cast<std::uint64_t>(i));
    }

    bench::SyncPair pair(root);
    pair.start();
    std::printf("page cache: warm (the data was just written; both sides read it from memory)\n");

    const fs::path stage = root / "stage";
    fs::create_directories(stage);
    int serial = 0;
    // Moves a copy of `src` into B's copy as one change; the clock starts
    // after the move. Untimed: copying and flushing the copy.
    const auto change = [&](const fs::path& src) {
        const std::string name = "r" + std::to_string(++serial);
        fs::copy(src, stage / name, fs::copy_options::recursive);
        ::sync();
        fs::rename(stage / name, pair.copy() / name);
        return name;
    };
    // Removes the run's tree from B's copy and syncs the removal, untimed.
    const auto clean = [&](const std::string& name) {
        fs::remove_all(pair.copy() / name);
        pair.sync_now();
        wait_for("the removal at A", [&] { return !any_file_under(pair.shared() / name); });
    };

    const auto ours_whole = [&](const fs::path& src) {
        const auto want = files_under(src);
        const std::string name = change(src);
        Ours o;
        const auto [pid_a, pid_b] = pair.pids();
        o.before_a = bench::status_mib(pid_a, "VmRSS");
        o.before_b = bench::status_mib(pid_b, "VmRSS");
        bench::reset_peak(pid_a);
        bench::reset_peak(pid_b);
        const auto cpu = pair.cpu();
        std::uint64_t whole = 0;
        for (const auto& [rel, size] : want) whole += size;
        bench::Timer t;
        // The exchange asked for below answers only once it has run, so A's
        // staged parts are watched beside it.
        std::atomic<bool> arrived{false};
        std::thread watcher([&] {
            bool whole_seen = false;
            while (!arrived) {
                const std::uint64_t staged = staged_bytes(pair.a_spaces());
                const double now = t.seconds();
                if (staged > 0 && !o.first_part) o.first_part = now;
                // The last part's moment, or (when the placement took the
                // staged file away between two looks) the last look that saw parts.
                if (staged > 0 && (!o.all_parts || !whole_seen)) o.all_parts = now;
                whole_seen = whole_seen || staged == whole;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        pair.sync_now();
        wait_for("the files at A", [&] { return same_sizes(want, pair.shared() / name); });
        o.seconds = t.seconds();
        arrived = true;
        watcher.join();
        const auto after = pair.cpu();
        o.cpu_a = after.first - cpu.first;
        o.cpu_b = after.second - cpu.second;
        o.peak_a = bench::status_mib(pid_a, "VmHWM");
        o.peak_b = bench::status_mib(pid_b, "VmHWM");
        memory_after(pair, o);
        same_hashes(pair.copy() / name, pair.shared() / name);
        clean(name);
        return o;
    };

    const auto whole = [&](const char* workload, const char* label, const fs::path& src, double payload,
                           const char* unit) {
        std::vector<double> ours, theirs, their_peak_a, their_peak_b;
        std::vector<Ours> runs;
        for (int r = 0; r < args.runs; ++r) {
            // Fresh programs each round: A's door allows a peer 64 sign-ins
            // in five minutes, and every exchange of B (with the follow-ups
            // of the pushes A makes to B's door) is one.
            if (r > 0) pair.restart();
            runs.push_back(ours_whole(src));
            ours.push_back(runs.back().seconds);
            std::fprintf(stderr, "%s ours %.3f s\n", workload, ours.back());
            if (with_syncthing) {
                const auto j = syncthing(args, workload, src);
                theirs.push_back(j->value("seconds", 0.0));
                their_peak_a.push_back(j->value("rss_mib_a", 0.0));
                their_peak_b.push_back(j->value("rss_mib_b", 0.0));
                std::fprintf(stderr, "%s Syncthing %.3f s\n", workload, theirs.back());
            }
        }
        print_pair(label, unit, payload, ours, theirs, true);
        const auto s = bench::spread_of(ours);
        std::vector<double> ca, cb;
        for (const auto& o : runs) ca.push_back(o.cpu_a), cb.push_back(o.cpu_b);
        std::printf("  ours: %s s median (%s-%s); CPU s A %s, B %s (medians)\n", bench::shown(s.median).c_str(),
                    bench::shown(s.min).c_str(), bench::shown(s.max).c_str(),
                    bench::shown(bench::spread_of(ca).median).c_str(),
                    bench::shown(bench::spread_of(cb).median).c_str());
        if (!theirs.empty()) {
            const auto t = bench::spread_of(theirs);
            std::printf("  Syncthing: %s s median (%s-%s)\n", bench::shown(t.median).c_str(),
                        bench::shown(t.min).c_str(), bench::shown(t.max).c_str());
        }
        print_memory(runs, their_peak_a, their_peak_b);
        // The run at the median, for a file staged in parts: where its time went, seen in it.
        const auto at_median = std::min_element(runs.begin(), runs.end(), [&](const Ours& x, const Ours& y) {
            return std::abs(x.seconds - s.median) < std::abs(y.seconds - s.median);
        });
        if (at_median != runs.end() && at_median->first_part && at_median->all_parts) {
            const Ours& m = *at_median;
            const auto pct = [&](double x) { return bench::shown(100.0 * x / m.seconds); };
            std::printf("  ours, the run at the median, seen in it: before the first part reached A's door (B's walk "
                        "and hashing, the exchange) %s%%, the parts %s%%, placement (the flush, the move, the rows) "
                        "%s%%\n",
                        pct(*m.first_part).c_str(), pct(*m.all_parts - *m.first_part).c_str(),
                        pct(m.seconds - *m.all_parts).c_str());
        } else {
            print_shares(src, root / "shares", s.median);
        }
    };

    if (wanted("big"))
        whole("big", args.tiny ? "one file of 8 MiB" : "one file of 1 GiB", data / "big",
              static_cast<double>(big) / static_cast<double>(k_mib), "MiB/s");
    if (wanted("big") && !args.tiny) std::printf("goal: at least 1.2x\n");
    if (wanted("small"))
        whole("small", (std::to_string(count) + " files of 4 KiB").c_str(), data / "small", count, "files/s");
    if (wanted("small") && !args.tiny) std::printf("goal: at least 1.5x\n");

    if (wanted("delta")) {
        std::vector<double> ours, theirs, wire, their_wire, their_a, their_b;
        std::vector<Ours> memory;
        const std::uint64_t at = (big / k_mib / 2) * k_mib;
        for (int r = 0; r < args.runs; ++r) {
            if (r > 0) pair.restart();
            const std::string name = change(data / "big");
            const std::map<std::string, std::uint64_t> want{{"big.bin", big}};
            pair.sync_now();
            wait_for("the first copy at A", [&] { return same_sizes(want, pair.shared() / name); });
            
            std::string fresh(k_mib, '\0');
            std::mt19937_64 rng(77 + static_cast<std::uint64_t>(r));
            fill(fresh, rng);
            bench::overwrite(pair.copy() / name / "big.bin", at, fresh);
            Ours m;
            memory_before(pair, m);
            const std::uint64_t lo = bench::loopback_bytes();
            bench::Timer t;
            pair.sync_now();
            wait_for("the changed MiB at A",
                     [&] { return read_range(pair.shared() / name / "big.bin", at, k_mib) == fresh; });
            ours.push_back(t.seconds());
            memory_peak(pair, m, args.tiny);
            memory.push_back(m);
            wire.push_back(static_cast<double>(bench::loopback_bytes() - lo) / 2);
            std::fprintf(stderr, "delta ours %.3f s, %.0f bytes on loopback\n", ours.back(), wire.back());
            same_hashes(pair.copy() / name, pair.shared() / name);
            clean(name);
            if (with_syncthing) {
                const auto j = syncthing(args, "delta", data / "big");
                theirs.push_back(j->value("seconds", 0.0));
                if (j->contains("wire_bytes") && (*j)["wire_bytes"].is_number())
                    their_wire.push_back((*j)["wire_bytes"].get<double>());
                their_a.push_back(j->value("rss_mib_a", 0.0));
                their_b.push_back(j->value("rss_mib_b", 0.0));
                std::fprintf(stderr, "delta Syncthing %.3f s\n", theirs.back());
            }
        }
        print_pair(args.tiny ? "1 MiB changed in 8 MiB, time" : "1 MiB changed in 1 GiB, time", "s", 0, ours,
                   theirs, false);
        const auto w = bench::spread_of(wire);
        std::printf("  ours on the wire (loopback interface, each datagram once; every process's): %s (%s-%s)\n", mib_of(w.median).c_str(),
                    mib_of(w.min).c_str(), mib_of(w.max).c_str());
        if (!their_wire.empty()) {
            const auto tw = bench::spread_of(their_wire);
            std::printf("  Syncthing on the wire (its counters): %s (%s-%s)\n", mib_of(tw.median).c_str(),
                        mib_of(tw.min).c_str(), mib_of(tw.max).c_str());
        }
        print_memory(memory, their_a, their_b);
        std::printf("  the changed file moves whole: no goal\n");
    }

    if (wanted("delete")) {
        std::vector<double> ours, theirs, their_a, their_b, removals;
        std::vector<Ours> memory;
        const auto want = files_under(data / "small");
        const fs::path gone = root / "gone";
        fs::create_directories(gone);
        for (int r = 0; r < args.runs; ++r) {
            if (r > 0) pair.restart();
            const std::string name = change(data / "small");
            pair.sync_now();
            wait_for("the tree at A", [&] { return same_sizes(want, pair.shared() / name); }, 900);
            ::sync();
            const double settled = settle(pair);
            Ours m;
            memory_before(pair, m);
            // The harness removes the tree before its clock starts, with
            // Syncthing's watcher off. B's watch cannot be off, and a removal
            // file by file would let it start the exchange before a clock
            // started after it: the tree leaves B's copy in one rename
            // instead, out of the copy onto the same file system, which
            // the clock starts just before. Every file is gone from the
            // copy at once, and no removal's cost is ours or theirs.
            bench::Timer t;
            fs::rename(pair.copy() / name, gone / name);
            removals.push_back(t.seconds());
            pair.sync_now();
            wait_for("every file gone at A", [&] { return !any_file_under(pair.shared() / name); }, 900);
            ours.push_back(t.seconds());
            memory_peak(pair, m, args.tiny);
            memory.push_back(m);
            std::fprintf(stderr, "delete ours %.3f s (the pair settled for %.2f s before)\n", ours.back(), settled);
            // What the deletion left: empty folders at A, the tree moved out of B's copy.
            fs::remove_all(pair.shared() / name);
            fs::remove_all(gone / name);
            if (with_syncthing) {
                const auto j = syncthing(args, "delete", data / "small");
                theirs.push_back(j->value("seconds", 0.0));
                their_a.push_back(j->value("rss_mib_a", 0.0));
                their_b.push_back(j->value("rss_mib_b", 0.0));
                std::fprintf(stderr, "delete Syncthing %.3f s\n", theirs.back());
            }
        }
        print_pair(("every file of " + std::to_string(count) + " deleted").c_str(), "files/s", count, ours, theirs,
                   true);
        const auto s = bench::spread_of(ours);
        std::printf("  ours: %s s median (%s-%s)\n", bench::shown(s.median).c_str(), bench::shown(s.min).c_str(),
                    bench::shown(s.max).c_str());
        // The rename out of the copy is inside ours: how much of ours it was.
        const auto rm = bench::spread_of(removals);
        std::printf("  ours, of it the tree's rename out of B's copy: %s s median (%s-%s)\n",
                    bench::shown(rm.median).c_str(), bench::shown(rm.min).c_str(), bench::shown(rm.max).c_str());
        if (!theirs.empty()) {
            const auto t = bench::spread_of(theirs);
            std::printf("  Syncthing: %s s median (%s-%s)\n", bench::shown(t.median).c_str(),
                        bench::shown(t.min).c_str(), bench::shown(t.max).c_str());
        }
        print_memory(memory, their_a, their_b);
        if (!args.tiny) std::printf("goal: at least 1.2x\n");
    }

    if (wanted("latency")) {
        bench::latency::Plan plan;
        plan.rounds = args.runs;
        if (args.tiny) plan.changes = 3, plan.pause_min = 0.1, plan.pause_max = 0.3;
        if (with_syncthing) plan.harness = args.harness;
        plan.work = args.work;
        bench::latency::run(pair, plan);
        if (!args.tiny) std::printf("goal: at most 0.3x, and no change slower than Syncthing's slowest\n");
    }

    if (args.only == "scale" || (args.tiny && args.only.empty())) {
        bench::scale::Options o;
        o.files = args.tiny ? 300 : args.files_given ? args.files : 1'000'000;
        // One round unless asked: the full size takes an hour a round.
        o.runs = args.runs_given ? args.runs : 1;
        o.tiny = args.tiny;
        o.syncthing = with_syncthing;
        o.harness = args.harness;
        o.work = args.work;
        bench::scale::run(pair, root, o);
    }

    pair.stop();
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_sync

TARNWICK_BENCH_MAIN(sync)
