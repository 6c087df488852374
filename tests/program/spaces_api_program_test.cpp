// The owner's spaces of the real program, asked with curl after a sign-in
// by `tarnwick code`: a new space, the list, one view, the joined list, the
// sync state, the waiting list, and a long poll woken by a creation.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "owner_api.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::spaces_api_program_test {
namespace {

// Runs the daemon on a fresh temporary folder for each test and asks its owner API through curl
// command lines. Set-up waits for the daemon's output, finds its web address and gets a token; the
// base address and the header built from these go into every later request. Answers come back as
// one text, which is split into body and status before the body is compared or parsed. The
// long-poll checks instead hand the raw curl answer to a shared helper, which runs an action and
// reports the topic that woke the poll.
constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";

// A curl answer split into its body and its status.
struct Answer {
    std::string body;
    int status = 0;
};
// Cuts at the last space, since a body may hold spaces itself: `{"name":"A B"} 200` gives the JSON
// and 200. Text without a space is kept whole as the body with status 0, which no check for a real
// status accepts.
Answer split(const std::string& answer) {
    const auto space = answer.rfind(' ');
    if (space == std::string::npos) return {answer, 0};
    return {answer.substr(0, space), std::atoi(answer.c_str() + space + 1)};
}

class SpacesApi : public TempFolderTest {
protected:
    // The order matters: the address is looked up once the awaited line is out, and the token is
    // asked for at that address. A skip or a failed ASSERT here keeps the test body from running,
    // so tests may take `daemon`, `base` and `auth` as set.
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        const std::string at = web_base(*daemon);
        ASSERT_FALSE(at.empty()) << daemon->out();
        base = at + "/owner/api/";
        const std::string token = owner_token(at, env());
        ASSERT_FALSE(token.empty());
        // The trailing space separates the header from whatever argument is appended next.
        auth = "-H 'Authorization: Bearer " + token + "' ";
    }
    // Shared by the daemon and the token request, so both work on the same folder and key.
    Environment env() const { return owner_env(temp(), k_key); }
    // The single quotes keep the shell from acting on a `?` or `&` in the path.
    Answer get(const std::string& path) { return split(curl(auth + "'" + base + path + "'")); }
    // The body goes between single quotes on a shell command line, so it must not contain one.
    Answer create(const std::string& body) {
        const std::string json_post = "-X POST -H 'Content-Type: application/json' --data '";
        return split(curl(auth + json_post + body + "' " + base + "spaces"));
    }
    // Returns curl's answer unsplit. The function holds `this`, so it must not outlive the
    // fixture.
    FeedAsk feed() {
        return [this](const std::string& query) { return curl(auth + "'" + base + query + "'"); };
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

    // The padding is trimmed from the name, and the unknown field is ignored rather than refused.
    const Answer made = create(R"({"name":"  Plans ","other":1})");
    ASSERT_EQ(made.status, 200) << made.body << daemon->err();
    const json view = json::parse(made.body);
    const std::string address = view["address"].get<std::string>();
    EXPECT_EQ(view["name"], "Plans");
    EXPECT_EQ(view["open"], true) << "the view is of the space opened";
    // This name has neither a slash nor a leading dot, yet is refused with the same sentence.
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

    // Two spaces exist by now, but both are this device's own, so the joined list stays empty.
    EXPECT_EQ(get("joined").body, "[]");
    const Answer sync = get("spaces/" + address + "/sync");
    EXPECT_EQ(sync.status, 200);
    // Compared as text, so a field added, renamed or moved fails here too.
    EXPECT_EQ(sync.body,
              R"({"keepers":{"full":0,"on_demand":0},"replicas":0,"status":{"conflicts":0,"missing":0,"pending":0,"synced_at":0}})");
    EXPECT_EQ(get("spaces/nowhere/sync").body, "no space at nowhere on this device");

    const Answer waiting = get("waiting");
    EXPECT_EQ(waiting.status, 200);
    EXPECT_EQ(waiting.body, R"({"items":[],"seen":0,"unseen":0})");
}

// The round number goes into the name, so each call of the action creates a differently named
// space.
TEST_F(SpacesApi, LongPollWakesOnCreate) {
    const FeedWake woke = wake_on(feed(), [&](int round) {
        const Answer made = create(R"({"name":"Round )" + std::to_string(round) + R"("})");
        EXPECT_EQ(made.status, 200) << made.body;
    });
    EXPECT_EQ(woke.topic, "spaces") << woke.answer;
}

// A space's settings, switches and actions on the real program.
TEST_F(SpacesApi, SettingsSwitchesAndActionWords) {
    const Answer made = create(R"({"name":"Plans"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string a = json::parse(made.body)["address"].get<std::string>();
    std::string home;
    for (const auto& space : json::parse(get("spaces").body))
        if (space.value("home", false)) home = space["address"].get<std::string>();
    ASSERT_FALSE(home.empty());
    const auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
        return split(curl(auth + "-X " + method + " -H 'Content-Type: application/json' --data '" + body + "' '" + base +
                          path + "'"));
    };
    // A change with no fields is still accepted and still wakes the poll.
    const FeedWake woke = wake_on(feed(), [&](int) {
        const Answer patched = send("PUT", "spaces/" + a, "{}");
        EXPECT_EQ(patched.status, 200) << patched.body;
        EXPECT_EQ(json::parse(patched.body, nullptr, false).value("address", ""), a);
    });
    EXPECT_EQ(woke.topic, "spaces") << woke.answer;

    const Answer described = send("PUT", "spaces/" + a, R"({"description":")" + std::string(700, 'd') + R"(","renderer":"  "})");
    ASSERT_EQ(described.status, 200) << described.body;
    // A long description is cut, not refused: 700 characters go in and 600 are kept.
    EXPECT_EQ(json::parse(described.body)["description"], std::string(600, 'd'));

    EXPECT_EQ(send("POST", "spaces/" + a + "/access/ask", R"({"tier":"open"})").body,
              "only an agent asks; set it with PUT access");
    const Answer home_off = send("POST", "spaces/" + home + "/online", R"({"on":false})");
    EXPECT_EQ(home_off.status, 400);
    EXPECT_EQ(home_off.body, "your home stays open: it is where your other devices come in");
    // The pause is the person's own act in the home: a row whose key and
    // value only the person's devices can tell from the address.
    const auto paused_rows = [&] {
        const Answer listed = get("spaces/" + home + "/kv?prefix=me/paused/");
        EXPECT_EQ(listed.status, 200) << listed.body;
        return listed.body;
    };
    // Keeps just the rows that hold a string value. A resume may leave a row without one, so an
    // ended pause is checked through this and not by comparing the raw answer with `[]`.
    const auto standing = [&] {
        json rows = json::array();
        for (const auto& op : json::parse(paused_rows(), nullptr, false))
            if (op.contains("value") && op["value"].is_string()) rows.push_back(op);
        return rows;
    };
    // The fallback is the opposite of what was asked, so an answer lacking `online` fails the
    // caller: `online(true)` would then return false.
    const auto online = [&](bool on) {
        const Answer answer = send("POST", "spaces/" + a + "/online", on ? R"({"on":true})" : R"({"on":false})");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body, nullptr, false).value("online", !on);
    };
    EXPECT_TRUE(online(true));
    EXPECT_EQ(paused_rows(), "[]") << "a resume without a pause writes nothing";
    EXPECT_FALSE(online(false));
    const json act = standing();
    ASSERT_EQ(act.size(), 1u) << paused_rows();
    const std::string key = act[0]["key"].get<std::string>();
    const std::string value = act[0]["value"].get<std::string>();
    EXPECT_TRUE(key.starts_with("me/paused/")) << key;
    // The prefix has 10 characters, so the whole key has 36.
    EXPECT_EQ(key.size(), std::string("me/paused/").size() + 26) << key;
    EXPECT_EQ(key.find(a), std::string::npos) << key;
    EXPECT_EQ(value.find(a), std::string::npos) << value;
    // Three steps show the value gives nothing away: it is not readable JSON, it decodes as
    // base64url, and the decoded bytes do not contain the address either.
    EXPECT_TRUE(json::parse(value, nullptr, false).is_discarded()) << value;
    const auto sealed = base64url_decode(value);
    ASSERT_TRUE(sealed) << value;
    const std::string opened(sealed->begin(), sealed->end());
    EXPECT_EQ(opened.find(a), std::string::npos) << "the act is sealed, not just encoded";
    EXPECT_TRUE(online(true));
    EXPECT_TRUE(standing().empty()) << paused_rows();
    // Kept as raw text, so the second resume is caught even if it rewrites a row that holds no
    // value.
    const std::string after_resume = paused_rows();
    EXPECT_TRUE(online(true));
    EXPECT_EQ(paused_rows(), after_resume) << "a second resume writes nothing";

    EXPECT_EQ(send("POST", "spaces/" + a + "/on_demand", R"({"on":true})").body,
              "the device where a space is kept keeps it whole");
    // A 204 carries no body, so the effect is read back from the space's rows.
    EXPECT_EQ(send("PUT", "spaces/" + a + "/requests", R"({"on":true})").status, 204);
    EXPECT_NE(get("spaces/" + a + "/kv?prefix=settings/requests").body.find("\"value\":\"on\""), std::string::npos);
    EXPECT_EQ(send("PUT", "spaces/" + a + "/requests", R"({"on":false})").status, 204);

    // Read before the rotation, as the old fragment is what the new one must differ from.
    const std::string fragment = json::parse(get("spaces/" + a).body)["link_fragment"].get<std::string>();
    const Answer rotated = send("POST", "spaces/" + a + "/rotate", "{}");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    EXPECT_NE(json::parse(rotated.body)["link_fragment"], fragment);
    // Action words are matched by case: `rotate` worked just above, while `Rotate` is as unknown
    // as `delete`. Both get a 404 with an empty body.
    for (const std::string word : {"Rotate", "delete"}) {
        const Answer refused = send("POST", "spaces/" + a + "/" + word, "{}");
        EXPECT_EQ(refused.status, 404) << word;
        EXPECT_TRUE(refused.body.empty()) << word << ": " << refused.body;
    }
}

// The people's routes of the running program: an unknown space has nobody
// and takes no asks; an invitation passes its own checks and is minted;
// an answer without `accept` is refused by the reader.
TEST_F(SpacesApi, PeopleRoutesAnswerAsBuilt) {
    const auto send = [&](const std::string& path, const std::string& body) {
        return split(curl(auth + "-X POST -H 'Content-Type: application/json' --data '" + body + "' '" + base + path +
                          "'"));
    };
    const Answer members = get("spaces/nosuchaddress/members");
    EXPECT_EQ(members.status, 200);
    EXPECT_EQ(members.body, "[]");
    const Answer asks = get("spaces/nosuchaddress/asks");
    EXPECT_EQ(asks.status, 200);
    EXPECT_EQ(asks.body, R"({"asks":[],"on":false})");
    const Answer made = create(R"({"name":"Invited"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string a = json::parse(made.body)["address"].get<std::string>();
    const Answer invited = send("spaces/" + a + "/invite", "{}");
    ASSERT_EQ(invited.status, 200) << invited.body;
    const json invitation = json::parse(invited.body);
    // The request named no role, so this is the default.
    EXPECT_EQ(invitation["role"], "viewer");
    EXPECT_EQ(invitation["id"].get<std::string>().size(), 64u);
    EXPECT_NE(invitation["link"].get<std::string>().find('+'), std::string::npos) << invited.body;
    const Answer decided = send("invitations/" + a, R"({"always":true})");
    EXPECT_EQ(decided.status, 422) << decided.body;
    EXPECT_EQ(decided.body, "the body lacks the field `accept`");
}

}  // namespace
}  // namespace tarnwick::testing::spaces_api_program_test
