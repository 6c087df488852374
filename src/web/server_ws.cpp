#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

#include "web/server_parts.hpp"
#include "web/stream.hpp"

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

    websocket::stream<TcpEdge> ws;
    std::deque<std::string> queue;
    bool writing = false;
    bool closing = false;
    bool done = false;
};

}  // namespace

awaitable<void> serve_change_stream(std::shared_ptr<Host> server, TcpEdge stream, Upgrade upgrade,
                                    std::shared_ptr<CancelSlot> cancel) {
    stream.expires_never();
    auto socket = std::make_shared<Socket>(std::move(stream));
    socket->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    boost::system::error_code ec;
    co_await socket->ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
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
        buffer.clear();
        co_await socket->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        session->on_message(socket->ws.got_text(), beast::buffers_to_string(buffer.data()));
    }
    session->on_end();
}

}  // namespace tarnwick::web::parts
