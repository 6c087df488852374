// Listing the frame updates on offer: updates::available over a library of
// 200 frames installed from a folder catalog, none changed and none with a
// newer copy, against the fingerprints of the same 200 folders alone, which
// is what the listing must read anyway. Goal: at most 1.2 times the
// fingerprints.

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.hpp"
#include "frames/fingerprint.hpp"
#include "frames/library.hpp"
#include "frames/updates.hpp"
#include "util/files.hpp"

namespace tarnwick_bench_frame_updates {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    if (auto written = write_whole(file, bytes, {.mode = 0644, .flush = false, .before_rename = {}}); !written)
        bench::die(written.error().message);
}

// A small frame as catalogs carry them: its manifest, a page, a script and
// a sheet of a few KiB, and data of the person's that no listing reads.
void make_frame(const fs::path& frame, int i) {
    const std::string id = "frame" + std::to_string(i);
    put(frame / "frame.json", R"({"name":"Frame )" + std::to_string(i) + R"(","modified_at":"2026-03-01"})");
    put(frame / "index.html", "<!doctype html><title>" + id + "</title>" + std::string(2000, 'h'));
    put(frame / "app.js", "export const id = '" + id + "';\n" + std::string(6000, 'j'));
    put(frame / "style.css", std::string(1500, 'c'));
    put(frame / "icons" / "frameicon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    put(frame / "data" / "store.jsonl", std::string(20000, 'd'));
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int frames = tiny ? 10 : 200;
    const fs::path box = fs::temp_directory_path() / ("tarnwick-bench-updates-" + std::to_string(::getpid()));
    (void)remove_tree(box);
    const fs::path catalog = box / "catalog";
    const fs::path profile = box / "profile";
    for (int i = 0; i < frames; ++i) {
        const std::string id = "frame" + std::to_string(i);
        make_frame(catalog / "frames" / id, i);
        make_frame(library::dir(profile) / id, i);
        if (auto stamped = updates::stamp(library::dir(profile) / id, catalog.string(), id, "2026-03-01"); !stamped)
            bench::die(stamped.error().message);
    }
    const updates::ReadCatalogs none;

    auto listing = [&] {
        bench::Timer t;
        const auto offers = updates::available(profile, none);
        const double ms = t.seconds() * 1000;
        if (!offers.empty()) bench::die("an unchanged library was offered updates");
        return ms;
    };
    auto fingerprints = [&] {
        bench::Timer t;
        std::size_t seen = 0;
        for (const fs::path& folder : library::folders_under(library::dir(profile)))
            seen += updates::fingerprint(folder).size();
        const double ms = t.seconds() * 1000;
        if (seen != static_cast<std::size_t>(frames) * 67) bench::die("a fingerprint is missing");
        return ms;
    };

    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, listing, fingerprints);
    std::printf("%d frames installed from a folder catalog, none changed, %d interleaved runs a side (lower is better; goal 1.2x)\n",
                frames, bench::runs(argc, argv));
    bench::report("updates on offer", "ms", pair, "fingerprints alone");
    (void)remove_tree(box);
    return 0;
}

}  // namespace tarnwick_bench_frame_updates

TARNWICK_BENCH_MAIN(frame_updates)
