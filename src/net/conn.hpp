#pragma once
// One QUIC connection carrying one WebTransport session: the ngtcp2
// connection with its GnuTLS session, our HTTP/3 layer over it, and the
// buffers of its streams. A state machine fed datagrams and the time, which
// gives back datagrams to send and the time it next wants to be woken; it
// owns no socket and reads no clock, so tests drive two of them against each
// other in memory. One thread at a time (the endpoint's); no locks.

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/h3.hpp"
#include "net/identity.hpp"
#include "net/qpack.hpp"
#include "net/transport.hpp"
#include "util/bytes.hpp"
#include "util/part_buffers.hpp"
#include "util/result.hpp"

struct ngtcp2_conn;
struct ngtcp2_cid;
struct ngtcp2_pkt_hd;
typedef struct gnutls_session_int* gnutls_session_t;
typedef struct gnutls_certificate_credentials_st* gnutls_certificate_credentials_t;

namespace tarnwick::net {

// Nanoseconds on a monotonic clock, as ngtcp2 counts time.
using Tstamp = std::uint64_t;
inline constexpr Tstamp k_never = UINT64_MAX;

// Transport limits. Each connection's unread bytes are bounded by its
// connection window, so all connections together hold at most
// k_max_connections * k_connection_window unread.
inline constexpr std::uint64_t k_stream_window = 4 * 1024 * 1024;
inline constexpr std::uint64_t k_connection_window = 8 * 1024 * 1024;
inline constexpr std::uint64_t k_max_uni_streams = 8;
// Bytes queued for sending on one stream before a writer is made to wait.
inline constexpr std::size_t k_send_high_water = 1024 * 1024;
inline constexpr Tstamp k_idle_timeout = 60'000'000'000;  // 60 s, the server's
inline constexpr Tstamp k_keep_alive = 15'000'000'000;    // 15 s
inline constexpr Tstamp k_handshake_timeout = 10'000'000'000;

struct Path {
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
};

// TLS setup shared by the connections of one server endpoint.
class ServerTls {
public:
    static Result<std::shared_ptr<ServerTls>> make(const TlsIdentity& identity);
    ~ServerTls();
    gnutls_certificate_credentials_t credentials() const { return credentials_; }

private:
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

// How a connection ended, as the application sees it.
struct Ending {
    enum class Kind { none, peer_closed, local_closed, idle, handshake_failed, protocol, lost } kind = Kind::none;
    std::uint64_t code = 0;
    std::string reason;
};
std::string describe(const Ending& ending);

// A stream's chunks held until acknowledged, oldest first: a vector taken
// from its front, since a deque allocates even while it stays empty and
// most streams hold one chunk or none.
class Outbox {
public:
    bool empty() const { return head_ == chunks_.size(); }
    Bytes& front() { return chunks_[head_]; }
    void push_back(Bytes chunk) { chunks_.push_back(std::move(chunk)); }
    // An acknowledged chunk of a part's size goes back to be reused for the
    // next part (util/part_buffers.hpp).
    void pop_front() {
        parts::give(std::move(chunks_[head_]));
        if (++head_ == chunks_.size()) {
            clear();
        } else if (head_ >= 64 && head_ * 2 >= chunks_.size()) {
            chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        chunks_.clear();
        head_ = 0;
    }
    std::vector<Bytes>::iterator begin() { return chunks_.begin() + static_cast<std::ptrdiff_t>(head_); }
    std::vector<Bytes>::iterator end() { return chunks_.end(); }

private:
    std::vector<Bytes> chunks_;
    std::size_t head_ = 0;
};

class Conn {
public:
    enum class Role { server, client };

    struct Stream {
        std::int64_t id = 0;
        enum class Kind { pending, control_in, control_out, qpack_in, skipped, connect, webtransport } kind =
            Kind::pending;
        bool local = false;
        bool bidi = false;
        // Reading.
        Bytes preamble;           // first bytes of a stream whose kind is not known yet
        h3::FrameReader frames;   // control and CONNECT streams
        h3::CapsuleReader capsules;
        bool headers_in = false;  // a request stream has had its HEADERS
        Bytes inbox;                // data for the application, from `inbox_head` on
        std::size_t inbox_head = 0;
        std::size_t inbox_bytes = 0;
        bool fin_in = false;
        bool reset_in = false;
        std::uint64_t reset_code = 0;
        bool stopped_out = false;  // the peer asked us to stop sending
        // Writing: chunks held until acknowledged.
        Outbox outbox;
        std::uint64_t acked = 0;    // stream offset acknowledged
        std::uint64_t sent = 0;     // stream offset handed to ngtcp2
        std::uint64_t queued = 0;   // stream offset queued by the application
        bool fin_queued = false;
        bool fin_sent = false;
        bool blocked = false;       // flow control holds it back
        bool in_send_queue = false;
        bool closed = false;
        bool handed_out = false;    // given to the application
        bool released = false;      // and let go again: what still comes is dropped
        // Wakers set by the endpoint on behalf of the application.
        std::function<void()> on_readable;
        std::function<void()> on_writable;
        std::function<void()> on_stopped;

        std::size_t unsent() const { return static_cast<std::size_t>(queued - sent); }
        std::size_t unacked() const { return static_cast<std::size_t>(queued - acked); }
    };

    struct SessionCloseInfo {
        std::uint32_t code = 0;
        std::string reason;
    };
    // What the endpoint hears about.
    struct Events {
        std::function<void(const ngtcp2_cid&)> new_cid;
        std::function<void(const ngtcp2_cid&)> retired_cid;
        std::function<void(const std::string& path)> session_request;  // server: a CONNECT arrived
        std::function<void()> session_ready;                           // client: 200 to our CONNECT
        std::function<void(std::uint16_t status)> session_refused;     // client: another status
        std::function<void(std::int64_t id)> incoming_stream;          // a WebTransport stream of the peer
        std::function<void()> streams_available;                       // we may open more streams
        std::function<void(const SessionCloseInfo&)> session_closed;
    };

    // A server connection for the first Initial packet of a client; none when
    // the packet is not a valid Initial.
    static Result<std::unique_ptr<Conn>> accept(ByteView packet, const Path& path,
                                                std::shared_ptr<ServerTls> tls, Tstamp now, Events events);
    // A client connection to `authority` (host[:port]) asking for `path`,
    // accepting only the certificate whose SHA-256 is `pin`, ending after
    // `idle_timeout` of silence (or the server's shorter one), announcing
    // `max_udp_payload` as the most it reads in one datagram (0: none, which
    // means 65,527).
    static Result<std::unique_ptr<Conn>> connect(const Path& path, std::string authority, std::string url_path,
                                                 CertHash pin, Tstamp now, Events events,
                                                 Tstamp idle_timeout = k_idle_timeout, std::size_t max_udp_payload = 0);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    Role role() const { return role_; }
    const Path& path() const { return path_; }

    // A datagram from the peer. After an error, or once closing, `ending()` tells.
    void receive(ByteView datagram, const Path& path, Tstamp now);
    // Writes the datagrams due now into `out` (each of `segment` bytes but
    // the last, as UDP segmentation offload wants them); gives how many bytes
    // were written, 0 when nothing is due.
    std::size_t send(std::uint8_t* out, std::size_t capacity, std::size_t& segment, Tstamp now);
    Tstamp expiry() const;
    void on_expiry(Tstamp now);

    // The session: the server answers the CONNECT; either side may close it.
    void answer_session(std::uint16_t status);
    void close(std::uint64_t app_code, std::string reason, Tstamp now);
    void close_session(std::uint32_t code, std::string reason);
    bool finished() const { return ending_.kind != Ending::Kind::none && !closing_packet_pending_; }
    bool draining() const;
    const Ending& ending() const { return ending_; }
    std::optional<std::string> session_path() const { return session_path_; }
    bool session_open() const { return session_id_ >= 0 && session_answered_ == 200 && !session_closed_; }
    bool session_closed() const { return session_closed_; }

    // Streams of the session.
    std::optional<std::int64_t> open_stream();  // none when the peer's limit is reached
    Stream* stream(std::int64_t id);
    // Queues data (and the end) for sending; the chunk is kept until acknowledged.
    void write(std::int64_t id, Bytes data, bool fin);
    // Takes up to `max` bytes of received data, giving flow-control credit back.
    Bytes read(std::int64_t id, std::size_t max);
    // Abandons a stream both ways with an application code.
    void abort_stream(std::int64_t id, std::uint64_t code);
    void stop_reading(std::int64_t id, std::uint64_t code);
    // The application let go of a stream: an unfinished one is abandoned.
    void release(std::int64_t id);

    // Tests of hostile peers: a stream of ours whose bytes go out exactly as
    // written, with no preamble or framing added.
    std::optional<std::int64_t> open_raw_stream(bool bidi);

    // ngtcp2 callbacks land here (conn_quic.cpp).
    struct Callbacks;

private:
    explicit Conn(Role role, const Path& path, Events events);

    // conn_quic.cpp
    Result<void> setup_tls(gnutls_certificate_credentials_t credentials, const std::string& sni);
    void end_with(Ending::Kind kind, std::uint64_t code, std::string reason);
    int on_stream_data(std::int64_t id, ByteView data, bool fin);
    void on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length);
    void on_stream_closed(std::int64_t id);
    std::size_t write_packet(std::uint8_t* out, std::size_t capacity, Tstamp now);
    void start_probes();
    std::size_t write_probe(std::uint8_t* out, std::size_t capacity, Tstamp now);
    void probe_answered(std::uint64_t id, bool arrived);
    Stream& ensure_stream(std::int64_t id);
    static bool wants_send(const Stream& s);
    void mark_sendable(Stream& s);

    // conn_h3.cpp
    void start_h3();
    void h3_data(Stream& s, ByteView data);
    void h3_preamble(Stream& s, ByteView data);
    void h3_fin(Stream& s);
    void control_frame(Stream& s, const h3::Frame& f);
    void connect_frame(Stream& s, const h3::Frame& f);
    void headers_received(Stream& s, ByteView block);
    void capsule_received(Stream& s, const h3::Capsule& c);
    void deliver(Stream& s, ByteView data);
    void h3_error(std::uint64_t code, std::string reason);

    Role role_;
    Path path_;
    Events events_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    gnutls_certificate_credentials_t client_credentials_ = nullptr;
    std::shared_ptr<ServerTls> server_tls_;
    struct ConnRef;
    std::unique_ptr<ConnRef> conn_ref_;
    CertHash pin_{};
    std::string authority_;
    std::string url_path_;

    std::map<std::int64_t, Stream> streams_;
    std::unique_ptr<Qpack> qpack_;
    std::int64_t control_out_ = -1;
    std::int64_t control_in_ = -1;
    bool peer_settings_ = false;
    std::int64_t session_id_ = -1;
    std::uint16_t session_answered_ = 0;
    std::optional<std::string> session_path_;
    bool session_closed_ = false;
    std::vector<std::int64_t> waiting_for_session_;  // WebTransport streams that came before their session

    Ending ending_;
    bool closing_packet_pending_ = false;
    Bytes closing_packet_;
    Tstamp now_ = 0;
    std::deque<std::int64_t> sendable_;  // streams that may have bytes to send, in turn

    // Datagram sizes on a path that may take large ones (loopback), where the
    // library's own shaping is off: the size proven to arrive (0: the
    // library shapes packets itself), the sizes still to be proven, smallest
    // first, and the probe in flight. A size is proven by a padded probe that
    // the peer acknowledged; one lost twice is given up with all above it.
    std::size_t tx_size_ = 0;
    std::vector<std::size_t> probe_sizes_;
    std::uint64_t probe_id_ = 0;
    std::size_t probe_bytes_ = 0;  // the probe in flight, 0: none
    int probe_losses_ = 0;         // of the size being tried
    bool peer_datagrams_ = false;  // the peer's SETTINGS take HTTP/3 datagrams

    friend struct Callbacks;
};

}  // namespace tarnwick::net
