// The peer transport's cost over the landed client: KV.GET requests to the
// real door through `wt::request` (the held connection, a stream per
// request, the head and body written, the reply read under its bound, the
// waits set and cancelled, the blocking caller woken) from 8 blocking
// threads, against the same count of bare request/reply pairs through the
// landed client on one session of its own, also from 8 blocking threads
// that each wait for their reply. Both on 127.0.0.1, the client side on one
// loop thread, 100,000 requests a run (--tiny: 2,000), in interleaved runs
// after a warm-up. The goal: at least 0.8 times the bare rate.
//
// And files in parts: a 1 GiB file (--tiny: 16 MiB) sent by `peer::put_any`
// from a file on disk and fetched back by `peer::get_parts` into a staging
// file, through a door that answers from memory, against the same 4 MiB
// parts sent and fetched as bare `wt::request` calls from memory. The goal:
// at least 0.8 times the bare rate (reading, staging and the checks of the
// parts cost at most a fifth).

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "door_side.hpp"
#include "file_door.hpp"
#include "net/transport.hpp"
#include "peer/files.hpp"
#include "peer/streams.hpp"
#include "peer/runtime.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"

namespace tarnwick_bench_peer {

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

// The file's bytes: every byte differs from its neighbours, so a part put
// at the wrong place would show.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return out;
}

// Files in parts, ours against bare requests; MiB/s of the round trip.
void files_figure(int argc, char** argv, bool tiny) {
    constexpr std::uint64_t k_part = peer::k_part_size;
    const std::uint64_t size = tiny ? 16ull << 20 : 1ull << 30;
    const door::KeptCert cert = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    const auto [identity, pin] = *cert.identity();
    bench::FileDoor door(identity, pattern(size));
    const std::string& content = door.file();
    const std::string hash = blake3_hex(as_bytes(content));

    const auto folder = std::filesystem::temp_directory_path() / ("bench_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto local = folder / "local.bin", staging = folder / "staged" / "big";
    {
        std::ofstream out(local, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) bench::die("writing the local file");
    }
    const std::string address = "benchfiles", token = "tok";
    const std::string way = "wt://127.0.0.1:" + std::to_string(door.port()) + "/" + address + "#" + base64url_encode(pin);
    const hail::CapabilityKey key{std::array<std::uint8_t, 32>{9}};
    const peer::Door at{way, address, key, token};
    const double mib = static_cast<double>(2 * size) / (1 << 20);

    auto ours = [&] {
        door.reset();
        std::filesystem::remove(staging);
        std::filesystem::create_directories(staging.parent_path());
        const bench::Timer timer;
        auto sent = peer::put_any(at, "big", std::nullopt, local, hash, size);
        if (!sent || *sent != 200) bench::die("put_any: " + (sent ? std::to_string(*sent) : sent.error().message()));
        auto fetched = peer::get_parts(at, "big", size, staging);
        if (!fetched || !*fetched) bench::die("get_parts: " + (fetched ? "not complete" : fetched.error().message()));
        const double seconds = timer.seconds();
        if (std::filesystem::file_size(staging) != size) bench::die("get_parts: the staged file is short");
        return mib / seconds;
    };
    auto bare = [&] {
        door.reset();
        const std::string target = "/files/big?at=";
        const bench::Timer timer;
        auto put = [&](std::uint64_t offset, std::string_view body) {
            auto r = peer::wt::request(way, address, key,
                                       "PUT.PART " + target + std::to_string(offset) + "&n=" + std::to_string(size) +
                                           "&h=" + hash + " s:" + token,
                                       body);
            if (!r || (r->status != 202 && r->status != 200)) bench::die("a bare PUT.PART failed");
        };
        put(size, {});
        for (std::uint64_t offset = 0; offset < size; offset += k_part)
            put(offset, std::string_view(content).substr(offset, k_part));
        std::uint64_t got = 0;
        for (std::uint64_t offset = 0; offset < size; offset += k_part) {
            const std::uint64_t len = std::min(k_part, size - offset);
            auto r = peer::wt::request(way, address, key,
                                       "GET " + target + std::to_string(offset) + "&len=" + std::to_string(len) +
                                           " s:" + token,
                                       "");
            if (!r || r->status != 200) bench::die("a bare GET failed");
            got += r->body.size();
        }
        const double seconds = timer.seconds();
        if (got != size) bench::die("the bare GETs came short");
        return mib / seconds;
    };
    const auto pair = bench::interleave(bench::runs(argc, argv), !tiny, ours, bare);
    std::printf("a file of %llu MiB up and back in parts of 4 MiB, one connection\n",
                static_cast<unsigned long long>(size >> 20));
    bench::report("put_any + get_parts", "MiB/s", pair, "bare parts");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

int run(int argc, char** argv) {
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
    files_figure(argc, argv, tiny);
    peer::stop();
    return 0;
}

}  // namespace tarnwick_bench_peer

TARNWICK_BENCH_MAIN(peer)
