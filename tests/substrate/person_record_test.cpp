/*
 * Checks how a person's record is turned into DNS TXT lines, signed into a packet and read back.
 * The head line holds the profile fields as key=value parts split by semicolons, while mailboxes
 * get lines of their own and the sequence number travels in the packet. Writing is tested on exact
 * text, reading on hand-written lines that the writer would not produce, and both together by a
 * round trip. Signing enforces size caps that opening does not apply, so the two directions have
 * separate tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

#include "substrate/dns.hpp"
#include "substrate/packet.hpp"
#include "substrate/person_record.hpp"
#include "util/encoding.hpp"
#include "test_keys.hpp"

namespace tarnwick::hail::person_record_test {
namespace {

std::string text_of(const TxtRecord& r) { return std::string(as_text(r.value)); }

// A verified packet of hand-written TXT records, as a relay would give it.
SignedPacket packet_of(const SigningKey& key, const std::vector<TxtRecord>& records, std::uint64_t seq = 3) {
    // The steps follow the real path: encode the lines, sign them, then let from_relay check the
    // body against the address of the same key. The default sequence number 3 is what the opening
    // tests expect back.
    auto message = dns::encode(records);
    EXPECT_TRUE(message);
    auto body = packet::sign(key, seq, *message);
    EXPECT_TRUE(body);
    auto packet = SignedPacket::from_relay(key.address(), *body);
    EXPECT_TRUE(packet);
    return *packet;
}

// Uses the lifetime of 7200 that the writer gives its lines, so whole records can be compared with
// ==.
TxtRecord txt(std::string name, std::string_view value) { return TxtRecord{std::move(name), 7200, to_bytes(value)}; }

struct People {
    SigningKey ana = key_from(61);
    // Initialised from the key above it, so the key has to be declared first.
    std::string addr = ana.address();

    // Opens a packet whose head line (and optional extra records) is given.
    RecordResult<PersonRecord> open_head(std::string_view head, std::vector<TxtRecord> extra = {}) const {
        // The head goes after the extra lines, so mailbox lines come before it in the packet and a
        // second head among the extras would come first.
        extra.push_back(txt("_hail." + addr, head));
        return packet_of(ana, extra).open_person();
    }
};

TEST(PersonRecord, RecordsWithoutAndWithMailboxes) {
    People p;
    PersonRecord r;
    r.user_pk = p.addr;
    r.published_at = 42;
    r.name = "Ana;B";
    // A 32-byte key is 43 characters in unpadded base64url, which the length check below adds to
    // the 6 of the prefix.
    const auto key_line = "t=0;k=" + base64url_encode(p.ana.public_key().bytes());

    auto bare = r.to_records(p.ana.public_key());
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(bare[0], txt("_k0._did." + p.addr, key_line));
    EXPECT_EQ(bare[1], txt("_did." + p.addr, "v=0;vm=k0;auth=k0"));
    // A semicolon would end the field, so it is written as %3B.
    EXPECT_EQ(bare[2], txt("_hail." + p.addr, "p=1;t=42;n=Ana%3BB"));
    EXPECT_EQ(key_line.size(), 6u + 43u);

    r.mailboxes = {"m1", "relay.example:9;%"};
    auto two = r.to_records(p.ana.public_key());
    // The mailbox lines go between the key line and the root line, and the root line then lists
    // them under svc. Without mailboxes that part is left out entirely.
    ASSERT_EQ(two.size(), 5u);
    EXPECT_EQ(two[1], txt("_s0._did." + p.addr, "id=m0;t=Mailbox;se=m1"));
    // The percent sign is escaped too, or a reader could not tell it from the start of an escape.
    // The colon stays as it is.
    EXPECT_EQ(two[2], txt("_s1._did." + p.addr, "id=m1;t=Mailbox;se=relay.example:9%3B%25"));
    EXPECT_EQ(text_of(two[3]), "v=0;vm=k0;auth=k0;svc=s0,s1");
    for (const auto& rec : two) EXPECT_EQ(rec.ttl, 7200u);
}

TEST(PersonRecord, HeadLineParts) {
    struct Case {
        const char* what;
        std::function<void(PersonRecord&)> change;
        const char* head;
    };
    // Fields come in a fixed order and the unset ones are left out. The face's text is the first
    // member but is written last, behind its three numbers, so that it may contain commas. A face
    // whose last number is 0 counts as unset even with a text, and an escape already in a name is
    // escaped again: %3B becomes %253B.
    const Case cases[] = {
        {"bare", [](PersonRecord&) {}, "p=1;t=9"},
        {"all", [](PersonRecord& r) {
             r.name = "N";
             r.location = "L=1";
             r.about = "A,b";
             r.face = Face{"F;G", 12, 34, 5};
             r.profile = "https://x/y";
         },
         "p=1;t=9;n=N;l=L=1;a=A,b;av=12,34,5,F%3BG;f=https://x/y"},
        {"style 0 face is not written", [](PersonRecord& r) { r.face = Face{"AB", 100, 7, 0}; }, "p=1;t=9"},
        {"empty profile is not written", [](PersonRecord& r) { r.profile = ""; }, "p=1;t=9"},
        {"escape of an escape", [](PersonRecord& r) { r.name = "%3B"; }, "p=1;t=9;n=%253B"},
    };
    for (const auto& c : cases) {
        PersonRecord r;
        r.published_at = 9;
        c.change(r);
        EXPECT_EQ(r.head_line(), c.head) << c.what;
    }
}

TEST(PersonRecord, SignAndOpenRoundTrip) {
    People p;
    struct Case {
        const char* what;
        std::function<void(PersonRecord&)> change;
    };
    // The texts hold separators, a literal %3B and a non-ASCII letter, which would be lost if
    // escaping and unescaping did not mirror each other. One empty mailbox must not come back as
    // no mailbox.
    const Case cases[] = {
        {"bare", [](PersonRecord&) {}},
        {"full", [](PersonRecord& r) {
             r.name = "Ana %3B Öst";
             r.location = "Tarn; Wick";
             r.about = "about, with = and %";
             r.face = Face{"A,;B", 359, 65535, 255};
             r.mailboxes = {"m2", "host.example:4433"};
             r.profile = "https://ana.example/p";
         }},
        {"one empty mailbox", [](PersonRecord& r) { r.mailboxes = {""}; }},
        {"face with empty text", [](PersonRecord& r) { r.face = Face{"", 1, 2, 3}; }},
    };
    for (const auto& c : cases) {
        PersonRecord r;
        // Signing ignores this value: the address of the signing key takes its place, as the
        // expected record below shows.
        r.user_pk = "replaced";
        r.seq = 17;
        r.published_at = 1'700'000'000;
        c.change(r);
        auto packet = PersonRecord::sign(r, p.ana);
        ASSERT_TRUE(packet) << c.what << ": " << packet.error().message();
        EXPECT_EQ(packet->address, p.addr);
        // The head line has no place for the sequence number, so opening takes it from the packet.
        EXPECT_EQ(packet->seq, 17u);
        auto relayed = SignedPacket::from_relay(p.addr, packet->body);
        ASSERT_TRUE(relayed) << c.what;
        auto opened = relayed->open_person();
        ASSERT_TRUE(opened) << c.what << ": " << opened.error().message();
        PersonRecord want = r;
        want.user_pk = p.addr;
        EXPECT_EQ(*opened, want) << c.what;
    }

    // An unset-style face with text and hue comes back unset.
    PersonRecord hidden_face;
    // Its last number is 0, so the writer drops the face and the text and hue are lost.
    hidden_face.face = Face{"AB", 100, 7, 0};
    auto opened = PersonRecord::sign(hidden_face, p.ana)->open_person();
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->face.is_unset());
    EXPECT_FALSE(opened->profile);
}

TEST(PersonRecord, SigningCapsInOrder) {
    People p;
    struct Case {
        const char* what;
        std::function<void(PersonRecord&)> change;
        std::optional<std::string> error;
    };
    // Rows sit on both sides of a limit where it matters: 24 bytes pass for a mailbox and 25 do
    // not. The caps count unescaped bytes, and the number of mailboxes is checked before the name.
    const Case cases[] = {
        {"three mailboxes", [](PersonRecord& r) { r.mailboxes = {"a", "b", "c"}; }, "mailboxes is past the record's cap"},
        {"25-byte mailbox", [](PersonRecord& r) { r.mailboxes = {"a", std::string(25, 'm')}; },
         "mailbox is past the record's cap"},
        {"24-byte mailbox", [](PersonRecord& r) { r.mailboxes = {std::string(24, 'm')}; }, std::nullopt},
        {"49-byte name", [](PersonRecord& r) { r.name = std::string(49, 'n'); }, "name is past the record's cap"},
        {"48-byte name", [](PersonRecord& r) { r.name = std::string(48, 'n'); }, std::nullopt},
        {"name counts bytes", [](PersonRecord& r) {
             r.name.clear();
             // 25 letters of two bytes each make 50 bytes, past the cap of 48 although there are
             // just 25 characters.
             for (int i = 0; i < 25; ++i) r.name += "\xC3\xA9";
         },
         "name is past the record's cap"},
        {"49-byte location", [](PersonRecord& r) { r.location = std::string(49, 'l'); },
         "location is past the record's cap"},
        {"101-byte about", [](PersonRecord& r) { r.about = std::string(101, 'a'); }, "about is past the record's cap"},
        {"100-byte about", [](PersonRecord& r) { r.about = std::string(100, 'a'); }, std::nullopt},
        {"33-byte face", [](PersonRecord& r) { r.face = Face{std::string(33, 'f'), 0, 0, 1}; },
         "face is past the record's cap"},
        {"mailboxes reported before name", [](PersonRecord& r) {
             r.mailboxes = {"a", "b", "c"};
             r.name = std::string(60, 'n');
         },
         "mailboxes is past the record's cap"},
        {"escaped texts over the packet limit", [](PersonRecord& r) {
             // No field here breaks its own cap, but each semicolon takes three bytes once
             // escaped: 144 + 144 + 300 + 96 is 684, and the profile's 400 bring it to 1084, over
             // the packet's 1000.
             r.name = std::string(48, ';');
             r.location = std::string(48, ';');
             r.about = std::string(100, ';');
             r.face = Face{std::string(32, ';'), 1, 1, 1};
             r.profile = std::string(400, 'p');
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        PersonRecord r;
        c.change(r);
        auto signed_record = PersonRecord::sign(r, p.ana);
        // A row without an error normally means success. The packet-limit row is picked out by the
        // start of its label, so that label must keep its first word.
        if (c.error) {
            ASSERT_FALSE(signed_record) << c.what;
            EXPECT_EQ(signed_record.error().message(), *c.error) << c.what;
        } else if (std::string_view(c.what).starts_with("escaped")) {
            ASSERT_FALSE(signed_record) << c.what;
            EXPECT_EQ(signed_record.error().kind, RecordError::Packet);
            // Compares just the start, since the size in brackets depends on the whole encoded
            // message.
            EXPECT_TRUE(signed_record.error().message().starts_with("v exceeds the BEP-44 1000-byte limit ("))
                << signed_record.error().message();
        } else {
            EXPECT_TRUE(signed_record) << c.what << ": " << signed_record.error().message();
        }
    }
}

TEST(PersonRecord, OpeningHeadLines) {
    People p;
    struct Case {
        const char* head;
        std::optional<std::string> error;
        // Runs when the record opens. Rows that expect an error pass nullptr, because calling an
        // empty std::function throws.
        std::function<void(const PersonRecord&)> check;
    };
    // The version must be exactly 1, so 01 is refused, and a wrong or missing one is reported as
    // 0. Of repeated keys the first counts, and unknown keys are skipped. The face needs three
    // numbers: 300 in the third place is lowered to 255, but 65536 does not fit 16 bits and is
    // malformed. A leading plus is accepted and a minus is not. With both av and t broken, av is
    // reported.
    const Case cases[] = {
        {"p=2;t=1", "unsupported record format version 0", nullptr},
        {"t=1;n=x", "unsupported record format version 0", nullptr},
        {"p=01;t=1", "unsupported record format version 0", nullptr},
        {"p=1;p=2;t=5", std::nullopt, [](const PersonRecord& r) { EXPECT_EQ(r.published_at, 5u); }},
        {"p=1;av=1,2", "malformed field: av", nullptr},
        {"p=1;av=1,2,", "malformed field: av", nullptr},
        {"p=1;av=1,-2,3", "malformed field: av", nullptr},
        {"p=1;av=1,2,65536", "malformed field: av", nullptr},
        {"p=1;av=", "malformed field: av", nullptr},
        {"p=1;av=1,2,3", std::nullopt, [](const PersonRecord& r) { EXPECT_EQ(r.face, (Face{"", 1, 2, 3})); }},
        {"p=1;av=+1,+2,300,a,b", std::nullopt,
         [](const PersonRecord& r) { EXPECT_EQ(r.face, (Face{"a,b", 1, 2, 255})); }},
        {"p=1;av=400,2,3,far too long a face text for any card ok", std::nullopt,
         [](const PersonRecord& r) {
             // A hue of 400 and a text longer than the 32 bytes allowed in signing are kept as
             // read.
             EXPECT_EQ(r.face.hue, 400);
             EXPECT_EQ(r.face.text, "far too long a face text for any card ok");
         }},
        {"p=1;t=", "malformed field: t", nullptr},
        {"p=1;t", "malformed field: t", nullptr},
        {"p=1;t=18446744073709551616", "malformed field: t", nullptr},
        {"p=1;t=+18446744073709551615", std::nullopt,
         [](const PersonRecord& r) { EXPECT_EQ(r.published_at, 18446744073709551615ULL); }},
        {"p=1", std::nullopt,
         [](const PersonRecord& r) {
             // A missing time reads as 0 and a missing profile as none, whereas "f=" gives a
             // profile that is present but empty.
             EXPECT_EQ(r.published_at, 0u);
             EXPECT_TRUE(r.face.is_unset());
             EXPECT_FALSE(r.profile);
             EXPECT_TRUE(r.name.empty() && r.location.empty() && r.about.empty() && r.mailboxes.empty());
         }},
        {"p=1;f=", std::nullopt, [](const PersonRecord& r) { EXPECT_EQ(r.profile, ""); }},
        {"p=1;n=a;n=b;zz=1", std::nullopt, [](const PersonRecord& r) { EXPECT_EQ(r.name, "a"); }},
        {"p=1;t=;av=1,2", "malformed field: av", nullptr},
        {"p=1;n=\xff", std::nullopt, [](const PersonRecord& r) { EXPECT_EQ(r.name, "\xEF\xBF\xBD"); }},
    };
    for (const auto& c : cases) {
        auto r = p.open_head(c.head);
        if (c.error) {
            ASSERT_FALSE(r) << c.head;
            EXPECT_EQ(r.error().message(), *c.error) << c.head;
        } else {
            ASSERT_TRUE(r) << c.head << ": " << r.error().message();
            EXPECT_EQ(r->user_pk, p.addr);
            // The number packet_of signs by default.
            EXPECT_EQ(r->seq, 3u);
            c.check(*r);
        }
    }
}

TEST(PersonRecord, FindingTheHeadAndMailboxLines) {
    People p;
    const std::string other = key_from(62).address();
    std::string upper = "_HAIL." + p.addr;
    // Raises the address along with the label, so the next check needs names to be compared
    // without regard to case, as DNS does.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    // The packet is validly signed, but its head line sits under another address and must not
    // count for this one.
    auto foreign = packet_of(p.ana, {txt("_hail." + other, "p=1")}).open_person();
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "no _hail record under this address");

    auto capitals = packet_of(p.ana, {txt(upper, "p=1;n=caps")}).open_person();
    ASSERT_TRUE(capitals) << capitals.error().message();
    EXPECT_EQ(capitals->name, "caps");

    // Two head lines under the same name: the one that comes first in the packet is used.
    auto first_wins = packet_of(p.ana, {txt("_hail." + p.addr, "p=1;n=one"), txt("_hail." + p.addr, "p=1;n=two")});
    EXPECT_EQ(first_wins.open_person()->name, "one");

    struct Case {
        const char* what;
        std::vector<TxtRecord> lines;
        std::vector<std::string> mailboxes;
    };
    // Mailboxes are looked up by number, not by place in the packet. Number 0 has to exist before
    // 1 is considered, and a third line is ignored. A line without se still counts and gives an
    // empty mailbox.
    const Case cases[] = {
        {"s1 without s0", {txt("_s1._did." + p.addr, "se=m1")}, {}},
        {"s0 without se", {txt("_s0._did." + p.addr, "id=m0;t=Mailbox")}, {""}},
        {"three lines", {txt("_s0._did." + p.addr, "se=a"), txt("_s1._did." + p.addr, "se=b"), txt("_s2._did." + p.addr, "se=c")},
         {"a", "b"}},
        {"reverse order", {txt("_s1._did." + p.addr, "se=b"), txt("_s0._did." + p.addr, "se=a%3B")}, {"a;", "b"}},
        {"first s0 counts", {txt("_s0._did." + p.addr, "se=a"), txt("_s0._did." + p.addr, "se=z")}, {"a"}},
        {"another address", {txt("_s0._did." + other, "se=a")}, {}},
    };
    for (const auto& c : cases) {
        auto r = p.open_head("p=1", c.lines);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->mailboxes, c.mailboxes) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::hail::person_record_test
