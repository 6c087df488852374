// The verb operations against the real door over QUIC, where it serves the
// verb: a sign-in under the door's audience, the current key with its
// seats, a seat's address; the race signing in over a way, and `reach`.

#include "peer/envelope.hpp"
#include "peer/reach.hpp"
#include "peer/verbs.hpp"
#include "peer_test_util.hpp"
#include "real_door.hpp"
#include "substrate/proof.hpp"

namespace tarnwick::peer::door_verbs_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;

const std::string k_space = "spaceone";

class RealDoor : public RealDoorTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        const auto folder = space_folder(k_space);
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<door::Access>(
            space::Tier::members, roles::MemberList{{roles::Member{did, roles::Role::owner, ""}}}, key_of(1));
        space::Space record;
        record.seats["s1"] = "seataddress";
        auto live = std::make_shared<door::LiveSpace>(k_space, "door", "did:dht:person", folder, record,
                                                      std::make_shared<door::RowStore>(std::move(*rows)),
                                                      std::move(access), daemon, key_of(1));
        serve(live);
        daemon->user = did;  // the person: every seat key is listed
        daemon->record_key = std::optional<hail::CapabilityKey>(key_of(5));
        daemon->seat_keys = {{"s1", Bytes(32, 6)}, {"s2", Bytes(31, 6)}};
        open_door();
    }
    std::string way() const { return way_to("127.0.0.1", door->port(), k_space); }

    hail::SigningKey key = hail::SigningKey::generate();
    std::string did = "did:dht:" + key.address();
    Signer signer{did, std::nullopt, key};
};

TEST_F(RealDoor, SignInThenAskForTheKeyAndASeat) {
    auto signed_in = hello(way(), k_space, key_of(1), signer);
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    EXPECT_FALSE(signed_in->token.empty());
    EXPECT_EQ(signed_in->door, "door");
    EXPECT_FALSE(signed_in->delegation);

    const std::string w = way();
    const Door at{w, k_space, key_of(1), signed_in->token};
    auto current = key_current(at);
    ASSERT_TRUE(current) << current.error().message();
    ASSERT_TRUE(*current);
    EXPECT_EQ((*current)->key.data()[0], 5);
    ASSERT_EQ((*current)->seats.size(), 1u);  // the 31-byte seat key is skipped
    EXPECT_EQ((*current)->seats[0].first, "s1");

    auto seated = seat(at, "s1", std::nullopt);
    ASSERT_TRUE(seated) << seated.error().message();
    EXPECT_EQ(*seated, std::optional<std::string>("seataddress"));
    // A seat this door cannot tell: none.
    auto unknown = seat(at, "s9", std::nullopt);
    ASSERT_TRUE(unknown) << unknown.error().message();
    EXPECT_FALSE(*unknown);
}

TEST_F(RealDoor, RefusalsAndKeys) {
    // The first key that opens the space's link wins; the first's error when
    // none does. (On a wt:// way a key is tried by the link proof of a new
    // connection, so these come before any connection is held.)
    auto neither = hello_with(way(), k_space, signer, {key_of(3), key_of(4)});
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().message(), "peer refused this identity: the door at 127.0.0.1:" +
                                             std::to_string(door->port()) + "/" + k_space + " refused this link");
    auto second = hello_with(way(), k_space, signer, {key_of(2), key_of(1)});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->second, 1u);

    // Not a member: the door's refusal, as text.
    Signer stranger{"did:dht:" + hail::SigningKey::generate().address(), std::nullopt, hail::SigningKey::generate()};
    auto refused = hello(way(), k_space, key_of(1), stranger);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(PeerError::Kind::refused)) << refused.error().message();
    EXPECT_TRUE(refused.error().message().starts_with("peer refused this identity: ")) << refused.error().message();

    // A proof made for another door's audience does not hold at this one.
    const std::string w = way();
    const std::string nonce = hail::person::nonce();
    const std::string proof = hail::person::prove(key, hail::person::door_audience(k_space, "other.example"), nonce);
    auto replayed = envelope(w, k_space, key_of(1), "HELLO " + did + " " + nonce + " " + proof, "");
    ASSERT_TRUE(replayed) << replayed.error().message();
    EXPECT_EQ(replayed->status, 401) << replayed->body;
}

TEST_F(RealDoor, ReachRacesThenSignsIn) {
    auto shared = std::make_shared<const Signer>(signer);
    auto reached = reach({way(), "https://127.0.0.1:1/t/" + k_space}, k_space, {key_of(1)}, shared);
    ASSERT_TRUE(reached) << reached.error().message();
    EXPECT_EQ(reached->way, way());
    EXPECT_EQ(reached->key_index, 0u);
    EXPECT_FALSE(reached->hello.token.empty());
    // The connection stays held: a request on it needs no second hail.
    const std::string w = way();
    EXPECT_TRUE(key_current(Door{w, k_space, key_of(1), reached->hello.token}));
    EXPECT_EQ(wt::all_held().size(), 1u);
    // Holding any of the ways is done once one answers.
    EXPECT_TRUE(hold_any({way()}, k_space, key_of(1)));
}

}  // namespace
}  // namespace tarnwick::peer
