#include "rows/roster.hpp"

#include <gtest/gtest.h>

#include "rows_fixture.hpp"

namespace tarnwick::roles::roster_test {
namespace {

class Roster : public testing::RowsTest {
protected:
    static std::string did_of(const hail::SigningKey& key) { return "did:dht:" + key.address(); }
    static std::string owner_value(std::string_view did, std::string_view name = "") {
        std::string out = R"({"did":")" + std::string(did) + "\"";
        if (!name.empty()) out += R"(,"name":")" + std::string(name) + "\"";
        return out + R"(,"since":5})";
    }

    const hail::SigningKey alice_ = hail::SigningKey::generate();
    const hail::SigningKey bob_ = hail::SigningKey::generate();
};

TEST_F(Roster, OwnerRowsCountOnlyWhenTheSpaceSignsThem) {
    const std::string alice = did_of(alice_);
    struct Case {
        const char* what;
        std::string writer;
        const hail::SigningKey* signer;
        std::string value;
        bool owner;
    };
    const std::vector<Case> cases = {
        {"signed by the space", space_writer(), &space_key_, owner_value(alice, "Al"), true},
        {"unsigned", space_writer(), nullptr, owner_value(alice), false},
        {"signed by another key", space_writer(), &alice_, owner_value(alice), false},
        {"member: writer with the space's signature", "member:" + space_did(), &space_key_, owner_value(alice), false},
        {"did not text", space_writer(), &space_key_, R"({"did":5})", false},
        {"no did", space_writer(), &space_key_, R"({"name":"x"})", false},
        {"not JSON", space_writer(), &space_key_, "did:dht:x", false},
    };
    for (const auto& c : cases) {
        write(c.writer, "settings/owner", c.value, c.signer);
        const auto owner = owner_in(rows(), space());
        ASSERT_EQ(owner.has_value(), c.owner) << c.what;
        if (!owner) continue;
        EXPECT_EQ(owner->did, alice);
        EXPECT_EQ(owner->role, Role::owner);
        EXPECT_EQ(owner->name, "Al");
    }
    // A deleted owner row names no owner.
    write_owner_row("settings/owner", owner_value(alice));
    ASSERT_TRUE(owner_in(rows(), space()));
    write(space_writer(), "settings/owner", std::nullopt, &space_key_);
    EXPECT_FALSE(owner_in(rows(), space()));
}

TEST_F(Roster, OwnersInKeyOrderAndOnlyUnderTheirOwnKey) {
    const std::string alice = did_of(alice_);
    const std::string bob = did_of(bob_);
    write_owner_row("settings/owner", owner_value(bob, "Bob"));
    write_owner_row(owner_row_key(alice), owner_value(alice));
    write_owner_row(owner_row_key(bob), owner_value(bob));
    // Signed by the space, yet naming another identity than its key.
    const hail::SigningKey carol = hail::SigningKey::generate();
    write_owner_row(owner_row_key(did_of(carol)), owner_value(alice));

    const auto owners = owners_in(rows(), space());
    std::vector<std::string> expected = {bob};
    // The keyed rows follow in key order; bob stands twice.
    if (owner_row_key(alice) < owner_row_key(bob)) expected.insert(expected.end(), {alice, bob});
    else expected.insert(expected.end(), {bob, alice});
    ASSERT_EQ(owners.size(), expected.size());
    for (std::size_t i = 0; i < owners.size(); ++i) {
        EXPECT_EQ(owners[i].did, expected[i]) << i;
        EXPECT_EQ(owners[i].role, Role::owner);
    }
}

TEST_F(Roster, MembersFirstThenOwnersWhoAreNeverListedLower) {
    const std::string alice = did_of(alice_);
    const std::string bob = did_of(bob_);
    write_owner_row(owner_row_key(alice), owner_value(alice, "Alice"));
    write("member:" + bob, "member/" + bob, R"({"role":"collaborator","name":"Bob"})");
    // The owner's own member row, and one padded with white space, which
    // must not pass for another person nor list the owner lower.
    write("member:" + bob, "member/" + alice, "admin");
    write("member:" + bob, "member/ " + alice + " ", "viewer");
    write("member:" + bob, "member/did:dht:zz", "owner");
    write("member:" + bob, "member/did:dht:yy", "nonsense");
    write("member:" + bob, "member/did:dht:gone", "admin");
    write("member:" + bob, "member/did:dht:gone", std::nullopt);

    const MemberList roster = roster_of(rows(), space());
    ASSERT_EQ(roster.members.size(), 2u);
    EXPECT_EQ(roster.members[0], (Member{bob, Role::collaborator, "Bob"}));
    EXPECT_EQ(roster.members[1], (Member{alice, Role::owner, "Alice"}));
    EXPECT_EQ(roster.role_of(alice)->role, Role::owner);
}

TEST_F(Roster, NoRowsNoRoster) {
    EXPECT_TRUE(roster_of(rows(), space()).members.empty());
    EXPECT_TRUE(owners_in(rows(), space()).empty());
}

}  // namespace
}  // namespace tarnwick::roles::roster_test
