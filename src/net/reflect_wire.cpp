#include "net/reflect_wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "util/reflector_hosts.hpp"
#include "util/utf8.hpp"

namespace tarnwick::net::reflect {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

bool mapped_v4(const Address& a) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return a.v6 && std::memcmp(a.ip.data(), prefix, 12) == 0;
}

std::optional<std::uint16_t> port_of(std::string_view text) {
    std::uint16_t port = 0;
    const auto* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, port);
    if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
    return port;
}

}  // namespace

bool Address::is_unspecified() const {
    const std::size_t n = v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
        if (ip[i] != 0) return false;
    return true;
}

bool Address::is_loopback() const {
    if (!v6) return ip[0] == 127;
    if (mapped_v4(*this)) return ip[12] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (ip[i] != 0) return false;
    return ip[15] == 1;
}

Address Address::unmapped() const {
    if (!mapped_v4(*this)) return *this;
    return v4(ip[12], ip[13], ip[14], ip[15], port);
}

std::string Address::ip_text() const {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), out, sizeof out);
    return out;
}

std::string Address::text() const {
    const auto port_text = std::to_string(port);
    return v6 ? "[" + ip_text() + "]:" + port_text : ip_text() + ":" + port_text;
}

Address Address::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    Address out;
    out.ip[0] = a;
    out.ip[1] = b;
    out.ip[2] = c;
    out.ip[3] = d;
    out.port = port;
    return out;
}

std::optional<Address> Address::parse(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = port_of(text.substr(colon + 1));
    if (!port) return std::nullopt;
    auto host = std::string(text.substr(0, colon));
    Address out;
    out.port = *port;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        out.v6 = true;
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), out.ip.data()) != 1) return std::nullopt;
        return out;
    }
    if (inet_pton(AF_INET, host.c_str(), out.ip.data()) != 1) return std::nullopt;
    return out;
}

std::optional<Address> Address::from_sockaddr(const sockaddr_storage& address) {
    Address out;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        std::memcpy(out.ip.data(), &in.sin_addr, 4);
        out.port = ntohs(in.sin_port);
        return out;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in = reinterpret_cast<const sockaddr_in6&>(address);
        out.v6 = true;
        std::memcpy(out.ip.data(), &in.sin6_addr, 16);
        out.port = ntohs(in.sin6_port);
        out.flow_label = ntohl(in.sin6_flowinfo);
        out.scope = in.sin6_scope_id;
        return out;
    }
    return std::nullopt;
}

unsigned Address::to_sockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (!v6) {
        auto& in = reinterpret_cast<sockaddr_in&>(out);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, ip.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto& in = reinterpret_cast<sockaddr_in6&>(out);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_flowinfo = htonl(flow_label);
    in.sin6_scope_id = scope;
    std::memcpy(&in.sin6_addr, ip.data(), 16);
    return sizeof(sockaddr_in6);
}

std::string budget_json(const std::optional<Budget>& budget) {
    if (!budget) return "null";
    return "{\"burst\":" + std::to_string(budget->burst) + ",\"rate\":" + std::to_string(budget->rate) +
           ",\"left\":" + std::to_string(budget->left) + ",\"spent\":" + std::to_string(budget->spent) + "}";
}

Bytes frame(std::uint32_t flow, ByteView payload) {
    Bytes out;
    out.reserve(4 + payload.size());
    out.push_back(static_cast<std::uint8_t>(flow >> 24));
    out.push_back(static_cast<std::uint8_t>(flow >> 16));
    out.push_back(static_cast<std::uint8_t>(flow >> 8));
    out.push_back(static_cast<std::uint8_t>(flow));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes register_frame() { return {0, 0, 0, 0, static_cast<std::uint8_t>(Kind::register_)}; }

Bytes live_question(std::uint8_t question) {
    return {0, 0, 0, 0, static_cast<std::uint8_t>(Kind::live_question), question};
}

Bytes probe(const std::array<std::uint8_t, 12>& txid) {
    // Binding Request, length 0, the magic cookie.
    static constexpr std::uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    Bytes out(20);
    std::memcpy(out.data(), head, 8);
    std::memcpy(out.data() + 8, txid.data(), 12);
    return out;
}

Bytes punch() { return {0x40, 0x00, 0x00, 0x00}; }

std::optional<Address> addr_in(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    Address out;
    if (bytes[0] == 4 && bytes.size() >= 7) {
        std::memcpy(out.ip.data(), bytes.data() + 1, 4);
        out.port = be16(bytes.data() + 5);
        return out;
    }
    if (bytes[0] == 16 && bytes.size() >= 19) {
        out.v6 = true;
        std::memcpy(out.ip.data(), bytes.data() + 1, 16);
        out.port = be16(bytes.data() + 17);
        return out;
    }
    return std::nullopt;
}

std::optional<Address> seen_in(ByteView payload) {
    // The address begins with its length byte at payload offset 3.
    if (payload.size() < 4) return std::nullopt;
    return addr_in(payload.subspan(3));
}

std::optional<Budget> budget_in(ByteView payload) {
    if (payload.size() < 4) return std::nullopt;
    const std::size_t p = std::size_t{payload[3]} + 6;
    if (payload.size() < p + 33) return std::nullopt;
    const auto* b = payload.data();
    return Budget{be64(b + p + 1), be64(b + p + 9), be64(b + p + 17), be64(b + p + 25)};
}

std::string url_for(std::string_view host, std::uint16_t relay_port) {
    const auto port = std::to_string(relay_port);
    for (std::size_t n = 0; n < hail::k_reflector_hosts.size(); ++n)
        if (host == hail::k_reflector_hosts[n]) return "m" + std::to_string(n + 1) + ":" + port;
    return "https://" + std::string(host) + ":" + port + "/";
}

std::optional<std::uint16_t> relay_port_of(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto tail = url.substr(colon + 1);
    if (tail.size() > 1 && tail.front() == '+') tail.remove_prefix(1);
    return port_of(tail);
}

Decoded decode(ByteView datagram) {
    Decoded out;
    if (datagram.size() < 4) return out;
    const auto flow = be32(datagram.data());
    if (flow != 0) {
        out.relayed = Relayed{flow, datagram.subspan(4)};
        return out;
    }
    if (datagram.size() < 5) return out;
    const auto size = datagram.size();
    const auto* d = datagram.data();
    Control c;
    c.kind = static_cast<Kind>(d[4]);
    switch (c.kind) {
    case Kind::allocated:
        if (size < 7) return out;
        c.relay_port = be16(d + 5);
        c.seen = seen_in(datagram.subspan(4));
        c.budget = budget_in(datagram.subspan(4));
        break;
    case Kind::wake:
        if (size != 23) return out;
        std::memcpy(c.wake.value.data(), d + 5, 16);
        c.wake.port = be16(d + 21);
        break;
    case Kind::live_answer:
        if (size > 5) c.text = utf8_replace_bad_runs(as_text(datagram.subspan(5)));
        break;
    case Kind::bump:
        if (size != 5) return out;
        break;
    case Kind::door_seen:
        if (size < 18) return out;
        std::memcpy(c.txid.data(), d + 5, 12);
        c.address = addr_in(datagram.subspan(17));
        break;
    case Kind::flow_opened:
        if (size < 10) return out;
        c.flow = be32(d + 5);
        c.address = addr_in(datagram.subspan(9));
        break;
    default:
        return out;
    }
    out.control = c;
    return out;
}

}  // namespace tarnwick::net::reflect
