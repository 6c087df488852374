#pragma once
// A daemon over a fresh profile in a temporary data root, its vault opened
// with a key from the environment, on a clock that stands still until the
// test moves it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "daemon/daemon.hpp"
#include "fault_env.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing {

inline constexpr const char* k_test_vault_key = "0101010101010101010101010101010101010101010101010101010101010101";

class DaemonTest : public TempFolderTest {
protected:
    std::filesystem::path profile(const std::string& name = "work") const { return temp() / "accounts" / name; }

    std::shared_ptr<daemon::Daemon> make(const std::string& name = "work", daemon::Reaches reaches = {}) {
        auto d = daemon::Daemon::make(profile(name), daemon::ListenAddress{"127.0.0.1", 41000}, std::move(reaches),
                                      clock);
        EXPECT_TRUE(d) << (d ? "" : d.error().message);
        return d ? *d : nullptr;
    }

    ScopedEnv key{"TARNWICK1_VAULT_KEY", k_test_vault_key};
    ScopedEnv serve{"TARNWICK1_SERVE", nullptr};
    ScopedEnv test_mode{"TARNWICK1_TEST_MODE", nullptr};
    ScopedEnv republish{"TARNWICK1_REPUBLISH_SECS", nullptr};
    // A door brought up here never asks the machine's real router.
    ScopedEnv portmap{"TARNWICK1_PORTMAP", "0"};
    TickEnv clock;
};

}  // namespace tarnwick::testing
