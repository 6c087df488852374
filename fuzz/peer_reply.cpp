// A door's reply as a request stream brings it to this device: the input
// cut into pieces by its first bytes and fed to the reader under a bound.
// A reply read whole must be the status of its head and every byte after
// the first newline; one past the bound must fail and keep nothing.

#include <string>

#include "fuzz_util.hpp"
#include "peer/reply.hpp"

namespace tarnwick::fuzz::target_peer_reply {

using namespace tarnwick;

TARNWICK_FUZZ_TARGET(peer_reply) {
    if (size < 2 || size > 1 << 20) return -1;
    // The bound, 1 to 4096 bytes, and the size of the pieces.
    const std::size_t limit = 1 + (static_cast<std::size_t>(data[0]) << 4 | (data[1] & 0x0f));
    const std::size_t piece = 1 + (data[1] >> 4);
    const std::string_view bytes = fuzz::text_of(data + 2, size - 2);

    peer::ReplyReader reader(limit);
    bool took = true;
    for (std::size_t at = 0; at < bytes.size() && took; at += piece)
        took = reader.add(as_bytes(bytes.substr(at, piece)));
    fuzz::require(took == (bytes.size() <= limit), "reader: the bound is not where it should be");
    fuzz::require(reader.size() <= limit, "reader: more kept than the bound");
    auto reply = std::move(reader).finish();

    const std::size_t newline = bytes.find('\n');
    if (bytes.size() > limit || newline == std::string_view::npos) {
        fuzz::require(!reply, "reader: a reply past its bound or without a newline");
        return 0;
    }
    fuzz::require(reply.has_value(), "reader: a whole reply refused");
    fuzz::require(reply->body == bytes.substr(newline + 1), "reader: the body is not what follows the newline");
    fuzz::require(reply->status == peer::status_of(bytes.substr(0, newline)), "reader: the status of another head");
    // A status is only ever made of digits.
    const std::string_view first = bytes.substr(0, std::min(bytes.find(' '), newline));
    if (reply->status != 0)
        fuzz::require(first.find_first_not_of("+0123456789") == std::string_view::npos, "status: a word not a number");
    (void)peer::reply_limit(bytes.substr(0, newline));
    return 0;
}

}  // namespace tarnwick::fuzz::target_peer_reply
