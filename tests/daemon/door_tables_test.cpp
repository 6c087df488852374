// The daemon's door and a space's tables over real QUIC: a table made
// through the door is logged in the space's file rows once, as this
// person; and a large table of a copy kept here on demand is left to the
// devices that keep it whole.

#include <gtest/gtest.h>

#include "daemon/runtime.hpp"
#include "door_client.hpp"
#include "spaces_fixture.hpp"

// g++ 12 warns wrongly that a handle inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::daemon::door_tables_test {
namespace {

namespace fs = std::filesystem;

class DoorTables : public testing::SpacesTest {
protected:
    void TearDown() override { withdraw_door(*d); }

    // A session of the person, who owns the space, on a connection to it.
    Result<net::Session> connect(const std::shared_ptr<door::LiveSpace>& live) {
        const auto port = TRY(bring_door_up(*d, runtime));
        const std::string person = d->user_did();
        live->access->owners.set({person});
        token = live->access->new_device_session(person, person, std::nullopt);
        return door.connect(*d, port, "/" + live->address);
    }
    std::string ask(const net::Session& session, const std::string& line, const std::string& body = {}) {
        return door.ask(session, line + " s:" + token + "\n" + body);
    }
    static std::string status_of(const std::string& answer) { return answer.substr(0, 3); }

    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    Runtime runtime{2, 2};
    testing::DoorClient door;
    std::string token;
};

TEST_F(DoorTables, ATableMadeThroughTheDoorIsLoggedOnceAsThisPerson) {
    const std::string address = own("shared", 2);
    auto live = raise(address);
    const auto connected = connect(live);
    ASSERT_TRUE(connected) << connected.error().message;
    const net::Session& session = *connected;
    for (const std::string id : {"a", "b"}) {
        const std::string answer = ask(session, "KV.PUT t/tasks/" + id, R"({"x":1})");
        EXPECT_EQ(status_of(answer), "200") << answer;
    }
    const auto rows = file_rows(*d, address, folder_of("shared"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "tasks.table.jsonl");
    EXPECT_TRUE(rows[0].op.table);
    EXPECT_FALSE(rows[0].op.del);
    const auto ops = ops_in(folder_of("shared") / "_meta" / "tables" / "_files.table.jsonl");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].writer, "owner:" + d->user_did());
    // The reconciliation after an exchange finds the row there already.
    const auto reconciled = reconcile_tables(*d, address, folder_of("shared"));
    ASSERT_TRUE(reconciled) << reconciled.error().message;
    EXPECT_EQ(reconciled->tables, std::vector<std::string>{"tasks"});
    EXPECT_EQ(ops_in(folder_of("shared") / "_meta" / "tables" / "_files.table.jsonl").size(), 1u);
}

TEST_F(DoorTables, ALargeTableOfAnOnDemandCopyIsLeftToTheDevicesThatKeepIt) {
    copy("theirs", "theiraddress", [](space::Space& r) { r.replica->on_demand = true; });
    auto live = raise("theiraddress");
    const auto connected = connect(live);
    ASSERT_TRUE(connected) << connected.error().message;
    const net::Session& session = *connected;
    // No device that keeps it answers here: the table is asked of none.
    const std::string refusal = "this table is kept on another device, and none is answering";
    const std::string refused = "503 " + std::to_string(refusal.size()) + " text/plain\n" + refusal;
    // The table photos/raw.large is named with its "/" escaped in a key.
    for (const std::string line : {"KV.PUT t/big.large/a", "KV.GET t/big.large/a", "KV.LIST t/big.large/",
                                   "KV.DEL t/photos%252Fraw.large/a"})
        EXPECT_EQ(ask(session, line, line.starts_with("KV.PUT") ? "{}" : ""), refused) << line;
    EXPECT_FALSE(fs::exists(folder_of("theirs") / "big.large.table.jsonl"));
    EXPECT_TRUE(file_rows(*d, "theiraddress", folder_of("theirs")).empty());

    // A table that is not large is kept here.
    const std::string answer = ask(session, "KV.PUT t/small/a", "{}");
    EXPECT_EQ(status_of(answer), "200") << answer;
}

}  // namespace
}  // namespace tarnwick::daemon::door_tables_test
