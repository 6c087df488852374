// The AI agents' routes: each answers after its principal and its body were
// read and refused as the routes say; the install's answer for a path that
// is not text, and the profile's name as the installer takes it. Every test
// keeps HOME in a folder of its own, so no AI client's real file is near.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "web/owner_agents.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_agents_test {
namespace {

using testing::as;

// Status and body become one text, so a single comparison covers both; an empty body leaves the
// space at the end, as in "204 " and "404 ".
std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

// HOME points at the folder from construction on, but the folder itself is made only in SetUp,
// once the base has done its part. A test that must prove nothing was installed ends with
// home_untouched().
class OwnerAgents : public testing::WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        std::filesystem::create_directories(home_folder);
    }
    // A body brings its JSON Content-Type with it; a request without one gets neither. The path is
    // appended as written, so the percent escapes in a test are the ones sent.
    Response ask(std::string method, const std::string& path, std::optional<std::string> body = std::nullopt,
                 daemon::Principal who = as(daemon::Grant::local)) {
        web::Request r = request(std::move(method), "/owner/api/agents" + path);
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.principal = std::move(who);
        return answer_of(serve(std::move(r)));
    }
    // Needs the folder to exist, since is_empty throws on a missing one.
    bool home_untouched() const { return std::filesystem::is_empty(home_folder); }

    std::filesystem::path home_folder = temp() / "home";
    // Must stay below home_folder: members are built in the order they are declared, and this one
    // reads the other's text.
    testing::ScopedEnv home{"HOME", home_folder.c_str()};
};

TEST_F(OwnerAgents, EachRouteAnswersAfterItsBodyIsRead) {
    // An empty answer means that only the status 400 is checked. An unknown client is refused for
    // removal as for installing, and its name comes back whole even at 1,048,576 letters.
    // Disconnect answers 204 to a body that is not JSON, and for a name that DELETE does not find.
    const struct {
        std::string method;
        std::string path;
        std::optional<std::string> body;
        std::string answer;
    } cases[] = {
        {"POST", "/install", json{{"client", std::string(1024 * 1024, 'c')}, {"remove", true}}.dump(),
         "400 unknown client " + std::string(1024 * 1024, 'c')},
        {"POST", "/install", R"({"client":"emacs"})", "400 unknown client emacs"},
        {"POST", "/install", R"({"remove":true})", "422 the body lacks the field `client`"},
        {"POST", "/install", R"({"client":"cursor","remove":"yes"})", "422 the field `remove` must be true or false"},
        {"POST", "/install", R"({"client":"cursor","client":"vscode"})", ""},
        {"DELETE", "/helper", std::nullopt, "404 "},
        {"DELETE", "/a%2Fb", std::nullopt, "404 "},
        {"DELETE", "/" + std::string(10'000, 'n'), std::nullopt, "404 "},
        {"DELETE", "/a%zz", std::nullopt, "400 that path has a % that names no character"},
        {"POST", "/helper/disconnect", std::string("not even json"), "204 "},
        {"POST", "/a%00b/disconnect", std::nullopt, "204 "},
    };
    for (const auto& c : cases) {
        const Response got = ask(c.method, c.path, c.body);
        if (c.answer.empty()) {
            // Reads the body without asking whether there is one, so a row with an empty answer
            // must have a body.
            EXPECT_EQ(got.status, 400) << c.path << " " << c.body->substr(0, 40);
        } else {
            EXPECT_EQ(said(got), c.answer) << c.method << " " << c.path.substr(0, 40);
        }
    }
    // Built without ask(), which would add the Content-Type. The body is well formed and names a
    // known client, so the 415 can only be about the type.
    Request plain = request("POST", "/owner/api/agents/install", R"({"client":"cursor"})");
    plain.principal = as(daemon::Grant::local);
    EXPECT_EQ(answer_of(serve(std::move(plain))).status, 415);
    EXPECT_TRUE(home_untouched());
}

TEST_F(OwnerAgents, TheGrantsKeptFromChangingAgents) {
    const std::string vault_only = "403 this one is done on the machine that keeps the vault";
    const std::string keeper = "403 that changes who can reach what — the keeper does that";
    const std::string room = "403 this surface may read that, but not change it — the control room can";
    for (const daemon::Grant grant : {daemon::Grant::manage, daemon::Grant::home, daemon::Grant::agent})
        EXPECT_EQ(said(ask("POST", "/install", R"({"client":"cursor"})", as(grant))), vault_only);
    // The agent bears the very name the paths address, so its refusal shows that an agent gets no
    // exception for itself.
    for (const auto& [who, refusal] : {std::pair{testing::agent_named("helper"), keeper},
                                       std::pair{as(daemon::Grant::home), room}}) {
        EXPECT_EQ(said(ask("DELETE", "/helper", std::nullopt, who)), refusal) << "also for its own name";
        EXPECT_EQ(said(ask("POST", "/helper/disconnect", std::nullopt, who)), refusal);
        EXPECT_EQ(ask("GET", "", std::nullopt, who).status, 200) << "reading is allowed";
    }
    // The grant that may not install does get past the check here: 404 says no agent is called
    // helper, where a refusal would be 403.
    EXPECT_EQ(ask("DELETE", "/helper", std::nullopt, as(daemon::Grant::manage)).status, 404);
    EXPECT_TRUE(home_untouched());
}

TEST(InstallAnswer, ThePathAsTextOrTheRefusal) {
    EXPECT_EQ(said(install_answer(std::filesystem::path("/home/p/.cursor/mcp.json"))),
              R"(200 {"path":"/home/p/.cursor/mcp.json"})");
    // The byte 0xff occurs in no valid UTF-8, so JSON could not carry this path as text.
    EXPECT_EQ(said(install_answer(std::filesystem::path("/home/p\xff/.cursor/mcp.json"))),
              "400 the configuration file's path is not text");
    EXPECT_EQ(said(install_answer(fail(ErrorKind::invalid, "unknown client chatgpt-pro"))),
              "400 unknown client chatgpt-pro");
}

TEST(ProfileWord, TheFoldersLastComponentAsText) {
    EXPECT_EQ(profile_word("/data/accounts/work"), "work");
    // A path's own filename() is empty after a trailing slash, so this case fails if the name is
    // taken from it directly.
    EXPECT_EQ(profile_word("/data/accounts/work/"), "work");
    // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8. The hex escapes end before the o,
    // which is no hex digit; a letter from a to f there would be swallowed.
    EXPECT_EQ(profile_word("/data/accounts/w\xffork"), "w\xef\xbf\xbdork");
    EXPECT_EQ(profile_word("/"), "");
}

}  // namespace
}  // namespace tarnwick::web::owner_agents_test
