// The door's cost over its transport: KV.GET requests through the real door
// (endpoint, connection, gate, verb, reply) against the same count of bare
// request/reply pairs on the same transport, whose server answers every
// stream with a fixed reply of the same size and does nothing else. Both
// on 127.0.0.1, one connection each, 100 streams at a time (100,000
// requests; --tiny: 2,000), in interleaved runs after a warm-up. The goal:
// the door serves at least half the bare rate.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "bench_util.hpp"
#include "door/endpoint.hpp"
#include "door/visitors.hpp"
#include "net/transport.hpp"
#include "util/encoding.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_window = 100;

struct Loop {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Loop() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_door: %s\n", what.c_str());
    std::exit(1);
}

// A daemon that the door asks nothing of in this run.
struct NoDaemon : door::DaemonLink {
    std::shared_ptr<door::Visitors> registry = std::make_shared<door::Visitors>(door::VisitorsHooks{});
    std::optional<std::string> card_name(std::string_view, std::string_view) override { return std::nullopt; }
    std::string display_name() override { return "bench"; }
    bool on_demand(std::string_view) override { return false; }
    std::string user_did() override { return "did:dht:bench"; }
    std::vector<std::string> owner_dids() override { return {"did:dht:bench"}; }
    std::optional<std::string> home_address() override { return std::nullopt; }
    bool large_away(std::string_view, std::string_view) override { return false; }
    void touched(std::string_view, bool, bool) override {}
    std::shared_ptr<door::Visitors> visitors() override { return registry; }
    Result<void> log_table(std::string_view, const fs::path&, std::string_view) override { return {}; }
    Result<std::shared_ptr<door::Exclusive<store::Store>>> frame_store_at(const fs::path&, bool) override {
        return seam("frame stores in the bench");
    }
    std::shared_ptr<const door::LiveSpace> live_space(std::string_view) override { return nullptr; }
    std::vector<std::string> near_addresses() override { return {}; }
    std::vector<std::string> own_addresses() override { return {}; }
    void door_watched(std::string_view, std::string_view, std::string_view) override {}
    void tell_pages(std::string_view, std::string_view) override {}
    std::optional<ordered_json> public_pointer(std::string_view) override { return std::nullopt; }
    ordered_json public_pointers() override { return ordered_json::object(); }
};

// The door serving one space with one row, its blocking work on a pool.
struct DoorSide {
    fs::path folder = fs::temp_directory_path() / ("bench_door_" + std::to_string(::getpid()));
    Loop loop;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<NoDaemon> daemon = std::make_shared<NoDaemon>();
    std::shared_ptr<door::ServedSpaces> served = std::make_shared<door::ServedSpaces>();
    hail::CapabilityKey key{std::array<std::uint8_t, 32>{7}};
    std::optional<door::Door> door;

    explicit DoorSide(const door::KeptCert& cert) {
        fs::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        if (!rows) die("opening the row store");
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, key);
        auto live = std::make_shared<door::LiveSpace>(
            "benchspace", "door", "did:dht:bench", folder, space::Space{},
            std::make_shared<door::RowStore>(std::move(*rows)), std::move(access), daemon, key);
        auto table = live->shelf(door::Shelf{door::Shelf::Table{"notes"}});
        if (!table || !(*table)->lock()->put("member:did:dht:bench", "a", R"({"n":1})")) die("writing the row");
        served->spaces["benchspace"] = live;
        auto opened = door::Door::open(loop.io, served, 0, {"localhost", "127.0.0.1"}, cert,
                                       [this](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
        if (!opened) die(opened.error().message);
        door = *opened;
        door->serve();
    }
    ~DoorSide() {
        door->close();
        pool.join();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::string proof() const { return base64url_encode(*key.seal(as_bytes("open"), as_bytes("benchspace"))); }
};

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
        accept();
    }
    ~BareSide() {
        server.close();
        if (pool) pool->join();
    }

    void accept() {
        server.next_connection([this](Result<net::Incoming> in) {
            if (!in) return;
            accept();
            in->session_request([this](Result<net::SessionRequest> r) {
                if (r) serve(r->accept());
            });
        });
    }
    void serve(net::Session session) {
        session.accept_stream([this, session](Result<net::Stream> s) {
            if (!s) return;
            serve(session);
            read_request(*s);
        });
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

// One request, its whole reply.
std::string ask_once(net::Session session, const std::string& request) {
    std::promise<std::string> done;
    auto reply = std::make_shared<std::string>();
    std::function<void(net::Stream)> drain = [&](net::Stream s) {
        s.read(1 << 16, [&, s](Result<net::Chunk> c) {
            if (!c) return done.set_value("error: " + c.error().message);
            reply->append(as_text(c->data));
            if (c->fin) return done.set_value(*reply);
            drain(s);
        });
    };
    session.open_stream([&](Result<net::Stream> s) {
        if (!s) return done.set_value("error: " + s.error().message);
        s->write(to_bytes(request), [](Result<void>) {});
        s->finish();
        drain(*s);
    });
    return done.get_future().get();
}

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
    struct State {
        std::size_t started = 0;
        std::size_t done = 0;
        std::promise<void> finished;
    };
    auto state = std::make_shared<State>();
    auto future = state->finished.get_future();
    std::function<void()> start_one;
    std::function<void(net::Stream, std::shared_ptr<std::string>)> drain = [&](net::Stream s,
                                                                               std::shared_ptr<std::string> got) {
        s.read(1 << 16, [&, s, got](Result<net::Chunk> c) {
            if (!c) die(c.error().message);
            got->append(as_text(c->data));
            if (!c->fin) return drain(s, got);
            if (*got != expected) die("unexpected reply: " + *got);
            if (++state->done == count) return state->finished.set_value();
            start_one();
        });
    };
    start_one = [&] {
        if (state->started == count) return;
        ++state->started;
        session.open_stream([&](Result<net::Stream> s) {
            if (!s) die(s.error().message);
            s->write(to_bytes(request), [](Result<void>) {});
            s->finish();
            drain(*s, std::make_shared<std::string>());
        });
    };
    const bench::Timer timer;
    // Started on the client's loop thread, as every later one is.
    boost::asio::post(io, [&] {
        for (std::size_t i = 0; i < k_window; ++i) start_one();
    });
    future.wait();
    return static_cast<double>(count) / timer.seconds();
}

}  // namespace

int main(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::size_t count = tiny ? 2'000 : 100'000;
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
    to_door.close(0, "");
    to_bare.close(0, "");
    to_hopping.close(0, "");
    return 0;
}
