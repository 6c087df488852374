// The pure half of the own rows: hashed row keys, sealed values read
// strictly, act rows in both stored forms, secret slots and rows, and the
// synced settings.

#include "model/own_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "earlier_acts.hpp"
#include "model/own_rows_in.hpp"
#include "substrate/seal.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"

namespace tarnwick::me::own_rows_test {
namespace {

// Takes the first 32 bytes of the text and fills a shorter one up with zeros. Texts that agree in
// their first 32 bytes give the same key, so keys meant to differ must differ within that length.
hail::CapabilityKey key_of(std::string_view text) {
    std::array<std::uint8_t, 32> bytes{};
    std::copy_n(text.begin(), std::min<std::size_t>(32, text.size()), bytes.begin());
    return hail::CapabilityKey(std::span<const std::uint8_t, 32>(bytes));
}

TEST(SealedRow, HashesTheIdUnderTheKeyInto26Characters) {
    // BLAKE3's published keyed vector of the empty input.
    const auto key = key_of("whats the Elvish word for friend");
    // Only the first 16 of the digest's 32 bytes go into the row key. At 5 bits a character, 128
    // bits need 26 characters. The prefix is put in front and is not hashed, which is why the
    // vector for the empty input fits here.
    const auto digest = hex_decode("92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26");
    ASSERT_TRUE(digest);
    EXPECT_EQ(sealed_row("me/contact/", key, ""),
              "me/contact/" + hail::z32::encode(ByteView(digest->data(), 16)));

    const std::string row = sealed_row("me/left/", key, "did:dht:someone");
    ASSERT_EQ(row.size(), std::string("me/left/").size() + 26);
    EXPECT_TRUE(row.starts_with("me/left/"));
    // The prefix me/left/ is 8 characters long, so substr(8) is the hash alone, and each of its
    // characters must come from the z32 alphabet.
    EXPECT_EQ(row.substr(8).find_first_not_of("ybndrfg8ejkmcpqxot1uwisza345h769"), std::string::npos);
    // The same key and id must give the same row each time, or a later write would land beside the
    // earlier row instead of on it. Changing either the key or the id moves the row.
    EXPECT_EQ(sealed_row("me/left/", key, "did:dht:someone"), row);
    EXPECT_NE(sealed_row("me/left/", key_of("another home's key"), "did:dht:someone"), row);
    EXPECT_NE(sealed_row("me/left/", key, "did:dht:someone else"), row);
}

TEST(SealedValue, OpensOnlyUnderItsKeyAndRowKey) {
    const auto key = key_of("the home's own-rows key");
    const std::string row = sealed_row("me/bookmark/", key, "b1");
    const auto first = seal_value(key, row, R"({"id":"b1"})");
    const auto second = seal_value(key, row, R"({"id":"b1"})");
    ASSERT_TRUE(first && second);
    // The row key is stable but the sealed value is not, so comparing two sealed values does not
    // tell whether their contents are equal; they have to be opened.
    EXPECT_NE(*first, *second) << "a fresh nonce each time";
    EXPECT_EQ(first->find('='), std::string::npos);
    // Sealing adds 28 bytes, a 12-byte nonce and a 16-byte tag, so the 11 bytes of this JSON
    // become 39.
    EXPECT_EQ(base64url_decode(*first)->size(), std::string(R"({"id":"b1"})").size() + 28);
    for (const auto& value : {*first, *second}) {
        const auto opened = open_value(key, row, value);
        ASSERT_TRUE(opened);
        EXPECT_EQ(to_compact(*opened), R"({"id":"b1"})");
    }
}

// A sealed value that holds a '-' or '_', so that its standard-alphabet
// twin differs from it.
std::string sealed_with_url_characters(const hail::CapabilityKey& key, const std::string& row, std::string_view text) {
    // Each attempt has a fresh nonce and so new characters. About four in five values of this
    // length hold a '-' or '_', so the loop ends after a try or two as a rule.
    while (true) {
        std::string value = *seal_value(key, row, text);
        if (value.find_first_of("-_") != std::string::npos) return value;
    }
}

TEST(SealedValue, HostileValuesAreAbsent) {
    const auto key = key_of("the home's own-rows key");
    const std::string row = sealed_row("me/mail/", key, "m1");
    // 40 bytes sealed: 54 characters, the last holding 4 unused bits.
    const std::string good = sealed_with_url_characters(key, row, R"({"id":"m10"})");
    ASSERT_EQ(good.size(), 54u);
    ASSERT_TRUE(open_value(key, row, good));
    const Bytes raw = *base64url_decode(good);

    // Swaps the two URL characters for their standard twins. The bytes meant are the same; only
    // the spelling differs, and the reader must refuse it.
    std::string standard = good;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    // Brings the 54 characters to 56 with two '=' signs.
    std::string padded = good;
    while (padded.size() % 4 != 0) padded += '=';
    std::string loose_bits = good;
    // B stands for 000001 and C for 000010 in base64, so either one sets some of the 4 unused low
    // bits, which must be zero in a strictly read value.
    loose_bits.back() = loose_bits.back() == 'B' ? 'C' : 'B';
    // Seals under the right key and row without going through seal_value, so decryption succeeds
    // and only the plaintext can be the reason for the refusal.
    const auto sealed_text = [&](std::string_view plain) {
        return base64url_encode(*key.seal(as_bytes(plain), as_bytes(row)));
    };

    struct Case {
        const char* what;
        std::string value;
        std::string row;
        const hail::CapabilityKey* key;
    };
    const auto other_key = key_of("some other key");
    // The short value has 27 bytes, one fewer than nonce and tag need. Byte 14 lies behind the
    // 12-byte nonce, so flipping it damages the ciphertext and the tag no longer fits. In the
    // row-moved case the value and key are intact, but the row key it was sealed with has changed.
    const std::vector<Case> cases{
        {"padded with '='", padded, row, &key},
        {"standard alphabet", standard, row, &key},
        {"non-zero trailing bits", loose_bits, row, &key},
        {"shorter than nonce and tag", base64url_encode(ByteView(raw.data(), 27)), row, &key},
        {"nothing at all", "", row, &key},
        {"a flipped byte", [&] { Bytes b = raw; b[14] ^= 1; return base64url_encode(b); }(), row, &key},
        {"another key", good, row, &other_key},
        {"moved to another row key", good, sealed_row("me/mail/", key, "m2"), &key},
        {"plaintext not JSON", sealed_text("not json"), row, &key},
        {"plaintext of two values", sealed_text("1 2"), row, &key},
        {"plaintext empty", sealed_text(""), row, &key},
    };
    for (const Case& c : cases) EXPECT_FALSE(open_value(*c.key, c.row, c.value)) << c.what;
}

TEST(SealedAct, SealsAddressAndTimeInThatOrder) {
    const auto key = key_of("the home's own-rows key");
    const std::string address = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";
    const auto act = sealed_act(key, "me/paused/", address, 1700000000);
    ASSERT_TRUE(act);
    EXPECT_EQ(act->key, sealed_row("me/paused/", key, address));
    const auto opened = open_value(key, act->key, act->value);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_compact(*opened), R"({"address":")" + address + R"(","at":1700000000})");
    // Both rows end in the same hash, since the prefix is not part of the hashed input. The
    // refusal shows that the whole row key, prefix included, is bound to the value.
    EXPECT_FALSE(open_value(key, sealed_row("me/left/", key, address), act->value)) << "bound to its row key";
}

using testing::earlier_act;
using testing::earlier_sealed;

// Builds the expected compact text by hand, address first. The address is not escaped, so it must
// hold no quote or backslash.
std::string act_text(std::string_view address, std::uint64_t at) {
    return R"({"address":")" + std::string(address) + R"(","at":)" + std::to_string(at) + "}";
}

TEST(EarlierAct, OpensOnlyAtTheRowItsAddressHashesTo) {
    const auto key = key_of("the home's own-rows key");
    const std::string address = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1u";
    // Differs from address in its last character only, which is enough to give another row.
    const std::string other = "ybndrfg8ejkmcpqxot1uwisza345h769ybndrfg8ejkmcpqxot1y";
    // Made apart from this code: AES-256-GCM under the key, nonce 01..0c,
    // no associated data, the nonce before the ciphertext and tag.
    const std::string fixed =
        "AQIDBAUGBwgJCgsM9DyTfhh33tEGLUYXEzICzm655yuEebV5kZd_8SRCzHsHopa_O-EqlO5m6w7akeEBCiRXD3rSw1zSOXNsVqamHMwkctIRzjXH"
        "9eHTyPP6yLxN1JFC2g1eSRC_JMaUcbnfGnc";
    const std::string left = "me/left/htwxpn4gpudtdydzpx7izu5hfr";
    // Pins the hash to a literal. If the hashing changed, rows already stored under this key would
    // no longer be found, and values of the form without associated data would fail their address
    // check.
    ASSERT_EQ(sealed_row("me/left/", key, address), left) << "earlier builds hashed the address so";
    const std::string paused = sealed_row("me/paused/", key, address);
    const auto other_key = key_of("some other key");

    struct Case {
        const char* what;
        std::string row;
        std::string value;
        std::optional<std::string> want;
        const hail::CapabilityKey* key;
    };
    // The fixed value carries no associated data, so decryption alone cannot tell which row it
    // belongs to. open_act has to hash the address inside and compare the result with the whole
    // row key, which is why a row with one extra character is refused. Without a text address
    // there is nothing to hash, so those values are refused too. Byte 20 of the flipped case lies
    // in the ciphertext.
    const std::vector<Case> cases{
        {"the fixed left act", left, fixed, act_text(address, 1700000000), &key},
        {"a paused act of that form", paused, earlier_act(key, "me/paused/", address, 5).value, act_text(address, 5),
         &key},
        {"the current form", left, sealed_act(key, "me/left/", address, 7)->value, act_text(address, 7), &key},
        {"at another space's row", sealed_row("me/left/", key, other), fixed, std::nullopt, &key},
        {"at a longer row key", left + "y", fixed, std::nullopt, &key},
        {"under another key", left, fixed, std::nullopt, &other_key},
        {"a flipped byte", left, [&] { Bytes b = *base64url_decode(fixed); b[20] ^= 1; return base64url_encode(b); }(),
         std::nullopt, &key},
        {"no address", left, earlier_sealed(key, R"({"at":5})"), std::nullopt, &key},
        {"an address that is no text", left, earlier_sealed(key, R"({"address":7,"at":5})"), std::nullopt, &key},
        {"no object", left, earlier_sealed(key, "[\"" + address + "\"]"), std::nullopt, &key},
        {"not JSON", left, earlier_sealed(key, "not json"), std::nullopt, &key},
    };
    for (const Case& c : cases) {
        // Turning the result into optional text lets one comparison cover both outcomes: the exact
        // JSON, or none for a refusal.
        const auto opened = open_act(*c.key, c.row, c.value);
        EXPECT_EQ(opened ? std::optional(to_compact(*opened)) : std::nullopt, c.want) << c.what;
    }
    // The same value that open_act takes at this row is refused here, because open_value has no
    // allowance for a missing binding.
    EXPECT_FALSE(open_value(key, left, fixed)) << "every other sealed row stays bound to its row key";
}

TEST(EarlierAct, ActsOfBothFormsCountOncePerSpace) {
    const auto key = key_of("the home's own-rows key");
    const std::string a = "space-a", b = "space-b", c = "space-c";
    const Rows rows{
        {sealed_row("me/left/", key, a), earlier_act(key, "me/left/", a, 10).value},
        {sealed_row("me/left/", key, b), sealed_act(key, "me/left/", b, 20)->value},
        // A's earlier value moved to C's row names no act of C's.
        {sealed_row("me/left/", key, c), earlier_act(key, "me/left/", a, 30).value},
        {sealed_row("me/paused/", key, c), earlier_act(key, "me/paused/", c, 40).value},
    };
    // The prefix picks the rows, so the paused one is not counted here. The value with time 30
    // names A but stands at C's row; it is dropped, so C gets no entry and A stays at 10.
    EXPECT_EQ(read_acts(rows, "me/left/", key), (std::map<std::string, std::uint64_t>{{a, 10}, {b, 20}}));
    EXPECT_EQ(read_acts(rows, "me/paused/", key), (std::map<std::string, std::uint64_t>{{c, 40}}));
}

TEST(AddressIn, TakesOnlyATextAddressOfAnObject) {
    // An empty address is still a text and is returned as such, which callers must tell apart from
    // none. Broken JSON and an empty input also give none, not an error.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"({"address":"abc","at":1})", "abc"},
        {R"({"address":""})", ""},
        {R"({"address":7})", std::nullopt},
        {R"({"at":1})", std::nullopt},
        {R"(["address"])", std::nullopt},
        {R"("address")", std::nullopt},
        {"{", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(address_in(bytes), want) << bytes;
}

TEST(SecretSlot, NamesThatTravelBetweenDevices) {
    // A name travels when it begins with one of the listed words and a slash. The rest may be
    // empty, as in cap/, but the slash may not be missing, as in cap. Letter case counts, and a
    // match further inside the name, as in xspace_key/3, does not.
    const std::vector<std::pair<std::string_view, bool>> cases{
        {"space_key/3", true},   {"seat_key/x", true},  {"cap/", true},          {"cap/abc", true},
        {"record_cap/a", true},  {"record_key/a", true}, {"me_cap/home", true},  {"space_key", false},
        {"cap", false},          {"Cap/x", false},       {"home", false},        {"keys", false},
        {"book", false},         {"", false},            {"xspace_key/3", false},
    };
    for (const auto& [name, travels] : cases) EXPECT_EQ(secret_slot(name), travels) << name;
}

TEST(OpenSecret, OpensWhatWasSealedToTheIdentityForThatRow) {
    const hail::SigningKey identity = hail::SigningKey::generate();
    const std::string row = "me/secret/space_key/4";
    const Bytes secret(32, 7);
    // Sealing needs only the identity's address; opening needs its signing key. The row goes in as
    // bound data, so the same text has to be given again to open the value.
    const auto sealed = hail::delegation::seal_to(identity.address(), secret, as_bytes(row));
    ASSERT_TRUE(sealed);
    const std::string value = base64url_encode(*sealed);
    const auto opened = open_secret(identity, row, value);
    ASSERT_TRUE(opened);
    // The form of std::equal with both ends compares the lengths as well, so a secret cut short
    // would fail.
    EXPECT_TRUE(std::equal(opened->view().begin(), opened->view().end(), secret.begin(), secret.end()));
    EXPECT_FALSE(open_secret(identity, "me/secret/space_key/5", value)) << "another row";
    EXPECT_FALSE(open_secret(hail::SigningKey::generate(), row, value)) << "another identity";
    EXPECT_FALSE(open_secret(identity, row, value + "=")) << "padded";
    // Twenty base64 characters decode to 15 bytes, far fewer than the 32-byte secret alone.
    EXPECT_FALSE(open_secret(identity, row, value.substr(0, 20))) << "short";
}

// The keeper as compact text, so that a case shows every field it moved.
std::string text_of(const keeper::Keeper& k) { return to_compact(k.serialize()); }

TEST(TakeSetting, EachNameItsRuleAsText) {
    using K = keeper::Keeper;
    const auto settings = [](bool on, std::uint32_t days, std::uint32_t cap) {
        return backup::Settings{on, days, cap};
    };
    // A case gives the state before, one incoming setting and the state expected after. Where the
    // setting is refused or brings nothing new, after is none and changed is false.
    struct Case {
        const char* what;
        std::function<void(K&)> before;
        std::string name;
        std::string value;  // JSON
        bool changed;
        std::function<void(K&)> after;  // applied to a copy of before
    };
    const auto none = [](K&) {};
    // Null clears a setting, and that counts as a change only if it was set; an empty mailbox list
    // counts as set. The backup record is different: it moves only to a later at, so 5 gives way
    // to 6 but not to 5 or 4, and null leaves it alone. For backups the incoming cap_pct is never
    // taken: a device holding 10 keeps 10 when 50 arrives, and one without settings starts at 6.
    const std::vector<Case> cases{
        {"mode set", none, "mode", R"("night")", true, [](K& k) { k.mode = "night"; }},
        {"mode same", [](K& k) { k.mode = "day"; }, "mode", R"("day")", false, none},
        {"mode cleared", [](K& k) { k.mode = "day"; }, "mode", "null", true, [](K& k) { k.mode.reset(); }},
        {"mode of a number", none, "mode", "3", false, none},
        {"presence set", none, "presence", "true", true, [](K& k) { k.presence = true; }},
        {"presence of a number", none, "presence", "1", false, none},
        {"presence cleared when unset", none, "presence", "null", false, none},
        {"chat_sound changed", [](K& k) { k.chat_sound = true; }, "chat_sound", "false", true,
         [](K& k) { k.chat_sound = false; }},
        {"public_profile set", none, "public_profile", "false", true, [](K& k) { k.public_profile = false; }},
        {"mailboxes set", none, "mailboxes", R"(["a","b"])", true,
         [](K& k) { k.mailboxes = std::vector<std::string>{"a", "b"}; }},
        {"mailboxes with a number", none, "mailboxes", R"(["a",1])", false, none},
        {"mailboxes cleared", [](K& k) { k.mailboxes = std::vector<std::string>{}; }, "mailboxes", "null", true,
         [](K& k) { k.mailboxes.reset(); }},
        {"ai_work set", none, "ai_work", R"({"on":true,"space":"s"})", true,
         [](K& k) { k.ai_work = keeper::AiWork{true, "s"}; }},
        {"ai_work unreadable", none, "ai_work", R"({"space":"s"})", false, none},
        {"ai_work cleared", [](K& k) { k.ai_work = keeper::AiWork{false, {}}; }, "ai_work", "null", true,
         [](K& k) { k.ai_work.reset(); }},
        {"backup first", none, "backup", R"({"at":5,"spaces":["x"]})", true,
         [](K& k) { k.backup = keeper::Backup{5, {"x"}}; }},
        {"backup newer", [](K& k) { k.backup = keeper::Backup{5, {}}; }, "backup", R"({"at":6})", true,
         [](K& k) { k.backup = keeper::Backup{6, {}}; }},
        {"backup same at", [](K& k) { k.backup = keeper::Backup{5, {}}; }, "backup", R"({"at":5,"spaces":["y"]})",
         false, none},
        {"backup older", [](K& k) { k.backup = keeper::Backup{5, {}}; }, "backup", R"({"at":4})", false, none},
        {"backup null", [](K& k) { k.backup = keeper::Backup{5, {}}; }, "backup", "null", false, none},
        {"backup unreadable", none, "backup", R"({"spaces":[]})", false, none},
        {"backups turned off keeps this device's share",
         [&](K& k) { k.backups = settings(true, 30, 10); }, "backups", R"({"on":false,"days":30,"cap_pct":50})", true,
         [&](K& k) { k.backups = settings(false, 30, 10); }},
        {"backups with only another share", [&](K& k) { k.backups = settings(true, 30, 10); }, "backups",
         R"({"on":true,"days":30,"cap_pct":50})", false, none},
        {"backups first take six percent", none, "backups", R"({"on":true,"days":9,"cap_pct":50})", true,
         [&](K& k) { k.backups = settings(true, 9, 6); }},
        {"backups without a share", none, "backups", R"({"on":false,"days":3})", true,
         [&](K& k) { k.backups = settings(false, 3, 6); }},
        {"backups cleared", [&](K& k) { k.backups = settings(true, 30, 10); }, "backups", "null", true,
         [](K& k) { k.backups.reset(); }},
        {"backups of a list", none, "backups", "[]", false, none},
        {"a name outside the table", none, "storage_pct", "5", false, none},
        {"letter case counts", none, "Mode", R"("night")", false, none},
    };
    for (const Case& c : cases) {
        K k;
        c.before(k);
        // Copied before take_setting runs, so want starts from the same state and differs only by
        // what after does to it.
        K want = k;
        c.after(want);
        EXPECT_EQ(take_setting(k, c.name, json::parse(c.value)), c.changed) << c.what;
        // Checked besides the return value: a refused setting, such as a mailbox list with a
        // number in it, must not leave part of itself behind.
        EXPECT_EQ(text_of(k), text_of(want)) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::me::own_rows_test
