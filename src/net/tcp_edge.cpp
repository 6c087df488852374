#include "net/tcp_edge.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>

namespace tarnwick::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Beast's own closings post through the completion handler's executor,
// which an erased handler's cannot do: these end a connection the same way.

// Plain: no more sending, then what the peer still sends is read and
// dropped until it closes too (or the WebSocket's time-out cuts the
// connection), so that our close never meets unread bytes and resets.
struct Drain {
    beast::tcp_stream& stream;
    EdgeDone done;
    std::array<char, 512> scrap{};
};

void drain(std::shared_ptr<Drain> drain_) {
    auto& stream = drain_->stream;
    auto buffer = asio::buffer(drain_->scrap);
    stream.async_read_some(buffer, [drain_](error_code ec, std::size_t) {
        if (!ec) return drain(drain_);
        drain_->stream.close();
        auto done = std::move(drain_->done);
        std::move(done)(ec == asio::error::eof ? error_code{} : ec);
    });
}

// A peer that cuts the connection without its own close_notify has still
// received ours: the closing succeeded.
bool closed_anyway(const error_code& ec) {
    return !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

class Plain final : public TcpEdge::Kind {
public:
    explicit Plain(tcp::socket socket) : stream_(std::move(socket)) {}

    TcpEdge::executor_type executor() override { return stream_.get_executor(); }
    bool secured() const override { return false; }
    void read_some(const EdgeBuffers<asio::mutable_buffer>& buffers, EdgeIoDone done) override {
        stream_.async_read_some(buffers, std::move(done));
    }
    void write_some(const EdgeBuffers<asio::const_buffer>& buffers, EdgeIoDone done) override {
        stream_.async_write_some(buffers, std::move(done));
    }
    void handshake(EdgeDone done) override { finish(std::move(done)); }
    void shutdown(EdgeDone done) override {
        shutdown_send();
        finish(std::move(done));
    }
    void teardown(beast::role_type, EdgeDone done) override {
        shutdown_send();
        drain(std::make_shared<Drain>(Drain{stream_, std::move(done)}));
    }
    void expires_after(std::chrono::steady_clock::duration after) override { stream_.expires_after(after); }
    void expires_never() override { stream_.expires_never(); }
    void cancel() override { stream_.cancel(); }
    void close() override { stream_.close(); }
    void shutdown_send() override {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

private:
    // Nothing to wait for: completes on the stream's executor, never inside
    // the call that started it.
    void finish(EdgeDone done) {
        asio::post(stream_.get_executor(), [done = std::move(done)]() mutable { std::move(done)(error_code{}); });
    }

    beast::tcp_stream stream_;
};

// Asio's own TLS stream over Beast's: its WebSocket teardown is one overload
// on every compiler (Beast's TLS wrapper's is ambiguous under clang and
// libc++).
class Tls final : public TcpEdge::Kind {
public:
    Tls(tcp::socket socket, std::shared_ptr<asio::ssl::context> context, asio::ssl::stream_base::handshake_type role)
        : context_(std::move(context)), stream_(beast::tcp_stream(std::move(socket)), *context_), role_(role) {}

    TcpEdge::executor_type executor() override { return stream_.get_executor(); }
    bool secured() const override { return true; }
    void read_some(const EdgeBuffers<asio::mutable_buffer>& buffers, EdgeIoDone done) override {
        stream_.async_read_some(buffers, std::move(done));
    }
    void write_some(const EdgeBuffers<asio::const_buffer>& buffers, EdgeIoDone done) override {
        stream_.async_write_some(buffers, std::move(done));
    }
    void handshake(EdgeDone done) override { stream_.async_handshake(role_, std::move(done)); }
    void shutdown(EdgeDone done) override { stream_.async_shutdown(std::move(done)); }
    void teardown(beast::role_type, EdgeDone done) override {
        stream_.async_shutdown([this, done = std::move(done)](error_code ec) mutable {
            lowest().close();
            std::move(done)(closed_anyway(ec) ? error_code{} : ec);
        });
    }
    void expires_after(std::chrono::steady_clock::duration after) override { lowest().expires_after(after); }
    void expires_never() override { lowest().expires_never(); }
    void cancel() override { lowest().cancel(); }
    void close() override { lowest().close(); }
    void shutdown_send() override {
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::ssl::stream<beast::tcp_stream>& stream() { return stream_; }

private:
    beast::tcp_stream& lowest() { return stream_.next_layer(); }

    std::shared_ptr<asio::ssl::context> context_;  // outlives the stream that refers to it
    asio::ssl::stream<beast::tcp_stream> stream_;
    asio::ssl::stream_base::handshake_type role_;
};

}  // namespace

TcpEdge plain_edge(tcp::socket socket) { return TcpEdge(std::make_unique<Plain>(std::move(socket))); }

TcpEdge tls_server_edge(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
    return TcpEdge(std::make_unique<Tls>(std::move(socket), std::move(tls), asio::ssl::stream_base::server));
}

Result<TcpEdge> tls_client_edge(tcp::socket socket, const std::string& host) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                         asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) return fail(ErrorKind::unavailable, "the system's certificate roots do not load: " + ec.message());
    context->set_verify_mode(asio::ssl::verify_peer);
    auto kind = std::make_unique<Tls>(std::move(socket), std::move(context), asio::ssl::stream_base::client);
    error_code not_ip;
    asio::ip::make_address(host, not_ip);
    if (not_ip) {
        const bool dns_name = !host.empty() && host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                     "0123456789-.") == std::string::npos;
        if (!dns_name) return fail(ErrorKind::invalid, host + ": not a server name");
        SSL_set_tlsext_host_name(kind->stream().native_handle(), host.c_str());
    }
    kind->stream().set_verify_callback(asio::ssl::host_name_verification(host));
    return TcpEdge(std::move(kind));
}

void teardown(beast::role_type role, TcpEdge& edge, error_code& ec) {
    // Only the asynchronous closing is used; a synchronous one just cuts.
    (void)role;
    ec = {};
    edge.close();
}

}  // namespace tarnwick::net
