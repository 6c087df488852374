// An envelope's sealed reply as this device opens it. The first byte picks
// the form: the rest as the sealed body itself (which must fail to open or
// give a reply), or the rest as the plaintext of a reply sealed under the
// space's key, which must open to its head's status and the bytes after
// the first newline.

#include "fuzz_util.hpp"
#include "peer/reply.hpp"

namespace tarnwick::fuzz::target_peer_envelope_reply {

using namespace tarnwick;

namespace {

hail::CapabilityKey key() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(1);
    return hail::CapabilityKey(bytes);
}

}  // namespace

TARNWICK_FUZZ_TARGET(peer_envelope_reply) {
    if (size == 0 || size > 1 << 20) return -1;
    const std::string_view input = fuzz::text_of(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto reply = peer::open_reply(key(), "space", as_bytes(input));
        if (input.size() < 28) fuzz::require(!reply, "open: a body shorter than its seal opened");
        return 0;
    }
    auto sealed = key().seal(as_bytes(input), as_bytes("space"));
    if (!sealed) return 0;
    auto reply = peer::open_reply(key(), "space", *sealed);
    fuzz::require(reply.has_value(), "open: a reply sealed under the key did not open");
    const std::size_t newline = input.find('\n');
    const std::string_view head = input.substr(0, newline);
    fuzz::require(reply->status == peer::status_of(head), "open: the status of another head");
    fuzz::require(reply->body == (newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1)),
                  "open: the body is not what follows the newline");
    fuzz::require(!peer::open_reply(key(), "other", *sealed), "open: opened under another address");
    return 0;
}

}  // namespace tarnwick::fuzz::target_peer_envelope_reply
