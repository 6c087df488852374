#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/reach/reach.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {
namespace {

// The local address of a UDP socket connected towards `far`; connecting
// only sets the route, no packet leaves.
template <class Sock>
std::optional<std::string> route_from(int family, const Sock& far) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    Sock near{};
    socklen_t size = sizeof near;
    std::optional<std::string> found;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if constexpr (std::is_same_v<Sock, sockaddr_in>) raw = &near.sin_addr;
    else raw = &near.sin6_addr;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&far), sizeof far) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &size) == 0 &&
        ::inet_ntop(family, raw, text, sizeof text) != nullptr)
        found = std::string(text);
    ::close(fd);
    return found;
}

// IPv6 addresses that are never a way in from elsewhere.
bool unreachable_v6(const in6_addr& ip) {
    const std::uint8_t* b = ip.s6_addr;
    static constexpr std::array<std::uint8_t, 16> zero{};
    std::array<std::uint8_t, 16> loop{};
    loop[15] = 1;
    if (std::memcmp(b, zero.data(), 16) == 0 || std::memcmp(b, loop.data(), 16) == 0) return true;
    if (b[0] == 0xff) return true;                          // multicast
    if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return true;  // fe80::/9: link- and site-local
    if ((b[0] & 0xfe) == 0xfc) return true;                 // unique-local
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, mapped.data(), 12) == 0;
}

// IPv4 addresses behind a NAT or on this machine, never a public way.
bool private_v4(const in_addr& ip) {
    const std::uint32_t a = ntohl(ip.s_addr);
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return a == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0xA9FE0000, 16) || in(0x64400000, 10);
}

std::optional<std::uint16_t> port_of(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string Reach::to_json() const {
    auto text = [](const std::optional<std::string>& field) { return field ? ordered_json(*field) : ordered_json(); };
    ordered_json out = ordered_json::object();
    out["lan"] = text(lan);
    out["v6"] = text(v6);
    out["seen"] = text(seen);
    if (door) out["door"] = *door;
    out["mapped"] = text(mapped);
    out["router"] = router;
    return out.dump();
}

std::optional<std::string> lan_ip() {
    sockaddr_in far{};
    far.sin_family = AF_INET;
    far.sin_port = htons(9);
    (void)::inet_pton(AF_INET, "192.0.2.1", &far.sin_addr);
    auto found = route_from(AF_INET, far);
    if (found == "0.0.0.0") return std::nullopt;
    return found;
}

std::optional<std::string> route_v6() {
    sockaddr_in6 far{};
    far.sin6_family = AF_INET6;
    far.sin6_port = htons(9);
    (void)::inet_pton(AF_INET6, "2001:4860:4860::8888", &far.sin6_addr);
    return route_from(AF_INET6, far);
}

std::optional<std::string> global_v6(const RouteLookup& route) {
    auto found = route();
    in6_addr ip{};
    if (!found || ::inet_pton(AF_INET6, found->c_str(), &ip) != 1 || unreachable_v6(ip)) return std::nullopt;
    return found;
}

std::vector<std::string> direct_addrs(std::uint16_t port, const std::optional<std::string>& lan,
                                      const std::optional<std::string>& v6) {
    const std::string at = ":" + std::to_string(port);
    std::vector<std::string> out{"127.0.0.1" + at};
    if (lan) out.push_back(*lan + at);
    if (v6) out.push_back("[" + *v6 + "]" + at);
    return out;
}

std::optional<std::string> ip_of(std::string_view socket_text) {
    std::string ip;
    std::string_view port;
    if (socket_text.starts_with('[')) {
        const auto close = socket_text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        ip = std::string(socket_text.substr(1, close - 1));
        port = socket_text.substr(close + 2);
        in6_addr v6{};
        if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return std::nullopt;
    } else {
        const auto colon = socket_text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        ip = std::string(socket_text.substr(0, colon));
        port = socket_text.substr(colon + 1);
        in_addr v4{};
        if (::inet_pton(AF_INET, ip.c_str(), &v4) != 1) return std::nullopt;
    }
    if (!port_of(port)) return std::nullopt;
    return ip;
}

std::optional<std::string> seen_candidate(const std::optional<std::string>& seen, std::uint16_t port,
                                          const std::vector<std::string>& direct) {
    if (!seen) return std::nullopt;
    const auto ip = ip_of(*seen);
    if (!ip) return std::nullopt;
    std::string entry;
    if (seen->starts_with('[')) {
        in6_addr v6{};
        (void)::inet_pton(AF_INET6, ip->c_str(), &v6);
        if (unreachable_v6(v6)) return std::nullopt;
        char text[INET6_ADDRSTRLEN] = {};
        (void)::inet_ntop(AF_INET6, &v6, text, sizeof text);  // the scope and flow are not carried
        entry = "[" + std::string(text) + "]:" + std::to_string(port);
    } else {
        in_addr v4{};
        (void)::inet_pton(AF_INET, ip->c_str(), &v4);
        if (private_v4(v4)) return std::nullopt;
        entry = *ip + ":" + std::to_string(port);
    }
    if (std::ranges::find(direct, entry) != direct.end()) return std::nullopt;
    return entry;
}

bool republic(std::vector<std::string>& direct, const std::optional<std::string>& previous,
              const std::optional<std::string>& seen, std::uint16_t port) {
    const std::vector<std::string> was = direct;
    if (previous) std::erase(direct, *previous);
    if (auto entry = seen_candidate(seen, port, direct)) direct.push_back(std::move(*entry));
    return direct != was;
}

bool readdress(std::vector<std::string>& direct, const std::vector<std::string>& previous,
               const std::vector<std::string>& next) {
    const std::vector<std::string> was = direct;
    auto among = [](const std::vector<std::string>& list, const std::string& entry) {
        return std::ranges::find(list, entry) != list.end();
    };
    const auto first = std::ranges::find_if(direct, [&](const std::string& e) { return among(previous, e); });
    const std::size_t at = first == direct.end() ? 1 : static_cast<std::size_t>(first - direct.begin());
    std::erase_if(direct, [&](const std::string& e) { return among(previous, e) || among(next, e); });
    const auto where = at > direct.size() ? direct.end() : direct.begin() + static_cast<std::ptrdiff_t>(at);
    direct.insert(where, next.begin(), next.end());
    return direct != was;
}

std::optional<std::string> lan(Daemon& d) {
    if (auto held = d.lan_address()) return held;
    return lan_ip();
}

std::vector<std::string> own_addrs(Daemon& d) {
    std::vector<std::string> own;
    if (auto at = lan(d)) own.push_back(std::move(*at));
    if (auto v6 = global_v6()) own.push_back(std::move(*v6));
    return own;
}

std::vector<std::string> near_addrs(Daemon& d) {
    std::vector<std::string> near = own_addrs(d);
    d.door_here().reach.with([&](const Reach& reach) {
        for (const auto* seen : {&reach.seen, &reach.mapped})
            if (*seen)
                if (auto ip = ip_of(**seen)) near.push_back(std::move(*ip));
    });
    return near;
}

}  // namespace tarnwick::daemon
