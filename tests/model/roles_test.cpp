/*
 * Pins how roles, member rows, identities and contacts are read from text and written back. Most
 * tests walk a table of inputs with the wanted result and print the input on failure, so one
 * broken entry can be told from its neighbours. Strict readers of JSON words stand beside lenient
 * readers of stored member rows, and the same spelling can be refused by one and accepted by the
 * other. The tests share no state and can run in any order; only the last one uses freshly
 * generated keys.
 */
#include "model/roles.hpp"

#include <gtest/gtest.h>

#include "substrate/keys.hpp"
#include "util/json.hpp"

namespace tarnwick::roles::roles_test {
namespace {

// A reserved key is matched from its first byte, letter case included: "me/" is reserved, while "
// me/", "me" and "notes/member/x" are not. The slash belongs to the prefix, so "door/" counts with
// nothing after it and "doors" does not. "settings/owner" is reserved although the bare "settings"
// is not.
TEST(Roles, ReservedKeys) {
    struct Case {
        const char* key;
        bool reserved;
    };
    const Case cases[] = {
        {"member/did:dht:x", true}, {"settings/owner", true}, {"publish/a", true}, {"link/docs", true},
        {"door/p#d", true},         {"session/", true},       {"seat/1", true},    {"allow/x", true},
        {"offer/x", true},          {"host/x", true},         {"me/", true},       {"door/", true},
        {"sessions/1", false},      {"doors", false},         {"me", false},       {"Member/x", false},
        {"notes/member/x", false},  {"", false},              {"settings", false}, {" me/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_reserved(c.key), c.reserved) << c.key;
}

// The order of the enumerators carries meaning, since roles are compared with < and >=. A rung put
// in the wrong place would shift rights without any compile error.
TEST(Roles, RungsCompareInOrderAndHaveTheirWords) {
    EXPECT_LT(Role::viewer, Role::collaborator);
    EXPECT_LT(Role::collaborator, Role::admin);
    EXPECT_LT(Role::admin, Role::owner);
    // Each role has two texts: the stored word and the name shown to people. They differ for the
    // lower three, as with "viewer" and "Participant", so one can't stand in for the other.
    const std::vector<std::tuple<Role, std::string, std::string>> words = {
        {Role::viewer, "viewer", "Participant"},
        {Role::collaborator, "collaborator", "Editor"},
        {Role::admin, "admin", "Manager"},
        {Role::owner, "owner", "Owner"},
    };
    for (const auto& [role, word, shown] : words) {
        EXPECT_EQ(to_string(role), word);
        EXPECT_EQ(shown_name(role), shown);
        // The word is wrapped in quotes because this reader takes JSON text, while the next one
        // takes a value that is already parsed. Both must give the same role.
        EXPECT_EQ(role_from_json_text("\"" + word + "\""), role) << word;
        EXPECT_EQ(role_from_json(json(word)), role) << word;
    }
}

// No trimming and no case folding here, unlike the lenient reader below. The last entry, admin
// without quotes, is refused because it is not JSON, yet a member row with that same bare text is
// accepted.
TEST(Roles, JsonReadsOnlyTheFourWordsExactly) {
    for (const char* text : {R"("Admin")", R"(" admin")", R"("boss")", R"("")", "1", "null", R"(["admin"])", "admin"})
        EXPECT_FALSE(role_from_json_text(text)) << text;
}

// White space around the word is dropped and letter case ignored, so " ADMIN " reads as admin. The
// trimming covers Unicode spaces too, as U+00A0 and U+3000 show. White space inside the word is
// kept, so "ad min" is no role.
TEST(Roles, LenientWordsOfMemberRows) {
    const std::vector<std::pair<std::string, std::optional<Role>>> cases = {
        {"admin", Role::admin},   {" ADMIN ", Role::admin}, {"\tCollaborator\n", Role::collaborator},
        {"owner", Role::owner},   {"", std::nullopt},       {"   ", std::nullopt},
        {"admins", std::nullopt}, {"ad min", std::nullopt}, {"\u00a0viewer\u3000", Role::viewer},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(role_from_str(text), want) << text;
}

// A member row's value may be a JSON string, a bare word or an object. The key must be "member/"
// followed by an identity that isn't blank.
TEST(Roles, MemberRows) {
    const std::string did = "did:dht:abc";
    struct Case {
        std::string key;
        std::optional<std::string> value;
        std::optional<Role> role;  // none: the row is skipped
        std::string name;
    };
    // In an object, a role that is missing or not a string falls back to viewer, so
    // {"role":3,"name":7} gives a viewer with no name. A string that names no role refuses the row
    // instead of falling back. Owner is refused in all three forms, so a member row can't make an
    // owner. A deleted row, with no value, gives no member either.
    const std::vector<Case> cases = {
        {"member/" + did, R"("admin")", Role::admin, ""},
        {"member/" + did, "admin", Role::admin, ""},
        {"member/" + did, " ADMIN ", Role::admin, ""},
        {"member/" + did, R"(  "collaborator"  )", Role::collaborator, ""},
        {"member/" + did, R"({"role":"admin","name":"Ann"})", Role::admin, "Ann"},
        {"member/" + did, R"({"role":" Viewer "})", Role::viewer, ""},
        {"member/" + did, "{}", Role::viewer, ""},
        {"member/" + did, R"({"name":"Bo"})", Role::viewer, "Bo"},
        {"member/" + did, R"({"role":3,"name":7})", Role::viewer, ""},
        {"member/" + did, R"({"role":"boss"})", std::nullopt, ""},
        {"member/" + did, R"({"role":"owner"})", std::nullopt, ""},
        {"member/" + did, "owner", std::nullopt, ""},
        {"member/" + did, R"("owner")", std::nullopt, ""},
        {"member/" + did, "", std::nullopt, ""},
        {"member/" + did, std::nullopt, std::nullopt, ""},
        {"member/" + did, "[1]", std::nullopt, ""},
        // A key given twice makes the value no object; its text is no role.
        {"member/" + did, R"({"role":"viewer","role":"admin"})", std::nullopt, ""},
        {"member/   ", "admin", std::nullopt, ""},
        {"member/", "admin", std::nullopt, ""},
        {"members/" + did, "admin", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto member = member_from_row(c.key, c.value);
        // A fatal check, because the lines below dereference both optionals. It compares only
        // whether a member came out; rows that are rightly skipped then leave through the
        // continue.
        ASSERT_EQ(member.has_value(), c.role.has_value()) << c.key << " " << c.value.value_or("<deleted>");
        if (!member) continue;
        EXPECT_EQ(member->did, did);
        EXPECT_EQ(member->role, *c.role) << c.value.value_or("");
        EXPECT_EQ(member->name, c.name) << c.value.value_or("");
    }
    // The identity is trimmed as every comparison trims it.
    EXPECT_EQ(member_from_row("member/ " + did + "\u2003", "admin")->did, did);
    EXPECT_EQ(trim_identity("\t" + did + " "), did);
}

// The "did:dht:" prefix is stripped as often as it stands at the front, so plain, prefixed and
// doubly prefixed forms of one identity share a single key. In "xdid:dht:abc" it isn't at the
// front and stays.
TEST(Roles, OwnerRowKeys) {
    EXPECT_EQ(owner_row_key("did:dht:abc"), "settings/owner/abc");
    EXPECT_EQ(owner_row_key("did:dht:did:dht:abc"), "settings/owner/abc");
    EXPECT_EQ(owner_row_key("abc"), "settings/owner/abc");
    EXPECT_EQ(owner_row_key("xdid:dht:abc"), "settings/owner/xdid:dht:abc");
    // An owner key is "settings/owner" itself or that text followed by a slash. A bare prefix test
    // would also take "settings/owners" and "settings/ownerabc".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"settings/owner", true},   {"settings/owner/", true},    {"settings/owner/abc", true},
        {"settings/owners", false}, {"settings/owner_x", false}, {"settings/ownerabc", false},
        {"settings/owne", false},   {"member/settings/owner", false},
    };
    for (const auto& [key, owner] : cases) EXPECT_EQ(is_owner_key(key), owner) << key;
}

// The author is what follows "member:" or "owner:", matched with letter case. "owner:" has an
// empty author, which is not the same as "frame:x", which has none.
TEST(Roles, AuthorOfAWriter) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"member:did:dht:a", "did:dht:a"}, {"owner:did:dht:a", "did:dht:a"}, {"owner:", ""},
        {"member:", ""},                   {"frame:x", std::nullopt},        {"Owner:did:dht:a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [writer, want] : cases) {
        const auto got = author_did(writer);
        // The result is copied into an optional string to match the table's type, and a missing
        // author stays distinct from an empty one.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << writer;
    }
}

TEST(Roles, RosterLookupsAndJson) {
    // One identity is listed twice, first as admin and then as owner. role_of must return the
    // first entry, so admin is expected, while dids and the JSON keep both entries in their order.
    const MemberList roster{{Member{"did:dht:a", Role::admin, "Ann"}, Member::make("did:dht:b", Role::viewer),
                             Member{"did:dht:a", Role::owner, ""}}};
    EXPECT_EQ(roster.dids(), (std::vector<std::string>{"did:dht:a", "did:dht:b", "did:dht:a"}));
    ASSERT_NE(roster.role_of("did:dht:a"), nullptr);
    EXPECT_EQ(roster.role_of("did:dht:a")->role, Role::admin);
    // Identities compare byte for byte: letter case makes another person.
    EXPECT_EQ(roster.role_of("did:dht:A"), nullptr);
    EXPECT_EQ(roster.role_of("did:dht:c"), nullptr);
    // A member's name is left out when empty, so only the first entry carries one.
    EXPECT_EQ(to_compact(roster.to_json()),
              R"([{"did":"did:dht:a","role":"admin","name":"Ann"},{"did":"did:dht:b","role":"viewer"},)"
              R"({"did":"did:dht:a","role":"owner"}])");
}

// Both did and name must be present as strings, and a repeated key refuses the text. Unknown keys
// such as "note" are ignored. Writing puts did first whatever the order read, and keeps an empty
// name, unlike a roster member.
TEST(Roles, Contacts) {
    const auto one = Contact::parse(R"({"name":"Ann","did":"did:dht:a","note":[1]})");
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(*one, (Contact{"did:dht:a", "Ann"}));
    EXPECT_EQ(to_compact(one->to_json()), R"({"did":"did:dht:a","name":"Ann"})");
    EXPECT_EQ(to_compact(Contact{"d", ""}.to_json()), R"({"did":"d","name":""})");
    for (const char* text : {R"({"did":"d"})", R"({"name":"n"})", R"({"did":"d","name":null})",
                             R"({"did":"d","name":"n","did":"e"})", R"("d")"})
        EXPECT_FALSE(Contact::parse(text)) << text;

    const auto list = parse_contacts(R"([{"did":"a","name":"A"},{"did":"b","name":"B"}])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_TRUE(parse_contacts("[]")->empty());
    // One bad entry refuses the whole list, so a caller never gets a shortened one.
    EXPECT_FALSE(parse_contacts(R"([{"did":"a","name":"A"},{"did":"b"}])"));
    EXPECT_FALSE(parse_contacts(R"({"did":"a","name":"A"})"));
}

TEST(Roles, AContactIsAConflictThatNamesTheContact) {
    // The assignment relies on AContact converting to Error by itself.
    const Error e = AContact{"Ann"};
    EXPECT_EQ(e.kind, ErrorKind::conflict);
    EXPECT_EQ(e.message, "that is Ann's identity, a contact of yours, never a device of yours");
}

TEST(People, PersonOfAnIdentity) {
    // Real addresses are needed: the identity in "did:dht:short#x" is not accepted as a person's,
    // so a made-up short one would never have its suffix removed.
    const std::string user = "did:dht:" + hail::SigningKey::generate().address();
    const std::string device = hail::SigningKey::generate().address();
    EXPECT_EQ(people::person(user + "#" + device), user);
    EXPECT_EQ(people::person(user + "#3"), user);
    EXPECT_EQ(people::person(user), user);
    // Whatever is not a person followed by a device comes back unchanged, not empty. An empty
    // suffix and "#0" don't count as devices, though "#3" above does.
    const std::vector<std::string> others = {"did:dht:short#x", "alice", "",
                                             user + "#",        user + "#0", "did:key:" + device};
    for (const auto& other : others)
        EXPECT_EQ(people::person(other), other);
}

}  // namespace
}  // namespace tarnwick::roles::roles_test
