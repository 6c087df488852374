// The peer transport's cost over the landed client: KV.GET requests to the
// real door through `wt::request` (the held connection, a stream per
// request, the head and body written, the reply read under its bound, the
// waits set and cancelled, the blocking caller woken) from 8 blocking
// threads, against the same count of bare request/reply pairs through the
// landed client on one session of its own, also from 8 blocking threads
// that each wait for their reply. Both on 127.0.0.1, the client side on one
// loop thread, 100,000 requests a run (--tiny: 2,000), in interleaved runs
// after a warm-up. The goal: at least 0.8 times the bare rate.

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "door_side.hpp"
#include "net/transport.hpp"
#include "peer/streams.hpp"
#include "peer/runtime.hpp"
#include "util/encoding.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnwick;

namespace {

constexpr int k_threads = 8;
const std::string k_line = "KV.GET t/notes/a";

// Runs `one` count times spread over k_threads threads; gives requests per second.
template <class One>
double over_threads(std::size_t count, One one) {
    std::atomic<std::size_t> failures{0};
    std::vector<std::thread> threads;
    const bench::Timer timer;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            const std::size_t mine = count / k_threads + (static_cast<std::size_t>(t) < count % k_threads ? 1 : 0);
            for (std::size_t i = 0; i < mine; ++i)
                if (!one()) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = timer.seconds();
    if (failures.load() != 0) bench::die(std::to_string(failures.load()) + " requests failed");
    return static_cast<double>(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::size_t count = tiny ? 2'000 : 100'000;
    const door::KeptCert cert = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    const auto [identity, pin] = *cert.identity();
    bench::DoorSide door_side(cert);
    const std::string authority = "127.0.0.1:" + std::to_string(door_side.door->port());

    bench::Loop ours;
    peer::run_on(ours.io);
    const std::string way = "wt://" + authority + "/benchspace#" + base64url_encode(pin);
    auto first = peer::wt::request(way, "benchspace", door_side.key, k_line, "");
    if (!first || first->status != 200) bench::die("KV.GET answered " + (first ? first->body : first.error().message()));
    const std::string expected_body = first->body;

    bench::Loop bare;
    std::promise<Result<net::Session>> opened;
    net::connect(bare.io, "https://" + authority + "/benchspace", net::ClientOptions{pin},
                 [&opened](Result<net::Session> s) { opened.set_value(std::move(s)); });
    auto session = opened.get_future().get();
    if (!session) bench::die(session.error().message);
    (void)bench::ask_once(*session, "HELLO o:" + door_side.proof() + "\n");
    const std::string expected = bench::ask_once(*session, k_line + "\n");
    if (!expected.starts_with("200 ")) bench::die("KV.GET answered " + expected);

    const auto pair = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] {
            return over_threads(count, [&] {
                auto r = peer::wt::request(way, "benchspace", door_side.key, k_line, "");
                return r && r->status == 200 && r->body == expected_body;
            });
        },
        [&] { return over_threads(count, [&] { return bench::ask_once(*session, k_line + "\n") == expected; }); });
    std::printf("%zu requests, %d blocking threads, one connection each\n", count, k_threads);
    bench::report("KV.GET through wt::request", "req/s", pair, "bare pairs");
    session->close(0, "");
    peer::stop();
    return 0;
}
