#pragma once
// The environment a test starts the real `tarnwick` program in: its data
// root and vault key, the test's relay and no reflector, records pushed
// again every 5 s, and every other setting the program reads unset, so
// that nothing of the test runner's own environment leaks in.

#include <filesystem>
#include <string>

#include "running.hpp"

namespace tarnwick::testing {

inline Environment program_env(const std::filesystem::path& data, const std::string& vault_key,
                               const std::string& relays) {
    return {{"TARNWICK1_DATA", data.string()},  {"TARNWICK1_VAULT_KEY", vault_key},
            {"TARNWICK1_PROFILE", std::nullopt},   {"TARNWICK1_PORT", std::nullopt},
            {"TARNWICK1_RELAYS", relays},          {"TARNWICK1_REFLECTOR", ""},
            {"TARNWICK1_SERVE", std::nullopt},     {"TARNWICK1_TEST_MODE", std::nullopt},
            {"TARNWICK1_PAIR", std::nullopt},      {"TARNWICK1_SUPERVISED", std::nullopt},
            {"TARNWICK1_MANAGED", std::nullopt},   {"INVOCATION_ID", std::nullopt},
            {"NOTIFY_SOCKET", std::nullopt},       {"TARNWICK1_DOOR_PORT", std::nullopt},
            {"TARNWICK1_ALLOW_PUBLISH", std::nullopt}, {"TARNWICK1_REPUBLISH_SECS", "5"}};
}

}  // namespace tarnwick::testing
