// The page check of one frame, as `check_page` makes it (tarnwick::browser::
// open: Debian's Chromium started headless with a fresh private profile,
// driven over its DevTools pipe, the link opened, the loaded mark awaited,
// what the frame threw and logged gathered until the settle, the browser
// closed and its profile removed), against the same check made with
// playwright-core from one node process (bench/browser/page_check.cjs),
// on the same loopback page, interleaved. Each side starts its own browser
// per check, as the tool does. Both wait the same settle after the mark,
// so the figures less it are shown beside. Goal: at most 1.2x the
// baseline's time. The page is a loopback one marked as the viewer marks
// itself, not a look of the real program, so the check's sign-in of its
// browser as a visitor (which a look's trial space needs) is not timed.
// --tiny: one check each, for CI; --runs N: N checks a side.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "line_child.hpp"
#include "chromium.hpp"
#include "mcp/browser.hpp"
#include "util/json.hpp"

namespace tarnwick_bench_page_check {

using namespace tarnwick;
namespace fs = std::filesystem;
using tarnwick::bench::die;

namespace {


// Profiles this process's checks left behind in the temporary folder; a
// check that leaves one is no figure. (Checks of other programs running
// beside it name their own process.)
std::size_t looks_left() {
    const std::string ours = std::string(browser::k_profile_prefix) + std::to_string(::getpid()) + "-";
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec))
        if (entry.path().filename().string().starts_with(ours)) ++n;
    return n;
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    if (const auto missing = tarnwick::testing::browser_missing()) {
        std::printf("page_check: skipped, %s\n", missing->c_str());
        return 0;
    }
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-page_check-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const std::size_t looks_before = looks_left();

    const auto settle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(browser::k_settle).count();
    bench::NodeDriver driver({(tarnwick::testing::source_root() / "bench/browser/page_check.cjs").string(),
                   tarnwick::testing::playwright_dir().string(), root.string(), std::to_string(settle_ms)});
    const std::string ready = driver.line();
    if (!ready.starts_with("ready ")) die("the page driver did not start: " + ready);
    const std::string url = "http://127.0.0.1:" + ready.substr(6) + "/";

    std::size_t ours_errors = 0, base_errors = 0;
    json ours_said, base_said;
    const auto times = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] {
            bench::Timer timer;
            const auto seen = browser::open("/usr/bin/chromium", url);
            const double s = timer.seconds();
            if (!seen) die("the check: " + seen.error());
            if (!seen->drew) die("the check saw no draw: " + seen->sign);
            ours_errors = seen->errors.size();
            ours_said = seen->errors;
            return s;
        },
        [&] {
            bench::Timer timer;
            driver.say("check " + url);
            const std::string got = driver.line();
            const double s = timer.seconds();
            const json t = json::parse(got, nullptr, false);
            if (!t.is_object() || t.value("drew", false) != true) die("playwright's check: " + got);
            base_errors = t["errors"].size();
            base_said = t["errors"];
            return s;
        });
    driver.say("end");
    if (ours_errors != base_errors)
        die("the two checks gathered different errors: " + ours_said.dump() + " and " + base_said.dump());
    if (looks_left() != looks_before) die("a check left its browser profile behind");
    std::printf("page_check: a page with a frame on another origin, %zu errors gathered by each; "
                "%d interleaved checks a side%s; both settle %.1f s after the mark\n",
                ours_errors, bench::runs(argc, argv), tiny ? "" : " after one unmeasured",
                static_cast<double>(settle_ms) / 1000.0);
    bench::report("check_page's browser check", "s", times, "playwright-core");
    const bench::Pair less{{times.ours.median - settle_ms / 1000.0, times.ours.min - settle_ms / 1000.0,
                            times.ours.max - settle_ms / 1000.0},
                           {times.base.median - settle_ms / 1000.0, times.base.min - settle_ms / 1000.0,
                            times.base.max - settle_ms / 1000.0}};
    bench::report("the same, less the settle", "s", less, "playwright-core");
    std::printf("goal: at most 1.20x\n");
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_page_check

TARNWICK_BENCH_MAIN(page_check)
