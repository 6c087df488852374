// Two real programs keeping one space: A owns it, B keeps a copy as a
// collaborator, joined as an accepted invitation leaves it.

#include <gtest/gtest.h>

#include "owner_api.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing {
namespace {

class TwoDaemonsProgram : public TwoDaemons {};

TEST_F(TwoDaemonsProgram, TheCollaboratorsCopyIsServedAndItsPersonSignsInAtTheOwnersDoor) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_EQ(address.size(), 52u);
    ASSERT_NE(a.person, b.person);  // two persons
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
    EXPECT_EQ(b.running->err().find("could not serve the replica"), std::string::npos) << b.running->err();
    peer::run_on(client.io);

    // B's door serves its copy (an address not served is refused at the
    // session). A served folder's space is open, so the copy answers its
    // view before any sync brought its rows.
    const std::string at_b = sign_in(b, b);
    ASSERT_FALSE(at_b.empty());
    const auto [b_status, b_body] = ask(b, "SPACE s:" + at_b);
    ASSERT_EQ(b_status, 200) << b_body;
    const json b_view = json::parse(b_body, nullptr, false);
    EXPECT_EQ(b_view["replica"], true) << b_body;
    EXPECT_EQ(b_view["tier"], "open") << b_body;

    // At A's door B's person is a member with the role given, and A's own
    // person is the owner.
    const std::string at_a = sign_in(a, b);
    ASSERT_FALSE(at_a.empty());
    const auto [status, body] = ask(a, "SPACE s:" + at_a);
    ASSERT_EQ(status, 200) << body;
    const json view = json::parse(body, nullptr, false);
    EXPECT_EQ(view["role"], "collaborator") << body;
    EXPECT_EQ(view["you"], b.person) << body;
    EXPECT_EQ(view["replica"], false) << body;

    stop(b);
    stop(a);
}

// A turns B from collaborator into viewer through its owner API: the
// roster answered says so, and A's door admits B's person as a viewer at
// once, the live roster following the written row.
TEST_F(TwoDaemonsProgram, OwnerApiMakesAViewer) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
    peer::run_on(client.io);
    const std::string web = web_base(*a.running);
    ASSERT_FALSE(web.empty()) << a.running->out();
    const std::string token = owner_token(web, env(a));
    ASSERT_FALSE(token.empty());
    const std::string answer =
        curl("-H 'Authorization: Bearer " + token + "' -X POST -H 'Content-Type: application/json' --data '" +
             json{{"did", b.person}, {"role", "viewer"}}.dump() + "' '" + web + "/owner/api/spaces/" + address +
             "/members'");
    const auto space = answer.rfind(' ');
    ASSERT_NE(space, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(space + 1), "200") << answer;
    EXPECT_NE(answer.find(R"({"did":")" + b.person + R"(","role":"viewer")"), std::string::npos) << answer;

    const std::string at_a = sign_in(a, b);
    ASSERT_FALSE(at_a.empty());
    const auto [status, body] = ask(a, "SPACE s:" + at_a);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(json::parse(body, nullptr, false)["role"], "viewer") << body;

    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing
