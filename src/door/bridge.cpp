#include "door/bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "door/sealed.hpp"
#include "net/tcp_edge.hpp"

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

// Plain or TLS alike: the WebSocket code is compiled once.
using Ws = websocket::stream<net::TcpEdge>;

constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
// Channel operations take no per-operation cancellation: the bridge ends
// them by closing their channels.
inline auto uncancelled() { return asio::bind_cancellation_slot(asio::cancellation_slot(), tuple_awaitable); }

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

// A blocking job run on the blocking pool, its result brought back to the
// strand. A plain function, so that the job and the executor are copied
// here and never live as temporaries in a coroutine's frame.
template <class T>
awaitable<T> off_loop(const std::function<void(std::function<void()>)>& run_blocking, const std::function<T()>& job,
                      const Strand& exec) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [&run_blocking, job, exec](auto handler) {
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            // The runtime keeps running while the work is away.
            auto busy = std::make_shared<asio::executor_work_guard<Strand>>(exec);
            run_blocking([held, job, exec, busy] {
                auto result = std::make_shared<T>(job());
                asio::post(exec, [held, result] { std::move(*held)(std::move(*result)); });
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

    // g++ 12 may destroy twice a temporary with a destructor that a
    // coroutine's statement makes (a lambda, a std::function, a string):
    // coroutines here pass such values by reference to named objects, and
    // build them in the plain functions beside.

    // Cuts a message into pieces and queues them, waiting while the channel
    // is full; false once the channel is closed.
    awaitable<bool> send(std::uint32_t visitor, std::uint32_t id, std::uint8_t kind, std::string_view payload) {
        std::vector<std::string> cut = cut_message(visitor, id, kind, payload);
        for (std::size_t i = 0; i < cut.size(); ++i) {
            Out piece{false, std::move(cut[i])};
            if (!co_await put(piece)) co_return false;
        }
        co_return true;
    }
    std::vector<std::string> cut_message(std::uint32_t visitor, std::uint32_t id, std::uint8_t kind,
                                         std::string_view payload) {
        const std::uint32_t number = counter.fetch_add(1);
        return pieces(visitor, number, message(id, kind, payload));
    }

    // Queues one message for the writer; false once the channel is closed.
    awaitable<bool> put(Out& message) {
        auto sent = co_await out.async_send(error_code{}, std::move(message), uncancelled());
        co_return !std::get<0>(sent);
    }
    awaitable<bool> take(Out& message) {
        auto got = co_await out.async_receive(uncancelled());
        if (std::get<0>(got)) co_return false;
        message = std::move(std::get<1>(got));
        co_return true;
    }
    awaitable<bool> post_event(Event& event) {
        auto sent = co_await events.async_send(error_code{}, std::move(event), uncancelled());
        co_return !std::get<0>(sent);
    }
    awaitable<bool> next_event(Event& event) {
        auto got = co_await events.async_receive(uncancelled());
        if (std::get<0>(got)) co_return false;
        event = std::move(std::get<1>(got));
        co_return true;
    }

    awaitable<void> refuse(Refuse r) { co_await send(r.visitor, r.id, Kind::reply, {}); }

    // Wakes whoever waits on the timer, from any thread.
    void poke(const std::shared_ptr<asio::steady_timer>& timer) {
        asio::post(exec, [weak = std::weak_ptr<asio::steady_timer>(timer)] {
            if (auto alive = weak.lock()) alive->cancel();
        });
    }
    // Aborting the task (and, for a watch, a frame being ready) wakes the timer.
    void wake_on(Task& task, SealedFrames* frames, const std::shared_ptr<asio::steady_timer>& timer) {
        auto wake = [self = shared_from_this(), weak = std::weak_ptr<asio::steady_timer>(timer)] {
            if (auto alive = weak.lock()) self->poke(alive);
        };
        if (frames) frames->on_ready(wake);
        task.on_abort(wake);
    }
    std::function<std::string()> live_job(Start& s) {
        return [self = shared_from_this(), &s] {
            auto link = self->in.daemon.lock();
            if (!link || !self->in.livelink || s.task->aborted) return std::string();
            return self->in.livelink(std::string_view(s.text).substr(5), s.payload, s.live->last_try);
        };
    }
    std::function<SealedOutcome()> door_job(Start& s) {
        return [self = shared_from_this(), &s] {
            SealedCame came;
            if (!self->in.daemon.expired()) came.door_name = self->door_name;
            came.visit = s.visit;
            return answer_sealed(*self->in.spaces, s.text, as_bytes(s.payload), came);
        };
    }
    std::shared_ptr<asio::steady_timer> new_timer() { return std::make_shared<asio::steady_timer>(exec); }

    awaitable<void> live_request(Start& s) {
        wake_on(*s.task, nullptr, turns);
        while (s.live->busy && !s.task->aborted) {
            turns->expires_at(asio::steady_timer::time_point::max());
            co_await turns->async_wait(tuple_awaitable);
        }
        if (s.task->aborted) co_return;
        s.live->busy = true;
        const std::function<std::string()> job = live_job(s);
        std::string answer = co_await off_loop<std::string>(in.run_blocking, job, exec);
        s.live->busy = false;
        turns->cancel();  // the next waiting try of any live-link visitor looks again
        if (!s.task->aborted) co_await send(s.visitor, s.id, Kind::reply, answer);
    }

    awaitable<void> door_request(Start& s) {
        const std::function<SealedOutcome()> job = door_job(s);
        SealedOutcome outcome = co_await off_loop<SealedOutcome>(in.run_blocking, job, exec);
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
        std::shared_ptr<asio::steady_timer> wake = new_timer();
        wake_on(*s.task, frames, wake);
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
        if (s.live)
            co_await live_request(s);
        else
            co_await door_request(s);
        s.task->finished = true;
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

    awaitable<void> writer(Ws& ws) {
        Out next;
        while (co_await take(next)) {
            error_code wrote;
            if (next.ping) {
                auto pinged = co_await ws.async_ping(websocket::ping_data(), tuple_awaitable);
                wrote = std::get<0>(pinged);
            } else {
                ws.binary(true);
                auto written = co_await ws.async_write(asio::buffer(next.bytes), tuple_awaitable);
                wrote = std::get<0>(written);
            }
            if (wrote) break;
        }
        out.close();  // later sends report not sent; the next tick ends the bridge
        stop_sending(ws);
    }
    static void stop_sending(Ws& ws) { ws.next_layer().shutdown_send(); }
    static void close_socket(Ws& ws) { ws.next_layer().close(); }
    static Event binary_event(const beast::flat_buffer& buffer) {
        return Event{Event::What::binary, beast::buffers_to_string(buffer.data())};
    }

    awaitable<void> reader(Ws& ws) {
        beast::flat_buffer buffer;
        Event event;
        for (;;) {
            auto read = co_await ws.async_read(buffer, tuple_awaitable);
            if (std::get<0>(read)) break;
            if (ws.got_binary()) {
                event = binary_event(buffer);
                if (!co_await post_event(event)) co_return;
            }
            buffer.consume(buffer.size());
        }
        event = Event{};
        co_await post_event(event);
    }

    awaitable<void> ticks() {
        Event tick;
        for (;;) {
            ticker.expires_after(in.tick);
            auto waited = co_await ticker.async_wait(tuple_awaitable);
            if (std::get<0>(waited)) co_return;
            tick.what = Event::What::tick;
            if (!co_await post_event(tick)) co_return;
        }
    }

    using Done = asio::experimental::channel<void(error_code)>;
    void spawn_helpers(Ws& ws, const std::shared_ptr<Done>& wrote, const std::shared_ptr<Done>& read) {
        auto self = shared_from_this();
        asio::co_spawn(exec, writer(ws), [wrote, self](std::exception_ptr) { wrote->try_send(error_code{}); });
        asio::co_spawn(exec, reader(ws), [read, self](std::exception_ptr) { read->try_send(error_code{}); });
        asio::co_spawn(exec, ticks(), [self](std::exception_ptr) {});
    }
    std::shared_ptr<Done> new_done() { return std::make_shared<Done>(exec, 1); }
    void take_binary(const Event& event) { start(core.on_binary(event.bytes, in.env->steady_now())); }

    awaitable<void> serve(Ws& ws) {
        ws.read_message_max(k_max_message + 64);
        // The writer and the reader each say when they are done.
        std::shared_ptr<Done> wrote = new_done(), read = new_done();
        spawn_helpers(ws, wrote, read);
        Event event;
        Out ping;
        for (;;) {
            if (!co_await next_event(event) || event.what == Event::What::end) break;
            if (event.what == Event::What::binary) {
                take_binary(event);
                continue;
            }
            if (core.idle_over(in.env->steady_now())) break;
            ping.ping = true;
            if (!co_await put(ping)) break;
        }
        core.end();
        out.close();
        co_await wrote->async_receive(tuple_awaitable);
        ticker.cancel();
        events.close();
        close_socket(ws);
        // The stream lives in the caller's frame: no operation may outlive it.
        co_await read->async_receive(tuple_awaitable);
    }

    static Error failed(const error_code& ec) { return Error{ErrorKind::unavailable, ec.message()}; }

    awaitable<Result<void>> greet(Ws& ws, const Target& target) {
        auto shook = co_await ws.async_handshake(target.authority, target.path, tuple_awaitable);
        if (std::get<0>(shook)) co_return std::unexpected(failed(std::get<0>(shook)));
        ws.binary(true);
        auto sent = co_await ws.async_write(asio::buffer(in.wake), tuple_awaitable);
        if (std::get<0>(sent)) co_return std::unexpected(failed(std::get<0>(sent)));
        co_return Result<void>{};
    }

    static Error unresolved() { return Error{ErrorKind::unavailable, "could not resolve to any address"}; }

    awaitable<Result<tcp::socket>> connect(const Target& target) {
        tcp::resolver resolver(exec);
        const std::string host = unbracketed(target.host), port = std::to_string(target.port);
        auto resolved = co_await resolver.async_resolve(host, port, tuple_awaitable);
        if (std::get<0>(resolved) || std::get<1>(resolved).empty()) co_return std::unexpected(unresolved());
        tcp::socket socket(exec);
        auto connected = co_await asio::async_connect(socket, std::get<1>(resolved), tuple_awaitable);
        if (std::get<0>(connected)) co_return std::unexpected(failed(std::get<0>(connected)));
        co_return socket;
    }

    // TLS 1.2 and 1.3 with the library's defaults, the server checked
    // against the system's roots under the host's name.
    static Result<std::unique_ptr<Ws>> websocket_on(tcp::socket& socket, const Target& target) {
        if (!target.tls) return std::make_unique<Ws>(net::plain_edge(std::move(socket)));
        auto edge = net::tls_client_edge(std::move(socket), unbracketed(target.host));
        if (!edge) return std::unexpected(edge.error());
        return std::make_unique<Ws>(std::move(*edge));
    }

    awaitable<Result<void>> connect_and_serve() {
        auto target = parse_url(in.url);
        if (!target) co_return std::unexpected(target.error());
        auto connected = co_await connect(*target);
        if (!connected) co_return std::unexpected(connected.error());
        auto ws = websocket_on(*connected, *target);
        if (!ws) co_return std::unexpected(ws.error());
        if (target->tls) {
            auto secured = co_await (*ws)->next_layer().async_handshake(tuple_awaitable);
            if (std::get<0>(secured)) co_return std::unexpected(failed(std::get<0>(secured)));
        }
        auto greeted = co_await greet(**ws, *target);
        if (!greeted) co_return greeted;
        co_await serve(**ws);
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
