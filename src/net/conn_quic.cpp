// The QUIC half of a connection: ngtcp2 and GnuTLS set up, packets in and
// out, stream buffers and flow-control credit.

#include <netinet/in.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "net/conn.hpp"
#include "net/reflect.hpp"
#include "util/random.hpp"

namespace tarnwick::net {

namespace {

constexpr std::size_t k_cid_length = 18;
constexpr std::string_view k_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

// The key under which stateless reset tokens are made, one per process.
const std::array<std::uint8_t, 32>& reset_secret() {
    static const std::array<std::uint8_t, 32> secret = [] {
        std::array<std::uint8_t, 32> s{};
        random_fill(s);
        return s;
    }();
    return secret;
}

ngtcp2_path as_path(const Path& p) {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&p.local));
    path.local.addrlen = p.local_len;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&p.remote));
    path.remote.addrlen = p.remote_len;
    return path;
}

void random_cid(ngtcp2_cid& cid, std::size_t length) {
    cid.datalen = length;
    random_fill(std::span<std::uint8_t>(cid.data, length));
}

}  // namespace

struct Conn::ConnRef {
    ngtcp2_crypto_conn_ref ref{};
    Conn* self = nullptr;
};

std::string describe(const Ending& e) {
    switch (e.kind) {
        case Ending::Kind::none: return "open";
        case Ending::Kind::peer_closed:
            return "closed by peer: application code " + std::to_string(e.code) + (e.reason.empty() ? "" : ": " + e.reason);
        case Ending::Kind::local_closed: return "closed locally";
        case Ending::Kind::idle: return "timed out";
        case Ending::Kind::handshake_failed: return "handshake failed: " + e.reason;
        case Ending::Kind::protocol: return "protocol error " + std::to_string(e.code) + ": " + e.reason;
        case Ending::Kind::lost: return "connection lost: " + e.reason;
    }
    return "?";
}

// ---- TLS

Result<std::shared_ptr<ServerTls>> ServerTls::make(const TlsIdentity& identity) {
    auto tls = std::shared_ptr<ServerTls>(new ServerTls());
    if (gnutls_certificate_allocate_credentials(&tls->credentials_) != 0) {
        tls->credentials_ = nullptr;
        return fail(ErrorKind::internal, "TLS credentials could not be allocated");
    }
    gnutls_datum_t cert{const_cast<unsigned char*>(identity.cert_der.data()),
                        static_cast<unsigned>(identity.cert_der.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(identity.key_pkcs8.data()),
                       static_cast<unsigned>(identity.key_pkcs8.size())};
    const int rv = gnutls_certificate_set_x509_key_mem2(tls->credentials_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
    if (rv < 0) return fail(ErrorKind::invalid, std::string("the TLS identity does not load: ") + gnutls_strerror(rv));
    return tls;
}

ServerTls::~ServerTls() {
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

// ---- ngtcp2 callbacks

struct Conn::Callbacks {
    static Conn* self(void* user_data) { return static_cast<Conn*>(user_data); }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn_; }

    // The client's pin: the SHA-256 of the server's first certificate.
    static int verify_pin(gnutls_session_t session) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        const Conn* conn = static_cast<const Conn*>(ref->user_data);
        unsigned count = 0;
        const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
        if (certs == nullptr || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
        CertHash hash{};
        if (gnutls_hash_fast(GNUTLS_DIG_SHA256, certs[0].data, certs[0].size, hash.data()) != 0) {
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        return hash == conn->pin_ ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    }

    static void rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
        random_fill(std::span<std::uint8_t>(dest, length));
    }

    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
        random_cid(*cid, length);
        const auto& secret = reset_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        if (self(user)->events_.new_cid) self(user)->events_.new_cid(*cid);
        return 0;
    }

    static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
        if (self(user)->events_.retired_cid) self(user)->events_.retired_cid(*cid);
        return 0;
    }

    static int handshake_completed(ngtcp2_conn* conn, void* user) {
        ngtcp2_conn_set_keep_alive_timeout(conn, k_keep_alive);
        // The control stream and the codec must exist before a request
        // stream that arrived with the client's Finished is parsed.
        self(user)->start_h3();
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                size_t length, void* user, void*) {
        return self(user)->on_stream_data(id, ByteView(data, length), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    }

    static int acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* user, void*) {
        self(user)->on_acked(id, offset, length);
        return 0;
    }

    static int stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
        self(user)->on_stream_closed(id);
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
        Conn* c = self(user);
        auto it = c->streams_.find(id);
        if (it == c->streams_.end()) return 0;
        it->second.reset_in = true;
        it->second.reset_code = code;
        if (it->second.on_readable) it->second.on_readable();
        return 0;
    }

    static int stop_sending(ngtcp2_conn* conn, int64_t id, uint64_t code, void* user, void*) {
        Conn* c = self(user);
        auto it = c->streams_.find(id);
        if (it == c->streams_.end()) return 0;
        Stream& s = it->second;
        s.stopped_out = true;
        ngtcp2_conn_shutdown_stream_write(conn, id, code);
        if (s.on_stopped) s.on_stopped();
        if (s.on_writable) s.on_writable();
        return 0;
    }

    static int extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
        auto it = self(user)->streams_.find(id);
        if (it != self(user)->streams_.end()) {
            it->second.blocked = false;
            self(user)->mark_sendable(it->second);
        }
        return 0;
    }

    static int ack_datagram(ngtcp2_conn*, uint64_t id, void* user) {
        self(user)->probe_answered(id, true);
        return 0;
    }

    static int lost_datagram(ngtcp2_conn*, uint64_t id, void* user) {
        self(user)->probe_answered(id, false);
        return 0;
    }

    static int extend_local_bidi(ngtcp2_conn*, uint64_t, void* user) {
        if (self(user)->events_.streams_available) self(user)->events_.streams_available();
        return 0;
    }

    static ngtcp2_callbacks table(Role role) {
        ngtcp2_callbacks cb{};
        if (role == Role::client) {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        } else {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand;
        cb.get_new_connection_id = new_cid;
        cb.remove_connection_id = remove_cid;
        cb.handshake_completed = handshake_completed;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.stream_stop_sending = stop_sending;
        cb.extend_max_stream_data = extend_stream_data;
        cb.extend_max_local_streams_bidi = extend_local_bidi;
        cb.ack_datagram = ack_datagram;
        cb.lost_datagram = lost_datagram;
        return cb;
    }
};

namespace {

// Two programs on one computer: loopback carries datagrams of 64 KiB.
// Datagrams of this size (two to a batch of segments) take a fraction of
// the per-packet work and the acknowledgements of ones that would cross a
// LAN. The path takes them, but a peer may read into smaller buffers
// whatever it announces, so the size is used only once a probe of it came
// back acknowledged (`Conn::start_probes`); elsewhere the library's own
// size and its path discovery hold.
constexpr std::size_t k_loopback_datagram = 32'000;
// Room in a probe for the packet's header, its tag, the frame's own bytes
// and an acknowledgement sent with it.
constexpr std::size_t k_probe_overhead = 64;
// A probe's DATAGRAM frame is an HTTP/3 datagram for a stream that is never
// opened (number 2^32 - 4, which every reader's stream numbers can hold),
// which a peer drops.
constexpr std::uint64_t k_probe_quarter_stream = (1ull << 30) - 1;

bool loopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family != AF_INET6) return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// A loopback peer whose sizes are ours to choose: not a shim of a relayed
// flow, whose datagrams cross the reflector within 1,504 bytes with their
// flow id, so that it keeps the library's size and discovery.
bool sized_here(const sockaddr_storage& address) {
    if (!loopback(address)) return false;
    const auto peer = reflect::Address::from_sockaddr(address);
    return !(peer && reflect::relayed(*peer));
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const Path& path, Tstamp now,
                   Tstamp idle_timeout = k_idle_timeout) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    settings.handshake_timeout = k_handshake_timeout;
    settings.max_window = k_connection_window;
    settings.max_stream_window = k_stream_window;
    // BBR v2 paces by the bandwidth it measures. Cubic caps its window near
    // the delivery rate times the least round trip seen: where the round
    // trip is mostly the time the peer takes to read a batch (loopback, a
    // LAN), that cap starved one stream to a third of its speed in some runs.
    settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
    if (sized_here(path.remote)) {
        // Packet sizes are ours to choose (`Conn::send`): the library
        // would write every packet up to this size.
        settings.max_tx_udp_payload_size = k_loopback_datagram;
        settings.no_tx_udp_payload_size_shaping = 1;
        settings.no_pmtud = 1;
    }
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = k_stream_window;
    params.initial_max_stream_data_bidi_remote = k_stream_window;
    params.initial_max_stream_data_uni = 64 * 1024;
    params.initial_max_data = k_connection_window;
    params.initial_max_streams_bidi = k_max_streams_per_connection;
    params.initial_max_streams_uni = k_max_uni_streams;
    params.max_idle_timeout = idle_timeout;
    params.active_connection_id_limit = 7;
    params.max_datagram_frame_size = 65535;
}

}  // namespace

// A loopback path: packets begin at the size every QUIC reader takes, and
// the larger ones wait for their probes.
void Conn::start_probes() {
    if (!sized_here(path_.remote)) return;
    tx_size_ = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
    probe_sizes_ = {NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE, k_loopback_datagram};
}

// One packet of at most `capacity` bytes holding a DATAGRAM frame that
// fills it to the next size to prove; 0 when none is due or the congestion
// window holds it back.
std::size_t Conn::write_probe(std::uint8_t* out, std::size_t capacity, Tstamp now) {
    if (probe_sizes_.empty() || probe_bytes_ != 0 || !peer_datagrams_ || !ngtcp2_conn_get_handshake_completed(conn_))
        return 0;
    const std::size_t size = probe_sizes_.front();
    const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
    if (peer == nullptr || peer->max_udp_payload_size < size || peer->max_datagram_frame_size < size ||
        capacity < size) {
        probe_sizes_.clear();  // the peer takes no larger datagrams; neither will the next size
        return 0;
    }
    Bytes payload;
    payload.reserve(size - k_probe_overhead);
    h3::write_varint(payload, k_probe_quarter_stream);
    payload.resize(size - k_probe_overhead, 0);
    const ngtcp2_vec data{payload.data(), payload.size()};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, out, size, &accepted,
                                                       NGTCP2_WRITE_DATAGRAM_FLAG_NONE, probe_id_ + 1, &data, 1, now);
    if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        probe_sizes_.clear();
        return 0;
    }
    if (n < 0) {
        end_with(Ending::Kind::protocol, 0, ngtcp2_strerror(static_cast<int>(n)));
        return 0;
    }
    if (accepted != 0) {
        ++probe_id_;
        probe_bytes_ = static_cast<std::size_t>(n);
    } else if (static_cast<std::size_t>(n) > tx_size_) {
        // Other frames took the room, past the size proven: the packet is
        // not sent, and the library resends what it held as from a lost one.
        return 0;
    }
    return static_cast<std::size_t>(n);
}

void Conn::probe_answered(std::uint64_t id, bool arrived) {
    if (id != probe_id_ || probe_bytes_ == 0) return;
    const std::size_t bytes = probe_bytes_;
    probe_bytes_ = 0;
    if (arrived) {
        tx_size_ = std::max(tx_size_, bytes);
        probe_losses_ = 0;
        probe_sizes_.erase(probe_sizes_.begin());
    } else if (++probe_losses_ >= 2) {
        probe_sizes_.clear();
    }
}

Conn::Conn(Role role, const Path& path, Events events)
    : role_(role), path_(path), events_(std::move(events)), conn_ref_(std::make_unique<ConnRef>()) {
    conn_ref_->ref.get_conn = Callbacks::get_conn;
    conn_ref_->ref.user_data = this;
}

Conn::~Conn() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
    if (client_credentials_ != nullptr) gnutls_certificate_free_credentials(client_credentials_);
}

Result<void> Conn::setup_tls(gnutls_certificate_credentials_t credentials, const std::string& sni) {
    const unsigned flags = role_ == Role::server ? GNUTLS_SERVER : GNUTLS_CLIENT;
    if (gnutls_init(&tls_, flags | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
        tls_ = nullptr;
        return fail(ErrorKind::internal, "a TLS session could not be made");
    }
    const int configured = role_ == Role::server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                                                 : ngtcp2_crypto_gnutls_configure_client_session(tls_);
    if (configured != 0 || gnutls_priority_set_direct(tls_, k_priority.data(), nullptr) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials) != 0) {
        return fail(ErrorKind::internal, "the TLS session could not be set up");
    }
    gnutls_session_set_ptr(tls_, &conn_ref_->ref);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (!sni.empty()) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, sni.data(), sni.size());
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    return {};
}

Result<std::unique_ptr<Conn>> Conn::accept(ByteView packet, const Path& path, std::shared_ptr<ServerTls> tls,
                                           Tstamp now, Events events) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) {
        return fail(ErrorKind::invalid, "not the first packet of a QUIC connection");
    }
    std::unique_ptr<Conn> c(new Conn(Role::server, path, std::move(events)));
    c->server_tls_ = std::move(tls);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, path, now);
    params.original_dcid = hd.dcid;
    ngtcp2_cid scid;
    random_cid(scid, k_cid_length);
    const ngtcp2_callbacks callbacks = Callbacks::table(Role::server);
    const ngtcp2_path p = as_path(path);
    if (ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &p, hd.version, &callbacks, &settings, &params, nullptr,
                               c.get()) != 0) {
        c->conn_ = nullptr;
        return fail(ErrorKind::internal, "a QUIC connection could not be made");
    }
    TRY(c->setup_tls(c->server_tls_->credentials(), ""));
    c->start_probes();
    if (c->events_.new_cid) c->events_.new_cid(scid);
    c->receive(packet, path, now);
    return c;
}

Result<std::unique_ptr<Conn>> Conn::connect(const Path& path, std::string authority, std::string url_path,
                                            CertHash pin, Tstamp now, Events events, Tstamp idle_timeout,
                                            std::size_t max_udp_payload) {
    std::unique_ptr<Conn> c(new Conn(Role::client, path, std::move(events)));
    c->pin_ = pin;
    c->authority_ = std::move(authority);
    c->url_path_ = std::move(url_path);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, path, now, idle_timeout);
    if (max_udp_payload != 0) params.max_udp_payload_size = max_udp_payload;
    ngtcp2_cid scid, dcid;
    random_cid(scid, k_cid_length);
    random_cid(dcid, k_cid_length);
    const ngtcp2_callbacks callbacks = Callbacks::table(Role::client);
    const ngtcp2_path p = as_path(path);
    if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                               nullptr, c.get()) != 0) {
        c->conn_ = nullptr;
        return fail(ErrorKind::internal, "a QUIC connection could not be made");
    }
    if (gnutls_certificate_allocate_credentials(&c->client_credentials_) != 0) {
        c->client_credentials_ = nullptr;
        return fail(ErrorKind::internal, "TLS credentials could not be allocated");
    }
    gnutls_certificate_set_verify_function(c->client_credentials_, Callbacks::verify_pin);
    // A name for SNI only when the authority is not an address.
    std::string host = c->authority_;
    if (!host.empty() && host.front() == '[') {
        host.clear();
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    const bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
    TRY(c->setup_tls(c->client_credentials_, numeric ? "" : host));
    c->start_probes();
    if (c->events_.new_cid) c->events_.new_cid(scid);
    return c;
}

void Conn::end_with(Ending::Kind kind, std::uint64_t code, std::string reason) {
    if (ending_.kind != Ending::Kind::none) return;
    ending_ = Ending{kind, code, std::move(reason)};
}

bool Conn::draining() const {
    return conn_ != nullptr && (ngtcp2_conn_is_in_draining_period(conn_) || ngtcp2_conn_is_in_closing_period(conn_));
}

void Conn::receive(ByteView datagram, const Path& path, Tstamp now) {
    if (ending_.kind != Ending::Kind::none) return;
    now_ = now;
    const ngtcp2_path p = as_path(path);
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &p, &info, datagram.data(), datagram.size(), now);
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error err{};
        ngtcp2_conn_get_connection_close_error(conn_, &err);
        std::string reason(reinterpret_cast<const char*>(err.reason), err.reasonlen);
        if (err.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && err.error_code >= 0x100 &&
            err.error_code < 0x200 && !ngtcp2_conn_get_handshake_completed(conn_)) {
            end_with(Ending::Kind::handshake_failed, err.error_code, "TLS alert " + std::to_string(err.error_code - 0x100));
        } else {
            end_with(Ending::Kind::peer_closed, err.error_code, std::move(reason));
        }
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        end_with(Ending::Kind::lost, 0, "dropped");
        return;
    }
    ngtcp2_connection_close_error err{};
    Ending::Kind kind = Ending::Kind::protocol;
    if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&err, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        kind = Ending::Kind::handshake_failed;
    } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && ending_.kind != Ending::Kind::none) {
        // Ended from inside a callback of this read. A `close` there has
        // written its packet with its reason already: writing another here
        // would send the peer the code without the reason.
        if (closing_packet_pending_) return;
        const std::string& reason = ending_.reason;
        ngtcp2_connection_close_error_set_application_error(
            &err, ending_.code, reinterpret_cast<const uint8_t*>(reason.data()), std::min<std::size_t>(reason.size(), 1024));
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&err, rv, nullptr, 0);
    }
    closing_packet_.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_pkt_info pi{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, closing_packet_.data(),
                                                      closing_packet_.size(), &err, now);
    closing_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    closing_packet_pending_ = n > 0;
    end_with(kind, err.error_code, ngtcp2_strerror(rv));
}

void Conn::close(std::uint64_t app_code, std::string reason, Tstamp now) {
    if (ending_.kind != Ending::Kind::none) return;
    ngtcp2_connection_close_error err{};
    ngtcp2_connection_close_error_set_application_error(
        &err, app_code, reinterpret_cast<const uint8_t*>(reason.data()), std::min<std::size_t>(reason.size(), 1024));
    closing_packet_.resize(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_pkt_info pi{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, closing_packet_.data(),
                                                      closing_packet_.size(), &err, now);
    closing_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    closing_packet_pending_ = n > 0;
    end_with(Ending::Kind::local_closed, app_code, std::move(reason));
}

Tstamp Conn::expiry() const {
    if (ending_.kind != Ending::Kind::none) return closing_packet_pending_ ? 0 : k_never;
    return ngtcp2_conn_get_expiry(conn_);
}

namespace {
// Probe time-outs in a row, each twice as long as the one before, without
// any acknowledgement from the peer: after this many the peer is taken as
// gone (a process that ended without closing its connections), rather than
// waiting out the idle time-out. About 1.6 s on loopback, some 20 s at a
// 100 ms round trip; a lossy path that still acknowledges now and then
// never gets this far.
constexpr std::size_t k_unanswered_probes = 6;
}  // namespace

void Conn::on_expiry(Tstamp now) {
    if (ending_.kind != Ending::Kind::none) return;
    now_ = now;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == 0) {
        ngtcp2_conn_stat stat{};
        ngtcp2_conn_get_conn_stat(conn_, &stat);
        if (stat.pto_count >= k_unanswered_probes && ngtcp2_conn_get_handshake_completed(conn_))
            end_with(Ending::Kind::lost, 0, "the peer stopped answering");
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        end_with(Ending::Kind::idle, 0, "idle");
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        end_with(Ending::Kind::idle, 0, "handshake timed out");
    } else {
        end_with(Ending::Kind::protocol, 0, ngtcp2_strerror(rv));
    }
}

}  // namespace tarnwick::net
