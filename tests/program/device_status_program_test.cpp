// Two real programs as the person's two devices, B keeping a copy of A's
// home: A's owner route lists B's status while B runs and marks B
// unreachable once it stopped; A removes B's record and lists the removal.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/devices/identity.hpp"
#include "daemon/spaces/caps.hpp"
#include "owner_api.hpp"
#include "shell.hpp"
#include "two_devices.hpp"

namespace tarnwick::testing::device_status_program_test {
namespace {

class DeviceRoads : public TwoDevices {
protected:
    std::string owner_call(const std::string& how, const std::string& path) {
        return curl("-X " + how + " -H 'Authorization: Bearer " + token + "' " + base + path);
    }
    // The body of a curl answer ("<body> <status>").
    static std::pair<std::string, std::string> split(const std::string& answer) {
        const auto space = answer.rfind(' ');
        if (space == std::string::npos) return {answer, ""};
        return {answer.substr(0, space), answer.substr(space + 1)};
    }
    // A's gathered status until `done` holds of B's entry, for at most the
    // patience; B's last entry (null when none came).
    json wait_for_b(const std::function<bool(const json&)>& done) {
        json last;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            const auto [body, status] = split(owner_call("GET", "/owner/api/devices/status"));
            EXPECT_EQ(status, "200") << body;
            const json all = json::parse(body, nullptr, false);
            if (all.is_object() && all.contains(device_key->address())) {
                last = all[device_key->address()];
                if (done(last)) return last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return last;
    }

    std::string base;
    std::string token;
};

// B answers while it runs and is unreachable once stopped; A removes B's
// record and lists its removal row.
TEST_F(DeviceRoads, StatusAndRemoval) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    ASSERT_NO_FATAL_FAILURE(keep_home_on_b());
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    // B keeps copies only: it opens no door of its own to say so.
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    base = web_base(*a.running);
    ASSERT_FALSE(base.empty()) << a.running->out();
    Environment a_env = env(a);
    a_env["TARNWICK1_TEST_MODE"] = "1";
    token = owner_token(base, a_env);
    ASSERT_FALSE(token.empty());

    const json on = wait_for_b([](const json& entry) { return entry.contains("blocks"); });
    ASSERT_TRUE(on.contains("blocks")) << on.dump() << "\nA: " << a.running->err() << "\nB: " << b.running->err();
    EXPECT_EQ(on["blocks"], true);
    EXPECT_TRUE(on["uptime_secs"].is_number_unsigned());
    EXPECT_GE(on["spaces"].get<int>(), 2) << "the space and the home";

    // A removes B's record: its removal row is listed, a second removal is
    // refused.
    const auto [removed_body, removed_status] = split(owner_call("DELETE", "/owner/api/devices/" + device_key->address()));
    EXPECT_EQ(removed_status, "204") << removed_body;
    const auto [again_body, again_status] = split(owner_call("DELETE", "/owner/api/devices/" + device_key->address()));
    EXPECT_EQ(again_status, "409");
    EXPECT_EQ(again_body, "no device " + device_key->address());
    stop(b);

    // B stopped: its door row is fresh, so it is asked, and answers nothing.
    const auto [listed, listed_status] = split(owner_call("GET", "/owner/api/removed"));
    EXPECT_EQ(listed_status, "200");
    EXPECT_NE(listed.find("\"device\":\"" + device_key->address() + "\""), std::string::npos) << listed;
    const json off = wait_for_b([](const json& entry) { return entry.contains("reachable"); });
    EXPECT_EQ(off, json::parse(R"({"reachable":false})"));
}

}  // namespace
}  // namespace tarnwick::testing::device_status_program_test
