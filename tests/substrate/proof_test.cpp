/*
 * Checks how a device or a person proves who they are to a door: the bytes that get signed, the
 * proof made over them, and the verdict on that proof. SignIn supplies one consistent set of keys,
 * audience, nonce and delegation. The tests sign with person::prove, then pass proof and
 * delegation to verify_proof or verify_lapsed_proof together with a chosen time, so expiry is
 * tested without waiting. Refusals are compared by error kind, which separates a wrong signature
 * from a missing voucher and from an unusable DID. The last test covers the two-part signature
 * helpers in the delegation namespace.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>

#include "substrate/delegation.hpp"
#include "substrate/proof.hpp"
#include "util/encoding.hpp"
#include "test_keys.hpp"

namespace tarnwick::hail::proof_test {
namespace {

// The moment the delegations here are issued. The verifier is handed its time as an argument, so T
// + 10 or T + k_delegation_lifetime + 1 stands for later without any clock being involved.
constexpr std::uint64_t T = 1'700'000'000;

// The members build on each other and are initialised in the order they are declared: audience
// needs space, and delegation and device_did need user and device. Moving one above what it uses
// would read an unconstructed member. The stranger is a key that the delegation doesn't name.
struct SignIn {
    SigningKey user = key_from(11);
    SigningKey device = key_from(12);
    SigningKey stranger = key_from(13);
    std::string space = key_from(14).address();
    std::string audience = person::door_audience(space, "door.example:4433");
    std::string nonce = person::nonce();
    SignedDelegation delegation = *person::delegate_device(user, device.address(), T);
    std::string device_did = person::device_did(user.address(), device.address());
    std::string person_did = "did:dht:" + user.address();
};

TEST(SessionMessage, LayoutIsContextLengthAudienceNonce) {
    const Bytes m = person::session_message("a", "n");
    // The zero byte is appended as a char because a string literal passed to std::string would end
    // there. The sum is 15 bytes of context, 2 of length (0, 1), 1 of audience and 1 of nonce,
    // which makes 19.
    const std::string want = std::string("hail/session/v1") + '\0' + '\x01' + "an";
    EXPECT_EQ(m, to_bytes(want));
    EXPECT_EQ(m.size(), 19u);

    // Moving a character between audience and nonce changes the bytes.
    EXPECT_NE(person::session_message("ab", "c"), person::session_message("a", "bc"));

    // The length is 66051, one that needs more than two bytes. The length field holds its low 16
    // bits, high byte first, so 0x10203 is written as 02 03, while the audience itself still goes
    // in whole.
    const std::string long_audience(0x10203, 'x');
    const Bytes l = person::session_message(long_audience, "");
    EXPECT_EQ(l[15], 0x02);
    EXPECT_EQ(l[16], 0x03);
    EXPECT_EQ(l.size(), 15u + 2u + long_audience.size());
}

TEST(SessionMessage, DoorAudienceAlwaysHasTheAt) {
    EXPECT_EQ(person::door_audience("space", "cafe"), "space@cafe");
    EXPECT_EQ(person::door_audience("space", ""), "space@");
}

TEST(SessionMessage, NonceIsClockThenRandom) {
    // Taken before the first nonce, so it is a lower bound for every clock part below. The upper
    // bound of a minute leaves room for a slow machine.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::set<std::string> randoms;
    for (int i = 0; i < 20; ++i) {
        const std::string n = person::nonce();
        // The first dash is the separator. The random part is base64url text and may contain
        // dashes of its own, so searching from the end could split it in the wrong place.
        const auto dash = n.find('-');
        ASSERT_NE(dash, std::string::npos) << n;
        const long long millis = std::stoll(n.substr(0, dash));
        EXPECT_GE(millis, before);
        EXPECT_LE(millis, before + 60'000);
        const std::string random = n.substr(dash + 1);
        // Twelve bytes are 96 bits, or exactly 16 characters of 6 bits, so no padding is involved.
        EXPECT_EQ(random.size(), 16u);
        auto bytes = base64url_decode(random);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), 12u);
        randoms.insert(random);
    }
    // The set drops duplicates, so 20 entries mean that no random part came twice, even for nonces
    // made within the same millisecond.
    EXPECT_EQ(randoms.size(), 20u);
}

TEST(Proof, DelegatedDeviceAndPersonSignIn) {
    SignIn s;
    const auto proof = person::prove(s.device, s.audience, s.nonce);
    // A 64-byte signature is 512 bits, which takes 86 unpadded base64url characters.
    EXPECT_EQ(proof.size(), 86u);
    auto v = person::verify_proof(s.device_did, s.audience, s.nonce, proof, s.delegation, T + 10);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, (Verified{s.user.address(), s.device.address(), false}));

    // The same proof serves for a different DID because the signed message holds just the audience
    // and the nonce. With the #1 form the DID doesn't spell out the device, and the result takes
    // its address from the delegation.
    auto index = person::verify_proof(s.person_did + "#1", s.audience, s.nonce, proof, s.delegation, T);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->device, s.device.address());

    // A person signing with their own key needs no delegation, and the result then names no
    // device.
    const auto user_proof = person::prove(s.user, s.audience, s.nonce);
    auto p = person::verify_proof(s.person_did, s.audience, s.nonce, user_proof, std::nullopt, T);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (Verified{s.user.address(), std::nullopt, false}));
}

TEST(Proof, Refusals) {
    SignIn s;
    const auto proof = person::prove(s.device, s.audience, s.nonce);
    const auto other_door = person::door_audience(s.space, "otherdoor");
    auto mangled = proof;
    // Picks a character that differs from the present one whatever it was, so the proof is certain
    // to change.
    mangled[10] = mangled[10] == 'A' ? 'B' : 'A';
    // Signing such a delegation succeeds; the bad device address comes to light when the verifier
    // follows #1 to it, and counts as BadDid rather than Unvouched.
    auto bad_steward = *person::delegate_device(s.user, "not-an-address", T);
    const std::string bad_steward_did = s.person_did + "#1";
    const auto bad = ProofError{ProofError::BadSignature};
    const auto unvouched = ProofError{ProofError::Unvouched};
    const auto bad_did = ProofError{ProofError::BadDid};
    struct Case {
        const char* what;
        std::string did;
        std::string audience;
        std::string nonce;
        std::string proof;
        std::optional<SignedDelegation> delegation;
        std::uint64_t now;
        ProofError want;
    };
    // Most rows change one part of the sign-in that the test above accepts. The device key offered
    // for the bare person DID is a bad signature, since the person's key is what gets checked
    // there. The stranger's proof is correctly signed for its own DID, so it fails at the
    // delegation instead and gives Unvouched.
    const Case cases[] = {
        {"other door", s.device_did, other_door, s.nonce, proof, s.delegation, T, bad},
        {"bare space address", s.device_did, s.space, s.nonce, proof, s.delegation, T, bad},
        {"other nonce", s.device_did, s.audience, s.nonce + "x", proof, s.delegation, T, bad},
        {"padded proof", s.device_did, s.audience, s.nonce, proof + "=", s.delegation, T, bad},
        {"changed proof", s.device_did, s.audience, s.nonce, mangled, s.delegation, T, bad},
        {"empty proof", s.device_did, s.audience, s.nonce, "", s.delegation, T, bad},
        {"device key as person", s.person_did, s.audience, s.nonce, proof, s.delegation, T, bad},
        {"stranger's device", person::device_did(s.user.address(), s.stranger.address()), s.audience, s.nonce,
         person::prove(s.stranger, s.audience, s.nonce), s.delegation, T, unvouched},
        {"no delegation", s.device_did, s.audience, s.nonce, proof, std::nullopt, T, unvouched},
        {"expired", s.device_did, s.audience, s.nonce, proof, s.delegation, T + k_delegation_lifetime + 1, unvouched},
        {"not a did", "did:web:x", s.audience, s.nonce, proof, s.delegation, T, bad_did},
        {"steward not an address", bad_steward_did, s.audience, s.nonce, proof, bad_steward, T, bad_did},
    };
    for (const auto& c : cases) {
        auto r = person::verify_proof(c.did, c.audience, c.nonce, c.proof, c.delegation, c.now);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
    EXPECT_EQ(bad.message(), "signature does not verify");
}

// A sign-in line carries the delegation as base64url text: changing any one
// character of it, or of the proof, never lets the sign-in through.
TEST(Proof, AnyChangedCharacterOfTheCarriedDelegationOrProofIsRefused) {
    SignIn s;
    const auto proof = person::prove(s.device, s.audience, s.nonce);
    const std::string carried = s.delegation.to_base64url();
    // Text that doesn't decode counts as refused, just like a proof that fails, so a changed
    // character may be caught at either stage.
    auto accepts = [&](const std::string& delegation_text, const std::string& proof_text) {
        auto delegation = SignedDelegation::from_base64url(delegation_text);
        if (!delegation) return false;
        return person::verify_proof(s.device_did, s.audience, s.nonce, proof_text, *delegation, T).has_value();
    };
    // The unchanged pair has to pass first; otherwise the loops below would succeed even if
    // everything were refused.
    ASSERT_TRUE(accepts(carried, proof));
    auto flip = [](std::string text, std::size_t at) {
        text[at] = text[at] == 'A' ? 'B' : 'A';
        return text;
    };
    for (std::size_t at = 0; at < carried.size(); ++at) {
        const std::string changed = flip(carried, at);
        // Changing leftover bits of the last character is refused by the decoder.
        EXPECT_FALSE(accepts(changed, proof)) << at;
    }
    // The last of the 86 characters carries 2 bits of signature and 4 unused ones. Turning an A
    // into a B there leaves the signature bytes as they were, and it still has to be refused.
    for (std::size_t at = 0; at < proof.size(); ++at) EXPECT_FALSE(accepts(carried, flip(proof, at))) << at;
}

TEST(Proof, LapsedDelegationIsRecognisedOnlyAfterItLapsed) {
    SignIn s;
    const auto proof = person::prove(s.device, s.audience, s.nonce);
    const std::uint64_t expires = s.delegation.delegation.expires;
    // One second past expiry is the earliest whole second at which the delegation counts as
    // lapsed; the row for a bound at expiry below pins the other side of that edge.
    const std::uint64_t now = expires + 1;

    auto live = person::verify_proof(s.device_did, s.audience, s.nonce, proof, s.delegation, now);
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().message(), "no delegation vouches for this device");

    // The arguments are the same as for verify_proof above, and the answer is the opposite: this
    // call accepts a delegation because it has run out.
    auto lapsed = person::verify_lapsed_proof(s.device_did, s.audience, s.nonce, proof, s.delegation, now);
    ASSERT_TRUE(lapsed);
    EXPECT_EQ(lapsed->device, s.device.address());

    struct Case {
        const char* what;
        std::uint64_t bound;
        std::string proof;
        std::string did;
        ProofError::Kind want;
    };
    // Lapsing excuses the expiry and nothing else. The proof must still match the audience and
    // nonce, and the delegation must still name the device in the DID.
    const Case cases[] = {
        {"bound at expiry", expires, proof, s.device_did, ProofError::Unvouched},
        {"still valid", T, proof, s.device_did, ProofError::Unvouched},
        {"lapsed but wrong proof", now, person::prove(s.device, "other", s.nonce), s.device_did,
         ProofError::BadSignature},
        {"lapsed, other device", now, person::prove(s.stranger, s.audience, s.nonce),
         person::device_did(s.user.address(), s.stranger.address()), ProofError::Unvouched},
    };
    for (const auto& c : cases) {
        auto r = person::verify_lapsed_proof(c.did, s.audience, s.nonce, c.proof, s.delegation, c.bound);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.want) << c.what;
    }

    // A delegation that claims to expire before it was issued is never genuine.
    Delegation backwards{s.user.address(), s.device.address(), "device", T, T - 10};
    // The person's real key signs it, and T + 100 lies well past the claimed expiry of T - 10.
    // Signature and lapse are therefore both in order, and the reversed times are what gets it
    // refused.
    auto signed_backwards = backwards.sign(s.user);
    ASSERT_TRUE(signed_backwards);
    auto r = person::verify_lapsed_proof(s.device_did, s.audience, s.nonce, proof, *signed_backwards, T + 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProofError::Unvouched);
}

TEST(TwoPartSignature, ContextThenBody) {
    const auto key = key_from(21);
    const auto sig = delegation::prove(key, as_bytes("ctx/"), as_bytes("body"));
    EXPECT_EQ(sig, base64url_encode(key.sign(as_bytes("ctx/body"))));
    EXPECT_TRUE(delegation::check_proof(key.public_key(), as_bytes("ctx/"), as_bytes("body"), sig));
    // No separator: only the concatenation is signed.
    EXPECT_TRUE(delegation::check_proof(key.public_key(), as_bytes("ctx"), as_bytes("/body"), sig));

    struct Case {
        const char* what;
        std::string sig;
        std::string body;
        bool ok;
    };
    // Every row should fail by returning false, including input that can't be decoded. The short
    // one is half of the 86 characters, too few for a 64-byte signature.
    const Case cases[] = {
        {"other body", sig, "bodY", false},
        {"padded", sig + "=", "body", false},
        {"not base64url", "!!!", "body", false},
        {"short", sig.substr(0, 43), "body", false},
        {"empty", "", "body", false},
        {"other key", delegation::prove(key_from(22), as_bytes("ctx/"), as_bytes("body")), "body", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(delegation::check_proof(key.public_key(), as_bytes("ctx/"), as_bytes(c.body), c.sig), c.ok) << c.what;
    // A good signature written in the standard alphabet is refused.
    for (int i = 0;; ++i) {
        const std::string body = "body" + std::to_string(i);
        auto good = delegation::prove(key, as_bytes("ctx/"), as_bytes(body));
        // Some signatures happen to contain neither character and look the same in both alphabets,
        // which would prove nothing. The body is numbered until a signature turns up that does
        // differ.
        if (good.find_first_of("-_") == std::string::npos) continue;
        for (auto& c : good) c = c == '-' ? '+' : c == '_' ? '/' : c;
        EXPECT_FALSE(delegation::check_proof(key.public_key(), as_bytes("ctx/"), as_bytes(body), good));
        break;
    }
}

}  // namespace
}  // namespace tarnwick::hail
