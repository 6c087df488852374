// One real program with an owner signed in by a key, for the browser tests
// of the room and its entrance: the program, its web base and port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chromium.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing {

class RoomProgram : public TempFolderTest {
protected:
    static constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";

    void SetUp() override {
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        start();
    }
    // Started again by a test that stops it, on the same profile.
    void start() {
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        port = base.substr(base.rfind(':') + 1);
    }
    Environment env() const {
        Environment all = owner_env(temp(), k_key);
        for (const auto& [name, value] : extra_env) all[name] = value;
        return all;
    }
    std::string code() { return one_time_code(env()); }

    // Set by a test's own SetUp before the program starts.
    Environment extra_env;
    std::unique_ptr<Running> daemon;
    std::string base;
    std::string port;
};

}  // namespace tarnwick::testing
