/*
 * Checks the small functions that decide who is speaking and what a caller may open: session keys,
 * peer addresses, identities, writers, dids and published sessions. Most tests build a bare live
 * space in memory through one helper, set the parts of its state that matter, and call the
 * function directly without dispatch. The published set is the exception, as it is read from rows
 * and so needs a store on disk.
 */
#include "door/signers.hpp"

#include <gtest/gtest.h>

#include "fake_daemon.hpp"
#include "sealing.hpp"
#include "substrate/capability.hpp"
#include "substrate/delegation.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::signers_test {
namespace {

using tarnwick::testing::key_of;

using Owner = testing::FakeDaemon;

// The key goes both to Access and to the space itself. There is no row store and the folder is
// never created, so this suits only functions that read no rows. A null daemon is allowed.
std::unique_ptr<LiveSpace> live_with(std::optional<hail::CapabilityKey> key, std::shared_ptr<Owner> daemon = nullptr,
                                     std::string address = "space-a") {
    auto access = std::make_unique<Access>(space::Tier::open, roles::MemberList{}, key);
    return std::make_unique<LiveSpace>(std::move(address), "door", "did:dht:person", "/nowhere", space::Space{},
                                       nullptr, std::move(access), daemon, key);
}

TEST(SessionKeys, OpenOnlyUnderTheSpaceAddressAndTheCurrentKey) {
    auto bare = live_with(std::nullopt);
    // A run is in place, so it is the missing space key and not a missing session that makes both
    // calls fail.
    bare->drawer.set(std::make_shared<FrameRun>(FrameRun{"draw", "", ""}));
    EXPECT_FALSE(session_key(*bare, "draw"));
    EXPECT_FALSE(session_key_open(*bare, as_bytes("anything")));

    auto live = live_with(key_of(7));
    live->runs.set({std::make_shared<FrameRun>(FrameRun{"a", "", ""})});
    live->kept_drawer.set(std::make_shared<FrameRun>(FrameRun{"kept", "", ""}));
    // Sealed by hand the way a client would: a key derived from the space key under "session/"
    // plus the session id, with the space address as bound data. Opening is given only these
    // bytes, yet it returns the id "kept" beside the text, although a second session "a" is live
    // too.
    auto sealed = key_of(7).derived("session/kept").seal(as_bytes("hi"), as_bytes("space-a"));
    ASSERT_TRUE(sealed);
    auto opened = session_key_open(*live, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, "kept");
    EXPECT_EQ(std::string(opened->second.begin(), opened->second.end()), "hi");

    // Key and session id match and only the address differs, so the bound address is what stops a
    // message from being carried to another space.
    auto elsewhere = live_with(key_of(7), nullptr, "space-b");
    elsewhere->kept_drawer.set(std::make_shared<FrameRun>(FrameRun{"kept", "", ""}));
    EXPECT_FALSE(session_key_open(*elsewhere, *sealed));

    // The space object was built with key 7 as well, so the refusal shows that the current key is
    // taken from Access.
    live->access->rotate_to(key_of(8));  // a key in its grace derives no session keys
    EXPECT_FALSE(session_key_open(*live, *sealed));
}

TEST(FromThisMachine, LoopbackAndOwnAddresses) {
    const std::vector<std::string> own = {"192.0.2.7", "2001:db8::7"};
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.2", true},          {"::1", true},
        {"::ffff:127.0.0.1", true},   {"::ffff:192.0.2.1", false},
        {"::ffff:192.0.2.7", true},   {"192.0.2.7", true},
        {"2001:db8::7", true},        {"2001:db8::8", false},
        {"198.51.100.1", false},      {"nonsense", false},
    };
    for (const auto& [peer, mine] : cases) EXPECT_EQ(from_this_machine(peer, own), mine) << peer;
}

TEST(HoldsIdentity, OwnKeyOrAMineDelegation) {
    auto user = hail::SigningKey::generate();
    auto device = hail::SigningKey::generate();
    auto mine = hail::person::delegate_as(user, device.address(), "mine", 1'700'000'000);
    auto other = hail::person::delegate_as(user, device.address(), "device", 1'700'000'000);
    ASSERT_TRUE(mine && other);
    const std::optional<std::string> p = "did:dht:p", d = "did:dht:d";
    // Person and device are the same did, so the key itself is the identity and the weaker
    // "device" delegation does no harm.
    EXPECT_TRUE(holds_identity(p, p, other->to_base64url()));
    EXPECT_TRUE(holds_identity(p, d, mine->to_base64url()));
    EXPECT_FALSE(holds_identity(p, d, other->to_base64url()));
    EXPECT_FALSE(holds_identity(p, d, std::nullopt));
    EXPECT_FALSE(holds_identity(p, d, std::string("not base64url!")));
    // Two empty optionals compare equal, so a plain comparison of person and device would let an
    // anonymous caller pass. An absent person has to be ruled out separately.
    EXPECT_FALSE(holds_identity(std::nullopt, std::nullopt, std::nullopt));
}

TEST(PersonOf, OnlyOwnerIdentitiesSpeakAsThePerson) {
    auto daemon = std::make_shared<Owner>();
    auto live = live_with(std::nullopt, daemon);
    live->access->owners.set({"did:dht:device-of-person"});
    EXPECT_EQ(person_of(*live, std::string("did:dht:visitor")), "did:dht:visitor");
    EXPECT_EQ(person_of(*live, std::string("did:dht:device-of-person")), "did:dht:person");
    EXPECT_EQ(person_of(*live, std::nullopt), "");  // anonymous is not the keeper
    // The space holds the daemon weakly, and this drops the last strong pointer. An owner identity
    // then resolves to nobody instead of to the person.
    daemon.reset();
    EXPECT_EQ(person_of(*live, std::string("did:dht:device-of-person")), "");
}

TEST(SignerOf, AuthorWithoutAVouchingDevice) {
    store::Op op;
    // The author is what follows the "owner:" or "member:" prefix. Other writers, such as
    // "device:x", name no person and give an empty string.
    op.writer = "owner:did:dht:someone";
    EXPECT_EQ(signer_of(op), "did:dht:someone");
    op.writer = "member:did:dht:else";
    EXPECT_EQ(signer_of(op), "did:dht:else");
    op.writer = "device:x";
    EXPECT_EQ(signer_of(op), "");
}

TEST(DidKey, PersonDidsOnly) {
    auto key = hail::SigningKey::generate();
    auto got = did_key("did:dht:" + key.address());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->address(), key.address());
    // The device form with "#" is refused even though both halves are valid addresses, and so is
    // an address without its did:dht: prefix.
    EXPECT_FALSE(did_key("did:dht:" + key.address() + "#" + key.address()));
    EXPECT_FALSE(did_key(key.address()));
    EXPECT_FALSE(did_key("did:dht:short"));
}

TEST(SessionOpenTo, MembersAndUnlistedSessionsNeedNoPublishedSet) {
    auto live = live_with(std::nullopt);
    // This space has no row store, so a true answer here cannot come from a publish row. An id the
    // record does not list is open to a stranger, and a listed one is open to a member.
    EXPECT_EQ(session_open_to(*live, "any", std::nullopt, false), true);
    space::Space record;
    record.sessions.emplace_back();
    record.sessions.back().id = "listed";
    live->space.set(record);
    EXPECT_EQ(session_open_to(*live, "listed", std::nullopt, true), true);
    EXPECT_EQ(session_open_to(*live, "drawer", std::nullopt, false), true);
    EXPECT_TRUE(stranger_in_open(*live, false));
    EXPECT_FALSE(stranger_in_open(*live, true));
}

TEST(SessionOpenTo, TheSpacesPublishedSetDecidesForStrangers) {
    tarnwick::testing::TempFolder temp;
    struct Case {
        const char* what;
        std::optional<std::string> mark;  // the session's publish row
        space::Tier tier;
        std::optional<std::pair<std::string, space::Reach>> scope;
        bool open;
    };
    // A "link:1" mark opens the session in an open space. In a members space the caller must have
    // come through that link for this very session: reach link(1) on frames/listed passes, and the
    // same reach on frames/other does not. "members:1" keeps strangers out even when the space is
    // open.
    const std::vector<Case> cases = {
        {"not published", std::nullopt, space::Tier::open, std::nullopt, false},
        {"published open", "open", space::Tier::members, std::nullopt, true},
        {"a link, in an open space", "link:1", space::Tier::open, std::nullopt, true},
        {"a link, in a members space", "link:1", space::Tier::members, std::nullopt, false},
        {"a link, reached through it", "link:1", space::Tier::members,
         std::pair{std::string("frames/listed"), space::Reach::link(1)}, true},
        {"another thing's link", "link:1", space::Tier::members,
         std::pair{std::string("frames/other"), space::Reach::link(1)}, false},
        {"members only", "members:1", space::Tier::open, std::nullopt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder, so a publish row from one cannot decide the next.
        const auto folder = temp.path() / std::to_string(++n);
        std::filesystem::create_directories(folder);
        auto rows = store::Store::open(folder / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        if (c.mark) {
            ASSERT_TRUE(rows->put("owner:x", "publish/frames/listed", *c.mark));
        }
        space::Space record;
        record.sessions.emplace_back();
        record.sessions.back().id = "listed";
        LiveSpace live("space-a", "door", "did:dht:person", folder, record,
                       std::make_shared<RowStore>(std::move(*rows)),
                       std::make_unique<Access>(c.tier, roles::MemberList{}, std::nullopt), std::weak_ptr<Owner>(),
                       std::nullopt);
        auto open = session_open_to(live, "listed", c.scope, false);
        // The answer is optional, so its presence is checked before its value; an empty one would
        // otherwise be dereferenced.
        ASSERT_TRUE(open) << c.what;
        EXPECT_EQ(*open, c.open) << c.what;
    }
}

}  // namespace
}  // namespace tarnwick::door::signers_test
