// The agent's owner-API client against a scripted daemon: buying a session
// over the control socket, each refusal's sentence, a session that lapses,
// the forms of bodies and answers, a moved port and a daemon that is silent.

#include <gtest/gtest.h>

#include "mcp/agent.hpp"
#include "owner_stand_in.hpp"

namespace tarnwick::mcp::client_test {
namespace {

using testing::Answer;
using testing::Asked;
using testing::ScriptedControl;
using testing::ScriptedOwner;
using testing::TempFolderTest;

// The client must return this sentence whole when the control socket answers "pending"; the
// comparison is exact, so a change of wording in the agent has to be made here too.
constexpr std::string_view k_pending =
    "Tarnwick is online, but Claude Code has not been authorized yet. Open Tarnwick ▸ Settings ▸ MCP Leases and "
    "click Allow (the menu bar offers it too) to let it use the Tarnwick MCP, then try again.";

// Sessions are minted as "t1", "t2", ...; routes answer as the test says.
class Client : public TempFolderTest {
protected:
    // Members are built before SetUp runs, so the owner already has its port here. The agent was
    // connected while instance.json did not exist yet, so it has to look the port up after
    // `connect`.
    void SetUp() override { testing::note_port(temp(), owner.port()); }

    // Runs on the owner's acceptor thread while the test waits in `agent.api`; the tests change
    // `route` and `minted` between calls, not during one.
    std::optional<Answer> answer(const Asked& asked) {
        if (asked.target == "/owner/api/session") {
            const auto body = parse_json(asked.body);
            if (!body || !(*body)["code"].is_string()) return Answer{400, "no code"};
            // The argument of `value_or` is worked out even when `minted` is set, so `sessions`
            // still goes up: after three purchases with a scripted body, the next usual token
            // would be "t4".
            return Answer{200, minted.value_or(json{{"token", "t" + std::to_string(++sessions)}}.dump())};
        }
        if (route) return route(asked);
        return Answer{200, "[]"};
    }

    int sessions = 0;
    std::optional<std::string> minted;  // the session route's body, when not the usual
    std::function<std::optional<Answer>(const Asked&)> route;
    // What the control socket says to a knock; when unset, the socket closes without a word.
    std::optional<std::string> code_answer = "0123456789abcdef0123456789abcdef";
    // Declared below the state its script reads: members are destroyed in reverse order, so the
    // owner's thread is joined before `route`, `minted` and `sessions` go away.
    ScriptedOwner owner{[this](const Asked& asked) { return answer(asked); }};
    ScriptedControl control{temp(), [this](const std::string&) { return code_answer; }};
    // "work" comes back in the "not running for profile work" sentence, "claude-code" in the line
    // sent to the control socket.
    Agent agent = Agent::connect("work", temp(), "claude-code");
};

TEST_F(Client, BuysASessionOnceAndSendsItsToken) {
    // Hands the received header back as the result, so the expectations can read which token was
    // sent.
    route = [](const Asked& asked) { return Answer{200, R"({"got":")" + asked.headers.at("authorization") + "\"}"}; };
    EXPECT_EQ(agent.api("GET", "spaces"), (json{{"got", "Bearer t1"}}));
    EXPECT_EQ(agent.api("GET", "me"), (json{{"got", "Bearer t1"}}));
    EXPECT_EQ(control.lines(), std::vector<std::string>{"agent claude-code"});
    const auto asked = owner.asked();
    // One purchase and two GETs: the second call reuses "t1" and does not knock again.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].body, R"({"code":"0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(asked[0].headers.count("authorization"), 0u) << "the purchase carries no token";
    EXPECT_EQ(asked[1].method, "GET");
    EXPECT_EQ(asked[1].body, "");
}

TEST_F(Client, EachRefusalOfThePurchaseHasItsSentence) {
    struct Case {
        std::optional<std::string> control;
        std::string sentence;
    };
    // "pending" has a sentence of its own, the "refused: " prefix turns into "not allowed: ", and
    // an unset answer closes the socket before any line is sent.
    for (const Case& c : std::vector<Case>{
             {"pending", std::string(k_pending)},
             {"refused: the keeper is being asked about something else right now",
              "not allowed: the keeper is being asked about something else right now"},
             {std::nullopt, "not allowed: the daemon closed the socket"}}) {
        code_answer = c.control;
        const auto got = agent.api("GET", "spaces");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.sentence);
    }
    EXPECT_EQ(control.lines().size(), 3u) << "every call knocks again";
    // Without a code there is nothing to buy with, so no HTTP request goes out at all.
    EXPECT_EQ(owner.asked().size(), 0u);

    // With a code again, the knock succeeds and the failure moves one step on, to the body of the
    // session route: no token, a token that is not text, and a body that is not JSON.
    code_answer = "0123456789abcdef0123456789abcdef";
    for (const auto& [body, sentence] : std::vector<std::pair<std::string, std::string>>{
             {R"({"tok":"x"})", "the daemon minted no session"},
             {R"({"token":7})", "the daemon minted no session"},
             {"not json", "invalid JSON"}}) {
        minted = body;
        const auto got = agent.api("GET", "spaces");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), sentence);
    }

    // Stopping closes the listening socket but leaves its file in the folder, so the next line
    // removes that as well. The owner still listens and instance.json still names its port: the
    // missing control socket alone makes the sentence.
    control.stop();
    std::filesystem::remove(temp() / "control.sock");
    const auto gone = agent.api("GET", "spaces");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Tarnwick is not running for profile work — start it (the tray, or `tarnwick`) and try again")
        << "no control socket answers";
}

TEST_F(Client, WithoutInstanceJsonTheDaemonIsNotRunning) {
    std::filesystem::remove(temp() / "instance.json");
    const auto got = agent.api("GET", "spaces");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Tarnwick is not running for profile work — start it (the tray, or `tarnwick`) and try again");
    // The control socket is up here, yet it gets no knock: a missing instance.json settles the
    // matter first.
    EXPECT_TRUE(control.lines().empty());
}

TEST_F(Client, ALapsedSessionIsBoughtAgainOnce) {
    // The first token lapses: its first use meets 401, the new one works.
    route = [](const Asked& asked) {
        if (asked.headers.at("authorization") == "Bearer t1") return Answer{401, "who are you"};
        return Answer{200, R"({"ok":true})"};
    };
    // The path is: buy "t1", GET meets 401, knock again, buy "t2", GET succeeds. The caller sees
    // the last answer only.
    EXPECT_EQ(agent.api("GET", "spaces"), (json{{"ok", true}}));
    EXPECT_EQ(agent.token(), "t2");
    EXPECT_EQ(control.lines().size(), 2u);

    // Now "t2" is refused too: one more purchase gives "t3", and its 401 is handed to the caller
    // instead of starting another round.
    route = [](const Asked&) { return Answer{401, "still no"}; };
    const auto twice = agent.api("GET", "spaces");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "401: still no");
    EXPECT_EQ(control.lines().size(), 3u) << "one purchase again, no more";
}

TEST_F(Client, AnswersAndBodiesTakeTheirForms) {
    std::map<std::string, Answer> answers = {
        {"/owner/api/plain", {200, "hello there"}},
        {"/owner/api/empty", {204, ""}},
        {"/owner/api/missing", {404, "no such route"}},
        {"/owner/api/conflict", {409, "needs_consent"}},
        {"/owner/api/json", {200, R"({"b":1,"a":[2]})"}},
    };
    route = [&](const Asked& asked) -> std::optional<Answer> {
        if (auto it = answers.find(asked.target); it != answers.end()) return it->second;
        return Answer{200, "{}"};
    };
    // A body that is not JSON becomes a JSON text, and an empty one the empty text; a 404 or 409
    // becomes an error made of the status, a colon and the body.
    EXPECT_EQ(agent.api("GET", "plain"), json("hello there"));
    EXPECT_EQ(agent.api("DELETE", "empty"), json(""));
    EXPECT_EQ(agent.api("GET", "missing"), std::unexpected(std::string("404: no such route")));
    EXPECT_EQ(agent.api("POST", "conflict"), std::unexpected(std::string("409: needs_consent")));
    EXPECT_EQ(agent.api("GET", "json"), (json{{"a", {2}}, {"b", 1}}));

    ASSERT_TRUE(agent.api("PUT", "file", json("line one\n\"quoted\"")));
    ASSERT_TRUE(agent.api("PUT", "object", json{{"x", 1}}));
    // PATCH goes out as POST, and a POST without a body carries "{}", as the checks on "other" and
    // "nothing" show.
    ASSERT_TRUE(agent.api("PATCH", "other"));
    ASSERT_TRUE(agent.api("POST", "nothing"));
    const auto asked = owner.asked();
    std::map<std::string, Asked> by_target;
    for (const Asked& one : asked) by_target[one.target] = one;
    EXPECT_EQ(by_target["/owner/api/file"].method, "PUT");
    EXPECT_EQ(by_target["/owner/api/file"].body, "line one\n\"quoted\"") << "a JSON text goes as its bytes";
    EXPECT_EQ(by_target["/owner/api/object"].body, R"({"x":1})");
    EXPECT_EQ(by_target["/owner/api/other"].method, "POST");
    EXPECT_EQ(by_target["/owner/api/other"].body, "{}");
    EXPECT_EQ(by_target["/owner/api/nothing"].body, "{}");
    EXPECT_EQ(by_target["/owner/api/empty"].method, "DELETE");
}

TEST_F(Client, PathsGoOutExactlyAsBuilt) {
    // Were the dot steps resolved, this path would shrink to /owner/api/session and reach the
    // purchase route instead.
    ASSERT_TRUE(agent.api("GET", "spaces/a/../../session"));
    // `segment` escapes the slash, percent, question mark and hash, so outside text stays within
    // one path segment. Dots beside other characters are kept; a segment that is just "." or ".."
    // has them escaped, since it would otherwise read as a path step.
    ASSERT_TRUE(agent.api("GET", "spaces/" + segment("../x/./%?#") + "/logs"));
    const auto targets = owner.targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[1], "/owner/api/spaces/a/../../session");
    EXPECT_EQ(targets[2], "/owner/api/spaces/..%2Fx%2F.%2F%25%3F%23/logs");
    EXPECT_EQ(segment(".."), "%2E%2E");
    EXPECT_EQ(segment("."), "%2E");
    // One letter, two UTF-8 bytes, each escaped on its own.
    EXPECT_EQ(segment("é"), "%C3%A9");
}

TEST_F(Client, FollowsADaemonThatMovedToAnotherPort) {
    ASSERT_TRUE(agent.api("GET", "spaces"));
    // The daemon restarted elsewhere: the old token means nothing there.
    ScriptedOwner moved([](const Asked& asked) -> std::optional<Answer> {
        if (asked.target == "/owner/api/session") return Answer{200, R"({"token":"fresh"})"};
        if (asked.headers.at("authorization") != "Bearer fresh") return Answer{401, "unknown session"};
        return Answer{200, R"(["moved"])"};
    });
    // The agent holds "t1" and the old port from the call above; the next call has to read
    // instance.json afresh to arrive at `moved`.
    testing::note_port(temp(), moved.port());
    owner.stop();
    EXPECT_EQ(agent.api("GET", "spaces"), json::array({"moved"}));
    EXPECT_EQ(agent.token(), "fresh");
    EXPECT_EQ(moved.targets(), (std::vector<std::string>{"/owner/api/spaces", "/owner/api/session", "/owner/api/spaces"}));
}

TEST_F(Client, ADaemonThatDoesNotAnswerInTimeIsSaidSo) {
    // Given the token "t0" at the start, `quick` goes straight to the owner without a purchase,
    // and waits 300 ms at most.
    Agent quick = Agent::connect("work", temp(), "claude-code", "t0", std::chrono::milliseconds(300));
    route = [](const Asked&) -> std::optional<Answer> { return std::nullopt; };
    const auto got = quick.api("GET", "spaces");
    // Released before the assertions: the owner serves one connection at a time, so a held one
    // would block whatever comes next.
    owner.release();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Tarnwick did not answer in time; status says where things stand");

    // The control socket takes the knock and never answers: after its read
    // time-out (the control client's 10 s), the same sentence.
    code_answer = std::string(ScriptedControl::k_hold);
    const auto silent = agent.api("GET", "spaces");
    control.release();
    EXPECT_EQ(silent, std::unexpected(std::string("Tarnwick did not answer in time; status says where things stand")));

    // A port where nothing listens: the client's own description.
    testing::note_port(temp(), 1);
    // `quick` has a token and the control socket still listens, so the refused connection is
    // reported as it is; once that socket is gone, the same refusal below turns into "not
    // running".
    const auto refused = quick.api("GET", "spaces");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to connect")) << refused.error();

    // A daemon that stopped leaves instance.json behind: nothing listens on
    // its port nor its control socket.
    control.stop();
    std::filesystem::remove(temp() / "control.sock");
    const std::string stopped = "Tarnwick is not running for profile work — start it (the tray, or `tarnwick`) and try again";
    EXPECT_EQ(quick.api("GET", "spaces"), std::unexpected(stopped)) << "with a token";
    // The purchase above timed out, so `agent` has no token and fails at the control socket.
    EXPECT_EQ(agent.api("GET", "spaces"), std::unexpected(stopped)) << "buying one";
}

}  // namespace
}  // namespace tarnwick::mcp::client_test
