#include <gtest/gtest.h>

#include "net/reflect_wire.hpp"
#include "test_reflector.hpp"
#include "util/encoding.hpp"
#include "util/reflector_hosts.hpp"

namespace tarnwick::net::reflect::reflect_wire_test {
namespace {

using test::allocated;
using test::control;

Bytes hex(std::string_view text) { return *hex_decode(text); }

TEST(ReflectWire, FramesAndFixedDatagrams) {
    EXPECT_EQ(frame(7, as_bytes("ab")), hex("000000076162"));
    EXPECT_EQ(frame(0, {}), hex("00000000"));
    EXPECT_EQ(frame(0xA1B2C3D4, {}), hex("a1b2c3d4"));
    EXPECT_EQ(register_frame(), hex("0000000001"));
    EXPECT_EQ(live_question(1), hex("000000000401"));
    EXPECT_EQ(punch(), hex("40000000"));
    std::array<std::uint8_t, 12> txid{};
    for (std::size_t i = 0; i < txid.size(); ++i) txid[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(probe(txid), hex("000100002112a442" "0102030405060708090a0b0c"));
}

TEST(ReflectWire, EncodedAddresses) {
    const auto v6 = hex("10" "20010db8000000000000000000000001" "1cd9" "ffff");
    struct Case {
        Bytes bytes;
        std::optional<std::string> text;
    } cases[] = {
        {hex("04c00002011cd9"), "192.0.2.1:7385"},
        {hex("04c00002011cd9ffff"), "192.0.2.1:7385"},  // trailing bytes ignored
        {hex("04c00002011c"), std::nullopt},
        {hex("06c00002011cd90000000000000000000000"), std::nullopt},
        {v6, "[2001:db8::1]:7385"},
        {Bytes(v6.begin(), v6.begin() + 18), std::nullopt},
        {hex("10c00002011cd9"), std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = addr_in(c.bytes);
        ASSERT_EQ(got.has_value(), c.text.has_value()) << hex_encode(c.bytes);
        if (!got) continue;
        EXPECT_EQ(got->text(), *c.text);
        EXPECT_EQ(got->flow_label, 0u);
        EXPECT_EQ(got->scope, 0u);
    }
}

TEST(ReflectWire, AllocatedIsReadInParts) {
    const auto seen = Address::v4(203, 0, 113, 7, 5000);
    const Budget budget{1, 2, 3, 4};
    const Bytes whole = allocated(40123, seen, budget);
    ASSERT_EQ(whole.size(), 47u);
    struct Case {
        std::size_t size;
        bool seen, budget;
    } cases[] = {{7, false, false}, {13, false, false}, {14, true, false}, {46, true, false}, {47, true, true}};
    for (const auto& c : cases) {
        const auto d = decode(ByteView(whole.data(), c.size));
        ASSERT_TRUE(d.control) << c.size;
        EXPECT_EQ(d.control->kind, Kind::allocated);
        EXPECT_EQ(d.control->relay_port, 40123);
        EXPECT_EQ(d.control->seen.has_value(), c.seen) << c.size;
        if (c.seen) {
            EXPECT_EQ(*d.control->seen, seen);
        }
        EXPECT_EQ(d.control->budget.has_value(), c.budget) << c.size;
        if (c.budget) {
            EXPECT_EQ(*d.control->budget, budget);
        }
    }
    // The skipped byte at offset 14 changes nothing.
    Bytes other = whole;
    other[14] ^= 0xFF;
    const auto d = decode(other);
    EXPECT_EQ(*d.control->seen, seen);
    EXPECT_EQ(*d.control->budget, budget);
    // An IPv6 seen address needs 26 bytes; its budget 59.
    Address v6;
    v6.v6 = true;
    v6.ip[0] = 0x20;
    v6.ip[15] = 9;
    v6.port = 61000;
    const Bytes long_one = allocated(1, v6, budget);
    EXPECT_EQ(long_one.size(), 59u);
    EXPECT_FALSE(decode(ByteView(long_one.data(), 25)).control->seen);
    EXPECT_EQ(*decode(ByteView(long_one.data(), 26)).control->seen, v6);
    EXPECT_FALSE(decode(ByteView(long_one.data(), 58)).control->budget);
    EXPECT_EQ(*decode(long_one).control->budget, budget);
}

TEST(ReflectWire, LengthRulesOfEachKind) {
    const auto peer = hex("04c00002011cd9");
    Bytes flow = {0, 0, 0, 9};
    flow.insert(flow.end(), peer.begin(), peer.end());
    struct Case {
        const char* what;
        Bytes datagram;
        bool accepted;
    } cases[] = {
        {"3 bytes", hex("000000"), false},
        {"no kind", hex("00000000"), false},
        {"register from the reflector", hex("0000000001"), false},
        {"live question from the reflector", hex("000000000401"), false},
        {"unknown kind", hex("0000000009"), false},
        {"allocated of 6", hex("000000000201"), false},
        {"wake of 22", control(3, Bytes(17, 1)), false},
        {"wake of 23", control(3, Bytes(18, 1)), true},
        {"wake of 24", control(3, Bytes(19, 1)), false},
        {"bump of 5", control(6), true},
        {"bump of 6", control(6, Bytes(1, 0)), false},
        {"door seen of 17", control(7, Bytes(12, 0)), false},
        {"door seen of 18", control(7, Bytes(13, 0)), true},
        {"flow opened of 9", control(8, Bytes(4, 0)), false},
        {"flow opened of 10", control(8, Bytes(5, 0)), true},
        {"live answer of 5", control(5), true},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.datagram).control.has_value(), c.accepted) << c.what;

    // An address that is not valid leaves the message standing without it.
    EXPECT_FALSE(decode(control(7, Bytes(13, 0))).control->address);
    const auto opened = decode(control(8, flow));
    EXPECT_EQ(opened.control->flow, 9u);
    EXPECT_EQ(opened.control->address->text(), "192.0.2.1:7385");
    const auto wake = decode(control(3, hex("0102030405060708090a0b0c0d0e0f10" "20fb")));
    EXPECT_EQ(wake.control->wake.value[15], 0x10);
    EXPECT_EQ(wake.control->wake.port, 8443);
}

TEST(ReflectWire, LiveAnswersAndRelayedData) {
    EXPECT_FALSE(decode(control(5)).control->text);
    EXPECT_EQ(*decode(control(5, as_bytes("yes"))).control->text, "yes");
    EXPECT_EQ(*decode(control(5, hex("61ff62"))).control->text, "a\xEF\xBF\xBD" "b");
    const auto empty = decode(hex("00000005"));
    ASSERT_TRUE(empty.relayed);
    EXPECT_EQ(empty.relayed->flow, 5u);
    EXPECT_TRUE(empty.relayed->payload.empty());
    EXPECT_FALSE(empty.control);
}

TEST(ReflectWire, RelayAddressTextAndBudget) {
    EXPECT_EQ(url_for("198.51.100.7", 7473), "https://198.51.100.7:7473/");
    EXPECT_EQ(url_for(hail::k_reflector_hosts[1], 7473), "m2:7473");
    EXPECT_EQ(url_for(hail::k_reflector_hosts[3], 40123), "m4:40123");
    EXPECT_EQ(url_for("M2.reflector.tarnwick.net", 1), "https://M2.reflector.tarnwick.net:1/");
    EXPECT_EQ(budget_json(Budget{1, 2, 3, 4}), R"({"burst":1,"rate":2,"left":3,"spent":4})");
    EXPECT_EQ(budget_json(std::nullopt), "null");
}

TEST(ReflectWire, AddressTextsAndLoopback) {
    for (const auto* text : {"127.0.0.1:4700", "[::1]:4700", "[::ffff:127.0.0.1]:1", "192.168.1.2:9", "[::2]:9"}) {
        const auto a = Address::parse(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(a->text(), text);
    }
    EXPECT_TRUE(Address::parse("127.9.9.9:1")->is_loopback());
    EXPECT_TRUE(Address::parse("[::ffff:127.0.0.1]:1")->is_loopback());
    EXPECT_FALSE(Address::parse("[::2]:1")->is_loopback());
    EXPECT_FALSE(Address::parse("192.168.1.2:1")->is_loopback());
    EXPECT_EQ(Address::parse("[::ffff:198.51.100.7]:7473")->unmapped().text(), "198.51.100.7:7473");
    for (const auto* bad : {"127.0.0.1", "127.0.0.1:", "::1:4700", "host:1", "1.2.3.4:65536"})
        EXPECT_FALSE(Address::parse(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick::net::reflect::reflect_wire_test
