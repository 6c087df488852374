// A frame session on a collaborator's copy kept on demand: its rows of a
// large table, which the copy leaves to others, are written and read on
// the owner's real `tarnwick`, which keeps the table.

#include <gtest/gtest.h>

#include <sstream>

#include "copy_fixture.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/start.hpp"
#include "door/live_space.hpp"
#include "door/worker_services.hpp"
#include "frames/arbiter.hpp"
#include "frames/manifest.hpp"

namespace tarnwick::testing::worker_forward_program_test {
namespace {

namespace fs = std::filesystem;

class WorkerForward : public CopyFixture {};

TEST_F(WorkerForward, ALargeTableIsAskedOfTheDeviceThatKeepsIt) {
    // The copy is kept on demand and knows the owner's door it joined through.
    auto record = space::Space::load(copy());
    ASSERT_TRUE(record) << record.error().message;
    record->replica->on_demand = true;
    record->replica->door = way();
    ASSERT_TRUE(record->save(copy()));
    std::ostringstream said;
    daemon::start_all(*copy_daemon, said);
    auto live = daemon::live_space(*copy_daemon, address);
    ASSERT_TRUE(live) << said.str();

    const fs::path code = temp() / "frame";
    fs::create_directories(code);
    auto run = std::make_shared<door::FrameRun>();
    run->id = "s1";
    run->source = code.string();
    auto manifest = library::Manifest::parse(R"({"frame_type":"tandem","data":"write"})");
    ASSERT_TRUE(manifest);
    run->parsed = std::make_shared<library::Manifest>(std::move(*manifest));
    live->runs.write([&](auto& runs) { runs.push_back(run); });
    const auto kv = [&](json fields) {
        fields["frame"] = address + "/s1";
        fields["code"] = arbiter::code_key(code);
        const auto acting = arbiter::instance_of(
            [&](std::string_view at) -> std::shared_ptr<const door::LiveSpace> {
                return daemon::live_space(*copy_daemon, at);
            },
            fields);
        return acting ? arbiter::kv_for_worker(*acting, fields) : Result<json>(std::unexpected(acting.error()));
    };

    const auto put = kv({{"op", "put"}, {"key", "t/big.large/r 1"}, {"value", R"({"n":1})"}});
    ASSERT_TRUE(put) << put.error().message << "\n" << owner->err();
    EXPECT_EQ(put->at("key"), "t/big.large/r 1");
    EXPECT_EQ(put->at("value"), R"({"n":1})");
    const auto got = kv({{"op", "get"}, {"key", "t/big.large/r 1"}});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->at("value"), R"({"n":1})");
    EXPECT_EQ(kv({{"op", "get"}, {"key", "t/big.large/none"}}).value(), json(nullptr));
    const auto listed = kv({{"op", "list"}, {"key", "t/big.large/"}});
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).at("key"), "t/big.large/r 1");
    const auto queried = kv({{"op", "query"}, {"key", "t/big.large/"}, {"value", R"({"where":{"n":1}})"}});
    ASSERT_TRUE(queried) << queried.error().message;
    EXPECT_EQ(queried->at("total"), 1);

    // The row lies in the owner's table, and the copy keeps none of it.
    EXPECT_FALSE(fs::exists(copy() / "big.large.table.jsonl"));
    const auto kept = store::Store::peek(served() / "big.large.table.jsonl", "");
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().key, "r 1");
    EXPECT_EQ(kept->front().value, R"({"n":1})");

    // With the owner's program stopped, no keeper answers.
    stop_owner();
    forget_ways();
    EXPECT_EQ(kv({{"op", "get"}, {"key", "t/big.large/r 1"}}).error().message,
              "this table is kept on another device, and none is answering");
}

}  // namespace
}  // namespace tarnwick::testing::worker_forward_program_test
