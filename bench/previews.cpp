// A preview over a look (a copy of a folder of 100 KiB files into the trial
// space) started and ended, while another preview keeps the trial space
// up, against `cp -r` of the same files into a fresh folder and `rm -r` of
// it, as one shell line. Both sides move the same bytes; ours also adds the
// session, writes its row, points it at the copy, and takes all of it away.

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_util.hpp"
#include "daemon/frames/frames.hpp"
#include "live_profile.hpp"
#include "programs.hpp"
#include "util/files.hpp"

namespace tarnwick_bench_previews {

using namespace tarnwick;
namespace fs = std::filesystem;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int files = tiny ? 10 : 150;
    constexpr std::size_t k_file = 100 * 1024;
    bench::LiveProfile profile("previews");
    daemon::Daemon& d = *profile.d;
    const fs::path frame = d.dir() / "frames" / "notes";
    fs::create_directories(frame);
    if (!write_whole(frame / "frame.json", R"({"name":"Notes","opens_folders":["*"]})")) bench::die("the frame");
    const fs::path photos = d.dir() / "spaces" / "bench" / "photos";
    fs::create_directories(photos);
    std::string bytes(k_file, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < files; ++i)
        if (!write_whole(photos / ("p" + std::to_string(i) + ".jpg"), bytes, {.mode = 0644, .flush = false, .before_rename = {}}))
            bench::die("a photo");

    const manifest::Access nothing;
    const auto keeper = daemon::preview(d, "notes", library::Consent::allowed(nothing), std::nullopt, std::nullopt, "");
    if (!keeper) bench::die("the preview that keeps the trial space up");

    const space::LookData look{profile.address, "photos"};
    auto ours = [&] {
        bench::Timer t;
        auto started = daemon::preview(d, "notes", library::Consent::allowed(nothing), std::nullopt, look, "");
        if (!started) bench::die("a preview over the look");
        if (!daemon::end_preview(d, (*started)["session"].get<std::string>())) bench::die("its end");
        return t.seconds() * 1000;
    };
    const fs::path copy = profile.root / "copy";
    auto by_hand = [&] {
        bench::Timer t;
        const std::string line = "mkdir -p '" + copy.string() + "' && cp -r '" + photos.string() + "' '" +
                                 copy.string() + "/' && rm -r '" + copy.string() + "'";
        if (!bench::run_program({"sh", "-c", line})) bench::die("cp -r and rm -r failed");
        return t.seconds() * 1000;
    };

    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, by_hand);
    std::printf("a look of %d files of 100 KiB, %d interleaved runs a side (lower is better; goal at most 2x)\n", files,
                bench::runs(argc, argv));
    bench::report("preview over a look, and its end", "ms", pair, "cp -r + rm -r");
    return 0;
}

}  // namespace tarnwick_bench_previews

TARNWICK_BENCH_MAIN(previews)
