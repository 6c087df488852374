#pragma once
// The socket side of the transport: one UDP socket, its connections routed
// by connection id, their timers, and the waiters of the public handles.
// Everything here runs on the endpoint's strand (see transport.hpp). Private
// to src/net; this is the one header that brings in Asio.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "net/conn.hpp"
#include "net/transport.hpp"

struct ngtcp2_version_cid;

namespace tarnwick::net {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

Tstamp steady_now();
std::string ip_text(const sockaddr_storage& address);
std::string address_text(const sockaddr_storage& address);

struct PendingRead {
    std::size_t max = 0;
    std::function<void(Result<Chunk>)> done;
};

struct ConnEntry : std::enable_shared_from_this<ConnEntry> {
    explicit ConnEntry(const std::shared_ptr<Endpoint>& owner);
    // Held weakly: the endpoint holds its live connections, and a handle the
    // application keeps must not keep a finished endpoint alive.
    std::weak_ptr<Endpoint> endpoint;
    Strand strand;
    std::unique_ptr<Conn> conn;
    std::unique_ptr<asio::steady_timer> timer;
    Tstamp timer_at = k_never;
    std::vector<std::string> cids;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    std::string ip;

    bool ended = false;
    // `ended` for readers off the strand.
    std::atomic<bool> gone{false};
    Error end_error;
    bool flush_posted = false;
    bool expire_posted = false;
    int spins = 0;  // wake-ups in a row taken without a timer
    bool fed = false;  // took datagrams in the batch being read
    Bytes unsent;  // a batch the socket would not take yet
    std::size_t unsent_segment = 0;

    // Server: the session request.
    std::optional<std::string> request_path;
    std::function<void(Result<SessionRequest>)> request_waiter;
    bool request_given = false;
    // Client: the open.
    std::function<void(Result<Session>)> connect_waiter;
    // Session.
    std::deque<std::int64_t> incoming;
    std::function<void(Result<Stream>)> accept_waiter;
    std::deque<std::function<void(Result<Stream>)>> open_waiters;
    std::vector<std::function<void(Error)>> closed_waiters;
    std::map<std::int64_t, PendingRead> reads;
    std::map<std::int64_t, std::function<void(Result<void>)>> writes;
    std::map<std::int64_t, std::function<void()>> stops;
    std::set<std::int64_t> wakes;  // streams with a wake-up on its way
};

struct StreamRef {
    std::shared_ptr<ConnEntry> entry;
    std::int64_t id = 0;
    ~StreamRef();
};

struct Endpoint : std::enable_shared_from_this<Endpoint> {
    Endpoint(asio::io_context& io, asio::ip::udp::socket socket, bool server);

    asio::io_context& io;
    Strand strand;
    asio::ip::udp::socket socket;
    bool server;
    std::shared_ptr<ServerTls> tls;
    ServerOptions options;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    bool closed = false;
    bool gso = true;
    bool waiting_writable = false;
    std::set<std::shared_ptr<ConnEntry>> blocked;  // waiting for the socket to take more

    std::unordered_map<std::string, std::shared_ptr<ConnEntry>> routes;
    std::set<std::shared_ptr<ConnEntry>> conns;
    std::set<std::shared_ptr<ConnEntry>> ending;  // ended, waiters not yet told
    std::deque<std::shared_ptr<ConnEntry>> accepted;
    std::function<void(Result<Incoming>)> accept_waiter;
    std::map<std::string, std::size_t> per_address;
    std::map<std::string, std::deque<Tstamp>> handshakes;

    std::vector<std::shared_ptr<ConnEntry>> fed;
    std::vector<std::uint8_t> rx;
    std::vector<std::uint8_t> tx;

    void start();
    void receive_ready();
    // Sends and re-arms for each connection that took datagrams.
    void answer_fed();
    void datagram(ByteView data, const sockaddr_storage& from, socklen_t from_len);
    void admit(ByteView data, const sockaddr_storage& from, socklen_t from_len);
    void refuse(ByteView data, const sockaddr_storage& from, socklen_t from_len);
    // Answers a client's first datagram of a QUIC version we do not speak
    // with the versions we do.
    void negotiate(ByteView data, const ngtcp2_version_cid& vc, const sockaddr_storage& from, socklen_t from_len);
    Conn::Events events_for(const std::shared_ptr<ConnEntry>& entry);
    void after_io(const std::shared_ptr<ConnEntry>& entry);
    bool flush(const std::shared_ptr<ConnEntry>& entry);
    // Bytes of the batch the socket took.
    std::size_t send_batch(const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data, std::size_t size,
                           std::size_t segment);
    void wait_writable();
    void arm_timer(const std::shared_ptr<ConnEntry>& entry);
    void end(const std::shared_ptr<ConnEntry>& entry);
    // Sends soon, after what is queued on the strand; `expire` also runs due timers.
    void post_flush(const std::shared_ptr<ConnEntry>& entry, bool expire = false);
    void close_all();
    // The io_context is going away: drop every connection and every waiting
    // callback, so that callbacks holding handles cannot keep them alive.
    void forget_all();
    // Enrols the endpoint for that with its io_context.
    void enrol();

    // Runs a user callback later on the strand, never inside the connection's own work.
    template <class F>
    void later(F&& f) {
        asio::post(strand, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
    }
};

// Completes whatever waiters of one stream can complete now.
void wake_stream(const std::shared_ptr<ConnEntry>& entry, std::int64_t id);
// The same for the session's stream waiters (accept and open).
void wake_session(const std::shared_ptr<ConnEntry>& entry);
// Every waiter of a connection that has ended.
void wake_all(const std::shared_ptr<ConnEntry>& entry);

}  // namespace tarnwick::net
