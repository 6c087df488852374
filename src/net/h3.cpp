/*
 * Turns wire bytes into values and back, with no I/O of its own. Both readers work alike: feed
 * appends what arrived, next parses from at_ and moves at_ only past bytes it has consumed, so a
 * header or value cut short is parsed again from its start after the next feed. Frames, settings
 * and capsules all rest on the varint functions. Writing runs the other way: a payload is built
 * first, then frame puts the type and length before it.
 */
#include "net/h3.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace tarnwick::net::h3 {

// The top two bits of the first byte give the size as a power of two; its other six bits begin the
// value, big-endian. For 0x41 0x2c, 0x41 >> 6 is 1, so the size is 2 and the value is (1 << 8) |
// 0x2c, or 300.
std::optional<Varint> read_varint(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::size_t size = std::size_t{1} << (bytes[0] >> 6);
    if (bytes.size() < size) return std::nullopt;
    std::uint64_t value = bytes[0] & 0x3f;
    for (std::size_t i = 1; i < size; ++i) value = (value << 8) | bytes[i];
    return Varint{value, size};
}

std::size_t varint_size(std::uint64_t value) {
    if (value < 0x40) return 1;
    if (value < 0x4000) return 2;
    if (value < 0x40000000) return 4;
    return 8;
}

void write_varint(Bytes& out, std::uint64_t value) {
    const std::size_t size = varint_size(value);
    // The prefix goes into the first byte written only, so 300 becomes 0x41 0x2c. A value above
    // k_varint_max would lose its top two bits to it without notice.
    const std::uint8_t prefix = size == 1 ? 0x00 : size == 2 ? 0x40 : size == 4 ? 0x80 : 0xc0;
    for (std::size_t i = size; i-- > 0;) {
        std::uint8_t byte = static_cast<std::uint8_t>(value >> (8 * i));
        if (i == size - 1) byte = static_cast<std::uint8_t>((byte & 0x3f) | prefix);
        out.push_back(byte);
    }
}

// The lower bound comes first because the subtraction is unsigned: 0x11 - 0x21 would wrap round to
// a multiple of 0x1f and pass. Matches are 0x21, 0x40, 0x5f and so on.
bool is_grease(std::uint64_t value) { return value >= 0x21 && (value - 0x21) % 0x1f == 0; }

bool is_reserved_h2_frame(std::uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

void FrameReader::feed(ByteView bytes) {
    // Consumed bytes are dropped here and not in next, so one erase serves all the frames read
    // since the last feed.
    compact();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameReader::compact() {
    if (at_ == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
}

FrameReader::Status FrameReader::next(Frame& out) {
    const ByteView left = ByteView(buffer_).subspan(at_);
    // Inside a DATA frame the bytes are payload, not a header, so this must come before any
    // parsing.
    if (data_left_ > 0) {
        if (left.empty()) return Status::more;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, left.size()));
        out.type = k_frame_data;
        out.payload.assign(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(take));
        data_left_ -= take;
        at_ += take;
        out.done = data_left_ == 0;
        return Status::frame;
    }
    const auto type = read_varint(left);
    if (!type) return Status::more;
    const auto length = read_varint(left.subspan(type->size));
    if (!length) return Status::more;
    const std::size_t header = type->size + length->size;
    if (type->value == k_frame_data) {
        // A DATA header is consumed at once and its payload never waits to be complete, which is
        // why the size limit below does not apply to it. An empty DATA frame still comes out, as
        // one finished piece.
        at_ += header;
        data_left_ = length->value;
        out.type = k_frame_data;
        out.payload.clear();
        out.done = data_left_ == 0;
        if (out.done) return Status::frame;
        // Goes one level deep at most: data_left_ is now above zero, so the call ends in the
        // branch at the top.
        return next(out);
    }
    // Checked before waiting for the payload, so that an overlong frame is refused from its header
    // instead of being buffered.
    if (length->value > k_max_frame_payload) return Status::error;
    if (left.size() - header < length->value) return Status::more;
    out.type = type->value;
    const auto payload = left.subspan(header, static_cast<std::size_t>(length->value));
    out.payload.assign(payload.begin(), payload.end());
    out.done = true;
    at_ += header + payload.size();
    return Status::frame;
}

std::optional<std::vector<Setting>> parse_settings(ByteView payload) {
    std::vector<Setting> settings;
    while (!payload.empty()) {
        const auto id = read_varint(payload);
        if (!id) return std::nullopt;
        const auto value = read_varint(payload.subspan(id->size));
        if (!value) return std::nullopt;
        payload = payload.subspan(id->size + value->size);
        if (id->value >= 0x02 && id->value <= 0x05) return std::nullopt;
        for (const auto& s : settings) {
            if (s.id == id->value) return std::nullopt;
        }
        settings.push_back({id->value, value->value});
    }
    return settings;
}

Bytes frame(std::uint64_t type, ByteView payload) {
    Bytes out;
    // Two varints take at most 8 bytes each, hence 16.
    out.reserve(payload.size() + 16);
    write_varint(out, type);
    write_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes settings_frame(const std::vector<Setting>& settings) {
    Bytes payload;
    for (const auto& s : settings) {
        write_varint(payload, s.id);
        write_varint(payload, s.value);
    }
    return frame(k_frame_settings, payload);
}

void CapsuleReader::feed(ByteView bytes) {
    if (at_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

CapsuleReader::Status CapsuleReader::next(Capsule& out) {
    const ByteView left = ByteView(buffer_).subspan(at_);
    const auto type = read_varint(left);
    if (!type) return Status::more;
    const auto length = read_varint(left.subspan(type->size));
    if (!length) return Status::more;
    // The limit holds for every capsule type, since each value is held whole before it is given
    // out.
    if (length->value > k_max_frame_payload) return Status::error;
    const std::size_t header = type->size + length->size;
    if (left.size() - header < length->value) return Status::more;
    out.type = type->value;
    const auto value = left.subspan(header, static_cast<std::size_t>(length->value));
    out.value.assign(value.begin(), value.end());
    at_ += header + value.size();
    return Status::capsule;
}

std::optional<SessionClose> parse_session_close(ByteView value) {
    if (value.size() < 4 || value.size() > 4 + 1024) return std::nullopt;
    SessionClose close;
    // Each byte is widened before its shift, and the order is big-endian: 00 00 01 02 gives 258.
    close.code = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) | (std::uint32_t{value[2]} << 8) |
                 value[3];
    close.reason.assign(reinterpret_cast<const char*>(value.data()) + 4, value.size() - 4);
    if (!utf8_valid(close.reason)) return std::nullopt;
    return close;
}

Bytes capsule(std::uint64_t type, ByteView value) { return frame(type, value); }

Bytes session_close_capsule(const SessionClose& close) {
    Bytes value = {static_cast<std::uint8_t>(close.code >> 24), static_cast<std::uint8_t>(close.code >> 16),
                   static_cast<std::uint8_t>(close.code >> 8), static_cast<std::uint8_t>(close.code)};
    // The limit counts bytes, not characters. With 1023 ASCII bytes and then a two-byte character,
    // the cut leaves half of that character and the loop drops it, sending 1023 bytes. A reason
    // with an invalid byte further in is trimmed back to before that byte.
    std::string_view reason = std::string_view(close.reason).substr(0, 1024);
    // A reason cut to length must still end on a whole character.
    while (!reason.empty() && !utf8_valid(reason)) reason.remove_suffix(1);
    value.insert(value.end(), reason.begin(), reason.end());
    return capsule(k_capsule_close_webtransport_session, value);
}

}  // namespace tarnwick::net::h3
