// The HTTP/3 half of a connection: control streams and SETTINGS, the
// extended CONNECT that opens the WebTransport session, its capsules, and
// the streams that belong to the session. Unknown and GREASE settings,
// frames, capsules and stream types are skipped.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>

#include "net/conn.hpp"

namespace tarnwick::net {

namespace {

// Stream bytes enter at h3_data. While a stream's kind is still pending they go to h3_preamble,
// which settles the kind and passes the remainder back. Frames then reach control_frame or
// connect_frame, and the latter leads on to headers_received and capsule_received. These methods
// share the session's state: session_id_ is negative until a CONNECT exists, session_answered_ is
// 0 until a final status, and session_closed_ is set by whichever side ends the session first.
// start_h3 has to run before headers are coded, and the client sends its CONNECT only after the
// server's SETTINGS.
Bytes headers_frame(Qpack& qpack, std::int64_t id, const Headers& headers) {
    return h3::frame(h3::k_frame_headers, qpack.encode(id, headers));
}

}  // namespace

// Only records the ending: end_with keeps the first one, so a later error cannot replace its code
// or reason. Callers return straight after it, and the frame loops in h3_data stop once ending_ is
// set.
void Conn::h3_error(std::uint64_t code, std::string reason) { end_with(Ending::Kind::protocol, code, std::move(reason)); }

void Conn::start_h3() {
    qpack_ = std::make_unique<Qpack>();
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) {
        h3_error(h3::k_internal_error, "no control stream");
        return;
    }
    control_out_ = id;
    Stream& s = ensure_stream(id);
    s.kind = Stream::Kind::control_out;
    Bytes out;
    // The stream type has to come first and SETTINGS has to be the first frame after it. Both go
    // out in one write without a fin, because ending a control stream is a connection error in
    // HTTP/3.
    h3::write_varint(out, h3::k_stream_control);
    std::vector<h3::Setting> settings = {{h3::k_setting_h3_datagram, 1}, {h3::k_setting_enable_webtransport, 1}};
    // Extended CONNECT is something a server offers, so a server sends three settings and a client
    // two.
    if (role_ == Role::server) settings.insert(settings.begin(), {h3::k_setting_enable_connect_protocol, 1});
    const Bytes frame = h3::settings_frame(settings);
    out.insert(out.end(), frame.begin(), frame.end());
    write(id, std::move(out), false);
}

// The first bytes of a stream of the peer: its type, and for a WebTransport
// stream the session it belongs to.
void Conn::h3_preamble(Stream& s, ByteView data) {
    // Most streams bring their whole preamble in their first bytes: it is
    // read there, and kept aside only while it is cut short.
    ByteView bytes = data;
    // A preamble that was cut short is read again from its first byte. For example, with a 2-byte
    // type and a 1-byte session id, a first chunk of 1 byte is kept; a second of 9 makes 10 bytes,
    // of which 3 are used and 7 go on to h3_data.
    if (!s.preamble.empty()) {
        s.preamble.insert(s.preamble.end(), data.begin(), data.end());
        bytes = s.preamble;
    }
    // Copies only on the first short read; on later ones the new bytes have already been appended
    // above.
    auto keep = [&] {
        if (s.preamble.empty()) s.preamble.assign(data.begin(), data.end());
    };
    // Until the preamble is whole (16 bytes at most) its bytes stay uncredited.
    const auto first = h3::read_varint(bytes);
    if (!first) return keep();
    std::size_t used = first->size;
    if (!s.bidi) {
        switch (first->value) {
            case h3::k_stream_control:
                // Stream ids start at 0, so a negative control_in_ means that none has arrived
                // yet.
                if (control_in_ >= 0) return h3_error(h3::k_stream_creation_error, "a second control stream");
                control_in_ = s.id;
                s.kind = Stream::Kind::control_in;
                break;
            case h3::k_stream_qpack_encoder:
            case h3::k_stream_qpack_decoder:
                s.kind = Stream::Kind::qpack_in;
                break;
            case h3::k_stream_push:
                // Clients may not push at all, hence the creation error on a server. A client here
                // sends no MAX_PUSH_ID, so whatever push id a server uses is beyond the limit.
                return h3_error(role_ == Role::server ? h3::k_stream_creation_error : h3::k_id_error,
                                "a push stream");
            default:
                s.kind = Stream::Kind::skipped;
                // An unknown type costs only this stream, not the connection. Bytes that still
                // arrive for it are dropped and credited in h3_data.
                stop_reading(s.id, h3::k_stream_creation_error);
                break;
        }
    } else if (first->value == h3::k_stream_webtransport_bidi) {
        const auto session = h3::read_varint(bytes.subspan(used));
        if (!session) return keep();
        used += session->size;
        s.kind = Stream::Kind::webtransport;
        // A varint is never negative, so while session_id_ is still below 0 nothing matches and
        // the stream is refused just as one for a closed session is.
        if (static_cast<std::int64_t>(session->value) != session_id_ || session_closed_) {
            abort_stream(s.id, h3::k_webtransport_session_gone);
        } else {
            s.handed_out = true;
            if (session_open()) {
                if (events_.incoming_stream) events_.incoming_stream(s.id);
            } else {
                // The peer may open streams before the session is answered. They wait here until
                // answer_session announces or aborts them.
                waiting_for_session_.push_back(s.id);
            }
        }
    } else {
        s.kind = Stream::Kind::connect;
        // With nothing used up, the frame reader gets the varint back as the type of the stream's
        // first frame.
        used = 0;  // the varint began a frame
    }
    // The preamble is the transport's own; the rest is credited where it goes.
    ngtcp2_conn_extend_max_stream_offset(conn_, s.id, used);
    ngtcp2_conn_extend_max_offset(conn_, used);
    if (s.preamble.empty()) {
        if (used < bytes.size()) h3_data(s, bytes.subspan(used));
        return;
    }
    // Copied because `bytes` looks into s.preamble, which is released before the rest is handled.
    const Bytes rest(s.preamble.begin() + static_cast<std::ptrdiff_t>(used), s.preamble.end());
    s.preamble.clear();
    s.preamble.shrink_to_fit();
    if (!rest.empty()) h3_data(s, rest);
}

// The detour through h3_preamble happens once per chunk at most, since it calls back only after
// setting a kind other than pending. Frames may straddle chunks, and one chunk may hold several,
// so the readers live in the stream and are drained in a loop.
void Conn::h3_data(Stream& s, ByteView data) {
    if (s.kind == Stream::Kind::pending) return h3_preamble(s, data);
    std::size_t delivered = 0;
    switch (s.kind) {
        case Stream::Kind::webtransport:
            // Leaves `delivered` at 0, so bytes that no reader will take are credited below and do
            // not use up the connection's window.
            if (s.closed || s.reset_in || s.released) break;
            delivered = data.size();
            deliver(s, data);
            break;
        case Stream::Kind::control_in: {
            s.frames.feed(data);
            h3::Frame f;
            while (ending_.kind == Ending::Kind::none) {
                const auto status = s.frames.next(f);
                if (status == h3::FrameReader::Status::more) break;
                if (status == h3::FrameReader::Status::error) return h3_error(h3::k_frame_error, "a frame too long");
                control_frame(s, f);
            }
            break;
        }
        case Stream::Kind::connect: {
            s.frames.feed(data);
            h3::Frame f;
            while (ending_.kind == Ending::Kind::none && !s.closed) {
                const auto status = s.frames.next(f);
                if (status == h3::FrameReader::Status::more) break;
                if (status == h3::FrameReader::Status::error) {
                    // A bad frame here ends only the request stream, whereas on the control stream
                    // it ends the connection.
                    abort_stream(s.id, h3::k_frame_error);
                    break;
                }
                connect_frame(s, f);
            }
            break;
        }
        default:
            break;  // skipped streams and QPACK streams (the dynamic table is off)
    }
    // Credit is given here for bytes this layer consumed: 1,200 bytes of control frames give 1,200
    // back, while 1,200 handed to deliver give 0 here, so that a slow reader can hold the peer
    // back.
    const std::size_t own = data.size() - delivered;
    if (own > 0 && ending_.kind == Ending::Kind::none) {
        ngtcp2_conn_extend_max_stream_offset(conn_, s.id, own);
        ngtcp2_conn_extend_max_offset(conn_, own);
    }
}

void Conn::h3_fin(Stream& s) {
    switch (s.kind) {
        case Stream::Kind::webtransport:
            // Set before the empty delivery, which carries no bytes and serves only to let the
            // reader see the end.
            s.fin_in = true;
            deliver(s, {});
            break;
        case Stream::Kind::control_in:
            h3_error(h3::k_closed_critical_stream, "the control stream ended");
            break;
        case Stream::Kind::connect:
            // The peer ending the CONNECT stream without a close capsule counts as a close with
            // code 0 and no reason. The test on session_closed_ keeps the event from firing again
            // after a capsule, or after our own close.
            if (s.id == session_id_ && !session_closed_) {
                session_closed_ = true;
                if (!s.fin_queued) write(s.id, {}, true);
                if (events_.session_closed) events_.session_closed(SessionCloseInfo{0, ""});
            }
            break;
        default:
            break;
    }
}

void Conn::control_frame(Stream&, const h3::Frame& f) {
    // The first frame must be SETTINGS; once peer_settings_ is set, a second SETTINGS is an error
    // like the other misplaced frames below.
    if (!peer_settings_) {
        if (f.type != h3::k_frame_settings) return h3_error(h3::k_missing_settings, "the control stream began otherwise");
        const auto settings = h3::parse_settings(f.payload);
        if (!settings) return h3_error(h3::k_settings_error, "malformed settings");
        peer_settings_ = true;
        // write_probe sends nothing until this is true, as its probes are HTTP/3 datagrams.
        peer_datagrams_ = std::ranges::any_of(
            *settings, [](const h3::Setting& s) { return s.id == h3::k_setting_h3_datagram && s.value == 1; });
        if (role_ == Role::client && session_id_ < 0) {
            // The server has spoken: ask for the session.
            std::int64_t id = -1;
            if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) {
                return h3_error(h3::k_internal_error, "no stream for the session");
            }
            session_id_ = id;
            Stream& connect = ensure_stream(id);
            // Set by hand because we opened the stream: the reply goes straight to the frame
            // reader and not through h3_preamble.
            connect.kind = Stream::Kind::connect;
            const Headers request = {{":method", "CONNECT"},
                                     {":protocol", "webtransport"},
                                     {":scheme", "https"},
                                     {":authority", authority_},
                                     {":path", url_path_},
                                     {"sec-webtransport-http3-draft02", "1"}};
            // No fin, since the stream stays open for capsules as long as the session lasts.
            write(id, headers_frame(*qpack_, id, request), false);
        }
        return;
    }
    if (f.type == h3::k_frame_settings || f.type == h3::k_frame_data || f.type == h3::k_frame_headers ||
        f.type == h3::k_frame_push_promise || h3::is_reserved_h2_frame(f.type)) {
        return h3_error(h3::k_frame_unexpected, "an unexpected frame on the control stream");
    }
    // GOAWAY, MAX_PUSH_ID, CANCEL_PUSH and anything unknown: nothing to do here.
}

void Conn::connect_frame(Stream& s, const h3::Frame& f) {
    if (h3::is_reserved_h2_frame(f.type) || f.type == h3::k_frame_settings || f.type == h3::k_frame_goaway ||
        f.type == h3::k_frame_max_push_id || f.type == h3::k_frame_cancel_push) {
        return h3_error(h3::k_frame_unexpected, "an unexpected frame on a request stream");
    }
    if (f.type == h3::k_frame_headers) {
        s.headers_in = true;
        return headers_received(s, f.payload);
    }
    if (f.type != h3::k_frame_data) return;  // unknown frame types are skipped
    // A request's content comes after its header block, never before.
    if (!s.headers_in) return h3_error(h3::k_frame_unexpected, "DATA before HEADERS on a request stream");
    // Capsules may come before the session is answered (browsers send a GREASE one at once).
    if (s.id != session_id_) {
        abort_stream(s.id, h3::k_frame_unexpected);
        return;
    }
    // Capsules are framed independently of DATA frames, so one may span several of them; the
    // reader keeps the partial one between calls.
    s.capsules.feed(f.payload);
    h3::Capsule c;
    while (true) {
        const auto status = s.capsules.next(c);
        if (status == h3::CapsuleReader::Status::more) break;
        if (status == h3::CapsuleReader::Status::error) {
            abort_stream(s.id, h3::k_message_error);
            break;
        }
        capsule_received(s, c);
    }
}

void Conn::headers_received(Stream& s, ByteView block) {
    // Decoding comes before the role and session checks, so even a block that would be ignored
    // ends the connection if it is malformed.
    auto headers = qpack_ ? qpack_->decode(s.id, block) : std::nullopt;
    if (!headers) return h3_error(h3::k_qpack_decompression_failed, "a header block that does not decode");
    if (role_ == Role::client) {
        if (s.id != session_id_ || session_answered_ != 0) return;  // trailers and the like are ignored
        const std::string* status = header_value(*headers, ":status");
        // A status that is missing or not three characters long becomes 0 and is refused. "200"
        // makes the session ready, "404" refuses it, and "103" returns below with
        // session_answered_ still 0, so that the final answer is still awaited.
        const int code = status != nullptr && status->size() == 3 ? std::atoi(status->c_str()) : 0;
        if (code >= 100 && code < 200) return;  // interim answers
        session_answered_ = static_cast<std::uint16_t>(code);
        if (code == 200) {
            if (events_.session_ready) events_.session_ready();
        } else if (events_.session_refused) {
            events_.session_refused(static_cast<std::uint16_t>(code));
        }
        return;
    }
    if (s.id == session_id_) return;  // trailers on the session stream
    const std::string* method = header_value(*headers, ":method");
    const std::string* protocol = header_value(*headers, ":protocol");
    const std::string* path = header_value(*headers, ":path");
    if (method == nullptr || *method != "CONNECT" || protocol == nullptr || *protocol != "webtransport" ||
        path == nullptr) {
        write(s.id, headers_frame(*qpack_, s.id, {{":status", "400"}}), true);
        return;
    }
    if (session_id_ >= 0) {
        // One session per connection.
        write(s.id, headers_frame(*qpack_, s.id, {{":status", "429"}}), true);
        return;
    }
    // Stored before the event, so that a handler may call answer_session at once; that call does
    // nothing while session_id_ is negative.
    session_id_ = s.id;
    session_path_ = *path;
    if (events_.session_request) events_.session_request(*path);
}

// Takes effect once, on the server, after a request. Only 200 accepts: any other status is sent
// with a fin, closes the session and aborts the streams that were waiting.
void Conn::answer_session(std::uint16_t status) {
    if (role_ != Role::server || session_id_ < 0 || session_answered_ != 0 || ending_.kind != Ending::Kind::none) return;
    Stream* s = stream(session_id_);
    if (s == nullptr) return;
    session_answered_ = status;
    Headers headers = {{":status", std::to_string(status)}};
    if (status == 200) headers.emplace_back("sec-webtransport-http3-draft", "draft02");
    write(session_id_, headers_frame(*qpack_, session_id_, headers), status != 200);
    if (status != 200) {
        session_closed_ = true;
        for (const auto id : waiting_for_session_) abort_stream(id, h3::k_webtransport_session_gone);
        waiting_for_session_.clear();
        return;
    }
    for (const auto id : waiting_for_session_) {
        // A stream may have gone away while it waited, so it is looked up again before being
        // announced.
        if (stream(id) != nullptr && events_.incoming_stream) events_.incoming_stream(id);
    }
    waiting_for_session_.clear();
}

void Conn::capsule_received(Stream& s, const h3::Capsule& c) {
    if (c.type != h3::k_capsule_close_webtransport_session) return;  // GREASE, drain and the unknown
    const auto close = h3::parse_session_close(c.value);
    if (!close) {
        abort_stream(s.id, h3::k_message_error);
        return;
    }
    // Both sides may close at the same time; if ours went first, the peer's capsule raises no
    // event.
    if (session_closed_) return;
    session_closed_ = true;
    if (!s.fin_queued) write(s.id, {}, true);
    if (events_.session_closed) events_.session_closed(SessionCloseInfo{close->code, close->reason});
}

// Ends the session but not the connection. The capsule and the fin leave in one write, since
// nothing may follow the fin. No session_closed event is raised for a local close, and the peer's
// fin in reply is then ignored by h3_fin.
void Conn::close_session(std::uint32_t code, std::string reason) {
    if (session_id_ < 0 || session_closed_) return;
    Stream* s = stream(session_id_);
    if (s == nullptr || s->fin_queued) return;
    session_closed_ = true;
    write(session_id_, h3::frame(h3::k_frame_data, h3::session_close_capsule({code, std::move(reason)})), true);
}

}  // namespace tarnwick::net
