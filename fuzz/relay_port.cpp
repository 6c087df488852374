// The relay port a wake is answered at, read from the relay address text.
// Any text must read without harm; a port read must be the digits after the
// last colon; and every text `url_for` writes must give its port back.

#include <charconv>

#include "fuzz_util.hpp"
#include "net/reflect_wire.hpp"

namespace tarnwick::fuzz::target_relay_port {

TARNWICK_FUZZ_TARGET(relay_port) {
    using namespace tarnwick::net::reflect;
    const auto text = fuzz::text_of(data, size);
    if (const auto port = relay_port_of(text)) {
        auto trimmed = text;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        auto tail = trimmed.substr(trimmed.rfind(':') + 1);
        if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
        unsigned value = 0;
        const auto [at, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), value);
        fuzz::require(ec == std::errc() && at == tail.data() + tail.size() && value == *port, "relay port: tail");
    }
    if (size >= 2) {
        const auto port = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
        const auto host = fuzz::text_of(data + 2, size - 2);
        fuzz::require(relay_port_of(url_for(host, port)) == port, "relay port: url_for round trip");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_relay_port
