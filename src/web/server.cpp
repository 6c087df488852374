#include "web/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "daemon/asio.hpp"
#include "util/log.hpp"
#include "web/guard.hpp"
#include "web/stream.hpp"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using daemon::asio::awaitable;

constexpr std::size_t k_header_most = 16 * 1024;
constexpr auto k_idle = std::chrono::seconds(75);
constexpr std::uint64_t k_no_length = ~std::uint64_t{0};

// A connection that throws (Beast does, for a few malformed inputs) ends
// alone, with a line that says why.
void report_end(const std::exception_ptr& error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        diag("web", std::string("a connection ended: ") + e.what());
    } catch (...) {
        diag("web", "a connection ended on an unknown exception");
    }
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
    const std::size_t length = answer.body.size();
    if (!head_only) wire.body() = std::move(answer.body);
    wire.keep_alive(keep_alive);
    wire.content_length(length);
    return wire;
}

class Server;

// One connection's stream, plain or TLS.
template <class Stream>
struct Connection {
    static awaitable<void> run(std::shared_ptr<Server> server, std::shared_ptr<Stream> stream,
                               std::optional<std::string> peer, std::optional<std::string> local);
};

class Server : public WebServer, public std::enable_shared_from_this<Server> {
public:
    Server(daemon::Runtime& runtime, std::shared_ptr<Site> site, Listener kind)
        : io_(daemon::io_of(runtime)), acceptor_(io_), site_(std::move(site)), kind_(kind) {}

    Result<void> open(int fd, std::optional<TlsIdentity> tls) {
        boost::system::error_code ec;
        acceptor_.assign(tcp::v4(), fd, ec);
        if (ec) acceptor_.assign(tcp::v6(), fd, ec);
        if (ec) return fail(ErrorKind::io, "taking the listener: " + ec.message());
        port_ = acceptor_.local_endpoint(ec).port();
        listen_ip_ = acceptor_.local_endpoint(ec).address().to_string();
        if (tls) {
            tls_.emplace(ssl::context::tls_server);
            tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            tls_->use_certificate_chain(asio::buffer(tls->cert_pem), ec);
            if (!ec) tls_->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
            if (ec) return fail(ErrorKind::invalid, "the LAN certificate does not load: " + ec.message());
        }
        return {};
    }

    void start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached); }

    void stop() override {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
            std::lock_guard lock(self->mutex_);
            self->stopping_ = true;
            for (const auto& [id, cancel] : self->open_) cancel();
            self->cv_.notify_all();
        });
    }

    bool drained(std::chrono::steady_clock::time_point until) override {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, until, [this] { return stopping_ && open_.empty(); });
    }

    // Registers a connection's canceller; false once stopping.
    std::optional<std::uint64_t> enter(std::function<void()> cancel) {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        open_.emplace(next_, std::move(cancel));
        return next_++;
    }
    void leave(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        open_.erase(id);
        cv_.notify_all();
    }

    const Site& site() const { return *site_; }
    Listener kind() const { return kind_; }
    OwnHosts hosts(const std::optional<std::string>& local) const {
        if (kind_ == Listener::lan) return OwnHosts::lan(listen_ip_, port_);
        // A steward listens on every address: it answers at the one it was
        // reached at, besides the loopback names.
        return OwnHosts::loopback(port_, local);
    }

private:
    static awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        while (true) {
            tcp::socket socket(asio::make_strand(self->io_));
            boost::system::error_code ec;
            co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!self->acceptor_.is_open()) co_return;
                co_await daemon::co_sleep(std::chrono::milliseconds(50));
                continue;
            }
            std::optional<std::string> peer;
            std::optional<std::string> local;
            if (auto remote = socket.remote_endpoint(ec); !ec) peer = remote.address().to_string();
            if (auto here = socket.local_endpoint(ec); !ec) local = here.address().to_string();
            if (self->tls_) {
                // Asio's own TLS stream: its websocket teardown is one overload
                // on every compiler (the beast wrapper's is ambiguous under
                // clang and libc++).
                using Tls = asio::ssl::stream<beast::tcp_stream>;
                auto stream = std::make_shared<Tls>(beast::tcp_stream(std::move(socket)), *self->tls_);
                asio::co_spawn(stream->get_executor(), Connection<Tls>::run(self, stream, peer, local),
                               report_end);
            } else {
                auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
                asio::co_spawn(stream->get_executor(), Connection<beast::tcp_stream>::run(self, stream, peer, local),
                               report_end);
            }
        }
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<Site> site_;
    Listener kind_;
    std::optional<ssl::context> tls_;
    std::uint16_t port_ = 0;
    std::string listen_ip_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, std::function<void()>> open_;
    std::uint64_t next_ = 0;
    bool stopping_ = false;
};

template <class Stream>
beast::tcp_stream& tcp_of(Stream& stream) {
    return beast::get_lowest_layer(stream);
}

// How a stopping server ends one connection. It starts as cancelling the
// HTTP stream's reads; an upgraded connection swaps in closing its
// WebSocket, since the upgrade moves the stream away from the first way.
// A swap after the server has already stopped runs the new way at once.
class CancelSlot {
public:
    void set(std::function<void()> way) {
        std::unique_lock lock(mutex_);
        way_ = std::move(way);
        if (!fired_) return;
        auto now = way_;
        lock.unlock();
        now();
    }
    void fire() {
        std::unique_lock lock(mutex_);
        fired_ = true;
        auto now = way_;
        lock.unlock();
        if (now) now();
    }

private:
    std::mutex mutex_;
    std::function<void()> way_;
    bool fired_ = false;
};

// The change stream on an upgraded connection: a writer that sends queued
// texts in order on the connection's strand, and a reader that hands every
// message to the session.
template <class Stream>
struct Socket : std::enable_shared_from_this<Socket<Stream>> {
    explicit Socket(Stream&& stream) : ws(std::move(stream)) {}

    void send(std::string text) {
        asio::post(ws.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
            self->queue.push_back(std::move(text));
            self->write_next();
        });
    }
    void close() {
        asio::post(ws.get_executor(), [self = this->shared_from_this()] {
            self->closing = true;
            self->write_next();
        });
    }
    void write_next() {
        if (writing || done) return;
        auto self = this->shared_from_this();
        if (!queue.empty()) {
            writing = true;
            ws.text(true);
            ws.async_write(asio::buffer(queue.front()), [self](const boost::system::error_code& ec, std::size_t) {
                self->writing = false;
                self->queue.pop_front();
                if (ec) {
                    self->done = true;
                    return;
                }
                self->write_next();
            });
        } else if (closing) {
            done = true;
            ws.async_close(websocket::close_reason(), [self](const boost::system::error_code&) {});
        }
    }

    websocket::stream<Stream> ws;
    std::deque<std::string> queue;
    bool writing = false;
    bool closing = false;
    bool done = false;
};

template <class Stream>
awaitable<void> run_stream(std::shared_ptr<Server> server, Stream&& stream, http::request<http::empty_body> upgrade,
                           std::shared_ptr<CancelSlot> cancel) {
    tcp_of(stream).expires_never();
    auto socket = std::make_shared<Socket<Stream>>(std::move(stream));
    socket->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    boost::system::error_code ec;
    co_await socket->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::weak_ptr<Socket<Stream>> weak = socket;
    cancel->set([weak] {
        if (auto s = weak.lock()) s->close();
    });
    auto session = std::make_shared<StreamSession>(
        server->site(), StreamIo{[weak](std::string text) {
                                     if (auto s = weak.lock()) s->send(std::move(text));
                                 },
                                 [weak] {
                                     if (auto s = weak.lock()) s->close();
                                 }});
    session->start();
    beast::flat_buffer buffer;
    while (true) {
        buffer.clear();
        co_await socket->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        session->on_message(socket->ws.got_text(), beast::buffers_to_string(buffer.data()));
    }
    session->on_end();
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
awaitable<Response> answer_of(const Site& site, std::shared_ptr<Request> pending) {
    auto meeting = std::make_shared<Meeting>();
    site.serve(std::move(*pending), [meeting](Response answer) {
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

template <class Stream>
awaitable<bool> write_answer(Stream& stream, Response answer, bool head_only, bool keep_alive, unsigned version) {
    auto wire = wire_of(std::move(answer), head_only, keep_alive, version);
    boost::system::error_code ec;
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
template <class Stream>
void watch_close(std::shared_ptr<Stream> stream, std::shared_ptr<Pulse> pulse) {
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
template <class Stream>
awaitable<void> write_streamed(std::shared_ptr<Stream> stream, Response answer, unsigned version) {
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
    tcp_of(*stream).cancel();
}

template <class Stream>
awaitable<void> Connection<Stream>::run(std::shared_ptr<Server> server, std::shared_ptr<Stream> stream,
                                        std::optional<std::string> peer, std::optional<std::string> local) {
    auto cancel = std::make_shared<CancelSlot>();
    cancel->set([stream] { asio::post(stream->get_executor(), [stream] { tcp_of(*stream).cancel(); }); });
    const auto id = server->enter([cancel] { cancel->fire(); });
    if (!id) co_return;
    struct Leave {
        std::shared_ptr<Server> server;
        std::uint64_t id;
        ~Leave() { server->leave(id); }
    } leave{server, *id};

    boost::system::error_code ec;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        tcp_of(*stream).expires_after(std::chrono::seconds(10));
        co_await stream->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    const OwnHosts own = server->hosts(local);
    const Listener kind = server->kind();
    // The LAN listener records no peer as this computer; its address only
    // keeps its failed sign-ins apart from this computer's.
    beast::flat_buffer buffer;
    while (true) {
        tcp_of(*stream).expires_after(k_idle);
        http::request_parser<http::empty_body> head;
        head.header_limit(k_header_most);
        head.body_limit(k_no_length);
        co_await http::async_read_header(*stream, buffer, head, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        Request request = request_of(head, kind, peer);
        const unsigned version = head.get().version();
        const bool head_only = request.method == "HEAD";
        const std::string path(request.path());
        if (auto refused = listener_refusal(request, own)) {
            framed_by_self(path, *refused);
            auto writing = write_answer(*stream, std::move(*refused), head_only, false, version);
            (void)co_await std::move(writing);
            break;
        }
        if (websocket::is_upgrade(head.get()) && path == "/owner/api/stream") {
            if (auto refused = stream_refusal(request)) {
                framed_by_self(path, *refused);
                auto writing = write_answer(*stream, std::move(*refused), head_only, false, version);
            (void)co_await std::move(writing);
                break;
            }
            auto streaming = run_stream(server, std::move(*stream), head.release(), cancel);
            co_await std::move(streaming);
            co_return;
        }
        const Found found = server->site().find(request.method, path);
        const std::size_t limit = server->site().body_limit(found);
        const auto length = head.content_length();
        if (length && *length > limit) {
            // Over the limit: answered unread, and the connection ends, since
            // its body is still on the wire.
            Response over = text(413, "the request body is too large");
            framed_by_self(path, over);
            auto writing = write_answer(*stream, std::move(over), head_only, false, version);
            (void)co_await std::move(writing);
            break;
        }
        const auto expect = header(request.headers, "expect");
        if (expect && *expect == "100-continue" && !head.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            co_await http::async_write(*stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
        }
        bool keep_alive = head.keep_alive();
        if (!head.is_done()) {
            http::request_parser<http::string_body> parser(std::move(head));
            parser.body_limit(limit);
            co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == http::error::body_limit) {
                Response over = text(413, "the request body is too large");
                framed_by_self(path, over);
                auto writing = write_answer(*stream, std::move(over), head_only, false, version);
            (void)co_await std::move(writing);
                break;
            }
            if (ec) break;
            keep_alive = parser.get().keep_alive();
            request.body = std::move(parser.get().body());
        }
        tcp_of(*stream).expires_never();
        const Site& site = server->site();
        auto serving = answer_of(site, std::make_shared<Request>(std::move(request)));
        Response answer = co_await std::move(serving);
        if (answer.streamed && !head_only) {
            auto streaming = write_streamed(stream, std::move(answer), version);
            co_await std::move(streaming);
            break;
        }
        answer.streamed.reset();
        tcp_of(*stream).expires_after(k_idle);
        auto writing = write_answer(*stream, std::move(answer), head_only, keep_alive, version);
        const bool written = co_await std::move(writing);
        if (!written || !keep_alive) break;
    }
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
        tcp_of(*stream).expires_after(std::chrono::seconds(2));
        co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

Result<std::shared_ptr<WebServer>> start_server(daemon::Runtime& runtime, std::shared_ptr<Site> site, int fd,
                                                Listener kind, std::optional<TlsIdentity> tls) {
    auto server = std::make_shared<Server>(runtime, std::move(site), kind);
    TRY(server->open(fd, std::move(tls)));
    server->start();
    return server;
}

Blocking runtime_blocking(daemon::Runtime& runtime) {
    return [&runtime](std::function<void()> work) { runtime.blocking(std::move(work)); };
}

After runtime_after(daemon::Runtime& runtime) {
    asio::io_context& io = daemon::io_of(runtime);
    return [&io](std::chrono::milliseconds delay, std::function<void()> work) {
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& ec) {
            if (!ec) work();
        });
    };
}

}  // namespace tarnwick::web
