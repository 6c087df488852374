#pragma once
// The HTTP/3 and WebTransport (draft-02) wire pieces this transport speaks:
// QUIC variable-length integers, HTTP/3 frames read from a stream as its
// bytes arrive, SETTINGS, capsules and the error codes. Pure: bytes in,
// values out; a value per stream, used by one thread at a time, no locks.
// Written by hand because the HTTP/3 library of the platform cannot carry
// WebTransport; its QPACK codec is used for header blocks (qpack.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace tarnwick::net::h3 {

// ---- variable-length integers (RFC 9000, 16)
inline constexpr std::uint64_t k_varint_max = (std::uint64_t{1} << 62) - 1;
struct Varint {
    std::uint64_t value = 0;
    std::size_t size = 0;  // bytes it took
};
// None when the bytes end inside the integer.
std::optional<Varint> read_varint(ByteView bytes);
std::size_t varint_size(std::uint64_t value);
// `value` must not exceed k_varint_max.
void write_varint(Bytes& out, std::uint64_t value);

// ---- frame and stream types
enum : std::uint64_t {
    k_frame_data = 0x00,
    k_frame_headers = 0x01,
    k_frame_cancel_push = 0x03,
    k_frame_settings = 0x04,
    k_frame_push_promise = 0x05,
    k_frame_goaway = 0x07,
    k_frame_max_push_id = 0x0d,
};
enum : std::uint64_t {
    k_stream_control = 0x00,
    k_stream_push = 0x01,
    k_stream_qpack_encoder = 0x02,
    k_stream_qpack_decoder = 0x03,
    k_stream_webtransport_uni = 0x54,
    k_stream_webtransport_bidi = 0x41,  // signal at the start of a bidirectional stream
};

// ---- settings
enum : std::uint64_t {
    k_setting_qpack_max_table_capacity = 0x01,
    k_setting_max_field_section_size = 0x06,
    k_setting_qpack_blocked_streams = 0x07,
    k_setting_enable_connect_protocol = 0x08,
    k_setting_h3_datagram = 0x33,
    k_setting_enable_webtransport = 0x2b603742,  // draft-02
};

// ---- capsules
enum : std::uint64_t {
    k_capsule_close_webtransport_session = 0x2843,
    k_capsule_drain_webtransport_session = 0x78ae,
};

// ---- error codes (application codes of the QUIC connection or a stream)
enum : std::uint64_t {
    k_no_error = 0x100,
    k_general_protocol_error = 0x101,
    k_internal_error = 0x102,
    k_stream_creation_error = 0x103,
    k_closed_critical_stream = 0x104,
    k_frame_unexpected = 0x105,
    k_frame_error = 0x106,
    k_excessive_load = 0x107,
    k_id_error = 0x108,
    k_settings_error = 0x109,
    k_missing_settings = 0x10a,
    k_request_rejected = 0x10b,
    k_request_cancelled = 0x10c,
    k_request_incomplete = 0x10d,
    k_message_error = 0x10e,
    k_connect_error = 0x10f,
    k_qpack_decompression_failed = 0x200,
    k_webtransport_session_gone = 0x170d7b68,
};

// A GREASE value (0x1f * N + 0x21), for settings, frames, streams and capsules.
bool is_grease(std::uint64_t value);
// HTTP/2 frame types that HTTP/3 reserves; receiving one is an error.
bool is_reserved_h2_frame(std::uint64_t type);

// A header block or SETTINGS payload larger than this is refused.
inline constexpr std::uint64_t k_max_frame_payload = 64 * 1024;

// One frame as a FrameReader gives it. A DATA frame is given in pieces as
// its payload arrives (`payload` holds the new bytes, `done` marks the last);
// every other frame whole.
struct Frame {
    std::uint64_t type = 0;
    Bytes payload;
    bool done = true;
};

// Reads the frames of one stream from its bytes as they arrive.
class FrameReader {
public:
    enum class Status { frame, more, error };
    // Adds bytes; call `next` until it gives `more`.
    void feed(ByteView bytes);
    // The next frame (or DATA piece); `error` when a frame is too long to
    // hold (k_max_frame_payload) or its header is malformed.
    Status next(Frame& out);
    // Whether the bytes fed so far end exactly between frames.
    bool between_frames() const { return at_ == buffer_.size() && data_left_ == 0; }

private:
    Bytes buffer_;
    std::size_t at_ = 0;
    std::uint64_t data_left_ = 0;  // payload still to come of the DATA frame being read
    void compact();
};

struct Setting {
    std::uint64_t id = 0;
    std::uint64_t value = 0;
};
// None when the payload is malformed, names one setting twice, or carries an
// HTTP/2 setting that HTTP/3 reserves (0x02 to 0x05).
std::optional<std::vector<Setting>> parse_settings(ByteView payload);
// A whole SETTINGS frame.
Bytes settings_frame(const std::vector<Setting>& settings);
// A frame of any type with the payload.
Bytes frame(std::uint64_t type, ByteView payload);

// One capsule (RFC 9297): type and value.
struct Capsule {
    std::uint64_t type = 0;
    Bytes value;
};
// Reads capsules from the bytes of DATA frames on a session's CONNECT stream.
class CapsuleReader {
public:
    enum class Status { capsule, more, error };
    void feed(ByteView bytes);
    Status next(Capsule& out);

private:
    Bytes buffer_;
    std::size_t at_ = 0;
};

// CLOSE_WEBTRANSPORT_SESSION: a 32-bit code and a UTF-8 reason of at most 1024 bytes.
struct SessionClose {
    std::uint32_t code = 0;
    std::string reason;
};
std::optional<SessionClose> parse_session_close(ByteView value);
Bytes capsule(std::uint64_t type, ByteView value);
Bytes session_close_capsule(const SessionClose& close);

}  // namespace tarnwick::net::h3
