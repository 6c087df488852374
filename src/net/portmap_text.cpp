// The pure half of router port mapping: the texts of UPnP, the PCP and
// NAT-PMP datagrams, and the judging of what a router answers.

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "net/portmap.hpp"
#include "util/utf8.hpp"

namespace tarnwick::net::portmap {
namespace {

constexpr std::string_view k_envelope_ns = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view k_encoding_ns = "http://schemas.xmlsoap.org/soap/encoding/";

std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool same_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

std::uint8_t byte_at(std::string_view b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }

template <std::size_t N>
void put16(std::array<std::uint8_t, N>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

template <std::size_t N>
void put32(std::array<std::uint8_t, N>& out, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The host of an authority "host:port" or "[v6]:port", without the port.
std::string_view host_part(std::string_view authority) {
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.rfind(':'));
}

}  // namespace

std::optional<std::string> header(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (same_ascii_case(trim_unicode_space(line.substr(0, colon)), name))
            return std::string(trim_unicode_space(line.substr(colon + 1)));
    }
    return std::nullopt;
}

std::optional<std::string_view> tag(std::string_view text, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + open.size();
    const auto end = text.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    return trim_unicode_space(text.substr(from, end - from));
}

std::optional<std::pair<std::string, std::string>> split_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || !url.starts_with(scheme)) return std::nullopt;
    const std::string_view rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::pair{std::string(rest), std::string("/")};
    return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

std::string search_request() {
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: 2\r\n"
           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
           "\r\n";
}

std::string http_request(std::string_view head, std::string_view body) {
    std::string out(head);
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string description_head(std::string_view host, std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close";
}

std::string soap_head(std::string_view host, std::string_view path, std::string_view service,
                      std::string_view action) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + std::string(service) + "#" +
           std::string(action) + "\"\r\nConnection: close";
}

std::string soap_body(std::string_view action, std::string_view service, std::string_view args) {
    std::string out = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"";
    out += k_envelope_ns;
    out += "\" s:encodingStyle=\"";
    out += k_encoding_ns;
    out += "\"><s:Body><u:";
    out += action;
    out += " xmlns:u=\"";
    out += service;
    out += "\">";
    out += args;
    out += "</u:";
    out += action;
    out += "></s:Body></s:Envelope>";
    return out;
}

std::string upnp_add_args(std::string_view lan, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + p + "</NewExternalPort><NewProtocol>UDP</NewProtocol>" +
           "<NewInternalPort>" + p + "</NewInternalPort><NewInternalClient>" + std::string(lan) +
           "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + std::string(k_description) +
           "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(k_lease) + "</NewLeaseDuration>";
}

std::string upnp_delete_args(std::uint16_t port) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(port) +
           "</NewExternalPort><NewProtocol>UDP</NewProtocol>";
}

bool soap_accepted(std::string_view answer) {
    return first_line(answer).find(" 200 ") != std::string_view::npos;
}

bool complete_by_length(std::string_view answer) {
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const auto value = header(answer.substr(0, end), "content-length");
    if (!value) return false;
    std::string_view digits = *value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    std::uint64_t length = 0;
    for (char c : digits) length = length * 10 + static_cast<std::uint64_t>(c - '0');
    return answer.size() - (end + 4) >= length;
}

std::optional<Control> control_in(std::string_view location, std::string_view description) {
    const auto at = split_url(location);
    if (!at) return std::nullopt;
    for (std::string_view service : k_services) {
        const auto mention = description.find(service);
        if (mention == std::string_view::npos) continue;
        const auto url = tag(description.substr(mention), "controlURL");
        if (!url) continue;
        Control control{at->first, "", std::string(service)};
        if (url->starts_with("http://")) {
            auto absolute = split_url(*url);
            if (!absolute || host_part(absolute->first) != host_part(at->first)) return std::nullopt;
            control.host = std::move(absolute->first);
            control.path = std::move(absolute->second);
        } else if (url->find("://") != std::string_view::npos) {
            return std::nullopt;  // another scheme
        } else if (url->starts_with('/')) {
            control.path = std::string(*url);
        } else {
            control.path = "/" + std::string(*url);
        }
        return control;
    }
    return std::nullopt;
}

bool location_allowed(std::string_view location, std::string_view sender_ip, bool allow_loopback) {
    const auto at = split_url(location);
    if (!at) return false;
    const std::string_view authority = at->first;
    const std::string_view host = host_part(authority);
    if (host.size() == authority.size()) return false;  // no port
    boost::system::error_code error;
    const auto named = boost::asio::ip::make_address(std::string(host), error);
    if (error) return false;
    const auto sender = boost::asio::ip::make_address(std::string(sender_ip), error);
    if (error || named != sender) return false;
    if (named.is_v4()) {
        const auto bytes = named.to_v4().to_bytes();
        if (bytes[0] == 169 && bytes[1] == 254) return false;
        if (bytes[0] == 127) return allow_loopback;
        return !named.is_unspecified() && !named.is_multicast();
    }
    const auto v6 = named.to_v6();
    if (v6.is_loopback()) return allow_loopback;
    return !v6.is_link_local() && !v6.is_unspecified() && !v6.is_multicast() && !v6.is_v4_mapped();
}

std::array<std::uint8_t, 60> pcp_request(const Nonce& nonce, std::string_view client, std::uint16_t port,
                                         std::uint32_t lifetime) {
    std::array<std::uint8_t, 60> out{};
    out[0] = 2;
    out[1] = 1;
    put32(out, 4, lifetime);
    out[18] = 0xFF;
    out[19] = 0xFF;
    boost::system::error_code error;
    const auto v4 = boost::asio::ip::make_address_v4(std::string(client), error);
    if (!error) {
        const auto bytes = v4.to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.begin() + 20);
    }
    std::copy(nonce.begin(), nonce.end(), out.begin() + 24);
    out[36] = 17;
    put16(out, 40, port);
    put16(out, 42, port);
    out[54] = 0xFF;
    out[55] = 0xFF;
    return out;
}

std::array<std::uint8_t, 12> natpmp_request(std::uint16_t internal, std::uint16_t external,
                                            std::uint32_t lifetime) {
    std::array<std::uint8_t, 12> out{};
    out[1] = 1;
    put16(out, 4, internal);
    put16(out, 6, external);
    put32(out, 8, lifetime);
    return out;
}

std::optional<std::pair<std::uint16_t, std::string>> pcp_granted(std::string_view answer, const Nonce& nonce,
                                                                 std::uint16_t port) {
    if (answer.size() < 60 || byte_at(answer, 0) != 2 || byte_at(answer, 1) != 0x81 || byte_at(answer, 3) != 0)
        return std::nullopt;
    if (std::memcmp(answer.data() + 24, nonce.data(), nonce.size()) != 0) return std::nullopt;
    if (byte_at(answer, 36) != 17 || be16(answer, 40) != port) return std::nullopt;
    const std::uint16_t external = be16(answer, 42);
    if (external == 0) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), answer.data() + 44, bytes.size());
    const boost::asio::ip::address_v6 v6(bytes);
    const std::string ip = v6.is_v4_mapped()
                               ? boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string()
                               : v6.to_string();
    return std::pair{external, ip};
}

std::optional<std::uint16_t> natpmp_granted(std::string_view answer) {
    if (answer.size() < 16 || byte_at(answer, 0) != 0 || byte_at(answer, 1) != 0x81 || be16(answer, 2) != 0)
        return std::nullopt;
    const std::uint16_t external = be16(answer, 10);
    if (external == 0) return std::nullopt;
    return external;
}

std::optional<std::string> natpmp_address(std::string_view answer) {
    if (answer.size() < 12 || byte_at(answer, 0) != 0 || byte_at(answer, 1) != 0x80 || be16(answer, 2) != 0)
        return std::nullopt;
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), answer.data() + 8, bytes.size());
    return boost::asio::ip::address_v4(bytes).to_string();
}

bool pcp_removed(std::string_view answer) {
    return answer.size() >= 60 && byte_at(answer, 0) == 2 && byte_at(answer, 1) == 0x81 && byte_at(answer, 3) == 0;
}

bool natpmp_removed(std::string_view answer) {
    return answer.size() >= 16 && byte_at(answer, 0) == 0 && byte_at(answer, 1) == 0x81 && be16(answer, 2) == 0;
}

bool enabled(std::optional<std::string_view> value, bool publish_allowed) {
    if (!value) return publish_allowed;
    return *value == "1" || same_ascii_case(*value, "true");
}

}  // namespace tarnwick::net::portmap
