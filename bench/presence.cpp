// Presence for a person with 1,000 contacts, against the same daemon with an
// empty book: one greeting, then the twelve ticks of an hour on a clock the
// bench moves 300 s before each, the daemon's CPU (getrusage, this process
// alone) per 300 s. Goal: presence adds at most the idle daemon's own CPU
// (at most 2x).
//
// Every contact's home is served by a stand-in door in a child process over
// real QUIC: it signs the daemon in and answers each PRESENCE "online", as
// a contact's home would. A record naming a door on this machine gives no
// QUIC way (the ways skip this machine's own addresses), so the home cache
// the daemon keeps five minutes is filled with each home's QUIC way before
// every pass instead, outside the measured time: the figure holds no
// record resolution.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "daemon/caches.hpp"
#include "daemon/people/people.hpp"
#include "daemon/runtime.hpp"
#include "door/cert.hpp"
#include "door/endpoint.hpp"
#include "fault_env.hpp"
#include "live_profile.hpp"
#include "loop.hpp"
#include "no_daemon.hpp"
#include "peer/runtime.hpp"
#include "util/encoding.hpp"

namespace tarnwick_bench_presence {

using namespace tarnwick;
using tarnwick::bench::die;

namespace {

constexpr const char* k_online = R"({"can":{},"state":"online"})";
constexpr std::size_t k_homes_per_door = 8;

struct Contact {
    std::string did;
    hail::SigningKey home = hail::SigningKey::generate();
    hail::CapabilityKey key = hail::CapabilityKey::generate();
};

// A contact's home that answers every PRESENCE with "online".
struct StandIn : bench::NoDaemon {
    Result<std::optional<std::string>> heard_presence(std::string_view, std::string_view) override {
        return std::optional<std::string>(k_online);
    }
};

// The child: one door serving every contact's home; writes its port to
// `out`, then serves until `in` closes.
[[noreturn]] void serve_homes(const std::vector<Contact>& contacts, const door::KeptCert& cert, int in, int out) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tarnwick-bench-presence-door-" + std::to_string(::getpid()));
    {
        bench::Loop loop;
        boost::asio::thread_pool pool(4);
        auto link = std::make_shared<StandIn>();
        auto served = std::make_shared<door::ServedSpaces>();
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            const auto at = folder / std::to_string(i);
            std::filesystem::create_directories(at / "_meta");
            auto rows = store::Store::open(at / "_meta" / "space.jsonl", "door");
            if (!rows) die("the stand-in home's rows");
            space::Space record = space::Space::make(1, "Home");
            record.home = true;
            record.tier = space::Tier::own;
            const std::string address = contacts[i].home.address();
            auto access = std::make_unique<door::Access>(space::Tier::own, roles::MemberList{}, contacts[i].key);
            served->spaces[address] = std::make_shared<door::LiveSpace>(
                address, "door", contacts[i].did, at, record, std::make_shared<door::RowStore>(std::move(*rows)),
                std::move(access), link, contacts[i].key);
        }
        // A door takes 16 connections from one address, and the daemon
        // holds one to each home: a door for every few homes, as homes on
        // machines of their own would be.
        std::vector<door::Door> doors;
        std::vector<std::uint16_t> ports;
        for (std::size_t first = 0; first < contacts.size(); first += k_homes_per_door) {
            auto mine = std::make_shared<door::ServedSpaces>();
            for (std::size_t i = first; i < std::min(contacts.size(), first + k_homes_per_door); ++i) {
                const std::string address = contacts[i].home.address();
                mine->spaces[address] = served->spaces[address];
            }
            auto opened = door::Door::open(loop.io, mine, 0, {"localhost", "127.0.0.1"}, cert,
                                           [&pool](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
            if (!opened) die(opened.error().message);
            opened->serve();
            ports.push_back(opened->port());
            doors.push_back(std::move(*opened));
        }
        const auto bytes = static_cast<ssize_t>(ports.size() * sizeof(std::uint16_t));
        if (::write(out, ports.data(), ports.size() * sizeof(std::uint16_t)) != bytes) die("telling the ports");
        char ignored;
        while (::read(in, &ignored, 1) > 0) {
        }
        for (auto& door : doors) door.close();
        pool.join();
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::_Exit(0);
}

double cpu_seconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(use.ru_utime) + secs(use.ru_stime);
}

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t count = tiny ? 16 : 1000;
    constexpr int k_ticks = 12;  // an hour at 300 s

    // The child first, before any thread of this process.
    const auto cert = door::KeptCert::mint({"localhost", "127.0.0.1"});
    if (!cert) die("the door's certificate");
    const auto pin = cert->identity();
    if (!pin) die("the door's pin");
    std::vector<Contact> contacts(count);
    for (auto& c : contacts) c.did = "did:dht:" + hail::SigningKey::generate().address();
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) die("pipes");
    const pid_t child = ::fork();
    if (child < 0) die("fork");
    if (child == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        serve_homes(contacts, *cert, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::vector<std::uint16_t> ports((count + k_homes_per_door - 1) / k_homes_per_door);
    const auto wanted = static_cast<ssize_t>(ports.size() * sizeof(std::uint16_t));
    for (ssize_t got = 0; got < wanted;) {
        const ssize_t n = ::read(from_child[0], reinterpret_cast<char*>(ports.data()) + got, static_cast<std::size_t>(wanted - got));
        if (n <= 0) die("the stand-in doors did not start");
        got += n;
    }

    ::setenv("TARNWICK1_TEST_MODE", "1", 1);
    // The bench moves the monotonic clock, which paces presence; the wall
    // clock stays the machine's, which the door checks delegations against.
    tarnwick::testing::TickEnv clock(Env::system().now_ms());
    const auto later = [&clock](std::chrono::seconds by) {
        clock.advance(by);
        clock.set_wall(Env::system().now_ms());
    };
    bench::Loop client;
    peer::run_on(client.io);
    const bench::LiveHome full("presence", "-full", clock);
    const bench::LiveHome empty("presence", "-empty", clock);
    for (const auto& c : contacts)
        if (!daemon::set_book(*full.d, c.did, "contact")) die("a contact");
    daemon::Runtime runtime(4, 8);

    const std::string pin_text = base64url_encode(pin->second);
    const auto fill_homes = [&](daemon::Daemon& d) {
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            const Contact& c = contacts[i];
            const std::string address = c.home.address();
            const std::string way =
                "wt://127.0.0.1:" + std::to_string(ports[i / k_homes_per_door]) + "/" + address + "#" + pin_text;
            d.caches().home_doors.put(c.did, daemon::HomeDoors{{way}, address, c.key});
        }
    };
    // One pass on the runtime's blocking side, as the loop runs it; its CPU.
    const auto measured = [&](const std::function<void()>& pass) {
        std::promise<double> done;
        runtime.blocking([&] {
            const double before = cpu_seconds();
            pass();
            done.set_value(cpu_seconds() - before);
        });
        return done.get_future().get();
    };
    // One hour of one daemon: the CPU per 300 s.
    const auto hour = [&](daemon::Daemon& d) {
        fill_homes(d);
        double cpu = measured([&] { daemon::say_hello(d); });
        for (int i = 0; i < k_ticks; ++i) {
            later(std::chrono::seconds(300));
            fill_homes(d);
            cpu += measured([&] { daemon::presence_tick(d); });
        }
        return cpu * 1e3 / k_ticks;
    };

    const bench::Pair figures =
        bench::interleave(runs, !tiny, [&] { return hour(*full.d); }, [&] { return hour(*empty.d); });
    const std::size_t online = daemon::heard_online(*full.d).size();
    bench::report(tiny ? "presence, tiny" : "presence, 1,000 contacts", "ms CPU/300 s", figures, "an empty book");
    std::printf("contacts heard online after the last hour: %zu of %zu; goal: at most 2x\n", online, count);
    if (online != count) die("a contact's home went unanswered: the figures count failed tellings");

    // Where the time goes: the greeting (every contact told) apart from a
    // tick that tells nobody (all told within 1,200 s).
    const auto greeting = [&] {
        fill_homes(*full.d);
        return measured([&] { daemon::say_hello(*full.d); }) * 1e3;
    };
    const auto quiet_tick = [&] {
        later(std::chrono::seconds(300));
        fill_homes(*full.d);
        return measured([&] { daemon::presence_tick(*full.d); }) * 1e3;
    };
    const bench::Pair parts = bench::interleave(runs, false, greeting, quiet_tick);
    bench::report("the parts: one greeting of all", "ms CPU", parts, "a tick that tells none");

    peer::stop();
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}

}  // namespace tarnwick_bench_presence

TARNWICK_BENCH_MAIN(presence)
