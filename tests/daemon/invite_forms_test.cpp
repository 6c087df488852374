// The pure forms of invitations: the record's bytes both ways, links and
// codes, the hash, marks and the reading of a space link.

#include <gtest/gtest.h>

#include "daemon/invites/invites.hpp"
#include "model/pairing_links.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::invite_forms_test {
namespace {

// Checks the text forms of invitations by tables of inputs and expected results, with no daemon or
// relay. An invitation link ends in a code, the code's hash gives the invitation's id, and that id
// names its row. The record's JSON and the timed marks are tested as text both ways, and space
// links are split into an address and one or two keys. Addresses and keys are generated afresh on
// each run, so expected texts are built from them.
TEST(InviteRecord, WritesInFieldOrderAndLeavesOutEmptyTexts) {
    // Of the empty texts it is "to" and "for" that are left out; the first row still writes
    // "space" as an empty string.
    const struct {
        Invite invite;
        std::string text;
    } cases[] = {
        {Invite{true, "", "", "", roles::Role::viewer, 0, 604800},
         R"({"home":true,"space":"","role":"viewer","minted":0,"expires":604800})"},
        {Invite{false, "sp", "did:dht:bo", "", roles::Role::admin, 5, 9},
         R"({"home":false,"space":"sp","to":"did:dht:bo","role":"admin","minted":5,"expires":9})"},
        {Invite{true, "sp", "", "x", roles::Role::collaborator, 1, 2},
         R"({"home":true,"space":"sp","for":"x","role":"collaborator","minted":1,"expires":2})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.invite.to_text(), c.text);
        // The same text is read back, so a change of the written form that the reader does not
        // follow fails here.
        EXPECT_EQ(read_invite_text(c.text), c.invite) << c.text;
    }
}

TEST(InviteRecord, ReadsWhatItMustAndRefusesTheRest) {
    // What a record with nothing but role and expires reads as: home is false, minted is 0 and the
    // texts are empty.
    const Invite least{false, "", "", "", roles::Role::viewer, 0, 7};
    // Key order is free and unknown keys are skipped, but a known key with a wrong type refuses
    // the whole record, even one that could have been left out, such as "minted" as null. The last
    // text lacks its closing brace.
    const struct {
        std::string text;
        std::optional<Invite> read;
    } cases[] = {
        {R"({"role":"viewer","expires":7})", least},
        {R"({"role":"viewer","expires":7,"extra":[1,2],"home":false})", least},
        {R"({"expires":7,"role":"admin","minted":3,"to":"t","for":"f","space":"s","home":true})",
         Invite{true, "s", "t", "f", roles::Role::admin, 3, 7}},
        {R"({"expires":7})", std::nullopt},
        {R"({"role":"viewer"})", std::nullopt},
        {R"({"role":"boss","expires":7})", std::nullopt},
        {R"({"role":"viewer","expires":-1})", std::nullopt},
        {R"({"role":"viewer","expires":7.5})", std::nullopt},
        {R"({"role":"viewer","expires":"7"})", std::nullopt},
        {R"({"role":"viewer","expires":7,"home":"yes"})", std::nullopt},
        {R"({"role":"viewer","expires":7,"space":3})", std::nullopt},
        {R"({"role":"viewer","expires":7,"minted":null})", std::nullopt},
        {R"([{"role":"viewer","expires":7}])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"role":"viewer","expires":7)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_invite_text(c.text), c.read) << c.text;
}

TEST(InviteLinks, TheCodeIsAfterTheLastPlusOfThePlainLink) {
    const std::string address = hail::SigningKey::generate().address();
    const std::string code = "00112233445566778899aabb";
    const std::string plain = "#" + address + ":cap+" + code;
    // In "cap+first+code" the last plus counts, so "first" is not part of the code. A plus with
    // nothing after it gives no code, just like a link without a plus, and a link wrapped by
    // stage_link gives the same code as the plain one.
    const struct {
        std::string link;
        std::optional<std::string> code;
    } cases[] = {
        {plain, code},
        {"#" + address + ":cap+first+" + code, code},
        {"+abc", "abc"},
        {"#" + address + ":cap+", std::nullopt},
        {"#" + address + ":cap", std::nullopt},
        {"", std::nullopt},
        {pairing::stage_link("https://go.example.org/", plain), code},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invite_code(c.link), c.code) << c.link;
        // The id exists exactly when a code does, and is the hash of that code.
        EXPECT_EQ(invite_id(c.link), c.code ? std::optional(invite_hash(*c.code)) : std::nullopt) << c.link;
    }
    EXPECT_EQ(invitation_link(address, "cap", code), plain);
}

TEST(InviteLinks, TheHashIsOfTheCodesText) {
    // BLAKE3 of the three characters "abc".
    EXPECT_EQ(invite_hash("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    const std::string code = "00112233445566778899aabb";
    EXPECT_EQ(invite_hash(code).size(), 64u);
    // The text is hashed and not the bytes its hex digits spell, so the same digits in capitals
    // are another code.
    EXPECT_NE(invite_hash(code), invite_hash("00112233445566778899AABB"));
    EXPECT_EQ(invite_row_key(invite_hash(code)), "me/invite/" + invite_hash(code));
    // mark_row_key takes the code and hashes it itself, while invite_row_key takes the finished
    // hash. Giving the hash to mark_row_key would hash twice and name a different row.
    EXPECT_EQ(mark_row_key(k_spent_prefix, code), "me/spent/" + invite_hash(code));
}

TEST(InviteMarks, CountUntilTheirTimeAndOnlyInTheirForm) {
    EXPECT_EQ(to_compact(mark_value(604800, true)), "[604800,true]");
    // The object's keys come out sorted, "a" before "b", whatever order they were given in.
    EXPECT_EQ(to_compact(mark_value(9, json{{"b", 1}, {"a", 2}})), R"([9,{"a":2,"b":1}])");
    // A mark until 10 counts at 9 and no longer at 10, so the end is exclusive. "[10]" counts with
    // a null value, which is not the same as nullopt, and a third element is ignored. The time
    // must be a whole number that is not negative.
    const struct {
        std::string mark;
        std::uint64_t now;
        std::optional<json> value;
    } cases[] = {
        {"[10,true]", 9, json(true)},
        {"[10,true]", 10, std::nullopt},
        {"[10,true]", 11, std::nullopt},
        {"[10]", 0, json(nullptr)},
        {R"([10,{"a":1},3])", 0, json{{"a", 1}}},
        {"[-1,true]", 0, std::nullopt},
        {"[10.5,true]", 0, std::nullopt},
        {R"(["10",true])", 0, std::nullopt},
        {"[]", 0, std::nullopt},
        {"true", 0, std::nullopt},
        {R"({"until":10})", 0, std::nullopt},
    };
    // The parse result is used unchecked, so each mark in the table has to be valid JSON.
    for (const auto& c : cases) EXPECT_EQ(mark_counts(*parse_json(c.mark), c.now), c.value) << c.mark << " @" << c.now;
}

TEST(SpaceLinks, ReadIntoTheAddressAndKeys) {
    const auto door = hail::CapabilityKey::generate();
    const auto record = hail::CapabilityKey::generate();
    const std::string address = hail::SigningKey::generate().address();
    const std::string one = door.to_fragment();
    // The order matters: the record key goes first and the door key second.
    const std::string two = hail::CapabilityKey::pair_fragment(record, door);
    // A pair made of the same key twice must read like a single key, with no record key of its
    // own.
    const std::string same = hail::CapabilityKey::pair_fragment(door, door);
    // The leading # may be missing or doubled, and a path after a slash or a code after a plus is
    // dropped before the keys are read.
    const struct {
        std::string link;
        bool record_key;
    } reads[] = {
        {address + ":" + one, false},
        {"##" + address + ":" + one, false},
        {"#" + address + ":" + one + "/a/b+" + "00112233445566778899aabb", false},
        {"#" + address + ":" + one + "+code/with/slash", false},
        {"#" + address + ":" + same, false},
        {"#" + address + ":" + two, true},
        {pairing::stage_link("https://go.example.org/", "#" + address + ":" + two + "+code"), true},
    };
    for (const auto& c : reads) {
        auto got = parse_link_keys(c.link);
        // The loop reads through the result below, so a link that fails to parse has to end the
        // test here.
        ASSERT_TRUE(got) << c.link << ": " << got.error().message;
        EXPECT_EQ(got->address, address);
        EXPECT_TRUE(got->door_key == door) << c.link;
        EXPECT_EQ(got->record_key.has_value(), c.record_key) << c.link;
        if (c.record_key) {
            EXPECT_TRUE(*got->record_key == record);
        }
    }
    // In "+a:b" the colon comes after the plus and belongs to the code, so the link has no
    // capability. The last case drops the address's first character, which makes it no address at
    // all.
    const struct {
        std::string link;
        std::string error;
    } refused[] = {
        {"#" + address, "a link is <address>:<capability>"},
        {"#" + address + "+a:b", "a link is <address>:<capability>"},
        {"#nope:" + one, "that is not a space address"},
        {"#" + address.substr(1) + ":" + one, "that is not a space address"},
    };
    for (const auto& c : refused) {
        auto got = parse_link_keys(c.link);
        ASSERT_FALSE(got) << c.link;
        EXPECT_EQ(got.error().message, c.error);
    }
    auto bad_key = parse_link_keys("#" + address + ":!!");
    ASSERT_FALSE(bad_key);
    // Just the start is compared, because the rest of the message tells what was wrong with the
    // key.
    EXPECT_TRUE(bad_key.error().message.starts_with("bad capability in the link: ")) << bad_key.error().message;
}

}  // namespace
}  // namespace tarnwick::daemon::invite_forms_test
