#pragma once
// The bytes between this device and a reflector: the framing of every
// datagram on the link (a 4-byte flow id, flow 0 carrying control
// messages), the control messages, socket addresses inside them, the relay
// budget, the probe and punch that the door's own socket sends, and the
// relay address text. Pure and synchronous; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

struct sockaddr_storage;

namespace tarnwick::net::reflect {

// What the link's socket reads into; a longer datagram is cut to this.
inline constexpr std::size_t k_datagram_max = 1504;

// A socket address as the reflector encodes it. IPv4 keeps its 4 bytes at
// the front of `ip`.
struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;
    std::uint32_t flow_label = 0;
    std::uint32_t scope = 0;

    bool operator==(const Address&) const = default;
    bool same_ip(const Address& other) const { return v6 == other.v6 && ip == other.ip; }
    bool is_unspecified() const;
    bool is_loopback() const;  // 127/8, ::1, ::ffff:127.x
    // An IPv4-mapped IPv6 address as the IPv4 address it carries.
    Address unmapped() const;
    // "192.0.2.1", "2001:db8::1".
    std::string ip_text() const;
    // "192.0.2.1:7385", "[2001:db8::1]:7385".
    std::string text() const;

    static Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
    // "a.b.c.d:port" or "[v6]:port"; none for anything else.
    static std::optional<Address> parse(std::string_view text);
    static std::optional<Address> from_sockaddr(const sockaddr_storage& address);
    // Fills `out` and answers its length.
    unsigned to_sockaddr(sockaddr_storage& out) const;
};

struct Budget {
    std::uint64_t burst = 0;
    std::uint64_t rate = 0;
    std::uint64_t left = 0;
    std::uint64_t spent = 0;
    bool operator==(const Budget&) const = default;
};
// {"burst":1,"rate":2,"left":3,"spent":4}; "null" for none.
std::string budget_json(const std::optional<Budget>& budget);

struct Wake {
    std::array<std::uint8_t, 16> value{};
    std::uint16_t port = 0;
    bool operator==(const Wake&) const = default;
};

enum class Kind : std::uint8_t {
    register_ = 1,
    allocated = 2,
    wake = 3,
    live_question = 4,
    live_answer = 5,
    bump = 6,
    door_seen = 7,
    flow_opened = 8,
};

Bytes frame(std::uint32_t flow, ByteView payload);
// 00 00 00 00 01.
Bytes register_frame();
Bytes live_question(std::uint8_t question);
// A STUN binding request with the transaction id given.
Bytes probe(const std::array<std::uint8_t, 12>& txid);
// 40 00 00 00.
Bytes punch();

// An encoded socket address: a length byte (4 or 16), the address, the
// port; trailing bytes ignored.
std::optional<Address> addr_in(ByteView bytes);
// Of the payload of an allocated message (the datagram after its flow id).
std::optional<Address> seen_in(ByteView payload);
std::optional<Budget> budget_in(ByteView payload);

// The relay address text: "m2:40123" for a built-in reflector's host,
// "https://{host}:{port}/" for any other.
std::string url_for(std::string_view host, std::uint16_t relay_port);

// The relay port at the end of a relay address text ("m1:40123",
// "https://host:40123/"): trailing "/" removed, the part after the last ":"
// as a decimal u16 (a leading "+" allowed); none when it is no port.
std::optional<std::uint16_t> relay_port_of(std::string_view url);

// One datagram from the reflector, as the link reads it.
struct Control {
    Kind kind{};
    // allocated
    std::uint16_t relay_port = 0;
    std::optional<Address> seen;
    std::optional<Budget> budget;
    // wake
    Wake wake;
    // live answer: none for an empty text
    std::optional<std::string> text;
    // door seen
    std::array<std::uint8_t, 12> txid{};
    // door seen, flow opened (the address as read; none when invalid)
    std::optional<Address> address;
    // flow opened
    std::uint32_t flow = 0;
};

struct Relayed {
    std::uint32_t flow = 0;
    ByteView payload;
};

// What a datagram on the link is: nothing (too short, a control message
// that breaks its kind's rule, a kind the device never accepts), relayed
// data of a flow, or a control message.
struct Decoded {
    std::optional<Relayed> relayed;
    std::optional<Control> control;
};
Decoded decode(ByteView datagram);

}  // namespace tarnwick::net::reflect
