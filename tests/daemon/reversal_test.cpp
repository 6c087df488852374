// Connection reversal as the daemon answers it: a door that asks to be
// hailed back is answered once a minute, and an offer of a connection back
// finds this device's running door only for a space served here.

#include <gtest/gtest.h>

#include <future>

#include "daemon/caches.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "daemon/runtime.hpp"
#include "daemon/ways/ways.hpp"
#include "door/cert.hpp"
#include "door/live_space.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::reversal_test {
namespace {

namespace fs = std::filesystem;

class Reversal : public testing::DaemonTest {
protected:
    void SetUp() override { d = make(); }

    // `hail_back` as the door calls it: on a thread of the runtime.
    void hail(const std::string& hash) {
        std::promise<void> done;
        runtime.blocking([&] {
            daemon::hail_back(*d, "S", hash);
            done.set_value();
        });
        done.get_future().wait();
    }
    bool marked(const std::string& hash) { return d->caches().called_back.contains(hash); }

    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    Runtime runtime{1, 1};
    std::shared_ptr<Daemon> d;
};

TEST_F(Reversal, ADoorIsHailedBackOnceAMinute) {
    const std::string hash(43, 'H');
    hail(hash);
    EXPECT_TRUE(marked(hash));
    // A repeat within the minute does not move the mark: it still ends a
    // minute after the first.
    clock.advance(std::chrono::seconds(59));
    hail(hash);
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(marked(hash));
    // A minute on, the same door is answered again.
    hail(hash);
    EXPECT_TRUE(marked(hash));
    // An empty word asks nothing, and off the runtime nothing can be held.
    hail("");
    EXPECT_FALSE(marked(""));
    daemon::hail_back(*d, "S", "other");
    EXPECT_FALSE(marked("other"));
}

TEST_F(Reversal, AnOfferFindsTheRunningDoorOnlyForASpaceServedHere) {
    auto none = back_door(*d, "spaceone");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no door runs here");

    ASSERT_TRUE(bring_door_up(*d, runtime));
    auto unserved = back_door(*d, "spaceone");
    ASSERT_FALSE(unserved);
    EXPECT_EQ(unserved.error().message, "spaceone is not served here");

    const fs::path folder = temp() / "live";
    fs::create_directories(folder / "_meta");
    auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
    ASSERT_TRUE(rows);
    auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt);
    serve_live(*d, std::make_shared<door::LiveSpace>("spaceone", "door", d->user_did(), folder, space::Space{},
                                                     std::make_shared<door::RowStore>(std::move(*rows)),
                                                     std::move(access), daemon_link(*d), std::nullopt));
    auto back = back_door(*d, "spaceone");
    ASSERT_TRUE(back) << back.error().message;
    const auto kept = door::KeptCert::from_json(*d->vault().get_str("door_cert"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(back->hash, door::hash_text(kept->identity()->second));
    // Its proof, shown to another door, proves this door there and nowhere else.
    const std::string other(43, 'O');
    auto proof = back->prove(other);
    ASSERT_TRUE(proof) << proof.error().message;
    EXPECT_EQ(door::back_proved(*proof, other), back->hash);
    EXPECT_EQ(door::back_proved(*proof, std::string(43, 'P')), std::nullopt);
    withdraw_door(*d);
}

}  // namespace
}  // namespace tarnwick::daemon::reversal_test
