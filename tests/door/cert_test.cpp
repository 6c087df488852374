/*
 * Checks a self-made certificate from minting through storage to its use as a proof of identity
 * between doors. One certificate, minted at a fixed time, is shared by the tests: its DER is
 * parsed with OpenSSL, its stored text is turned into an identity, and its age is held against
 * chosen clocks. Tests that need a damaged one alter a copy, since the shared one must stay as
 * minted. The last tests sign a message bound to a door and a time, then check that a changed
 * field, another door or a late clock makes it fail.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "door/cert.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::door::cert_test {
namespace {

// 2026-03-01 00:20:00 UTC.
constexpr std::uint64_t k_march_first = 1772324400;

// One minted certificate for the whole suite: minting is the slow part.
const KeptCert& kept() {
    // Built on the first call and returned by reference afterwards. The order of the names
    // matters: the minting test expects them in the certificate in this same order.
    static const KeptCert cert = *KeptCert::mint({"localhost", "127.0.0.1", "::1", "door.example"}, k_march_first);
    return cert;
}

// Owns the OpenSSL object and frees it once. It must not be copied, as both copies would free the
// same pointer; `parse` returns a temporary, which is built directly in the caller's variable.
struct Parsed {
    X509* cert;
    ~Parsed() { X509_free(cert); }
};

Parsed parse(const KeptCert& k) {
    const Bytes der = *base64url_decode(k.cert);
    // `d2i_X509` moves the pointer it is given past what it read, so it gets a separate one. It
    // returns null for bytes it can't parse, which the caller has to check.
    const unsigned char* at = der.data();
    return Parsed{d2i_X509(nullptr, &at, static_cast<long>(der.size()))};
}

std::string utc(const ASN1_TIME* t) {
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

TEST(KeptCertMint, EcdsaP256ValidThirteenDaysAndAnHour) {
    const Parsed p = parse(kept());
    ASSERT_NE(p.cert, nullptr);
    // The start is an hour before minting: 00:20 on 1 March less an hour is 23:20 on 28 February.
    // The end is 13 days after minting, 00:20 on 14 March.
    EXPECT_EQ(utc(X509_get0_notBefore(p.cert)), "2026-02-28 23:20:00");
    EXPECT_EQ(utc(X509_get0_notAfter(p.cert)), "2026-03-14 00:20:00");
    EXPECT_EQ(X509_get_signature_nid(p.cert), NID_ecdsa_with_SHA256);
    // The key still belongs to the certificate and is not freed here, unlike the name list below,
    // which the caller owns.
    EVP_PKEY* key = X509_get0_pubkey(p.cert);
    ASSERT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
    EXPECT_EQ(kept().minted, k_march_first);

    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(p.cert, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::pair<int, std::size_t>> seen;  // type and length of each name
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        // Reading `ia5` works for IP addresses too: the members of the union are pointers to the
        // same OpenSSL string type, and only the length is taken.
        seen.emplace_back(n->type, static_cast<std::size_t>(ASN1_STRING_length(n->d.ia5)));
    }
    GENERAL_NAMES_free(names);
    // "localhost" has 9 characters, an IPv4 address 4 bytes, an IPv6 address 16 and "door.example"
    // 12. Addresses must be stored as raw bytes and not as DNS text.
    const std::vector<std::pair<int, std::size_t>> want = {
        {GEN_DNS, 9}, {GEN_IPADD, 4}, {GEN_IPADD, 16}, {GEN_DNS, 12}};
    EXPECT_EQ(seen, want);
}

TEST(KeptCertIdentity, HashIsOverTheDerAndPaddingIsRefused) {
    auto identity = kept().identity();
    ASSERT_TRUE(identity) << identity.error().message;
    EXPECT_EQ(identity->first.cert_der, *base64url_decode(kept().cert));
    EXPECT_FALSE(identity->first.key_pkcs8.empty());
    // Unpadded base64url needs 43 characters for 32 bytes.
    EXPECT_EQ(hash_text(identity->second).size(), 43u);

    KeptCert padded = kept();
    padded.cert += "=";
    EXPECT_FALSE(padded.identity());
    KeptCert cut = kept();
    // Taking off four characters removes three bytes and leaves the length's remainder by four as
    // it was, so the text is not refused for its length. The DER is now shorter than its own
    // header says.
    cut.cert.resize(cut.cert.size() - 4);
    EXPECT_FALSE(cut.identity());
    KeptCert bad_key = kept();
    bad_key.key = "AAAA";
    EXPECT_FALSE(bad_key.identity());
}

TEST(KeptCertReuse, AgeAndAStartAheadOfTheClock) {
    const std::uint64_t m = kept().minted;
    struct Case {
        std::uint64_t now;
        bool reusable;
    };
    // 604800 seconds is seven days, and the limit itself is already too old. Before minting, what
    // counts is the start at `m - 3600`: at `m - 7200` it lies 3600 seconds ahead, which is
    // allowed, and at `m - 7201` it lies 3601 ahead, which is not.
    const std::vector<Case> cases = {
        {m + 604799, true},
        {m + 604800, false},
        {m, true},
        {m - 3600, true},   // the start is an hour before minting: it lies at the clock
        {m - 7200, true},   // the start lies an hour ahead
        {m - 7201, false},  // more than an hour ahead: a clock that went back
        {0, true},          // a clock before 1970 keeps any certificate
    };
    for (const auto& c : cases) EXPECT_EQ(kept().reusable(c.now), c.reusable) << c.now;
    // A clock behind the minting time gives zero; a plain unsigned subtraction would wrap round to
    // a huge age.
    EXPECT_EQ(kept().minted_ago(m - 10), 0u);
    EXPECT_EQ(kept().minted_ago(m + 10), 10u);
}

TEST(KeptCertJson, RoundTripOrderExtrasAndMissingFields) {
    const auto back = KeptCert::from_json(kept().to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cert, kept().cert);
    EXPECT_EQ(back->key, kept().key);
    EXPECT_EQ(back->minted, kept().minted);
    EXPECT_TRUE(kept().to_json().starts_with("{\"cert\":\""));

    // Stored text may have its fields in another order and carry unknown ones.
    const auto reordered = KeptCert::from_json(R"({"minted":5,"extra":[1],"key":"k","cert":"c"})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->minted, 5u);
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> refused = {
        {R"({"cert":"c","key":"k"})", "missing field `minted`"},
        {R"({"key":"k","minted":1})", "missing field `cert`"},
        {R"({"cert":"c","cert":"d","key":"k","minted":1})", "duplicate field `cert`"},
    };
    for (const auto& c : refused) {
        const auto r = KeptCert::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error);
    }
    // Only the failure is checked here, not its text: a negative and a fractional time, a number
    // in place of text, a list, and JSON that breaks off.
    for (const std::string text : {R"({"cert":"c","key":"k","minted":-1})", R"({"cert":"c","key":"k","minted":1.5})",
                                   R"({"cert":1,"key":"k","minted":1})", "[]", "{"}) {
        EXPECT_FALSE(KeptCert::from_json(text)) << text;
    }
}

TEST(BackProof, WindowBindingAndForm) {
    const std::string door = "aHR0cHM6Ly9leGFtcGxlLmNvbS9kb29yLWhhc2gtdGV4dA";
    const std::uint64_t now = 1'800'000'000;
    const std::string own = hash_text(kept().identity()->second);
    // The window is 120 seconds either way with both ends included; 121 fails below. The sum is
    // done in signed numbers so that a negative skew works.
    for (const std::int64_t skew : {-120, 0, 120}) {
        const auto proof = prove_back(kept(), door, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + skew));
        ASSERT_TRUE(proof);
        EXPECT_EQ(back_proved(*proof, door, now), own) << skew;
    }
    for (const std::int64_t skew : {-121, 121}) {
        const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + skew);
        EXPECT_EQ(back_proved(*prove_back(kept(), door, at), door, now), std::nullopt) << skew;
    }
    // The door's text is part of what is signed, so a proof made for one door fails at another
    // even at the same second.
    EXPECT_EQ(back_proved(*prove_back(kept(), door, now), door + "x", now), std::nullopt);

    const json proof = json::parse(*prove_back(kept(), door, now));
    EXPECT_EQ(back_message(door, now), "hail/back/v1 " + door + " 1800000000");
    // Starts from the untouched proof each time, so every case differs from a good one in a single
    // field.
    auto changed = [&](const std::string& key, const json& value) {
        json j = proof;
        j[key] = value;
        return j.dump();
    };
    EXPECT_EQ(back_proved(changed("extra", 1), door, now), own);
    // The time must be a whole, non-negative JSON number, so neither "1800000000" nor 1800000000.5
    // will do. The swapped certificate is well formed, but its key did not make the signature.
    const std::vector<std::string> refused = {
        changed("at", std::to_string(now)),
        changed("at", -1),
        changed("at", static_cast<double>(now) + 0.5),
        changed("cert", proof["cert"].get<std::string>() + "="),
        changed("sig", proof["sig"].get<std::string>() + "A"),
        changed("cert", KeptCert::mint({"x"}, now)->cert),  // signed by another key
        "not json",
        "{}",
    };
    for (const auto& text : refused) EXPECT_EQ(back_proved(text, door, now), std::nullopt) << text;
}

TEST(BackProof, AKeyThatIsNotBase64urlFails) {
    KeptCert k = kept();
    // `#` is outside the base64url alphabet, so the key can't be decoded and the call returns an
    // error.
    k.key = "#";
    EXPECT_FALSE(prove_back(k, "x", 1));
}

}  // namespace
}  // namespace tarnwick::door::cert_test
