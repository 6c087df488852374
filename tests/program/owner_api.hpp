#pragma once
// The owner API of a running program, as curl asks it: the loopback web
// address its banner names, and a bearer token for a code from
// `tarnwick code`, exchanged at the sign-in as the owner's page does.

#include <gtest/gtest.h>

#include <regex>
#include <string>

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

// The session token of a fresh sign-in at `base`; empty (and a failure
// recorded) when either step fails.
inline std::string owner_token(const std::string& base, const Environment& env) {
    const Ran ran = run({"code"}, env);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    if (ran.status != 0) return {};
    const std::string code = ran.out.substr(0, ran.out.find('\n'));
    const std::string answer = curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" + code +
                                    "\"}' " + base + "/owner/api/session");
    std::smatch m;
    const bool signed_in = std::regex_search(answer, m, std::regex("^\\{\"token\":\"([0-9a-f]{64})\"\\} 200$"));
    EXPECT_TRUE(signed_in) << code << ": " << answer;
    return signed_in ? m[1].str() : "";
}

}  // namespace tarnwick::testing
