/*
 * Completes the WebSocket handshake on a connection handed over by the HTTP side, then puts it to
 * one of two uses. serve_change_stream stays with the connection for its whole life, feeding
 * incoming messages to a StreamSession while Socket writes out what the session queues. serve_page
 * only parks the socket; relay later joins it to two pipe ends, with one coroutine for each
 * direction. The flags and the queue have no lock, since they belong to the socket's strand; calls
 * that may come from elsewhere, such as a stopping server's cancel, post onto that strand first.
 */
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

#include "frames/channel.hpp"
#include "util/utf8.hpp"
#include "web/arbiter_host.hpp"
#include "web/server_parts.hpp"
#include "web/stream.hpp"

namespace tarnwick::web::arbiter_host {

// The hosted arbiter's page: its upgraded connection, parked until a pump
// takes it, then used by that pump alone on the connection's strand.
struct PageSocket {
    explicit PageSocket(net::TcpEdge&& stream) : ws(std::move(stream)) {}
    boost::beast::websocket::stream<net::TcpEdge> ws;
};

}  // namespace tarnwick::web::arbiter_host

namespace tarnwick::web::parts {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::TcpEdge;

// The change stream on an upgraded connection: a writer that sends queued
// texts in order on the connection's strand, and a reader that hands every
// message to the session.
struct Socket : std::enable_shared_from_this<Socket> {
    explicit Socket(TcpEdge&& stream) : ws(std::move(stream)) {}

    // Only posts, so the caller need not be on the strand; the handler's own reference keeps the
    // Socket alive until it has run.
    void send(std::string text) {
        asio::post(ws.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
            self->queue.push_back(std::move(text));
            self->write_next();
        });
    }
    // Closes once the queue has drained: with two texts waiting, both go out before the close.
    // After a failed write `done` is already set and no close is sent.
    void close() {
        asio::post(ws.get_executor(), [self = this->shared_from_this()] {
            self->closing = true;
            self->write_next();
        });
    }
    // Starts at most one operation, because Beast allows a single write at a time on a stream. A
    // call that arrives during a write returns at once; the completion handler calls again and
    // takes the next text.
    void write_next() {
        if (writing || done) return;
        auto self = this->shared_from_this();
        if (!queue.empty()) {
            writing = true;
            ws.text(true);
            // The buffer only points at the front string, so that string stays queued until the
            // write completes. A deque keeps references to its elements valid across push_back, so
            // send can queue more meanwhile.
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
            // Set before the close starts, so that a later send cannot begin a write behind it.
            done = true;
            ws.async_close(websocket::close_reason(), [self](const boost::system::error_code&) {});
        }
    }

    websocket::stream<TcpEdge> ws;
    std::deque<std::string> queue;
    bool writing = false;
    bool closing = false;
    bool done = false;
};

}  // namespace

awaitable<void> serve_change_stream(std::shared_ptr<Host> server, TcpEdge stream, Upgrade upgrade,
                                    std::shared_ptr<CancelSlot> cancel) {
    // The WebSocket's own timeout, set below, takes over; a deadline left on the TCP stream would
    // cut a long-lived connection.
    stream.expires_never();
    auto socket = std::make_shared<Socket>(std::move(stream));
    socket->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    boost::system::error_code ec;
    co_await socket->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The canceller and the session's callbacks hold the socket weakly, so neither keeps it alive;
    // once it is gone, a late send or close does nothing.
    std::weak_ptr<Socket> weak = socket;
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
        // async_read appends to the buffer, so without this each message would carry the ones
        // before it.
        buffer.clear();
        co_await socket->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        session->on_message(socket->ws.got_text(), beast::buffers_to_string(buffer.data()));
    }
    // Reached when a read fails, which covers the peer leaving, a broken connection and a close
    // this side began.
    session->on_end();
}

awaitable<void> serve_page(std::shared_ptr<Host> server, TcpEdge stream, Upgrade upgrade,
                            std::shared_ptr<CancelSlot> cancel) {
    stream.expires_never();
    auto page = std::make_shared<arbiter_host::PageSocket>(std::move(stream));
    page->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A longer message fails the read, which ends the relay in page_to_daemon.
    page->ws.read_message_max(arbiter::k_line_cap);
    boost::system::error_code ec;
    co_await page->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::weak_ptr<arbiter_host::PageSocket> weak = page;
    cancel->set([weak] {
        if (auto p = weak.lock()) arbiter_host::close_page(p);
    });
    auto& hosted = server->site().hosted();
    hosted.console.error("arbiter: the page connected to /ctl");
    // The coroutine finishes here without reading anything; the page's first read is made by
    // page_to_daemon.
    hosted.park(std::move(page));
}

}  // namespace tarnwick::web::parts

namespace tarnwick::web::arbiter_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using parts::awaitable;

// One pump's relay: the page's socket and the two pipe ends, ended once by
// whichever side stops first, on the socket's strand.
struct Relay {
    // Takes ownership of both descriptors, which are closed in end or on destruction, so the
    // caller must not close them. `page` has to be declared before them, since their executor is
    // taken from it.
    Relay(std::shared_ptr<Hosted> h, std::shared_ptr<PageSocket> p, int to_page, int from_page)
        : hosted(std::move(h)), page(std::move(p)), daemon_lines(page->ws.get_executor(), to_page),
          daemon_side(page->ws.get_executor(), from_page) {}

    // Closing the descriptors makes the other coroutine's pending pipe operation fail; it then
    // calls end too, and the `ended` check keeps the first reason as the only one logged.
    void end(std::string_view why) {
        if (ended) return;
        ended = true;
        hosted->console.error("arbiter: the page is gone: " + std::string(why));
        boost::system::error_code ignored;
        daemon_lines.close(ignored);
        daemon_side.close(ignored);
        // With a line still being written to the page, the close is left to daemon_to_page, which
        // does it after that write.
        if (!sending) close_page(page);
    }

    std::shared_ptr<Hosted> hosted;
    std::shared_ptr<PageSocket> page;
    asio::posix::stream_descriptor daemon_lines;  // what the daemon writes, for the page
    asio::posix::stream_descriptor daemon_side;   // what the page says, for the daemon
    bool ended = false;
    // True just while daemon_to_page has a write to the page under way.
    bool sending = false;
};

// The page's only reader, as daemon_to_page is its only writer, which keeps to Beast's limit of
// one read and one write at a time.
awaitable<void> page_to_daemon(std::shared_ptr<Relay> relay) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!relay->ended) {
        buffer.clear();
        co_await relay->page->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            relay->end("the page's socket closed");
            co_return;
        }
        // The daemon's side may have ended the relay while this read was waiting, and daemon_side
        // is closed by then.
        if (relay->ended) co_return;
        std::string message = beast::buffers_to_string(buffer.data());
        // Beast has already checked text messages for valid UTF-8; a binary one is checked here
        // and dropped if it fails, without ending the relay.
        if (!relay->page->ws.got_text() && !utf8_valid(message)) continue;
        // A plain search for the quoted word anywhere in the message, with no JSON parsing; the
        // message itself is not passed on.
        if (message.find("\"___exit\"") != std::string::npos) {
            relay->end("the page said exit");
            co_return;
        }
        message.push_back('\n');
        co_await asio::async_write(relay->daemon_side, asio::buffer(message),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            relay->end("the daemon stopped reading");
            co_return;
        }
    }
}

awaitable<void> daemon_to_page(std::shared_ptr<Relay> relay) {
    std::string pending;
    boost::system::error_code ec;
    while (!relay->ended) {
        // Made anew on each pass because the erase below changes `pending` directly. The extra
        // byte is for the newline, so a line of exactly k_line_cap bytes still fits; a longer one
        // fails the read and ends the relay.
        auto dynamic = asio::dynamic_buffer(pending, arbiter::k_line_cap + 1);
        const std::size_t n =
            co_await asio::async_read_until(relay->daemon_lines, dynamic, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            relay->end("the daemon closed its side");
            co_return;
        }
        if (relay->ended) co_return;
        // n counts the newline. With "ab\ncd" pending, n is 3, the line is "ab", and the erase
        // leaves "cd" as the start of the next line.
        std::string line = intercept(*relay->hosted, std::string_view(pending).substr(0, n - 1));
        pending.erase(0, n);
        relay->sending = true;
        relay->page->ws.text(true);
        co_await relay->page->ws.async_write(asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
        relay->sending = false;
        if (ec) {
            relay->end("the page's socket refused a line");
            co_return;
        }
        // end ran during the write and left the closing to this point.
        if (relay->ended) close_page(relay->page);
    }
}

}  // namespace

// Posts to the strand, so a stopping server and an ending relay can both call it for one page;
// whichever comes second finds the socket no longer open and does nothing.
void close_page(const std::shared_ptr<PageSocket>& page) {
    asio::post(page->ws.get_executor(), [page] {
        if (!page->ws.is_open()) return;
        page->ws.async_close(websocket::close_reason(websocket::close_code::going_away),
                             [page](const boost::system::error_code&) {});
    });
}

// Returns before any relaying starts. The two coroutines share the state, so the descriptors and
// the page last until both have returned.
void relay(std::shared_ptr<Hosted> hosted, std::shared_ptr<PageSocket> page, int to_page, int from_page) {
    auto state = std::make_shared<Relay>(std::move(hosted), std::move(page), to_page, from_page);
    auto executor = state->page->ws.get_executor();
    asio::post(executor, [state, executor] {
        asio::co_spawn(executor, page_to_daemon(state), asio::detached);
        asio::co_spawn(executor, daemon_to_page(state), asio::detached);
    });
}

}  // namespace tarnwick::web::arbiter_host
