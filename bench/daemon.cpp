// The real program started over a profile with 100 online spaces: the time
// from its start to the end of its banner, the time until every space is
// raised and served, and its resident memory once its start task has
// finished, each against starting the same program only to print its
// version, in the same run. Goals: under 300 ms to the banner, every space
// served within 20x the version's time, and under 60 MB idle.
//
// "Served" is the program's own line that all its doors are open, which it
// prints once every online space is raised and in the door's map; each run
// then checks (untimed) that the door answers a request for every space.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "door/cert.hpp"
#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "peer/envelope.hpp"
#include "peer/runtime.hpp"
#include "running.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick_bench_daemon {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr int k_spaces = 100;
const std::string k_vault_key(64, '1');

fs::path profile_of(const fs::path& root) { return root / "accounts" / "default"; }

void make_profile(const fs::path& root) {
    for (int i = 0; i < k_spaces; ++i) {
        auto record = space::Space::make(static_cast<std::uint64_t>(i + 1), "Space " + std::to_string(i));
        record.online = true;
        if (!record.save(profile_of(root) / "spaces" / ("space" + std::to_string(i)))) std::abort();
    }
}

// VmRSS of a process, in MB.
double resident_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1000.0;
    return 0;
}

// What a door request for each space needs, read while the program is
// stopped: the spaces' addresses (each names itself in its owner row),
// their link keys and the door's pin.
struct Served {
    std::vector<std::pair<std::string, hail::CapabilityKey>> spaces;  // address, link key
    std::string pin;
};

Served read_served(const fs::path& profile) {
    Served out;
    auto opened = vault::Vault::open(profile);
    if (!opened) bench::die("vault: " + opened.error().message);
    auto cert = door::KeptCert::from_json(*opened->first->get_str("door_cert"));
    if (!cert) bench::die("no door certificate");
    out.pin = base64url_encode(cert->identity()->second);
    for (auto& [folder, record] : space::all(profile, Env::system())) {
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "reader");
        if (!rows) bench::die("the rows of " + folder.string() + ": " + rows.error().text());
        const auto owner = rows->get("settings/owner");
        if (!owner || !owner->writer.starts_with("owner:did:dht:")) bench::die(folder.string() + " names no address");
        const auto cap = opened->first->get("cap/" + std::to_string(record.index));
        if (!cap || cap->size() != 32) bench::die(folder.string() + " has no link key");
        out.spaces.emplace_back(owner->writer.substr(14), hail::CapabilityKey(std::span<const std::uint8_t, 32>(cap->data(), 32)));
    }
    return out;
}

std::uint16_t door_port(const fs::path& profile) {
    std::ifstream in(profile / "instance.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\"door\":([0-9]+)"))) bench::die("no door port");
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// How many of the spaces the running door answers a request for: any
// answer at all comes from the space's gate, while a door that does not
// serve an address refuses the session itself.
std::size_t answered(const fs::path& profile, const Served& served) {
    const std::string port = std::to_string(door_port(profile));
    std::size_t count = 0;
    for (const auto& [address, cap] : served.spaces) {
        const std::string way = "wt://127.0.0.1:" + port + "/" + address + "#" + served.pin;
        auto got = peer::envelope_within(way, address, cap, "SPACE s:none", "", 10);
        if (got) ++count;
        else std::fprintf(stderr, "bench: %s: %s\n", address.c_str(), got.error().message().c_str());
    }
    return count;
}

}  // namespace

int run(int argc, char** argv) {
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-daemon-" + std::to_string(::getpid()));
    fs::remove_all(root);
    make_profile(root);
    const tarnwick::testing::Environment env = {{"TARNWICK1_DATA", root.string()},
                                      {"TARNWICK1_VAULT_KEY", k_vault_key},
                                      {"TARNWICK1_PROFILE", std::nullopt},
                                      {"TARNWICK1_PORT", std::nullopt},
                                      {"TARNWICK1_DOOR_PORT", std::nullopt},
                                      {"TARNWICK1_RELAYS", ""},
                                      {"TARNWICK1_REFLECTOR", ""},
                                      {"TARNWICK1_SUPERVISED", std::nullopt},
                                      {"TARNWICK1_PORTMAP", "0"}};
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    peer::run_on(io);
    setenv("TARNWICK1_VAULT_KEY", k_vault_key.c_str(), 1);

    // The first start writes the spaces' keys and the home down; the runs
    // time starts of a profile that holds them.
    {
        tarnwick::testing::Running first({}, env);
        if (!first.wait_out("  lookups  : ")) bench::die("the program did not start: " + first.err());
        first.signal(SIGTERM);
        if (first.wait_exit() != 0) bench::die("the program did not stop cleanly: " + first.err());
    }
    const Served served = read_served(profile_of(root));

    double idle_mb = 0;
    bool ok = true;
    std::vector<double> banners, opens, versions;
    const int runs = bench::runs(argc, argv);
    const bool warm_up = !bench::tiny(argc, argv);
    for (int i = warm_up ? -1 : 0; i < runs; ++i) {
        double banner = 0, open = 0;
        {
            bench::Timer t;
            tarnwick::testing::Running daemon({}, env);
            ok = daemon.wait_out("  control  : ") && ok;
            banner = t.seconds() * 1000;
            ok = daemon.wait_out(" now open ") && ok;
            open = t.seconds() * 1000;
            if (daemon.wait_out("  lookups  : ")) idle_mb = std::max(idle_mb, resident_mb(daemon.pid()));
            const std::size_t count = answered(profile_of(root), served);
            if (count != served.spaces.size()) {
                std::fprintf(stderr, "bench: the door answered for %zu of %zu spaces\n", count, served.spaces.size());
                ok = false;
            }
            daemon.signal(SIGTERM);
            ok = daemon.wait_exit() == 0 && ok;
        }
        bench::Timer t;
        ok = tarnwick::testing::run({"--version"}, env).status == 0 && ok;
        const double version = t.seconds() * 1000;
        if (i < 0) continue;
        banners.push_back(banner);
        opens.push_back(open);
        versions.push_back(version);
    }
    const bench::Spread version = bench::spread_of(versions);
    bench::report("tarnwick to its banner, 100 spaces", "ms", {bench::spread_of(banners), version},
                  "tarnwick --version");
    bench::report("every space raised and served", "ms", {bench::spread_of(opens), version}, "tarnwick --version");
    std::printf("goal: every space served within 20x the version's time\n");
    std::printf("resident once started: %.1f MB (goal under 60 MB)\n", idle_mb);
    peer::stop();
    work.reset();
    io.stop();
    runner.join();
    fs::remove_all(root);
    return ok ? 0 : 1;
}

}  // namespace tarnwick_bench_daemon

TARNWICK_BENCH_MAIN(daemon)
