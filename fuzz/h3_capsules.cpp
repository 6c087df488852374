// Capsules on a WebTransport session's stream, fed in pieces, and the
// session-close capsule's code and reason.

#include "fuzz_util.hpp"
#include "net/h3.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_h3_capsules {

TARNWICK_FUZZ_TARGET(h3_capsules) {
    using namespace tarnwick;
    using net::h3::CapsuleReader;
    if (size < 1 || size > 200000) return -1;
    // Pieces of 1 to 32 bytes: a first byte of 31 gives 32, and 32 wraps round to 1.
    const std::size_t piece = data[0] % 32 + 1;
    const ByteView bytes(data + 1, size - 1);
    CapsuleReader reader;
    net::h3::Capsule c;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        // One piece may complete several capsules, so they are drained until the reader gives
        // another status; then the next piece is fed.
        while (true) {
            const auto status = reader.next(c);
            if (status != CapsuleReader::Status::capsule) break;
            if (c.type != net::h3::k_capsule_close_webtransport_session) continue;
            const auto close = net::h3::parse_session_close(c.value);
            // A value that does not parse is a fair refusal; only an accepted close is checked
            // further.
            if (!close) continue;
            fuzz::require(utf8_valid(close->reason) && close->reason.size() <= 1024, "close: bad reason accepted");
            // The accepted close is written out and read back in one piece; its value must equal
            // the one received, byte for byte.
            const Bytes written = net::h3::session_close_capsule(*close);
            CapsuleReader back;
            back.feed(written);
            net::h3::Capsule again;
            fuzz::require(back.next(again) == CapsuleReader::Status::capsule && again.value == c.value,
                          "close: round trip differs");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_h3_capsules
