// Two real programs: a space's settings changed on its owner's device reach
// the copy on another person's device by the programs' own push, only the
// owner switches requests, and the other person leaves the copy through
// the owner API.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "owner_api.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::copy_settings_program_test {
namespace {

class CopySettingsPrograms : public TwoDaemons {
protected:
    // The owner API of one side, asked with curl: "<body> <status>".
    struct Api {
        std::string base;
        std::string token;
    };
    static std::string ask_api(const Api& api, const std::string& args, const std::string& path) {
        return curl("-H 'Authorization: Bearer " + api.token + "' " + args + " '" + api.base + "/owner/api/" + path +
                    "'");
    }
    static json body_of(const std::string& answer) {
        if (answer.size() < 4) return json();
        return json::parse(answer.substr(0, answer.size() - 4), nullptr, false);
    }
    // The change feed's mark now.
    static std::uint64_t seq_of(const Api& api) {
        const json now = body_of(ask_api(api, "", "events?wait=0"));
        return now.is_object() ? now.value("seq", std::uint64_t{0}) : 0;
    }
    // Waits until `holds` is true of the side's view of the space, asking
    // again after each change its feed announces; the last view.
    json view_once(const Api& api, const std::function<bool(const json&)>& holds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90) + k_patience;
        json view;
        while (true) {
            const std::uint64_t mark = seq_of(api);
            view = body_of(ask_api(api, "", "spaces/" + address));
            if ((view.is_object() && holds(view)) || std::chrono::steady_clock::now() >= until) return view;
            ask_api(api, "", "events?wait=20&after=" + std::to_string(mark));
        }
    }
};

TEST_F(CopySettingsPrograms, ReachTheCopyThenLeave) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair_and_open());
    const Api at_a{web_base(*a.running), ""};
    const Api at_b{web_base(*b.running), ""};
    ASSERT_FALSE(at_a.base.empty() || at_b.base.empty());
    const Api as_a{at_a.base, owner_token(at_a.base, env(a))};
    const Api as_b{at_b.base, owner_token(at_b.base, env(b))};
    ASSERT_FALSE(as_a.token.empty() || as_b.token.empty());
    const json before = body_of(ask_api(as_b, "", "spaces/" + address));
    ASSERT_TRUE(before.is_object()) << before.dump();
    ASSERT_NE(before.value("name", ""), "Week plans");
    EXPECT_FALSE(before.contains("description")) << before.dump();
    const std::string json_put = "-X PUT -H 'Content-Type: application/json' --data ";

    const std::string patched =
        ask_api(as_a, json_put + "'{\"name\":\"Week plans\",\"description\":\"What we do this week\"}'", "spaces/" + address);
    ASSERT_TRUE(patched.ends_with(" 200")) << patched;
    EXPECT_EQ(body_of(patched).value("name", ""), "Week plans") << patched;

    const json seen = view_once(as_b, [](const json& view) {
        return view.value("name", "") == "Week plans" && view.value("description", "") == "What we do this week";
    });
    EXPECT_EQ(seen.value("name", ""), "Week plans") << seen.dump() << "\n" << b.running->err();
    EXPECT_EQ(seen.value("description", ""), "What we do this week") << seen.dump();
    ASSERT_TRUE(std::filesystem::is_directory(copy)) << copy;
    // Requests are switched by a manager of the space alone, as each
    // side's served roster tells: A owns it, B collaborates.
    const std::string on = "-X PUT -H 'Content-Type: application/json' --data '{\"on\":true}'";
    EXPECT_EQ(ask_api(as_a, on, "spaces/" + address + "/requests"), " 204");
    EXPECT_EQ(ask_api(as_b, on, "spaces/" + address + "/requests"), "turning requests on takes the manager role 400");
    const std::string listed = ask_api(as_b, "", "joined");
    ASSERT_NE(listed.find(address), std::string::npos) << listed;

    const json left = json{{"left", address}};
    const std::string first = ask_api(as_b, "-X POST", "joined/" + address + "/leave");
    ASSERT_TRUE(first.ends_with(" 200")) << first << "\n" << b.running->err();
    EXPECT_EQ(body_of(first), left) << first;
    EXPECT_FALSE(std::filesystem::exists(copy)) << copy;
    const json joined = body_of(ask_api(as_b, "", "joined"));
    ASSERT_TRUE(joined.is_array()) << joined.dump();
    EXPECT_EQ(joined.dump().find(address), std::string::npos) << joined.dump();
    const std::string again = ask_api(as_b, "-X POST", "joined/" + address + "/leave");
    EXPECT_TRUE(again.ends_with(" 200")) << again;
    EXPECT_EQ(body_of(again), left) << again;

    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::copy_settings_program_test
