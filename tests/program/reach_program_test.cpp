// How the real program makes itself reachable: its door row in the home as
// the owner API lists it, rewritten by the periodic refresh only once it is
// as old as the republish period; the person's record at the relay beside
// the space's and this computer's; and a profile that may not publish,
// which sends the relay nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::reach_program_test {
namespace {

using namespace std::chrono_literals;

class ReachProgram : public ProgramTest {
protected:
    ReachProgram() : ProgramTest("0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e") {}
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    }
    Environment env_with(const std::string& name, std::optional<std::string> value) const {
        Environment changed = env();
        changed[name] = std::move(value);
        return changed;
    }
    std::unique_ptr<Running> start_with(const Environment& environment) const {
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, environment);
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    // The rows under "door/" in the space, as the owner API lists them:
    // each key and its value, read in its own member order.
    static std::vector<std::pair<std::string, ordered_json>> door_rows(const std::string& base,
                                                                       const std::string& token,
                                                                       const std::string& space) {
        const std::string answer =
            curl("-H 'Authorization: Bearer " + token + "' '" + base + "/owner/api/spaces/" + space + "/kv?prefix=door/'");
        std::vector<std::pair<std::string, ordered_json>> rows;
        if (!answer.ends_with(" 200")) {
            ADD_FAILURE() << answer;
            return rows;
        }
        const ordered_json listed = ordered_json::parse(answer.substr(0, answer.size() - 4), nullptr, false);
        if (!listed.is_array()) return rows;
        for (const auto& op : listed) {
            ordered_json value = op.value("value", ordered_json());
            if (value.is_string()) value = ordered_json::parse(value.get<std::string>(), nullptr, false);
            rows.emplace_back(op.value("key", ""), std::move(value));
        }
        return rows;
    }
};

TEST_F(ReachProgram, TheDoorRowIsRewrittenOnlyOnceAged) {
    // The refresh runs every 30 s; a period of 40 s leaves the row alone at
    // its first run and rewrites it at a later one.
    constexpr std::uint64_t k_period = 40;
    auto daemon = start_with(env_with("TARNWICK1_REPUBLISH_SECS", std::to_string(k_period)));
    const std::string base = web_base(*daemon);
    ASSERT_FALSE(base.empty()) << daemon->out();
    const std::string token = owner_token(base, env());
    const std::string home = home_address();
    ASSERT_EQ(home.size(), 52u);

    const auto rows = door_rows(base, token, home);
    ASSERT_EQ(rows.size(), 1u);
    const auto& [key, row] = rows.front();
    EXPECT_TRUE(key.starts_with("door/did:dht:")) << key;
    EXPECT_NE(key.find('#'), std::string::npos) << key;
    ASSERT_TRUE(row.is_object()) << row.dump();
    // The row's members in the order they are written, the executor's too;
    // the executor names no device key.
    const auto names = [](const ordered_json& object) {
        std::vector<std::string> out;
        for (const auto& item : object.items()) out.push_back(item.key());
        return out;
    };
    const std::vector<std::string> members = names(row);
    ASSERT_GE(members.size(), 3u) << row.dump();
    EXPECT_EQ(std::vector<std::string>(members.begin(), members.begin() + 3),
              (std::vector<std::string>{"url", "executor", "at"}));
    EXPECT_EQ(row.value("url", ""), base + "/t/" + home);
    ASSERT_TRUE(row.contains("executor")) << row.dump();
    const ordered_json& executor = row["executor"];
    EXPECT_EQ(names(executor), (std::vector<std::string>{"direct_addrs", "cert_hash", "priority", "envelope_base"}));
    EXPECT_FALSE(executor.contains("device_pk")) << executor.dump();
    EXPECT_FALSE(executor.contains("relay_url")) << "no reflector, no relay URL";
    const std::string at = ":" + std::to_string(door_port());
    ASSERT_TRUE(executor["direct_addrs"].is_array() && !executor["direct_addrs"].empty()) << executor.dump();
    EXPECT_EQ(executor["direct_addrs"][0], "127.0.0.1" + at);
    EXPECT_EQ(executor.value("cert_hash", "").size(), 43u);
    EXPECT_EQ(executor.value("priority", 0), 1);
    EXPECT_EQ(executor.value("envelope_base", ""), base);
    EXPECT_TRUE(row["at"].is_number_unsigned()) << row.dump();
    EXPECT_FALSE(row.contains("keeps")) << "the home is kept whole";

    // The first rewrite comes once the row is as old as the period, not at
    // the refresh before; it changes nothing but `at`.
    const std::uint64_t first = row["at"].get<std::uint64_t>();
    const auto until = std::chrono::steady_clock::now() + 150s;
    ordered_json rewritten;
    while (std::chrono::steady_clock::now() < until) {
        const auto now = door_rows(base, token, home);
        if (now.size() == 1 && now.front().second.value("at", first) != first) {
            rewritten = now.front().second;
            break;
        }
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(rewritten.is_object()) << "the periodic refresh never rewrote the row\n" << daemon->err();
    EXPECT_GE(rewritten["at"].get<std::uint64_t>(), first + k_period);
    ordered_json same = rewritten;
    same["at"] = first;
    EXPECT_EQ(same, row);
    stop(*daemon);
}

TEST_F(ReachProgram, ThePersonsRecordReachesTheRelay) {
    auto daemon = start();
    ASSERT_EQ(home_address().size(), 52u);
    std::optional<hail::PersonRecord> person;
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (!person && std::chrono::steady_clock::now() < until) {
        for (const auto& request : relay.requests()) {
            if (request.method != "PUT") continue;
            const auto packet = hail::SignedPacket::from_relay(request.path.substr(1), as_bytes(request.body));
            if (!packet) continue;
            if (auto opened = packet->open_person()) person = *opened;
        }
        if (!person) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(person) << daemon->err();
    EXPECT_TRUE(person->name.empty() && person->location.empty() && person->about.empty());
    EXPECT_FALSE(person->profile) << "a private profile names no home";
    EXPECT_TRUE(person->mailboxes.empty());
    stop(*daemon);
}

TEST_F(ReachProgram, NoPublishingSendsNothing) {
    auto daemon = start_with(env_with("TARNWICK1_ALLOW_PUBLISH", "0"));
    ASSERT_TRUE(daemon->wait_out(" now open")) << daemon->out() << daemon->err();
    // The stop signs closed records; none of them leaves either, and no
    // signoff child is left to push them.
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
    EXPECT_FALSE(std::filesystem::exists(folder() / "signoff.log"));
    for (const auto& request : relay.requests()) EXPECT_NE(request.method, "PUT") << request.path;
}

}  // namespace
}  // namespace tarnwick::testing::reach_program_test
