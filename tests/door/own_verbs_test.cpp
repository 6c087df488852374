/*
 * Checks the verbs by which a visitor asks about themselves and the space: who they are, which
 * capability they hold, and a call that needs a standing connection. Each test raises a space on a
 * real row store in a temporary folder, makes device sessions through its access, and sends lines
 * through the dispatcher with the session's token at the end. Sessions belong to the raised space,
 * so they must be made again after each raise.
 */
#include "door/own_verbs.hpp"

#include <gtest/gtest.h>

#include "door/dispatch.hpp"
#include "fake_daemon.hpp"
#include "model/row_values.hpp"
#include "sealing.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::own_verbs_test {
namespace {

using tarnwick::testing::key_of;

// The space is declared last and so destroyed first, before the daemon it asks and the folder
// holding its store.
struct OwnVerbsTest : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::unique_ptr<LiveSpace> live;

    // Drops the earlier space before opening the next store. The name picks a separate folder, so
    // rows from one raise do not show up in another. The key goes both to the access and to the
    // space. A failed open returns from here with no space raised, since an ASSERT ends just this
    // function.
    void raise(std::optional<hail::CapabilityKey> key, const std::string& name = "a") {
        live.reset();
        std::filesystem::create_directories(temp.path() / name / "_meta");
        auto rows = store::Store::open(temp.path() / name / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<Access>(
            space::Tier::open,
            roles::MemberList{{roles::Member{"did:dht:ed", roles::Role::collaborator, "Ed"},
                               roles::Member{"did:dht:own", roles::Role::owner, "Own"}}},
            key);
        live = std::make_unique<LiveSpace>("space", "doorkey", "did:dht:person", temp.path(), space::Space{},
                                           std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                           key);
        // The keeper is set apart from the roster's owner on purpose: the roster names one
        // identity as owner, while this set decides who is treated as the keeper.
        live->access->owners.set({"did:dht:person"});
    }
    // For replies of status 200 with a JSON body. Another form of reply throws from std::get, and
    // a plain-text refusal is reported by the status check and then throws in the parse.
    json ask_json(const std::string& line) {
        Reply reply = dispatch(*live, line, {},
                               Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none()));
        const auto& bytes = std::get<Reply::Bytes>(reply.form);
        EXPECT_EQ(bytes.status, 200) << bytes.body;
        return json::parse(bytes.body);
    }
};

TEST_F(OwnVerbsTest, MeTellsWhoIsAsking) {
    raise(std::nullopt);
    auto anon = ask_json("ME");
    EXPECT_EQ(anon["tier"], "link");
    // Here the key is present with a null value, while keeper_did below is left out altogether; a
    // reader of ME can meet both.
    EXPECT_EQ(anon["did"], nullptr);
    EXPECT_EQ(anon["device"], "doorkey");
    EXPECT_EQ(anon["owner"], "did:dht:own");
    EXPECT_FALSE(anon.contains("keeper_did"));
    EXPECT_EQ(anon["is_anon"], true);

    auto ed = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
    auto member = ask_json("ME s:" + ed);
    EXPECT_EQ(member["tier"], "member");
    EXPECT_EQ(member["did"], "did:dht:ed");
    EXPECT_EQ(member["user_name"], "Ed");

    // This identity is not in the roster, so the keeper fields come from the owners set.
    auto me = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
    auto keeper = ask_json("ME s:" + me);
    EXPECT_EQ(keeper["keeper_did"], "did:dht:person");
    EXPECT_EQ(keeper["keeper_name"], "The Keeper");
}

// Without a key the fragment is null. With one, it pairs the record key with the space key, and
// until a record key is stored the space key stands in both places: first (1, 1), then (2, 1) once
// the row is written.
TEST_F(OwnVerbsTest, CapCurrentPairsTheRecordKey) {
    raise(std::nullopt);
    auto ed = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
    EXPECT_EQ(ask_json("CAP.CURRENT s:" + ed)["fragment"], nullptr);
    raise(key_of(1), "b");
    ed = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
    EXPECT_EQ(ask_json("CAP.CURRENT s:" + ed)["fragment"], hail::CapabilityKey::pair_fragment(key_of(1), key_of(1)));
    space::RecordKey row{key_of(2).to_fragment(), 1};
    // The row goes under the keeper's own shelf, though the one asking is the editor.
    ASSERT_TRUE(live->rows->lock()->put("owner:did:dht:person", "publish/record", row.to_text()));
    EXPECT_EQ(ask_json("CAP.CURRENT s:" + ed)["fragment"], hail::CapabilityKey::pair_fragment(key_of(2), key_of(1)));
}

// The keeper is entitled to ask, yet this context carries no connection, so the answer is 400 and
// not a refusal of the person.
TEST_F(OwnVerbsTest, DoorBackIsSaidOnAConnection) {
    raise(std::nullopt);
    auto me = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
    Reply reply = dispatch(*live, "DOOR.BACK s:" + me, "{}",
                           Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none()));
    const auto& bytes = std::get<Reply::Bytes>(reply.form);
    EXPECT_EQ(bytes.status, 400) << bytes.body;
    EXPECT_EQ(bytes.body, "said on a connection");
}

}  // namespace
}  // namespace tarnwick::door::own_verbs_test
