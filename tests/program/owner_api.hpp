#pragma once
// The owner API of a running program, as curl asks it: the loopback web
// address its banner names, and a bearer token for a code from
// `tarnwick code`, exchanged at the sign-in as the owner's page does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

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
            {"TARNWICK1_TEST_BACKUP_PRIORITY", "kept"},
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

// What one long poll of the owner feed (`events?wait=...`) answered.
struct FeedWake {
    std::string answer;                // curl's "<body> <status>"
    int status = 0;
    std::optional<std::string> topic;  // the notice that woke it; none when it answered at once or timed out
    std::uint64_t seq = 0;
};

inline FeedWake read_wake(std::string answer) {
    FeedWake wake;
    std::smatch m;
    if (std::regex_match(answer, m, std::regex(R"re(\{"changed":(null|"([a-z_/-]+)"),"seq":([0-9]+)\} ([0-9]+))re"))) {
        if (m[2].matched) wake.topic = m[2].str();
        wake.seq = std::stoull(m[3].str());
        wake.status = std::stoi(m[4].str());
    }
    wake.answer = std::move(answer);
    return wake;
}

// Asks the owner feed one query (`events?...`) and gives curl's answer.
using FeedAsk = std::function<std::string(const std::string& query)>;

// Runs the steps of `act` while one long poll of the feed waits from the
// count read just before them, and gives what woke the poll.
//
// Two notices that no step controls can wake a poll first, and the round
// is then run again, its steps included:
// - the poll is subscribed before it compares its mark, so steps that
//   tell before the poll was read answer it at once with no topic; each
//   later round holds the steps back 50 ms longer, so that a busy
//   machine reads its poll first at last (20 rounds);
// - the sign-in that gave the test its token writes this device's
//   sign-ins row in the background and tells "signins" once it has. It
//   tells once: a second "signins" is the steps' own, and is given back.
// `act` is told its round: steps that make something name it afresh.
inline FeedWake wake_on(const FeedAsk& ask, const std::function<void(int round)>& act) {
    bool signins_seen = false;
    FeedWake wake;
    for (int round = 0; round < 20; ++round) {
        const FeedWake now = read_wake(ask("events?wait=0"));
        EXPECT_EQ(now.status, 200) << now.answer;
        auto waiting = std::async(std::launch::async, [&ask, after = now.seq] {
            return ask("events?wait=60&after=" + std::to_string(after));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50) * round);
        act(round);
        wake = read_wake(waiting.get());
        if (wake.status != 200) return wake;
        if (!wake.topic) continue;
        if (*wake.topic == "signins" && !signins_seen) {
            signins_seen = true;
            continue;
        }
        return wake;
    }
    ADD_FAILURE() << "no round's poll was read before its steps told: " << wake.answer;
    return wake;
}

}  // namespace tarnwick::testing
