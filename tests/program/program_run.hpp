#pragma once
// The real `tarnwick` program as the tests run it: the environment it
// starts in, the door port it records, and its stop. Main thread; the stop
// blocks until the program and what it leaves behind are done.

#include <csignal>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <thread>

#include "running.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing {

// Its data root and vault key, the test's relay and no reflector (the
// pairing beacon's none either: unset, it would use those on the internet), records
// pushed again every 5 s, and every other setting the program reads unset
// (a pairing code's test life too, which a test sets when it needs one),
// so that nothing of the test runner's own environment leaks in. Snapshots
// run at the program's own priority, not the lowest: a test waits on them
// beside a build that keeps every core busy.
inline Environment program_env(const std::filesystem::path& data, const std::string& vault_key,
                               const std::string& relays) {
    return {{"TARNWICK1_DATA", data.string()},  {"TARNWICK1_VAULT_KEY", vault_key},
            {"TARNWICK1_PROFILE", std::nullopt},   {"TARNWICK1_PORT", std::nullopt},
            {"TARNWICK1_RELAYS", relays},          {"TARNWICK1_REFLECTOR", ""},
            {"TARNWICK1_SERVE", std::nullopt},     {"TARNWICK1_TEST_MODE", std::nullopt},
            {"TARNWICK1_PAIR", std::nullopt},      {"TARNWICK1_SUPERVISED", std::nullopt},
            {"TARNWICK1_MANAGED", std::nullopt},   {"INVOCATION_ID", std::nullopt},
            {"NOTIFY_SOCKET", std::nullopt},       {"TARNWICK1_DOOR_PORT", std::nullopt},
            {"TARNWICK1_ALLOW_PUBLISH", std::nullopt}, {"TARNWICK1_REPUBLISH_SECS", "5"},
            {"TARNWICK1_PORTMAP", "0"},            {"TARNWICK1_PAIR_REFLECTOR", ""},
            {"TARNWICK1_TEST_CODE_SECS", std::nullopt}, {"TARNWICK1_TEST_INVITE_SECS", std::nullopt},
            {"TARNWICK1_TEST_PRESENCE_SECS", std::nullopt}, {"TARNWICK1_TEST_BACKUP_SECS", std::nullopt},
            {"TARNWICK1_TEST_BACKUP_AHEAD", std::nullopt}, {"TARNWICK1_TEST_BACKUP_PRIORITY", "kept"}};
}

// The door's UDP port as the program of the profile in `folder` recorded
// it; 0 before it has.
inline std::uint16_t door_port_of(const std::filesystem::path& folder) {
    std::smatch m;
    const std::string instance = slurp(folder / "instance.json");
    if (!std::regex_search(instance, m, std::regex("\"door\":([0-9]+)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Stops the program of the profile in `folder`. Its closed records go out
// from the `signoff` child it leaves behind, which outlives it: waited for
// until that child says it is done (each child writes its log afresh), so
// that no process of the test is left running.
inline void stop_program(Running& daemon, const std::filesystem::path& folder) {
    const std::filesystem::path log = folder / "signoff.log";
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (slurp(log).find("reached a relay") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace tarnwick::testing
