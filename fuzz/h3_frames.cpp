// HTTP/3 frames of a stream, fed in pieces of any size as QUIC delivers
// them. The frames read must not depend on how the bytes were cut, and a
// HEADERS payload goes through the QPACK decoder as a peer's would.

#include "fuzz_util.hpp"
#include "net/h3.hpp"
#include "net/qpack.hpp"

namespace tarnwick::fuzz::target_h3_frames {

namespace {

using namespace tarnwick;
using net::h3::FrameReader;

struct Read {
    std::vector<std::pair<std::uint64_t, Bytes>> frames;  // DATA pieces joined per frame
    bool error = false;
};

Read read_in_pieces(ByteView bytes, std::size_t piece) {
    Read out;
    FrameReader reader;
    net::h3::Frame f;
    bool in_data = false;
    for (std::size_t at = 0; at < bytes.size() && !out.error; at += piece) {
        reader.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        while (true) {
            const auto status = reader.next(f);
            if (status == FrameReader::Status::more) break;
            if (status == FrameReader::Status::error) {
                out.error = true;
                break;
            }
            if (f.type == net::h3::k_frame_data && in_data) {
                out.frames.back().second.insert(out.frames.back().second.end(), f.payload.begin(), f.payload.end());
            } else {
                out.frames.emplace_back(f.type, f.payload);
            }
            in_data = f.type == net::h3::k_frame_data && !f.done;
        }
    }
    return out;
}

}  // namespace

TARNWICK_FUZZ_TARGET(h3_frames) {
    if (size < 1 || size > 200000) return -1;
    const std::size_t piece = data[0] % 64 + 1;
    const ByteView bytes(data + 1, size - 1);
    const Read whole = read_in_pieces(bytes, bytes.size() + 1);
    const Read cut = read_in_pieces(bytes, piece);
    fuzz::require(whole.error == cut.error, "frames: an error depends on how the bytes were cut");
    if (!whole.error) fuzz::require(whole.frames == cut.frames, "frames: frames depend on how the bytes were cut");
    net::Qpack qpack;
    for (const auto& [type, payload] : whole.frames) {
        if (type == net::h3::k_frame_headers) (void)qpack.decode(0, payload);
        if (type == net::h3::k_frame_settings) (void)net::h3::parse_settings(payload);
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_h3_frames
