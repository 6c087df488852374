#pragma once
// The owner API of a running program, as curl asks it: the loopback web
// address its banner names, and a bearer token for a code from
// `tarnwick code`, exchanged at the sign-in as the owner's page does.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "running.hpp"
#include "shell.hpp"

namespace tarnwick::testing {

// "http://127.0.0.1:<port>", or empty while the banner has not named it.
inline std::string web_base(Running& running) {
    std::smatch m;
    const std::string out = running.out();
    if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded"))) return {};
    return "http://127.0.0.1:" + m[1].str();
}

// One program's environment with its data under `data` and its vault key
// given: no relays or reflectors (the pairing beacon's included), and nothing inherited that would change
// its profile, port, serving or supervision; the router is never asked.
inline Environment owner_env(const std::filesystem::path& data, std::string_view vault_key) {
    return {{"TARNWICK1_DATA", data.string()}, {"TARNWICK1_VAULT_KEY", std::string(vault_key)},
            {"TARNWICK1_PROFILE", std::nullopt}, {"TARNWICK1_PORT", std::nullopt},
            {"TARNWICK1_RELAYS", ""},            {"TARNWICK1_REFLECTOR", ""},
            {"TARNWICK1_SERVE", std::nullopt},   {"TARNWICK1_SUPERVISED", std::nullopt},
            {"TARNWICK1_REPORT_LOG", std::nullopt}, {"TARNWICK1_PORTMAP", "0"},
            {"TARNWICK1_PAIR_REFLECTOR", ""}};
}

// A one-time code from `tarnwick code`; empty (and a failure recorded)
// when it fails.
inline std::string one_time_code(const Environment& env) {
    const Ran ran = run({"code"}, env);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    if (ran.status != 0) return {};
    return ran.out.substr(0, ran.out.find('\n'));
}

// The session token of a fresh sign-in at `base`; empty (and a failure
// recorded) when either step fails.
inline std::string owner_token(const std::string& base, const Environment& env) {
    const std::string code = one_time_code(env);
    if (code.empty()) return {};
    const std::string answer = curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" + code +
                                    "\"}' " + base + "/owner/api/session");
    std::smatch m;
    const bool signed_in = std::regex_search(answer, m, std::regex("^\\{\"token\":\"([0-9a-f]{64})\"\\} 200$"));
    EXPECT_TRUE(signed_in) << code << ": " << answer;
    return signed_in ? m[1].str() : "";
}

}  // namespace tarnwick::testing
