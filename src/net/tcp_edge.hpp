#pragma once
// A TCP connection, plain or under TLS, behind one type: `TcpEdge`.
//
// Beast's HTTP and WebSocket code is a tower of templates over the stream
// type. Written over one stream type it is compiled once; over a plain and a
// TLS stream it was compiled twice, the TLS copy at about twice the cost
// (one file of the web server took minutes and gigabytes to compile). What
// differs between the two (the TLS records, handshake and closing) sits
// behind a virtual call, compiled once in tcp_edge.cpp.
//
// A `TcpEdge` is used on its strand only, like the stream it wraps. Reads
// and writes take at most `k_edge_buffers` buffers of a sequence at a time,
// which `_some` operations may do. This header brings Asio with it: include
// it only where HTTP or WebSocket is spoken.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tarnwick::net {

using error_code = boost::system::error_code;

inline constexpr std::size_t k_edge_buffers = 16;

// The first buffers of a sequence, without the empty ones.
template <class Buffer>
struct EdgeBuffers {
    std::array<Buffer, k_edge_buffers> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
};

template <class Buffer, class Sequence>
EdgeBuffers<Buffer> first_buffers(const Sequence& sequence) {
    EdgeBuffers<Buffer> list;
    auto it = boost::asio::buffer_sequence_begin(sequence);
    const auto end = boost::asio::buffer_sequence_end(sequence);
    for (; it != end && list.count < k_edge_buffers; ++it) {
        Buffer buffer(*it);
        if (buffer.size() != 0) list.items[list.count++] = buffer;
    }
    return list;
}

// A completion handler with its type erased, which keeps the executor the
// handler is to run on. (Asio's own erased handler offers an executor that
// cannot be posted to, and Beast's operations post their completions.)
template <class... Args>
class EdgeHandler {
public:
    using executor_type = boost::asio::any_io_executor;

    template <class Handler>
    EdgeHandler(Handler&& handler, const executor_type& fallback)
        : executor_(boost::asio::get_associated_executor(handler, fallback)),
          call_(std::make_unique<Call<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
    EdgeHandler(EdgeHandler&&) noexcept = default;
    EdgeHandler& operator=(EdgeHandler&&) noexcept = default;

    executor_type get_executor() const noexcept { return executor_; }
    void operator()(Args... args) {
        auto call = std::move(call_);
        call->invoke(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void invoke(Args... args) = 0;
    };
    template <class Handler>
    struct Call final : Base {
        template <class Given>
        explicit Call(Given&& given) : handler(std::forward<Given>(given)) {}
        void invoke(Args... args) override { std::move(handler)(std::move(args)...); }
        Handler handler;
    };

    executor_type executor_;
    std::unique_ptr<Base> call_;
};

using EdgeIoDone = EdgeHandler<error_code, std::size_t>;
using EdgeDone = EdgeHandler<error_code>;

class TcpEdge {
public:
    using executor_type = boost::asio::any_io_executor;

    // What each kind of connection does its own way.
    class Kind {
    public:
        virtual ~Kind() = default;
        virtual executor_type executor() = 0;
        virtual bool secured() const = 0;
        virtual void read_some(const EdgeBuffers<boost::asio::mutable_buffer>& buffers, EdgeIoDone done) = 0;
        virtual void write_some(const EdgeBuffers<boost::asio::const_buffer>& buffers, EdgeIoDone done) = 0;
        // The TLS handshake in the role the connection was made for.
        virtual void handshake(EdgeDone done) = 0;
        // The TLS close_notify.
        virtual void shutdown(EdgeDone done) = 0;
        // A WebSocket's closing of the connection under it.
        virtual void teardown(boost::beast::role_type role, EdgeDone done) = 0;
        virtual void expires_after(std::chrono::steady_clock::duration after) = 0;
        virtual void expires_never() = 0;
        virtual void cancel() = 0;
        virtual void close() = 0;
        virtual void shutdown_send() = 0;
    };

    explicit TcpEdge(std::unique_ptr<Kind> kind) : kind_(std::move(kind)) {}
    TcpEdge(TcpEdge&&) noexcept = default;
    TcpEdge& operator=(TcpEdge&&) noexcept = default;

    executor_type get_executor() const { return kind_->executor(); }
    // False once moved from (a WebSocket took the connection over).
    bool holds() const { return kind_ != nullptr; }
    bool secured() const { return kind_->secured(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Kind* kind, const EdgeBuffers<boost::asio::mutable_buffer>& list) {
                kind->read_some(list, EdgeIoDone(std::move(handler), kind->executor()));
            },
            token, kind_.get(), first_buffers<boost::asio::mutable_buffer>(buffers));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Kind* kind, const EdgeBuffers<boost::asio::const_buffer>& list) {
                kind->write_some(list, EdgeIoDone(std::move(handler), kind->executor()));
            },
            token, kind_.get(), first_buffers<boost::asio::const_buffer>(buffers));
    }
    template <class Token>
    auto async_handshake(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [](auto handler, Kind* kind) { kind->handshake(EdgeDone(std::move(handler), kind->executor())); }, token,
            kind_.get());
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [](auto handler, Kind* kind) { kind->shutdown(EdgeDone(std::move(handler), kind->executor())); }, token,
            kind_.get());
    }

    // These do nothing on an edge that was moved from.
    void expires_after(std::chrono::steady_clock::duration after) {
        if (kind_) kind_->expires_after(after);
    }
    void expires_never() {
        if (kind_) kind_->expires_never();
    }
    void cancel() {
        if (kind_) kind_->cancel();
    }
    void close() {
        if (kind_) kind_->close();
    }
    void shutdown_send() {
        if (kind_) kind_->shutdown_send();
    }

    Kind& kind() { return *kind_; }

private:
    std::unique_ptr<Kind> kind_;
};

// A connection in the clear.
TcpEdge plain_edge(boost::asio::ip::tcp::socket socket);
// The server's side of a TLS connection under `tls`.
TcpEdge tls_server_edge(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls);
// The client's side of a TLS connection to `host` (a name or an address,
// without brackets): TLS 1.2 or 1.3, the server's certificate checked
// against the system's roots under that host, the name sent for SNI.
Result<TcpEdge> tls_client_edge(boost::asio::ip::tcp::socket socket, const std::string& host);

// How Beast's WebSocket stream closes and cuts the connection under it
// (found by argument-dependent lookup).
void teardown(boost::beast::role_type role, TcpEdge& edge, error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, TcpEdge& edge, Handler&& handler) {
    edge.kind().teardown(role, EdgeDone(std::forward<Handler>(handler), edge.get_executor()));
}
inline void beast_close_socket(TcpEdge& edge) { edge.close(); }

}  // namespace tarnwick::net
