// The fixture of the tests that run the real program on a temporary data
// root: its environment (the vault key, a test relay, no reflector, a short
// republish period), starting it until its banner has shown, stopping it and
// waiting for the signoff child it leaves, and what it writes of itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "net/net_test_util.hpp"
#include "peer/runtime.hpp"
#include "program_run.hpp"
#include "running.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/person_record.hpp"
#include "substrate/signed_packet.hpp"
#include "substrate/test_relay.hpp"
#include "util/bytes.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing {

// Whether a pushed body is a space's sealed record: neither a person's
// record nor one that opens without a key, as this computer's record does.
inline bool sealed_space_record(const std::string& address, const std::string& body) {
    const auto packet = hail::SignedPacket::from_relay(address, as_bytes(body));
    return packet && !packet->open_person() && !packet->open(nullptr);
}

class ProgramTest : public TempFolderTest {
protected:
    // Each test program runs under a vault key of its own.
    explicit ProgramTest(const char* vault_key) : vault_key_(vault_key), key{"TARNWICK1_VAULT_KEY", vault_key} {}
    void TearDown() override { peer::stop(); }

    Environment env() const {
        return program_env(temp(), vault_key_, relay.url());
    }
    std::filesystem::path folder() const { return temp() / "accounts" / "default"; }

    std::unique_ptr<Running> start() {
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    // Stops the program and waits for the signoff child it leaves to push
    // its closed records, so that no process of the test is left running.
    void stop(Running& daemon) const { stop_program(daemon, folder()); }
    // The door's UDP port as the program recorded it; 0 before it has.
    std::uint16_t door_port() const { return door_port_of(folder()); }
    // The address the program first pushed a sealed space record for: its
    // home (this computer's record and the person's are pushed besides).
    std::string home_address() const {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& request : relay.requests())
                if (request.method == "PUT" && sealed_space_record(request.path.substr(1), request.body))
                    return request.path.substr(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

private:
    const char* vault_key_;

protected:
    ScopedEnv key;
    TestRelay relay;
    net::test::Runner client;
};

}  // namespace tarnwick::testing
