/*
 * Turns an executor's record into an ordered list of ways, judging each host by where it lies
 * relative to this device. Host texts go through `bare_host` and `ip_of` to become bytes, the
 * small predicates classify those bytes, and `place` combines them into one answer. `locators`
 * uses that answer to order, delay or leave out ways, and `by_device` groups the finished ways by
 * door key. The lasting effects are two marks kept elsewhere: a relay host noted and a skipped
 * envelope reported.
 */
#include "peer/locators.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "peer/marks.hpp"
#include "peer/ways.hpp"
#include "util/encoding.hpp"

namespace tarnwick::peer {
namespace {

struct Ip {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
};

// IPv4 is tried first and leaves `v6` false. For IPv6 a zone is cut off before parsing, since
// `inet_pton` does not take one: "fe80::1%eth0" is read as "fe80::1", and the zone is lost to
// comparisons.
std::optional<Ip> ip_of(const std::string& text) {
    Ip ip;
    if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
    std::string bare = text;
    if (const auto zone = bare.find('%'); zone != std::string::npos) bare.resize(zone);
    if (::inet_pton(AF_INET6, bare.c_str(), ip.bytes.data()) == 1) {
        ip.v6 = true;
        return ip;
    }
    return std::nullopt;
}

bool loopback(const Ip& ip) {
    if (!ip.v6) return ip.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes == one;
}

bool link_local(const Ip& ip) {
    if (!ip.v6) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
    // The /10 prefix covers the first byte and the top two bits of the second: fe80 to febf match,
    // fec0 does not.
    return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// The masks stand for ranges: 172.16 to 172.31 pass because 31 & 0xf0 is 16, while 32 & 0xf0 is
// 32; 0xfe on the first IPv6 byte takes both fc and fd. Link-local addresses count as private too.
bool private_ip(const Ip& ip) {
    const auto& b = ip.bytes;
    if (!ip.v6) return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || link_local(ip);
    return (b[0] & 0xfe) == 0xfc || link_local(ip);
}

bool same(const Ip& a, const Ip& b) {
    // Just the bytes that belong to the family are compared, and addresses of different families
    // are unequal.
    return a.v6 == b.v6 && std::memcmp(a.bytes.data(), b.bytes.data(), a.v6 ? 16 : 4) == 0;
}

bool same_net(const Ip& a, const Ip& b) {
    return a.v6 == b.v6 && std::memcmp(a.bytes.data(), b.bytes.data(), a.v6 ? 8 : 3) == 0;
}

// Folds A to Z only, so the result does not depend on the process locale.
bool ascii_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The certificate hash as a way carries it, when it is 32 bytes.
std::optional<std::string> pin_of(const hail::Executor& executor) {
    if (!executor.cert_hash) return std::nullopt;
    std::string_view text = *executor.cert_hash;
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto bytes = base64url_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    // Encoding the decoded bytes again gives one spelling for a hash published with or without "="
    // padding, so the door keys made from it compare equal as text.
    return base64url_encode(*bytes);
}

}  // namespace

std::string bare_host(std::string_view text) {
    const std::string whole(text);
    // The whole text is tried first because a bare IPv6 address holds colons itself: "fe80::1"
    // would otherwise lose its last group as if that were a port.
    if (ip_of(whole)) return whole;
    if (text.starts_with('[')) {
        // Takes "[::1]" and "[::1]:443", both giving "::1". Something other than ":" after the
        // bracket, or an inner text that is not IPv6, falls through to the plain cut at the end.
        const std::size_t close = text.find(']');
        if (close != std::string_view::npos && (close + 1 == text.size() || text[close + 1] == ':')) {
            std::string inner(text.substr(1, close - 1));
            if (auto ip = ip_of(inner); ip && ip->v6) return inner;
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string head(text.substr(0, colon));
        if (auto ip = ip_of(head); ip && !ip->v6) return head;
    }
    // Names end up here: "box.lan:443" gives "box.lan". Without a colon `rfind` gives npos, and
    // `substr` then keeps the whole text.
    std::string_view out = text.substr(0, text.rfind(':'));
    if (out.starts_with('[')) out.remove_prefix(1);
    if (out.ends_with(']')) out.remove_suffix(1);
    return std::string(out);
}

// An IPv4-mapped IPv6 address as the IPv4 address it maps.
static Ip unmapped(const Ip& ip) {
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!ip.v6 || std::memcmp(ip.bytes.data(), mapped.data(), mapped.size()) != 0) return ip;
    Ip out;
    std::memcpy(out.bytes.data(), ip.bytes.data() + 12, 4);
    return out;
}

bool is_link_local(std::string_view host) {
    const auto ip = ip_of(bare_host(host));
    return ip && link_local(unmapped(*ip));
}

bool reaches_this_machine(std::string_view host) {
    const std::string bare = bare_host(host);
    if (ascii_equal(bare, "localhost")) return true;
    const auto ip = ip_of(bare);
    if (!ip) return false;
    const Ip plain = unmapped(*ip);
    if (loopback(plain)) return true;
    if (!plain.v6) return plain.bytes[0] == 0;
    return std::all_of(plain.bytes.begin(), plain.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

Place place(std::string_view host, const std::optional<std::string>& here) {
    const std::string bare = bare_host(host);
    if (ascii_equal(bare, "localhost")) return Place::here;
    const auto ip = ip_of(bare);
    if (!ip) return Place::named;
    const std::optional<Ip> at = here ? ip_of(bare_host(*here)) : std::nullopt;
    if (loopback(*ip) || (at && same(*ip, *at))) return Place::here;
    if (private_ip(*ip)) return at && same_net(*ip, *at) ? Place::near : Place::local;
    return Place::public_;
}

std::string device_key(std::string_view way) { return wt::device_of(way); }

std::vector<std::string> locators(const hail::Executor& executor, std::string_view address,
                                  const std::optional<std::string>& here) {
    std::vector<std::string> out;
    // Holds an envelope on this machine that could not be confirmed as this device's own; it is
    // added after the other ways.
    std::optional<std::string> envelope_last;
    if (auto envelope = executor.envelope_endpoint(address)) {
        switch (place(host_of(*envelope), here)) {
            case Place::near:
            case Place::public_:
            case Place::named: out.push_back(*envelope); break;
            case Place::local: break;
            case Place::here: {
                // With no LAN address to compare, a loopback envelope may belong to this device or
                // to another one, so it is kept as a last resort.
                if (!here) {
                    envelope_last = *envelope;
                    break;
                }
                bool any_elsewhere = false;
                bool this_machine = false;
                for (const auto& direct : executor.direct_addrs) {
                    if (place(direct, here) != Place::here) any_elsewhere = true;
                    if (auto a = ip_of(bare_host(direct)), h = ip_of(bare_host(*here)); a && h && same(*a, *h))
                        this_machine = true;
                }
                if (!this_machine) {
                    // No direct address says so: the envelope's own host may.
                    auto e = ip_of(bare_host(host_of(*envelope)));
                    auto h = ip_of(bare_host(*here));
                    this_machine = e && h && same(*e, *h);
                }
                if (this_machine) {
                    out.push_back(*envelope);
                } else if (any_elsewhere) {
                    // Another machine's loopback cannot be reached from here.
                    skipped_elsewhere(*envelope, address);
                } else {
                    envelope_last = *envelope;
                }
                break;
            }
        }
    }
    if (const auto pin = pin_of(executor)) {
        auto add = [&](bool want_local) {
            for (const auto& direct : executor.direct_addrs) {
                const Place p = place(direct, here);
                if (p == Place::here) continue;
                if ((p == Place::local) == want_local)
                    out.push_back("wt://" + direct + "/" + std::string(address) + "#" + *pin);
            }
        };
        // Two passes over the same addresses put local ones last while keeping the record's order
        // within each pass.
        add(false);
        add(true);
        if (auto relay = executor.relay_endpoint()) {
            std::string_view host = *relay;
            if (host.starts_with("https://")) {
                host.remove_prefix(8);
                while (host.ends_with('/')) host.remove_suffix(1);
                // A relay that is not https:// gives no host to reach it by.
                if (!host.empty()) {
                    // The host is noted before its way is handed out, so `wt::is_relay_host`
                    // already knows it when the way is hailed.
                    wt::note_relay(host);
                    out.push_back("wt://" + std::string(host) + "/" + std::string(address) + "#" + *pin);
                }
            }
        }
    }
    if (envelope_last) out.push_back(std::move(*envelope_last));
    return out;
}

// Reuses the pair template with a dummy `true` as companion, so grouping and dropping of
// duplicates follow one rule for both forms.
std::vector<std::vector<std::string>> by_device(const std::vector<std::string>& ways) {
    std::vector<std::pair<std::string, bool>> pairs;
    pairs.reserve(ways.size());
    for (const auto& way : ways) pairs.emplace_back(way, true);
    std::vector<std::vector<std::string>> out;
    for (auto& group : by_device(pairs)) {
        std::vector<std::string> texts;
        for (auto& [way, _] : group) texts.push_back(std::move(way));
        out.push_back(std::move(texts));
    }
    return out;
}

}  // namespace tarnwick::peer
