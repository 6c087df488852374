// A managed server that is a device of someone's account, updating itself
// with TARNWICK1_AUTO_UPDATE=1 (a device has no control room of its own to
// ask from): its first tick installs the offer and tells the home's doors
// KEY.RESTARTING, which the home notes; with the home stopped it says
// nobody heard it, and restarts all the same.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/rows/rows.hpp"
#include "loopback_http.hpp"
#include "release/release_fixture.hpp"
#include "store/store.hpp"
#include "tarnwick/version.hpp"
#include "two_devices.hpp"

namespace tarnwick::testing::update_device_program_test {
namespace {

namespace fs = std::filesystem;

class DeviceUpdate : public TwoDevices {
protected:
    fs::path root() const { return temp() / "managed"; }
    // B's managed root, and an update server offering 1.2.0 signed with the test's key.
    void manage_b() {
        lay_version(root(), k_version, TARNWICK_PROGRAM);
        fs::create_directories(root() / "run");
        fs::create_symlink(std::string("../app/") + k_version, root() / "run" / "default");
        const std::string bytes = bundle_bytes({"1.2.0", TARNWICK_PROGRAM});
        server.put("/release", {200, bytes, 0, std::nullopt});
        server.otherwise({200, R"({"version":"1.2.0","notes":"n","platforms":{"linux-x86_64":{"url":")" +
                                   server.url("/release") + R"(","signature":")" + signer.sign(bytes) + R"("}}})"});
        b.more["TARNWICK1_MANAGED"] = root().string();
        b.more["TARNWICK1_UPDATES_URL"] = server.url("/");
        b.more["TARNWICK1_RELEASE_KEY"] = signer.key();
        b.more["TARNWICK1_AUTO_UPDATE"] = "1";
    }
    // Waits for B's first tick to install and for B to end by itself: its
    // error output.
    std::string b_installs_and_ends() {
        EXPECT_TRUE(b.running->wait_out("daemon: Tarnwick 1.2.0 is in place; restarting onto it\n",
                                        std::chrono::seconds(120)))
            << b.running->out() << b.running->err();
        EXPECT_EQ(b.running->wait_exit(), 0) << b.running->err();
        std::string err = b.running->err();
        b.running.reset();
        return err;
    }
    // The home's note that B restarts, read from A's log while A is stopped.
    std::optional<std::string> noted() {
        std::optional<std::string> found;
        on_owner([&](daemon::Daemon& d) {
            const auto at = daemon::home_address(d);
            ASSERT_TRUE(at);
            found = daemon::from_log(d, *at, [&](const store::Store& rows) -> std::optional<std::string> {
                for (const store::OpRef& op : rows.since(0))
                    if (op.key == "me/restarting/" + device_key->address() && op.value) return std::string(*op.value);
                return std::nullopt;
            });
        });
        return found;
    }

    LoopbackHttp server;
    Signer signer{temp() / "signer"};
};

TEST_F(DeviceUpdate, AHomeNobodyReachesWarnsAndTheRestartGoesOn) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    ASSERT_NO_FATAL_FAILURE(keep_home_on_b());
    ASSERT_NO_FATAL_FAILURE(manage_b());
    // A, the home, stays stopped.
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    const std::string unheard = b_installs_and_ends();
    EXPECT_NE(unheard.find("restarting: none of your computers heard it (could not reach their Tarnwick ("),
              std::string::npos)
        << unheard;
    EXPECT_NE(unheard.find("); the next start asks for the key\n"), std::string::npos) << unheard;
    EXPECT_EQ(unheard.find("the update didn't finish"), std::string::npos) << unheard;
    EXPECT_EQ(fs::read_symlink(root() / "run" / "default"), "../app/1.2.0");
    EXPECT_FALSE(noted()) << "nobody could have noted it";
}

TEST_F(DeviceUpdate, TheHomeNotesTheRestart) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    ASSERT_NO_FATAL_FAILURE(keep_home_on_b());
    ASSERT_NO_FATAL_FAILURE(manage_b());
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(reach_home_at_a());
    const std::uint64_t before = now_secs();
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    const std::string heard = b_installs_and_ends();
    EXPECT_EQ(heard.find("none of your computers heard it"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("the update didn't finish"), std::string::npos) << heard;
    EXPECT_EQ(fs::read_symlink(root() / "run" / "default"), "../app/1.2.0");
    stop(a);
    const auto at = noted();
    ASSERT_TRUE(at) << "A: " << slurp(a.folder() / "signoff.log");
    EXPECT_GE(std::stoull(*at), before) << *at;
    EXPECT_LE(std::stoull(*at), now_secs()) << *at;
}

}  // namespace
}  // namespace tarnwick::testing::update_device_program_test
