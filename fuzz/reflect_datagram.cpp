// A datagram on the reflector link, as the link's receiver reads it: every
// control kind, the addresses inside them, relayed data. What is accepted
// must keep to its kind's length rule, and every address read must be one
// the encoding can write again to the same bytes.

#include "fuzz_util.hpp"
#include "net/reflect_wire.hpp"

namespace tarnwick::fuzz::target_reflect_datagram {

namespace {

void same_bytes(const net::reflect::Address& a, ByteView at) {
    const std::size_t n = a.v6 ? 16 : 4;
    fuzz::require(at[0] == n, "reflect: address length byte");
    for (std::size_t i = 0; i < n; ++i) fuzz::require(at[1 + i] == a.ip[i], "reflect: address bytes");
    fuzz::require(((at[1 + n] << 8) | at[2 + n]) == a.port, "reflect: address port");
    // The bytes have no place for a flow label or scope, so a value here would be lost on writing.
    fuzz::require(a.flow_label == 0 && a.scope == 0, "reflect: v6 extras");
    fuzz::require(net::reflect::Address::parse(a.text()) == a, "reflect: address text round trip");
}

}  // namespace

TARNWICK_FUZZ_TARGET(reflect_datagram) {
    using namespace tarnwick::net::reflect;
    const ByteView d(data, size);
    const Decoded got = decode(d);
    fuzz::require(!(got.relayed && got.control), "reflect: both relayed and control");
    if (size < 4) fuzz::require(!got.relayed && !got.control, "reflect: short datagram accepted");
    if (got.relayed) {
        fuzz::require(got.relayed->flow != 0, "reflect: flow 0 relayed");
        fuzz::require(got.relayed->payload.size() == size - 4, "reflect: payload length");
        // Whole datagrams are compared, so a flow misread from the four bytes before the payload
        // shows up too.
        fuzz::require(frame(got.relayed->flow, got.relayed->payload) == Bytes(d.begin(), d.end()), "reflect: reframe");
    }
    if (!got.control) return 0;
    const Control& c = *got.control;
    // The size test comes first so that byte 4, the kind, is not read from a shorter datagram.
    fuzz::require(size >= 5 && data[4] == static_cast<std::uint8_t>(c.kind), "reflect: kind");
    switch (c.kind) {
    case Kind::allocated:
        fuzz::require(size >= 7, "reflect: allocated length");
        if (c.seen) {
            same_bytes(*c.seen, d.subspan(7));
            // The address starts at byte 7, so v4 ends at 7 + 1 + 4 + 2 = 14 and v6 at 7 + 1 + 16
            // + 2 = 26.
            fuzz::require(size >= (c.seen->v6 ? 26u : 14u), "reflect: seen length");
        }
        // Byte 7 is the seen address's length byte, so the least size moves with it: 47 for a
        // 4-byte address, 59 for a 16-byte one.
        if (c.budget) fuzz::require(size >= std::size_t{data[7]} + 6 + 33 + 4, "reflect: budget length");
        break;
    case Kind::wake:
        fuzz::require(size == 23, "reflect: wake length");
        break;
    case Kind::bump:
        fuzz::require(size == 5, "reflect: bump length");
        break;
    case Kind::live_answer:
        // Holds both ways: five bytes must give no text, and a sixth must give some.
        fuzz::require(c.text.has_value() == (size > 5), "reflect: live answer text");
        break;
    case Kind::door_seen:
        // 18 bytes just reach the address's length byte at 17; the address itself may still be
        // absent.
        fuzz::require(size >= 18, "reflect: door seen length");
        if (c.address) same_bytes(*c.address, d.subspan(17));
        break;
    case Kind::flow_opened:
        fuzz::require(size >= 10, "reflect: flow opened length");
        if (c.address) same_bytes(*c.address, d.subspan(9));
        break;
    // A kind that decode newly accepts needs its own case above, or its first datagram is reported
    // here.
    default:
        fuzz::broken("reflect: a kind the device never accepts");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_reflect_datagram
