// A's real program serves a space; the peer client, as A's own person at
// the space's door, mints an invitation, and as other persons peeks and
// redeems it at A's home over QUIC; the owner API mints one too. A's home
// keeps the redeemer as a contact and the offer made to them.

#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "owner_api.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::invites_program_test {
namespace {

using Answer = std::pair<std::uint16_t, std::string>;

class InvitesProgram : public TwoDaemons {
protected:
    struct Person {
        hail::SigningKey key = hail::SigningKey::generate();
        std::string did = "did:dht:" + key.address();
    };

    // One request at A's home door, as the link of an invitation leads
    // there.
    Answer at_home(const std::string& line, std::string_view body = {}) {
        auto reply = peer::wt::request(home_way, home_address, *home_key, line, body);
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }
    std::string signed_in_home(const Person& who) {
        auto token = peer::sign_in(home_way, home_address, *home_key, peer::Signer{who.did, std::nullopt, who.key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? " s:" + *token : std::string();
    }
    // Reads the home of an invitation link and the way to its door.
    void home_of(const std::string& link) {
        auto keys = daemon::parse_link_keys(link);
        ASSERT_TRUE(keys) << link << ": " << keys.error().message;
        home_address = keys->address;
        home_key = keys->door_key;
        home_way = "wt://127.0.0.1:" + std::to_string(door_port(a)) + "/" + home_address + "#" +
                   base64url_encode(a.pin);
    }

    std::string home_address;
    std::optional<hail::CapabilityKey> home_key;
    std::string home_way;
};

TEST_F(InvitesProgram, SpentOnceAtHome) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(own());
    const Person bo, cy, blocked;
    on_owner([&](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::home_link(d)) << "serving a folder made the home";
        ASSERT_TRUE(daemon::block(d, blocked.did));
    });
    ASSERT_NO_FATAL_FAILURE(start(a));
    peer::run_on(client.io);

    // At the space's door, as A's own person.
    const std::string me = sign_in(a, a);
    ASSERT_FALSE(me.empty());
    EXPECT_EQ(ask(a, "INVITE.NEW owner s:" + me), Answer(400, "a role is viewer, collaborator or admin"));
    const auto [minted, answer] = ask(a, "INVITE.NEW collaborator s:" + me);
    ASSERT_EQ(minted, 200) << answer << a.running->err();
    const json made = json::parse(answer);
    const std::string link = made.at("link").get<std::string>();
    EXPECT_EQ(made.at("id"), daemon::invite_id(link).value_or(""));
    const std::string code = daemon::invite_code(link).value_or("");
    ASSERT_EQ(code.size(), 24u) << link;
    ASSERT_NO_FATAL_FAILURE(home_of(link));
    EXPECT_NE(home_address, address) << "the code is spent at the home, not at the space";
    EXPECT_EQ(ask(a, "INVITE.PEEK " + code).first, 400) << "the space's own door takes no codes";

    // At the home, as other persons.
    const auto [peeked, view_text] = at_home("INVITE.PEEK " + code);
    ASSERT_EQ(peeked, 200) << view_text;
    const json view = json::parse(view_text);
    EXPECT_EQ(view.at("from"), a.person);
    EXPECT_EQ(view.at("role"), "collaborator");
    EXPECT_EQ(view.at("space"), "Shared");
    EXPECT_EQ(at_home("INVITE.PEEK " + code), Answer(200, view_text)) << "a peek spends nothing";
    EXPECT_EQ(at_home("INVITE.REDEEM " + code), Answer(403, "say who you are before spending an invitation"));
    EXPECT_EQ(at_home("INVITE.REDEEM " + code + signed_in_home(blocked)),
              Answer(403, "that invitation has been used, or has expired"));

    const auto [redeemed, redeem_text] = at_home("INVITE.REDEEM " + code + signed_in_home(bo));
    ASSERT_EQ(redeemed, 200) << redeem_text << a.running->err();
    const json redeem = json::parse(redeem_text);
    EXPECT_EQ(redeem.at("from"), a.person);
    const json& offered = redeem.at("space");
    EXPECT_EQ(offered.at("space"), "Shared");
    EXPECT_EQ(offered.at("role"), "collaborator");
    EXPECT_TRUE(offered.at("link").get<std::string>().starts_with("#" + address + ":")) << offered;
    const std::string accept = offered.at("accept").get<std::string>();
    EXPECT_EQ(accept.size(), 24u);
    EXPECT_EQ(at_home("INVITE.REDEEM " + code + signed_in_home(cy)), Answer(410, "this invitation has been used"));
    EXPECT_EQ(at_home("INVITE.PEEK " + code), Answer(410, "this invitation has been used"));
    EXPECT_EQ(at_home("INVITE.PEEK " + accept), Answer(404, "this space takes no invitations"));
    EXPECT_EQ(at_home("INVITE.PEEK " + std::string(24, 'f')), Answer(404, "this space takes no invitations"));

    // The owner API's route mints a link that redeems the same way.
    const std::string web = web_base(*a.running);
    ASSERT_FALSE(web.empty()) << a.running->out();
    const std::string token = owner_token(web, env(a));
    ASSERT_FALSE(token.empty());
    const std::string posted = curl("-H 'Authorization: Bearer " + token +
                                    "' -X POST -H 'Content-Type: application/json' --data '{\"role\":\"viewer\"}' '" +
                                    web + "/owner/api/spaces/" + address + "/invite'");
    ASSERT_TRUE(posted.ends_with(" 200")) << posted;
    const json route = json::parse(posted.substr(0, posted.rfind(' ')));
    const std::string second = daemon::invite_code(route.at("link").get<std::string>()).value_or("");
    const auto [again, again_text] = at_home("INVITE.REDEEM " + second + signed_in_home(cy));
    ASSERT_EQ(again, 200) << again_text;
    EXPECT_EQ(json::parse(again_text).at("space").at("role"), "viewer");

    // What A's home keeps after: the redeemers as contacts, the offers to
    // them, no open invitation, and nobody blocked in the book.
    stop(a);
    on_owner([&](daemon::Daemon& d) {
        std::set<std::string> contacts;
        for (const auto& c : daemon::book(d)) contacts.insert(c.did);
        EXPECT_TRUE(contacts.contains(bo.did));
        EXPECT_TRUE(contacts.contains(cy.did));
        EXPECT_FALSE(contacts.contains(blocked.did));
        std::set<std::string> offered_to;
        for (const auto& [hash, invite] : daemon::invites(d)) {
            EXPECT_FALSE(invite.home) << "every home invitation was spent";
            EXPECT_EQ(invite.space, address);
            offered_to.insert(invite.to);
        }
        EXPECT_EQ(offered_to, (std::set<std::string>{bo.did, cy.did}));
        EXPECT_EQ(daemon::invites(d).count(daemon::invite_hash(accept)), 1u);
    });
}

}  // namespace
}  // namespace tarnwick::testing::invites_program_test
