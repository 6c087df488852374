// The local web server's cost over bare HTTP: keep-alive requests per
// second on 127.0.0.1 through the real server (listener, guard, router,
// framing headers, handler) over a daemon on a fresh profile, against a
// bare Beast HTTP/1.1 server that answers every request with 200 "ok" and
// does nothing else, on the same runtime. Two routes: `GET /healthz`, and
// `GET /owner/api/events?wait=0` with an owner session's bearer token
// (signed in through POST /owner/api/session, as a browser does).
//
// Both servers run on one daemon runtime of 2 threads; the clients run on
// 2 threads of their own: 8 connections, each sending its requests one
// after another (40,000 per run; --tiny: 320), in interleaved runs after a
// warm-up. Every answer is checked, and a wrong one ends the program. The
// goal: ours serves at least 0.7 of the bare rate on each route.
//
// Then the owner's space routes on the same server. A route that writes
// is set against what it consists of, written by hand behind the same
// HTTP round trip (`WorkServer`: the request read whole, its writes and
// flushes done on a pool of one thread per connection, the same answer):
// `PUT` of a 4 KiB file (each connection writes its own file) against the
// body hashed, written to a hidden file, flushed, renamed over its name,
// the folder flushed and a file row appended to a files table and
// flushed; a folder entry made and dropped against mkdir, the parent
// flushed, rmdir. Their goals were set against /healthz and carry no
// meaning against these; the ratio is printed. The routes that read or
// write nothing stay interleaved with `GET /healthz`, which is their round
// trip: `GET spaces` over 10 spaces (left out while the route answers
// 501) and `GET level` of a folder of 200 files, goals 0.2x and 0.3x; the
// repeated `PUT published/files/doc.txt {"reach":"link"}` (writes nothing
// after the first), 0.3x. Last,
// one `PUT` of the largest body the file route takes (64 MiB) on a fresh
// connection, against writing, flushing and renaming the same bytes into
// the same folder in this process: at least 0.8x of its rate; beside it,
// the rate at which the server reads such a body for a route that does
// nothing with it.
//
// A space's settings: `PUT spaces/{a}/requests {"on":true}` (one row)
// against one row written to a row log and flushed by hand; `PUT
// spaces/{a} {}` (writes no row) against /healthz, goal 0.1x.
//
// A space's tables: `PUT table/{t}` of one row against one row written to a
// table log and flushed by hand; `GET table/{t}` and its CSV over 1,000
// rows against /healthz, goals 0.2x and 0.2x. --tables runs these cases
// alone, as a profile of them wants.
//
// An embedded file: keep-alive `GET /owner/vendor/jsqr.js` (257 KB) through
// the real server against a bare Beast server that answers the same bytes
// from memory, without a copy, on the same runtime (500 requests per
// connection; --tiny: 40). Goal: at least 0.8 of the bare rate.
//
// The named keys: `GET /owner/api/keys` over 200 keys with 2,000 frames'
// uses between them, against what it consists of, in this process on one
// thread per connection: one read of the vault's `keys` map and the view
// built from it (`daemon::keys_view`), written out as the route writes it.
// Goal: at most 1.3x its time. --keys runs this case alone.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <future>
#include <mutex>
#include <limits>
#include <thread>

#include "bench_util.hpp"
#include "daemon/asio.hpp"
#include "daemon/daemon.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/owner.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/shared_flush.hpp"
#include "model/named_keys.hpp"
#include "model/space.hpp"
#include "store/store.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"
#include "assets/assets.hpp"
#include "util/random.hpp"
#include "vault/paths.hpp"
#include "vault/vault.hpp"
#include "web/server.hpp"
#include "web/site.hpp"

namespace tarnwick_bench_web {

using namespace tarnwick;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using tarnwick::bench::die;

namespace {

constexpr unsigned k_server_threads = 2;
constexpr unsigned k_client_threads = 2;
constexpr std::size_t k_connections = 8;
constexpr double k_goal = 0.7;

// A listening socket on 127.0.0.1 at a port of the kernel's choosing.
std::pair<int, std::uint16_t> listening_socket() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    return {acceptor.release(), port};
}

// The bare side: 200 "ok" to every request, keep-alive as asked.
class BareServer {
public:
    explicit BareServer(asio::io_context& io)
        : io_(io), acceptor_(asio::make_strand(io), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(acceptor_.get_executor(), accept_loop(this), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Closes the listener and waits until its loop has ended.
    void stop() {
        std::promise<void> closed;
        asio::post(acceptor_.get_executor(), [this, &closed] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
        ended_.get_future().wait();
    }

private:
    static awaitable<void> accept_loop(BareServer* self) {
        while (true) {
            tcp::socket socket(asio::make_strand(self->io_));
            boost::system::error_code ec;
            co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            asio::co_spawn(stream->get_executor(), serve(stream), asio::detached);
        }
        self->ended_.set_value();
    }

    static awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (true) {
            http::request<http::string_body> request;
            co_await http::async_read(*stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            http::response<http::string_body> answer{http::status::ok, request.version()};
            answer.set(http::field::content_type, "text/plain; charset=utf-8");
            answer.body() = "ok";
            answer.keep_alive(request.keep_alive());
            answer.prepare_payload();
            co_await http::async_write(*stream, answer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !answer.keep_alive()) break;
        }
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::promise<void> ended_;
};

// A write route by hand: each request read whole, handed to a pool of one
// thread per connection (as the server hands its blocking work over), its
// store writes and flushes done there by `work`, and answered with the
// status and body `work` gives. The baseline of a route that writes: what
// the route consists of, without its router, checks and lookups.
struct Answer {
    unsigned status = 200;
    std::string body;
};
using Work = std::function<Answer(const http::request<http::string_body>&)>;

class WorkServer {
public:
    WorkServer(asio::io_context& io, Work work)
        : io_(io), pool_(k_connections), work_(std::move(work)),
          acceptor_(asio::make_strand(io), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(acceptor_.get_executor(), accept_loop(this), asio::detached);
    }
    ~WorkServer() { pool_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void stop() {
        std::promise<void> closed;
        asio::post(acceptor_.get_executor(), [this, &closed] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
        ended_.get_future().wait();
    }

private:
    static awaitable<void> accept_loop(WorkServer* self) {
        while (true) {
            tcp::socket socket(asio::make_strand(self->io_));
            boost::system::error_code ec;
            co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            asio::co_spawn(stream->get_executor(), serve(self, stream), asio::detached);
        }
        self->ended_.set_value();
    }

    static awaitable<void> serve(WorkServer* self, std::shared_ptr<beast::tcp_stream> stream) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (true) {
            http::request<http::string_body> request;
            co_await http::async_read(*stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            const Answer done = co_await asio::co_spawn(
                self->pool_, [self, &request]() -> awaitable<Answer> { co_return self->work_(request); },
                asio::use_awaitable);
            http::response<http::string_body> answer{static_cast<http::status>(done.status), request.version()};
            if (!done.body.empty()) answer.set(http::field::content_type, "application/json");
            answer.body() = done.body;
            answer.keep_alive(request.keep_alive());
            answer.prepare_payload();
            co_await http::async_write(*stream, answer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !answer.keep_alive()) break;
        }
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    asio::io_context& io_;
    asio::thread_pool pool_;
    Work work_;
    tcp::acceptor acceptor_;
    std::promise<void> ended_;
};

// A store of its own for a baseline's rows, on disk, its writes flushed as
// the program's are: under the store's guard with the flush left owed, the
// flush waited for with the guard let go, so that writers that come
// together share one.
class HandRows {
public:
    explicit HandRows(const fs::path& log) {
        fs::create_directories(log.parent_path());
        auto opened = store::Store::open(log, "bench");
        if (!opened) die("opening " + log.string());
        rows_.emplace(std::move(*opened));
    }
    void put(std::string_view writer, std::string_view key, std::string_view value) {
        auto written = door::write_flushed_apart(*rows_, [&](store::Store& s) {
            return s.put_signed_as(writer, key, value, nullptr, std::nullopt, store::Flush::later);
        });
        if (!written) die("a baseline's row: " + written.error().text());
    }

private:
    std::optional<door::Exclusive<store::Store>> rows_;
};

// Flushes a folder: what makes an entry made or removed in it durable.
void flush_folder(const fs::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("opening " + folder.string());
    if (::fsync(dir) != 0) die("flushing " + folder.string());
    ::close(dir);
}

// The last part of a request's target.
std::string last_part(const http::request<http::string_body>& request) {
    const std::string_view target = request.target();
    return std::string(target.substr(target.rfind('/') + 1));
}

// Where the baselines written by hand serve from and write to.
struct Hand {
    asio::io_context* io = nullptr;
    fs::path folder;
};
Hand g_hand;

// One route as the clients send it: the request's bytes (connection i
// sends `wires[i % size]`) and a check of each answer's body.
struct Route {
    std::vector<std::string> wires;
    bool (*body_fits)(const std::string&);
    // The status every answer has, and how many answers each wire asks
    // for (several requests sent in one write).
    unsigned status = 200;
    std::size_t answers = 1;
};

std::string request_text(const std::string& target, std::uint16_t port, const std::string& token,
                         const std::string& method = "GET", const std::string& body = {}) {
    std::string wire = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) wire += "Authorization: Bearer " + token + "\r\n";
    if (method != "GET") wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return wire + "\r\n" + body;
}

// The first failure of a run, from any client thread.
struct Failure {
    std::mutex mutex;
    std::string what;
    void set(std::string text) {
        std::lock_guard lock(mutex);
        if (what.empty()) what = std::move(text);
    }
};

awaitable<void> one_client(tcp::endpoint to, const std::string& wire, const Route& route, std::size_t count,
                           Failure& failure) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await stream.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        failure.set("connecting: " + ec.message());
        co_return;
    }
    stream.socket().set_option(tcp::no_delay(true), ec);
    // Room for 64 KiB, as a browser reads: Beast reads no more at a time
    // than the buffer holds (512 bytes when empty), which made a large
    // answer cost the client a hundred reads.
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    for (std::size_t i = 0; i < count; ++i) {
        co_await asio::async_write(stream.socket(), asio::buffer(wire),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            failure.set("sending: " + ec.message());
            co_return;
        }
        for (std::size_t a = 0; a < route.answers; ++a) {
            http::response<http::string_body> answer;
            co_await http::async_read(stream, buffer, answer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                failure.set("reading: " + ec.message());
                co_return;
            }
            if (answer.result_int() != route.status || !answer.keep_alive() || !route.body_fits(answer.body())) {
                failure.set("answered " + std::to_string(answer.result_int()) + ": " + answer.body());
                co_return;
            }
        }
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Requests per second: `per_connection` requests on each of the
// connections, the clock running from the first connect to the last answer.
double run_requests(std::uint16_t port, const Route& route, std::size_t per_connection) {
    asio::io_context io(static_cast<int>(k_client_threads));
    Failure failure;
    const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    const bench::Timer timer;
    for (std::size_t i = 0; i < k_connections; ++i)
        asio::co_spawn(asio::make_strand(io), one_client(to, route.wires[i % route.wires.size()], route, per_connection, failure),
                       asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < k_client_threads; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    const double seconds = timer.seconds();
    if (!failure.what.empty()) die(failure.what);
    return static_cast<double>(per_connection * k_connections) / seconds;
}

// A write route against the same writes done by hand behind the same
// round trip (`WorkServer`), interleaved; prints both and the ratio.
void against_hand(const char* name, std::uint16_t port, const Route& route, std::size_t per_connection,
                  const Work& work, const char* base_name, int runs, bool tiny) {
    WorkServer hand(*g_hand.io, work);
    const auto pair = bench::interleave(
        runs, !tiny, [&] { return run_requests(port, route, per_connection); },
        [&] { return run_requests(hand.port(), route, per_connection); });
    bench::report(name, "req/s", pair, base_name);
    const double ratio = pair.base.median > 0 ? pair.ours.median / pair.base.median : 0.0;
    std::printf("%s: %.3fx of %s\n", name, ratio, base_name);
    hand.stop();
}

// Signs in through the server with a fresh owner code, as the owner's page
// does after the control socket has handed it one; gives the bearer token.
std::string sign_in(daemon::Daemon& d, std::uint16_t port) {
    const std::string code = daemon::mint_bootstrap_for(d, daemon::Principal{});
    if (code.empty()) die("no owner code was minted");
    const std::string body = json{{"code", code}}.dump();
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    http::request<http::string_body> ask{http::verb::post, "/owner/api/session", 11};
    ask.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    ask.set(http::field::content_type, "application/json");
    ask.body() = body;
    ask.prepare_payload();
    http::write(stream, ask);
    beast::flat_buffer buffer;
    http::response<http::string_body> answer;
    http::read(stream, buffer, answer);
    if (answer.result_int() != 200) die("signing in answered " + std::to_string(answer.result_int()));
    const json parsed = json::parse(answer.body(), nullptr, false);
    if (!parsed.is_object() || !parsed.contains("token") || !parsed["token"].is_string())
        die("signing in gave no token: " + answer.body());
    return parsed["token"].get<std::string>();
}

// The embedded file: one file of the room, answered from the program's own
// bytes by ours and by the bare server alike.
class BareFileServer {
public:
    BareFileServer(asio::io_context& io, std::string_view bytes)
        : io_(io), bytes_(bytes), acceptor_(asio::make_strand(io), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(acceptor_.get_executor(), accept_loop(this), asio::detached);
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    void stop() {
        std::promise<void> closed;
        asio::post(acceptor_.get_executor(), [this, &closed] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
        ended_.get_future().wait();
    }

private:
    static awaitable<void> accept_loop(BareFileServer* self) {
        while (true) {
            tcp::socket socket(asio::make_strand(self->io_));
            boost::system::error_code ec;
            co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            asio::co_spawn(stream->get_executor(), serve(stream, self->bytes_), asio::detached);
        }
        self->ended_.set_value();
    }

    static awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream, std::string_view bytes) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (true) {
            http::request<http::string_body> request;
            co_await http::async_read(*stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            http::response<http::span_body<const char>> answer{http::status::ok, request.version()};
            answer.set(http::field::content_type, "text/javascript; charset=utf-8");
            answer.body() = boost::span<const char>(bytes.data(), bytes.size());
            answer.keep_alive(request.keep_alive());
            answer.prepare_payload();
            co_await http::async_write(*stream, answer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !answer.keep_alive()) break;
        }
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    asio::io_context& io_;
    std::string_view bytes_;
    tcp::acceptor acceptor_;
    std::promise<void> ended_;
};

std::string_view g_room_file;
bool is_room_file(const std::string& body) { return body == g_room_file; }

constexpr double k_file_goal = 0.8;

// Ours and the bare file server, interleaved; prints the figures and the goal.
void bench_room_file(daemon::Runtime& runtime, std::uint16_t port, int runs, bool tiny) {
    const std::string_view name = "vendor/jsqr.js";
    for (const auto& file : assets::room())
        if (file.name == name) g_room_file = file.bytes;
    if (g_room_file.empty()) die("the room holds no vendor/jsqr.js");
    BareFileServer bare(daemon::io_of(runtime), g_room_file);
    const std::size_t per_connection = tiny ? 40 : 500;
    const Route ours{{request_text("/owner/vendor/jsqr.js", port, "")}, is_room_file};
    const Route base{{request_text("/owner/vendor/jsqr.js", bare.port(), "")}, is_room_file};
    std::printf("%zu connections, %zu requests each for a file of %zu bytes\n", k_connections, per_connection,
                g_room_file.size());
    const auto file = bench::interleave(
        runs, !tiny, [&] { return run_requests(port, ours, per_connection); },
        [&] { return run_requests(bare.port(), base, per_connection); });
    bench::report("GET /owner/vendor/jsqr.js", "req/s", file, "bare Beast, same bytes");
    const double ratio = file.base.median > 0 ? file.ours.median / file.base.median : 0.0;
    std::printf("GET /owner/vendor/jsqr.js: %.2fx of bare, goal %.1fx %s\n", ratio, k_file_goal,
                ratio >= k_file_goal ? "met" : "missed");
    bare.stop();
}

bool is_ok(const std::string& body) { return body == "ok"; }
bool is_poll(const std::string& body) { return body.starts_with("{\"changed\":"); }
bool is_list(const std::string& body) { return body.starts_with("[{") && body.ends_with("}]"); }
bool is_kept(const std::string& body) { return body.starts_with("{\"bytes\":4096,"); }
bool is_empty(const std::string& body) { return body.empty(); }
bool is_space_view(const std::string& body) { return body.starts_with("{") && body.find("\"address\"") != std::string::npos; }

// ---- Publishing and entries ----

// A JSON request's bytes with its content type.
std::string json_request(const std::string& method, const std::string& target, std::uint16_t port,
                         const std::string& token, const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::pair<int, std::string> ask_once(std::uint16_t port, const std::string& wire);
std::vector<std::pair<int, std::string>> ask_all(std::uint16_t port, const std::string& wire, std::size_t answers);

// The repeated `PUT published/files/doc.txt {"reach":"link"}`, which writes
// nothing after the first, and a folder entry made and dropped (both
// requests in one write, each connection its own folder), against
// /healthz in the same run; goals 0.3x and 0.05x (a pair per request).
void bench_publish_and_entries(std::uint16_t port, const std::string& token, const std::string& address,
                               const Route& health, std::size_t health_count, int runs, bool tiny) {
    const std::string at = "/owner/api/spaces/" + address;
    const Route publish{{json_request("PUT", at + "/published/files/doc.txt", port, token, R"({"reach":"link"})")},
                        is_empty, 204, 1};
    Route entries{{}, is_space_view, 200, 2};
    for (std::size_t i = 0; i < k_connections; ++i) {
        const std::string name = "made" + std::to_string(i);
        entries.wires.push_back(
            json_request("POST", at + "/entries", port, token, R"({"kind":"folder","name":")" + name + R"("})") +
            json_request("DELETE", at + "/entries/" + name, port, token, ""));
    }
    // The folder made and dropped by hand: made and its parent flushed, then
    // removed, as the route does; answered with the route's own view. Both
    // answers are read, so the folder is gone before the runs make it again.
    const auto tried = ask_all(port, entries.wires.front(), entries.answers);
    for (const auto& [status, body] : tried)
        if (status != 200 || !is_space_view(body))
            die("POST and DELETE .../entries answered " + std::to_string(status) + ": " + body);
    const std::string view = tried.front().second;
    const fs::path parent = g_hand.folder / "entries";
    fs::create_directories(parent);
    const Work entries_by_hand = [parent, view](const http::request<http::string_body>& request) {
        if (request.method() == http::verb::post) {
            const fs::path made = parent / json::parse(request.body())["name"].get<std::string>();
            if (::mkdir(made.c_str(), 0777) != 0) die("making " + made.string());
            flush_folder(parent);
        } else {
            const fs::path made = parent / last_part(request);
            if (::rmdir(made.c_str()) != 0) die("removing " + made.string());
        }
        return Answer{200, view};
    };
    against_hand("POST and DELETE .../entries (a folder)", port, entries, tiny ? 10u : 200u, entries_by_hand,
                 "a folder made, flushed and removed by hand", runs, tiny);

    // Writes nothing after the first: its baseline stays the round trip alone.
    struct Workload {
        const char* name;
        const Route& route;
        std::size_t per_connection;
        double goal;
    };
    const Workload workloads[] = {
        {"PUT .../published/files/doc.txt (unchanged)", publish, std::size_t{tiny ? 10u : 1'000u}, 0.3},
    };
    for (const auto& one : workloads) {
        const auto pair = bench::interleave(
            runs, !tiny, [&] { return run_requests(port, one.route, one.per_connection); },
            [&] { return run_requests(port, health, health_count); });
        bench::report(one.name, "req/s", pair, "our /healthz");
        const double ratio = pair.base.median > 0 ? pair.ours.median / pair.base.median : 0.0;
        std::printf("%s: %.3fx of /healthz, goal %.2fx %s\n", one.name, ratio, one.goal,
                    ratio >= one.goal ? "met" : "missed");
    }
}

// The answer to one request on a connection of its own: status and body.
std::pair<int, std::string> ask_once(std::uint16_t port, const std::string& wire) {
    return ask_all(port, wire, 1).front();
}

// The answers to the requests of one wire, sent in one write on a
// connection of their own, each read before the connection closes.
std::vector<std::pair<int, std::string>> ask_all(std::uint16_t port, const std::string& wire, std::size_t answers) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(stream.socket(), asio::buffer(wire));
    beast::flat_buffer buffer;
    std::vector<std::pair<int, std::string>> out;
    for (std::size_t i = 0; i < answers; ++i) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        http::read(stream, buffer, parser);
        out.emplace_back(parser.get().result_int(), parser.get().body());
    }
    return out;
}

// An own space of that index under spaces/<name>, as the person's device
// keeps one; its address.
std::string own_space(daemon::Daemon& d, const std::string& name, std::uint64_t index) {
    const fs::path folder = d.dir() / "spaces" / name;
    if (!space::Space::make(index, name).save(folder)) die("saving the record of " + name);
    if (!d.vault().seed()) die("the vault holds no seed");
    const auto key = d.vault().seed()->frame_key(index);
    if (!d.vault().put("space_key/" + std::to_string(index), key.secret().view())) die("keeping the key of " + name);
    return key.address();
}

// Seconds to write the bytes to a hidden file in the folder, flush it and
// rename it over `name`, as a placement does, then flush the folder.
double write_flush_rename(const fs::path& folder, const std::string& name, const std::string& bytes) {
    const bench::Timer timer;
    const fs::path part = folder / ("." + name + ".part");
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("opening " + part.string());
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) die("writing " + part.string());
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) die("flushing " + part.string());
    ::close(fd);
    fs::rename(part, folder / name);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return timer.seconds();
}

// A profile under a temporary root, its vault opened with a random key.
std::shared_ptr<daemon::Daemon> fresh_daemon(const fs::path& root) {
    const fs::path profile = root / "accounts" / "bench";
    if (!vault::make_profile_folder(profile)) die("making the profile folder");
    std::array<std::uint8_t, 32> bytes{};
    random_fill(bytes);
    const vault::VaultKey key{std::span<const std::uint8_t, 32>(bytes)};
    auto opened = vault::Vault::open_with_key(profile, key);
    if (!opened) die("opening the vault: " + opened.error().message);
    auto d = daemon::Daemon::make_with_vault(profile, daemon::ListenAddress{"127.0.0.1", 0}, {}, std::move(*opened));
    if (!d) die("making the daemon: " + d.error().message);
    return *d;
}

}  // namespace

// ---- A space's settings and switches ----
// `PUT spaces/{a} {}` (checks, writes no row, re-applies the settings and
// answers the view) and `PUT spaces/{a}/requests {"on":true}` (a manager's
// check and one row written), each against /healthz in the same run.

std::string json_request_text(const std::string& target, std::uint16_t port, const std::string& token,
                              const std::string& method, const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
bool is_no_body(const std::string& body) { return body.empty(); }

void bench_space_settings(daemon::Daemon& d, std::uint16_t port, const std::string& token, const Route& health,
                          int runs, bool tiny, std::size_t per_connection) {
    // Made through the owner API, as the person makes one, so that the
    // person is its owner in its rows.
    (void)d;
    const auto [made, view] =
        ask_once(port, json_request_text("/owner/api/spaces", port, token, "POST", R"({"name":"settings bench"})"));
    if (made != 200) die("making the settings space answered " + std::to_string(made) + ": " + view);
    const std::string at = "/owner/api/spaces/" + json::parse(view)["address"].get<std::string>();
    struct Settled {
        const char* name;
        Route route;
        int status;
        double goal;
    };
    // One row written to a space's row log and flushed, by hand.
    const auto rows = std::make_shared<HandRows>(g_hand.folder / "settings" / "_meta" / "space.jsonl");
    const Work switch_by_hand = [rows](const http::request<http::string_body>& request) {
        rows->put("owner:bench", "settings/requests", request.body());
        return Answer{204, {}};
    };
    const Route requests_on{{json_request_text(at + "/requests", port, token, "PUT", R"({"on":true})")}, is_no_body, 204};
    if (const auto [status, body] = ask_once(port, requests_on.wires.front()); status != 204)
        die("PUT .../requests answered " + std::to_string(status) + ": " + body);
    against_hand("PUT .../requests {\"on\":true}", port, requests_on, tiny ? 10u : per_connection / 10, switch_by_hand,
                 "one row written and flushed by hand", runs, tiny);
    // Writes no row: its baseline stays the round trip alone.
    const std::vector<Settled> settled = {
        {"PUT /owner/api/spaces/{a} {}", Route{{json_request_text(at, port, token, "PUT", "{}")}, is_space_view}, 200,
         0.1},
    };
    const std::size_t count = tiny ? 10u : per_connection / 10;
    for (const auto& one : settled) {
        const auto [status, body] = ask_once(port, one.route.wires.front());
        if (status != one.status || !one.route.body_fits(body))
            die(std::string(one.name) + " answered " + std::to_string(status) + ": " + body);
        const auto pair = bench::interleave(
            runs, !tiny, [&] { return run_requests(port, one.route, count); },
            [&] { return run_requests(port, health, per_connection); });
        bench::report(one.name, "req/s", pair, "our /healthz");
        const double ratio = pair.base.median > 0 ? pair.ours.median / pair.base.median : 0.0;
        std::printf("%s: %.3fx of /healthz, goal %.2fx %s\n", one.name, ratio, one.goal,
                    ratio >= one.goal ? "met" : "missed");
    }
}

// ---- A space's tables ----
// `PUT table/{t}` of one row (each connection its own row, in a table of
// its own), and `GET table/{t}` and its CSV over 1,000 rows, each against
// /healthz in the same run; goals 0.1x, 0.2x and 0.2x.

bool is_rows(const std::string& body) { return body.starts_with("{\"rows\":[{") && body.ends_with("}]}"); }
bool is_csv(const std::string& body) { return body.starts_with("id,") && body.ends_with("\r\n"); }

void bench_tables(daemon::Daemon& d, std::uint16_t port, const std::string& token, const std::string& address,
                  const Route& health, int runs, bool tiny, std::size_t per_connection) {
    for (int i = 0; i < 1000; ++i) {
        const std::string row = R"({"n":)" + std::to_string(i) + R"(,"title":"row )" + std::to_string(i) + "\"}";
        if (auto written = daemon::write_row_as(d, address, "t/bench/r" + std::to_string(i), row, std::nullopt); !written)
            die("filling the bench table: " + written.error().message);
    }
    const std::string at = "/owner/api/spaces/" + address + "/table/";
    Route put{{}, is_no_body, 204};
    for (std::size_t i = 0; i < k_connections; ++i)
        put.wires.push_back(json_request_text(at + "written", port, token, "PUT",
                                              R"({"id":"c)" + std::to_string(i) + R"(","cells":{"n":1}})"));
    struct Tabled {
        const char* name;
        Route route;
        std::size_t count;
        double goal;
    };
    // One row written to a table's log and flushed, by hand.
    const auto table = std::make_shared<HandRows>(g_hand.folder / "tables" / "written.table.jsonl");
    const Work row_by_hand = [table](const http::request<http::string_body>& request) {
        const json body = json::parse(request.body());
        table->put("owner:bench", body["id"].get<std::string>(), body["cells"].dump());
        return Answer{204, {}};
    };
    if (const auto [status, body] = ask_once(port, put.wires.front()); status != 204)
        die("PUT .../table/{t} answered " + std::to_string(status) + ": " + body);
    against_hand("PUT .../table/{t} (one row)", port, put, tiny ? 10u : 200u, row_by_hand,
                 "one row written and flushed by hand", runs, tiny);
    const std::size_t reads = tiny ? 10u : 100u;
    const std::vector<Tabled> tabled = {
        {"GET .../table/{t} (1,000 rows)", Route{{request_text(at + "bench", port, token)}, is_rows}, reads, 0.2},
        {"GET .../table/{t}/csv (1,000 rows)", Route{{request_text(at + "bench/csv", port, token)}, is_csv}, reads, 0.2},
    };
    for (const auto& one : tabled) {
        const auto [status, body] = ask_once(port, one.route.wires.front());
        if (status != static_cast<int>(one.route.status) || !one.route.body_fits(body))
            die(std::string(one.name) + " answered " + std::to_string(status) + ": " + body.substr(0, 200));
        const auto pair = bench::interleave(
            runs, !tiny, [&] { return run_requests(port, one.route, one.count); },
            [&] { return run_requests(port, health, per_connection); });
        bench::report(one.name, "req/s", pair, "our /healthz");
        const double ratio = pair.base.median > 0 ? pair.ours.median / pair.base.median : 0.0;
        std::printf("%s: %.3fx of /healthz, goal %.2fx %s\n", one.name, ratio, one.goal,
                    ratio >= one.goal ? "met" : "missed");
    }
}

// ---- Named keys ----

bool is_keys(const std::string& body) { return body.starts_with("{\"keys\":[{") && body.ends_with("}]}"); }

// Calls per second of the view by hand: `per_thread` on each of one thread
// per connection, as the route's requests come.
double keys_by_hand(daemon::Daemon& d, std::size_t per_thread) {
    std::atomic<bool> failed{false};
    const bench::Timer timer;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < k_connections; ++i)
        threads.emplace_back([&] {
            for (std::size_t n = 0; n < per_thread; ++n) {
                auto view = daemon::keys_view(d);
                if (!view || !is_keys(to_compact(*view))) failed = true;
            }
        });
    for (auto& thread : threads) thread.join();
    const double seconds = timer.seconds();
    if (failed) die("the keys view by hand failed");
    return static_cast<double>(per_thread * k_connections) / seconds;
}

void bench_keys(daemon::Daemon& d, std::uint16_t port, const std::string& token,
                const std::vector<std::string>& spaces, int runs, bool tiny) {
    keys::KeyMap map;
    for (int k = 0; k < 200; ++k) {
        keys::KeyRow row;
        row.description = "the key of service " + std::to_string(k);
        row.value = "secret-" + std::to_string(k);
        row.created = row.updated = 1'700'000'000;
        for (int u = 0; u < 10; ++u) {
            keys::Use use{"reads the service", 1'700'000'000, std::nullopt};
            if (u % 3 != 0) use.granted = u % 3 == 1;
            row.uses[spaces[static_cast<std::size_t>(u) % spaces.size()] + "/frame_" + std::to_string(k) + "_" +
                     std::to_string(u)] = use;
        }
        map["key_" + std::to_string(k)] = std::move(row);
    }
    {
        std::lock_guard lock(d.vault_lock());
        if (auto put = d.vault().put("keys", as_bytes(keys::write_map(map))); !put)
            die("storing the bench keys: " + put.error().message);
    }
    const Route route{{request_text("/owner/api/keys", port, token)}, is_keys};
    const auto [status, body] = ask_once(port, route.wires.front());
    if (status != 200 || !is_keys(body) || body.find("secret-") != std::string::npos)
        die("GET /owner/api/keys answered " + std::to_string(status) + ": " + body.substr(0, 200));
    const std::size_t count = tiny ? 2u : 40u;
    const auto pair = bench::interleave(
        runs, !tiny, [&] { return run_requests(port, route, count); }, [&] { return keys_by_hand(d, count); });
    const char* name = "GET /owner/api/keys (200 keys, 2,000 uses)";
    bench::report(name, "req/s", pair, "the keys read and their view built here");
    const double times = pair.ours.median > 0 ? pair.base.median / pair.ours.median : 0.0;
    std::printf("%s: %.2fx the time of its view built here, goal at most 1.3x %s\n", name, times,
                times > 0 && times <= 1.3 ? "met" : "missed");
}

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const std::size_t per_connection = tiny ? 40 : 5'000;
    bool tables_only = false;
    bool keys_only = false;
    for (int i = 1; i < argc; ++i) tables_only = tables_only || std::string_view(argv[i]) == "--tables";
    for (int i = 1; i < argc; ++i) keys_only = keys_only || std::string_view(argv[i]) == "--keys";
    const fs::path root = fs::temp_directory_path() / ("tarnwick-bench-web-" + std::to_string(::getpid()));

    // Blocking work (listings, placements) goes to a pool as the program's
    // does, one thread per client connection.
    daemon::Runtime runtime(k_server_threads, static_cast<unsigned>(k_connections));
    {
        auto d = fresh_daemon(root);
        auto site = web::full_router(d, web::runtime_after(runtime), web::runtime_blocking(runtime));
        const auto [fd, port] = listening_socket();
        auto started = web::start_server(runtime, site, fd, web::Listener::loopback);
        if (!started) die("starting the web server: " + started.error().message);
        const std::shared_ptr<web::WebServer> ours = *started;
        BareServer bare(daemon::io_of(runtime));
        g_hand = Hand{&daemon::io_of(runtime), root / "by-hand"};

        const std::string token = sign_in(*d, port);
        const Route health_ours{{request_text("/healthz", port, "")}, is_ok};
        const Route health_bare{{request_text("/healthz", bare.port(), "")}, is_ok};
        const Route events_ours{{request_text("/owner/api/events?wait=0", port, token)}, is_poll};
        const Route events_bare{{request_text("/owner/api/events?wait=0", bare.port(), token)}, is_ok};

        std::printf("%zu connections, %zu requests each, one after another; server %u threads, clients %u\n",
                    k_connections, per_connection, k_server_threads, k_client_threads);
        if (!tables_only && !keys_only) {
            const auto health = bench::interleave(
                runs, !tiny, [&] { return run_requests(port, health_ours, per_connection); },
                [&] { return run_requests(bare.port(), health_bare, per_connection); });
            bench::report("GET /healthz", "req/s", health, "bare Beast");
            const auto events = bench::interleave(
                runs, !tiny, [&] { return run_requests(port, events_ours, per_connection); },
                [&] { return run_requests(bare.port(), events_bare, per_connection); });
            bench::report("GET /owner/api/events?wait=0", "req/s", events, "bare Beast");
            for (const auto& [name, pair] : {std::pair{"GET /healthz", health}, std::pair{"GET /owner/api/events", events}}) {
                const double ratio = pair.base.median > 0 ? pair.ours.median / pair.base.median : 0.0;
                std::printf("%s: %.2fx of bare, goal %.1fx %s\n", name, ratio, k_goal, ratio >= k_goal ? "met" : "missed");
            }
        }

        // The owner's space routes against /healthz on the same server.
        std::vector<std::string> addresses;
        for (std::uint64_t i = 1; i <= 10; ++i) addresses.push_back(own_space(*d, "space " + std::to_string(i), i));
        // Live, as the running program keeps the person's own spaces: their
        // rows are read from the live store, not opened from disk each time.
        for (std::uint64_t i = 1; i <= 10; ++i) {
            const std::string name = "space " + std::to_string(i);
            auto cap = daemon::capability_of(*d, i);
            if (!cap) die("the key of " + name + ": " + cap.error().message);
            const space::Space record = space::Space::make(i, name);
            auto raised = daemon::raise(*d, addresses[i - 1], d->dir() / "spaces" / name, record, std::move(*cap),
                                        record.tier, daemon::Mine::yes);
            if (!raised) die("raising " + name + ": " + raised.error().message);
        }
        const std::string& files_at = addresses.front();
        if (!tables_only && !keys_only) {
            const fs::path files_folder = d->dir() / "spaces" / "space 1";
            fs::create_directories(files_folder / "many");
            for (int i = 0; i < 200; ++i)
                std::ofstream(files_folder / "many" / ("file " + std::to_string(i) + ".txt")) << std::string(100, 'f');
            const std::string owner_api = "/owner/api/spaces/";
            Route put_ours{{}, is_kept};
            for (std::size_t i = 0; i < k_connections; ++i)
                put_ours.wires.push_back(request_text(owner_api + files_at + "/files/put/c" + std::to_string(i) + ".bin",
                                                      port, token, "PUT", std::string(4096, 'p')));
            struct Owned {
                const char* name;
                Route route;
                std::size_t per_connection;
                double goal;
            };
            const std::size_t fewer = tiny ? 10u : 500u;
            const std::vector<Owned> owned = {
                {"GET /owner/api/spaces (10)", Route{{request_text("/owner/api/spaces", port, token)}, is_list},
                 per_connection, 0.2},
                {"GET .../level/many (200 files)",
                 Route{{request_text(owner_api + files_at + "/level/many", port, token)}, is_list}, fewer, 0.3},
            };
            for (const auto& one : owned) {
                const auto [status, body] = ask_once(port, one.route.wires.front());
                if (status == 501) {
                    std::printf("%s: not served in this build (%s); left out\n", one.name, body.c_str());
                    continue;
                }
                if (status != 200 || !one.route.body_fits(body)) die(std::string(one.name) + " answered " + std::to_string(status) + ": " + body);
                const auto pair = bench::interleave(
                    runs, !tiny, [&] { return run_requests(port, one.route, one.per_connection); },
                    [&] { return run_requests(port, health_ours, per_connection); });
                bench::report(one.name, "req/s", pair, "our /healthz");
                const double ratio = pair.base.median > 0 ? pair.ours.median / pair.base.median : 0.0;
                std::printf("%s: %.3fx of /healthz, goal %.2fx %s\n", one.name, ratio, one.goal,
                            ratio >= one.goal ? "met" : "missed");
            }

            // The placement by hand: the body hashed, written to a hidden file,
            // flushed and renamed over its name, the folder flushed, and its
            // file row appended to a files table and flushed.
            const fs::path placed = g_hand.folder / "files";
            fs::create_directories(placed);
            const auto files_rows = std::make_shared<HandRows>(g_hand.folder / "_meta" / "tables" / "_files.table.jsonl");
            const Work put_by_hand = [placed, files_rows](const http::request<http::string_body>& request) {
                const std::string name = last_part(request);
                const std::string& body = request.body();
                store::sync::FileOp row;
                row.h = blake3_hex(as_bytes(body));
                row.n = body.size();
                (void)write_flush_rename(placed, name, body);
                files_rows->put("owner:bench", "put/" + name, row.to_text());
                return Answer{200, "{\"bytes\":" + std::to_string(body.size()) + ",\"path\":\"put/" + name + "\"}"};
            };
            if (const auto [status, body] = ask_once(port, put_ours.wires.front()); status != 200 || !is_kept(body))
                die("PUT .../files/... answered " + std::to_string(status) + ": " + body);
            against_hand("PUT .../files/... (4 KiB)", port, put_ours, tiny ? 10u : 200u, put_by_hand,
                         "the same placement and file row by hand", runs, tiny);

            bench_publish_and_entries(port, token, files_at, health_ours, per_connection, runs, tiny);

            // The largest body the file route takes, once per run on a fresh
            // connection, against the same bytes written in this process.
            const std::size_t largest = tiny ? 1024 * 1024 : 64 * 1024 * 1024;
            std::string big(largest, '\0');
            for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
            const std::string big_wire =
                request_text(owner_api + files_at + "/files/big.bin", port, token, "PUT", big);
            const std::string big_answer = "{\"bytes\":" + std::to_string(largest) + ",\"path\":\"big.bin\"}";
            const auto whole = bench::interleave(
                runs, !tiny,
                [&] {
                    const bench::Timer timer;
                    const auto [status, body] = ask_once(port, big_wire);
                    const double seconds = timer.seconds();
                    if (status != 200 || body != big_answer) die("the large PUT answered " + std::to_string(status) + ": " + body);
                    return static_cast<double>(largest) / seconds / (1024 * 1024);
                },
                [&] { return static_cast<double>(largest) / write_flush_rename(files_folder, "big-here.bin", big) / (1024 * 1024); });
            bench::report("PUT .../files/big.bin (64 MiB)", "MiB/s", whole, "write, flush, rename");
            // Where the time goes: the same body sent to a route that reads it
            // whole and refuses it on its query, before any work, once per run.
            const std::string read_only_wire =
                request_text("/owner/api/frames/adopt_zip?consent=no", port, token, "POST", big);
            std::vector<double> reads;
            for (int i = 0; i < runs; ++i) {
                const bench::Timer timer;
                const auto [status, body] = ask_once(port, read_only_wire);
                if (status != 400 || !body.starts_with("consent: "))
                    die("the read-only route answered " + std::to_string(status) + ": " + body);
                reads.push_back(static_cast<double>(largest) / timer.seconds() / (1024 * 1024));
            }
            const bench::Spread read = bench::spread_of(reads);
            std::printf("  the body alone, read by the server and refused on its query: %s (%s-%s) MiB/s\n",
                        bench::shown(read.median).c_str(), bench::shown(read.min).c_str(), bench::shown(read.max).c_str());
            const double whole_ratio = whole.base.median > 0 ? whole.ours.median / whole.base.median : 0.0;
            std::printf("PUT of the largest body: %.2fx of writing it here, goal 0.8x %s\n", whole_ratio,
                        whole_ratio >= 0.8 ? "met" : "missed");
//
            bench_room_file(runtime, port, runs, tiny);
            bench_space_settings(*d, port, token, health_ours, runs, tiny, per_connection);
        }
        if (!keys_only) bench_tables(*d, port, token, files_at, health_ours, runs, tiny, per_connection);
        if (!tables_only) bench_keys(*d, port, token, addresses, runs, tiny);

        ours->stop();
        if (!ours->drained(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
            die("the web server did not drain");
        bare.stop();
        runtime.stop();
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}

}  // namespace tarnwick_bench_web

TARNWICK_BENCH_MAIN(web)
