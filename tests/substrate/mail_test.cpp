/*
 * Follows a mail from making and signing through sealing to opening and verifying, with its JSON
 * forms and size limit checked on the way. A device signs with its own key and attaches a
 * delegation from its person; the recipient opens the sealed bytes, and the sender is then checked
 * against that delegation at a given instant. Fixed keys and a fixed base time make the delegation
 * window exact. The refusal tests build inputs that pass the earlier checks, so that the expected
 * error kind shows which check stopped them.
 */
#include <gtest/gtest.h>

#include <array>

#include "substrate/delegation.hpp"
#include "substrate/mail.hpp"
#include "substrate/seal.hpp"
#include "util/encoding.hpp"
#include "test_keys.hpp"

namespace tarnwick::hail::mail_test {
namespace {

// Base instant: the delegation starts here, and the tests count their mail and opening times from
// it.
constexpr std::uint64_t T = 1'700'000'000;

// The members depend on their order: the delegation and the DIDs are initialised from the keys
// declared above them, so the keys must stay first.
struct Post {
    SigningKey ana = key_from(41);
    SigningKey ana_laptop = key_from(42);
    SigningKey bo = key_from(43);
    SigningKey cy = key_from(44);
    // Ana's key signs and the laptop's address is what gets vouched for; the window opens at T.
    SignedDelegation laptop = *person::delegate_device(ana, ana_laptop.address(), T);
    std::string ana_did = "did:dht:" + ana.address();
    std::string laptop_did = person::device_did(ana.address(), ana_laptop.address());
    std::string bo_did = "did:dht:" + bo.address();
    std::string cy_did = "did:dht:" + cy.address();

    // An empty recipient stands for Bo. The mail is signed with the laptop's key and carries the
    // delegation, and it is stamped T + 60, inside the window. The recipient is not examined here,
    // which lets other tests sign mail to malformed DIDs.
    SignedMail from_laptop(std::string body = "hello Bo", std::string to = {}) const {
        auto m = Mail::make(laptop_did, to.empty() ? bo_did : to, body, T + 60);
        auto s = m.sign(ana_laptop, laptop);
        EXPECT_TRUE(s);
        return *s;
    }
};

TEST(Mail, DeviceSignedMailSealedToAnotherPersonOpensAndVerifiesThere) {
    Post p;
    const auto signed_mail = p.from_laptop();
    auto sealed = signed_mail.seal();
    ASSERT_TRUE(sealed) << sealed.error().message();
    auto opened = mail::open(p.bo, *sealed, T + 120);
    ASSERT_TRUE(opened) << opened.error().message();
    // Equality takes in the signature and the delegation, so both must survive the JSON and the
    // sealing.
    EXPECT_EQ(*opened, signed_mail);
    auto who = opened->verify(T + 120);
    ASSERT_TRUE(who);
    // The first part is the person who delegated, the second the device that signed.
    EXPECT_EQ(*who, (Verified{p.ana.address(), p.ana_laptop.address(), false}));

    // Any changed byte of the sealed mail is refused, and changes its id.
    const std::string id = mail::sealed_id(*sealed);
    for (std::size_t at = 0; at < sealed->size(); ++at) {
        Bytes tampered = *sealed;
        // One flipped bit at any position must be refused with the same message, so the error does
        // not tell which part was damaged.
        tampered[at] ^= 0x20;
        auto r = mail::open(p.bo, tampered, T + 120);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().message(), "sealed mail malformed or not for this key");
        EXPECT_NE(mail::sealed_id(tampered), id);
    }
}

TEST(Mail, PersonSignedMailWithoutDelegationVerifies) {
    Post p;
    // The sender is the person's own DID and the person's key signs, so there is no device to
    // vouch for and the second part of the result stays empty.
    auto s = Mail::make(p.ana_did, p.bo_did, "from me", T).sign(p.ana, std::nullopt);
    ASSERT_TRUE(s);
    auto opened = mail::open(p.bo, *s->seal(), T);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened->verify(T), (Verified{p.ana.address(), std::nullopt, false}));
}

TEST(Mail, MakeGivesVersionOneAndFreshIds) {
    const auto a = Mail::make("f", "t", "b", 7);
    // Same arguments as above: the ids must still differ, so they cannot be derived from the
    // content. 26 characters is the length of 16 bytes in z-base-32.
    const auto b = Mail::make("f", "t", "b", 7);
    EXPECT_EQ(a.v, 1);
    EXPECT_EQ(a.id.size(), 26u);
    EXPECT_EQ(a.id.find_first_not_of("ybndrfg8ejkmcpqxot1uwisza345h769"), std::string::npos);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.at, 7u);
}

TEST(Mail, SignedBytesAndJsonForms) {
    // The body mixes a quote, a backslash and a newline, which get escaped, with a slash and the
    // byte 7f, which pass unchanged.
    Mail m{1, "id", "f", "t", 5, "a\"b\\c\n/\x7f"};
    auto bytes = mail::message(m);
    ASSERT_TRUE(bytes);
    // Pins the exact bytes, including the order of the keys and the prefix that stands directly
    // before the opening brace.
    EXPECT_EQ(as_text(*bytes), R"(hail/mail/v1{"v":1,"id":"id","from":"f","to":"t","at":5,"body":"a\"b\\c\n/)"
                                   "\x7f"
                                   R"("})");
    EXPECT_EQ(mail::aad("addr"), to_bytes("hail/mail/v1\naddr"));

    SignedMail bare{m, "SIG", std::nullopt};
    auto text = bare.to_json_text();
    ASSERT_TRUE(text);
    // The prefix hail/mail/v1 is 12 bytes long, so substr(12) leaves the bare JSON object, which
    // is embedded unchanged.
    EXPECT_EQ(*text, R"({"mail":)" + std::string(as_text(*bytes).substr(12)) + R"(,"sig":"SIG"})");

    Post p;
    SignedMail with{m, "SIG", p.laptop};
    // A missing delegation leaves no key at all, as the shorter text shows. When present it goes
    // last, so the expected text drops the closing brace, adds the key and closes again.
    EXPECT_EQ(*with.to_json_text(), text->substr(0, text->size() - 1) + R"(,"delegation":)" + p.laptop.to_json_text() + "}");

    for (const auto& s : {bare, with}) {
        auto back = SignedMail::from_json_text(*s.to_json_text());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, s);
    }
}

// The reader is looser than the writer: keys may come in any order, the unknown key x is skipped,
// and arrays give the fields by position. A delegation that is null and one that is left out both
// read as none.
TEST(Mail, ReadingAcceptsNullDelegationArraysAndExtraKeys) {
    const std::string mail_object = R"({"body":"b","at":5,"to":"t","from":"f","id":"i","v":1,"x":0})";
    const std::string mail_array = R"([1,"i","f","t",5,"b"])";
    const SignedMail want{Mail{1, "i", "f", "t", 5, "b"}, "S", std::nullopt};
    for (const std::string& text : {R"({"sig":"S","mail":)" + mail_object + "}",
                                    R"({"sig":"S","delegation":null,"mail":)" + mail_array + "}",
                                    "[" + mail_array + R"(,"S"])", "[" + mail_array + R"(,"S",null])"}) {
        auto r = SignedMail::from_json_text(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message;
        EXPECT_EQ(*r, want);
    }
    struct Case {
        std::string text;
        const char* error;
    };
    // Each row breaks one thing and the message must name the field. 256 is one more than eight
    // bits can hold, and an empty object is not the same as a null delegation.
    const Case refused[] = {
        {R"({"mail":)" + mail_object + "}", "`sig`"},
        {R"({"sig":"S","mail":{"v":1,"id":"i","from":"f","to":"t","at":5}})", "`body`"},
        {R"({"sig":"S","sig":"T","mail":)" + mail_object + "}", "duplicate field `sig`"},
        {R"({"sig":"S","mail":{"v":256,"id":"i","from":"f","to":"t","at":5,"body":""}})", "`v`"},
        {R"({"sig":"S","delegation":{},"mail":)" + mail_object + "}", "`delegation`"},
    };
    for (const auto& c : refused) {
        auto r = SignedMail::from_json_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
}

// The budget is the longest plain body that still seals into 4096 bytes for this sender, recipient
// and delegation. It must be exact: the budget itself fills the cap and one more byte is refused.
TEST(Mail, BodyBudgetIsExact) {
    Post p;
    struct Case {
        std::string from;
        // Refers to a key inside the fixture, which therefore has to outlive the table.
        const SigningKey& key;
        std::optional<SignedDelegation> delegation;
    };
    const Case cases[] = {{p.laptop_did, p.ana_laptop, p.laptop}, {p.ana_did, p.ana, std::nullopt}};
    for (const auto& c : cases) {
        const std::size_t budget = mail::body_budget(c.from, p.bo_did, c.delegation);
        ASSERT_GT(budget, 2000u);
        // Both instants have ten digits, the smallest and the largest such number, so the JSON
        // length and with it the budget stay the same. A letter a takes one byte in the JSON,
        // while a character that needs escaping would take more.
        for (std::uint64_t at : {std::uint64_t{1'000'000'000}, std::uint64_t{9'999'999'999}}) {
            auto fits = Mail::make(c.from, p.bo_did, std::string(budget, 'a'), at).sign(c.key, c.delegation);
            auto sealed = fits->seal();
            ASSERT_TRUE(sealed) << sealed.error().message();
            EXPECT_EQ(sealed->size(), 4096u);

            // Signing has no length check of its own here; the refusal comes from sealing.
            auto over = Mail::make(c.from, p.bo_did, std::string(budget + 1, 'a'), at).sign(c.key, c.delegation);
            auto refused = over->seal();
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message(), "the message is too long");
        }
    }
    // The sender alone is longer than the cap. The result must stop at 0, because an unsigned
    // subtraction would wrap to a huge budget.
    EXPECT_EQ(mail::body_budget(std::string(5000, 'f'), p.bo_did, std::nullopt), 0u);
    // Budget 0 exactly where the probe alone fills the cap.
    const std::size_t base = mail::body_budget("", p.bo_did, std::nullopt);
    // A byte added to the sender takes one from the body. With an empty sender the budget is base,
    // so base bytes leave 0, one byte fewer leaves 1, and one more must stay at 0.
    EXPECT_EQ(mail::body_budget(std::string(base, 'f'), p.bo_did, std::nullopt), 0u);
    EXPECT_EQ(mail::body_budget(std::string(base - 1, 'f'), p.bo_did, std::nullopt), 1u);
    EXPECT_EQ(mail::body_budget(std::string(base + 1, 'f'), p.bo_did, std::nullopt), 0u);
}

// Sealing takes the key from the recipient's DID, so it needs the did:dht prefix and a valid
// address with nothing after it. A device DID, a fragment, a bare address and a bad address give
// the same error.
TEST(Mail, SealingRefusesAnythingButABarePersonRecipient) {
    Post p;
    for (const std::string& to :
         {person::device_did(p.bo.address(), p.cy.address()), p.bo_did + "#1", p.bo.address(), std::string("did:dht:x")}) {
        auto r = p.from_laptop("hi", to).seal();
        ASSERT_FALSE(r) << to;
        EXPECT_EQ(r.error().message(), "not a did:dht DID");
    }
}

TEST(Mail, OpeningRefusals) {
    Post p;
    const Bytes for_bo = *p.from_laptop().seal();
    // Sealed to Cy by someone, but the mail inside names Bo.
    const std::string named_bo = *p.from_laptop().to_json_text();
    // Cy's key and associated data both match, so the mail decrypts and the refusal has to come
    // from the recipient named inside.
    const Bytes resealed = *delegation::seal_to(p.cy.address(), as_bytes(named_bo), mail::aad(p.cy.address()));
    // Sealed to Bo with the associated data of another address.
    const Bytes wrong_aad = *delegation::seal_to(p.bo.address(), as_bytes(named_bo), mail::aad(p.cy.address()));
    // This text and the next decrypt properly under the right associated data and then fail in
    // parsing.
    const Bytes not_mail = *delegation::seal_to(p.bo.address(), as_bytes("{\"hi\":1}"), mail::aad(p.bo.address()));
    const Bytes not_json = *delegation::seal_to(p.bo.address(), as_bytes("hello"), mail::aad(p.bo.address()));
    auto to_device = p.from_laptop();
    // Changing the recipient after signing also spoils the signature. The expected BadDid
    // therefore shows that the recipient is looked at before the signature.
    to_device.mail.to = person::device_did(p.bo.address(), p.cy.address());
    const std::string to_device_text = *to_device.to_json_text();
    const Bytes to_device_sealed =
        *delegation::seal_to(p.bo.address(), as_bytes(to_device_text), mail::aad(p.bo.address()));
    struct Case {
        const char* what;
        const SigningKey& key;
        Bytes sealed;
        std::uint64_t instant;
        MailError::Kind kind;
        const char* text;
    };
    // The window is judged at the instant of opening, not by the time written in the mail. It runs
    // from T to T + k_delegation_lifetime with both ends included, so the rows use T - 1 and one
    // second past the end.
    const Case cases[] = {
        {"opened by another person", p.cy, for_bo, T, MailError::Sealed, "sealed mail malformed or not for this key"},
        {"truncated", p.bo, Bytes(for_bo.begin(), for_bo.begin() + 59), T, MailError::Sealed,
         "sealed mail malformed or not for this key"},
        {"other associated data", p.bo, wrong_aad, T, MailError::Sealed, "sealed mail malformed or not for this key"},
        {"names another recipient", p.cy, resealed, T + 60, MailError::NotForYou, "this mail names another recipient"},
        {"to a device", p.bo, to_device_sealed, T + 60, MailError::BadDid, "not a did:dht DID"},
        {"delegation lapsed", p.bo, for_bo, T + k_delegation_lifetime + 1, MailError::Unvouched,
         "the sender's device is vouched by no delegation"},
        {"delegation not yet valid", p.bo, for_bo, T - 1, MailError::Unvouched,
         "the sender's device is vouched by no delegation"},
    };
    for (const auto& c : cases) {
        auto r = mail::open(c.key, c.sealed, c.instant);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().message(), c.text) << c.what;
    }
    // The wording depends on the parser's complaint, so just the kind is pinned and the text must
    // not be empty.
    for (const Bytes& sealed : {not_mail, not_json}) {
        auto r = mail::open(p.bo, sealed, T);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, MailError::Json);
        EXPECT_FALSE(r.error().message().empty());
    }
    // The same mail opened inside the delegation's window succeeds.
    EXPECT_TRUE(mail::open(p.bo, for_bo, T + k_delegation_lifetime));
}

TEST(Mail, VerifyRefusals) {
    Post p;
    const auto good = p.from_laptop();
    // Edits a copy and leaves the signature as it was, so a change to a signed field makes the two
    // disagree.
    auto changed = [&](auto change) {
        SignedMail m = good;
        change(m);
        return m;
    };
    // The version is set before signing, so the signature matches the bytes. The mail is still
    // refused, and under the same kind as a bad signature.
    auto v2 = Mail::make(p.laptop_did, p.bo_did, "v2", T);
    v2.v = 2;
    const auto signed_v2 = *v2.sign(p.ana_laptop, p.laptop);
    // Ana really signs this delegation, but it names something that is not an address. Making it
    // succeeds and the fault shows at verification.
    auto odd_steward = *person::delegate_device(p.ana, "no-such-key", T);
    const auto by_odd =
        *Mail::make(p.ana_did + "#1", p.bo_did, "x", T).sign(p.ana_laptop, odd_steward);
    struct Case {
        const char* what;
        SignedMail m;
        MailError::Kind kind;
    };
    // The rows also fix the order of checks. A sender changed to another person breaks the
    // signature too, yet the result is Unvouched, so the delegation is judged first. In the last
    // row the delegation is good, but Ana's key signed a mail that claims to come from the laptop.
    // The padded row shows that the signature text must match its encoding exactly.
    const Case cases[] = {
        {"version 2", signed_v2, MailError::BadSignature},
        {"body changed", changed([](auto& m) { m.mail.body += "!"; }), MailError::BadSignature},
        {"at changed", changed([](auto& m) { m.mail.at += 1; }), MailError::BadSignature},
        {"id changed", changed([](auto& m) { m.mail.id[0] = m.mail.id[0] == 'y' ? 'b' : 'y'; }),
         MailError::BadSignature},
        {"to changed", changed([&](auto& m) { m.mail.to = p.cy_did; }), MailError::BadSignature},
        {"sig padded", changed([](auto& m) { m.sig += "="; }), MailError::BadSignature},
        {"sig short", changed([](auto& m) { m.sig.pop_back(); }), MailError::BadSignature},
        {"no delegation", changed([](auto& m) { m.delegation.reset(); }), MailError::Unvouched},
        {"from not a did", changed([](auto& m) { m.mail.from = "ana"; }), MailError::BadDid},
        {"from another person", changed([&](auto& m) { m.mail.from = p.cy_did + "#1"; }), MailError::Unvouched},
        {"steward not an address", by_odd, MailError::BadDid},
        {"signed by the person, from the device", *Mail::make(p.laptop_did, p.bo_did, "x", T).sign(p.ana, p.laptop),
         MailError::BadSignature},
    };
    for (const auto& c : cases) {
        // T + 60 lies inside the delegation's window, so no row fails merely because of the time.
        auto r = c.m.verify(T + 60);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message();
    }
    EXPECT_EQ((MailError{MailError::BadSignature, {}}.message()), "the sender's signature does not verify");
}

TEST(Mail, SealedIdIs26Z32Characters) {
    const std::string id = mail::sealed_id(to_bytes("anything"));
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("ybndrfg8ejkmcpqxot1uwisza345h769"), std::string::npos);
    // The id depends on the sealed bytes alone: equal input gives an equal id, and one changed
    // letter gives another.
    EXPECT_EQ(id, mail::sealed_id(to_bytes("anything")));
    EXPECT_NE(id, mail::sealed_id(to_bytes("anythinh")));
}

}  // namespace
}  // namespace tarnwick::hail
