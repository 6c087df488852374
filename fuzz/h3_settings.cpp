// A peer's SETTINGS payload. One that is accepted writes back to a frame
// that reads as the same settings.

#include "fuzz_util.hpp"
#include "net/h3.hpp"

namespace tarnwick::fuzz::target_h3_settings {

TARNWICK_FUZZ_TARGET(h3_settings) {
    using namespace tarnwick;
    if (size > 65536) return -1;
    const auto settings = net::h3::parse_settings(ByteView(data, size));
    if (!settings) return 0;
    const Bytes frame = net::h3::settings_frame(*settings);
    net::h3::FrameReader reader;
    reader.feed(frame);
    net::h3::Frame f;
    fuzz::require(reader.next(f) == net::h3::FrameReader::Status::frame && f.type == net::h3::k_frame_settings,
                  "settings: written frame does not read back");
    const auto again = net::h3::parse_settings(f.payload);
    fuzz::require(again && again->size() == settings->size(), "settings: round trip differs");
    for (std::size_t i = 0; i < settings->size(); ++i) {
        fuzz::require((*again)[i].id == (*settings)[i].id && (*again)[i].value == (*settings)[i].value,
                      "settings: round trip differs");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_h3_settings
