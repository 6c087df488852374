/*
 * Checks the card type from its byte form up to signing, JSON reading and refusals. The path is
 * one-way: a Card turns into compact JSON bytes, sign() first applies the same rules as check()
 * and then signs those bytes, and the resulting SignedCard can be written out, read back and
 * verified. Reading looks at shape and integer ranges, and a card that reads well may still fail
 * verify(). The tests share a fixture built from fixed keys, so exact signatures can be compared.
 * The last tests cover the unset face and the photo hash.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "substrate/card.hpp"
#include "util/json.hpp"
#include "substrate/delegation.hpp"
#include "substrate/proof.hpp"
#include "util/encoding.hpp"
#include "test_keys.hpp"

namespace tarnwick::hail::card_test {
namespace {

// A valid card and two fixed keys. The card's DID is built from ana's address, so ana must be
// declared before card: members are initialised in declaration order. Only ana can sign the card;
// bo stands for a stranger's key.
struct Cards {
    SigningKey ana = key_from(51);
    SigningKey bo = key_from(52);
    // Seed and style sit at 65535 and 255, the largest values the JSON reader takes, and name and
    // face text hold non-ASCII letters, so the round trip covers both edges.
    Card card{"did:dht:" + ana.address(), "Ana Öst", Face{"AÖ", 200, 65535, 255},
              person::photo_hash(as_bytes("jpeg bytes")), 1'700'000'000};
};

TEST(Card, BytesAreTheCompactJsonOfTheFiveFields) {
    // The name mixes characters that need escaping with ones that don't. Quote, backslash, newline
    // and 0x1f come out escaped, while the slash, 0x7f and the two UTF-8 bytes pass through as
    // they are. Since these bytes are what gets signed, a different escaping choice would break
    // existing signatures.
    const Card c{"did", "n\"\\\n\x1f/\x7f\xc3\xa9", Face{"", 1, 2, 3}, "", 42};
    EXPECT_EQ(c.bytes(), "{\"did\":\"did\",\"name\":\"n\\\"\\\\\\n\\u001f/\x7f\xc3\xa9\",\"face\":{\"text\":\"\",\"hue\":1,"
                         "\"seed\":2,\"style\":3},\"photo\":\"\",\"at\":42}");
}

TEST(Card, SignAndVerifyRoundTripThroughJson) {
    Cards t;
    auto signed_card = t.card.sign(t.ana);
    ASSERT_TRUE(signed_card) << signed_card.error().message();
    EXPECT_TRUE(signed_card->verify());
    // Comparing with a second prove() call pins the context string and the signed bytes, and works
    // only because the same key and input give the same signature.
    EXPECT_EQ(signed_card->sig, delegation::prove(t.ana, as_bytes("hail/card/v1"), as_bytes(t.card.bytes())));

    const std::string text = signed_card->to_json_text();
    EXPECT_EQ(text, R"({"did":")" + t.card.did + R"(","name":"Ana Öst","face":{"text":"AÖ","hue":200,"seed":65535,)"
                        R"("style":255},"photo":")" + t.card.photo + R"(","at":1700000000,"sig":")" +
                        signed_card->sig + R"("})");
    auto back = SignedCard::from_json_text(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, *signed_card);
    EXPECT_TRUE(back->verify());

    // Through an in-memory value (members sorted by name) it still verifies.
    const json sorted = signed_card->to_json();
    // The signature covers the fields in declared order, so verify() has to rebuild those bytes
    // from the fields rather than reuse the text or member order the card arrived in.
    auto from_value = SignedCard::from_json(sorted);
    ASSERT_TRUE(from_value);
    EXPECT_TRUE(from_value->verify());
}

TEST(Card, CapsAndIdentity) {
    Cards t;
    std::string four_byte_name;
    // 64 characters of four bytes each make 256 bytes, and the name is still accepted, whereas 65
    // ASCII bytes are refused. The name cap therefore counts characters, not bytes.
    for (int i = 0; i < 64; ++i) four_byte_name += "\xF0\x9F\x98\x80";
    const std::string person = t.card.did;
    const std::string device = person::device_did(t.ana.address(), t.bo.address());
    struct Case {
        const char* what;
        std::function<void(Card&)> change;
        // nullopt means the card must pass; otherwise this is the full message expected from both
        // check() and sign().
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"64 four-byte characters", [&](Card& c) { c.name = four_byte_name; }, std::nullopt},
        {"64 ASCII", [](Card& c) { c.name = std::string(64, 'n'); }, std::nullopt},
        {"65 ASCII", [](Card& c) { c.name = std::string(65, 'n'); }, "the card's name is past its cap"},
        {"face text 32 bytes", [](Card& c) { c.face.text = std::string(32, 'x'); }, std::nullopt},
        {"face text 33 bytes", [](Card& c) { c.face.text = std::string(33, 'x'); }, "the card's face is past its cap"},
        {"hue 359", [](Card& c) { c.face.hue = 359; }, std::nullopt},
        {"hue 360", [](Card& c) { c.face.hue = 360; }, "the card's face is past its cap"},
        {"photo empty", [](Card& c) { c.photo.clear(); }, std::nullopt},
        {"photo 43 of anything", [](Card& c) { c.photo = std::string(43, '='); }, std::nullopt},
        {"photo 42", [](Card& c) { c.photo.resize(42); }, "the card's photo is past its cap"},
        {"photo 44", [](Card& c) { c.photo += "A"; }, "the card's photo is past its cap"},
        {"device identity", [&](Card& c) { c.did = device; }, "a card names a person: a bare did:dht whose key signed it"},
        {"index identity", [&](Card& c) { c.did = person + "#1"; },
         "a card names a person: a bare did:dht whose key signed it"},
        {"other method", [&](Card& c) { c.did = "did:key:" + t.ana.address(); },
         "a card names a person: a bare did:dht whose key signed it"},
        {"not a key", [](Card& c) { c.did = "did:dht:abc"; }, "a card names a person: a bare did:dht whose key signed it"},
        {"cap reported before identity", [](Card& c) {
             // Two faults at once: 65 characters in the name and a DID that is no DID. The name
             // message must win, which fixes the order of the checks.
             c.name = std::string(65, 'n');
             c.did = "x";
         },
         "the card's name is past its cap"},
        {"name before face before photo", [](Card& c) {
             // Hue 400 and a one-character photo are both refused on their own, so the face
             // message here shows that the face is judged before the photo.
             c.face.hue = 400;
             c.photo = std::string("x");
         },
         "the card's face is past its cap"},
    };
    for (const auto& c : cases) {
        Card card = t.card;
        c.change(card);
        // On success check() yields the public key named by the DID, here ana's. On failure sign()
        // must hand back the very same error, so the two can't drift apart.
        auto checked = card.check();
        auto signed_card = card.sign(t.ana);
        if (!c.error) {
            ASSERT_TRUE(checked) << c.what << ": " << checked.error().message();
            EXPECT_EQ(*checked, t.ana.public_key());
            ASSERT_TRUE(signed_card) << c.what;
            EXPECT_TRUE(signed_card->verify()) << c.what;
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().message(), *c.error) << c.what;
            ASSERT_FALSE(signed_card) << c.what;
            EXPECT_EQ(signed_card.error(), checked.error()) << c.what;
        }
    }
}

TEST(Card, OnlyTheNamedKeySigns) {
    Cards t;
    // The card itself is valid, but bo's key is not the one in its DID. That mismatch is reported
    // as BadDid, the same kind of error as a malformed DID.
    auto r = t.card.sign(t.bo);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CardError::BadDid);
}

TEST(Card, AnyChangeAfterSigningFailsVerification) {
    Cards t;
    const SignedCard good = *t.card.sign(t.ana);
    std::string standard_sig = good.sig;
    // Rewrites the signature from the URL alphabet to the standard one: "-" becomes "+" and "_"
    // becomes "/". A fixture whose signature held neither character would leave the text unchanged
    // and stop the test at ASSERT_NE.
    for (auto& c : standard_sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
    struct Case {
        const char* what;
        std::function<void(SignedCard&)> change;
    };
    // Each altered card stays within the caps, for example hue 201, seed 65534 and style 254, so
    // it is the signature that refuses it and not a cap.
    const Case cases[] = {
        {"name", [](SignedCard& c) { c.name[0] = 'a'; }},
        {"face text", [](SignedCard& c) { c.face.text = "AO"; }},
        {"hue", [](SignedCard& c) { c.face.hue += 1; }},
        {"seed", [](SignedCard& c) { c.face.seed -= 1; }},
        {"style", [](SignedCard& c) { c.face.style -= 1; }},
        {"photo", [](SignedCard& c) { c.photo[0] = c.photo[0] == 'A' ? 'B' : 'A'; }},
        {"at", [](SignedCard& c) { c.at += 1; }},
        {"sig padded", [](SignedCard& c) { c.sig += "="; }},
        {"sig other card", [&](SignedCard& c) {
             // A genuine signature by the same key, but over a card named "Bo". It shows that the
             // signature is tied to the content and not just to the signer.
             Card other = t.card;
             other.name = "Bo";
             c.sig = other.sign(t.ana)->sig;
         }},
    };
    for (const auto& c : cases) {
        SignedCard card = good;
        c.change(card);
        auto r = card.verify();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().message(), "signature does not verify") << c.what;
    }
    // The signature of this fixed card holds "-" or "_"; in the standard
    // alphabet it is refused though its bytes are right.
    ASSERT_NE(standard_sig, good.sig);
    SignedCard standard = good;
    standard.sig = standard_sig;
    EXPECT_FALSE(standard.verify());
}

TEST(Card, ReadingDefaultsExtrasAndRefusals) {
    Cards t;
    Card bare{t.card.did, "", Face{}, "", 9};
    const SignedCard signed_bare = *bare.sign(t.ana);
    // Leaves out name, face and photo, adds an unknown "note" and puts the members in another
    // order. The missing members read as empty defaults, which are exactly what bare was signed
    // with, so the result verifies.
    const std::string minimal = R"({"note":"hi","sig":")" + signed_bare.sig + R"(","at":9,"did":")" + bare.did + R"("})";
    auto read = SignedCard::from_json_text(minimal);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, signed_bare);
    EXPECT_TRUE(read->verify());

    // The same reader on a card signed with a name: defaults do not verify.
    const SignedCard named = *t.card.sign(t.ana);
    // Here the defaults replace values that were signed. Reading succeeds with an empty name, but
    // the rebuilt bytes differ from the signed ones and verify() refuses.
    auto without_name = SignedCard::from_json_text(R"({"did":")" + named.did + R"(","at":)" + std::to_string(named.at) +
                                                   R"(,"sig":")" + named.sig + R"("})");
    ASSERT_TRUE(without_name);
    EXPECT_FALSE(without_name->verify());

    const std::string sig = R"("sig":"x")";
    struct Case {
        std::string text;
        const char* error;
    };
    // Each text breaks one rule of the reader: a missing, repeated or mistyped field, or a number
    // out of range. 1.0 is refused for an integer field even though its value is whole. An array
    // is refused too, unlike for a signed delegation, which can be read from one.
    const Case cases[] = {
        {R"({"did":"d",)" + sig + "}", "`at`"},
        {R"({"did":"d","at":1})", "`sig`"},
        {R"({"at":1,)" + sig + "}", "`did`"},
        {R"({"did":"d","at":-1,)" + sig + "}", "`at`"},
        {R"({"did":"d","at":1.5,)" + sig + "}", "`at`"},
        {R"({"did":"d","at":"1",)" + sig + "}", "`at`"},
        {R"({"did":"d","at":1,"name":"a","name":"b",)" + sig + "}", "duplicate field `name`"},
        {R"({"did":"d","at":1,"face":{"hue":65536},)" + sig + "}", "`hue`"},
        {R"({"did":"d","at":1,"face":{"seed":-1},)" + sig + "}", "`seed`"},
        {R"({"did":"d","at":1,"face":{"style":256},)" + sig + "}", "`style`"},
        {R"({"did":"d","at":1,"face":{"style":1.0},)" + sig + "}", "`style`"},
        {R"({"did":"d","at":1,"face":{"text":7},)" + sig + "}", "`text`"},
        {R"({"did":"d","at":1,"face":{"text":"a","text":"b"},)" + sig + "}", "duplicate field `text`"},
        {R"({"did":"d","at":1,"face":"AB",)" + sig + "}", "struct Face"},
        {R"(["d","n"])", "struct SignedCard"},
    };
    for (const auto& c : cases) {
        auto r = SignedCard::from_json_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
    }

    auto face = Face::from_json(json::parse(R"({"seed":65535,"style":255,"extra":true})"));
    ASSERT_TRUE(face);
    EXPECT_EQ(*face, (Face{"", 0, 65535, 255}));
}

TEST(Face, Unset) {
    // A face is unset only when all four fields are empty or zero; each line below sets a single
    // field to show that it alone is enough.
    EXPECT_TRUE(Face{}.is_unset());
    EXPECT_FALSE((Face{"", 0, 1, 0}).is_unset());
    EXPECT_FALSE((Face{"", 1, 0, 0}).is_unset());
    EXPECT_FALSE((Face{"", 0, 0, 1}).is_unset());
    EXPECT_FALSE((Face{"A", 0, 0, 0}).is_unset());
}

TEST(Card, PhotoHash) {
    EXPECT_EQ(person::photo_hash({}), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    for (const char* photo : {"a", "\xff\xd8\xff", "longer photo bytes"}) {
        const auto h = person::photo_hash(as_bytes(photo));
        // 43 is also the length check() demands of a photo that isn't empty, so a hash can go
        // straight into a card.
        EXPECT_EQ(h.size(), 43u);
        EXPECT_EQ(h.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace tarnwick::hail::card_test
