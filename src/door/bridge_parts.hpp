#pragma once
// The reflector bridge's inside, shared by its two files: bridge.cpp runs the
// visitors' requests and the channels between them and the WebSocket;
// bridge_ws.cpp speaks the WebSocket. Apart, neither file is a slow one to
// compile. Asio and Beast are in here: included by those two files only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>

#include "door/bridge.hpp"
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

// Plain or TLS alike: the WebSocket code is compiled once.
using Ws = websocket::stream<net::TcpEdge>;

inline constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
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
    awaitable<bool> send(std::uint32_t visitor, std::uint32_t id, std::uint8_t kind, std::string_view payload);
    std::vector<std::string> cut_message(std::uint32_t visitor, std::uint32_t id, std::uint8_t kind,
                                         std::string_view payload);

    // Queues one message for the writer; false once the channel is closed.
    awaitable<bool> put(Out& message);
    awaitable<bool> take(Out& message);
    awaitable<bool> post_event(Event& event);
    awaitable<bool> next_event(Event& event);
    awaitable<void> refuse(Refuse r);

    // Wakes whoever waits on the timer, from any thread.
    void poke(const std::shared_ptr<asio::steady_timer>& timer);
    // Aborting the task (and, for a watch, a frame being ready) wakes the timer.
    void wake_on(Task& task, SealedFrames* frames, const std::shared_ptr<asio::steady_timer>& timer);
    std::function<std::string()> live_job(Start& s) {
        return [self = shared_from_this(), &s] {
            auto link = self->in.daemon.lock();
            if (!link || !self->in.livelink || s.task->aborted) return std::string();
            bool closed = false;
            std::string answer = self->in.livelink(std::string_view(s.text).substr(5), s.payload, s.live->last_try, closed);
            if (closed && self->in.live_closed) self->in.live_closed();
            return answer;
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

    awaitable<void> live_request(Start& s);
    awaitable<void> door_request(Start& s);
    awaitable<void> request(Start s);
    void start(Action action);
    awaitable<void> writer(Ws& ws);
    static void stop_sending(Ws& ws) { ws.next_layer().shutdown_send(); }
    static void close_socket(Ws& ws) { ws.next_layer().close(); }
    static Event binary_event(const beast::flat_buffer& buffer);
    awaitable<void> reader(Ws& ws);
    awaitable<void> ticks();

    using Done = asio::experimental::channel<void(error_code)>;
    void spawn_helpers(Ws& ws, const std::shared_ptr<Done>& wrote, const std::shared_ptr<Done>& read);
    std::shared_ptr<Done> new_done() { return std::make_shared<Done>(exec, 1); }
    void take_binary(const Event& event) { start(core.on_binary(event.bytes, in.env->steady_now())); }

    awaitable<void> serve(Ws& ws);

    static Error failed(const error_code& ec) { return Error{ErrorKind::unavailable, ec.message()}; }

    awaitable<Result<void>> greet(Ws& ws, const Target& target);

    static Error unresolved() { return Error{ErrorKind::unavailable, "could not resolve to any address"}; }

    awaitable<Result<tcp::socket>> connect(const Target& target);

    // TLS 1.2 and 1.3 with the library's defaults, the server checked
    // against the system's roots under the host's name.
    static Result<std::unique_ptr<Ws>> websocket_on(tcp::socket& socket, const Target& target);
    awaitable<Result<void>> connect_and_serve();
};

}  // namespace tarnwick::door::bridge
