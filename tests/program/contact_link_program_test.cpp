// Two real programs on loopback with a test relay: A mints a contact
// invitation through its owner API, and B looks into that link through its
// own, reaching A's home over the relay's record and A's door, spending
// nothing.

#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/invites/invites.hpp"
#include "owner_api.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::contact_link_program_test {
namespace {

class ContactLinkProgram : public TwoDaemons {
protected:
    // One POST to the owner API of a running side: the body and status.
    std::pair<std::string, int> post(Side& side, const std::string& route, const std::string& body) {
        const std::string web = web_base(*side.running);
        EXPECT_FALSE(web.empty()) << side.running->out();
        if (tokens[side.name].empty()) tokens[side.name] = owner_token(web, env(side));
        const std::string said = curl("-H 'Authorization: Bearer " + tokens[side.name] +
                                      "' -X POST -H 'Content-Type: application/json' --data '" + body + "' '" + web +
                                      "/owner/api/" + route + "'");
        const auto space = said.rfind(' ');
        return {said.substr(0, space), std::atoi(said.c_str() + space + 1)};
    }
    std::map<std::string, std::string> tokens;
};

TEST_F(ContactLinkProgram, BPeeksAtTheLinkAMinted) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(own());
    ASSERT_NO_FATAL_FAILURE(start(b));
    stop(b);
    ASSERT_NO_FATAL_FAILURE(read_side(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(run_open(b));

    const auto [minted, status] = post(a, "invite", "{}");
    ASSERT_EQ(status, 200) << minted << a.running->err();
    const json made = json::parse(minted);
    const std::string link = made.at("link").get<std::string>();
    EXPECT_EQ(made.at("id"), daemon::invite_id(link).value_or(""));

    // A looks at its own link without asking anyone.
    using Said = std::pair<std::string, int>;
    EXPECT_EQ(post(a, "invitation", json{{"link", link}}.dump()), Said(R"({"own":true})", 200));

    for (int round = 0; round < 2; ++round) {
        const auto [peeked, peek_status] = post(b, "invitation", json{{"link", link}}.dump());
        ASSERT_EQ(peek_status, 200) << peeked << b.running->err();
        const json view = json::parse(peeked);
        EXPECT_EQ(view.at("from"), a.person) << peeked;
        EXPECT_EQ(view.at("live"), false);
        EXPECT_TRUE(view.contains("from_name") && view.contains("space") && view.contains("people")) << peeked;
    }
    // A link with a code never minted is answered by A's home, as text.
    const std::string other = link.substr(0, link.rfind('+') + 1) + std::string(24, 'f');
    EXPECT_EQ(post(b, "invitation", json{{"link", other}}.dump()), Said("this space takes no invitations", 400));

    // Nothing was spent: A still holds the invitation.
    stop(a);
    on_owner([&](daemon::Daemon& d) {
        const auto kept = daemon::invites(d);
        ASSERT_TRUE(kept.contains(made.at("id").get<std::string>()));
        EXPECT_TRUE(kept.at(made.at("id").get<std::string>()).home);
    });
}

}  // namespace
}  // namespace tarnwick::testing::contact_link_program_test
