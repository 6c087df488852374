// DOOR.BACK as the door answers it: the connection is handed to whatever
// keeps connections offered back only after the back proof holds for this
// door, and the answer does not depend on whether it was kept.

#include <gtest/gtest.h>

#include "door/back.hpp"
#include "door/cert.hpp"
#include "door/dispatch.hpp"
#include "fake_daemon.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::door_back_test {
namespace {

// Calls `dispatch` directly on a space built in a temporary folder, without a network. `offer`
// installs a hook that notes what it is handed, so a test sees both the answer and whether the
// connection was passed on.
struct DoorBack : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::unique_ptr<LiveSpace> live;
    // The offering door's certificate, and the hash text of this door.
    const KeptCert other = *KeptCert::mint({"127.0.0.1"}, now_secs());
    // Takes the place of this door's hash text and has its length of 43. Proofs are made for this
    // text and checked against the same text in the request's context.
    const std::string here = std::string(43, 'h');
    // The hashes handed to the hook, in order. They pile up over several offers unless cleared.
    std::vector<std::string> taken;

    void SetUp() override {
        std::filesystem::create_directories(temp.path() / "_meta");
        auto rows = store::Store::open(temp.path() / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<Access>(
            space::Tier::open, roles::MemberList{{roles::Member{"did:dht:own", roles::Role::owner, "Own"}}},
            std::nullopt);
        live = std::make_unique<LiveSpace>("space", "doorkey", "did:dht:person", temp.path(), space::Space{},
                                           std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                           std::nullopt);
        // Offers are made as `did:dht:person`, who is not in the member list above, so the owners
        // are set separately.
        live->access->owners.set({"did:dht:person"});
    }
    // The hook is not tied to a space and holds a pointer to this fixture. Left in place, it would
    // outlive the fixture and also spoil the test that needs no hook to be set.
    void TearDown() override { set_take_back(nullptr); }

    // Signs in afresh, sends one DOOR.BACK with `proof` as its body, and returns the status and
    // text. `kept` is what the hook answers; with `on_conn` false the request comes without a
    // connection.
    std::pair<int, std::string> offer(const std::string& proof, bool on_conn = true, bool kept = true) {
        const std::string me = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
        Ctx ctx = Ctx::wire(true, std::nullopt, std::nullopt, std::make_shared<const std::string>(here), false, false,
                            VisitOf::none());
        // An unopened session is enough, as the hook here never uses it.
        if (on_conn) ctx.conn = std::make_shared<net::Session>();
        // The hash is noted before the hook answers, so `taken` shows that the connection was
        // handed over even when it was not kept.
        set_take_back([this, kept](const std::string& hash, const net::Session&) {
            taken.push_back(hash);
            return kept;
        });
        Reply reply = dispatch(*live, "DOOR.BACK s:" + me, proof, ctx);
        const auto& bytes = std::get<Reply::Bytes>(reply.form);
        return {bytes.status, bytes.body};
    }
};

TEST_F(DoorBack, OnlyAProofForThisDoorHandsTheConnectionOver) {
    // Read once so that the proofs share one time. The check uses the real clock: a proof from 600
    // seconds ago is well outside the 120 second window, while the others have two minutes to be
    // used.
    const std::uint64_t now = now_secs();
    const std::string other_hash = hash_text(other.identity()->second);
    struct Case {
        const char* what;
        std::string proof;
        bool on_conn;
        bool kept;
        std::pair<int, std::string> answer;
        bool handed;
    };
    // A proof for another door, an old one and none at all get the same refusal, so the answer
    // does not say which check failed.
    const std::pair<int, std::string> ok{200, ""}, refused{403, "that door's certificate did not prove itself here"};
    const std::vector<Case> cases{
        {"a proof for this door", *prove_back(other, here, now), true, true, ok, true},
        {"one not kept (a direct one is held)", *prove_back(other, here, now), true, false, ok, true},
        {"a proof for another door", *prove_back(other, std::string(43, 'x'), now), true, true, refused, false},
        {"a proof made too long ago", *prove_back(other, here, now - 600), true, true, refused, false},
        {"no proof", "{}", true, true, refused, false},
        {"not on a connection", *prove_back(other, here, now), false, true, {400, "said on a connection"}, false},
    };
    for (const auto& c : cases) {
        // Without this, the hash from an earlier case would count towards this one.
        taken.clear();
        EXPECT_EQ(offer(c.proof, c.on_conn, c.kept), c.answer) << c.what;
        // What is handed over is the hash of the offering door's certificate, not this door's own.
        EXPECT_EQ(taken, c.handed ? std::vector<std::string>{other_hash} : std::vector<std::string>{}) << c.what;
    }
}

// No hook is set here, so `offer` can't be used. The proof is good and there is a connection,
// which leaves the missing keeper as the reason for 503.
TEST_F(DoorBack, WithNothingToKeepItTheOfferIsRefusedAsUnavailable) {
    const std::string me = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
    Ctx ctx = Ctx::wire(true, std::nullopt, std::nullopt, std::make_shared<const std::string>(here), false, false,
                        VisitOf::none());
    ctx.conn = std::make_shared<net::Session>();
    Reply reply = dispatch(*live, "DOOR.BACK s:" + me, *prove_back(other, here, now_secs()), ctx);
    const auto& got = std::get<Reply::Bytes>(reply.form);
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body, "connections offered back are kept only while the peer transport runs");
}

}  // namespace
}  // namespace tarnwick::door::door_back_test
