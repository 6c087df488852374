#pragma once
// WebTransport over QUIC: a server endpoint that accepts one session per
// connection and hands out its request streams, and a client that opens a
// session to https://host:port/<path> pinned by certificate hash.
//
// Threads: every endpoint runs its sockets, timers and connections on one
// strand of the io_context it is given. The handles below may be used from
// any thread; each call is carried over to that strand, and runs at once when
// made on it (from one of our callbacks), so its callback may then run before
// the call returns. Completion callbacks run on the strand, must not block,
// and may call the handles again. Nothing here blocks, except Server::open,
// which builds the TLS credentials. The handles are cheap shared references.
// Destroying the io_context drops every connection and waiting callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/identity.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::net {

struct Endpoint;
struct ConnEntry;
struct StreamRef;

// Bytes read from a stream; `fin` marks its end (with or without bytes).
struct Chunk {
    Bytes data;
    bool fin = false;
};

// A stream lives while some copy of its handle does: once the last copy
// is gone, a stream not yet finished is abandoned both ways (what was not
// sent yet is dropped and the peer sees it reset), so a writer that means
// to finish later keeps a copy until then.
class Stream {
public:
    Stream() = default;
    std::int64_t id() const;
    // Up to `max` bytes once there are any, or the end. Fails when the peer
    // reset the stream or the connection ended. One read at a time.
    void read(std::size_t max, std::function<void(Result<Chunk>)> done);
    // Up to `max` bytes already received, taken at once: for a reader in one
    // of this stream's callbacks, which takes what is there piece by piece
    // without a wait per piece. Nothing when no bytes wait, when a read is
    // pending, or when called from anywhere else (then `read` is the way).
    std::optional<Chunk> read_ready(std::size_t max);
    // Queues the bytes; `done` runs once the stream holds less than its
    // high-water mark unacknowledged, so a writer that waits for it cannot
    // fill memory. Fails when the peer stopped the stream or the connection ended.
    void write(Bytes data, std::function<void(Result<void>)> done);
    // Ends the sending side after what was written.
    void finish();
    // Called once when the peer asks us to stop sending (or the connection ends).
    void on_stopped(std::function<void()> stopped);
    // Abandons both directions with an application code.
    void abort(std::uint64_t code);
    explicit operator bool() const { return ref_ != nullptr; }

    // Made by the transport.
    explicit Stream(std::shared_ptr<StreamRef> ref) : ref_(std::move(ref)) {}

private:
    std::shared_ptr<StreamRef> ref_;
};

class Session {
public:
    Session() = default;
    // The next bidirectional stream the peer opens; fails once the session
    // or the connection has ended.
    void accept_stream(std::function<void(Result<Stream>)> done);
    // A new bidirectional stream of this session; waits while the peer's
    // stream limit is reached.
    void open_stream(std::function<void(Result<Stream>)> done);
    // Closes the connection with an application code and reason.
    void close(std::uint64_t code, std::string reason);
    // Ends the WebTransport session (capsule and end of its stream); the
    // connection stays until the peer or `close` ends it.
    void close_session(std::uint32_t code, std::string reason);
    // Runs once when the connection ends, with how it ended; at once when it has.
    void on_closed(std::function<void(Error)> closed);
    // Whether the connection has ended, read without waiting: callers that
    // keep a session look before they use it again.
    bool closed() const;
    // "ip:port" of the peer ("[ip]:port" for IPv6).
    std::string remote_address() const;
    std::string remote_ip() const;
    // Runs `work` soon on the connection's strand (never inside this call),
    // where the calls it makes on this session's handles run at once: many
    // calls from another thread cost one trip to the strand, and what they
    // queue leaves in the same packets.
    void later(std::function<void()> work);
    explicit operator bool() const { return conn_ != nullptr; }

    // Made by the transport.
    explicit Session(std::shared_ptr<ConnEntry> conn) : conn_(std::move(conn)) {}

private:
    std::shared_ptr<ConnEntry> conn_;
};

// The session request of an incoming connection.
class SessionRequest {
public:
    // Made by the transport.
    SessionRequest(std::shared_ptr<ConnEntry> conn, std::string path) : conn_(std::move(conn)), path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // Answers 200 and gives the session.
    Session accept();
    // Answers with the status (404 for an address not served) and ends the request.
    void refuse(std::uint16_t status);

private:
    std::shared_ptr<ConnEntry> conn_;
    std::string path_;
};

// A QUIC connection that a client opened to the server.
class Incoming {
public:
    std::string remote_address() const;
    std::string remote_ip() const;
    // Its session request, or how the connection ended before one came.
    void session_request(std::function<void(Result<SessionRequest>)> done);
    void close(std::uint64_t code, std::string reason);
    // Runs once when the connection ends, with how it ended.
    void on_closed(std::function<void(Error)> closed);

    // Made by the transport.
    explicit Incoming(std::shared_ptr<ConnEntry> conn) : conn_(std::move(conn)) {}

private:
    std::shared_ptr<ConnEntry> conn_;
};

// Limits of a server, per peer address and in total. A peer beyond them is
// refused at its first packet.
inline constexpr std::size_t k_max_connections = 256;
inline constexpr std::size_t k_max_connections_per_address = 16;
inline constexpr std::size_t k_handshakes_per_address_per_second = 10;
// Streams a peer may have open on one connection at once, each way.
inline constexpr std::uint64_t k_max_streams_per_connection = 100;

struct ServerOptions {
    std::size_t max_connections = k_max_connections;
    std::size_t max_connections_per_address = k_max_connections_per_address;
    std::size_t handshakes_per_address_per_second = k_handshakes_per_address_per_second;
    // Monotonic nanoseconds for counting handshakes; tests freeze it.
    std::function<std::uint64_t()> admission_clock;
};

class Server {
public:
    Server() = default;
    // A server on a bound UDP socket (the descriptor is taken over).
    static Result<Server> open(boost::asio::io_context& io, int udp_socket, const TlsIdentity& identity,
                               ServerOptions options = {});
    // The next incoming connection. One wait at a time.
    void next_connection(std::function<void(Result<Incoming>)> done);
    // New handshakes present this identity; established connections go on.
    Result<void> replace_identity(const TlsIdentity& identity);
    std::uint16_t local_port() const;
    // Closes every connection and the socket.
    void close();
    explicit operator bool() const { return endpoint_ != nullptr; }

private:
    std::shared_ptr<Endpoint> endpoint_;
};

// A UDP socket bound to the address and port (0: any free port); for an
// IPv6 address, IPv6-only is switched off so that IPv4 peers reach it too.
Result<int> bind_udp(const std::string& ip, std::uint16_t port);

// How long a connection may hear nothing before it ends, unless the client
// asks for less (each side's wish is a bound; the shorter one holds).
inline constexpr std::chrono::milliseconds k_default_idle_timeout{60'000};

struct ClientOptions {
    // Where the certificate's hash must match; otherwise the handshake fails.
    CertHash pin{};
    // The idle time-out this client asks for; keep-alives every 15 s hold
    // a quiet session open within it.
    std::chrono::milliseconds idle_timeout = k_default_idle_timeout;
    // The most this client says it reads in one datagram; 0 announces
    // nothing, which by the rules means 65,527. Tests play peers with less.
    std::size_t max_udp_payload = 0;
};

// Opens a session to "https://host:port/path". The host is a literal IP
// address or a name that resolves.
void connect(boost::asio::io_context& io, const std::string& url, const ClientOptions& options,
             std::function<void(Result<Session>)> done);

}  // namespace tarnwick::net
