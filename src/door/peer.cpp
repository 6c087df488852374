/*
 * Turns an address into the key it is grouped under by parsing it with inet_pton and printing it
 * back, so different spellings of one IPv6 network give the same text.
 */
#include "door/peer.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace tarnwick::door {

std::string peer_group(std::string_view ip) {
    std::string text(ip);
    // A scoped link-local address ("fe80::1%eth0") groups without its scope.
    if (auto percent = text.find('%'); percent != std::string::npos) text.resize(percent);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return text;
    // Text that does not parse comes back as given, with any "%" part still on it.
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::string(ip);
    static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (std::memcmp(bytes.data(), mapped.data(), mapped.size()) == 0) {
        inet_ntop(AF_INET, bytes.data() + 12, out.data(), out.size());
        return out.data();
    }
    // Clears the low 64 bits: 2001:db8:1:2:aaaa::5 becomes 2001:db8:1:2::, then gets "/64".
    std::memset(bytes.data() + 8, 0, 8);
    inet_ntop(AF_INET6, bytes.data(), out.data(), out.size());
    return std::string(out.data()) + "/64";
}

}  // namespace tarnwick::door
