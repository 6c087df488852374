// QUIC variable-length integers as they start every frame, stream and
// capsule. A value read back out must write to the same bytes when it was
// written in its shortest form, and never to more bytes than it took.

#include "fuzz_util.hpp"
#include "net/h3.hpp"

namespace tarnwick::fuzz::target_h3_varint {

TARNWICK_FUZZ_TARGET(h3_varint) {
    using namespace tarnwick;
    const auto v = net::h3::read_varint(ByteView(data, size));
    if (!v) {
        fuzz::require(size == 0 || (std::size_t{1} << (data[0] >> 6)) > size, "varint: refused a whole integer");
        return 0;
    }
    fuzz::require(v->value <= net::h3::k_varint_max, "varint: value beyond 2^62");
    Bytes out;
    net::h3::write_varint(out, v->value);
    fuzz::require(out.size() <= v->size, "varint: shortest form longer than what was read");
    const auto again = net::h3::read_varint(out);
    fuzz::require(again && again->value == v->value && again->size == out.size(), "varint: round trip differs");
    return 0;
}

}  // namespace tarnwick::fuzz::target_h3_varint
