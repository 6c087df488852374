#include "door/bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "door/sealed.hpp"

namespace tarnwick::door::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

struct Out {
    bool ping = false;
    std::string bytes;
};
struct Event {
    enum class What { tick, binary, end } what = What::end;
    std::string bytes;
};
using OutChannel = asio::experimental::channel<void(error_code, Out)>;
using EventChannel = asio::experimental::channel<void(error_code, Event)>;

// A blocking function run on the blocking pool, its result brought back to
// the caller's executor.
template <class T, class F>
awaitable<T> off_loop(const std::function<void(std::function<void()>)>& run_blocking, F fn) {
    auto exec = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [&run_blocking, exec, fn = std::move(fn)](auto handler) mutable {
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            auto job = std::make_shared<F>(std::move(fn));
            run_blocking([held, job, exec] {
                auto result = std::make_shared<T>((*job)());
                asio::post(exec, [held, result] { std::move (*held)(std::move(*result)); });
            });
        },
        use_awaitable);
}

std::string unbracketed(const std::string& host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

struct Bridge : std::enable_shared_from_this<Bridge> {
    Bridge(asio::io_context& io, Inputs given)
        : in(std::move(given)),
          exec(asio::make_strand(io)),
          out(exec, k_outgoing),
          events(exec, 8),
          ticker(exec),
          turns(std::make_shared<asio::steady_timer>(exec)),
          door_name(std::make_shared<const std::string>(in.door_name)),
          core(
              [daemon = in.daemon](const std::string& text) -> std::unique_ptr<Held> {
                  auto link = daemon.lock();
                  auto visitors = link ? link->visitors() : nullptr;
                  return visitors ? visitors->open(text, Wire::bridge, true) : nullptr;
              },
              in.env->steady_now()) {}

    Inputs in;
    Strand exec;
    OutChannel out;
    EventChannel events;
    asio::steady_timer ticker;
    std::shared_ptr<asio::steady_timer> turns;  // live-link tries waiting for their visitor's turn
    std::shared_ptr<const std::string> door_name;
    std::atomic<std::uint32_t> counter{1};
    Core core;

    // Cuts a message into pieces and queues them, waiting while the channel
    // is full; false once the channel is closed.
    awaitable<bool> send(std::uint32_t visitor, std::uint32_t id, std::uint8_t kind, std::string_view payload) {
        const std::uint32_t number = counter.fetch_add(1);
        for (auto& piece : pieces(visitor, number, message(id, kind, payload))) {
            auto [ec] = co_await out.async_send(error_code{}, Out{false, std::move(piece)}, tuple_awaitable);
            if (ec) co_return false;
        }
        co_return true;
    }

    awaitable<void> refuse(Refuse r) { co_await send(r.visitor, r.id, Kind::reply, {}); }

    awaitable<void> live_request(Start s) {
        s.task->on_abort([self = shared_from_this()] { self->poke(self->turns); });
        while (s.live->busy && !s.task->aborted) {
            turns->expires_at(asio::steady_timer::time_point::max());
            co_await turns->async_wait(tuple_awaitable);
        }
        if (s.task->aborted) co_return;
        s.live->busy = true;
        std::string answer = co_await off_loop<std::string>(in.run_blocking, [this, self = shared_from_this(), &s] {
            auto link = in.daemon.lock();
            if (!link || !in.livelink || s.task->aborted) return std::string();
            return in.livelink(std::string_view(s.text).substr(5), s.payload, s.live->last_try);
        });
        s.live->busy = false;
        turns->cancel();  // the next waiting try of any live-link visitor looks again
        if (!s.task->aborted) co_await send(s.visitor, s.id, Kind::reply, answer);
    }

    // Wakes whoever waits on the timer, from any thread.
    void poke(const std::shared_ptr<asio::steady_timer>& timer) {
        asio::post(exec, [weak = std::weak_ptr<asio::steady_timer>(timer)] {
            if (auto alive = weak.lock()) alive->cancel();
        });
    }

    awaitable<void> door_request(Start s) {
        auto outcome = co_await off_loop<SealedOutcome>(in.run_blocking, [this, self = shared_from_this(), &s] {
            SealedCame came;
            if (!in.daemon.expired()) came.door_name = door_name;
            came.visit = s.visit;
            return answer_sealed(*in.spaces, s.text, as_bytes(s.payload), came);
        });
        if (s.task->aborted) co_return;
        if (auto* once = std::get_if<Bytes>(&outcome.form)) {
            co_await send(s.visitor, s.id, Kind::reply, as_text(*once));
            co_return;
        }
        auto* frames = std::get_if<SealedFrames>(&outcome.form);
        if (!frames) {
            co_await send(s.visitor, s.id, Kind::reply, {});
            co_return;
        }
        auto wake = std::make_shared<asio::steady_timer>(exec);
        auto poke_wake = [self = shared_from_this(), wake = std::weak_ptr<asio::steady_timer>(wake)] {
            if (auto timer = wake.lock()) self->poke(timer);
        };
        frames->on_ready(poke_wake);
        s.task->on_abort(poke_wake);
        while (!s.task->aborted) {
            auto next = frames->try_next();
            if (auto* frame = std::get_if<std::string>(&next)) {
                if (!co_await send(s.visitor, s.id, Kind::chunk, *frame)) break;
                continue;
            }
            if (std::holds_alternative<SealedFrames::Ended>(next)) break;
            wake->expires_at(asio::steady_timer::time_point::max());
            co_await wake->async_wait(tuple_awaitable);
        }
    }

    awaitable<void> request(Start s) {
        std::shared_ptr<Task> task = s.task;
        if (s.live)
            co_await live_request(std::move(s));
        else
            co_await door_request(std::move(s));
        task->finished = true;
    }

    void start(Action action) {
        auto self = shared_from_this();
        if (auto* start = std::get_if<Start>(&action)) {
            std::shared_ptr<Task> task = start->task;
            asio::co_spawn(exec, request(std::move(*start)),
                           [task, self](std::exception_ptr) { task->finished = true; });
        } else if (auto* refused = std::get_if<Refuse>(&action)) {
            asio::co_spawn(exec, refuse(*refused), [self](std::exception_ptr) {});
        }
    }

    template <class Ws>
    awaitable<void> writer(Ws& ws) {
        for (;;) {
            auto [ec, next] = co_await out.async_receive(tuple_awaitable);
            if (ec) break;
            error_code wrote;
            if (next.ping) {
                std::tie(wrote) = co_await ws.async_ping({}, tuple_awaitable);
            } else {
                ws.binary(true);
                std::tie(wrote, std::ignore) = co_await ws.async_write(asio::buffer(next.bytes), tuple_awaitable);
            }
            if (wrote) break;
        }
        out.close();  // later sends report not sent; the next tick ends the bridge
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    template <class Ws>
    awaitable<void> reader(Ws& ws) {
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
            if (ec) break;
            if (ws.got_binary()) {
                Event event{Event::What::binary, beast::buffers_to_string(buffer.data())};
                auto [sent] = co_await events.async_send(error_code{}, std::move(event), tuple_awaitable);
                if (sent) co_return;
            }
            buffer.consume(buffer.size());
        }
        co_await events.async_send(error_code{}, Event{}, tuple_awaitable);
    }

    awaitable<void> ticks() {
        for (;;) {
            ticker.expires_after(in.tick);
            auto [ec] = co_await ticker.async_wait(tuple_awaitable);
            if (ec) co_return;
            auto [sent] = co_await events.async_send(error_code{}, Event{Event::What::tick, {}}, tuple_awaitable);
            if (sent) co_return;
        }
    }

    template <class Ws>
    awaitable<void> serve(Ws& ws) {
        auto self = shared_from_this();
        ws.read_message_max(k_max_message + 64);
        // The writer ends by closing the channel; a channel of one tells us so.
        auto done = std::make_shared<asio::experimental::channel<void(error_code)>>(exec, 1);
        auto read_done = std::make_shared<asio::experimental::channel<void(error_code)>>(exec, 1);
        asio::co_spawn(exec, writer(ws), [done, self](std::exception_ptr) { done->try_send(error_code{}); });
        asio::co_spawn(exec, reader(ws),
                       [read_done, self](std::exception_ptr) { read_done->try_send(error_code{}); });
        asio::co_spawn(exec, ticks(), [self](std::exception_ptr) {});
        for (;;) {
            auto [ec, event] = co_await events.async_receive(tuple_awaitable);
            if (ec || event.what == Event::What::end) break;
            if (event.what == Event::What::tick) {
                if (core.idle_over(in.env->steady_now())) break;
                auto [sent] = co_await out.async_send(error_code{}, Out{true, {}}, tuple_awaitable);
                if (sent) break;
                continue;
            }
            start(core.on_binary(event.bytes, in.env->steady_now()));
        }
        core.end();
        out.close();
        co_await done->async_receive(tuple_awaitable);
        ticker.cancel();
        events.close();
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
        // The stream lives in the caller's frame: no operation may outlive it.
        co_await read_done->async_receive(tuple_awaitable);
    }

    template <class Ws>
    awaitable<Result<void>> greet(Ws& ws, const Target& target) {
        auto [shook] = co_await ws.async_handshake(target.authority, target.path, tuple_awaitable);
        if (shook) co_return std::unexpected(Error{ErrorKind::unavailable, shook.message()});
        ws.binary(true);
        auto [sent, n] = co_await ws.async_write(asio::buffer(in.wake), tuple_awaitable);
        if (sent) co_return std::unexpected(Error{ErrorKind::unavailable, sent.message()});
        co_return Result<void>{};
    }

    awaitable<Result<tcp::socket>> connect(const Target& target) {
        tcp::resolver resolver(exec);
        auto [resolved, found] = co_await resolver.async_resolve(unbracketed(target.host), std::to_string(target.port), tuple_awaitable);
        if (resolved || found.empty())
            co_return std::unexpected(Error{ErrorKind::unavailable, "could not resolve to any address"});
        tcp::socket socket(exec);
        auto [connected, at] = co_await asio::async_connect(socket, found, tuple_awaitable);
        if (connected) co_return std::unexpected(Error{ErrorKind::unavailable, connected.message()});
        co_return socket;
    }

    awaitable<Result<void>> connect_and_serve() {
        auto parsed = parse_url(in.url);
        if (!parsed) co_return std::unexpected(parsed.error());
        const Target target = std::move(*parsed);
        auto connected = co_await connect(target);
        if (!connected) co_return std::unexpected(connected.error());
        tcp::socket socket = std::move(*connected);
        if (!target.tls) {
            websocket::stream<beast::tcp_stream> ws(beast::tcp_stream(std::move(socket)));
            auto greeted = co_await greet(ws, target);
            if (!greeted) co_return greeted;
            co_await serve(ws);
            co_return Result<void>{};
        }
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        tls.set_default_verify_paths();
        tls.set_verify_mode(asio::ssl::verify_peer);
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(beast::tcp_stream(std::move(socket)), tls);
        const std::string host = unbracketed(target.host);
        error_code not_ip;
        asio::ip::make_address(host, not_ip);
        if (not_ip) {
            const bool dns_name = !host.empty() && host.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") == std::string::npos;
            if (!dns_name) co_return std::unexpected(Error{ErrorKind::invalid, host + ": not a server name"});
            SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
        }
        ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
        auto [secured] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (secured) co_return std::unexpected(Error{ErrorKind::unavailable, secured.message()});
        auto greeted = co_await greet(ws, target);
        if (!greeted) co_return greeted;
        co_await serve(ws);
        co_return Result<void>{};
    }
};

}  // namespace

void run(asio::io_context& io, Inputs inputs, std::function<void(Result<void>)> ended) {
    auto bridge = std::make_shared<Bridge>(io, std::move(inputs));
    asio::co_spawn(bridge->exec, bridge->connect_and_serve(),
                   [ended = std::move(ended), bridge](std::exception_ptr failed, Result<void> result) {
                       if (failed) result = std::unexpected(Error{ErrorKind::internal, "the bridge stopped unexpectedly"});
                       ended(std::move(result));
                   });
}

}  // namespace tarnwick::door::bridge
