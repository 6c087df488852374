// An AI agent let in to the real program: its knock on the control socket
// waits for the person, who answers in the owner API; its code becomes a
// session of grant `agent` that reads but cannot manage agents, and the
// admission outlives a restart. The agents page lists its acts and
// sessions, installs this profile's entry in a client's file under the
// test's own home folder, disconnects and revokes.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/control.hpp"
#include "chromium.hpp"
#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::agents_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "1919191919191919191919191919191919191919191919191919191919191919";
// The body that goes with a 401 once a token's session has ended; the tests compare it whole, so a
// change of wording in the program fails them.
constexpr std::string_view k_no_session = "an owner session is required";

// The tests call up() themselves instead of having a SetUp do it, so that a missing curl or
// browser skips them before a program is started. knock() goes over the control socket; api() and
// session_for() go over HTTP and need the `base` that up() finds.
class AgentsProgram : public ProgramTest {
protected:
    AgentsProgram() : ProgramTest(k_key) {}

    // Under the test's own folder, so that the client files an install edits are not those of
    // whoever runs the tests.
    fs::path home() const { return temp() / "home"; }
    // HOME alone would not do: XDG_CONFIG_HOME, where set, names a config folder of its own, which
    // could lie outside home(). It and APPIMAGE are therefore given no value here.
    Environment with_home() const {
        Environment out = env();
        out["HOME"] = home().string();
        out["XDG_CONFIG_HOME"] = std::nullopt;
        out["APPIMAGE"] = std::nullopt;
        return out;
    }
    // Can be called again after a stop: it puts a new program, base and owner token in place of
    // the old ones, while the data folder stays. An ASSERT that fails in here returns from up()
    // alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void up() {
        fs::create_directories(home());
        daemon = std::make_unique<Running>(std::vector<std::string>{}, with_home());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        owner = owner_token(base, env());
        ASSERT_FALSE(owner.empty());
    }
    void TearDown() override {
        // `daemon` is still null when a test skipped before up().
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }

    // Gives back the socket's answer as text: "pending", a sentence that starts with "refused: ",
    // or a code to trade for a session. A failed ask is recorded as a failure and comes back as
    // "", which matches none of these.
    std::string knock(std::string_view agent) {
        const auto answer = control::ask(folder(), "agent " + std::string(agent));
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
        return answer.value_or("");
    }
    // "<body> <status>" of an owner API request under the token.
    std::string api(const std::string& token, const std::string& method, const std::string& path,
                    const std::optional<json>& body = std::nullopt) {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "'";
        // The body stands between single quotes, so it must hold no apostrophe: one would end the
        // argument early.
        if (body) args += " -H 'Content-Type: application/json' --data '" + body->dump() + "'";
        return curl(args + " '" + base + "/owner/api/" + path + "'");
    }
    // Cuts at the last space, because the body may hold spaces and the status has none: `{"a": 1}
    // 200` leaves `{"a": 1}`. A body that is no JSON, such as the empty one of " 204", gives a
    // discarded value instead of throwing.
    static json body_of(const std::string& answer) {
        return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    }
    // The space is part of what is matched, so a body that merely runs into the same digits, as in
    // "x1200", does not count as 200.
    static bool status_is(const std::string& answer, std::string_view status) {
        return answer.ends_with(" " + std::string(status));
    }
    // Trades a one-time code for a session token; no bearer token is sent, as the code is what
    // lets the caller in. The pattern is anchored at both ends, so an answer with one more key
    // fails. On a mismatch the result is "", which callers check before they use it.
    std::string session_for(const std::string& code) {
        const std::string answer = curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" + code +
                                        "\"}' " + base + "/owner/api/session");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(answer, m, std::regex("^\\{\"token\":\"([0-9a-f]{64})\"\\} 200$"))) << answer;
        return m.empty() ? "" : m[1].str();
    }
    // Knocks, answers yes as the person, and knocks again for a code.
    std::string admitted_code(std::string_view agent) {
        // The order matters: the first knock puts the question, the owner's yes settles it, and
        // the second knock fetches the code. It fits an agent not yet admitted; one already let in
        // gets a code from a plain knock().
        EXPECT_EQ(knock(agent), "pending");
        const std::string claim = api(owner, "GET", "claim");
        EXPECT_TRUE(status_is(claim, "200")) << claim;
        EXPECT_EQ(body_of(claim)["agent"], agent) << claim;
        // For an agent, `did` holds the plain name too, the same as `agent`.
        EXPECT_EQ(body_of(claim)["did"], agent) << claim;
        const std::string yes = api(owner, "POST", "claim", json{{"accept", true}});
        EXPECT_TRUE(status_is(yes, "200")) << yes;
        const std::string code = knock(agent);
        EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;
        return code;
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string owner;
};

TEST_F(AgentsProgram, KnockYesSessionRestartAndRevoke) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(up());
    // Capitals and the dot are both outside the allowed set. The refusal leaves no question
    // behind: the claim read next, in admitted_code(), is the one for claude-code.
    EXPECT_EQ(knock("Bad.Name"), "refused: an agent name is 1–32 of a-z, 0-9, - and _");
    const std::string agent = session_for(admitted_code("claude-code"));
    ASSERT_FALSE(agent.empty());

    const std::string spaces = api(agent, "GET", "spaces");
    EXPECT_TRUE(status_is(spaces, "200")) << spaces;
    // 403 and not 401: the session is good, but its grant does not reach this far. The refused
    // request is still listed among the acts below.
    EXPECT_TRUE(status_is(api(agent, "DELETE", "agents/claude-code"), "403")) << "an agent manages no agents";

    const json view = body_of(api(owner, "GET", "agents"));
    ASSERT_EQ(view["agents"].size(), 1u) << view.dump();
    EXPECT_EQ(view["agents"][0]["name"], "claude-code");
    EXPECT_EQ(view["agents"][0]["label"], "Claude Code");
    EXPECT_EQ(view["agents"][0]["sessions"].size(), 1u);
    EXPECT_EQ(view["server"], "tarnwick");
    // Exactly the two requests made above with the agent's token, oldest first; the owner's own
    // requests are not among them. Another api(agent, ...) call put before this line would change
    // the count.
    ASSERT_EQ(view["acts"].size(), 2u) << view.dump();
    EXPECT_EQ(view["acts"][0]["method"], "GET");
    EXPECT_EQ(view["acts"][0]["path"], "spaces");
    EXPECT_EQ(view["acts"][0]["agent"], "claude-code");
    EXPECT_EQ(view["acts"][0]["allowed"], true);
    EXPECT_EQ(view["acts"][1]["method"], "DELETE");
    EXPECT_EQ(view["acts"][1]["path"], "agents/claude-code");
    EXPECT_EQ(view["acts"][1]["allowed"], false);

    // Its ask for a space's tier, answered yes with `always`: the next ask
    // takes effect without a question.
    const std::string made = api(owner, "POST", "spaces", json{{"name", "Garden"}});
    ASSERT_TRUE(status_is(made, "200")) << made;
    const std::string garden = body_of(made)["address"];
    const std::string asked = api(agent, "POST", "spaces/" + garden + "/access/ask", json{{"tier", "open"}});
    EXPECT_EQ(asked, R"({"pending":true,"tier":"open"} 200)");
    // While the question waits, the page's view names the space by both name and address beside
    // the tier asked for.
    EXPECT_EQ(body_of(api(owner, "GET", "agents"))["pending"]["ask"],
              (json{{"name", "Garden"}, {"space", garden}, {"tier", "open"}}));
    EXPECT_TRUE(status_is(api(owner, "POST", "claim", json{{"accept", true}, {"always", true}}), "200"));
    // The `always` is kept on the agent as `shares`, which is what the next ask relies on.
    EXPECT_EQ(body_of(api(owner, "GET", "agents"))["agents"][0]["shares"], true);
    EXPECT_EQ(api(agent, "POST", "spaces/" + garden + "/access/ask", json{{"tier", "members"}}),
              R"({"pending":false,"tier":"members"} 200)");
    // A JSON null is what the API answers when nothing waits. An unreadable answer would be a
    // discarded value, which is not null, so it fails here as well.
    EXPECT_TRUE(body_of(api(owner, "GET", "claim")).is_null()) << "no question was put";
    const std::string space = api(owner, "GET", "spaces/" + garden);
    EXPECT_EQ(body_of(space)["tier"], "members") << space;

    // A no holds the next knocks off.
    EXPECT_EQ(knock("cursor"), "pending");
    // `ask` is null here because this question is about letting the agent in, not about a space's
    // tier as above.
    EXPECT_EQ(body_of(api(owner, "GET", "agents"))["pending"],
              json::parse(R"({"ask":null,"label":"Cursor","name":"cursor"})"));
    EXPECT_TRUE(status_is(api(owner, "POST", "claim", json{{"accept", false}}), "200"));
    EXPECT_EQ(knock("cursor"), "refused: the keeper said not now — ask again in a few minutes");

    // The admission is kept in the vault: after a restart a knock gets a
    // code at once.
    stop(*daemon);
    ASSERT_NO_FATAL_FAILURE(up());
    // A plain knock() and not admitted_code(), which would expect "pending" first. `owner` was
    // renewed by up().
    const std::string again = session_for(knock("claude-code"));
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(status_is(api(again, "GET", "spaces"), "200"));

    // The answer has no body, so all that is left is the space and the status.
    EXPECT_EQ(api(owner, "DELETE", "agents/claude-code"), " 204");
    // Revoking also ends the session opened just before: its token now gets 401, where a mere lack
    // of rights gave 403.
    EXPECT_EQ(api(again, "GET", "spaces"), std::string(k_no_session) + " 401");
    EXPECT_EQ(api(owner, "DELETE", "agents/claude-code"), " 404");
    EXPECT_EQ(knock("claude-code"), "pending") << "revoked: asked again";
}

// Its socket path must stay short: the test's name is part of it.
TEST_F(AgentsProgram, Disconnect) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(up());
    const std::string one = session_for(admitted_code("gemini-cli"));
    // The agent is admitted by now, so one knock is enough for a second code, and each code opens
    // a session of its own.
    const std::string two = session_for(knock("gemini-cli"));
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    EXPECT_EQ(body_of(api(owner, "GET", "agents"))["agents"][0]["sessions"].size(), 2u);
    // Ends both sessions but leaves the admission, unlike the DELETE further down, after which the
    // agent is no longer known.
    EXPECT_EQ(api(owner, "POST", "agents/gemini-cli/disconnect"), " 204");
    for (const auto& token : {one, two})
        EXPECT_EQ(api(token, "GET", "spaces"), std::string(k_no_session) + " 401");
    EXPECT_TRUE(std::regex_match(knock("gemini-cli"), std::regex("[0-9a-f]{32}"))) << "still admitted";
    EXPECT_EQ(api(owner, "DELETE", "agents/gemini-cli"), " 204");
    EXPECT_EQ(api(owner, "DELETE", "agents/gemini-cli"), " 404");
}

TEST_F(AgentsProgram, InstallAndRemoveAClientsEntry) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(up());
    const fs::path file = home() / ".cursor" / "mcp.json";
    // Written as the edit prints JSON, so that what stays can be compared
    // byte for byte.
    const std::string theirs = "{\n  \"mcpServers\": {\n    \"theirs\": {\n      \"command\": \"x\"\n    }\n  },\n"
                               "  \"theme\": \"dark\"\n}";
    fs::create_directories(file.parent_path());
    spill(file, theirs);

    const std::string installed = api(owner, "POST", "agents/install", json{{"client", "cursor"}});
    // Install and removal both answer with the path of the file they edited, so one expected text
    // serves for both.
    const std::string answered = json{{"path", file.string()}}.dump() + " 200";
    EXPECT_EQ(installed, answered);
    const json written = json::parse(slurp(file), nullptr, false);
    EXPECT_EQ(written["mcpServers"]["tarnwick"]["args"], json::array({"mcp"})) << slurp(file);
    // The entry tells the client's server which agent it knocks as and which data folder it
    // belongs to; here that is the test's folder.
    EXPECT_EQ(written["mcpServers"]["tarnwick"]["env"]["TARNWICK1_AGENT"], "cursor");
    EXPECT_EQ(written["mcpServers"]["tarnwick"]["env"]["TARNWICK1_DATA"], temp().string());
    EXPECT_EQ(written["theme"], "dark");

    const json view = body_of(api(owner, "GET", "agents"));
    for (const auto& client : view["clients"]) EXPECT_EQ(client["installed"], client["id"] == "cursor");
    // The entry offered in the view is separate from the one installed: it carries a general agent
    // name even though cursor is set up.
    EXPECT_EQ(view["entry"]["env"]["TARNWICK1_AGENT"], "custom-mcp");

    const json removal = {{"client", "cursor"}, {"remove", true}};
    EXPECT_EQ(api(owner, "POST", "agents/install", removal), answered);
    // Compared as text, not as parsed JSON: the other server, the theme, the indentation and the
    // missing last newline must all come back as they were.
    EXPECT_EQ(slurp(file), theirs);

    const std::string unknown = api(owner, "POST", "agents/install", json{{"client", "emacs"}});
    EXPECT_TRUE(unknown.starts_with("unknown client emacs ")) << unknown;
}

TEST_F(AgentsProgram, TheRoomDrawsTheKnockAndTakesTheYes) {
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    ASSERT_NO_FATAL_FAILURE(up());
    // Knocked before the browser starts, so that the question already waits when the page is
    // opened.
    ASSERT_EQ(knock("claude-code"), "pending");
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const fs::path shot = shots / "room-agent-claim.png";
    // A picture left by an earlier run would let the check for the file further down pass without
    // a new one.
    fs::remove(shot);
    // What follows the last colon: "host:4321" gives "4321".
    const std::string port = base.substr(base.rfind(':') + 1);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_agent_claim.cjs",
                                 {port, one_time_code(env()), shot.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    // Checked before the lookups below, which index a const value by key and so need an object.
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output;
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;
    EXPECT_EQ(r["csp"], json::array()) << ran.output;
    EXPECT_EQ(r["card"]["title"], "An agent asks to come in: claude-code") << ran.output;
    EXPECT_EQ(r["card"]["claimant"], "claude-code") << ran.output;
    EXPECT_EQ(r["card"]["answers"], json::parse(R"(["yes","no"])")) << ran.output;
    EXPECT_EQ(r["gone"], true) << ran.output;
    EXPECT_TRUE(r["after"].is_null()) << ran.output;
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_TRUE(std::regex_match(knock("claude-code"), std::regex("[0-9a-f]{32}"))) << "let in from the page";
}

}  // namespace
}  // namespace tarnwick::testing::agents_program_test
