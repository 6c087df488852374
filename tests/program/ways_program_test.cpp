// Sync-now of a copy asked of a real `tarnwick` with curl: the copy's door
// is a second real `tarnwick` that serves the same space; the first answers
// the copy's status after one full exchange over its ways and keeps the
// answering way in the copy's state. An own space's address, a door that
// is gone and a request without an owner session each get their answer.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/sync/sync.hpp"
#include "door_program.hpp"
#include "fault_env.hpp"
#include "model/space_folders.hpp"
#include "peer/marks.hpp"
#include "shell.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::testing::ways_program_test {
namespace {

namespace fs = std::filesystem;

class WaysProgram : public DoorProgram {
protected:
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        keeper_role = roles::Role::collaborator;
    }
    fs::path door_root() const { return temp() / "d"; }
    fs::path keeper_root() const { return temp() / "k"; }

    static std::string base_of(Running& daemon) {
        std::smatch m;
        const std::string out = daemon.out();
        if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded"))) return {};
        return "http://127.0.0.1:" + m[1].str();
    }
    std::string owner_token(const fs::path& data, const std::string& base) const {
        const Ran ran = run({"code"}, env(data));
        EXPECT_EQ(ran.status, 0) << ran.err;
        const std::string code = ran.out.substr(0, ran.out.find('\n'));
        const std::string answer = curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" + code +
                                        "\"}' " + base + "/owner/api/session");
        std::smatch m;
        return std::regex_search(answer, m, std::regex("\"token\":\"([0-9a-f]{64})\"")) ? m[1].str() : "";
    }
    std::string person_of(const fs::path& data) const {
        auto kept = vault::Vault::open(folder(data));
        EXPECT_TRUE(kept);
        return kept && kept->first->seed() ? did(kept->first->seed()->user_key()) : std::string();
    }
    std::string home_of(const fs::path& data) const {
        for (auto& [found, record] : space::all(folder(data), Env::system()))
            if (record.home) {
                auto rows = store::Store::open(found / "_meta" / "space.jsonl", "reader");
                if (!rows) continue;
                if (const auto owner = rows->get("settings/owner"); owner && owner->writer.starts_with("owner:did:dht:"))
                    return std::string(owner->writer.substr(14));
            }
        return {};
    }
};

// One full exchange over the copy's ways answers its status (short name: the
// control socket's path is bounded).
TEST_F(WaysProgram, SyncNow) {
    // First starts make both profiles; the keeper's person becomes a
    // collaborator of the space the door serves.
    for (const auto& data : {door_root(), keeper_root()}) {
        auto first = start(data);
        stop(*first, data);
    }
    const std::string keeper_person = person_of(keeper_root());
    ASSERT_FALSE(keeper_person.empty());
    plant(door_root());
    {
        auto rows = rows_of(door_root());
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->put("owner:" + owner_did, "member/" + keeper_person, R"({"role":"collaborator"})"));
    }
    plant(keeper_root());
    auto door = start(door_root());
    const std::string door_way = way(door_root());
    {
        auto record = space::Space::load(space_folder(keeper_root()));
        ASSERT_TRUE(record);
        record->replica->door = door_way;
        ASSERT_TRUE(record->save(space_folder(keeper_root())));
    }
    auto keeper = start(keeper_root());
    const std::string base = base_of(*keeper);
    ASSERT_FALSE(base.empty()) << keeper->out();
    const std::string token = owner_token(keeper_root(), base);
    ASSERT_FALSE(token.empty());
    const std::string auth = "-X POST -H 'Authorization: Bearer " + token + "' ";

    const std::string answer = curl(auth + base + "/owner/api/joined/" + address + "/sync");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer << keeper->err();
    const json status = json::parse(answer.substr(0, answer.size() - 4), nullptr, false);
    ASSERT_TRUE(status.is_object()) << answer;
    EXPECT_EQ(status.value("via", ""), door_way);
    EXPECT_FALSE(status.contains("error")) << answer;
    EXPECT_FALSE(status.contains("ways")) << answer;
    EXPECT_GT(status.value("synced_at", 0), 0);
    const auto state = store::sync::State::load(space_folder(keeper_root()));
    EXPECT_EQ(state.via, door_way);
    EXPECT_EQ(state.level.door, peer::wt::device_of(door_way));
    EXPECT_EQ(state.level.theirs.size(), 16u);

    // An own space is not a copy kept here.
    const std::string home = home_of(keeper_root());
    ASSERT_EQ(home.size(), 52u);
    EXPECT_EQ(curl(auth + base + "/owner/api/joined/" + home + "/sync"), "this device did not join " + home + " 400");
    EXPECT_EQ(curl("-X POST " + base + "/owner/api/joined/" + address + "/sync"), "an owner session is required 401");

    // With the door gone, the failure is the answer and stays in the state.
    stop(*door, door_root());
    const std::string failed = curl(auth + base + "/owner/api/joined/" + address + "/sync");
    EXPECT_TRUE(failed.ends_with(" 400")) << failed;
    EXPECT_NE(failed.find(door_way + ": "), std::string::npos) << failed;
    const auto after = store::sync::State::load(space_folder(keeper_root()));
    EXPECT_TRUE(after.via.empty());
    EXPECT_EQ(after.ways.count(door_way), 1u);
    EXPECT_FALSE(after.error.empty());
    stop(*keeper, keeper_root());
}

// A daemon in this test program keeps a copy whose door is a real
// `tarnwick`: the first exchange is full and notes the level; with nothing
// new on either side the next is spared; a change on this side or the
// door's ends that; a door that no longer takes this device marks the copy
// lapsed, and a later exchange clears it.
TEST_F(WaysProgram, QuietAndLapse) {
    const fs::path data = temp() / "d";
    {
        auto first = start(data);
        stop(*first, data);
    }
    const fs::path here = temp() / "h" / "accounts" / "default";
    // The door checks this device's delegation on its own clock: this one
    // stays behind it, so that no delegation made here is from its future.
    const std::uint64_t t0 = Env::system().now_ms() / 1000 - 600;
    TickEnv clock(t0 * 1000);
    auto made = daemon::Daemon::make(here, daemon::ListenAddress{"127.0.0.1", 41001}, {}, clock);
    ASSERT_TRUE(made) << made.error().message;
    std::shared_ptr<daemon::Daemon> d = *made;
    ASSERT_TRUE(d->install_seed(hail::Seed::generate()));
    const std::string me = d->user_did();
    plant(data);
    {
        // Members only: the door's view refuses anyone else.
        auto record = space::Space::load(space_folder(data));
        ASSERT_TRUE(record);
        record->replica->tier = space::Tier::members;
        ASSERT_TRUE(record->save(space_folder(data)));
    }
    const auto membership = [&](bool member) {
        auto rows = rows_of(data);
        ASSERT_TRUE(rows);
        if (member) ASSERT_TRUE(rows->put("owner:" + owner_did, "member/" + me, R"({"role":"collaborator"})"));
        else ASSERT_TRUE(rows->put("owner:" + owner_did, "member/" + me, std::nullopt));
    };
    membership(true);
    const fs::path copy = here / "spaces" / "Garden";
    auto door = start(data);
    const auto keep_way = [&] {
        auto record = space::Space::make(41, "Garden", clock);
        if (auto old = space::Space::load(copy)) record = *old;
        record.replica = record.replica.value_or(space::Replica{});
        record.replica->address = address;
        record.replica->role = roles::Role::collaborator;
        record.replica->door = way(data);
        ASSERT_TRUE(record.save(copy, clock));
    };
    keep_way();
    ASSERT_TRUE(d->vault().put("joined", as_bytes(json{{address, hex_encode(cap.bytes().view())}}.dump())));
    peer::run_on(client.io);
    namespace ss = store::sync;
    const auto once = [&](bool quiet) {
        clock.advance(std::chrono::seconds(1));
        auto done = daemon::exchange_once(*d, address, quiet);
        EXPECT_TRUE(done.outcome) << done.outcome.error().message << door->err();
        return ss::State::load(copy);
    };

    const auto first = once(true);  // nothing noted since start: full
    EXPECT_EQ(first.via, way(data));
    EXPECT_EQ(first.level.full_at, t0 + 1);
    EXPECT_EQ(first.level.theirs.size(), 16u);

    const auto spared = once(true);
    EXPECT_EQ(spared.level, first.level);  // no full exchange wrote a new note
    EXPECT_EQ(spared.synced_at, t0 + 2);

    const auto forced = once(false);  // sync-now is always full
    EXPECT_EQ(forced.level.full_at, t0 + 3);

    spill(copy / "mine.txt", "new here");  // a change on this side
    const auto after_mine = once(true);
    EXPECT_EQ(after_mine.level.full_at, t0 + 4);
    EXPECT_EQ(once(true).level.full_at, t0 + 4);  // quiet again

    // The door restarted after `change`, on a new port; this program's
    // transport forgets the connection it held to the one that stopped.
    const auto restart = [&](const std::function<void()>& change) {
        stop(*door, data);
        change();
        peer::stop();
        door = start(data);
        peer::run_on(client.io);
        keep_way();
    };

    // A change at the door: its rows written while it is stopped.
    restart([&] {
        auto rows = rows_of(data);
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->put("owner:" + owner_did, "note/1", R"("hello")"));
    });
    const auto after_theirs = once(true);
    EXPECT_EQ(after_theirs.level.full_at, t0 + 6);

    // The door no longer takes this device: the copy lapses.
    restart([&] { membership(false); });
    clock.advance(std::chrono::seconds(1));
    auto refused = daemon::exchange_once(*d, address, false);
    ASSERT_FALSE(refused.outcome);
    EXPECT_NE(refused.outcome.error().message.find("members only"), std::string::npos)
        << refused.outcome.error().message;
    EXPECT_EQ(ss::State::load(copy).lapsed, t0 + 7);

    restart([&] { membership(true); });
    once(false);
    EXPECT_EQ(ss::State::load(copy).lapsed, 0u);
    stop(*door, data);
}

}  // namespace
}  // namespace tarnwick::testing::ways_program_test
