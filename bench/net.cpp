// The WebTransport transport against Debian's ngtcp2 example pair
// (gtlsserver and gtlsclient, the same QUIC library and TLS backend), both on
// 127.0.0.1, in interleaved runs after a warm-up:
//   (a) one large body over one stream (1 GiB; --tiny: 16 MiB);
//   (b) many small request/reply pairs, 100 at a time on one connection
//       (100,000; --tiny: 2,000).
// Each side of ours runs on one thread of its own, as each example is one
// process with one thread. Fetch the baseline with bench/net_baseline.sh;
// without it only our figures are printed. The warm-up runs of the
// baseline check every byte its client received; every run of ours does.

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "bench_util.hpp"
#include "door/cert.hpp"
#include "loop.hpp"
#include "net/transport.hpp"
#include "stream_server.hpp"
#include "util/encoding.hpp"

namespace tarnwick_bench_net {

extern "C" char** environ;

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

using bench::Loop;

// The baseline's server while it runs: a failed run ends it on its way out,
// since leaving through std::exit runs no destructor of main's.
std::atomic<pid_t> g_baseline_server{-1};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_net: %s\n", what.c_str());
    if (const pid_t server = g_baseline_server.exchange(-1); server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    std::exit(1);
}

// Our server: a stream's body is a decimal size; the reply is that many bytes.
struct OurServer {
    Loop loop;
    net::Server server;
    std::shared_ptr<const Bytes> chunk = std::make_shared<Bytes>(256 * 1024, 'z');

    explicit OurServer(const net::TlsIdentity& identity) {
        server = *net::Server::open(loop.io, *net::bind_udp("127.0.0.1", 0), identity);
        bench::accept_streams(server, [this](net::Stream s) { read_size(std::move(s), std::make_shared<std::string>()); });
    }
    ~OurServer() { server.close(); }

    void read_size(net::Stream s, std::shared_ptr<std::string> text) {
        s.read(64, [this, s, text](Result<net::Chunk> c) mutable {
            if (!c) return;
            text->append(as_text(c->data));
            if (!c->fin) return read_size(s, text);
            send(s, std::stoull(*text));
        });
    }
    void send(net::Stream s, std::uint64_t left) {
        if (left == 0) return s.finish();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk->size()));
        s.write(Bytes(chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(n)),
                [this, s, left, n](Result<void> ok) {
                    if (ok) send(s, left - n);
                });
    }
};

// Our client: connects, asks `count` streams of `size` bytes each, `window`
// at a time; gives the seconds from connecting to the last byte.
double our_client(std::uint16_t port, const net::CertHash& pin, std::uint64_t size, std::size_t count,
                  std::size_t window) {
    Loop loop;
    struct State {
        net::Session session;
        std::size_t started = 0;
        std::size_t done = 0;
        std::uint64_t bytes = 0;
        std::promise<void> finished;
    };
    auto state = std::make_shared<State>();
    auto future = state->finished.get_future();
    const bench::Timer timer;
    std::function<void()> start_one;
    std::function<void(net::Stream)> drain;
    drain = [&, state](net::Stream s) {
        s.read(1 << 20, [&, state, s](Result<net::Chunk> c) {
            if (!c) fail(c.error().message);
            state->bytes += c->data.size();
            if (!c->fin) return drain(s);
            if (++state->done == count) return state->finished.set_value();
            start_one();
        });
    };
    start_one = [&, state] {
        if (state->started == count) return;
        ++state->started;
        state->session.open_stream([&, state](Result<net::Stream> s) {
            if (!s) fail(s.error().message);
            s->write(to_bytes(std::to_string(size)), [](Result<void>) {});
            s->finish();
            drain(*s);
        });
    };
    net::connect(loop.io, "https://127.0.0.1:" + std::to_string(port) + "/bench", net::ClientOptions{pin},
                 [&, state](Result<net::Session> s) {
                     if (!s) fail(s.error().message);
                     state->session = *s;
                     for (std::size_t i = 0; i < window; ++i) start_one();
                 });
    future.wait();
    const double seconds = timer.seconds();
    if (state->bytes != size * count)
        fail(std::to_string(state->bytes) + " bytes read, not " + std::to_string(size * count));
    state->session.close(0, "");
    return seconds;
}

// Uploads in parts, for profiling: a server that reads each stream in
// pieces of 4096 bytes as the door does and answers with the count, and a
// client that sends `count` bodies of `size` bytes one after another, each
// waiting for its answer. Gives the milliseconds of each upload.
struct PartServer {
    Loop loop;
    net::Server server;

    explicit PartServer(const net::TlsIdentity& identity) {
        server = *net::Server::open(loop.io, *net::bind_udp("127.0.0.1", 0), identity);
        bench::accept_streams(server, [this](net::Stream s) { take(std::move(s), 0); });
    }
    ~PartServer() { server.close(); }

    void take(net::Stream s, std::uint64_t got) {
        s.read(4096, [this, s, got](Result<net::Chunk> c) mutable {
            while (c) {
                got += c->data.size();
                if (c->fin) {
                    s.write(to_bytes(std::to_string(got)), [](Result<void>) {});
                    return s.finish();
                }
                auto ready = s.read_ready(4096);
                if (!ready) return take(s, got);
                c = std::move(*ready);
            }
        });
    }
};

std::vector<double> part_client(std::uint16_t port, const net::CertHash& pin, std::uint64_t size, std::size_t count) {
    Loop loop;
    std::promise<Result<net::Session>> up;
    net::connect(loop.io, "https://127.0.0.1:" + std::to_string(port) + "/bench", net::ClientOptions{pin},
                 [&up](Result<net::Session> s) { up.set_value(std::move(s)); });
    auto session = up.get_future().get();
    if (!session) fail(session.error().message);
    const Bytes body(size, 'p');
    std::vector<double> each;
    for (std::size_t i = 0; i < count; ++i) {
        std::promise<std::string> answered;
        const bench::Timer timer;
        session->open_stream([&](Result<net::Stream> s) {
            if (!s) fail(s.error().message);
            net::Stream stream = *s;
            stream.write(body, [stream](Result<void> wrote) mutable {
                if (wrote) stream.finish();
            });
            auto text = std::make_shared<std::string>();
            auto drain = std::make_shared<std::function<void()>>();
            *drain = [stream, text, drain, &answered]() mutable {
                stream.read(64, [text, drain, &answered](Result<net::Chunk> c) {
                    if (!c) fail(c.error().message);
                    text->append(as_text(c->data));
                    if (!c->fin) return (*drain)();
                    answered.set_value(*text);
                    *drain = nullptr;  // the cycle through its own capture ends
                });
            };
            (*drain)();
        });
        const std::string count_seen = answered.get_future().get();
        each.push_back(timer.seconds() * 1000);
        if (count_seen != std::to_string(size))
            fail("the server counted " + count_seen + " bytes, not " + std::to_string(size));
    }
    session->close(0, "");
    return each;
}

// ---- the baseline

std::string pem(const char* label, ByteView der) {
    const std::string b64 = base64_encode(der);
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool port_taken(std::uint16_t port) {
    auto fd = net::bind_udp("127.0.0.1", port);
    if (!fd) return true;
    ::close(*fd);
    return false;
}

struct Baseline {
    fs::path root;
    pid_t server = -1;
    std::uint16_t port = 0;

    bool start(const door::KeptCert& cert) {
        root = fs::path(TARNWICK_BINARY_DIR).parent_path() / "ngtcp2-examples/root";
        if (!fs::exists(root / "usr/sbin/gtlsserver") || !fs::exists(root / "usr/bin/gtlsclient")) return false;
        const auto [identity, hash] = *cert.identity();
        std::ofstream(root / "cert.pem") << pem("CERTIFICATE", identity.cert_der);
        std::ofstream(root / "key.pem") << pem("PRIVATE KEY", identity.key_pkcs8.view());
        const int probe = *net::bind_udp("127.0.0.1", 0);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        ::close(probe);
        server = spawn({(root / "usr/sbin/gtlsserver").string(), "-q", "--max-dyn-length=2G", "127.0.0.1",
                        std::to_string(port), (root / "key.pem").string(), (root / "cert.pem").string()});
        if (server < 0) return false;
        g_baseline_server = server;
        for (int i = 0; i < 1000 && !port_taken(port); ++i) usleep(5000);  // until it listens
        return port_taken(port);
    }
    ~Baseline() {
        if (g_baseline_server.exchange(-1) > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }
    // One run of the example client: `count` streams of `size` bytes each.
    // It must end with status 0. Its exit status says nothing of what the
    // streams carried (a stream the server refused ends it with 0 too), so
    // a checked run saves every body and counts the bytes: `count` bodies of
    // exactly `size` bytes, else the run fails. Saving costs the client
    // about as much again as moving the bytes, so timed runs only check
    // the status, after the checked warm-up of the same server and sizes.
    double client(std::uint64_t size, std::size_t count, bool checked = false) const {
        std::vector<std::string> args = {(root / "usr/bin/gtlsclient").string(), "-q", "--exit-on-all-streams-close",
                                         "-n", std::to_string(count), "127.0.0.1", std::to_string(port)};
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(size);
        const fs::path saved = fs::temp_directory_path() / ("bench_net_" + std::to_string(::getpid()));
        if (checked) {
            fs::remove_all(saved);
            fs::create_directories(saved);
            args.push_back("--download=" + saved.string());
            // A URL of its own for each stream, so that each body has its own
            // file (the server takes the size from the path, not the query).
            for (std::size_t i = 0; i < count; ++i) args.push_back(url + "?n=" + std::to_string(i));
        } else {
            args.push_back(url);
        }
        const bench::Timer timer;
        const pid_t pid = spawn(args);
        if (pid < 0) fail("the example client did not start");
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) fail("the example client was lost");
        const double seconds = timer.seconds();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fail("the example client ended with " + (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                                          : "signal " + std::to_string(WTERMSIG(status))));
        }
        if (checked) {
            std::size_t files = 0;
            std::uint64_t bytes = 0;
            bool sizes_right = true;
            for (const auto& entry : fs::directory_iterator(saved)) {
                ++files;
                bytes += entry.file_size();
                sizes_right = sizes_right && entry.file_size() == size;
            }
            fs::remove_all(saved);
            if (files != count || !sizes_right) {
                fail("the example client moved " + std::to_string(bytes) + " bytes in " + std::to_string(files) +
                     " bodies, not " + std::to_string(count) + " of " + std::to_string(size) + " bytes");
            }
        }
        return seconds;
    }
};

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const std::uint64_t big = tiny ? 16ull << 20 : 1ull << 30;
    const std::size_t small_count = tiny ? 2000 : 100000;
    const int runs = tiny ? 1 : 5;
    const door::KeptCert cert = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    const auto [identity, pin] = *cert.identity();
    OurServer ours(identity);
    // Profiling aids: "--ours-only big|small" times one run of ours, nothing
    // else; "--ours-only parts" times 256 uploads of 4 MiB one after another.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) != "--ours-only") continue;
        if (std::string_view(argv[i + 1]) == "parts") {
            PartServer parts(identity);
            std::vector<double> each = part_client(parts.server.local_port(), pin, 4u << 20, 256);
            std::sort(each.begin(), each.end());
            std::printf("ours: 256 uploads of 4 MiB, one after another: %.2f ms each (median), "
                        "%.2f to %.2f (10th to 90th)\n",
                        each[each.size() / 2], each[each.size() / 10], each[each.size() * 9 / 10]);
            return 0;
        }
        if (std::string_view(argv[i + 1]) == "big") {
            std::printf("ours: %.1f MB/s\n",
                        static_cast<double>(big) / 1e6 / our_client(ours.server.local_port(), pin, big, 1, 1));
        } else {
            std::printf("ours: %.1f req/s\n", static_cast<double>(small_count) /
                                                  our_client(ours.server.local_port(), pin, 100, small_count, 100));
        }
        return 0;
    }
    Baseline baseline;
    const bool with_baseline = baseline.start(cert);
    if (!with_baseline) std::printf("baseline not found: run bench/net_baseline.sh for the comparison\n");

    // Warm-up: one run of each.
    our_client(ours.server.local_port(), pin, big / 8, 1, 1);
    our_client(ours.server.local_port(), pin, 100, small_count / 10, 100);
    if (with_baseline) {
        baseline.client(big / 8, 1, true);
        baseline.client(100, small_count / 10, true);
    }
    std::vector<double> ours_big, base_big, ours_small, base_small;
    for (int i = 0; i < runs; ++i) {
        ours_big.push_back(static_cast<double>(big) / 1e6 / our_client(ours.server.local_port(), pin, big, 1, 1));
        if (with_baseline) base_big.push_back(static_cast<double>(big) / 1e6 / baseline.client(big, 1));
        ours_small.push_back(static_cast<double>(small_count) /
                             our_client(ours.server.local_port(), pin, 100, small_count, 100));
        if (with_baseline) base_small.push_back(static_cast<double>(small_count) / baseline.client(100, small_count));
    }
    const std::string big_name = std::string("one stream, ") + (tiny ? "16 MiB" : "1 GiB");
    const std::string small_name = std::to_string(small_count) + " requests, 100 at a time";
    bench::report(big_name.c_str(), "MB/s", {bench::spread_of(ours_big), bench::spread_of(base_big)},
                  "ngtcp2 examples");
    bench::report(small_name.c_str(), "req/s", {bench::spread_of(ours_small), bench::spread_of(base_small)},
                  "ngtcp2 examples");
    return 0;
}

}  // namespace tarnwick_bench_net

TARNWICK_BENCH_MAIN(net)
