// The browser's record substrate (/v/hail.js) in Debian's Chromium against
// the C++ substrate: this test writes records, sealed replies, sealed
// requests and stream frames with the daemon's own code, the page reads
// them with hail.js, and every field it gives must equal what the C++ side
// reads from the same bytes, refusals word for word. What the page makes
// goes the other way: its link proofs pass the door's own check, its
// sealed requests open here and at the real envelope route. Links, the
// order of record sources (this daemon's /r/ first, then the relays) and a
// door dialled pinned to its certificate hash are the second test. Skipped
// where Chromium, node or playwright-core is absent.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chromium.hpp"
#include "net/net_test_util.hpp"
#include "door/access.hpp"
#include "door/live_space.hpp"
#include "peer/reply.hpp"
#include "served_site.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/packet.hpp"
#include "substrate/record_error.hpp"
#include "substrate/text.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::web::hail_browser_test {
namespace {

namespace fs = std::filesystem;
using testing::key_of;

// A fixed fill gives the same key and address in each run. The tests use 11 for the space, 12 for
// a device and 13 for a key that is neither.
hail::SigningKey hail_signer(std::uint8_t fill) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(fill);
    return hail::SigningKey(secret);
}

// Only a to z change, whatever the locale, and digits stay. For an address this gives text that
// reads alike but must be refused, since the z-base-32 alphabet here is lower case only.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Two overloads so that text built by hand and raw bytes take the same road into the JSON fixture,
// which cannot carry arbitrary bytes as strings.
std::string b64_of(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }
std::string b64_of(ByteView bytes) { return base64url_encode(bytes); }

// A DNS message held as text bytes, built by hand where the encoder would
// refuse what a hostile relay may send.
std::string dns_u16(std::size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }
// One length byte, then the text: "_hail" becomes 05 and five letters. Neither a length limit nor
// the closing zero byte is applied here, so callers can build malformed names and must end the
// good ones themselves.
std::string dns_label(std::string_view text) { return static_cast<char>(text.size()) + std::string(text); }
// Six 16-bit fields make 12 bytes: id 0, flags 0x8400 for an authoritative response, then the four
// counts. The first name therefore starts at offset 12, which is why the bytes c0 0c in the cases
// below point at it.
std::string dns_header(std::size_t questions, std::size_t answers) {
    return dns_u16(0) + dns_u16(0x8400) + dns_u16(questions) + dns_u16(answers) + dns_u16(0) + dns_u16(0);
}
// Type 16 is TXT and class 1 is IN; the four bytes after them are a lifetime of 0x1c20, or 7200
// seconds. That literal starts with zero bytes, so its length is given, as it would otherwise end
// up empty. The name goes in as raw bytes, so it may be a pointer.
std::string dns_txt(std::string_view name_bytes, std::string_view rdata) {
    return std::string(name_bytes) + dns_u16(16) + dns_u16(1) + std::string("\0\0\x1c\x20", 4) + dns_u16(rdata.size()) +
           std::string(rdata);
}
// A TXT string has the same layout as a label, but its length byte may go up to 255. One case
// relies on that with a string of 206 bytes, far past what a label may hold.
std::string dns_string(std::string_view value) { return dns_label(value); }

// 32 bytes that are no point of the curve, as an address.
std::string off_curve_address() {
    // The counter is an int because a byte could never reach 256 and the loop would not end. About
    // half of all 32-byte values are no point, so a fill is found early.
    for (int fill = 2; fill < 256; ++fill) {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(static_cast<std::uint8_t>(fill));
        const std::string text = hail::z32::encode(bytes);
        if (!hail::record::decode_pk(text)) return text;
    }
    // A non-fatal failure, since a function that returns a value cannot use the ASSERT forms.
    ADD_FAILURE() << "every fill decodes to a point";
    return {};
}

// One record as a relay would hand it over. The body does not contain the address, so a case can
// pair a good body with the wrong address.
struct RecordCase {
    std::string name;
    std::string address;
    Bytes body;
    std::optional<std::string> capability;  // a fragment or pair fragment
};

// The C++ side is the measure: read() works out what each case should give and same() holds the
// page's answer against it. Most cases therefore carry no expected value, and a new one needs only
// a row in record_cases().
class HailBrowser : public testing::ServedSite {
protected:
    // Declared before address, which is derived from it; members are initialised in this order.
    const hail::SigningKey space_key = hail_signer(11);
    const std::string address = space_key.address();
    // Key 7 opens the space's record. Requests, replies and stream frames use key 1 instead, so a
    // mix-up of the two would show as a failed decryption.
    const hail::CapabilityKey record_key = key_of(7);

    // Values are chosen to strain the "name=value;" text of a record: semicolons and percent signs
    // have to survive the trip, and so does markup. The executors go from nearly full, through one
    // with an ftp base, to one left at its defaults, so absent fields are read as well.
    hail::FrameRecord full_record() const {
        hail::FrameRecord r;
        r.seq = 42;
        r.published_at = 1766000000;
        r.open = true;
        r.manifest_hash = "m;1%2";
        r.hours = "Mon 9-5; 100% off <b onclick=x()>";
        hail::Executor first;
        first.device_pk = hail_signer(12).address();
        first.relay_url = "m2:41234";
        first.direct_addrs = {"192.0.2.7:41000", "[2001:db8::1]:41000"};
        first.cert_hash = "q0D_-xYz";
        first.priority = 1;
        first.envelope_base = "https://[2001:db8::1]:8443/";
        hail::Executor second;
        second.relay_url = "https://relay.example/a;b%c";
        second.envelope_base = "ftp://192.0.2.9:1/";
        second.priority = 7;
        r.executors = {first, second, hail::Executor{}};
        return r;
    }

    // A packet of the space's key around any DNS message.
    Bytes signed_message(std::string_view message, std::uint64_t seq = 3) const {
        // The signature covers whatever bytes are given, so a broken message still arrives in a
        // valid packet. The refusal then comes from the DNS reader and not from the signature
        // check.
        auto body = hail::packet::sign(space_key, seq, as_bytes(message));
        EXPECT_TRUE(body);
        return body ? *body : Bytes{};
    }
    Bytes signed_records(const std::vector<hail::TxtRecord>& records) const {
        // The ordinary encoder is used here, so these cases are well-formed DNS and go wrong, if
        // at all, in the record text.
        auto message = hail::dns::encode(records);
        EXPECT_TRUE(message);
        return signed_message(message ? as_text(*message) : "");
    }
    hail::TxtRecord txt(std::string name, std::string_view value) const {
        return {std::move(name), hail::dns::k_ttl, to_bytes(value)};
    }
    hail::TxtRecord head(std::string_view value) const { return txt("_hail." + address, value); }
    // A sealed record has a head of just the version and the payload in e. The text is passed in
    // as it stands, so it can carry padding or bytes that do not decrypt.
    Bytes sealed_head(std::string_view e) const { return signed_records({head("v=2;e=" + std::string(e))}); }

    std::vector<RecordCase> record_cases() const {
        // k7 is the right key and k8 a wrong one. Joined as k7.k8 they form a pair whose first
        // half reads the record, so the pair must open what k7 alone opens.
        const std::string k7 = record_key.to_fragment();
        const std::string k8 = key_of(8).to_fragment();
        const Bytes plain = full_record().sign(space_key)->body;
        const Bytes sealed = full_record().sign_sealed(space_key, record_key)->body;
        hail::FrameRecord closed;
        // 2 to the 40th is still under 2 to the 53rd, up to which a JavaScript number holds each
        // integer exactly.
        closed.seq = std::uint64_t{1} << 40;  // past 32 bits
        closed.published_at = 1765990000;
        const Bytes closed_body = closed.sign(space_key)->body;
        // Takes the body by value, so plain stays intact for the other rows. A relay body is 64
        // bytes of signature, 8 of sequence number and then the value: index 3 hits the first, 70
        // the second and the last byte the third.
        const auto flipped = [](Bytes b, std::size_t at) {
            b[at] ^= 0x01;
            return b;
        };
        Bytes oversize = plain;
        // The limit is 64 + 8 + 1000 = 1072 bytes, so 1073 is the first size too long, as the
        // 71-byte case is the first too short to hold signature and sequence number.
        oversize.resize(1073, 0);
        // One good two-byte letter, one byte that no UTF-8 text has, and a three-byte letter cut
        // after two. Both sides must put the same text in place of the bad bytes. The space before
        // "end" also matters to the compiler: without it the "e" would be read as another hex
        // digit of the escape.
        const std::string bad_utf8 = "v=2;t=5;o=1;h=caf\xc3\xa9 \xff \xe2\x82 end";
        // The name in wire form with its closing zero byte. It is spelled out because the
        // hand-made messages bypass the encoder.
        const std::string name = dns_label("_hail") + dns_label(address) + std::string(1, '\0');
        const std::string e27 = b64_of(std::string(27, 'x'));
        // Sealed properly, with the right key and address, so decryption succeeds and the bad byte
        // is met only in the opened text.
        const auto not_utf8 = record_key.seal(as_bytes(std::string("v=2;h=\xff")), as_bytes(address));
        // In the hand-made messages, c0 20 points ahead to offset 32 and c0 0c, as the first name,
        // points at itself; a reader that followed either without a check could run on or loop.
        // 0x40 starts a label form that is neither a length nor a pointer. The string of length 9
        // has only three bytes behind it. In the last case the two strings "v=2;t=77;o=1;h=" and
        // "x" are one TXT value, and later names point back to the question at offset 12.
        return {
            {"plain", address, plain, std::nullopt},
            {"sealed", address, sealed, k7},
            {"sealed by its pair", address, sealed, k7 + "." + k8},
            {"sealed, wrong key", address, sealed, k8},
            {"sealed, no key", address, sealed, std::nullopt},
            {"plain with a key", address, plain, k7},
            {"closed", address, closed_body, std::nullopt},
            {"value tampered", address, flipped(plain, plain.size() - 1), std::nullopt},
            {"seq tampered", address, flipped(plain, 70), std::nullopt},
            {"signature tampered", address, flipped(plain, 3), std::nullopt},
            {"71 bytes", address, Bytes(plain.begin(), plain.begin() + 71), std::nullopt},
            {"1073 bytes", address, oversize, std::nullopt},
            {"another key's address", hail_signer(13).address(), plain, std::nullopt},
            {"upper-case address", upper_ascii(address), plain, std::nullopt},
            {"51-character address", address.substr(0, 51), plain, std::nullopt},
            {"off-curve address", off_curve_address(), plain, std::nullopt},
            {"bad fragment", address, sealed, "not-a-key"},
            {"version 02", address, signed_records({head("v=02;t=1;o=1;h=")}), std::nullopt},
            {"version missing", address, signed_records({head("t=1;o=1")}), std::nullopt},
            {"open 2", address, signed_records({head("v=2;o=2")}), std::nullopt},
            {"time empty", address, signed_records({head("v=2;t=")}), std::nullopt},
            {"time past 64 bits", address, signed_records({head("v=2;t=18446744073709551616")}), std::nullopt},
            {"head alone", address, signed_records({head("v=2")}), std::nullopt},
            {"byte-order mark", address, signed_records({head("\xef\xbb\xbfv=2;o=1")}), std::nullopt},
            {"bad text", address, signed_records({head(bad_utf8)}), std::nullopt},
            {"bad device", address, signed_records({head("v=2"), txt("_x0._hail." + address, "d=abc;p=1")}),
             std::nullopt},
            {"priority 256", address, signed_records({head("v=2"), txt("_x0._hail." + address, "p=256")}),
             std::nullopt},
            {"executors out of order", address,
             signed_records({head("v=2;t=9;o=1;h=x"), txt("_x10._hail." + address, "p=10"),
                             txt("_x2._hail." + address, "p=2;a=1.2.3.4:5;u=h80"),
                             txt("_x1._hail." + address, "p=12;r=M1:7473;u=s443.3"),
                             txt("_x1._hail." + address, "p=11;r=m5:1;p=99"), txt("_xa._hail." + address, "p=50"),
                             txt("_x+0._hail." + address, "p=0;a=,;u=s1"),
                             txt("_x3._hail." + hail_signer(13).address(), "p=60"),
                             txt("_X4._HAIL." + upper_ascii(address), "p=4;zz=1;h=")}),
             std::nullopt},
            {"head under another address", address, signed_records({txt("_hail." + hail_signer(13).address(), "v=2")}),
             std::nullopt},
            {"sealed head padded", address, sealed_head("AAAA="), std::nullopt},
            {"sealed head padded, key", address, sealed_head("AAAA="), k7},
            {"sealed 27 bytes", address, sealed_head(e27), k7},
            {"sealed not UTF-8", address, sealed_head(not_utf8 ? b64_of(*not_utf8) : ""), k7},
            {"pointer forward", address, signed_message(dns_header(0, 1) + dns_txt(std::string("\xc0\x20", 2), "")),
             std::nullopt},
            {"pointer to itself", address, signed_message(dns_header(0, 1) + dns_txt(std::string("\xc0\x0c", 2), "")),
             std::nullopt},
            {"label 0x40", address, signed_message(dns_header(0, 1) + std::string("\x40") + std::string(70, 'a')),
             std::nullopt},
            {"message 11 bytes", address, signed_message(dns_header(0, 1).substr(0, 11)), std::nullopt},
            {"string past its record", address,
             signed_message(dns_header(0, 1) + dns_txt(name, std::string("\x09v=2", 4))), std::nullopt},
            {"question and other answers", address,
             signed_message(dns_header(1, 3) + name + dns_u16(16) + dns_u16(1) + name + dns_u16(1) + dns_u16(1) +
                            std::string("\0\0\0\0", 4) + dns_u16(4) + "abcd" +
                            dns_txt(std::string("\xc0\x0c", 2), dns_string("v=2;t=77;o=1;h=") + dns_string("x")) +
                            dns_txt(dns_label("_x0") + std::string("\xc0\x0c", 2), dns_string(std::string(200, 'p') +
                                                                                           "=1;p=3"))),
             std::nullopt},
        };
    }

    // The C++ substrate's reading of one case.
    static hail::RecordResult<hail::FrameRecord> read(const RecordCase& c) {
        // The packet is checked before the capability is even parsed. With a bad packet and a bad
        // fragment the packet's error would win, so the page has to check in the same order for
        // its messages to match.
        auto packet = hail::SignedPacket::from_relay(c.address, c.body);
        if (!packet) return std::unexpected(packet.error());
        if (!c.capability) return packet->open(nullptr);
        // A fragment may hold one key or a pair; in both forms the first key is the one for the
        // record.
        auto keys = hail::CapabilityKey::pair_from_fragment(*c.capability);
        if (!keys) return std::unexpected(hail::RecordError(keys.error()));
        return packet->open(&keys->first);
    }

    // An ASSERT here leaves only this function, so the loop in the test goes on with the next
    // case, and the trace names the case in each failure.
    static void same(const json& got, const hail::RecordResult<hail::FrameRecord>& want, const std::string& name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(got.is_object()) << got.dump();
        ASSERT_FALSE(got.contains("threw")) << got.dump();
        if (!want) {
            // The default "(opened)" makes a page that wrongly accepted a record fail with a
            // readable word where its error should be.
            EXPECT_EQ(got.value("error", std::string("(opened)")), want.error().message());
            return;
        }
        ASSERT_FALSE(got.contains("error")) << got.dump() << " != opened";
        const hail::FrameRecord& r = *want;
        EXPECT_EQ(got["address"], r.frame_pk);
        EXPECT_EQ(got["seq"].get<std::uint64_t>(), r.seq);
        EXPECT_EQ(got["published_at"].get<std::uint64_t>(), r.published_at);
        EXPECT_EQ(got["open"], r.open);
        EXPECT_EQ(got["status"], r.open ? "open" : "closed");
        // Absent is null and an empty text is "", and the two must not be confused on either side.
        EXPECT_EQ(got["manifest_hash"], r.manifest_hash ? json(*r.manifest_hash) : json(nullptr));
        EXPECT_EQ(got["hours"], r.hours);
        // Fatal, because the loop below indexes the page's list by the C++ one.
        ASSERT_EQ(got["executors"].size(), r.executors.size()) << got.dump();
        json hashes = json::array();
        for (std::size_t i = 0; i < r.executors.size(); ++i) {
            const hail::Executor& e = r.executors[i];
            const json& g = got["executors"][i];
            const auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
            EXPECT_EQ(g["device_pk"], e.device_pk) << i;
            EXPECT_EQ(g["relay_url"], opt(e.relay_url)) << i;
            EXPECT_EQ(g["direct_addrs"], json(e.direct_addrs)) << i;
            EXPECT_EQ(g["cert_hash"], opt(e.cert_hash)) << i;
            EXPECT_EQ(g["priority"], e.priority) << i;
            EXPECT_EQ(g["envelope_base"], opt(e.envelope_base)) << i;
            // The endpoints are not fields of the record but worked out from them, so this
            // compares the page's derivation as well as its parsing. The envelope endpoint also
            // depends on the frame's address.
            EXPECT_EQ(g["relay_endpoint"], opt(e.relay_endpoint())) << i;
            EXPECT_EQ(g["envelope_endpoint"], opt(e.envelope_endpoint(r.frame_pk))) << i;
            // The page's summary list keeps the order of the executors and skips hashes that are
            // absent or empty.
            if (e.cert_hash && !e.cert_hash->empty()) hashes.push_back(*e.cert_hash);
        }
        EXPECT_EQ(got["cert_hashes"], hashes);
    }

    // Texts of each encoding, good and bad, for both sides to read.
    static std::vector<std::string> z32_texts() {
        // "cftgg" is the z-base-32 text of the bytes "abc". The others vary it by case, by the
        // characters 0, l and v that the alphabet lacks, by a space, or are too short to fill
        // whole bytes. The test walks each of these lists by index against the page's answers, so
        // both must keep one order.
        return {"cftgg", "", "y", "yb", "yyo", "CFTGG", "cftg0", "cftgl", "cftgv", "cf tgg", "\xc3\xa9"};
    }
    static std::vector<std::string> b64_texts() {
        // Covers leftover bits that are zero ("AA") and not zero ("AB"), a length that no byte
        // count gives ("A"), padding, and the + and / of the ordinary alphabet. Which are refused
        // is not written here; the C++ decoder decides.
        return {"", "AA", "AB", "AAA", "AAE", "AAAA", "A", "AA==", "A+/B", "-_-_", "Zm9v", "Zm9vYg"};
    }
    static std::vector<std::string> hex_texts() { return {"", "ABcd", "abc", "g0", "0a1B2c", " 00"}; }
    // Each entry must be valid hex, because the test decodes it without a check. The entry at
    // index 2 is also compared with a fixed text there.
    static std::vector<std::string> byte_texts() { return {"", "00", "616263", "ff00ff00ff", std::string(64, 'f')}; }
    std::vector<std::string> published_texts() const { return {address, upper_ascii(address), "space"}; }
    static std::vector<std::string> labels() { return {"session/s1", "", "frame/\xc3\xa9"}; }

    // What the page is handed: every fixture as base64url.
    json fixture(const std::vector<RecordCase>& cases) const {
        json out;
        out["address"] = address;
        out["key"] = key_of(1).to_fragment();
        out["otherKey"] = key_of(2).to_fragment();
        out["viewer"] = viewer;
        out["records"] = json::array();
        for (const auto& c : cases)
            out["records"].push_back({{"name", c.name},
                                      {"address", c.address},
                                      {"body", b64_of(c.body)},
                                      {"capability", c.capability ? json(*c.capability) : json(nullptr)}});
        // Replies are sealed with key 1 and bound to the address "space". One row below uses
        // "other" in its place and must fail to open although the key is right.
        const auto reply = [&](std::string_view plain) { return b64_of(testing::seal(key_of(1), plain, "space")); };
        const std::string good = reply("200 5 text/plain\nhello");
        std::string tampered = testing::seal(key_of(1), "200 5 text/plain\nhello", "space");
        tampered[20] ^= 1;
        // The odd heads test the number reader: "+0200" must read as 200, while 65536 does not fit
        // 16 bits and must come out as 0. The body "{}\n" has a newline of its own, so only the
        // first one may split head from body.
        out["replies"] = {
            {{"name", "whole"}, {"sealed", good}},
            {{"name", "no newline"}, {"sealed", reply("404")}},
            {{"name", "second newline in the body"}, {"sealed", reply("+0200 3 application/json\n{}\n")}},
            {{"name", "status past 65535"}, {"sealed", reply("65536 0 text/plain\n")}},
            {{"name", "tampered"}, {"sealed", b64_of(tampered)}},
            {{"name", "27 bytes"}, {"sealed", b64_of(std::string(27, 'z'))}},
            {{"name", "other address"}, {"sealed", b64_of(testing::seal(key_of(1), "200 0 x\n", "other"))}},
        };
        // The body has a newline inside it and ends in a control byte. The page must cut at the
        // first newline only and keep the rest as it is.
        auto request = peer::seal_request(key_of(1), "space", "KV.PUT t/notes/\xc3\xa9 s:tok", "{\"n\":1}\n\x01");
        EXPECT_TRUE(request);
        out["request"] = request ? b64_of(*request) : "";
        // A stream: two frames, a frame the door could not seal, and the
        // first bytes of a fourth.
        std::string stream;
        // Each frame is a 4-byte big-endian length and then the sealed item. The items are short,
        // so the upper two bytes are plain zeros and dns_u16 writes the lower two.
        for (const std::string line : {"{\"op\":1}\n", "{\"op\":2}\n"}) {
            const std::string item = testing::seal(key_of(1), line, "space");
            stream += std::string("\0\0", 2) + dns_u16(item.size()) + item;
        }
        // A length of zero with nothing after it: the page has to step over these 4 bytes without
        // giving a line for them.
        stream += std::string(4, '\0');
        // Where the last complete frame ends, taken before the partial one is added. The page must
        // report exactly this many bytes used, so that the rest can wait for more data.
        const std::size_t whole = stream.size();
        // Announces 0x40, or 64 bytes, and delivers 7.
        stream += std::string("\0\0\0\x40", 4) + "partial";
        out["stream"] = b64_of(stream);
        out["streamWhole"] = whole;
        out["keys"] = {{"k7", record_key.to_fragment()}, {"k8", key_of(8).to_fragment()}};
        out["z32"] = z32_texts();
        out["b64"] = b64_texts();
        out["hex"] = hex_texts();
        out["hexes"] = byte_texts();
        out["published"] = published_texts();
        out["labels"] = labels();
        return out;
    }
};

TEST_F(HailBrowser, ThePageReadsAndWritesAsTheSubstrateDoes) {
    if (const auto missing = testing::browser_missing()) GTEST_SKIP() << *missing;
    // Puts in the row that the page's sealed KV.GET of t/notes/a asks for at the envelope route.
    // Without it the reply checked below would have no row to show.
    ASSERT_TRUE(live->shelf(door::Shelf{door::Shelf::Table{"notes"}}).value()->lock()->put(
        "member:did:dht:vi", "a", R"({"n":1})"));
    const std::vector<RecordCase> cases = record_cases();
    // The fixture goes through a file and only its path is an argument. The last argument picks
    // which half of the shared page script runs.
    const fs::path file = temp() / "hail_fixture.json";
    testing::spill(file, fixture(cases).dump());
    const auto run = testing::run_browser(testing::source_root() / "tests/web/browser/hail_page.cjs",
                                          {std::to_string(port), file.string(), "substrate"});
    if (run.skip) GTEST_SKIP() << *run.skip;
    const json& out = run.result;
    ASSERT_TRUE(out.is_object()) << run.output;
    ASSERT_FALSE(out.contains("failed")) << run.output;

    // Records: field by field, refusals word for word.
    ASSERT_EQ(out["records"].size(), cases.size()) << run.output;
    // The expected reading is made afresh from the same bytes the page was given, with no stored
    // copy that could grow stale.
    for (std::size_t i = 0; i < cases.size(); ++i) same(out["records"][i], read(cases[i]), cases[i].name);
    // Thrown nowhere, whatever was passed.
    for (const auto& [what, got] : out["hostile"].items()) {
        EXPECT_FALSE(got.contains("threw")) << what << " " << got.dump();
        EXPECT_TRUE(got.contains("error")) << what << " " << got.dump();
    }

    // The page's link proofs pass the door's own check for its key, and no
    // other key's proof does.
    ASSERT_EQ(out["proofs"].size(), 2u) << run.output;
    // Each proof is opened with the address "space" as bound data, the way the door does it. The
    // plaintext is the word "open", and the flag beside it tells that the current key opened it.
    for (const auto& proof : out["proofs"]) {
        const auto bytes = base64url_decode(proof.get<std::string>());
        ASSERT_TRUE(bytes) << proof;
        const auto opened = live->access->open(*bytes, as_bytes(std::string_view("space")));
        ASSERT_TRUE(opened) << proof;
        EXPECT_EQ(as_text(opened->first), "open");
        EXPECT_TRUE(opened->second) << "opened under the current key";
    }
    EXPECT_NE(out["proofs"][0], out["proofs"][1]) << "a fresh nonce each time";
    const auto stranger = base64url_decode(out["strangerProof"].get<std::string>());
    // Decoding is asserted first, so the refusal on the next line is about the key and not about
    // broken base64url.
    ASSERT_TRUE(stranger);
    EXPECT_FALSE(live->access->open(*stranger, as_bytes(std::string_view("space"))));

    // The page's sealed request opens here to its line and body...
    const auto sealed = base64url_decode(out["sealedRequest"].get<std::string>());
    ASSERT_TRUE(sealed);
    const auto plain = key_of(1).open(*sealed, as_bytes(std::string_view("space")));
    ASSERT_TRUE(plain);
    // The line, one newline, then the body bytes 01 and 02. The viewer given in the fixture stands
    // after "s:".
    EXPECT_EQ(as_text(*plain), "KV.GET t/notes/a s:" + viewer + "\n\x01\x02");
    // ...and at the door's envelope route, whose sealed reply the page opened.
    EXPECT_EQ(out["posted"]["status"], 200) << out["posted"].dump();
    EXPECT_EQ(out["posted"]["type"], "application/json") << out["posted"].dump();
    // Parsing is told not to throw: bad text gives a discarded value that is no object, so the
    // check below fails with the page's answer printed.
    const json row = json::parse(out["posted"].value("body", std::string("null")), nullptr, false);
    EXPECT_TRUE(row.is_object() && row.value("key", "") == "t/notes/a") << out["posted"].dump();
    EXPECT_EQ(out["postedStranger"]["httpStatus"], 403) << "a key the space does not hold opens nothing";

    // The C++ side's sealed replies, request and stream, read by the page.
    const json& replies = out["replies"];
    EXPECT_EQ(replies["whole"], json({{"status", 200}, {"head", "200 5 text/plain"}, {"length", 5},
                                      {"type", "text/plain"}, {"body", "hello"}}));
    // Without a newline the whole text is the head. The status is still read, the length is null
    // because none was stated, and type and body are empty.
    EXPECT_EQ(replies["no newline"], json({{"status", 404}, {"head", "404"}, {"length", nullptr},
                                           {"type", ""}, {"body", ""}}));
    EXPECT_EQ(replies["second newline in the body"]["status"], 200);
    EXPECT_EQ(replies["second newline in the body"]["body"], "{}\n");
    EXPECT_EQ(replies["status past 65535"]["status"], 0);
    EXPECT_EQ(replies["tampered"], json({{"error", "decryption failed (wrong key or tampered payload)"}}));
    EXPECT_EQ(replies["27 bytes"], json({{"error", "sealed payload is too short"}}));
    EXPECT_EQ(replies["other address"], json({{"error", "decryption failed (wrong key or tampered payload)"}}));
    EXPECT_EQ(out["request"], json({{"line", "KV.PUT t/notes/\xc3\xa9 s:tok"}, {"body", "{\"n\":1}\n\x01"}}));
    EXPECT_EQ(out["stream"]["lines"], json({"{\"op\":1}", "{\"op\":2}"}));
    // Two frames, the zero-length one counted in, the partial one left out.
    EXPECT_EQ(out["stream"]["used"], out["streamWhole"]);
    EXPECT_EQ(out["streamTooLong"], json({{"error", "the door's answer is longer than 8 bytes"}}));

    // Encodings and keys, reading for reading.
    const json& enc = out["encodings"];
    // A refusal is null and an empty result is "", so a decoder that returns nothing for bad input
    // is told apart from one that refuses it.
    const auto hex_or_null = [](const std::optional<Bytes>& b) { return b ? json(hex_encode(*b)) : json(nullptr); };
    const auto z32 = z32_texts();
    for (std::size_t i = 0; i < z32.size(); ++i) EXPECT_EQ(enc["z32"][i], hex_or_null(hail::z32::decode(z32[i]))) << z32[i];
    const auto b64s = b64_texts();
    for (std::size_t i = 0; i < b64s.size(); ++i)
        EXPECT_EQ(enc["b64"][i], hex_or_null(base64url_decode(b64s[i]))) << b64s[i];
    const auto hexes = hex_texts();
    for (std::size_t i = 0; i < hexes.size(); ++i)
        EXPECT_EQ(enc["hex"][i], hex_or_null(hex_decode(hexes[i]))) << hexes[i];
    std::size_t n = 0;
    for (const std::string& hex : byte_texts()) {
        const Bytes bytes = *hex_decode(hex);
        EXPECT_EQ(enc["z32Encoded"][n], hail::z32::encode(bytes)) << hex;
        EXPECT_EQ(enc["b64Encoded"][n], base64url_encode(bytes)) << hex;
        ++n;
    }
    // A fixed value beside the comparisons: if both encoders were wrong in the same way they would
    // still agree with each other, but not with this.
    EXPECT_EQ(enc["z32Encoded"][2], "cftgg");
    n = 0;
    for (const std::string& a : published_texts())
        EXPECT_EQ(enc["published"][n++], hail::CapabilityKey::published(a).to_fragment()) << a;
    n = 0;
    for (const std::string& label : labels())
        EXPECT_EQ(enc["derived"][n++], record_key.derived(label).to_fragment()) << label;
    // Written with the same key twice and with two different keys, since a capability may be one
    // key or a pair.
    EXPECT_EQ(enc["pairSame"], hail::CapabilityKey::pair_fragment(record_key, record_key));
    EXPECT_EQ(enc["pairTwo"], hail::CapabilityKey::pair_fragment(record_key, key_of(8)));
    EXPECT_TRUE(enc["derivedWithoutKey"].is_null());
}

// A UDP port that nothing listens on: bound, noted and let go.
std::uint16_t silent_udp_port() {
    // Port 0 lets the kernel choose a free port, and getsockname then overwrites the address with
    // the chosen one. It is in network byte order, hence the ntohs on return.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    ::close(fd);
    return ntohs(at.sin_port);
}

TEST_F(HailBrowser, LinksRecordSourcesAndDoors) {
    if (const auto missing = testing::browser_missing()) GTEST_SKIP() << *missing;
    const std::string k7 = record_key.to_fragment();
    const std::string k8 = key_of(8).to_fragment();
    const std::string bad_address = "address is not a valid z-base-32 Ed25519 public key";
    const std::string bad_fragment = "fragment is not valid base64url or not 32 bytes";
    struct Link {
        std::string text;
        json want;  // the parts, or the refusal
    };
    // Builds the answer for a good link. A missing path is null, while a link that ends in a bare
    // slash has the path "", so the two stay distinct. The keys come from the C++ fragment reader,
    // which yields a record key and a door key even when the fragment holds only one.
    const auto parts = [&](std::optional<std::string> capability, std::optional<std::string> path) {
        json out = {{"address", address}, {"capability", nullptr}, {"path", path ? json(*path) : json(nullptr)},
                    {"recordKey", nullptr}, {"doorKey", nullptr}};
        // A link without a capability is still good; it has an address and neither key.
        if (!capability) return out;
        out["capability"] = *capability;
        auto keys = hail::CapabilityKey::pair_from_fragment(*capability);
        EXPECT_TRUE(keys);
        out["recordKey"] = keys->first.to_fragment();
        out["doorKey"] = keys->second.to_fragment();
        return out;
    };
    // Text before the "#" is dropped, and the "#" itself may be missing. In the refusals the
    // address is judged first, and a trailing "=" or a third key spoils the fragment.
    const Link links[] = {
        {"#" + address + ":" + k7, parts(k7, std::nullopt)},
        {address + ":" + k7 + "." + k8 + "/files/a b.txt", parts(k7 + "." + k8, "files/a b.txt")},
        {"http://127.0.0.1:9/v/#" + address + ":" + k7 + "/frames/s1", parts(k7, "frames/s1")},
        {"#" + address, parts(std::nullopt, std::nullopt)},
        {"#" + address + "/", parts(std::nullopt, "")},
        {"#" + upper_ascii(address) + ":" + k7, {{"error", bad_address}}},
        {"#" + address.substr(1) + ":" + k7, {{"error", bad_address}}},
        {"#" + address + ":", {{"error", bad_fragment}}},
        {"#" + address + ":" + k7 + "=", {{"error", bad_fragment}}},
        {"#" + address + ":" + k7 + "." + k8 + "." + k7, {{"error", bad_fragment}}},
        {"#" + address + ":." + k8, {{"error", bad_fragment}}},
        {"#" + address + ":" + k7 + "/" + std::string(8200, 'a'), {{"error", "a link is at most 8192 bytes"}}},
        {"#<img src=x onerror=alert(1)>", {{"error", bad_address}}},
        // Under the bound in characters, over it in bytes.
        {"#" + address + ":" + k7 + "/" + [] {
             std::string path;
             // Two bytes each, so the path is 10000 bytes but only 5000 characters. With the
             // address and key before it the link is about 5100 characters, which a count of
             // characters would let through.
             for (int i = 0; i < 5000; ++i) path += "\xc3\xa9";
             return path;
         }(),
         {{"error", "a link is at most 8192 bytes"}}},
    };

    const std::string good = b64_of(full_record().sign(space_key)->body);
    const std::string sealed = b64_of(full_record().sign_sealed(space_key, record_key)->body);
    Bytes tampered_bytes = full_record().sign(space_key)->body;
    // The last byte belongs to the signed value, so the packet keeps its form and only its
    // signature fails.
    tampered_bytes.back() ^= 1;
    const std::string tampered = b64_of(tampered_bytes);
    const std::string here = "/r/" + address;
    // Adds the slash itself, which suits r1 and r3. r2 already ends in one, so its entries are
    // written as r2 + address; a page that doubled the slash would ask for an address that is not
    // in the table.
    const auto at = [&](const std::string& relay) { return relay + "/" + address; };
    const auto answer = [](int status, std::optional<std::string> body) {
        return json{{"status", status}, {"body", body ? json(*body) : json(nullptr)}};
    };
    json resolving = json::array();
    // The name is also the key under which the page files its result, so two runs must not share
    // one.
    const auto run = [&](std::string name, json relays, json answers, std::optional<std::string> capability) {
        resolving.push_back({{"name", std::move(name)},
                             {"relays", std::move(relays)},
                             {"answers", std::move(answers)},
                             {"capability", capability ? json(*capability) : json(nullptr)}});
    };
    const std::string r1 = "https://relay-one.example", r2 = "https://relay-two.example/", r3 = "https://three.example";
    // The daemon has nothing, the first relay a tampered packet and the second a good one. The
    // third is good too but must not be asked, which the list of asked addresses shows by stopping
    // at three.
    run("first that verifies", {r1, r2, r3},
        {{here, answer(404, std::nullopt)}, {at(r1), answer(200, tampered)}, {r2 + address, answer(200, good)},
         {at(r3), answer(200, good)}},
        std::nullopt);
    run("sealed", {r1}, {{here, answer(200, sealed)}}, k7);
    // Three different letdowns in a row, the second relay having no answer in the table at all.
    // The error expected is the signature's, not the 500 before it or whatever came last.
    run("none verify", {r1, r2},
        {{here, answer(500, b64_of(std::string("  oops \n")))}, {at(r1), answer(200, tampered)}}, std::nullopt);
    run("none hold it", {r1}, {{here, answer(404, std::nullopt)}, {at(r1), answer(404, std::nullopt)}},
        std::nullopt);
    run("relay words", json::array(), {{here, answer(500, b64_of(std::string("  oops \n")))}}, std::nullopt);
    // Far over the 1072 bytes a packet may have, to see that the page stops reading early.
    run("over a packet", json::array(), {{here, answer(200, b64_of(std::string(5000, 'x')))}}, std::nullopt);

    // This daemon's own relay holds the space's sealed record.
    d->publisher().records()->put(address, full_record().sign_sealed(space_key, record_key)->body);

    json fx;
    fx["address"] = address;
    fx["recordKey"] = k7;
    fx["missing"] = hail_signer(13).address();
    fx["links"] = json::array();
    for (const auto& l : links) fx["links"].push_back(l.text);
    fx["resolving"] = resolving;
    // Pairs of a publishing time and a current time, in seconds. 8200 - 1000 = 7200 is still fresh
    // and 7201 is stale. A clock behind the record, 500 against 1000, must not count as stale.
    fx["stale"] = {{1000, 8200}, {1000, 8201}, {1000, 500}, {0, 1766000000}};
    fx["silentPort"] = silent_udp_port();
    // A door stand-in under the test certificate: every session it is
    // offered is counted, every request answered "hi".
    net::test::Runner running;
    // Port 0 again, so the real port is known only after binding and is put in the fixture from
    // local_port() below.
    auto udp = net::bind_udp("127.0.0.1", 0);
    ASSERT_TRUE(udp);
    auto door = *net::Server::open(running.io, *udp, net::test::test_identity());
    // Atomic because the callbacks count while the test's own thread is held in run_browser.
    std::atomic<int> sessions{0};
    // Takes one stream at a time and calls itself again before handling it, so a second stream is
    // not kept waiting by the first. The session is captured by value to stay alive between
    // streams; an error ends the chain.
    std::function<void(net::Session)> serve = [&](net::Session session) {
        session.accept_stream([&, session](Result<net::Stream> s) {
            if (!s) return;
            serve(session);
            // The answer waits until the client's side has been read to its end, and finish()
            // waits for the write, so the stream is not closed ahead of its bytes.
            net::test::read_all(*s, std::make_shared<Bytes>(), [s = *s](Result<net::test::Body>) mutable {
                s.write(to_bytes("200 2 text/plain\nhi"), [s](Result<void>) mutable { s.finish(); });
            });
        });
    };
    std::function<void()> accept = [&] {
        // Re-armed as soon as a connection comes in, because the page dials more than once and a
        // failed handshake must not use up the only turn.
        door.next_connection([&](Result<net::Incoming> in) {
            if (!in) return;
            accept();
            in->session_request([&](Result<net::SessionRequest> r) {
                if (!r) return;
                // Counted only once a session is requested, which comes after the handshake. A
                // client that rejects the certificate never gets this far.
                ++sessions;
                serve(r->accept());
            });
        });
    };
    accept();
    net::CertHash wrong = net::test::test_pin();
    // Still 32 bytes and still good base64url, so the page cannot refuse it by its form; it has to
    // fail in the handshake.
    wrong[0] ^= 0xff;
    fx["door"] = {{"port", door.local_port()},
                  {"pin", b64_of(ByteView(net::test::test_pin()))},
                  {"wrong", b64_of(ByteView(wrong))}};
    const fs::path file = temp() / "hail_reach.json";
    testing::spill(file, fx.dump());
    const auto ran = testing::run_browser(testing::source_root() / "tests/web/browser/hail_page.cjs",
                                          {std::to_string(port), file.string(), "reach"});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& out = ran.result;
    ASSERT_TRUE(out.is_object()) << ran.output;
    ASSERT_FALSE(out.contains("failed")) << ran.output;

    ASSERT_EQ(out["links"].size(), std::size(links)) << ran.output;
    for (std::size_t i = 0; i < std::size(links); ++i)
        EXPECT_EQ(out["links"][i], links[i].want) << links[i].text.substr(0, 120);

    // The daemon's own relay first, then the relays in order, up to the
    // first whose packet verifies and opens.
    EXPECT_EQ(out["first that verifies"]["got"],
              json({{"from", r2 + address}, {"published_at", 1766000000}, {"open", true},
                    {"size", full_record().sign(space_key)->body.size()}}));
    EXPECT_EQ(out["first that verifies"]["asked"], json({here, at(r1), r2 + address}));
    EXPECT_EQ(out["sealed"]["got"]["from"], here);
    // The error of the relay that did hold something is more use than a status from one that did
    // not.
    EXPECT_EQ(out["none verify"]["got"], json({{"error", "signature verification failed"}}));
    EXPECT_EQ(out["none verify"]["asked"], json({here, at(r1), r2 + address}));
    EXPECT_EQ(out["none hold it"]["got"], json({{"error", "no record at this address"}}));
    // The relay's own words are quoted with the white space around them trimmed.
    EXPECT_EQ(out["relay words"]["got"], json({{"error", "relay returned HTTP 500: oops"}}));
    // 1001 and not 4928, which is what 5000 bytes less the 72 of signature and sequence number
    // would give. The page kept 1073 bytes, one past the limit, which is enough to know the packet
    // is too long.
    EXPECT_EQ(out["over a packet"]["got"], json({{"error", "v exceeds the BEP-44 1000-byte limit (1001 bytes)"}}));
    // This daemon's /r/ as the real fetch finds it.
    EXPECT_EQ(out["here"], json({{"from", here}, {"published_at", 1766000000}, {"executors", 3}})) << ran.output;
    EXPECT_EQ(out["notHere"], json({{"error", "no record at this address"}})) << ran.output;

    EXPECT_EQ(out["stale"], json({false, true, false, true}));

    // Never a connection without the pin; a refusal, not a throw, when
    // nothing answers.
    const json& dial = out["dial"];
    EXPECT_EQ(dial["short pin"], json({{"error", "the door's certificate hash is not a SHA-256 hash in base64url"}}));
    EXPECT_EQ(dial["no pin"], dial["short pin"]);
    EXPECT_EQ(dial["plain http"], json({{"error", "a door is reached at an https address"}}));
    EXPECT_EQ(dial["no WebTransport"], json({{"error", "this browser has no WebTransport"}}));
    // Only the start is fixed, since the words after it come from the browser.
    EXPECT_TRUE(dial["nobody there"].value("error", "").starts_with("the door did not answer: ")) << dial.dump();
    EXPECT_TRUE(dial["wrong pin"].value("error", "").starts_with("the door did not answer: ")) << dial.dump();
    EXPECT_EQ(dial["right pin"], json({{"reply", "200 2 text/plain\nhi"}})) << dial.dump();
    // The wrong pin and the right pin were both dialled at this door; one session means that only
    // the second got through.
    EXPECT_EQ(sessions.load(), 1) << "the wrong pin's handshake never became a session";
    // The accept and serve functions were declared after the door and go first at the end of the
    // scope, while its callbacks refer to them, so the door is closed before that.
    door.close();
}

}  // namespace
}  // namespace tarnwick::web::hail_browser_test
