// Invitations through the site: the role words an invitation takes, the
// checks made before anything is minted (the space here, not the home, the
// manager role on a copy), the invitation id of a link, and the bodies of
// an answer to one received.

#include <gtest/gtest.h>

#include <optional>

#include "daemon/invites/invites.hpp"
#include "daemon/rows/rows.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_invitations_test {
namespace {

// The answer expected when a body has passed the checks on its role text and been stopped at the
// minting, so in the table below it marks an accepted body.
const std::string k_no_home = "400 an invitation is spent at your home, and this profile has none";

class OwnerInvitations : public RosterSite {
protected:
    // Both arguments are sent as they stand, which lets a test hand the route malformed JSON, a
    // repeated key or an address that names nothing.
    Response invite(const std::string& address, const std::string& body) {
        return ask("POST", "/owner/api/spaces/" + address + "/invite", body);
    }
};

TEST_F(OwnerInvitations, TheRoleTextIsReadExactlyBeforeAnythingIsMinted) {
    const std::string address = created("invited");
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        // These pass every check of their own and reach the minting, which
        // needs a home this profile does not have.
        {"{}", k_no_home},
        {R"({"role":""})", k_no_home},
        {R"({"role":"viewer","other":1})", k_no_home},
        {R"({"role":"collaborator"})", k_no_home},
        {R"({"role":"admin"})", k_no_home},
        {R"({"role":"owner"})", "400 owner is not a role to invite someone at"},
        {R"({"role":"Admin"})", "400 Admin is not a role to invite someone at"},
        {R"({"role":" viewer"})", "400  viewer is not a role to invite someone at"},
        {R"({"role":null})", "422 the field `role` must be text"},
        {R"({"role":1})", "422 the field `role` must be text"},
        {"[]", "422 the body must be a JSON object"},
    };
    // The status and the body are compared as one text joined by a space. The two spaces in `400
    // viewer` are therefore that one and the role's own, which shows that the role is not trimmed.
    for (const auto& c : cases) EXPECT_EQ(said(invite(address, c.body)), c.answer) << c.body;
    // A repeated key is a parse failure, so neither value wins and the status is 400, not the 422
    // of a wrongly typed field.
    const Response twice = invite(address, R"({"role":"viewer","role":"admin"})");
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("the body is not valid JSON: ")) << twice.body;
}

TEST_F(OwnerInvitations, OnlyAManagerInvitesAndNeverToTheHome) {
    // With a home in place the missing-home sentence can't hide the refusals below, and the
    // successful mint at the end needs it for its link.
    const std::string home = own("home", 7, [](space::Space& record) { record.home = true; });
    const std::string managed = hail::SigningKey::generate().address();
    const std::string viewed = hail::SigningKey::generate().address();
    const std::string unlisted = hail::SigningKey::generate().address();
    // The three copies differ in this profile's member row: admin on the first, viewer on the
    // second, none on the third.
    copy("managed", managed);
    copy("viewed", viewed);
    copy("unlisted", unlisted);
    const std::string me = d->user_did();
    ASSERT_TRUE(daemon::put_row(*d, managed, "member/" + me, R"({"role":"admin"})", "member:" + fresh_did(),
                                std::nullopt));
    ASSERT_TRUE(daemon::put_row(*d, viewed, "member/" + me, R"({"role":"viewer"})", "member:" + fresh_did(),
                                std::nullopt));
    // Having no member row is refused with the same sentence as being a viewer.
    const std::string manager_role = "400 inviting people to a space takes the manager role";
    const struct {
        std::string address;
        std::string body;
        std::string answer;
    } cases[] = {
        {"nosuchaddress", "{}", "400 this device did not join nosuchaddress"},
        {home, R"({"role":"collaborator"})", "400 your home takes no invitations"},
        {viewed, "{}", manager_role},
        {unlisted, "{}", manager_role},
        // The role is read before the space is looked up.
        {"nosuchaddress", R"({"role":"owner"})", "400 owner is not a role to invite someone at"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(invite(c.address, c.body)), c.answer) << c.address;
    // This has to run before the mint below, which adds a row of its own.
    EXPECT_TRUE(on_runtime([&] { return daemon::invites(*d); }).empty()) << "nothing minted for a refusal";

    const Response minted = invite(managed, R"({"role":"admin"})");
    ASSERT_EQ(minted.status, 200) << minted.body;
    const json answer = json::parse(minted.body);
    const std::string link = answer.at("link").get<std::string>();
    // The link leads to the home, not to the space being shared; the space is found in the kept
    // row instead.
    EXPECT_TRUE(link.starts_with("#" + home + ":")) << link;
    // If the link yielded no id, `value_or` turns that into a plain mismatch with the answer's id.
    EXPECT_EQ(answer.at("id"), daemon::invite_id(link).value_or(""));
    const auto kept = on_runtime([&] { return daemon::invites(*d); });
    // Stops the test on an empty map, where the `begin()` dereferences below would be undefined.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.begin()->first, answer.at("id"));
    EXPECT_EQ(kept.begin()->second.space, managed);
    EXPECT_EQ(kept.begin()->second.role, roles::Role::admin);
    EXPECT_TRUE(kept.begin()->second.home);
    // Refused before the daemon's lookups as well.
    auto owner = on_runtime([&] { return daemon::mint_invite(*d, managed, roles::Role::owner); });
    // This call goes past the route's reading of the role text, so the refusal carries the
    // daemon's own sentence and not the route's.
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().message, "a space has one owner, and it is not something to hand out");
}

TEST(InviteId, IsTheHashOfTheTextAfterTheLastPlus) {
    // BLAKE3 of "abc".
    const std::string abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
    // In `#home:c+p+abc` the hashed text is `abc`, not `p+abc`. What stands before the plus is not
    // checked, as `+abc` shows, while an empty tail or a missing plus gives no id.
    const struct {
        std::string link;
        std::optional<std::string> id;
    } cases[] = {
        {"#home:cap+abc", abc},
        {"#home:c+p+abc", abc},
        {"+abc", abc},
        {"#home:cap+", std::nullopt},
        {"#home:cap", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(daemon::invite_id(c.link), c.id) << c.link;
}

TEST_F(OwnerInvitations, AnAnswerNeedsAcceptAndReadsTheOtherFlags) {
    EXPECT_EQ(said(ask("GET", "/owner/api/invitations")), "200 []");
    // No invitation from this fresh address exists, so a body that reads correctly ends in the
    // `none` sentence and a 422 means the body itself was refused.
    const std::string address = hail::SigningKey::generate().address();
    const std::string none = "400 no invitation to " + address;
    // `always` and `mine` may be left out, but a null is not taken as leaving one out:
    // `"mine":null` is refused like any other value that is not a boolean.
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {R"({"accept":false})", none},
        {R"({"accept":true})", none},
        {R"({"accept":true,"mine":true,"always":false})", none},
        {R"({"always":true})", "422 the body lacks the field `accept`"},
        {R"({"accept":"yes"})", "422 the field `accept` must be true or false"},
        {R"({"accept":true,"always":1})", "422 the field `always` must be true or false"},
        {R"({"accept":true,"mine":null})", "422 the field `mine` must be true or false"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(said(ask("POST", "/owner/api/invitations/" + address, c.body)), c.answer) << c.body;
}

}  // namespace
}  // namespace tarnwick::web::owner_invitations_test
