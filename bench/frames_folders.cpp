// The frame folder operations on a frame of 2,000 files (64 MiB): a copy
// with remix::copy_dir against `cp -a` of the same folder, and an unpack of
// the same files as a stored zip (made by `zip -0`) with remix::unpack_zip,
// the archive read from disk first, against `unzip -q`. Both baselines are
// started as programs, so each of their runs includes one program start.
// Every run writes into a fresh folder, removed outside the timing.
// Then the library's routes over the real local server on loopback: GET
// /owner/api/frames of a library of 60 frames against `daemon::library`
// alone, and POST /owner/api/frames/copy of a shipped frame against
// `remix::copy_dir` of the same folder; after each, the medians of the
// steps the route consists of, to show where its time goes. Each baseline
// is the one step that must be done anyway: the route adds its answer's
// text and the round trip to the first, and to the second the frame's
// lookup, the fresh folder, the mark and the entry read back.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/frames/frames.hpp"
#include "frames/library.hpp"
#include "frames/remix.hpp"
#include "frames/updates.hpp"
#include "model/folder_names.hpp"
#include "live_profile.hpp"
#include "owner_server.hpp"
#include "programs.hpp"
#include "util/files.hpp"

namespace tarnwick_bench_frames_folders {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// The median of `runs` calls of `step`, each giving its milliseconds.
template <class Step>
double median_ms(int runs, Step&& step) {
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) took.push_back(step());
    return bench::spread_of(std::move(took)).median;
}

// A frame folder of `files` files of `total` bytes in all, spread over
// folders two deep, with bytes that differ from file to file.
void make_frame(const fs::path& frame, int files, std::size_t total) {
    const std::size_t each = total / static_cast<std::size_t>(files);
    std::string bytes(each + total % static_cast<std::size_t>(files), '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    for (int i = 0; i < files; ++i) {
        const fs::path file = i == 0 ? frame / "frame.json"
                                     : frame / ("d" + std::to_string(i % 8)) / ("e" + std::to_string(i % 40)) /
                                           ("f" + std::to_string(i) + ".js");
        fs::create_directories(file.parent_path());
        const std::size_t size = i == files - 1 ? bytes.size() : each;
        const std::size_t from = static_cast<std::size_t>(i) % (bytes.size() - each + 1);
        if (auto written = write_whole(file, std::string_view(bytes).substr(i == files - 1 ? 0 : from, size),
                                       {.mode = 0644, .flush = false, .before_rename = {}});
            !written)
            bench::die(written.error().message);
    }
}

// The listing and the copy through the owner API against the daemon calls
// they answer with, on a library of 60 frames and one shipped frame of
// `files` files.
void library_routes(bool tiny, int runs, int files) {
    const bench::BenchProfile profile("frames-library");
    daemon::Daemon& d = *profile.d;
    const fs::path frames = library::dir(d.dir());
    for (int i = 0; i < 60; ++i) {
        const std::string id = "frame_" + std::to_string(i);
        fs::create_directories(frames / id);
        if (!write_whole(frames / id / "frame.json",
                         R"({"name":"Frame )" + std::to_string(i) + R"(","opens":[".txt"],"tags":["a","b"]})", {}))
            bench::die("a library frame");
    }
    make_frame(frames / "journal", files, static_cast<std::size_t>(files) * 1024);
    if (!write_whole(frames / "journal" / "frame.json", R"({"name":"Journal"})", {})) bench::die("the shipped frame");
    const int per_run = tiny ? 2 : 20;
    // The 61 and, when the program's shipped frames are found, the control room.
    const std::size_t listed = daemon::library(d).size();
    if (listed < 61) bench::die("the library lists " + std::to_string(listed) + " frames");
    bench::OwnerServer server(profile.d);

    const auto listed_route = [&] {
        bench::Timer t;
        for (int i = 0; i < per_run; ++i) {
            const auto [status, body] = server.ask("GET", "/owner/api/frames");
            if (status != 200 || body.size() < 60 * 100) bench::die("GET /owner/api/frames answered otherwise: " + body);
        }
        return t.seconds() * 1e3 / per_run;
    };
    const auto listed_call = [&] {
        bench::Timer t;
        for (int i = 0; i < per_run; ++i)
            if (daemon::library(d).size() != listed) bench::die("a listing of another size");
        return t.seconds() * 1e3 / per_run;
    };
    bench::report("GET /owner/api/frames", "ms", bench::interleave(runs, !tiny, listed_route, listed_call),
                  "daemon::library");
    std::printf("%zu frames, %d requests per run on one keep-alive connection; goal: at most 1.2x\n", listed, per_run);
    {
        const auto offers = daemon::library(d);
        const double text = median_ms(runs, [&] {
            bench::Timer t;
            for (int i = 0; i < per_run; ++i) {
                std::string out = "[";
                for (const auto& offer : offers) {
                    if (out.size() > 1) out += ',';
                    library::append_json(out, offer);
                }
                out += ']';
                if (out.size() < 60 * 100) bench::die("a short listing");
            }
            return t.seconds() * 1e3 / per_run;
        });
        // A route that reads nothing from disk but hops to the blocking pool too.
        const double trip = median_ms(runs, [&] {
            bench::Timer t;
            for (int i = 0; i < per_run; ++i)
                if (server.ask("GET", "/owner/api/pick/0000000000000000").first != 200) bench::die("GET pick/{id}");
            return t.seconds() * 1e3 / per_run;
        });
        std::printf("its steps (medians): the listing's text %s ms, a round trip with the hop %s ms\n",
                    bench::shown(text).c_str(), bench::shown(trip).c_str());
    }

    const fs::path out = fs::temp_directory_path() / ("tarnwick-bench-frames-copy-" + std::to_string(::getpid()));
    const auto copy_route = [&] {
        bench::Timer t;
        const auto [status, body] = server.ask("POST", "/owner/api/frames/copy", R"({"id":"journal"})");
        const double ms = t.seconds() * 1e3;
        if (status != 200 || bench::count_files(frames / "journal_2") != static_cast<std::size_t>(files))
            bench::die("POST /owner/api/frames/copy answered otherwise: " + body);
        (void)remove_tree(frames / "journal_2");
        return ms;
    };
    const auto copy_call = [&] {
        bench::Timer t;
        if (auto copied = remix::copy_dir(frames / "journal", out, remix::Skip::data_and_git); !copied)
            bench::die(copied.error().message);
        const double ms = t.seconds() * 1e3;
        (void)remove_tree(out);
        return ms;
    };
    bench::report("POST /owner/api/frames/copy", "ms", bench::interleave(runs, !tiny, copy_route, copy_call),
                  "copy_dir");
    std::printf("a shipped frame of %d files; goal: at most 1.5x\n", files);
    {
        const double found = median_ms(runs, [&] {
            bench::Timer t;
            if (!library::find_on_disk(d.dir(), "journal")) bench::die("the shipped frame is not found");
            return t.seconds() * 1e3;
        });
        const double made = median_ms(runs, [&] {
            bench::Timer t;
            const auto fresh = remix::fresh_dir(frames, "journal", d.env());
            const double ms = t.seconds() * 1e3;
            if (!fresh) bench::die(fresh.error().message);
            (void)remove_tree(*fresh);
            return ms;
        });
        const double marked = median_ms(runs, [&] {
            if (auto copied = remix::copy_dir(frames / "journal", out, remix::Skip::data_and_git); !copied)
                bench::die(copied.error().message);
            bench::Timer t;
            if (auto mark = updates::mark_forked(out, "journal"); !mark) bench::die(mark.error().message);
            const double ms = t.seconds() * 1e3;
            (void)remove_tree(out);
            return ms;
        });
        const double entry = median_ms(runs, [&] {
            bench::Timer t;
            if (!daemon::library_entry(d, "journal")) bench::die("no entry of the shipped frame");
            return t.seconds() * 1e3;
        });
        std::printf("its steps (medians): the frame found %s ms, a fresh folder %s ms, mark_forked %s ms, its entry "
                    "read back %s ms\n",
                    bench::shown(found).c_str(), bench::shown(made).c_str(), bench::shown(marked).c_str(),
                    bench::shown(entry).c_str());
    }
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int files = tiny ? 40 : 2000;
    const std::size_t total = tiny ? 1024 * 1024 : 64 * 1024 * 1024;
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-frames-" + std::to_string(::getpid()));
    fs::remove_all(box);
    const fs::path frame = box / "frame";
    make_frame(frame, files, total);
    const fs::path zip = box / "frame.zip";
    // zip stores paths relative to where it runs.
    if (!bench::run_program({"sh", "-c", "cd '" + frame.string() + "' && zip -q -0 -r '" + zip.string() + "' ."}))
        bench::die("zip -0 failed; is zip installed (scripts/setup)?");

    const double mib = static_cast<double>(total) / (1024.0 * 1024.0);
    int n = 0;
    auto fresh = [&] { return box / ("out" + std::to_string(n++)); };
    auto done_with = [&](const fs::path& out) {
        if (bench::count_files(out) != static_cast<std::size_t>(files)) bench::die("a run left other than every file");
        (void)remove_tree(out);
    };

    auto ours_copy = [&] {
        const fs::path out = fresh();
        bench::Timer t;
        if (auto copied = remix::copy_dir(frame, out); !copied) bench::die(copied.error().message);
        const double rate = mib / t.seconds();
        done_with(out);
        return rate;
    };
    auto cp_copy = [&] {
        const fs::path out = fresh();
        bench::Timer t;
        if (!bench::run_program({"cp", "-a", frame.string(), out.string()})) bench::die("cp -a failed");
        const double rate = mib / t.seconds();
        done_with(out);
        return rate;
    };
    auto ours_unpack = [&] {
        const fs::path out = fresh();
        bench::Timer t;
        const auto bytes = read_file(zip);
        if (!bytes) bench::die(bytes.error().message);
        const auto count = remix::unpack_zip(*bytes, out);
        if (!count) bench::die(count.error().message);
        const double rate = mib / t.seconds();
        if (*count != static_cast<std::size_t>(files)) bench::die("unpack_zip counted other than every file");
        done_with(out);
        return rate;
    };
    auto unzip_unpack = [&] {
        const fs::path out = fresh();
        bench::Timer t;
        if (!bench::run_program({"unzip", "-q", zip.string(), "-d", out.string()})) bench::die("unzip -q failed");
        const double rate = mib / t.seconds();
        done_with(out);
        return rate;
    };

    const int runs = bench::runs(argc, argv);
    const bool warm = !tiny;
    // The two pairs in one loop, so that a change in the machine's load falls
    // on all four.
    std::vector<double> a, b, c, d;
    if (warm) {
        (void)ours_copy(), (void)cp_copy(), (void)ours_unpack(), (void)unzip_unpack();
    }
    for (int i = 0; i < runs; ++i) {
        a.push_back(ours_copy());
        b.push_back(cp_copy());
        c.push_back(ours_unpack());
        d.push_back(unzip_unpack());
    }
    std::printf("a frame of %d files, %.0f MiB in all, %d interleaved runs a side (higher is better)\n", files, mib,
                runs);
    bench::report("copy_dir", "MiB/s", {bench::spread_of(a), bench::spread_of(b)}, "cp -a");
    bench::report("unpack_zip (archive read first)", "MiB/s", {bench::spread_of(c), bench::spread_of(d)}, "unzip -q");
    (void)remove_tree(box);
    library_routes(tiny, runs, tiny ? 20 : 200);
    return 0;
}

}  // namespace tarnwick_bench_frames_folders

TARNWICK_BENCH_MAIN(frames_folders)
