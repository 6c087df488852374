// Sign-ins at the door of a real `tarnwick` by the person's own device (the
// door notes the device for the person's device list, at most once a
// minute, and may keep it as a sign-in) against sign-ins of a member of the
// same home at the same door, interleaved. Goal: the person's own sign-ins
// at least 0.9x the member's rate.
//
// A door spends one of a peer group's 64 live nonces on every sign-in (five
// minutes, kept in memory), so the program is started again whenever the
// next run would go past them; the restart is not timed.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "daemon/daemon.hpp"
#include "daemon/rows/members.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "real_door.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

const std::string k_vault_key(64, '3');
constexpr std::size_t k_nonces = 64;

// Puts the member on the home's roster while the program is stopped.
void add_member(const fs::path& root, const bench::Home& home, const std::string& did) {
    auto d = daemon::Daemon::make(bench::profile_of(root), daemon::ListenAddress{}, daemon::Reaches{});
    if (!d) bench::die("daemon: " + d.error().message);
    auto put = daemon::put_member(**d, home.address, roles::Member{did, roles::Role::collaborator, ""}, false);
    if (!put) bench::die("member: " + put.error().message);
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t per_run = tiny ? 2 : 28;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-devices-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);

    const bench::Home home = bench::made_home(root, k_vault_key);
    const hail::SigningKey member = hail::SigningKey::generate();
    const std::string member_did = "did:dht:" + member.address();
    add_member(root, home, member_did);
    auto program = bench::start(root, k_vault_key);

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    peer::run_on(io);

    std::string way = bench::way_to(bench::profile_of(root), home);
    std::size_t spent = 0;  // nonces of this start of the program
    const auto signing_in = [&](const peer::Signer& signer) {
        if (spent + per_run > k_nonces - 4) {
            bench::stop(*program);
            program = bench::start(root, k_vault_key);
            way = bench::way_to(bench::profile_of(root), home);
            spent = 0;
            // The connection held to the program that stopped is found dead
            // on its first use: one untimed sign-in, tried again, opens the next.
            for (int tries = 0; tries < 3; ++tries, ++spent)
                if (peer::sign_in(way, home.address, *home.cap, signer)) break;
            // The start's own work (the hardware record, the own rows it
            // writes) goes on after the banner; the side that runs first
            // after a restart would pay for it.
            std::this_thread::sleep_for(std::chrono::seconds(tiny ? 0 : 3));
        }
        spent += per_run;
        bench::Timer t;
        for (std::size_t i = 0; i < per_run; ++i) {
            auto token = peer::sign_in(way, home.address, *home.cap, signer);
            if (!token) bench::die("sign-in: " + token.error().message());
        }
        return static_cast<double>(per_run) / t.seconds();
    };
    const peer::Signer owner{home.person, std::nullopt, *home.person_key};
    const peer::Signer visitor{member_did, std::nullopt, member};
    // Interleaved, the side that goes first changing every run: the first
    // after the other signer pays for what the connection does between them.
    if (!tiny) {
        (void)signing_in(owner);
        (void)signing_in(visitor);
    }
    std::vector<double> ours, base;
    for (int i = 0; i < runs; ++i) {
        if (i % 2 == 0) {
            ours.push_back(signing_in(owner));
            base.push_back(signing_in(visitor));
        } else {
            base.push_back(signing_in(visitor));
            ours.push_back(signing_in(owner));
        }
    }
    const bench::Pair rates{bench::spread_of(std::move(ours)), bench::spread_of(std::move(base))};
    bench::report(tiny ? "own device's sign-ins, tiny" : "own device's sign-ins", "sign-ins/s", rates,
                  "a member's");
    std::printf("sign-ins per run and side: %zu; goal: at least 0.9x\n", per_run);

    peer::stop();
    work.reset();
    io.stop();
    runner.join();
    bench::stop(*program);
    fs::remove_all(root);
    return 0;
}
