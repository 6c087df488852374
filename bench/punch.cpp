// Requests of 4 KiB on a held connection through the punched way, against
// the same requests on a held connection to a port forwarded through the
// same NATs, in one run: the real `tarnwick` in a LAN behind an
// address-restricted NAT, the test reflector in the internet between, this
// bench as the visitor in a second LAN behind a NAT of its own
// (tests/program/scripts/nat_netns.sh). The punched way is opened as a
// visitor opens it: a race of A's public way and its relay, the reflector
// naming this visitor to A, A punching toward it. Goal: at least 0.9x (the
// same path once the hole is open). Beside it, with its spread and no
// goal: how long after a fresh race's start the held connection is the
// punched one, in place of the relayed one. --tiny: 20 requests a run.
//
// Needs root for the namespaces; without them it says why and stops.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "netns.hpp"
#include "peer/hello.hpp"
#include "peer/marks.hpp"
#include "peer/race.hpp"
#include "peer/runtime.hpp"
#include "peer/streams.hpp"
#include "program_door.hpp"
#include "reflector_child.hpp"
#include "running.hpp"

namespace tarnwick_bench_punch {

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t k_door = 47450;       // A's door in its LAN
constexpr std::uint16_t k_forwarded = 47451;  // router A forwards it to A's door
const std::string k_wan_a = "203.0.113.2";
const std::string k_reflector_ip = "203.0.113.7";

std::string in_ns(const std::string& ns, const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(("ip netns exec " + ns + " " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// One request on a held connection; the body's length.
std::size_t say(const std::shared_ptr<peer::wt::Held>& on, const std::string& line) {
    std::promise<peer::PeerResult<peer::Reply>> said;
    auto future = said.get_future();
    peer::wt::Line(on).say(line, "", [&said](auto reply) { said.set_value(std::move(reply)); });
    auto reply = future.get();
    if (!reply) bench::die("a request failed over " + on->host + ": " + reply.error().message());
    if (reply->status != 200) bench::die("a request over " + on->host + " answered " + std::to_string(reply->status));
    return reply->body.size();
}

// Forgets every connection held to the door, so that the next race hails.
void let_go_of_all() {
    for (auto& [key, held] : peer::wt::all_held()) {
        peer::wt::drop_held(key, held.get());
        held->close("the bench lets go");
    }
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int requests = tiny ? 20 : 400;
    const int races = tiny ? 1 : 7;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-punch-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::string vault_key(64, '6');
    setenv("TARNWICK1_VAULT_KEY", vault_key.c_str(), 1);
    const bench::Home home = bench::made_home(root, vault_key);
    {
        const fs::path file = home.folder / "bench" / "4k.bin";
        fs::create_directories(file.parent_path());
        std::string bytes(4096, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 7);
        std::ofstream(file, std::ios::binary) << bytes;
    }

    tarnwick::testing::NetnsScript nats(std::string(TARNWICK_NAT_NETNS) + " restricted", root / "nats.out");
    if (!nats.skipped().empty()) {
        std::printf("punch: skipped: %s", nats.skipped().c_str());
        fs::remove_all(root);
        return 0;
    }
    const auto& names = nats.names();
    if (names.size() != 5) bench::die("the namespace script named " + std::to_string(names.size()) + " namespaces");
    const std::string &ns_a = names[0], &ns_b = names[1], &ns_ra = names[2], &ns_i = names[4];
    const std::string forward = in_ns(ns_ra, "nft add rule ip nat mapped udp dport " + std::to_string(k_forwarded) +
                                                 " dnat to 192.168.51.2:" + std::to_string(k_door));
    if (!forward.empty()) bench::die("router A's forward: " + forward);

    std::unique_ptr<tarnwick::testing::ReflectorChild> reflector;
    {
        tarnwick::testing::InsideNetns there(ns_i);
        if (!there.entered()) bench::die("cannot enter the internet's namespace");
        reflector = std::make_unique<tarnwick::testing::ReflectorChild>(TARNWICK_TEST_REFLECTOR, k_reflector_ip);
    }
    const std::string at = reflector->wait_line("reflector at ");
    if (at.empty()) bench::die("the reflector did not start");
    auto env = bench::env_of(root, vault_key);
    env["TARNWICK1_REFLECTOR"] = k_reflector_ip + ":" + at;
    env["TARNWICK1_DOOR_PORT"] = std::to_string(k_door);
    std::unique_ptr<tarnwick::testing::Running> daemon;
    {
        tarnwick::testing::InsideNetns there(ns_a);
        if (!there.entered()) bench::die("cannot enter A's namespace");
        daemon = std::make_unique<tarnwick::testing::Running>(std::vector<std::string>{}, env);
    }
    if (!daemon->wait_out("\n  lookups  : ")) bench::die("the program did not start: " + daemon->err());
    const std::string link = reflector->wait_line("link ");
    if (link.empty()) bench::die("the program did not attach: " + daemon->err());
    const std::string relay_host = k_reflector_ip + ":" + link.substr(link.rfind(' ') + 1);

    // From here on this bench is the visitor in B's LAN: every thread and
    // socket made after belongs there.
    tarnwick::testing::InsideNetns visitor(ns_b);
    if (!visitor.entered()) bench::die("cannot enter B's namespace");
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
    peer::run_on(io);

    const std::string tail = "/" + home.address + "#" + base64url_encode(home.pin);
    const std::string punched = "wt://" + k_wan_a + ":" + std::to_string(k_door) + tail;
    const std::string forwarded = "wt://" + k_wan_a + ":" + std::to_string(k_forwarded) + tail;
    const std::string relayed = "wt://" + relay_host + tail;
    peer::wt::note_relay(relay_host);
    const std::string key = peer::wt::key_of(punched);

    auto hello = peer::hello_with(forwarded, home.address, peer::Signer{home.person, std::nullopt, *home.person_key},
                                  {*home.cap});
    if (!hello) bench::die("sign-in over the forwarded port: " + hello.error().message());
    const std::string line = "GET /files/bench/4k.bin s:" + hello->first.token;

    // Fresh races: router A forgets whom A punched toward and this side
    // lets go of its connections, so that each race needs the punch again.
    std::vector<double> displaced;
    int relay_first = 0;  // races the relayed connection won before the punched one took its place
    std::shared_ptr<peer::wt::Held> through_punch;
    for (int i = 0; i < races; ++i) {
        let_go_of_all();
        const std::string flushed = in_ns(ns_ra, "nft flush set ip nat sent");
        if (!flushed.empty()) bench::die("router A's set: " + flushed);
        peer::wt::try_again(std::vector<std::string>{punched, relayed});
        const bench::Timer t;
        auto won = peer::wt::race_blocking({punched, relayed}, home.address, {*home.cap}, nullptr, {});
        if (!won) bench::die("the race failed: " + won.error().message());
        if (won->index == 1) ++relay_first;
        for (;;) {
            const auto held = peer::wt::held_under(key);
            if (held && !held->relayed && held->host == k_wan_a + ":" + std::to_string(k_door)) {
                through_punch = held;
                break;
            }
            if (t.seconds() > 30) bench::die("the punched way never took the relayed one's place");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        displaced.push_back(t.seconds() * 1000);
    }

    std::promise<peer::PeerResult<peer::wt::Hailed>> hailed;
    auto hailing = hailed.get_future();
    peer::wt::hail(forwarded, home.address, *home.cap, [&hailed](auto h) { hailed.set_value(std::move(h)); });
    auto through_forward = hailing.get();
    if (!through_forward) bench::die("the forwarded port: " + through_forward.error().message());

    const auto run = [&](const std::shared_ptr<peer::wt::Held>& on) {
        const bench::Timer t;
        for (int i = 0; i < requests; ++i)
            if (say(on, line) != 4096) bench::die("a short body over " + on->host);
        return requests / t.seconds();
    };
    const auto times = bench::interleave(bench::runs(argc, argv), !tiny, [&] { return run(through_punch); },
                                         [&] { return run(*through_forward); });
    bench::report("4 KiB requests, punched way", "req/s", times, "a forwarded port");
    std::printf("goal: at least 0.9x\n");
    const bench::Spread d = bench::spread_of(displaced);
    std::printf("a fresh race's start to the punched connection held: %s ms (%s-%s), %d races (%d won by the relay "
                "first), no goal\n",
                bench::shown(d.median).c_str(), bench::shown(d.min).c_str(), bench::shown(d.max).c_str(), races,
                relay_first);

    through_punch.reset();
    through_forward->reset();
    peer::stop();
    work.reset();
    io.stop();
    for (auto& r : runners) r.join();
    bench::stop(*daemon);
    reflector.reset();
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_punch

TARNWICK_BENCH_MAIN(punch)
