// The owner's spaces of the real program, asked with curl after a sign-in
// by `tarnwick code`: a new space, the list, one view, the joined list, the
// sync state, the waiting list's seam, and a long poll woken by a creation.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>

#include "owner_api.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::spaces_api_program_test {
namespace {

constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";

// A curl answer split into its body and its status.
struct Answer {
    std::string body;
    int status = 0;
};
Answer split(const std::string& answer) {
    const auto space = answer.rfind(' ');
    if (space == std::string::npos) return {answer, 0};
    return {answer.substr(0, space), std::atoi(answer.c_str() + space + 1)};
}

class SpacesApi : public TempFolderTest {
protected:
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        const std::string at = web_base(*daemon);
        ASSERT_FALSE(at.empty()) << daemon->out();
        base = at + "/owner/api/";
        const std::string token = owner_token(at, env());
        ASSERT_FALSE(token.empty());
        auth = "-H 'Authorization: Bearer " + token + "' ";
    }
    Environment env() const {
        return {{"TARNWICK1_DATA", temp().string()}, {"TARNWICK1_VAULT_KEY", std::string(k_key)},
                {"TARNWICK1_PROFILE", std::nullopt}, {"TARNWICK1_PORT", std::nullopt},
                {"TARNWICK1_RELAYS", ""},            {"TARNWICK1_REFLECTOR", ""},
                {"TARNWICK1_SERVE", std::nullopt},   {"TARNWICK1_SUPERVISED", std::nullopt},
                {"TARNWICK1_REPORT_LOG", std::nullopt}};
    }
    Answer get(const std::string& path) { return split(curl(auth + "'" + base + path + "'")); }
    Answer create(const std::string& body) {
        const std::string json_post = "-X POST -H 'Content-Type: application/json' --data '";
        return split(curl(auth + json_post + body + "' " + base + "spaces"));
    }
    std::uint64_t seq() {
        const Answer now = get("events?wait=0");
        EXPECT_EQ(now.status, 200) << now.body;
        return json::parse(now.body)["seq"].get<std::uint64_t>();
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string auth;
};

TEST_F(SpacesApi, CreateListViewJoinedSyncWaiting) {
    const Answer first = get("spaces");
    ASSERT_EQ(first.status, 200) << first.body;
    const json before = json::parse(first.body);
    ASSERT_EQ(before.size(), 1u) << "the home, made at the first start";
    EXPECT_EQ(before[0]["home"], true);

    const Answer made = create(R"({"name":"  Plans ","other":1})");
    ASSERT_EQ(made.status, 200) << made.body << daemon->err();
    const json view = json::parse(made.body);
    const std::string address = view["address"].get<std::string>();
    EXPECT_EQ(view["name"], "Plans");
    EXPECT_EQ(view["open"], true) << "the view is of the space opened";
    EXPECT_EQ(create(R"({"name":"_META. "})").body,
              "a name is one plain segment: no slashes, and it does not start with a dot");
    EXPECT_EQ(create("{}").status, 422);

    const Answer listed = get("spaces");
    ASSERT_EQ(listed.status, 200);
    const json after = json::parse(listed.body);
    ASSERT_EQ(after.size(), 2u) << listed.body;
    // Made within one second, the two come in the order of their indexes.
    std::set<std::string> addresses{after[0]["address"].get<std::string>(), after[1]["address"].get<std::string>()};
    EXPECT_EQ(addresses, (std::set<std::string>{before[0]["address"].get<std::string>(), address}));

    const Answer one = get("spaces/" + address);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(json::parse(one.body)["name"], "Plans");
    EXPECT_EQ(get("spaces/nowhere").body, "this device did not join nowhere");

    EXPECT_EQ(get("joined").body, "[]");
    const Answer sync = get("spaces/" + address + "/sync");
    EXPECT_EQ(sync.status, 200);
    EXPECT_EQ(sync.body, R"({"replicas":0,"status":{"conflicts":0,"missing":0,"pending":0,"synced_at":0}})");
    EXPECT_EQ(get("spaces/nowhere/sync").body, "no space at nowhere on this device");

    const Answer waiting = get("waiting");
    EXPECT_EQ(waiting.status, 501);
    EXPECT_EQ(waiting.body, "the waiting list belongs to owner views, which are not built yet");
}

TEST_F(SpacesApi, LongPollWakesOnCreate) {
    // The poll is subscribed before it compares its mark; a creation that
    // lands before the poll is read makes it answer at once with no topic,
    // and then the round is tried again.
    for (int round = 0; round < 5; ++round) {
        const std::uint64_t mark = seq();
        auto woke = std::async(std::launch::async, [&] { return get("events?wait=60&after=" + std::to_string(mark)); });
        const Answer made = create(R"({"name":"Round )" + std::to_string(round) + R"("})");
        ASSERT_EQ(made.status, 200) << made.body;
        const Answer poll = woke.get();
        ASSERT_EQ(poll.status, 200) << poll.body;
        const json changed = json::parse(poll.body)["changed"];
        if (changed.is_null()) continue;
        EXPECT_EQ(changed, "spaces") << poll.body;
        return;
    }
    FAIL() << "no round's poll was read before its creation";
}

}  // namespace
}  // namespace tarnwick::testing::spaces_api_program_test
