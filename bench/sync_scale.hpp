#pragma once
// bench/sync's `scale` workload: a space of many small files (1,000,000
// files of 4 KiB unless `--files` says otherwise), 1,000 to a folder in
// folders on two levels (`t000/l0000/f0000000.bin`, 32 leaves under each
// top folder), so that no folder is enormous.
//
// Timed: the first sync of the whole tree, moved into B's copy as one
// change (the clock runs from the exchange asked for to A's folder holding
// every file at its size; the bytes are compared by BLAKE3 afterwards,
// untimed), against Syncthing's harness on the same tree (`small --src`);
// then a quiet pass over it: B asks for an exchange again with nothing
// changed, which walks the copy once and finds it level. Memory: each
// program's peak while the tree moved (VmHWM, reset at the start, as the
// harness reads Syncthing's `rss_mib_a`/`rss_mib_b`), its resident memory
// once settled after (within 20 MiB of before and two looks at what to give
// back, a minute at most), and the peak of the quiet pass. They are set
// side by side by role: our A receives (B's copy sends to A's door) as
// Syncthing's B does (A is send-only there).
//
// Syncthing runs first in each round: at the full size it takes about half
// an hour, and its figure is printed as soon as it is known. While ours
// runs, the files arrived so far and both programs' memory are said on
// standard error every 30 s, which shows how the rate and the memory move
// with the count.
//
// Run only when asked (`--only scale`) or in `--tiny` (300 files, no
// Syncthing), since the full size takes an hour.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "daemon/memory.hpp"
#include "store/walk.hpp"
#include "sync_pair.hpp"
#include "util/json.hpp"

namespace tarnwick::bench::scale {

struct Options {
    int files = 1'000'000;
    int runs = 1;
    bool tiny = false;
    bool syncthing = false;  // the harness is there and may run
    std::string harness;
    std::filesystem::path work;  // the harness's --work
};

// The space path of the i-th file of `files` files.
inline std::string path_of(int i, int files) {
    // Tiny trees keep a few folders all the same, so that the nesting is tried.
    const int per = files < 10'000 ? 100 : 1000;
    const int leaf = i / per;
    char rel[64];
    std::snprintf(rel, sizeof rel, "t%03d/l%04d/f%07d.bin", leaf / 32, leaf, i);
    return rel;
}

// Writes the tree: 4 KiB of random bytes per file, so nothing compresses.
inline void make_tree(const std::filesystem::path& dir, int files) {
    std::mt19937_64 rng(5150);
    std::string bytes(4096, '\0');
    std::filesystem::path made;
    for (int i = 0; i < files; ++i) {
        const std::filesystem::path file = dir / path_of(i, files);
        if (file.parent_path() != made) {
            std::filesystem::create_directories(file.parent_path());
            made = file.parent_path();
        }
        for (std::size_t at = 0; at < bytes.size(); at += 8) {
            const std::uint64_t x = rng();
            std::memcpy(bytes.data() + at, &x, 8);
        }
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
            die("writing " + file.string());
    }
}

// Files of the tree found at their size under `dir`. `all` stats from where
// its last look stopped, so a look costs only what arrived since; `count`
// stats every file not passed yet (files land in row order, not the
// tree's), for the figures said now and then.
class Arrivals {
public:
    Arrivals(std::filesystem::path dir, int files) : dir_(std::move(dir)), files_(files) {}
    bool all() {
        while (next_ < files_ && here(next_)) ++next_;
        return next_ == files_;
    }
    int count() const {
        int found = next_;
        for (int i = next_; i < files_; ++i) found += here(i) ? 1 : 0;
        return found;
    }

private:
    bool here(int i) const {
        struct stat st {};
        return ::stat((dir_ / path_of(i, files_)).c_str(), &st) == 0 && st.st_size == 4096;
    }
    std::filesystem::path dir_;
    int files_;
    int next_ = 0;
};

inline std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// Syncthing's run of the same tree: the harness's JSON line of it.
inline json syncthing(const Options& o, const std::filesystem::path& tree) {
    // The harness gives up a wait after 900 s by default; the full size
    // needs far longer.
    const int timeout = 900 + o.files / 100;
    const std::string command = "'" + o.harness + "' small --src '" + tree.string() + "' --runs 1 --quiet --work '" +
                                o.work.string() + "' --timeout " + std::to_string(timeout);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) die("the harness did not start: " + command);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) die("the harness failed: " + command);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("seconds")) return j;
    }
    die("the harness printed no run: " + out);
}

struct Round {
    double seconds = 0, quiet = 0;
    double cpu_a = 0, cpu_b = 0, quiet_cpu_a = 0, quiet_cpu_b = 0;
    // MiB: before the tree moved, its peak while it moved, settled after,
    // and the peak of the quiet pass.
    double before_a = 0, before_b = 0, peak_a = 0, peak_b = 0, after_a = 0, after_b = 0, quiet_a = 0, quiet_b = 0;
    double settled_in = 0;
};

// Both programs' resident memory once back within 20 MiB of before and two
// looks at what they may give back have passed, or a minute after.
// In --tiny at once: the looks would be most of the test command's time here.
inline void settle(const SyncPair& pair, Round& r, bool tiny) {
    const auto [a, b] = pair.pids();
    if (tiny) {
        r.after_a = status_mib(a, "VmRSS");
        r.after_b = status_mib(b, "VmRSS");
        return;
    }
    const double looks = 2.0 * static_cast<double>(daemon::k_give_back_every.count());
    Timer t;
    for (;;) {
        r.after_a = status_mib(a, "VmRSS");
        r.after_b = status_mib(b, "VmRSS");
        r.settled_in = t.seconds();
        const bool back = r.after_a <= r.before_a + 20 && r.after_b <= r.before_b + 20;
        if ((back && r.settled_in >= looks) || r.settled_in > 60) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Ours, one round: the tree copied into B's copy (untimed, flushed), moved
// in, synced, checked, then the quiet pass; the tree is removed from both
// sides afterwards without syncing its removal (the programs are started
// afresh for the next round).
inline Round ours(SyncPair& pair, const std::filesystem::path& tree, const std::filesystem::path& stage,
                  const std::string& name, int files, bool tiny) {
    namespace fs = std::filesystem;
    Round r;
    fs::copy(tree, stage / name, fs::copy_options::recursive);
    ::sync();
    const auto [pid_a, pid_b] = pair.pids();
    r.before_a = status_mib(pid_a, "VmRSS");
    r.before_b = status_mib(pid_b, "VmRSS");
    fs::rename(stage / name, pair.copy() / name);
    reset_peak(pid_a);
    reset_peak(pid_b);
    const auto cpu = pair.cpu();
    Timer t;
    // The exchange asked for answers once it has run; the files are
    // watched beside it. B's watch may start the exchange first: the clock
    // runs from the move either way.
    std::thread ask([&] { pair.sync_now(); });
    Arrivals arrivals(pair.shared() / name, files);
    double said = 0;
    const double patience = 900 + files / 20.0;
    while (!arrivals.all()) {
        const double now = t.seconds();
        if (now > patience) die("timed out waiting for the tree at A");
        if (now - said >= 30) {
            said = now;
            std::fprintf(stderr, "scale ours %.0f s: %d of %d files at A; MiB A %.0f (peak %.0f), B %.0f (peak %.0f); load %s\n",
                         now, arrivals.count(), files, status_mib(pid_a, "VmRSS"), status_mib(pid_a, "VmHWM"),
                         status_mib(pid_b, "VmRSS"), status_mib(pid_b, "VmHWM"), loadavg().c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(files < 10'000 ? 5 : 50));
    }
    r.seconds = t.seconds();
    ask.join();
    const auto after = pair.cpu();
    r.cpu_a = after.first - cpu.first;
    r.cpu_b = after.second - cpu.second;
    r.peak_a = status_mib(pid_a, "VmHWM");
    r.peak_b = status_mib(pid_b, "VmHWM");
    settle(pair, r, tiny);
    for (int i = 0; i < files; ++i) {
        const std::string rel = path_of(i, files);
        const auto want = store::sync::hash_file(tree / rel);
        const auto got = store::sync::hash_file(pair.shared() / name / rel);
        if (!want || !got || want->hex != got->hex) die("A's " + rel + " differs from the tree's");
    }
    // The quiet pass: nothing changed since; B walks its copy and finds it level.
    reset_peak(pid_a);
    reset_peak(pid_b);
    const auto quiet_cpu = pair.cpu();
    Timer q;
    pair.sync_now();
    r.quiet = q.seconds();
    const auto quiet_after = pair.cpu();
    r.quiet_cpu_a = quiet_after.first - quiet_cpu.first;
    r.quiet_cpu_b = quiet_after.second - quiet_cpu.second;
    r.quiet_a = status_mib(pid_a, "VmHWM");
    r.quiet_b = status_mib(pid_b, "VmHWM");
    return r;
}

inline std::string fig(const std::vector<double>& v) {
    const auto s = spread_of(v);
    return shown(s.median) + " (" + shown(s.min) + "-" + shown(s.max) + ")";
}

template <class F>
std::vector<double> each(const std::vector<Round>& rounds, F field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(field(r));
    return v;
}

inline void run(SyncPair& pair, const std::filesystem::path& root, const Options& o) {
    namespace fs = std::filesystem;
    const fs::path tree = root / "scale";
    Timer made;
    make_tree(tree, o.files);
    std::fprintf(stderr, "scale: %d files written in %.1f s\n", o.files, made.seconds());
    const fs::path stage = root / "scale-stage";
    fs::create_directories(stage);

    std::vector<Round> rounds;
    std::vector<double> theirs, their_a, their_b, their_other;
    for (int round = 0; round < o.runs; ++round) {
        if (o.syncthing) {
            const json j = syncthing(o, tree);
            theirs.push_back(j.value("seconds", 0.0));
            their_a.push_back(j.value("rss_mib_a", 0.0));
            their_b.push_back(j.value("rss_mib_b", 0.0));
            their_other.push_back(j.value("other_cpu_s", 0.0));
            std::printf("  scale Syncthing, round %d: %s s, MiB peak A (sends) %s, B (receives) %s; CPU s A %s, B %s; "
                        "other_cpu_s %s\n",
                        round + 1, shown(theirs.back()).c_str(), shown(their_a.back()).c_str(),
                        shown(their_b.back()).c_str(), shown(j.value("cpu_s_a", 0.0)).c_str(),
                        shown(j.value("cpu_s_b", 0.0)).c_str(), shown(their_other.back()).c_str());
        }
        // Fresh programs each round (a round's sign-ins, and memory from before).
        pair.restart();
        const std::string name = "s" + std::to_string(round + 1);
        const std::string load = loadavg();
        rounds.push_back(ours(pair, tree, stage, name, o.files, o.tiny));
        const Round& r = rounds.back();
        std::printf("  scale ours, round %d: %s s, quiet pass %s s; MiB A (receives) %s -> peak %s -> %s, B (sends) %s "
                    "-> peak %s -> %s; "
                    "CPU s A %s, B %s; load before %s\n",
                    round + 1, shown(r.seconds).c_str(), shown(r.quiet).c_str(), shown(r.before_a).c_str(),
                    shown(r.peak_a).c_str(), shown(r.after_a).c_str(), shown(r.before_b).c_str(),
                    shown(r.peak_b).c_str(), shown(r.after_b).c_str(), shown(r.cpu_a).c_str(),
                    shown(r.cpu_b).c_str(), load.c_str());
        // The next round starts from an empty space again: the removal
        // synced (untimed), so that both states and logs agree.
        if (round + 1 < o.runs) {
            fs::remove_all(pair.copy() / name);
            pair.sync_now();
            Arrivals gone(pair.shared() / name, o.files);
            Timer waited;
            while (gone.count() > 0) {
                if (waited.seconds() > 900) die("timed out waiting for the removal at A");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    const std::string label = std::to_string(o.files) + " files of 4 KiB, first sync";
    std::vector<double> ours_rate, their_rate;
    for (const auto& r : rounds) ours_rate.push_back(o.files / r.seconds);
    for (double s : theirs) their_rate.push_back(o.files / s);
    const Pair p{spread_of(ours_rate), spread_of(their_rate)};
    if (theirs.empty())
        std::printf("%-34s %s files/s; Syncthing not run\n", label.c_str(), fig(ours_rate).c_str());
    else
        report(label.c_str(), "files/s", p, "Syncthing");
    std::printf("  ours: %s s; CPU s A %s, B %s\n", fig(each(rounds, [](const Round& r) { return r.seconds; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.cpu_a; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.cpu_b; })).c_str());
    if (!theirs.empty())
        std::printf("  Syncthing: %s s; other_cpu_s %s\n", fig(theirs).c_str(), fig(their_other).c_str());
    std::printf("  ours, quiet pass over it (B's exchange asked again, nothing changed): %s s; CPU s A %s, B %s\n",
                fig(each(rounds, [](const Round& r) { return r.quiet; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.quiet_cpu_a; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.quiet_cpu_b; })).c_str());
    std::printf("  ours, resident memory (MiB): A before %s, peak %s, after %s (in %s s), quiet pass's peak %s\n",
                fig(each(rounds, [](const Round& r) { return r.before_a; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.peak_a; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.after_a; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.settled_in; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.quiet_a; })).c_str());
    std::printf("  ours, resident memory (MiB): B before %s, peak %s, after %s, quiet pass's peak %s\n",
                fig(each(rounds, [](const Round& r) { return r.before_b; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.peak_b; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.after_b; })).c_str(),
                fig(each(rounds, [](const Round& r) { return r.quiet_b; })).c_str());
    if (!theirs.empty()) {
        // Side by side by role: our A receives (B's copy sends to A's
        // door), Syncthing's B receives (A is send-only).
        const double their_sender = spread_of(their_a).median, their_receiver = spread_of(their_b).median;
        const auto of = [](double ours, double theirs) { return shown(theirs > 0 ? ours / theirs : 0.0); };
        const auto median = [&](double Round::*f) { return spread_of(each(rounds, [&](const Round& r) { return r.*f; })).median; };
        std::printf("  Syncthing, resident memory's peak (MiB): A (sends) %s, B (receives) %s\n", fig(their_a).c_str(),
                    fig(their_b).c_str());
        std::printf("  ours over Syncthing's peak, side by side by role: receiving (our A, their B) peak %sx, after "
                    "%sx; sending (our B, their A) peak %sx, after %sx\n",
                    of(median(&Round::peak_a), their_receiver).c_str(), of(median(&Round::after_a), their_receiver).c_str(),
                    of(median(&Round::peak_b), their_sender).c_str(), of(median(&Round::after_b), their_sender).c_str());
        std::printf("goal: first sync at least 1.0x; resident memory during and after at most 0.5x Syncthing's\n");
    }
    fs::remove_all(tree);
    fs::remove_all(stage);
}

}  // namespace tarnwick::bench::scale
