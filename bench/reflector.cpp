// A 64 MiB file read in 4 MiB parts from the door of a real `tarnwick`
// through the test reflector's relay (the reflector, its link, a shim per
// flow), against the same reads over the door's direct way in the same
// run, on loopback. The reflector's CPU over the relayed runs is said.
// Goal: at least 0.5x the direct throughput. --tiny: 8 MiB.

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "program_door.hpp"
#include "peer/files.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "reflector_child.hpp"
#include "running.hpp"

namespace tarnwick_bench_reflector {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// User and system time of a process, in seconds.
double cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the split starts from the last one. Adding 2 steps over it and the space behind it.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    // The text now starts at field 3, the state. Skipping eleven words passes fields 3 to 13 and
    // leaves utime (14) and stime (15) next.
    for (int i = 0; i < 11; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    // Both values are clock ticks: at 100 ticks a second, 150 user and 50 system ticks make 2.0 s.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void write_file(const fs::path& at, std::uint64_t size) {
    fs::create_directories(at.parent_path());
    std::ofstream out(at, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\0');
    // Writes whole 1 MiB chunks, so a size between two steps is rounded up: 1.5 MiB would give 2
    // MiB. The sizes used here, 8 and 64 MiB, come out exact, which matters because get_parts is
    // told the same size.
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
        // Each byte follows from its offset in the file, so every run writes the same content.
        // Offset 0 gives 0; offset 1 gives 2654435761 >> 7, whose low eight bits are 243.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(((done + i) * 2654435761u) >> 7);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::uint64_t size = tiny ? 8ull << 20 : 64ull << 20;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-reflector-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(root);
    const fs::path profile = bench::profile_of(root);
    const std::string vault_key(64, '5');
    setenv("TARNWICK1_VAULT_KEY", vault_key.c_str(), 1);
    const bench::Home home = bench::made_home(root, vault_key);
    write_file(home.folder / "bench" / "big.bin", size);

    tarnwick::testing::ReflectorChild reflector(TARNWICK_TEST_REFLECTOR);
    const std::string at = reflector.wait_line("reflector at ");
    if (at.empty()) bench::die("the reflector did not start");
    auto env = bench::env_of(root, vault_key);
    // The reflector's port is known once it has printed its line, and a child's environment is
    // fixed at its start, so the reflector has to be up before the program.
    env["TARNWICK1_REFLECTOR"] = "127.0.0.1:" + at;
    auto daemon = std::make_unique<tarnwick::testing::Running>(std::vector<std::string>{}, env);
    if (!daemon->wait_out("\n  lookups  : ")) bench::die("the program did not start: " + daemon->err());
    const std::string link = reflector.wait_line("link ");
    if (link.empty()) bench::die("the program did not attach: " + daemon->err());
    // The port is the last word of the line. With no space in it, rfind gives npos, adding 1 wraps
    // to 0, and the whole text is taken.
    const std::string relay_port = link.substr(link.rfind(' ') + 1);

    boost::asio::io_context io;
    // Keeps io.run() from returning while nothing is queued; without it both threads could finish
    // before the first request.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
    peer::run_on(io);
    const std::string direct = bench::way_to(profile, home);
    const std::string relayed =
        "wt://127.0.0.1:" + relay_port + "/" + home.address + "#" + base64url_encode(home.pin);
    // Signs in over the given way and returns the token for it. This happens once per way, ahead
    // of the runs, so the sign-in is not part of the measured time.
    const auto token_at = [&](const std::string& way) {
        auto hello = peer::hello_with(way, home.address, peer::Signer{home.person, std::nullopt, *home.person_key},
                                      {*home.cap});
        if (!hello) bench::die("sign-in over " + way + ": " + hello.error().message());
        return hello->first.token;
    };
    const std::string through_token = token_at(relayed);
    const std::string straight_token = token_at(direct);
    const peer::Door through{relayed, home.address, *home.cap, through_token};
    const peer::Door straight{direct, home.address, *home.cap, straight_token};
    const auto read = [&](const peer::Door& door) {
        const fs::path staging = root / "read.part";
        // Each read starts without a part file from the run before, and the removal stays outside
        // the timer.
        fs::remove(staging);
        bench::Timer t;
        auto got = peer::get_parts(door, "bench/big.bin", size, staging);
        const double s = t.seconds();
        // Two cases end the run: the call failed, or it succeeded with a value that says the parts
        // are not there.
        if (!got || !*got) bench::die("the parts did not arrive over " + door.way);
        return static_cast<double>(size) / (1 << 20) / s;
    };

    double cpu = 0, relayed_seconds = 0;
    const auto times = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] {
            // The CPU time is read just outside the wall timer, and both sums grow over the
            // relayed runs. The rate comes from the timer inside read, which leaves out the
            // staging cleanup.
            const double before = cpu_of(reflector.pid());
            bench::Timer t;
            const double mibs = read(through);
            relayed_seconds += t.seconds();
            cpu += cpu_of(reflector.pid()) - before;
            return mibs;
        },
        [&] { return read(straight); });
    bench::report(tiny ? "8 MiB in 4 MiB parts through the reflector" : "64 MiB in 4 MiB parts through the reflector",
                  "MiB/s", times, "the door's direct way");
    // For example, 1.2 s of CPU over 4 s of relaying prints 30%. Work on several cores at once can
    // take it above 100%.
    std::printf("the reflector's CPU: %.0f%% of one core while it relayed\n",
                relayed_seconds > 0 ? 100.0 * cpu / relayed_seconds : 0.0);
    std::printf("goal: at least 0.5x\n");

    // The peer side stops first, while its io_context still runs. Dropping the guard and stopping
    // io then lets both threads return, and they must be joined before they are destroyed, or
    // std::thread ends the process.
    peer::stop();
    work.reset();
    io.stop();
    for (auto& r : runners) r.join();
    // The program is stopped before its root is removed, so it does not lose its files while
    // running.
    bench::stop(*daemon);
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_reflector

TARNWICK_BENCH_MAIN(reflector)
