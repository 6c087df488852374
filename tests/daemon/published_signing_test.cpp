// Signing what a space publishes: which targets give a frame's seat key and
// seal, the DoorSpec a frame's record is signed under, and a list of DoorSpecs
// signed with the failures said and left out.

#include <gtest/gtest.h>

#include "daemon/published/things.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon_fixture.hpp"
#include "door/live_space.hpp"
#include "model/space.hpp"
#include "substrate/frame_record.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::published_signing_test {
namespace {

// Takes the way from a published target to a signed record in three steps, each called directly
// with hand-made input. signs_published picks the seat key and the seal, published_spec turns them
// into a DoorSpec, and sign_records signs a list of such specs. No space is opened and no row is
// written, so the record and its targets are built in memory and only the seat keys sit in the
// vault. A target carries its key as 32 raw bytes, the form that key_bytes gives.
std::array<std::uint8_t, 32> key_bytes(const hail::CapabilityKey& key) {
    std::array<std::uint8_t, 32> out{};
    std::copy_n(key.bytes().data(), 32, out.begin());
    return out;
}

class PublishedSigning : public testing::DaemonTest {
protected:
    void SetUp() override {
        d = make();
        record.replica = space::Replica{};
        // The same address goes into the seat key slots below. Keys are found by address and
        // session id, so the two have to agree.
        record.replica->address = "spaceaddress";
        space::Session session;
        session.id = "s1";
        record.sessions.push_back(session);
        // push_back copies, so the same object serves for the second session. This id has no entry
        // in `seats`, which leaves a session in the record without a key in the vault.
        session.id = "keyless";
        record.sessions.push_back(session);
        for (const auto& [id, key] : seats) ASSERT_TRUE(d->vault().put(seat_key_slot("spaceaddress", id), key.secret().view()));
    }

    std::shared_ptr<Daemon> d;
    space::Space record;
    // "gone" names a session the record no longer holds; "" the empty id.
    std::map<std::string, hail::SigningKey> seats{{"s1", hail::SigningKey::generate()},
                                                  {"gone", hail::SigningKey::generate()},
                                                  {"", hail::SigningKey::generate()}};
};

TEST_F(PublishedSigning, OnlyAFrameWithASeatKeySignsAndOnlyALinkOrMembersReachSeals) {
    const auto link = hail::CapabilityKey::generate();
    struct Case {
        const char* name;
        std::vector<door::PublishedTarget> targets;
        Withdrawal closing;
        std::optional<std::string> signer;  // the seat whose key signs; none: nothing
        bool sealed;
    };
    const auto target = [&](std::string thing, space::Reach reach) {
        // Every target carries the link key, the open ones too, so whether a seal comes back has
        // to follow from the reach and not from a key being there.
        return std::vector<door::PublishedTarget>{{"at", std::move(thing), reach, key_bytes(link)}};
    };
    // A withdrawal lifts the condition that the record still holds the session: "gone" and the
    // empty id yield a signer only with Withdrawal::yes, as the frame of a deleted session still
    // needs its closing record. Targets under "files" yield none either way, and neither does a
    // session whose key is not in the vault.
    const Case cases[] = {
        {"no targets", {}, Withdrawal::no, std::nullopt, false},
        {"the space's files", target("files/doc.txt", space::Reach::link(1)), Withdrawal::no, std::nullopt, false},
        {"the open files", target("files", space::Reach::open()), Withdrawal::yes, std::nullopt, false},
        {"an open frame", target("frames/s1", space::Reach::open()), Withdrawal::no, "s1", false},
        {"a frame by link", target("frames/s1", space::Reach::link(3)), Withdrawal::no, "s1", true},
        {"a frame to members", target("frames/s1", space::Reach::members(1)), Withdrawal::no, "s1", true},
        {"a session the record no longer holds", target("frames/gone", space::Reach::link(1)), Withdrawal::no,
         std::nullopt, false},
        {"the same, withdrawn", target("frames/gone", space::Reach::link(1)), Withdrawal::yes, "gone", true},
        {"the empty id", target("frames/", space::Reach::open()), Withdrawal::no, std::nullopt, false},
        {"the empty id, withdrawn", target("frames/", space::Reach::open()), Withdrawal::yes, "", false},
        {"a seat without its key", target("frames/keyless", space::Reach::open()), Withdrawal::no, std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        const auto got = signs_published(*d, record, c.targets, c.closing);
        ASSERT_EQ(got.has_value(), c.signer.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->key.address(), seats.at(*c.signer).address()) << c.name;
        ASSERT_EQ(got->seal.has_value(), c.sealed) << c.name;
        if (got->seal) {
            // The seal has to equal the key that went in as raw bytes, so nothing may be lost on
            // the way into the target and back.
            EXPECT_TRUE(*got->seal == link) << c.name;
        }
    }
}

TEST_F(PublishedSigning, AFramesSpecCopiesTheFactsIntoCellsOfItsOwn) {
    DoorFacts facts;
    // The fields get values of their own, so that one not copied into the spec shows up when
    // of_spec reads the facts back.
    facts.hours = "back at nine";
    facts.direct_addrs = {"127.0.0.1:4610"};
    facts.relay_url = "https://relay.example/r/1";
    facts.envelope_base = "https://base.example";
    facts.cert_hash[0] = 7;
    const auto seal = hail::CapabilityKey::generate();
    const hail::SigningKey key = hail::SigningKey::generate();
    const hail::DoorSpec spec = published_spec(facts, key, seal);
    EXPECT_EQ(spec.key.address(), key.address());
    EXPECT_EQ(DoorFacts::of_spec(spec), facts);
    EXPECT_TRUE(spec.capability->read() == seal);
    // The facts name neither executors nor a manifest, so the spec starts with none; its own door
    // is added only when an open record is signed.
    EXPECT_TRUE(spec.executors->read().empty());
    EXPECT_FALSE(spec.manifest_hash);
    facts.direct_addrs.push_back("10.0.0.2:4610");
    EXPECT_EQ(spec.direct_addrs->read().size(), 1u) << "a copy, not the facts' own list";
}

TEST_F(PublishedSigning, SigningAListKeepsItsOrderAndSaysEachFailure) {
    EXPECT_TRUE(sign_records(*d, {}).empty());
    // The facts are the closed ones, yet the first record below comes out open: that is decided by
    // the Door value beside each spec, not by the facts.
    DoorFacts facts = DoorFacts::closed();
    facts.direct_addrs = {"127.0.0.1:4610"};
    const hail::SigningKey first = hail::SigningKey::generate();
    const hail::SigningKey second = hail::SigningKey::generate();
    hail::DoorSpec broken = published_spec(facts, hail::SigningKey::generate(), std::nullopt);
    broken.hours = std::string(70000, 'x');  // no record holds this
    // The failing spec stands between two good ones. Stopping at the failure would lose the second
    // record, and keeping its place would give three entries instead of two.
    std::vector<RecordSpec> specs;
    specs.emplace_back(published_spec(facts, first, std::nullopt), hail::Door::open);
    specs.emplace_back(std::move(broken), hail::Door::open);
    specs.emplace_back(published_spec(facts, second, std::nullopt), hail::Door::closed);
    ::testing::internal::CaptureStderr();
    const auto packets = sign_records(*d, std::move(specs));
    // Fetching the text also ends the capture, so the later call has to start one of its own.
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].address, first.address());
    EXPECT_EQ(packets[1].address, second.address());
    EXPECT_TRUE(said.starts_with("publisher: a published record: ")) << said;
    const auto open = packets[0].open(nullptr);
    const auto closed = packets[1].open(nullptr);
    ASSERT_TRUE(open && closed);
    EXPECT_TRUE(open->open);
    EXPECT_EQ(open->executors.size(), 1u) << "an open record leads with its DoorSpec's own door";
    EXPECT_FALSE(closed->open);
    EXPECT_TRUE(closed->executors.empty()) << "a closed one lists only its DoorSpec's executors";

    // Signs one record on its own and not as part of a list. The failure is told under another
    // prefix, and the publisher keeps no record for the address.
    hail::DoorSpec unsignable(hail::SigningKey::generate());
    unsignable.hours = std::string(70000, 'x');
    ::testing::internal::CaptureStderr();
    announce_record(*d, unsignable, hail::Door::open);
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("publisher: a record not signed: "));
    EXPECT_FALSE(d->publisher().records()->get(unsignable.key.address()));
}

}  // namespace
}  // namespace tarnwick::daemon::published_signing_test
