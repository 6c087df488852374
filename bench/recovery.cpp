// A recovery file made for a profile with a live home (the eleven lists
// read, the vault taken, the keeper noted) at work factor 18, against what
// it consists of: one seal of the same payload at the same work factor.
// The key derivation is the cost of both; the goal is at most 1.1x.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.hpp"
#include "daemon/backups/backups.hpp"
#include "live_profile.hpp"
#include "vault/recovery_seal.hpp"

namespace tarnwick_bench_recovery {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::report;
using tarnwick::bench::Timer;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::string factor = tiny ? "8" : "18";
    ::setenv("TARNWICK1_SEAL_WORK_FACTOR", factor.c_str(), 1);
    const bench::LiveHome home("recovery");
    const std::string passphrase = "correct horse battery staple";
    auto sample = daemon::export_seal(*home.d, passphrase);
    if (!sample) die(sample.error().message);
    auto opened = seal::open(passphrase, *sample);
    if (!opened) die("the sample does not open");
    const SecretBytes payload = *opened;
    const auto pair = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] {
            Timer timer;
            if (!daemon::export_seal(*home.d, passphrase)) die("the export failed");
            return timer.seconds() * 1000;
        },
        [&] {
            Timer timer;
            if (!seal::seal_with(passphrase, payload.view(), static_cast<std::uint8_t>(std::stoi(factor))))
                die("the seal failed");
            return timer.seconds() * 1000;
        });
    std::printf("payload %zu bytes, work factor %s\n", payload.size(), factor.c_str());
    report("recovery file made", "ms", pair, "one seal_with");
    return 0;
}

}  // namespace tarnwick_bench_recovery

TARNWICK_BENCH_MAIN(recovery)
