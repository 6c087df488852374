// Router port mapping against routers of the tests' own on loopback: the
// UPnP texts and exchanges, PCP and NAT-PMP questions, the order in which
// routers are asked, and what a hostile router answers.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/portmap.hpp"
#include "common/scripted_router.hpp"

namespace tarnwick::net::portmap::portmap_test {
namespace {

using testing::ClientIo;
using testing::ScriptedTcp;
using testing::ScriptedUdp;
using testing::TcpReply;
using namespace std::string_literals;

// Bytes as upper-case pairs with single spaces between them, so that a failed comparison shows
// which byte differs. The cast matters: a char of 0x80 or more may be negative, and shifting it
// would index before the digits.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
// The length is passed along with the pointer, as the requests hold zero bytes that would end a C
// string early.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
    return hex(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

// Twelve different values, so that a nonce byte copied to the wrong place shows in the comparisons
// below.
constexpr Nonce k_nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// ---- texts ----

TEST(PortmapText, HeaderTagAndSplitUrl) {
    // The answer mixes what a header search must cope with: a line without a colon is passed over,
    // blanks around name and value are trimmed, names match in either case, and of two Location
    // lines the first wins.
    const std::string answer = "HTTP/1.1 200 OK\r\nCache-Control: max-age=120\r\nno colon here\r\n"
                               " LOCATION : http://10.0.0.1:49152/d.xml \r\nLocation: second\r\n\r\n";
    EXPECT_EQ(header(answer, "location"), "http://10.0.0.1:49152/d.xml");
    EXPECT_EQ(header(answer, "cache-control"), "max-age=120");
    EXPECT_EQ(header(answer, "st"), std::nullopt);
    // A line without a colon gives no value, even when the name asked for is the whole line.
    EXPECT_EQ(header("HTTP/1.1 200 OK", "http/1.1 200 ok"), std::nullopt);

    EXPECT_EQ(tag("<a><b> 10.0.0.7\r\n </b></a>", "b"), "10.0.0.7");
    // The tag name must match as a whole, so a namespace prefix makes it another tag.
    EXPECT_EQ(tag("<u:b>x</u:b>", "b"), std::nullopt);
    EXPECT_EQ(tag("<b>open only", "b"), std::nullopt);
    // The closing tag is looked for after the opening one; the stray one in front does not count.
    // An empty element gives an empty string, which is not the same as no element.
    EXPECT_EQ(tag("</b><b></b>", "b"), "");

    struct Case {
        std::string url;
        std::optional<std::pair<std::string, std::string>> split;
    };
    // A missing path becomes "/", and a port stays part of the host. The scheme is compared
    // exactly, in lower case. An empty host is still split here, so callers cannot take a result
    // to mean that a host was named.
    const std::vector<Case> cases = {
        {"http://router", std::pair{"router"s, "/"s}},
        {"http://10.0.0.1:49152", std::pair{"10.0.0.1:49152"s, "/"s}},
        {"http://10.0.0.1:49152/a/b.xml", std::pair{"10.0.0.1:49152"s, "/a/b.xml"s}},
        {"http://", std::pair{""s, "/"s}},
        {"http:/router/", std::nullopt},
        {"https://router/", std::nullopt},
        {"HTTP://router/", std::nullopt},
        {"http:/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_url(c.url), c.split) << c.url;
}

TEST(PortmapText, AnswerCompleteByItsLength) {
    struct Case {
        std::string answer;
        bool complete;
    };
    // An answer is complete once the body holds at least the stated number of bytes: "+3" with six
    // bytes passes, 10 with nine does not. A length that is no plain number never completes an
    // answer, nor does one whose head has not ended with an empty line.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", true},
        {"HTTP/1.1 200 OK\r\ncontent-length: +3\r\n\r\nabcdef", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012345678", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n0123456789", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: ++1\r\n\r\nx", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},  // the head not ended
        // A length in the body is no header.
        {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 0\r\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(complete_by_length(c.answer), c.complete) << c.answer;
}

TEST(PortmapText, ControlPointOfADescription) {
    const std::string location = "http://10.0.0.1:49152/rootDesc.xml";
    // Builds the smallest description that has a service type and a control URL following it.
    auto described = [](std::string_view service, std::string_view url) {
        return "<root><service><serviceType>"s + std::string(service) + "</serviceType><controlURL>" +
               std::string(url) + "</controlURL></service></root>";
    };
    const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    struct Case {
        std::string description;
        std::optional<Control> control;
    };
    // The host of the result comes from the location unless the control URL is absolute. A
    // relative URL gains a leading slash when it lacks one, and an empty one becomes "/". An
    // absolute URL may change the port, as 49152 to 5555 does, but not the host.
    const std::vector<Case> cases = {
        {described(ip1, "/ctl/IPConn"), Control{"10.0.0.1:49152", "/ctl/IPConn", ip1}},
        {described(ip1, "ctl/IPConn"), Control{"10.0.0.1:49152", "/ctl/IPConn", ip1}},
        {described(ip1, "http://10.0.0.1:5555/ctl/IPConn"), Control{"10.0.0.1:5555", "/ctl/IPConn", ip1}},
        {described(ip1, ""), Control{"10.0.0.1:49152", "/", ip1}},
        // PPP listed first: IP is still taken, with the URL after its mention.
        {described(ppp, "/ppp") + described(ip1, "/ip"), Control{"10.0.0.1:49152", "/ip", ip1}},
        {described(ppp, "/ppp"), Control{"10.0.0.1:49152", "/ppp", ppp}},
        // An absolute URL on another host, or of another scheme.
        {described(ip1, "http://127.0.0.1:8080/owner/api"), std::nullopt},
        {described(ip1, "https://10.0.0.1:5555/ctl"), std::nullopt},
        {"<root><serviceType>urn:other</serviceType><controlURL>/x</controlURL></root>", std::nullopt},
        {"<root><serviceType>" + ip1 + "</serviceType></root>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(control_in(location, c.description), c.control) << c.description;
    // The same description that works above gives nothing here, because the location itself must
    // be a plain http URL.
    EXPECT_EQ(control_in("https://10.0.0.1:49152/", described(ip1, "/ctl")), std::nullopt);
}

TEST(PortmapText, LocationsOnlyOnTheAnsweringDevice) {
    struct Case {
        std::string location;
        std::string sender;
        bool loopback_allowed;
        bool allowed;
    };
    // The location's host must be the very address the answer came from, written as a literal and
    // with a port. Loopback passes only with the flag set, and then still only when the sender
    // matches. Link-local addresses are turned down in both families even when they match. An IPv6
    // host is compared without its brackets.
    const std::vector<Case> cases = {
        {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", false, true},
        {"http://192.168.1.1:5000", "192.168.1.1", false, true},
        {"http://192.168.1.9:5000/", "192.168.1.1", false, false},  // another host
        {"http://127.0.0.1:5000/", "192.168.1.1", false, false},
        {"http://127.0.0.1:5000/", "127.0.0.1", false, false},
        {"http://127.0.0.1:5000/", "127.0.0.1", true, true},
        {"http://169.254.1.1:5000/", "169.254.1.1", false, false},
        {"http://[fe80::1]:5000/", "fe80::1", false, false},
        {"http://[2001:db8::1]:5000/", "2001:db8::1", false, true},
        {"http://router.lan:5000/", "192.168.1.1", false, false},  // a name, not the sender
        {"http://192.168.1.1/", "192.168.1.1", false, false},       // no port
        {"https://192.168.1.1:5000/", "192.168.1.1", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(location_allowed(c.location, c.sender, c.loopback_allowed), c.allowed) << c.location;
}

TEST(PortmapText, PcpAndNatPmpRequestBytes) {
    EXPECT_EQ(hex(pcp_request(k_nonce, "192.168.1.20", 4433, 3600)),
              "02 01 00 00 00 00 0E 10 00 00 00 00 00 00 00 00 00 00 FF FF C0 A8 01 14 "
              "01 02 03 04 05 06 07 08 09 0A 0B 0C 11 00 00 00 11 51 11 51 "
              "00 00 00 00 00 00 00 00 00 00 FF FF 00 00 00 00");
    // The internal port comes first, then the external port asked for, then the lifetime in four
    // bytes. The length of 12 is how a scripted gateway below tells this question from the others.
    EXPECT_EQ(hex(natpmp_request(4433, 4433, 3600)), "00 01 00 00 11 51 11 51 00 00 0E 10");
    // External port 0 with lifetime 0 is the form that `unmap` sends, as the removal test checks.
    EXPECT_EQ(hex(natpmp_request(4433, 0, 0)), "00 01 00 00 11 51 00 00 00 00 00 00");
}

TEST(PortmapText, Switch) {
    struct Case {
        std::optional<std::string_view> value;
        bool publish;
        bool on;
    };
    // A value that is set decides alone: "1" and "true" in any case switch on, and the other texts
    // here, the empty one and " true" with its blank included, switch off even when `publish` is
    // true. Only an unset value falls back to `publish`.
    const std::vector<Case> cases = {
        {"1", false, true},  {"TRUE", false, true}, {"tRuE", false, true}, {"yes", true, false},
        {"0", true, false},  {"", true, false},     {" true", true, false}, {std::nullopt, false, false},
        {std::nullopt, true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(enabled(c.value, c.publish), c.on) << (c.value ? *c.value : "unset");
}

// ---- the UPnP exchanges ----

const std::string k_ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The stated length is taken from the body, so a client can tell that the answer is complete
// without waiting for the connection to close.
std::string ok(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A description whose service is the IP connection type. The control URL goes in as given, so a
// test can pass one on another host.
std::string description(std::string_view control_url) {
    return ok("<root><device><serviceList><service><serviceType>" + k_ip1 + "</serviceType><controlURL>" +
              std::string(control_url) + "</controlURL></service></serviceList></device></root>");
}

TEST(PortmapUpnp, MapsWithTheExactRequests) {
    // One scripted answer per request, in the order the client must ask: the description, the
    // mapping, then the external address. The blanks around the address are there to be trimmed.
    ScriptedTcp router({{description("/ctl/IPConn")},
                        {ok("<u:AddPortMappingResponse></u:AddPortMappingResponse>")},
                        {ok("<NewExternalIPAddress>\r\n  203.0.113.7 </NewExternalIPAddress>")}});
    ClientIo client;
    // The location has no path, so the description is asked for at "/".
    const auto mapped = client.answer<std::optional<Mapped>>(
        [&](auto done) { upnp_map(client.io, "http://" + router.host(), "192.168.1.20", 4433, done); });
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, (Mapped{Upnp{router.host(), "/ctl/IPConn", k_ip1}, "upnp", 4433, "203.0.113.7"}));

    const auto requests = router.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], "GET / HTTP/1.1\r\nHost: " + router.host() +
                               "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    // The body is compared byte for byte, and its size also gives the Content-Length expected
    // below. A change to the envelope that `upnp_map` sends has to be made here too.
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
        "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
        "<NewExternalPort>4433</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>4433"
        "</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient><NewEnabled>1</NewEnabled>"
        "<NewPortMappingDescription>Tarnwick</NewPortMappingDescription><NewLeaseDuration>3600"
        "</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>";
    EXPECT_EQ(requests[1], "POST /ctl/IPConn HTTP/1.1\r\nHost: " + router.host() +
                               "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: "
                               "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
                               "Connection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    // For the third request only the action and its empty element are checked; the envelope around
    // them was compared in full above.
    EXPECT_NE(requests[2].find("#GetExternalIPAddress\"\r\n"), std::string::npos);
    EXPECT_NE(requests[2].find("<u:GetExternalIPAddress xmlns:u=\"" + k_ip1 + "\"></u:GetExternalIPAddress>"),
              std::string::npos);
}

TEST(PortmapUpnp, AMappingStandsWithoutAnAddressAndARefusalMapsNothing) {
    struct Case {
        std::string name;
        std::vector<TcpReply> replies;
        // Two layers: the outer one says whether a mapping is expected, the inner one whether it
        // comes with an address. `std::optional<std::string>()` in a case therefore means a
        // mapping without an address, while std::nullopt means no mapping.
        std::optional<std::optional<std::string>> ip;  // outer none: no mapping
    };
    // The first two cases fail only at the third request, when the port is already mapped, so the
    // mapping is kept and just its address is left out. The other three fail before a mapping
    // exists.
    const std::vector<Case> cases = {
        {"address not an IP", {{description("/c")}, {ok("")}, {ok("<NewExternalIPAddress>x</NewExternalIPAddress>")}},
         std::optional<std::string>()},
        {"address refused", {{description("/c")}, {ok("")}, {"HTTP/1.1 500 Internal Server Error\r\n\r\n"}},
         std::optional<std::string>()},
        {"mapping refused", {{description("/c")}, {"HTTP/1.1 500 Internal Server Error\r\n\r\n"}}, std::nullopt},
        {"no service", {{ok("<root><serviceType>urn:other</serviceType></root>")}}, std::nullopt},
        {"control URL elsewhere", {{description("http://127.0.0.2:1/c")}}, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedTcp router(c.replies);
        ClientIo client;
        const auto mapped = client.answer<std::optional<Mapped>>(
            [&](auto done) { upnp_map(client.io, "http://" + router.host() + "/d.xml", "10.0.0.5", 4433, done); });
        ASSERT_EQ(mapped.has_value(), c.ip.has_value()) << c.name;
        if (mapped) {
            EXPECT_EQ(mapped->ip, *c.ip) << c.name;
        } else {
            // At most the description and the mapping itself were asked for: after a refusal the
            // client does not go on to ask for the external address.
            EXPECT_LE(router.requests().size(), 2u) << c.name;
        }
    }
}

TEST(PortmapUpnp, StatusLineMustCarry200BetweenSpaces) {
    // The code is looked for in the first line only, with a space on both sides. "HTTP/1.1 200"
    // has no space after it and fails, and the " 200 " in the X header does not rescue a 500.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"HTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.1 200\r\n\r\n", false},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", false},
        {"HTTP/1.1 500 Error\r\nX: 200 \r\n\r\n", false},
        {"", false},
    };
    for (const auto& [status, accepted] : cases) {
        ScriptedTcp router({{status}});
        ClientIo client;
        const auto answer = client.answer<std::optional<std::string>>([&](auto done) {
            soap(client.io, Upnp{router.host(), "/c", k_ip1}, "DeletePortMapping", upnp_delete_args(4433), done);
        });
        EXPECT_EQ(answer.has_value(), accepted) << status;
        // Accepted or refused, the action is sent once and not repeated.
        ASSERT_EQ(router.requests().size(), 1u);
        EXPECT_NE(router.requests()[0].find("<NewRemoteHost></NewRemoteHost><NewExternalPort>4433</NewExternalPort>"
                                            "<NewProtocol>UDP</NewProtocol></u:DeletePortMapping>"),
                  std::string::npos);
    }
}

TEST(PortmapUpnp, ReadingStopsAtTheLengthOnAConnectionLeftOpen) {
    // The router keeps sending a byte every 20 ms after the answer: a client
    // that waited for a quiet second would never stop.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    // The answer states 10 bytes and carries exactly 10, so it is complete before the first
    // trickled byte.
    ScriptedTcp router({{answer, TcpReply::After::trickle}});
    ClientIo client;
    const auto got = client.answer<Result<std::string>>(
        [&](auto done) { http(client.io, router.host(), description_head(router.host(), "/"), "", done); });
    ASSERT_TRUE(got);
    // A prefix and not equality, since a trickled byte may arrive in the same read as the end of
    // the answer.
    EXPECT_TRUE(got->starts_with(answer)) << *got;
    // The router may notice the closed connection a little after the client's callback has run, so
    // this polls for up to 500 times 10 ms, about five seconds, before it counts as a failure.
    for (int i = 0; i < 500 && !router.client_left(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(router.client_left());
}

TEST(PortmapUpnp, EndlessSilentAndAbsentServers) {
    ClientIo client;
    {
        // Past 65,536 bytes the answer is cut at the read that passed it.
        ScriptedTcp router({{std::string(70000, 'a'), TcpReply::After::trickle}});
        // The 70000 bytes hold no head and so no length, which leaves the size limit as the thing
        // that ends the reading.
        const auto got = client.answer<Result<std::string>>(
            [&](auto done) { http(client.io, router.host(), "GET / HTTP/1.1", "", done); });
        ASSERT_TRUE(got);
        EXPECT_GT(got->size(), 65536u);
        // The overshoot is bounded by a single read: the answer may be longer than 65,536 bytes,
        // but by no more than 4096.
        EXPECT_LE(got->size(), 65536u + 4096u);
    }
    {
        ScriptedTcp router({{"", TcpReply::After::hold, true}});
        const auto got = client.answer<Result<std::string>>(
            [&](auto done) { http(client.io, router.host(), "GET / HTTP/1.1", "", done); });
        ASSERT_TRUE(got);
        // Silence gives an empty text and not an error. Callers that need a status line turn it
        // down themselves, as the empty case of the status line test shows for `soap`.
        EXPECT_EQ(*got, "");
    }
    {
        // Invalid UTF-8 is replaced, not refused.
        ScriptedTcp router({{"HTTP/1.1 200 OK\r\n\r\n\xff"}});
        const auto got = client.answer<Result<std::string>>(
            [&](auto done) { http(client.io, router.host(), "GET / HTTP/1.1", "", done); });
        ASSERT_TRUE(got);
        // The single byte FF becomes EF BF BD, the UTF-8 form of U+FFFD, so the text grows by two
        // bytes.
        EXPECT_EQ(*got, "HTTP/1.1 200 OK\r\n\r\n\xEF\xBF\xBD");
    }
    // `bound_socket` fills in the port it was given, and closing the socket at once frees that
    // port, so a connection to it is refused.
    std::uint16_t closed = 0;
    ::close(testing::bound_socket(SOCK_STREAM, closed));  // a port nobody listens on
    // The second host names no port, which must also end in an error.
    for (const std::string& host : {"127.0.0.1:" + std::to_string(closed), "127.0.0.1"s}) {
        const auto got = client.answer<Result<std::string>>(
            [&](auto done) { http(client.io, host, "GET / HTTP/1.1", "", done); });
        EXPECT_FALSE(got) << host;
    }
}

// ---- discovery ----

const std::string k_search = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                             "MX: 2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";

TEST(PortmapDiscover, TheFirstAnswerWithAReadableLocation) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        bool loopback_allowed;
        std::optional<std::string> location;
    };
    const std::vector<Case> cases = {
        {"second answer, capital L",
         {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", "HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:5000/d.xml\r\n\r\n"},
         true,
         "http://127.0.0.1:5000/d.xml"},
        {"another host passed by",
         {"HTTP/1.1 200 OK\r\nLOCATION: http://10.1.1.1:5000/\r\n\r\n",
          "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:6000/\r\n\r\n"},
         true,
         "http://127.0.0.1:6000/"},
        {"loopback refused", {"HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:5000/\r\n\r\n"}, false, std::nullopt},
        {"no location", {"HTTP/1.1 200 OK\r\n\r\n"}, true, std::nullopt},
        {"silence", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // All answers of the case go out in reply to the search, in order.
        ScriptedUdp device([&](std::size_t, const std::string&) { return c.answers; });
        ClientIo client;
        const auto found = client.answer<std::optional<Found>>(
            [&](auto done) { discover(client.io, device.target(), c.loopback_allowed, done); });
        // Exactly one search is sent, whatever the answers were, and its text must match byte for
        // byte.
        ASSERT_EQ(device.received(), std::vector<std::string>{k_search}) << c.name;
        ASSERT_EQ(found.has_value(), c.location.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(found->location, *c.location);
            // The sender is kept along with the location.
            EXPECT_EQ(found->sender, (Peer{"127.0.0.1", device.port()}));
        }
    }
}

// ---- PCP and NAT-PMP ----

std::string pcp_answer(const Nonce& nonce, std::uint8_t result, std::uint16_t internal, std::uint16_t external,
                       std::array<std::uint8_t, 16> address) {
    // Starts from 60 zero bytes and sets single fields at the offsets the request has them too:
    // the nonce at 24, the two ports at 40 and 42, and the address at 44, whose 16 bytes end
    // exactly at 60. Ports go high byte first, so 4433 becomes 11 51. A wrong argument here makes
    // an answer that is well formed but must be refused.
    std::string out(60, '\0');
    out[0] = 2;
    out[1] = char(0x81);
    out[3] = char(result);
    std::copy(nonce.begin(), nonce.end(), out.begin() + 24);
    out[36] = 17;
    out[40] = char(internal >> 8);
    out[41] = char(internal & 0xFF);
    out[42] = char(external >> 8);
    out[43] = char(external & 0xFF);
    std::copy(address.begin(), address.end(), out.begin() + 44);
    return out;
}

constexpr std::array<std::uint8_t, 16> k_mapped_v4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7};
constexpr std::array<std::uint8_t, 16> k_v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

TEST(PortmapPcp, WhatIsAcceptedAndWhatIsAskedAgain) {
    // Only the lowest bit of the last byte differs, 13 for 12, so a comparison that stops short of
    // the full twelve bytes would be caught.
    Nonce other = k_nonce;
    other[11] ^= 1;
    // The `s` suffix keeps the leading zero byte; as a C string the literal would be empty. The
    // first byte is 0 where a PCP answer has 2.
    const std::string natpmp_datagram = "\x00\x81\x00\x00"s + std::string(12, '\0');
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> answers;  // per datagram received
        std::optional<std::pair<std::uint16_t, std::string>> granted;
        std::size_t sends;
    };
    // Two kinds of failure are told apart by `sends`. A full PCP answer with the wrong nonce,
    // result or port ends the attempt after one request. A datagram that is no PCP answer, because
    // of its first byte or its 59 bytes, settles nothing, and like silence it is followed by a
    // second request. After two requests the attempt gives up.
    const std::vector<Case> cases = {
        {"granted", {{pcp_answer(k_nonce, 0, 4433, 4433, k_mapped_v4)}}, std::pair{std::uint16_t{4433}, "203.0.113.7"s}, 1},
        {"IPv6 external address", {{pcp_answer(k_nonce, 0, 4433, 50000, k_v6)}}, std::pair{std::uint16_t{50000}, "2001:db8::7"s}, 1},
        {"another nonce", {{pcp_answer(other, 0, 4433, 4433, k_mapped_v4)}}, std::nullopt, 1},
        {"result code 2", {{pcp_answer(k_nonce, 2, 4433, 4433, k_mapped_v4)}}, std::nullopt, 1},
        {"external port 0", {{pcp_answer(k_nonce, 0, 4433, 0, k_mapped_v4)}}, std::nullopt, 1},
        {"another internal port", {{pcp_answer(k_nonce, 0, 4434, 4433, k_mapped_v4)}}, std::nullopt, 1},
        {"NAT-PMP datagram, then PCP",
         {{natpmp_datagram}, {pcp_answer(k_nonce, 0, 4433, 4433, k_mapped_v4)}},
         std::pair{std::uint16_t{4433}, "203.0.113.7"s},
         2},
        {"too short, then silence", {{pcp_answer(k_nonce, 0, 4433, 4433, k_mapped_v4).substr(0, 59)}, {}}, std::nullopt, 2},
        {"silence", {{}, {}}, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        // `n` starts at 0 for the first datagram. Past the end of the script the gateway stays
        // silent, so a surplus request shows in the count of sends and does not read out of range.
        ScriptedUdp gateway([&](std::size_t n, const std::string&) {
            return n < c.answers.size() ? c.answers[n] : std::vector<std::string>{};
        });
        ClientIo client;
        const auto mapped = client.answer<std::optional<Mapped>>([&](auto done) {
            pcp_map(client.io, Peer{"127.0.0.1", gateway.port()}, "127.0.0.1", 4433, k_nonce, done);
        });
        EXPECT_EQ(gateway.received().size(), c.sends) << c.name;
        ASSERT_EQ(mapped.has_value(), c.granted.has_value()) << c.name;
        if (!mapped) continue;
        EXPECT_EQ(mapped->how, "pcp");
        EXPECT_EQ(mapped->port, c.granted->first) << c.name;
        EXPECT_EQ(mapped->ip, c.granted->second) << c.name;
        // The mapping keeps the gateway, the client address and the nonce, since a later removal
        // has to send the same ones.
        EXPECT_EQ(mapped->via, (Via{Pcp{Peer{"127.0.0.1", gateway.port()}, "127.0.0.1", k_nonce}}));
        // The length of 60 is given because the request holds zero bytes. The temporary array
        // lives to the end of the full expression, long enough for the string to copy it.
        EXPECT_EQ(gateway.received()[0], std::string(reinterpret_cast<const char*>(pcp_request(k_nonce, "127.0.0.1", 4433, 3600).data()), 60));
    }
}

std::string natpmp_map_answer(std::uint16_t result, std::uint16_t external) {
    // A 16-byte answer with the result in bytes 2 and 3 and the external port in 10 and 11, high
    // byte first: 61000 is EE 48.
    std::string out(16, '\0');
    out[1] = char(0x81);
    out[2] = char(result >> 8);
    out[3] = char(result & 0xFF);
    out[10] = char(external >> 8);
    out[11] = char(external & 0xFF);
    return out;
}

std::string natpmp_address_answer(std::uint16_t result) {
    // Twelve bytes, the last four being the address that the test below expects as 198.51.100.9.
    // The `s` suffixes keep the zero bytes, which would otherwise cut the literals short.
    return "\x00\x80"s + char(result >> 8) + char(result & 0xFF) + "\x00\x00\x00\x01"s + "\xC6\x33\x64\x09"s;
}

TEST(PortmapNatPmp, MappingAndItsAddress) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;  // to the map request, then the address request
        std::optional<std::uint16_t> port;
        std::optional<std::string> ip;
    };
    // Port 0 counts as a refusal even with result 0. A refused address, on the other hand, leaves
    // the mapping standing, as with UPnP.
    const std::vector<Case> cases = {
        {"granted with address", {natpmp_map_answer(0, 61000), natpmp_address_answer(0)}, 61000, "198.51.100.9"},
        {"address refused", {natpmp_map_answer(0, 61000), natpmp_address_answer(3)}, 61000, std::nullopt},
        {"port 0", {natpmp_map_answer(0, 0)}, std::nullopt, std::nullopt},
        {"refused", {natpmp_map_answer(2, 61000)}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedUdp gateway([&](std::size_t, const std::string& datagram) {
            // The questions are told apart by length: 12 bytes ask for a mapping, 2 bytes for the
            // address. A case with one scripted answer leaves the address question unanswered.
            if (datagram.size() == 12) return std::vector<std::string>{c.answers[0]};
            if (datagram.size() == 2 && c.answers.size() > 1) return std::vector<std::string>{c.answers[1]};
            return std::vector<std::string>{};
        });
        ClientIo client;
        const auto mapped = client.answer<std::optional<Mapped>>(
            [&](auto done) { natpmp_map(client.io, Peer{"127.0.0.1", gateway.port()}, 4433, done); });
        ASSERT_EQ(mapped.has_value(), c.port.has_value()) << c.name;
        // The request asks for the external port 4433, the same as the internal one; the router is
        // free to grant another.
        EXPECT_EQ(gateway.received()[0], "\x00\x01\x00\x00\x11\x51\x11\x51\x00\x00\x0E\x10"s) << c.name;
        if (!mapped) {
            EXPECT_EQ(gateway.received().size(), 1u) << c.name;  // no address asked after a refusal
            continue;
        }
        EXPECT_EQ(mapped->how, "nat-pmp");
        // The granted port, 61000, is what the mapping reports, not the 4433 that was asked for.
        EXPECT_EQ(mapped->port, *c.port);
        EXPECT_EQ(mapped->ip, c.ip) << c.name;
        EXPECT_EQ(gateway.received()[1], "\x00\x00"s);
    }
}

// ---- removal ----

TEST(PortmapUnmap, EachWayAsksItsRouterAndReadsTheConfirmation) {
    ClientIo client;
    {
        ScriptedUdp gateway([](std::size_t, const std::string& d) {
            // Byte 7 is the low byte of the lifetime. It is 0 in a removal and 10 hex in a request
            // for 3600 seconds, so a client that renewed instead of removing would get result 1.
            // The answer's external port 0, a failure when mapping, is fine for a removal.
            return std::vector<std::string>{pcp_answer(k_nonce, d[7] == 0 ? 0 : 1, 4433, 0, {})};
        });
        const Mapped mapped{Pcp{Peer{"127.0.0.1", gateway.port()}, "127.0.0.1", k_nonce}, "pcp", 4433, "203.0.113.7"};
        EXPECT_TRUE(client.answer<bool>([&](auto done) { unmap(client.io, mapped, 4433, done); }));
        const auto sent = gateway.received();
        ASSERT_EQ(sent.size(), 1u);
        // The removal is the mapping request again with lifetime 0 and the nonce stored in the
        // mapping.
        EXPECT_EQ(sent[0], std::string(reinterpret_cast<const char*>(pcp_request(k_nonce, "127.0.0.1", 4433, 0).data()), 60));
    }
    {
        // Result 0 confirms the removal although the external port is 0, which `natpmp_map` takes
        // for a refusal.
        ScriptedUdp gateway([](std::size_t, const std::string&) { return std::vector<std::string>{natpmp_map_answer(0, 0)}; });
        const Mapped mapped{NatPmp{Peer{"127.0.0.1", gateway.port()}}, "nat-pmp", 61000, std::nullopt};
        EXPECT_TRUE(client.answer<bool>([&](auto done) { unmap(client.io, mapped, 4433, done); }));
        // The request names the internal port 4433; the granted 61000 appears nowhere in it, and
        // the external port and lifetime are zero.
        EXPECT_EQ(gateway.received(), std::vector<std::string>{"\x00\x01\x00\x00\x11\x51\x00\x00\x00\x00\x00\x00"s});
    }
    {
        // The same exchange with result 2: the router did answer, but the removal is reported as
        // failed.
        ScriptedUdp gateway([](std::size_t, const std::string&) { return std::vector<std::string>{natpmp_map_answer(2, 0)}; });
        const Mapped mapped{NatPmp{Peer{"127.0.0.1", gateway.port()}}, "nat-pmp", 61000, std::nullopt};
        EXPECT_FALSE(client.answer<bool>([&](auto done) { unmap(client.io, mapped, 4433, done); }));
    }
    // For UPnP the status line alone decides, since neither answer has a body.
    for (const auto& [status, removed] : {std::pair{"HTTP/1.1 200 OK\r\n\r\n"s, true},
                                          std::pair{"HTTP/1.1 500 Internal Server Error\r\n\r\n"s, false}}) {
        ScriptedTcp router({{status}});
        const Mapped mapped{Upnp{router.host(), "/ctl", k_ip1}, "upnp", 4433, "203.0.113.7"};
        EXPECT_EQ(client.answer<bool>([&](auto done) { unmap(client.io, mapped, 4433, done); }), removed);
        ASSERT_EQ(router.requests().size(), 1u);
        EXPECT_NE(router.requests()[0].find("#DeletePortMapping\""), std::string::npos);
    }
}

// ---- the order of the attempts ----

// Where a router on loopback takes the questions: the LAN address
// 127.0.0.5 makes 127.0.0.1 the guessed gateway.
Where on_loopback(const ScriptedUdp& ssdp, const ScriptedUdp& gateway) {
    // `server_port` sends both PCP and NAT-PMP questions to the one scripted gateway, which
    // therefore has to tell them apart by the first byte. The fixed nonce lets a scripted PCP
    // answer match the request; with a random one it would be refused.
    Where where;
    where.ssdp = ssdp.target();
    where.server_port = gateway.port();
    where.allow_loopback = true;
    where.nonce = [] { return k_nonce; };
    return where;
}

TEST(PortmapMap, TheGuessedGatewayAfterNoSearchAnswer) {
    // A search without an answer rules out UPnP, so the attempts move on to the gateway guessed
    // from the LAN address.
    ScriptedUdp ssdp([](std::size_t, const std::string&) { return std::vector<std::string>{}; });
    ScriptedUdp gateway([](std::size_t, const std::string& d) {
        // The first byte is 2 in a PCP request and 0 in a NAT-PMP one. Silence makes the client
        // use up both of its PCP requests before it turns to NAT-PMP.
        if (d[0] == 2) return std::vector<std::string>{};  // no PCP
        return std::vector<std::string>{d.size() == 12 ? natpmp_map_answer(0, 61000) : natpmp_address_answer(0)};
    });
    ClientIo client;
    const auto mapped = client.answer<std::optional<Mapped>>(
        [&](auto done) { map(client.io, "127.0.0.5", 4433, on_loopback(ssdp, gateway), nullptr, done); });
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->how, "nat-pmp");
    EXPECT_EQ(mapped->via, (Via{NatPmp{Peer{"127.0.0.1", gateway.port()}}}));
    const auto sent = gateway.received();
    ASSERT_EQ(sent.size(), 4u);  // PCP twice, the NAT-PMP map and address questions
    EXPECT_EQ(sent[0][0], 2);
    EXPECT_EQ(sent[1][0], 2);
    EXPECT_EQ(sent[2].size(), 12u);
}

TEST(PortmapMap, ARefusingDeviceIsThenAskedByPcp) {
    // The router answers the search and then refuses its description, so UPnP fails after a device
    // was found and not for want of one.
    ScriptedTcp router({{"HTTP/1.1 404 Not Found\r\n\r\n"}});
    ScriptedUdp gateway([](std::size_t, const std::string& d) {
        if (d[0] != 2) return std::vector<std::string>{};
        return std::vector<std::string>{pcp_answer(k_nonce, 0, 4433, 4433, k_mapped_v4)};
    });
    ScriptedUdp ssdp([&](std::size_t, const std::string&) {
        // The location has to carry the scripted router's own port, which is why this handler
        // captures `router`.
        return std::vector<std::string>{"HTTP/1.1 200 OK\r\nLOCATION: http://" + router.host() + "/d.xml\r\n\r\n"};
    });
    ClientIo client;
    const auto mapped = client.answer<std::optional<Mapped>>(
        [&](auto done) { map(client.io, "127.0.0.5", 4433, on_loopback(ssdp, gateway), nullptr, done); });
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->how, "pcp");
    EXPECT_EQ(router.requests().size(), 1u);  // the description, refused
    // PCP is granted at the first request, so neither a repeat nor a NAT-PMP question follows.
    EXPECT_EQ(gateway.received().size(), 1u);
}

TEST(PortmapMap, NoGatewayToGuessAndTheLimitEndsTheAttempts) {
    ScriptedUdp ssdp([](std::size_t, const std::string&) { return std::vector<std::string>{}; });
    ScriptedUdp gateway([](std::size_t, const std::string&) { return std::vector<std::string>{}; });
    ClientIo client;
    // The LAN address is its own guessed gateway: nothing is asked.
    EXPECT_FALSE(client.answer<std::optional<Mapped>>(
        [&](auto done) { map(client.io, "127.0.0.1", 4433, on_loopback(ssdp, gateway), nullptr, done); }));
    // Checked before the second call, which does send to the same gateway.
    EXPECT_TRUE(gateway.received().empty());

    // The search's second and PCP's two leave NAT-PMP no time: it is never
    // asked once the limit has passed.
    EXPECT_FALSE(client.answer<std::optional<Mapped>>([&](auto done) {
        // One second of search and two of PCP make 3000 ms, so the limit of 2500 ms falls while
        // PCP is still waiting and the caller gets its empty result then.
        map_within(client.io, "127.0.0.5", 4433, on_loopback(ssdp, gateway), std::chrono::milliseconds(2500), done);
    }));
    // Waits until about 3300 ms after the start, when a chain of attempts that ran on past the
    // limit would have sent its NAT-PMP question.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past PCP's second wait
    for (const auto& sent : gateway.received()) EXPECT_EQ(sent[0], 2);
}

}  // namespace
}  // namespace tarnwick::net::portmap::portmap_test
