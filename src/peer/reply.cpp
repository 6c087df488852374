#include "peer/reply.hpp"

#include "util/encoding.hpp"
#include "util/part_buffers.hpp"

namespace tarnwick::peer {

std::size_t reply_limit(std::string_view line) {
    constexpr std::string_view get = "GET /files/";
    if (line.starts_with("CARD.PHOTO ")) return k_max_photo_reply;
    if (!line.starts_with(get)) return k_max_reply;
    const std::string_view target = line.substr(4, line.find(' ', 4) - 4);
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos) return k_max_reply;
    std::string_view params = target.substr(query + 1);
    while (!params.empty()) {
        const std::size_t amp = params.find('&');
        if (params.substr(0, amp).starts_with("len=")) return k_max_part_reply;
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
    }
    return k_max_reply;
}

std::uint16_t status_of(std::string_view head) {
    std::string_view word = head.substr(0, head.find(' '));
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    // Leading zeros still make a number ("0200").
    const std::size_t first = word.find_first_not_of('0');
    if (first == std::string_view::npos) return 0;
    word.remove_prefix(first);
    if (word.size() > 5) return 0;
    std::uint32_t n = 0;
    for (const char c : word) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    return n > 65535 ? 0 : static_cast<std::uint16_t>(n);
}

bool ReplyReader::add(ByteView piece) {
    if (over_) return false;
    if (piece.size() > limit_ - bytes_.size()) {
        over_ = true;
        bytes_.clear();
        bytes_.shrink_to_fit();
        return false;
    }
    // A part's reply grows into a kept buffer of its whole size, not
    // through a new one at every doubling.
    if (bytes_.capacity() == 0 && limit_ >= parts::k_kept_from && limit_ <= parts::k_kept_upto)
        bytes_ = parts::take_text(limit_);
    bytes_.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
}

PeerError too_long(std::size_t limit) {
    return Error{ErrorKind::too_large, "the door's answer is longer than " + std::to_string(limit) + " bytes"};
}

PeerResult<Reply> ReplyReader::finish() && {
    if (over_) return fail_peer(too_long(limit_));
    const std::size_t newline = bytes_.find('\n');
    if (newline == std::string::npos) return fail_peer(Error{ErrorKind::unavailable, "the door answered nothing"});
    Reply reply;
    reply.status = status_of(std::string_view(bytes_).substr(0, newline));
    bytes_.erase(0, newline + 1);
    reply.body = std::move(bytes_);
    return reply;
}

Result<Bytes> seal_request(const hail::CapabilityKey& key, std::string_view address, std::string_view line,
                           std::string_view body) {
    std::string plain;
    plain.reserve(line.size() + 1 + body.size());
    plain.append(line).append(1, '\n').append(body);
    auto sealed = key.seal(as_bytes(plain), as_bytes(address));
    if (!sealed) return std::unexpected(Error(sealed.error()));
    return std::move(*sealed);
}

PeerResult<Reply> open_reply(const hail::CapabilityKey& key, std::string_view address, ByteView sealed) {
    auto opened = key.open(sealed, as_bytes(address));
    if (!opened) return fail_peer(Error(opened.error()));
    const std::string_view plain = as_text(*opened);
    const std::size_t newline = plain.find('\n');
    Reply reply;
    reply.status = status_of(plain.substr(0, newline));
    if (newline != std::string_view::npos) reply.body = std::string(plain.substr(newline + 1));
    return reply;
}

Result<std::string> link_proof(const hail::CapabilityKey& key, std::string_view address) {
    auto sealed = key.seal(as_bytes("open"), as_bytes(address));
    if (!sealed) return std::unexpected(Error(sealed.error()));
    return base64url_encode(*sealed);
}

}  // namespace tarnwick::peer
