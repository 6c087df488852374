#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "daemon/daemon.hpp"
#include "frames/arbiter.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "util/env.hpp"
#include "web/owner_err.hpp"
#include "web/arbiter_host.hpp"
#include "web/frame_origins.hpp"
#include "web/server_parts.hpp"
#include "web/stream.hpp"

namespace tarnwick::web::parts {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::TcpEdge;

constexpr std::size_t k_header_most = 16 * 1024;
constexpr auto k_idle = std::chrono::seconds(75);
constexpr auto k_renew_after = std::chrono::seconds(1);
// How much of a refused body is read and dropped before a connection closes.
constexpr std::size_t k_linger_bytes = 16 * 1024 * 1024;
constexpr std::uint64_t k_no_length = ~std::uint64_t{0};

// The most of a staged body held in memory at once: one read from the
// socket, written out before the next.
constexpr std::size_t k_staged_piece = 1024 * 1024;

// A staged body written piece by piece as it comes, hashed on the way.
// Plain code, outside the coroutine that reads the socket.
class BodyFile {
public:
    BodyFile(Env& env, std::shared_ptr<StagedBody> staged) : env_(env), staged_(std::move(staged)) {}
    Result<void> open() {
        auto file = env_.open_writable(staged_->file, OpenMode::truncate, 0600);
        if (!file) return std::unexpected(file.error());
        file_ = std::move(*file);
        return {};
    }
    Result<void> write(const char* bytes, std::size_t n) {
        hash_.update(ByteView(reinterpret_cast<const std::uint8_t*>(bytes), n));
        auto wrote = file_->write(std::string_view(bytes, n));
        if (!wrote.status) return std::unexpected(wrote.status.error());
        written_ += n;
        return {};
    }
    Result<std::shared_ptr<StagedBody>> finish() {
        if (auto closed = file_->close(); !closed) return std::unexpected(closed.error());
        file_.reset();
        const Blake3Digest digest = hash_.finish();
        staged_->blake3 = hex_encode(ByteView(digest.data(), digest.size()));
        staged_->bytes = written_;
        return std::move(staged_);
    }

private:
    Env& env_;
    std::shared_ptr<StagedBody> staged_;
    std::unique_ptr<WritableFile> file_;
    Blake3 hash_;
    std::uint64_t written_ = 0;
};

// What the listener asks the site before it reads a body: kept outside the
// coroutine, which builds no such value in a statement.
std::expected<std::shared_ptr<StagedBody>, Response> room_for(const Site& site, const Request& request,
                                                              const Found& found, std::uint64_t length) {
    return site.body_room(request, found, length);
}

Request request_of(const http::request_parser<http::empty_body>& parser, Listener kind,
                   const std::optional<std::string>& peer) {
    const auto& head = parser.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.peer = peer;
    request.listener = kind;
    return request;
}

http::response<http::string_body> wire_of(Response answer, bool head_only, bool keep_alive, unsigned version) {
    http::response<http::string_body> wire{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) wire.insert(name, value);
    const std::size_t length = answer.bytes().size();  // a HEAD answer of kept bytes too
    if (!head_only) wire.body() = std::move(answer.body);
    wire.keep_alive(keep_alive);
    // An announced length (a file's HEAD) stands as its header says, in its place.
    if (!answer.length) wire.content_length(length);
    return wire;
}

// Where the site's answer meets the connection waiting for it. Most
// handlers answer before `serve` returns; that answer is taken as it is,
// without a trip through the executor's queue. A later one (a long poll, the
// blocking pool) is posted to the connection's executor.
struct Meeting {
    std::mutex mutex;
    std::optional<Response> early;                 // under mutex
    std::function<void(Response)> resume;          // under mutex
};

// The site's answer, resumed on this connection's executor. Every object
// with a destructor is a named local: g++ 12 destroys the temporaries of a
// full expression that holds a co_await twice.
struct Asked {
    Request request;
    Found found;  // the route the listener found, not looked up again
};

// The answer that `start` gives through its continuation, now or later.
awaitable<Response> answer_from(std::function<void(Respond)> start) {
    auto meeting = std::make_shared<Meeting>();
    start([meeting](Response answer) {
        std::unique_lock lock(meeting->mutex);
        if (!meeting->resume) {
            meeting->early = std::move(answer);
            return;
        }
        auto resume = std::move(meeting->resume);
        lock.unlock();
        resume(std::move(answer));
    });
    {
        std::lock_guard lock(meeting->mutex);
        if (meeting->early) {
            Response answer = std::move(*meeting->early);
            co_return answer;
        }
    }
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [meeting, executor](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void(Response)> resume = [shared, executor](Response answer) {
            asio::post(executor, [shared, answer = std::move(answer)]() mutable { (*shared)(std::move(answer)); });
        };
        std::unique_lock lock(meeting->mutex);
        if (!meeting->early) {
            meeting->resume = std::move(resume);
            return;
        }
        Response answer = std::move(*meeting->early);
        lock.unlock();
        resume(std::move(answer));
    };
    auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(std::move(initiation),
                                                                                           asio::use_awaitable);
    co_return co_await std::move(operation);
}

awaitable<Response> answer_of(const Site& site, std::shared_ptr<Asked> asked) {
    auto serving = answer_from([&site, asked](Respond respond) {
        site.serve(std::move(asked->request), std::move(asked->found), std::move(respond));
    });
    co_return co_await std::move(serving);
}

// An answer whose bytes outlive it (an embedded file): sent from where they
// are, without a copy.
http::response<http::span_body<const char>> kept_wire_of(Response answer, bool keep_alive, unsigned version) {
    http::response<http::span_body<const char>> wire{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) wire.insert(name, value);
    wire.body() = boost::span<const char>(answer.kept.data(), answer.kept.size());
    wire.keep_alive(keep_alive);
    wire.content_length(answer.kept.size());
    return wire;
}

awaitable<bool> write_answer(TcpEdge& stream, Response answer, bool head_only, bool keep_alive, unsigned version) {
    boost::system::error_code ec;
    if (answer.kept.data() != nullptr && !head_only) {
        auto wire = kept_wire_of(std::move(answer), keep_alive, version);
        co_await http::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }
    auto wire = wire_of(std::move(answer), head_only, keep_alive, version);
    co_await http::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Wakes a connection that waits for the next piece of a streamed body:
// wakes and the reader's end arrive from any thread and are posted to the
// connection's executor, where the flags are read and the timer waited on.
struct Pulse {
    explicit Pulse(asio::any_io_executor executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool woken = false;
    bool gone = false;
    std::array<char, 512> scrap{};
};

// The client has nothing more to say while a body streams: bytes it sends
// are dropped, and the read ending (closed, reset, cancelled) means that
// nobody reads any more.
void watch_close(std::shared_ptr<TcpEdge> stream, std::shared_ptr<Pulse> pulse) {
    auto& scrap = pulse->scrap;
    stream->async_read_some(asio::buffer(scrap), [stream, pulse](const boost::system::error_code& ec, std::size_t) {
        if (!ec) return watch_close(stream, pulse);
        pulse->gone = true;
        pulse->timer.cancel();
    });
}

// A streamed answer: the head, then each piece as it comes (as an HTTP/1.1
// chunk; raw, ended by the close, for HTTP/1.0), until the body ends or the
// client goes. The body is dropped before this returns, which tells its
// source at once; the connection then closes.
awaitable<void> write_streamed(std::shared_ptr<TcpEdge> stream, Response answer, unsigned version) {
    std::shared_ptr<StreamedBody> body = std::move(answer.streamed);
    const bool chunked = version >= 11;
    http::response<http::empty_body> head{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) head.insert(name, value);
    head.keep_alive(false);
    if (chunked) head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    boost::system::error_code ec;
    auto writing_head = http::async_write_header(*stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    (void)co_await std::move(writing_head);
    if (ec) co_return;

    auto pulse = std::make_shared<Pulse>(stream->get_executor());
    watch_close(stream, pulse);
    body->on_ready([pulse, executor = stream->get_executor()] {
        asio::post(executor, [pulse] {
            pulse->woken = true;
            pulse->timer.cancel();
        });
    });
    while (!pulse->gone) {
        auto got = body->try_next();
        if (auto* piece = std::get_if<std::string>(&got)) {
            if (piece->empty()) continue;  // an empty chunk would end the body
            if (chunked) {
                auto chunk = http::make_chunk(asio::buffer(*piece));
                auto writing = asio::async_write(*stream, chunk, asio::redirect_error(asio::use_awaitable, ec));
                (void)co_await std::move(writing);
            } else {
                auto writing =
                    asio::async_write(*stream, asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
                (void)co_await std::move(writing);
            }
            if (ec) break;
            continue;
        }
        if (std::holds_alternative<StreamedBody::Ended>(got)) {
            if (chunked) {
                auto last = http::make_chunk_last();
                auto writing = asio::async_write(*stream, last, asio::redirect_error(asio::use_awaitable, ec));
                (void)co_await std::move(writing);
            }
            break;
        }
        if (pulse->woken) {
            pulse->woken = false;
            continue;
        }
        auto waiting = pulse->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waiting);
        pulse->woken = false;
    }
    body.reset();
    stream->cancel();
}

// A streamed body whose length was announced (a file): sent as it comes,
// not chunked, so that the connection may go on. True when every byte
// announced went out.
awaitable<bool> write_sized(TcpEdge& stream, Response answer, bool keep_alive, unsigned version) {
    std::shared_ptr<StreamedBody> body = std::move(answer.streamed);
    http::response<http::empty_body> head{static_cast<http::status>(answer.status), version};
    for (auto& [name, value] : answer.headers) head.insert(name, value);
    head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{head};
    boost::system::error_code ec;
    auto writing_head = http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    (void)co_await std::move(writing_head);
    if (ec) co_return false;
    std::uint64_t sent = 0;
    while (true) {
        auto got = body->try_next();
        auto* piece = std::get_if<std::string>(&got);
        if (piece == nullptr) break;
        auto writing = asio::async_write(stream, asio::buffer(*piece), asio::redirect_error(asio::use_awaitable, ec));
        (void)co_await std::move(writing);
        if (ec) co_return false;
        sent += piece->size();
    }
    co_return sent == *answer.length;
}

}  // namespace

awaitable<void> serve_http(std::shared_ptr<Host> server, std::shared_ptr<TcpEdge> stream,
                           std::optional<std::string> peer, std::optional<std::string> local) {
    auto cancel = std::make_shared<CancelSlot>();
    // Posted to the connection's strand, where an upgrade may have moved the
    // stream away meanwhile: cancelling a moved-from edge does nothing.
    cancel->set([stream, executor = stream->get_executor()] { asio::post(executor, [stream] { stream->cancel(); }); });
    const auto id = server->enter([cancel] { cancel->fire(); });
    if (!id) co_return;
    struct Leave {
        std::shared_ptr<Host> server;
        std::uint64_t id;
        ~Leave() { server->leave(id); }
    } leave{server, *id};

    boost::system::error_code ec;
    if (stream->secured()) {
        stream->expires_after(std::chrono::seconds(10));
        co_await stream->async_handshake(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    const OwnHosts own = server->hosts(local);
    const Listener kind = server->kind();
    // The LAN listener records no peer as this computer; its address only
    // keeps its failed sign-ins apart from this computer's.
    beast::flat_buffer buffer;
    while (true) {
        // One deadline a request, from the wait for its head through its
        // answer's writing; renewed for the writing only when the answer
        // was long in coming (a long poll).
        stream->expires_after(k_idle);
        const auto began = std::chrono::steady_clock::now();
        http::request_parser<http::empty_body> head;
        head.header_limit(k_header_most);
        head.body_limit(k_no_length);
        co_await http::async_read_header(*stream, buffer, head, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        Request request = request_of(head, kind, peer);
        const unsigned version = head.get().version();
        const bool head_only = request.method == "HEAD";
        const std::string path(request.path());
        // Frame origins and link hosts are answered by host routing and
        // never reach the router; loopback names meet the path rules.
        std::optional<origins::FrameMatch> frame;
        if (kind == Listener::loopback) {
            auto step = origins::host_route(request, own, origins::site_matcher(server->site()));
            if (auto* answer = std::get_if<Response>(&step)) {
                const bool go_on = head.is_done() && head.keep_alive();
                auto writing = write_answer(*stream, std::move(*answer), head_only, go_on, version);
                if (!co_await std::move(writing) || !go_on) break;
                continue;
            }
            if (auto* worker = std::get_if<origins::ToWorker>(&step)) {
                const Site& site = server->site();
                auto serving = answer_from([&site, &request, worker](Respond respond) {
                    origins::the_worker(site, worker->name, request, worker->runs, std::move(respond));
                });
                Response answer = co_await std::move(serving);
                origins::isolate(answer);
                const bool go_on = head.is_done() && head.keep_alive();
                auto writing = write_answer(*stream, std::move(answer), head_only, go_on, version);
                if (!co_await std::move(writing) || !go_on) break;
                continue;
            }
            if (auto* to_frame = std::get_if<origins::ToFrame>(&step)) frame = std::move(to_frame->match);
        }
        const auto guard_refusal = [&] {
            return kind == Listener::loopback ? path_refusal(request) : listener_refusal(request, own);
        };
        if (auto refused = frame ? std::nullopt : guard_refusal()) {
            framed_by_self(path, *refused);
            auto writing = write_answer(*stream, std::move(*refused), head_only, false, version);
            (void)co_await std::move(writing);
            break;
        }
        if (!frame && websocket::is_upgrade(head.get()) && path == "/owner/api/stream") {
            if (auto refused = stream_refusal(request)) {
                framed_by_self(path, *refused);
                    auto writing = write_answer(*stream, std::move(*refused), head_only, false, version);
                (void)co_await std::move(writing);
                break;
            }
            auto streaming = serve_change_stream(server, std::move(*stream), head.release(), cancel);
            co_await std::move(streaming);
            co_return;
        }
        if (!frame && websocket::is_upgrade(head.get()) && path == "/ctl") {
            const bool hosted = arbiter::choose_mode(arbiter::process_env()).kind == arbiter::ModeKind::page;
            if (auto refused = arbiter_host::ctl_refusal(request, hosted)) {
                auto writing = write_answer(*stream, std::move(*refused), head_only, false, version);
                (void)co_await std::move(writing);
                break;
            }
            auto parking = serve_page(server, std::move(*stream), head.release(), cancel);
            co_await std::move(parking);
            co_return;
        }
        Found found = frame ? Found{} : server->site().find(request.method, path);
        const std::size_t limit = frame ? origins::k_frame_body_most : server->site().body_limit(found);
        const auto too_large = [&] {
            Response over = text(413, frame ? origins::k_body_too_large : "the request body is too large");
            if (frame) origins::isolate(over);
            else framed_by_self(path, over);
            return over;
        };
        const auto length = head.content_length();
        if (length && *length > limit) {
            // Over the limit: answered unread, and the connection ends, since
            // its body is still on the wire.
            Response over = too_large();
            auto writing = write_answer(*stream, std::move(over), head_only, false, version);
            (void)co_await std::move(writing);
            break;
        }
        // Asked before a client that waits for it is told to go on.
        std::shared_ptr<StagedBody> staged;
        if (!frame && !head.is_done() && length && !head.chunked()) {
            auto room = room_for(server->site(), request, found, *length);
            if (!room) {
                // Answered unread, as a body over the limit is.
                framed_by_self(path, room.error());
                auto writing = write_answer(*stream, std::move(room.error()), head_only, false, version);
                (void)co_await std::move(writing);
                break;
            }
            staged = std::move(*room);
        }
        const auto expect = header(request.headers, "expect");
        if (expect && *expect == "100-continue" && !head.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            co_await http::async_write(*stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        bool keep_alive = head.keep_alive();
        if (staged) {
            // Written to the staging file as it comes, never held whole.
            BodyFile out(server->site().daemon().env(), std::move(staged));
            Result<void> wrote = out.open();
            std::size_t left = static_cast<std::size_t>(*length);
            const std::size_t held = std::min(buffer.size(), left);
            if (wrote && held > 0) wrote = out.write(static_cast<const char*>(buffer.data().data()), held);
            buffer.consume(held);
            left -= held;
            std::vector<char> piece(std::min(k_staged_piece, left));
            while (wrote && left > 0) {
                const std::size_t n = co_await stream->async_read_some(
                    asio::buffer(piece.data(), std::min(piece.size(), left)), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                wrote = out.write(piece.data(), n);
                left -= n;
            }
            // A body cut short leaves nothing: its file goes with `out`.
            if (ec) break;
            auto done = wrote ? out.finish() : Result<std::shared_ptr<StagedBody>>(std::unexpected(wrote.error()));
            if (!done) {
                Response failed = owner_err(std::move(done.error()));
                framed_by_self(path, failed);
                auto writing = write_answer(*stream, std::move(failed), head_only, false, version);
                (void)co_await std::move(writing);
                break;
            }
            request.staged = std::move(*done);
        } else if (!head.is_done() && length && !head.chunked()) {
            // A body of known length is read straight into its string, as
            // much as the socket holds at a time: the parser's reads of
            // 64 KiB, each a wake-up of the sender, read a large body at a
            // tenth of the loopback's speed.
            const auto want = static_cast<std::size_t>(*length);
            const std::size_t held = std::min(buffer.size(), want);
            request.body.resize_and_overwrite(want, [&](char* bytes, std::size_t) {
                std::memcpy(bytes, buffer.data().data(), held);
                return want;
            });
            buffer.consume(held);
            if (held < want) {
                (void)co_await asio::async_read(*stream, asio::buffer(request.body.data() + held, want - held),
                                                asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
            }
        } else if (!head.is_done()) {
            http::request_parser<http::string_body> parser(std::move(head));
            parser.body_limit(limit);
            co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::body_limit) {
                Response over = too_large();
                auto writing = write_answer(*stream, std::move(over), head_only, false, version);
                (void)co_await std::move(writing);
                break;
            }
            if (ec) break;
            keep_alive = parser.get().keep_alive();
            request.body = std::move(parser.get().body());
        }
        const Site& site = server->site();
        Response answer;
        if (frame) {
            // The door's dispatcher may wait: it runs on the door side.
            auto serving = answer_from([&site, &frame, &request](Respond respond) {
                site.door_side([&site, match = *frame, request = std::move(request), respond = std::move(respond)] {
                    respond(origins::serve_frame(site, match, request));
                });
            });
            answer = co_await std::move(serving);
            origins::isolate(answer);
        } else {
            auto serving = answer_of(site, std::make_shared<Asked>(Asked{std::move(request), std::move(found)}));
            answer = co_await std::move(serving);
        }
        if (answer.streamed && answer.length && !head_only) {
            auto writing = write_sized(*stream, std::move(answer), keep_alive, version);
            if (!co_await std::move(writing) || !keep_alive) break;
            continue;
        }
        if (answer.streamed && !head_only) {
            stream->expires_never();
            auto streaming = write_streamed(stream, std::move(answer), version);
            co_await std::move(streaming);
            break;
        }
        answer.streamed.reset();
        if (std::chrono::steady_clock::now() - began > k_renew_after) stream->expires_after(k_idle);
        auto writing = write_answer(*stream, std::move(answer), head_only, keep_alive, version);
        const bool written = co_await std::move(writing);
        if (!written || !keep_alive) break;
    }
    if (!stream->secured()) {
        stream->shutdown_send();
        // A body refused unread may still be arriving: closing with bytes
        // unread resets the connection, and the client can lose the answer
        // before it reads it. Read and drop what comes for a moment first.
        stream->expires_after(std::chrono::seconds(2));
        std::array<char, 16384> dropped;
        for (std::size_t total = 0; total < k_linger_bytes;) {
            const std::size_t n = co_await stream->async_read_some(asio::buffer(dropped),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            total += n;
        }
    } else {
        stream->expires_after(std::chrono::seconds(2));
        co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace tarnwick::web::parts
