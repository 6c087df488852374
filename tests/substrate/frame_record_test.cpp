/*
 * Checks how a FrameRecord becomes a signed DNS packet and is read back. sign writes the head and
 * each executor as plain TXT records, sign_sealed encrypts those lines under a capability into the
 * head record, and open on the resulting SignedPacket undoes either form. A packet body is a
 * 64-byte signature, an 8-byte sequence number and then the DNS message, which is why tests skip
 * 72 bytes before decoding. signed_records builds packets from chosen records, so that open can be
 * tried on content that sign would not write. The last test covers from_relay, which checks raw
 * bytes against an address.
 */
#include <gtest/gtest.h>

#include "substrate/frame_record.hpp"
#include "substrate/packet.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"

namespace tarnwick::hail::frame_record_test {
namespace {

// RFC 8032 test key 1, so that the address and key text are fixed.
SigningKey rfc_key() {
    const Bytes secret = *hex_decode("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
    return SigningKey(std::span<const std::uint8_t, 32>(secret.data(), 32));
}
// Both constants are the same 32-byte public key: 52 characters of z-base-32 for the address, 43
// of unpadded base64url for the `k` field.
constexpr std::string_view k_rfc_address = "47pjoycnsrfmxikm95jh13y88e8qnhzu5kungjpxyepgt7a8krpy";
constexpr std::string_view k_rfc_key_text = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

// Spells out the expected DNS message byte by byte without calling dns::encode, so a mistake in
// the encoder cannot hide in the expectation. Each method returns the writer, for chaining.
struct Writer {
    Bytes out;
    Writer& hex(std::string_view h) {
        // Spaces are dropped so that callers can group the hex digits by field.
        std::string compact;
        for (char c : h)
            if (c != ' ') compact += c;
        const Bytes bytes = *hex_decode(compact);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Writer& text(std::string_view t) {
        out.insert(out.end(), t.begin(), t.end());
        return *this;
    }
    Writer& byte(std::size_t b) {
        // The cast keeps the low 8 bits, so lengths passed here must stay below 256.
        out.push_back(static_cast<std::uint8_t>(b));
        return *this;
    }
    // TYPE TXT, CLASS IN, TTL 7200, then one character-string.
    Writer& txt(std::string_view value) {
        // The data length is one more than the text, because the character-string carries its own
        // length byte: `p=0` gives 00 04 03 and then the text. With the high byte fixed at zero,
        // this holds for values up to 254 bytes.
        hex("0010 0001 00001c20").byte(0).byte(value.size() + 1).byte(value.size()).text(value);
        return *this;
    }
};

FrameRecord sample() {
    FrameRecord r;
    r.seq = 42;
    r.published_at = 1700000000;
    r.open = true;
    return r;
}

TEST(FrameRecord, PlainMessageByHand) {
    FrameRecord r = sample();
    r.executors.push_back(Executor{});
    const auto packet = r.sign(rfc_key());
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->address, k_rfc_address);
    EXPECT_EQ(packet->seq, 42u);

    Writer w;
    // Header: id 0, flags 8400 (an authoritative response), no questions, four answers, and
    // nothing in the last two sections.
    w.hex("0000 8400 0000 0004 0000 0000");
    // The header takes 12 bytes and the `_did` label 5, so the address label starts at 17, which
    // is 0x11; the pointer `c011` below relies on that.
    w.byte(4).text("_did").byte(52).text(k_rfc_address).byte(0).txt("v=0;vm=k0");  // name at 12, address at 17
    // `c00c` is a compression pointer: the two top bits mark it and the rest is offset 12, so the
    // name reads `_k0._did.` and the address.
    w.byte(3).text("_k0").hex("c00c").txt("t=0;k=" + std::string(k_rfc_key_text));
    // The first record ends at 91 (12 + 59 for the name + 20) and the second adds 66. Should
    // either change length, the `c09d` pointer below would be off, hence the stop here.
    ASSERT_EQ(w.out.size(), 157u);
    w.byte(5).text("_hail").hex("c011").txt("v=2;t=1700000000;o=1;h=");  // name at 157 = 0x9d
    // The executor name hangs under the `_hail` name through the pointer, with its list index
    // after `_x`.
    w.byte(3).text("_x0").hex("c09d").txt("p=0");
    EXPECT_EQ(Bytes(packet->body.begin() + 72, packet->body.end()), w.out);
    // The sequence number sits between signature and message as 8 bytes, most significant first.
    EXPECT_EQ(Bytes(packet->body.begin() + 64, packet->body.begin() + 72), (Bytes{0, 0, 0, 0, 0, 0, 0, 42}));
}

TEST(FrameRecord, HeadLines) {
    FrameRecord r = sample();
    // `h` is written even when there are no hours, whereas `m` is left out when unset or empty.
    EXPECT_EQ(r.hail_lines(), std::vector<std::string>{"v=2;t=1700000000;o=1;h="});
    r.open = false;
    r.manifest_hash = "";
    // Both `;` and `%` are escaped, in `m` as in `h`; the space stays.
    r.hours = "9-5; 50%";
    EXPECT_EQ(r.hail_lines()[0], "v=2;t=1700000000;o=0;h=9-5%3B 50%25");
    r.manifest_hash = "m;%";
    EXPECT_EQ(r.hail_lines()[0], "v=2;t=1700000000;o=0;m=m%3B%25;h=9-5%3B 50%25");
}

TEST(FrameRecord, SignAndOpenGiveEveryFieldBack) {
    const SigningKey key = SigningKey::generate();
    const CapabilityKey cap = CapabilityKey::generate();
    FrameRecord r = sample();
    // The record's own frame_pk is not what gets published: open fills it from the address of the
    // signing key, so the expected value is changed below.
    r.frame_pk = "ignored";
    r.hours = "closed; back at 9 (100%)";
    r.manifest_hash = "abc";
    for (int i = 0; i < 3; ++i) {
        Executor e;
        e.device_pk = SigningKey::generate().address();
        e.priority = static_cast<std::uint8_t>(i);
        e.relay_url = "m1:" + std::to_string(4000 + i);
        e.direct_addrs = {"10.0.0.1:1"};
        // Without a trailing slash the short form restores this base exactly, so whole records can
        // be compared.
        e.envelope_base = "https://10.0.0.1:8443";
        r.executors.push_back(e);
    }
    FrameRecord expected = r;
    expected.frame_pk = key.address();

    const auto plain = r.sign(key);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->open(nullptr), expected);

    const auto sealed = r.sign_sealed(key, cap);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->open(&cap), expected);
    // Only the format version and the sealed text show.
    const auto head = sealed->hail_value();
    ASSERT_TRUE(head.has_value());
    EXPECT_TRUE(head->starts_with("v=2;e=")) << *head;
    EXPECT_EQ(head->find("closed"), std::string::npos);
    const auto records = dns::decode(ByteView(sealed->body).subspan(72));
    // In plain form three executors would make six records. Sealed, they travel inside the `_hail`
    // value, so the count stays at three.
    EXPECT_EQ(records->size(), 3u);

    // An empty manifest hash comes back as none.
    r.manifest_hash = "";
    EXPECT_EQ(r.sign(key)->open(nullptr)->manifest_hash, std::nullopt);
}

// The sealed form joins lines with a line break, so a break inside a value
// must not reach it: hours "9-17\nd=<address>" once read back as an
// executor that nobody published.
TEST(FrameRecord, LineBreaksInValuesNeverAddLines) {
    const SigningKey key = SigningKey::generate();
    const CapabilityKey cap = CapabilityKey::generate();
    FrameRecord r = sample();
    r.hours = "mo-fr 9-17\nd=" + SigningKey::generate().address();
    Executor e;
    e.device_pk = key.address();
    e.relay_url = "https://relay.example/\nd=x";
    r.executors.push_back(e);
    // One line for the head and one for the executor; a break that got through would split a value
    // into a further line in the sealed form.
    const auto lines = r.hail_lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;

    for (const auto& packet : {r.sign(key), r.sign_sealed(key, cap)}) {
        ASSERT_TRUE(packet.has_value());
        // The head tells which form this packet has. The choice is needed because open refuses a
        // capability for a plain packet and a missing one for a sealed packet.
        const auto opened = packet->open(packet->hail_value()->starts_with("v=2;e=") ? &cap : nullptr);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->executors.size(), 1u);
        // The break comes back as a single space. `mo-fr 9-17\nd=` is 13 characters long, so
        // substr(13) is the address after it.
        EXPECT_EQ(opened->hours, "mo-fr 9-17 d=" + r.hours.substr(13));
        EXPECT_EQ(opened->executors[0].relay_url, "https://relay.example/ d=x");
    }
}

TEST(FrameRecord, NoExecutorsGivesThreeRecords) {
    const auto packet = sample().sign(SigningKey::generate());
    ASSERT_TRUE(packet.has_value());
    const auto records = dns::decode(ByteView(packet->body).subspan(72));
    ASSERT_EQ(records->size(), 3u);
    // The head comes last, after `_did` and `_k0`, and ends in an empty `h` since the sample has
    // no hours.
    EXPECT_TRUE((*records)[2].name.starts_with("_hail."));
    EXPECT_TRUE(as_text((*records)[2].value).ends_with(";h="));
}

TEST(FrameRecord, TooLargeToSign) {
    FrameRecord r = sample();
    // 900 bytes alone would fit the limit; the two key records, which take 157 bytes with the
    // header in the test by hand, push the message past 1000.
    r.hours = std::string(900, 'h');
    const auto packet = r.sign(SigningKey::generate());
    ASSERT_FALSE(packet.has_value());
    EXPECT_EQ(packet.error().kind, RecordError::Packet);
    // The record error wraps the packet error, so callers can tell the cause by its own kind.
    EXPECT_EQ(packet.error().packet.kind, PacketError::TooLarge);
    EXPECT_TRUE(packet.error().message().starts_with("v exceeds the BEP-44 1000-byte limit (")) << packet.error().message();
}

// A packet signed by hand from records, for the reading cases.
SignedPacket signed_records(const SigningKey& key, std::vector<TxtRecord> records, std::uint64_t seq = 1) {
    // The signature is valid for whatever records are given, so a failure in open comes from their
    // content. Both results are used unchecked: the records must encode and fit the packet limit.
    const Bytes message = *dns::encode(records);
    return SignedPacket{key.address(), *packet::sign(key, seq, message), seq};
}

TxtRecord txt(std::string name, std::string_view value) { return TxtRecord{std::move(name), 7200, to_bytes(value)}; }

TEST(FrameRecord, ExecutorRecordsReadInIndexOrder) {
    const SigningKey key = SigningKey::generate();
    const std::string a = key.address();
    const std::string other = SigningKey::generate().address();
    // Indexes are compared as numbers, so 10 follows 2 although it is listed first, and `_x+0`
    // counts as 0. Skipped without an error are an index that is no number, one of 2^64 that
    // overflows, another label, and an executor under another address.
    const auto packet = signed_records(key, {
                                                txt("_x10._hail." + a, "p=10"),
                                                txt("_hail." + a, "v=2;t=5;o=1;h=x"),
                                                txt("_x2._hail." + a, "p=3"),
                                                txt("_x2._hail." + a, "p=2"),
                                                txt("_x+0._hail." + a, "p=0"),
                                                txt("_xa._hail." + a, "p=99"),
                                                txt("_x1._hail." + other, "p=98"),
                                                txt("_y1._hail." + a, "p=97"),
                                                txt("_x18446744073709551616._hail." + a, "p=96"),
                                            });
    const auto r = packet.open(nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<int> priorities;
    for (const auto& e : r->executors) priorities.push_back(e.priority);
    // Both records with index 2 are kept, and `p=2` comes first although `p=3` was listed before
    // it.
    EXPECT_EQ(priorities, (std::vector<int>{0, 2, 3, 10}));
    EXPECT_EQ(r->published_at, 5u);
    EXPECT_EQ(r->hours, "x");
}

TEST(FrameRecord, HeadErrors) {
    // The version must be exactly the text `2`: `02` is refused even though the message shows it
    // as 2. A version that does not parse as a number up to 255 is shown as 0. An empty `t` is
    // refused, unlike a missing one.
    struct Case {
        std::string head;
        std::string message;
    } cases[] = {
        {"v=02;t=1;o=1", "unsupported record format version 2"},
        {"v=1", "unsupported record format version 1"},
        {"v=+3", "unsupported record format version 3"},
        {"v=", "unsupported record format version 0"},
        {"v=abc", "unsupported record format version 0"},
        {"v=256", "unsupported record format version 0"},
        {"t=1;o=1", "malformed field: v"},
        {"v=2;o=2", "malformed field: o"},
        {"v=2;t=", "malformed field: t"},
        {"v=2;t=-1", "malformed field: t"},
        {"v=2;t=18446744073709551616", "malformed field: t"},
        {"p=x;n=name", "malformed field: v"},  // a person record's head
    };
    const SigningKey key = SigningKey::generate();
    for (const auto& c : cases) {
        const auto r = signed_records(key, {txt("_hail." + key.address(), c.head)}).open(nullptr);
        ASSERT_FALSE(r.has_value()) << c.head;
        EXPECT_EQ(r.error().message(), c.message) << c.head;
    }
    // Only `v` is required; a missing `t` reads as 0 and a missing `o` as not open.
    const auto bare = signed_records(key, {txt("_hail." + key.address(), "v=2")}).open(nullptr);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->published_at, 0u);
    EXPECT_FALSE(bare->open);
    EXPECT_EQ(bare->manifest_hash, std::nullopt);

    const auto bad_executor =
        signed_records(key, {txt("_hail." + key.address(), "v=2"), txt("_x0._hail." + key.address(), "p=300")})
            .open(nullptr);
    // One unreadable executor fails the whole record; it is not skipped as a badly named one is.
    EXPECT_EQ(bad_executor.error().message(), "malformed field: p");
    // An empty list has no head line, which is reported as a missing record.
    EXPECT_EQ(FrameRecord::from_hail_lines("a", 1, {}).error().kind, RecordError::NoHailRecord);
}

TEST(FrameRecord, OpeningTheWrongWay) {
    const SigningKey key = SigningKey::generate();
    const CapabilityKey cap = CapabilityKey::generate();
    const SignedPacket sealed = *sample().sign_sealed(key, cap);
    const SignedPacket plain = *sample().sign(key);
    const CapabilityKey wrong = CapabilityKey::generate();
    // The capability has to match the form of the record in both directions: a superfluous one is
    // an error, not ignored.
    EXPECT_EQ(sealed.open(nullptr).error().message(), "record is sealed; a capability is required to open it");
    EXPECT_EQ(sealed.open(&wrong).error().message(), "decryption failed (wrong key or tampered payload)");
    EXPECT_EQ(plain.open(&cap).error().message(), "record is not sealed but a capability was supplied");

    const std::string a = key.address();
    // 30 bytes encode to exactly 40 characters, so the added `=` is refused as malformed. 27 bytes
    // fall below the minimum length, while 40 get as far as decryption. The last case has no `v`,
    // so `e` is acted on before a version is asked for.
    struct Case {
        std::string head;
        std::string message;
    } cases[] = {
        {"v=2;e=" + base64url_encode(Bytes(30, 1)) + "=", "malformed field: e"},
        {"v=2;e=" + base64url_encode(Bytes(27, 1)), "sealed payload is too short"},
        {"e=" + base64url_encode(Bytes(40, 1)), "decryption failed (wrong key or tampered payload)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signed_records(key, {txt("_hail." + a, c.head)}).open(&cap).error().message(), c.message) << c.head;

    // Plaintext that is not UTF-8.
    const Bytes bad_text = *cap.seal(Bytes{'v', '=', '2', 0xff}, as_bytes(a));
    EXPECT_EQ(signed_records(key, {txt("_hail." + a, "v=2;e=" + base64url_encode(bad_text))}).open(&cap).error().message(),
              "malformed field: e");
    // Sealed under another address's associated data.
    const Bytes elsewhere = *cap.seal(as_bytes("v=2"), as_bytes(SigningKey::generate().address()));
    EXPECT_EQ(signed_records(key, {txt("_hail." + a, "v=2;e=" + base64url_encode(elsewhere))}).open(&cap).error().kind,
              RecordError::Capability);
}

TEST(FrameRecord, HailRecordMustBeUnderTheAddress) {
    const SigningKey key = SigningKey::generate();
    // The signature is valid, but the name ends in another address, so the record does not count
    // as this key's head.
    const auto packet = signed_records(key, {txt("_hail." + SigningKey::generate().address(), "v=2")});
    EXPECT_EQ(packet.open(nullptr).error().message(), "no _hail record under this address");
    EXPECT_EQ(packet.hail_value().error().kind, RecordError::NoHailRecord);
    // Names are compared lowered; values read lossily.
    const auto upper = signed_records(key, {txt("_HAIL." + key.address(), "v=2;h=\xff")});
    EXPECT_EQ(upper.hail_value(), "v=2;h=\xEF\xBF\xBD");
}

TEST(SignedPacket, FromRelay) {
    const SigningKey key = SigningKey::generate();
    const SignedPacket packet = *sample().sign(key);
    const auto read = SignedPacket::from_relay(key.address(), packet.body);
    ASSERT_TRUE(read.has_value());
    // Equality includes seq, which from_relay was not given and has to recover from the body.
    EXPECT_EQ(*read, packet);

    // Unlike record names, the address argument is not lowered: upper case is refused, and so are
    // 51 and 53 characters.
    std::string upper = key.address();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string bad_addresses[] = {upper, key.address().substr(1), key.address() + "y"};
    for (const auto& a : bad_addresses)
        EXPECT_EQ(SignedPacket::from_relay(a, packet.body).error().message(),
                  "address is not a valid z-base-32 Ed25519 public key");
    // The address is well formed but belongs to another key, so this gets past the address check
    // and fails on the signature.
    EXPECT_EQ(SignedPacket::from_relay(SigningKey::generate().address(), packet.body).error().message(),
              "signature verification failed");
    // 71 bytes is one short of the 72-byte header.
    EXPECT_EQ(SignedPacket::from_relay(key.address(), ByteView(packet.body).first(71)).error().message(),
              "packet shorter than sig+seq header");
}

}  // namespace
}  // namespace tarnwick::hail
