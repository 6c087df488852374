/*
 * Tests how a person's key vouches for a device and how that claim is later judged. A delegation
 * is signed over its compact JSON, travels as JSON or as one base64url line, and is read back
 * without judging the signature. verify() then checks frame, signature, steward and time window,
 * vouches() adds the person and the scope, and who_signs() combines this with a parsed DID to say
 * who is behind a message. Most tests draw on one set of fixed keys and one base time, so each
 * case differs from a valid one by a small change.
 */
#include <gtest/gtest.h>

#include <array>

#include "substrate/delegation.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "test_keys.hpp"

namespace tarnwick::hail::delegation_test {
namespace {

// 32 bytes that are not the compressed form of any curve point, as an address.
std::string not_a_point_address() {
    // Tries 32-byte values that differ only in the first byte and returns the first one PublicKey
    // refuses. The result has the right length and alphabet for an address, so it gets past text
    // decoding and fails only as a key. ADD_FAILURE marks the test failed without stopping it,
    // hence the empty return.
    std::array<std::uint8_t, 32> bytes{};
    for (int b = 2; b < 256; ++b) {
        bytes[0] = static_cast<std::uint8_t>(b);
        if (!PublicKey::from_bytes(bytes)) return z32::encode(bytes);
    }
    ADD_FAILURE() << "no invalid point found";
    return {};
}

// Base time in Unix seconds; the window cases are written as offsets from it.
constexpr std::uint64_t T = 1'700'000'000;

// Two people and two devices with distinct fixed keys. make() always lets user delegate to device,
// so a test that needs a mismatch brings in other_user or other_device. The scope is passed on
// unjudged, which lets tests sign scopes such as "guest".
struct People {
    SigningKey user = key_from(1);
    SigningKey device = key_from(2);
    SigningKey other_user = key_from(3);
    SigningKey other_device = key_from(4);

    SignedDelegation make(std::string scope = "device", std::uint64_t at = T) const {
        auto signed_delegation = person::delegate_as(user, device.address(), scope, at);
        EXPECT_TRUE(signed_delegation);
        return *signed_delegation;
    }
};

TEST(Delegation, SignedBytesAreTheCompactJsonInDeclaredOrder) {
    // The largest 64-bit value must appear digit for digit; a detour through a double would round
    // it. The steward text shows the escaping: quote, newline and 0x01 are escaped, the slash is
    // not.
    Delegation d{"fr", "st\"\n\x01/", "mine", 1, 18446744073709551615ULL};
    auto bytes = d.signed_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes,
              R"({"frame":"fr","steward":"st\"\n\u0001/","scope":"mine","issued":1,"expires":18446744073709551615})");
}

TEST(Delegation, TextThatIsNotUtf8IsAJsonErrorNotReplaced) {
    People p;
    // 0xff never occurs in UTF-8. Replacing it silently would mean signing a steward other than
    // the one given, so sign() has to fail instead.
    Delegation d{p.user.address(), "\xff", "device", T, T + 1};
    auto signed_delegation = d.sign(p.user);
    ASSERT_FALSE(signed_delegation);
    EXPECT_EQ(signed_delegation.error().kind, DelegationError::Json);
    EXPECT_FALSE(signed_delegation.error().message().empty());
}

TEST(Delegation, DelegateAsSetsFieldsAndLifetime) {
    People p;
    auto sd = p.make("mine", T);
    EXPECT_EQ(sd.delegation.frame, p.user.address());
    EXPECT_EQ(sd.delegation.steward, p.device.address());
    EXPECT_EQ(sd.delegation.scope, "mine");
    EXPECT_EQ(sd.delegation.issued, T);
    // 2,592,000 seconds are 30 days of 86,400 seconds.
    EXPECT_EQ(sd.delegation.expires, T + 2'592'000);
    // An Ed25519 signature has 64 bytes, which make 86 characters of base64url without padding.
    EXPECT_EQ(sd.sig.size(), 86u);
    EXPECT_TRUE(sd.verify(p.device.address(), T));

    // The steward isn't checked when a delegation is made. A caller passing a wrong address gets a
    // signed delegation for it and no error.
    auto device = person::delegate_device(p.user, "not even an address", T);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->delegation.scope, "device");
    EXPECT_EQ(device->delegation.steward, "not even an address");
}

TEST(Delegation, VerifyJudgesTheWindowWithBothEndsIncluded) {
    People p;
    const auto sd = p.make("device", T);
    // The window runs from 1,700,000,000 to 1,702,592,000 with both ends valid, so the first
    // refused second after it is 1,702,592,001. One message covers both too early and too late.
    const std::uint64_t end = T + k_delegation_lifetime;
    struct Case {
        std::uint64_t now;
        bool ok;
    };
    for (const Case& c : {Case{T - 1, false}, Case{T, true}, Case{end, true}, Case{end + 1, false}, Case{0, false}}) {
        auto r = sd.verify(p.device.address(), c.now);
        EXPECT_EQ(r.has_value(), c.ok) << c.now;
        if (!c.ok) {
            EXPECT_EQ(r.error().message(), "delegation expired or not yet valid");
        }
    }
}

TEST(Delegation, VerifyRefusalsInOrder) {
    People p;
    const auto good = p.make();
    const std::string dev = p.device.address();
    // Right length and alphabet, wrong content: it decodes to 64 bytes and so reaches the actual
    // signature check, unlike the padded and shortened ones.
    const std::string bad_sig_bytes = base64url_encode(std::array<std::uint8_t, 64>{});
    struct Case {
        const char* what;
        SignedDelegation sd;
        std::string steward;
        std::uint64_t now;
        const char* text;
    };
    // Copies the valid delegation before changing it, so cases can't affect each other and each
    // differs from good in one respect.
    auto with = [&](auto change) {
        SignedDelegation sd = good;
        change(sd);
        return sd;
    };
    // A frame that is no address or no curve point is reported as such, since without a key there
    // is nothing to check the signature with. In "steward changed" the caller also asks for the
    // new steward, so the names agree and only the signature can refuse it. Cutting the signature
    // to 84 characters leaves 63 bytes.
    const Case cases[] = {
        {"frame not an address", with([](auto& sd) { sd.delegation.frame = "nope"; }), dev, T, "bad address or key"},
        {"frame not a point", with([](auto& sd) { sd.delegation.frame = not_a_point_address(); }), dev, T,
         "bad address or key"},
        {"padded sig", with([](auto& sd) { sd.sig += "="; }), dev, T, "signature does not verify"},
        {"standard alphabet", with([](auto& sd) { sd.sig.replace(0, 2, "+/"); }), dev, T, "signature does not verify"},
        {"short sig", with([](auto& sd) { sd.sig.resize(84); }), dev, T, "signature does not verify"},
        {"wrong sig", with([&](auto& sd) { sd.sig = bad_sig_bytes; }), dev, T, "signature does not verify"},
        {"other signer", with([&](auto& sd) { sd.delegation.frame = p.other_user.address(); }), dev, T,
         "signature does not verify"},
        {"steward changed", with([&](auto& sd) { sd.delegation.steward = p.other_device.address(); }),
         p.other_device.address(), T, "signature does not verify"},
        {"scope changed", with([](auto& sd) { sd.delegation.scope = "mine"; }), dev, T, "signature does not verify"},
        {"issued changed", with([](auto& sd) { sd.delegation.issued -= 1; }), dev, T, "signature does not verify"},
        {"expires changed", with([](auto& sd) { sd.delegation.expires += 1; }), dev, T, "signature does not verify"},
        {"asked for another steward", good, p.other_device.address(), T, "delegation names a different steward"},
        // The steward is compared before the window.
        {"other steward and expired", good, p.other_device.address(), T - 1, "delegation names a different steward"},
    };
    for (const auto& c : cases) {
        auto r = c.sd.verify(c.steward, c.now);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), c.text) << c.what;
    }
}

TEST(Delegation, AnyScopeVerifiesButOnlyMineOrDeviceVouches) {
    People p;
    for (const char* scope : {"mine", "device", "Mine", "", "admin"}) {
        const auto sd = p.make(scope);
        EXPECT_TRUE(sd.verify(p.device.address(), T)) << scope;
        // verify() leaves the scope to its caller. vouches() accepts exactly "mine" and "device",
        // case included, so "Mine" verifies but doesn't vouch.
        const bool vouching = std::string_view(scope) == "mine" || std::string_view(scope) == "device";
        EXPECT_EQ(person::vouches(sd, p.user.address(), T), vouching) << scope;
    }
}

TEST(Delegation, Vouches) {
    People p;
    const auto sd = p.make("device", T);
    auto tampered = sd;
    tampered.delegation.steward = p.other_device.address();
    auto bad_frame = sd;
    bad_frame.delegation.frame = "x";
    // sd is a reference, so sd, tampered and bad_frame must outlive the table; they are locals of
    // the test for that reason.
    struct Case {
        const char* what;
        const SignedDelegation& sd;
        std::string user;
        std::uint64_t at;
        bool vouches;
    };
    // In the last case the user asked for is "x", the same as the frame. Equal names alone must
    // not vouch: the frame still has to be a key that verifies the signature.
    const Case cases[] = {
        {"valid", sd, p.user.address(), T + 5, true},
        {"last second", sd, p.user.address(), T + k_delegation_lifetime, true},
        {"after", sd, p.user.address(), T + k_delegation_lifetime + 1, false},
        {"before", sd, p.user.address(), T - 1, false},
        {"other person", sd, p.other_user.address(), T, false},
        {"tampered", tampered, p.user.address(), T, false},
        {"frame not an address", bad_frame, "x", T, false},
    };
    for (const auto& c : cases) EXPECT_EQ(person::vouches(c.sd, c.user, c.at), c.vouches) << c.what;
}

TEST(Delegation, JsonFormRoundTripsAndHasDeclaredOrder) {
    People p;
    const auto sd = p.make();
    const std::string text = sd.to_json_text();
    // The inner object is byte for byte what was signed, followed by the signature.
    EXPECT_EQ(text, R"({"delegation":)" + *sd.delegation.signed_bytes() + R"(,"sig":")" + sd.sig + R"("})");
    auto back = SignedDelegation::from_json_text(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sd);

    auto from_line = SignedDelegation::from_base64url(sd.to_base64url());
    ASSERT_TRUE(from_line);
    EXPECT_EQ(*from_line, sd);
    // The line form has a single spelling: padding is refused, not skipped.
    EXPECT_FALSE(SignedDelegation::from_base64url(sd.to_base64url() + "="));
}

TEST(Delegation, ReadsOtherOrderExtraKeysAndArrayForm) {
    People p;
    const auto sd = p.make();
    const auto& d = sd.delegation;
    // Members in another order and unknown keys at both levels. The signature still holds because
    // verification works from the fields, not from this text.
    const std::string shuffled = R"({"note":1,"sig":")" + sd.sig + R"(","delegation":{"expires":)" +
                                 std::to_string(d.expires) + R"(,"scope":"device","extra":[1],"issued":)" +
                                 std::to_string(d.issued) + R"(,"steward":")" + d.steward + R"(","frame":")" + d.frame +
                                 R"("}})";
    // The array form is positional: frame, steward, scope, issued and expires in an inner array,
    // then the signature.
    const std::string array = R"([[")" + d.frame + R"(",")" + d.steward + R"(","device",)" + std::to_string(d.issued) +
                              "," + std::to_string(d.expires) + R"(],")" + sd.sig + R"("])";
    for (const auto& text : {shuffled, array}) {
        auto read = SignedDelegation::from_json_text(text);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, sd);
        EXPECT_TRUE(read->verify(p.device.address(), T));
    }
}

TEST(Delegation, JsonReaderRefusalsNameTheField) {
    const std::string d = R"({"frame":"f","steward":"s","scope":"device","issued":1,"expires":2})";
    struct Case {
        std::string text;
        const char* field;
    };
    // Every delegation field is required, unlike a card's name, face and photo.
    // 18446744073709551616 is 2^64, one more than the field can hold, and is refused rather than
    // wrapped or rounded. The last case is an inner array with four elements, where the error
    // still names the field that has no value.
    const Case cases[] = {
        {R"({"delegation":)" + d + "}", "`sig`"},
        {R"({"sig":"x"})", "`delegation`"},
        {R"({"delegation":{"frame":"f","steward":"s","issued":1,"expires":2},"sig":"x"})", "`scope`"},
        {R"({"delegation":{"frame":"f","steward":"s","scope":"device","issued":1},"sig":"x"})", "`expires`"},
        {R"({"delegation":)" + d + R"(,"sig":"x","sig":"y"})", "duplicate field `sig`"},
        {R"({"delegation":{"frame":"f","frame":"g","steward":"s","scope":"device","issued":1,"expires":2},"sig":"x"})",
         "duplicate field `frame`"},
        {R"({"delegation":{"frame":"f","steward":"s","scope":"device","issued":-1,"expires":2},"sig":"x"})", "`issued`"},
        {R"({"delegation":{"frame":"f","steward":"s","scope":"device","issued":1.5,"expires":2},"sig":"x"})",
         "`issued`"},
        {R"({"delegation":{"frame":"f","steward":"s","scope":"device","issued":1,"expires":18446744073709551616},"sig":"x"})",
         "`expires`"},
        {R"({"delegation":{"frame":7,"steward":"s","scope":"device","issued":1,"expires":2},"sig":"x"})", "`frame`"},
        {R"({"delegation":)" + d + R"(,"sig":null})", "`sig`"},
        {R"([["f","s","device",1],"x"])", "`expires`"},
    };
    for (const auto& c : cases) {
        auto r = SignedDelegation::from_json_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.field), std::string::npos) << r.error().message;
    }
    // A sixth element is an error, though an unknown key in the object form is ignored: in an
    // array there is no name to skip by.
    EXPECT_FALSE(SignedDelegation::from_json_text(R"([["f","s","device",1,2,3],"x"])"));
    EXPECT_FALSE(SignedDelegation::from_json_text(R"("text")"));
}

TEST(Identity, DeviceDidJoinsWithoutChecks) {
    // No address is checked here, so a joined DID still has to go through split_did() before its
    // parts can be relied on.
    EXPECT_EQ(person::device_did("u", "d"), "did:dht:u#d");
    EXPECT_EQ(person::device_did("", ""), "did:dht:#");
}

TEST(Identity, SplitDid) {
    People p;
    const std::string user = p.user.address();
    const std::string dev = p.device.address();
    const std::string base = "did:dht:" + user;
    struct Case {
        std::string text;
        std::optional<DevicePart> device;
    };
    // After "#" comes either a device address or a decimal index from 1 to 2^64 - 1. "+1" and
    // "001" both read as 1, so two DIDs with different text can mean the same index; compare the
    // parsed parts, not the text.
    const Case good[] = {
        {base, std::nullopt},
        {base + "#" + dev, DevicePart{DevicePart::Key, dev, 0}},
        {base + "#1", DevicePart{DevicePart::Index, {}, 1}},
        {base + "#+1", DevicePart{DevicePart::Index, {}, 1}},
        {base + "#001", DevicePart{DevicePart::Index, {}, 1}},
        {base + "#18446744073709551615", DevicePart{DevicePart::Index, {}, 18446744073709551615ULL}},
    };
    for (const auto& c : good) {
        auto split = person::split_did(c.text);
        ASSERT_TRUE(split) << c.text;
        EXPECT_EQ(split->user, user);
        EXPECT_EQ(split->device, c.device) << c.text;
    }
    // Covers index zero, signs without digits, trailing characters, numbers past 64 bits and a
    // second "#". The prefix is case-sensitive, and the address must have its exact length and be
    // a real key: 51 characters or one extra are refused.
    const std::string bad[] = {
        base + "#0",
        base + "#",
        base + "#+",
        base + "#-",
        base + "#-1",
        base + "#1a",
        base + "#++1",
        base + "# 1",
        base + "#18446744073709551616",
        base + "#99999999999999999999",
        base + "#1#2",
        base + "#" + dev + "#1",
        "DID:dht:" + user,
        "did:DHT:" + user,
        "did:dht:" + user.substr(0, 51),
        "did:dht:" + user + "y",
        "did:dht:" + not_a_point_address(),
        "did:dht:",
        "did:key:" + user,
        user,
        base + " ",
    };
    for (const auto& text : bad) EXPECT_FALSE(person::split_did(text)) << text;
}

TEST(Identity, WhoSigns) {
    People p;
    const std::string user = p.user.address();
    const std::string dev = p.device.address();
    const auto device_sd = p.make("device");
    const auto mine_sd = p.make("mine");
    const auto odd_scope = p.make("guest");
    // Properly signed and for the same device, but by another person, so it must not vouch for a
    // DID that names user.
    auto foreign = person::delegate_as(p.other_user, dev, "device", T);
    ASSERT_TRUE(foreign);
    // expires is raised by one second after signing, so the fields no longer match the signature.
    auto tampered = device_sd;
    tampered.delegation.expires += 1;
    const std::string person_did = "did:dht:" + user;
    const std::string device_key_did = person::device_did(user, dev);
    // An index names no key. who_signs() takes the device from the delegation's steward, which is
    // why the "device by index" case expects dev in the result.
    const std::string index_did = person_did + "#7";

    struct Case {
        const char* what;
        std::string did;
        std::optional<SignedDelegation> sd;
        std::uint64_t now;
        std::expected<Verified, ProofError> want;
    };
    // A missing, foreign, expired, altered or wrongly scoped delegation gives this one error, so
    // the caller can't tell the reasons apart.
    const auto unvouched = std::unexpected(ProofError{ProofError::Unvouched});
    // The last field of Verified is true only for a device vouched for with scope "mine". A bare
    // person DID ignores the delegation altogether: even with mine_sd the result has no device and
    // the flag stays false. With a device key in the DID, the steward must be that same key.
    const Case cases[] = {
        {"person alone", person_did, std::nullopt, T, Verified{user, std::nullopt, false}},
        {"person ignores a delegation", person_did, mine_sd, T, Verified{user, std::nullopt, false}},
        {"device by key", device_key_did, device_sd, T, Verified{user, dev, false}},
        {"device by key, mine", device_key_did, mine_sd, T, Verified{user, dev, true}},
        {"device by index", index_did, device_sd, T, Verified{user, dev, false}},
        {"bad did", "did:dht:nope", device_sd, T, std::unexpected(ProofError{ProofError::BadDid})},
        {"index zero", person_did + "#0", device_sd, T, std::unexpected(ProofError{ProofError::BadDid})},
        {"no delegation", device_key_did, std::nullopt, T, unvouched},
        {"other person's delegation", device_key_did, *foreign, T, unvouched},
        {"other scope", device_key_did, odd_scope, T, unvouched},
        {"expired", device_key_did, device_sd, T + k_delegation_lifetime + 1, unvouched},
        {"not yet valid", index_did, device_sd, T - 1, unvouched},
        {"tampered", device_key_did, tampered, T, unvouched},
        {"other device key", person::device_did(user, p.other_device.address()), device_sd, T, unvouched},
    };
    for (const auto& c : cases) {
        auto got = person::who_signs(c.did, c.sd, c.now);
        EXPECT_EQ(got, c.want) << c.what;
    }
    EXPECT_EQ(ProofError{ProofError::Unvouched}.message(), "no delegation vouches for this device");
    EXPECT_EQ(ProofError{ProofError::BadDid}.message(), "not a did:dht DID, or a bad device index");
}

}  // namespace
}  // namespace tarnwick::hail::delegation_test
