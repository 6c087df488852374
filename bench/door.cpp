// The door's cost over its transport: KV.GET requests through the real door
// (endpoint, connection, gate, verb, reply) against the same count of bare
// request/reply pairs on the same transport, whose server answers every
// stream with a fixed reply of the same size and does nothing else. Both
// on 127.0.0.1, one connection each, 100 streams at a time (100,000
// requests; --tiny: 2,000), in interleaved runs after a warm-up. The goal:
// the door serves at least half the bare rate.
//
// KV.PUT of a table row through the door against the same row written by
// hand behind the same transport: each request read whole, the row appended
// to a table log on disk and flushed (flushes shared as the door shares
// them) on a pool of the door's size, then answered (`WritingSide`).
//
// Then a file of 1 GiB (--tiny: 16 MiB) read as 4 MiB GET parts, 4 at a
// time, and written as PUT.PART parts one after another (each must land at
// the length staged so far; the last is hashed and placed), against bare
// pairs of the same bytes each way. The goal: at least 0.8 times the bare
// rate each way.
//
// And KV.PUT on disk against SQLite inserting the same rows, one writer and
// eight at once (bench/door_writes.hpp). The goal: at least SQLite's rate
// with one writer, and three times it with eight, whose flushes the door's
// writers share. Before it, where one writer's time goes: a request's round
// trip with no disk, beside the transport's bare round trip, and a line's
// flush appended against written over blocks already on disk.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <span>
#include <string_view>
#include <thread>

#include "bench_util.hpp"
#include "door_side.hpp"
#include "door_writes.hpp"
#include "door_files.hpp"
#include "net/transport.hpp"
#include "owner_through.hpp"
#include "stream_server.hpp"
#include "door/shared_flush.hpp"
#include "util/encoding.hpp"

namespace tarnwick_bench_door {

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_window = 100;

using bench::ask_once;
using bench::die;
using bench::DoorSide;
using bench::Loop;

// The bare side: every stream read to its end is answered with `reply`;
// with `hop`, from a pool thread as the door answers, so that the cost of
// that hand-over shows apart from the door's own work.
struct BareSide {
    Loop loop;
    net::Server server;
    std::shared_ptr<const std::string> reply;
    std::optional<boost::asio::thread_pool> pool;

    BareSide(const net::TlsIdentity& identity, std::string answer, bool hop)
        : reply(std::make_shared<const std::string>(std::move(answer))) {
        if (hop) pool.emplace(2);
        server = *net::Server::open(loop.io, *net::bind_udp("127.0.0.1", 0), identity);
        bench::accept_streams(server, [this](net::Stream s) { read_request(std::move(s)); });
    }
    ~BareSide() {
        server.close();
        if (pool) pool->join();
    }

    void read_request(net::Stream s) {
        s.read(4096, [this, s](Result<net::Chunk> c) mutable {
            if (!c) return;
            if (!c->fin) return read_request(s);
            auto answer = [this, s]() mutable { s.write(to_bytes(*reply), [s](Result<void>) mutable { s.finish(); }); };
            if (pool) return boost::asio::post(*pool, std::move(answer));
            answer();
        });
    }
};

// The same KV.PUT written by hand: every stream read to its end is a
// "KV.PUT t/notes/<key> s:<token>" line and its value, written on a pool of
// the door's size into a table log of its own on disk with the door's
// writer, and answered once its flush is done, flushes shared between
// writers that come together as the door shares them. What a KV.PUT
// consists of, without the door's session check, verb and routing.
struct WritingSide {
    Loop loop;
    net::Server server;
    boost::asio::thread_pool pool;
    std::filesystem::path folder;
    std::optional<door::RowStore> rows;

    WritingSide(const net::TlsIdentity& identity, std::size_t threads)
        : pool(threads),
          folder(std::filesystem::temp_directory_path() / ("bench_door_writing_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder);
        auto opened = store::Store::open(folder / "notes.table.jsonl", "door");
        if (!opened) die("opening the hand-written side's table");
        rows.emplace(std::move(*opened));
        server = *net::Server::open(loop.io, *net::bind_udp("127.0.0.1", 0), identity);
        bench::accept_streams(server, [this](net::Stream s) { read_request(std::move(s), std::make_shared<std::string>()); });
    }
    ~WritingSide() {
        server.close();
        pool.join();
        rows.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void read_request(net::Stream s, std::shared_ptr<std::string> got) {
        s.read(4096, [this, s, got](Result<net::Chunk> c) mutable {
            if (!c) return;
            got->append(as_text(c->data));
            if (!c->fin) return read_request(s, got);
            boost::asio::post(pool, [this, s, got]() mutable {
                const std::string reply = write(*got);
                s.write(to_bytes(reply), [s](Result<void>) mutable { s.finish(); });
            });
        });
    }

    std::string write(std::string_view request) {
        const std::size_t line_end = request.find('\n');
        const std::string_view line = request.substr(0, line_end);
        constexpr std::string_view k_at = "KV.PUT t/notes/";
        if (line_end == std::string_view::npos || !line.starts_with(k_at)) return "400 0 text/plain\n";
        const std::string_view rest = line.substr(k_at.size());
        const std::string_view key = rest.substr(0, rest.find(' '));
        const std::string_view value = request.substr(line_end + 1);
        auto written = door::write_flushed_apart(*rows, [&](store::Store& table) {
            return table.put_signed_as("member:" + std::string(bench::k_bench_member), key, value, nullptr,
                                       std::nullopt, store::Flush::later);
        });
        if (!written) return "400 0 text/plain\n";
        const std::string body = written->to_json_text();
        return "200 " + std::to_string(body.size()) + " application/json\n" + body;
    }
};

net::Session connect(boost::asio::io_context& io, std::uint16_t port, const std::string& path,
                     const net::CertHash& pin) {
    std::promise<Result<net::Session>> p;
    net::connect(io, "https://127.0.0.1:" + std::to_string(port) + path, net::ClientOptions{pin},
                 [&p](Result<net::Session> s) { p.set_value(std::move(s)); });
    auto session = p.get_future().get();
    if (!session) die(session.error().message);
    return *session;
}

// `count` requests on one session, `k_window` at a time; each reply must be
// `expected` exactly. Gives the requests per second.
double run_requests(boost::asio::io_context& io, net::Session session, const std::string& request,
                    const std::string& expected, std::size_t count) {
    return bench::run_streams(
        io, std::move(session), [&](std::size_t) { return request; }, count, k_window,
        [&](const std::string& reply) { return reply == expected; });
}


// KV.PUT on disk against SQLite, one writer and eight, on a door whose pool
// serves eight requests side by side.
void disk_writes(const door::KeptCert& cert, boost::asio::io_context& io, const net::CertHash& pin, int argc,
                 char** argv, bool tiny) {
    DoorSide disk_side(cert, "door_writes", 16);
    net::Session to_disk = connect(io, disk_side.door->port(), "/benchspace", pin);
    (void)ask_once(to_disk, "HELLO o:" + disk_side.proof() + "\n");
    const std::string token = bench::member_session(disk_side);
    const auto put_of = [&token](std::size_t i) {
        return "KV.PUT t/notes/" + bench::put_key(i) + " s:" + token + "\n" + std::string(bench::k_put_value);
    };
    if (const auto first = ask_once(to_disk, put_of(0)); !first.starts_with("200 ")) die("KV.PUT answered " + first);
    // Where one writer's time goes: a request that touches no disk, one at
    // a time, is the door's round trip that each KV.PUT pays besides its flush.
    {
        const std::string get = "KV.GET t/notes/a\n";
        const std::string expected = ask_once(to_disk, get);
        const auto one_at_a_time = [&](net::Session& session, const char* what) {
            std::vector<double> rates;
            for (int run = 0; run < (tiny ? 1 : 5); ++run)
                rates.push_back(bench::run_streams(
                    io, session, [&](std::size_t) { return get; }, tiny ? 100 : 2'000, 1,
                    [&](const std::string& reply) { return reply == expected; }));
            const bench::Spread round_trip = bench::spread_of(rates);
            std::printf("%s, one at a time: %.0f (%.0f-%.0f) req/s, %.0f us a round trip\n", what, round_trip.median,
                        round_trip.min, round_trip.max, 1e6 / round_trip.median);
        };
        one_at_a_time(to_disk, "KV.GET (no disk)");
        // The transport's own round trip beside it: answered at once, and
        // from a pool thread as the door answers.
        const auto [identity, bare_pin] = *cert.identity();
        for (const bool hop : {false, true}) {
            BareSide bare(identity, expected, hop);
            net::Session to_bare = connect(io, bare.server.local_port(), "/bare", bare_pin);
            one_at_a_time(to_bare, hop ? "bare pairs answered from a pool" : "bare pairs");
            to_bare.close(0, "");
        }
    }
    // What a tail filled ahead of time would save of a flush (the log sets
    // blocks aside without writing them, and grows into them).
    {
        const fs::path scratch = disk_side.folder / "flushed-lines";
        const std::size_t lines = tiny ? 50 : 1'000;
        const auto flushes = bench::interleave(
            bench::runs(argc, argv), !tiny, [&] { return bench::flushed_lines_us(scratch, lines, false); },
            [&] { return bench::flushed_lines_us(scratch, lines, true); });
        bench::report("a line appended, then fdatasync", "us", flushes, "written over blocks on disk");
    }
    const fs::path sqlite_folder = disk_side.folder / "sqlite";
    for (const std::size_t writers : {std::size_t{1}, std::size_t{8}}) {
        const std::size_t rows = (tiny ? std::size_t{40} : std::size_t{1'000}) * (writers == 1 ? 1 : 4);
        const auto disk = bench::interleave(
            bench::runs(argc, argv), !tiny, [&] { return bench::run_ok(io, to_disk, put_of, rows, writers); },
            [&] { return bench::sqlite_puts(sqlite_folder, rows, writers); });
        std::printf("%zu rows, %zu writer%s at a time, each answered once on disk\n", rows, writers,
                    writers == 1 ? "" : "s");
        bench::report(writers == 1 ? "KV.PUT on disk, one writer" : "KV.PUT on disk, 8 writers", "rows/s", disk,
                      "SQLite (WAL, synchronous=FULL)");
    }
    to_disk.close(0, "");
}
}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::size_t count = tiny ? 2'000 : 100'000;
    // "--owner-only": the OWNER requests alone, which need no connection.
    if (std::ranges::any_of(std::span(argv + 1, static_cast<std::size_t>(argc - 1)),
                            [](const char* arg) { return std::string_view(arg) == "--owner-only"; })) {
        bench::owner_through_bench(argc, argv, tiny);
        return 0;
    }
    const door::KeptCert cert = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    const auto [identity, pin] = *cert.identity();

    DoorSide door_side(cert);
    Loop client;
    net::Session to_door = connect(client.io, door_side.door->port(), "/benchspace", pin);
    // The link proof, once for the connection; HELLO itself is not the point.
    (void)ask_once(to_door, "HELLO o:" + door_side.proof() + "\n");
    const std::string request = "KV.GET t/notes/a\n";
    const std::string expected = ask_once(to_door, request);
    if (!expected.starts_with("200 ")) die("KV.GET answered " + expected);

    // Profiling aid: "--door-only" times three runs through the door, nothing else.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) != "--door-only") continue;
        for (int run = 0; run < 3; ++run)
            std::printf("door: %.0f req/s\n", run_requests(client.io, to_door, request, expected, count));
        return 0;
    }
    // "--files-only" measures the file parts alone: the row verbs' runs take
    // minutes at full size.
    const bool files_only = std::ranges::any_of(std::span(argv + 1, static_cast<std::size_t>(argc - 1)),
                                                [](const char* arg) { return std::string_view(arg) == "--files-only"; });
    // "--disk-writes-only" measures KV.PUT on disk against SQLite alone.
    const bool disk_only = std::ranges::any_of(std::span(argv + 1, static_cast<std::size_t>(argc - 1)), [](const char* arg) {
        return std::string_view(arg) == "--disk-writes-only";
    });
    if (disk_only) {
        disk_writes(cert, client.io, pin, argc, argv, tiny);
        return 0;
    }
    if (!files_only) {
        BareSide bare(identity, expected, false);
        net::Session to_bare = connect(client.io, bare.server.local_port(), "/bare", pin);
        BareSide hopping(identity, expected, true);
        net::Session to_hopping = connect(client.io, hopping.server.local_port(), "/bare", pin);

        const auto pair = bench::interleave(
            bench::runs(argc, argv), !tiny, [&] { return run_requests(client.io, to_door, request, expected, count); },
            [&] { return run_requests(client.io, to_bare, request, expected, count); });
        std::printf("%zu requests, %zu at a time, one connection each\n", count, k_window);
        bench::report("KV.GET through the door", "req/s", pair, "bare pairs");
        const auto hop = bench::interleave(
            bench::runs(argc, argv), !tiny, [&] { return run_requests(client.io, to_door, request, expected, count); },
            [&] { return run_requests(client.io, to_hopping, request, expected, count); });
        bench::report("KV.GET through the door", "req/s", hop, "bare pairs answered from a pool");

        // The write verbs: KV.PUT of a table row, and SYNC of operations in batches.
        const std::string token = bench::member_session(door_side);
        const auto put_of = [&token](std::size_t i) {
            return "KV.PUT t/notes/" + bench::put_key(i) + " s:" + token + "\n" + std::string(bench::k_put_value);
        };
        const std::string put_reply = ask_once(to_door, put_of(0));
        if (!put_reply.starts_with("200 ")) die("KV.PUT answered " + put_reply);
        // Against what a KV.PUT consists of: the same round trip, the same
        // row appended to a table log on disk and flushed, on a pool of the
        // door's size; a fixed reply that writes nothing is no baseline for
        // a write.
        WritingSide writing(identity, 2);
        net::Session to_writing = connect(client.io, writing.server.local_port(), "/bare", pin);
        if (const auto first = ask_once(to_writing, put_of(0)); !first.starts_with("200 "))
            die("the hand-written KV.PUT answered " + first);
        const auto puts = bench::interleave(
            bench::runs(argc, argv), !tiny, [&] { return bench::run_ok(client.io, to_door, put_of, count, k_window); },
            [&] { return bench::run_ok(client.io, to_writing, put_of, count, k_window); });
        bench::report("KV.PUT through the door", "req/s", puts, "the same row written and flushed by hand");

        // KV.PUT on disk against SQLite, one writer and eight.
        disk_writes(cert, client.io, pin, argc, argv, tiny);
        const std::size_t ops = tiny ? 2'000 : 100'000;
        const auto batches = bench::sync_batches(ops, tiny ? 500 : 10'000);
        const auto bodies = bench::sync_bodies(batches);
        const auto syncs = bench::interleave(
            bench::runs(argc, argv), !tiny, [&] { return bench::sync_through_door(to_door, token, bodies, ops); },
            [&] { return bench::merge_direct(door_side.folder, batches, ops); });
        std::printf("%zu operations in batches of %zu, pushed into a fresh table each run\n", ops, batches.front().size());
        bench::report("SYNC through the door", "ops/s", syncs, "Store::merge_checked");

        // OWNER requests through the door and its relay to the local router.
        bench::owner_through_bench(argc, argv, tiny);
        to_writing.close(0, "");
        to_bare.close(0, "");
        to_hopping.close(0, "");
    }

    // Files in parts, through the door and as bare pairs of the same bytes.
    const std::size_t parts = tiny ? 4 : 256;
    bench::FilesSide files(door_side, parts);
    net::Session to_files = connect(client.io, door_side.door->port(), "/benchfiles", pin);
    (void)ask_once(to_files, "HELLO o:" + base64url_encode(*door_side.key.seal(as_bytes("open"), as_bytes("benchfiles"))) + "\n");
    const std::string part_reply = ask_once(to_files, files.get_line(0));
    if (!part_reply.starts_with("200 ") || part_reply.size() < bench::k_file_part)
        die("GET of a part answered " + part_reply.substr(0, 200));
    BareSide bare_get(identity, part_reply, false);
    net::Session to_bare_get = connect(client.io, bare_get.server.local_port(), "/bare", pin);
    const auto part_ok = [&](const std::string& reply) { return reply.size() == part_reply.size() && reply.starts_with("200 "); };
    const double mib = static_cast<double>(bench::k_file_part) / (1024.0 * 1024.0);
    const auto gets = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] { return mib * bench::run_streams(client.io, to_files, [&](std::size_t i) { return files.get_line(i); }, parts, 4, part_ok); },
        [&] { return mib * bench::run_streams(client.io, to_bare_get, [&](std::size_t i) { return files.get_line(i); }, parts, 4, part_ok); });
    std::printf("%zu parts of 4 MiB\n", parts);
    bench::report("GET parts through the door", "MiB/s", gets, "bare pairs of the same bytes");
    const std::string staged_reply = "202 10 application/json\n{\"have\":4}";
    BareSide bare_put_part(identity, staged_reply, false);
    net::Session to_bare_put_part = connect(client.io, bare_put_part.server.local_port(), "/bare", pin);
    const auto part_taken = [](const std::string& reply) { return reply.starts_with("202 ") || reply.starts_with("200 "); };
    const auto put_parts = bench::interleave(
        bench::runs(argc, argv), !tiny,
        [&] { return mib * bench::run_streams(client.io, to_files, [&](std::size_t i) { return files.put_request(i); }, parts, 1, part_taken); },
        [&] { return mib * bench::run_streams(client.io, to_bare_put_part, [&](std::size_t i) { return files.put_request(i); }, parts, 1, part_taken); });
    bench::report("PUT.PART parts through the door", "MiB/s", put_parts, "bare pairs of the same bytes");
    to_bare_put_part.close(0, "");
    to_bare_get.close(0, "");
    to_files.close(0, "");
    to_door.close(0, "");
    return 0;
}

}  // namespace tarnwick_bench_door

TARNWICK_BENCH_MAIN(door)
