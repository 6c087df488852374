// The streams of a connection: their receive and send buffers, the credit
// given back as the application reads, and packets filled from the streams
// that have bytes to send, in turn.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "net/conn.hpp"

namespace tarnwick::net {

Conn::Stream& Conn::ensure_stream(std::int64_t id) {
    auto [it, fresh] = streams_.try_emplace(id);
    if (fresh) {
        it->second.id = id;
        it->second.bidi = (id & 0x2) == 0;
        it->second.local = ngtcp2_conn_is_local_stream(conn_, id) != 0;
    }
    return it->second;
}

Conn::Stream* Conn::stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

int Conn::on_stream_data(std::int64_t id, ByteView data, bool fin) {
    Stream& s = ensure_stream(id);
    h3_data(s, data);
    if (fin) h3_fin(s);
    return ending_.kind == Ending::Kind::none ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

void Conn::deliver(Stream& s, ByteView data) {
    if (!data.empty()) {
        s.inbox.insert(s.inbox.end(), data.begin(), data.end());
        s.inbox_bytes += data.size();
    }
    if (s.handed_out && s.on_readable) s.on_readable();
}

Bytes Conn::read(std::int64_t id, std::size_t max) {
    Stream* s = stream(id);
    Bytes out;
    if (s == nullptr || s->inbox_bytes == 0) return out;
    if (s->inbox_head == 0 && s->inbox_bytes <= max) {
        // All of it: handed over without a copy.
        out.swap(s->inbox);
        // Room for what still comes, as much as came before; a stream that
        // has ended gets none.
        if (!s->fin_in && !s->reset_in) s->inbox.reserve(std::min<std::size_t>(out.capacity(), 256 * 1024));
    } else {
        const std::size_t take = std::min(max, s->inbox_bytes);
        const auto from = s->inbox.begin() + static_cast<std::ptrdiff_t>(s->inbox_head);
        out.assign(from, from + static_cast<std::ptrdiff_t>(take));
        s->inbox_head += take;
        if (s->inbox_head == s->inbox.size()) {
            s->inbox.clear();
            s->inbox_head = 0;
        } else if (s->inbox_head >= 64 * 1024 && s->inbox_head * 2 >= s->inbox.size()) {
            // A reader taking small pieces while data keeps coming: drop what it took.
            s->inbox.erase(s->inbox.begin(), s->inbox.begin() + static_cast<std::ptrdiff_t>(s->inbox_head));
            s->inbox_head = 0;
        }
    }
    s->inbox_bytes -= out.size();
    if (!out.empty() && !s->closed) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, out.size());
        ngtcp2_conn_extend_max_offset(conn_, out.size());
    } else if (!out.empty()) {
        ngtcp2_conn_extend_max_offset(conn_, out.size());
    }
    return out;
}

void Conn::write(std::int64_t id, Bytes data, bool fin) {
    Stream* s = stream(id);
    if (s == nullptr || s->fin_queued || s->stopped_out) return;
    s->queued += data.size();
    if (!data.empty()) s->outbox.push_back(std::move(data));
    s->fin_queued = fin;
    mark_sendable(*s);
}

void Conn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
    Stream* s = stream(id);
    if (s == nullptr) return;
    const std::size_t before = s->unacked();
    std::uint64_t end = offset + length;
    while (!s->outbox.empty() && s->acked + s->outbox.front().size() <= end) {
        s->acked += s->outbox.front().size();
        s->outbox.pop_front();
    }
    if (before >= k_send_high_water && s->unacked() < k_send_high_water && s->on_writable) s->on_writable();
}

void Conn::on_stream_closed(std::int64_t id) {
    auto it = streams_.find(id);
    if (!ngtcp2_conn_is_local_stream(conn_, id)) {
        if ((id & 0x2) == 0) {
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        }
    }
    if (it == streams_.end()) return;
    Stream& s = it->second;
    s.closed = true;
    s.outbox.clear();
    if (s.id == session_id_ && !session_closed_) {
        session_closed_ = true;
        if (events_.session_closed) events_.session_closed(SessionCloseInfo{0, ""});
    }
    if (s.handed_out) {
        if (!s.fin_in && !s.reset_in) {
            s.reset_in = true;
        }
        if (s.on_readable) s.on_readable();
        if (s.on_writable) s.on_writable();
        return;
    }
    streams_.erase(it);
}

void Conn::abort_stream(std::int64_t id, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream(conn_, id, code);
    if (Stream* s = stream(id)) {
        s->outbox.clear();
        s->fin_queued = true;
        s->fin_sent = true;
        s->stopped_out = true;
    }
}

void Conn::stop_reading(std::int64_t id, std::uint64_t code) { ngtcp2_conn_shutdown_stream_read(conn_, id, code); }

void Conn::release(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& s = it->second;
    s.handed_out = false;
    s.released = true;
    s.on_readable = nullptr;
    s.on_writable = nullptr;
    s.on_stopped = nullptr;
    if (s.closed) {
        streams_.erase(it);
        return;
    }
    if (ending_.kind != Ending::Kind::none) return;
    // Unread data is credited back so that it never holds the connection's window.
    if (s.inbox_bytes > 0) ngtcp2_conn_extend_max_offset(conn_, s.inbox_bytes);
    s.inbox.clear();
    s.inbox_head = 0;
    s.inbox_bytes = 0;
    if (!s.fin_in && !s.reset_in) stop_reading(id, h3::k_request_cancelled);
    if (!s.fin_queued) {
        ngtcp2_conn_shutdown_stream_write(conn_, id, h3::k_request_cancelled);
        s.outbox.clear();
        s.stopped_out = true;
    }
}

std::optional<std::int64_t> Conn::open_stream() {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
    Stream& s = ensure_stream(id);
    s.kind = Stream::Kind::webtransport;
    s.handed_out = true;
    Bytes preamble;
    h3::write_varint(preamble, h3::k_stream_webtransport_bidi);
    h3::write_varint(preamble, static_cast<std::uint64_t>(session_id_));
    write(id, std::move(preamble), false);
    // The preamble is ours, not the application's: it never counts against its writes.
    return id;
}

std::optional<std::int64_t> Conn::open_raw_stream(bool bidi) {
    std::int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv != 0) return std::nullopt;
    Stream& s = ensure_stream(id);
    s.kind = Stream::Kind::webtransport;
    s.handed_out = true;
    return id;
}

bool Conn::wants_send(const Stream& s) {
    return !s.blocked && !s.closed && !s.stopped_out && (s.unsent() > 0 || (s.fin_queued && !s.fin_sent));
}

void Conn::mark_sendable(Stream& s) {
    if (s.in_send_queue || !wants_send(s)) return;
    s.in_send_queue = true;
    sendable_.push_back(s.id);
}

// Fills the vectors with the stream's unsent bytes; whether they are all of them.
namespace {

std::size_t unsent_vectors(Conn::Stream& s, std::array<ngtcp2_vec, 16>& vecs, bool& all) {
    std::size_t count = 0;
    std::size_t total = 0;
    std::uint64_t offset = s.acked;
    for (auto& chunk : s.outbox) {
        if (count == vecs.size()) break;
        const std::uint64_t chunk_end = offset + chunk.size();
        if (chunk_end > s.sent) {
            const std::size_t skip = static_cast<std::size_t>(s.sent > offset ? s.sent - offset : 0);
            vecs[count++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
            total += chunk.size() - skip;
        }
        offset = chunk_end;
    }
    all = total == s.unsent();
    return count;
}

}  // namespace

// One packet into `out`; 0 when nothing is due. Streams with data take turns
// from the send queue, one packet each.
std::size_t Conn::write_packet(std::uint8_t* out, std::size_t capacity, Tstamp now) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t tries = sendable_.size() * 2 + 4;
    while (true) {
        Stream* s = nullptr;
        while (!sendable_.empty() && tries > 0) {
            --tries;
            Stream* front = stream(sendable_.front());
            if (front != nullptr && wants_send(*front)) {
                s = front;
                break;
            }
            if (front != nullptr) front->in_send_queue = false;
            sendable_.pop_front();
        }
        std::array<ngtcp2_vec, 16> vecs{};
        std::size_t count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s != nullptr) {
            bool all = false;
            count = unsent_vectors(*s, vecs, all);
            if (s->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize consumed = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, capacity, &consumed, flags,
                                                         s != nullptr ? s->id : -1, vecs.data(), count, now);
        if (s != nullptr) {
            if (consumed >= 0) {
                s->sent += static_cast<std::uint64_t>(consumed);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->unsent() == 0) s->fin_sent = true;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked = true;
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                s->outbox.clear();
                s->stopped_out = true;
            }
            // Its turn is over: to the back of the queue, or out of it.
            sendable_.pop_front();
            s->in_send_queue = false;
            mark_sendable(*s);
        }
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            if (s == nullptr) return 0;
            continue;
        }
        if (n < 0) {
            end_with(Ending::Kind::protocol, 0, ngtcp2_strerror(static_cast<int>(n)));
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
}

std::size_t Conn::send(std::uint8_t* out, std::size_t capacity, std::size_t& segment, Tstamp now) {
    segment = 0;
    if (closing_packet_pending_) {
        closing_packet_pending_ = false;
        const std::size_t n = std::min(capacity, closing_packet_.size());
        std::memcpy(out, closing_packet_.data(), n);
        segment = n;
        return n;
    }
    if (ending_.kind != Ending::Kind::none) return 0;
    now_ = now;
    // A full packet: the size proven to arrive where the library does not
    // shape packets, else the size its path discovery has found.
    const std::size_t max_packet =
        tx_size_ != 0 ? tx_size_ : ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const std::size_t quantum = std::min(capacity, std::max(ngtcp2_conn_get_send_quantum(conn_), max_packet));
    std::size_t written = 0;
    while (written + max_packet <= quantum) {
        const std::size_t n = write_packet(out + written, max_packet, now);
        if (n == 0) break;
        if (segment == 0) segment = n;
        written += n;
        // Segments before the last must all be as long as the first: a
        // longer one after a short first would be cut at its length. So
        // any packet short of full ends the batch.
        if (n < max_packet) break;
    }
    // A probe of a larger size goes alone, once nothing else is due, so that
    // it carries nothing that its loss would hold up.
    if (written == 0) segment = written = write_probe(out, capacity, now);
    if (written > 0) ngtcp2_conn_update_pkt_tx_time(conn_, now);
    return written;
}

}  // namespace tarnwick::net
