#pragma once
// A door's reply as this device reads it, over a stream or out of a sealed
// envelope: the head line "<status> <length> <content-type>" and a newline,
// then the body. Only the status is read; the body is every byte after the
// first newline. Replies are held whole in memory, so each is bounded: a
// file part by 4 MiB and its head, any other answer by a larger bound (a
// SYNC answer carries every operation above the mark); one byte more fails
// the request. Pure functions and a plain reader; any thread, no locks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "peer/errors.hpp"
#include "substrate/capability.hpp"
#include "util/bytes.hpp"

namespace tarnwick::peer {

// The room a reply's head line takes beside its body.
inline constexpr std::size_t k_max_reply_head = 1024;
// A file moves in parts of at most this many bytes.
inline constexpr std::size_t k_part_size = 4 * 1024 * 1024;
inline constexpr std::size_t k_max_part_reply = k_part_size + k_max_reply_head;
// A card's photo: at most the photo cap of the cards kept, and the head.
inline constexpr std::size_t k_max_photo_reply = 49'152 + k_max_reply_head;
// Any other answer; the door reads a file whole for a carrier up to 64 MiB.
inline constexpr std::size_t k_max_reply = 64 * 1024 * 1024 + k_max_reply_head;

// The bound of the reply to a request line: a part read
// ("GET /files/<path>?...len=..."), a card photo ("CARD.PHOTO ..."), or
// anything else.
std::size_t reply_limit(std::string_view line);

struct Reply {
    std::uint16_t status = 0;
    std::string body;  // bytes
    bool operator==(const Reply&) const = default;
};

// The status a head line gives: its first word (up to the first blank, the
// whole line when there is none) as a decimal number of at most 65,535
// with an optional leading "+"; 0 when it is not such a number.
std::uint16_t status_of(std::string_view head);

// A reply as a stream brings it, read piece by piece up to its bound.
class ReplyReader {
public:
    explicit ReplyReader(std::size_t limit) : limit_(limit) {}
    // False once the reply has run past the bound; what came is dropped.
    bool add(ByteView piece);
    bool over() const { return over_; }
    std::size_t size() const { return bytes_.size(); }
    // At the end of the stream: the reply, "the door answered nothing" when
    // no newline came, or the bound's error.
    PeerResult<Reply> finish() &&;

private:
    std::size_t limit_;
    std::string bytes_;
    bool over_ = false;
};

// The error of a reply past its bound.
PeerError too_long(std::size_t limit);

// The sealed form of a request for the envelope way: line, newline, body,
// sealed with the space's capability key, the address as associated data.
Result<Bytes> seal_request(const hail::CapabilityKey& key, std::string_view address, std::string_view line,
                           std::string_view body);

// An envelope's sealed reply opened: the head before its first newline (all
// of it when there is none, the body then empty) and the body after it.
PeerResult<Reply> open_reply(const hail::CapabilityKey& key, std::string_view address, ByteView sealed);

// The link proof of a space on a connection: the key's sealing of the four
// bytes "open" with the address as associated data, unpadded base64url.
Result<std::string> link_proof(const hail::CapabilityKey& key, std::string_view address);

}  // namespace tarnwick::peer
