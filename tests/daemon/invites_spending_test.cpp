// What a live home answers about a code: the view of an invitation, and
// its redeem, which spends it once, keeps the redeemer and makes the offer.

#include <gtest/gtest.h>

#include <thread>

#include "daemon/devices/devices.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "opening_fixture.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::invites_spending_test {
namespace {

constexpr std::uint64_t k_redeem_now = 1'700'000'000;

// A live home with one space of its own, Plans, and a stranger's identity to redeem with. The
// clock is fixed before anything is minted, so expiry times are exact.
class InvitesSpending : public testing::HomeTest {
protected:
    std::string home;
    std::string plans;
    // Generated anew for each test, so bo is in nobody's book until a redeem puts them there.
    std::string bo = "did:dht:" + hail::SigningKey::generate().address();

    void SetUp() override {
        HomeTest::SetUp();
        clock.set_wall(k_redeem_now * 1000);
        home = live_home();
        plans = own("Plans", 5, [](space::Space& r) { r.color = "#aa0000"; });
    }
    std::string code_of(const Result<std::string>& link) {
        // The error is read only when there is one. A failed minting fails the test here and
        // yields an empty code, which no lookup matches.
        EXPECT_TRUE(link) << (link ? "" : link.error().message);
        return link ? invite_code(*link).value_or("") : "";
    }
    bool contact(const std::string& did) {
        for (const auto& c : book(*d))
            if (c.did == did) return true;
        return false;
    }
};

TEST_F(InvitesSpending, APeekShowsTheInvitationAndChangesNothing) {
    // Gives the space a member row besides the owner, so that the people count in the view is
    // compared with a list that had something written to it.
    ASSERT_TRUE(put_row(*d, plans, "member/" + bo, R"({"role":"viewer"})", "owner:" + d->user_did(), std::nullopt));
    const std::string code = code_of(mint_at_home(*d, plans, roles::Role::collaborator));
    const auto view = peek_invite(*d, code);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->at("from"), d->user_did());
    EXPECT_EQ(view->at("from_name"), d->display().name);
    EXPECT_EQ(view->at("space"), "Plans");
    EXPECT_EQ(view->at("color"), "#aa0000");
    EXPECT_EQ(view->at("role"), "collaborator");
    EXPECT_EQ(view->at("people"), space_members(*d, plans).members.size()) << view->dump();
    EXPECT_GE(view->at("people").get<std::size_t>(), 1u);
    EXPECT_EQ(peek_invite(*d, code), view) << "a second peek answers the same";
    EXPECT_TRUE(home_invite(*d, code));

    // An empty space makes an invitation to connect. Its view keeps the same keys and sets the
    // four about the space to null, so a reader can count on them being present.
    const std::string connect_code = code_of(mint_at_home(*d, "", roles::Role::viewer));
    const auto bare = peek_invite(*d, connect_code);
    ASSERT_TRUE(bare);
    for (const char* key : {"color", "people", "role", "space"}) EXPECT_TRUE(bare->at(key).is_null()) << key;
    // Position 1 is right behind the opening brace, so color must be the first key written.
    EXPECT_EQ(to_compact(*bare).find("\"color\""), 1u) << "keys in byte order: " << to_compact(*bare);

    // Minting does not check that the space is kept here. The code is issued and its row stands,
    // but a peek has no space to show and answers nothing.
    const std::string gone = code_of(mint_at_home(*d, hail::SigningKey::generate().address(), roles::Role::viewer));
    EXPECT_FALSE(peek_invite(*d, gone)) << "its space is no longer here";
}

TEST_F(InvitesSpending, ARedeemSpendsOnceKeepsTheRedeemerAndOffersThePlace) {
    const std::string code = code_of(mint_at_home(*d, plans, roles::Role::collaborator));
    const std::string hash = invite_hash(code);
    // The last argument is the body the redeemer sent, empty here. The identity that counts is the
    // third one, which the caller passes separately.
    auto answer = connect(*d, code, bo, "");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->at("from"), d->user_did());
    EXPECT_TRUE(answer->contains("card"));
    const json& offered = answer->at("space");
    EXPECT_EQ(offered.at("space"), "Plans");
    EXPECT_EQ(offered.at("role"), "collaborator");
    EXPECT_EQ(offered.at("link"), *link_fragment(*d, plans));
    // The answer carries a second code, for accepting the place. It has the form of an invitation
    // code, but its row is an offer bound to one addressee.
    const std::string accept = offered.at("accept").get<std::string>();
    EXPECT_EQ(accept.size(), 24u);

    const auto all = invites(*d);
    EXPECT_FALSE(all.contains(hash)) << "the invitation row is gone";
    ASSERT_TRUE(all.contains(invite_hash(accept)));
    // A reference into the copy held in all, so it stays good whatever happens to the home's rows
    // afterwards.
    const Invite& offer = all.at(invite_hash(accept));
    EXPECT_FALSE(offer.home);
    EXPECT_EQ(offer.to, bo);
    EXPECT_EQ(offer.space, plans);
    // The offer gets seven days of its own, counted from the redeem. Here that equals the
    // invitation's end only because the clock has not moved since the minting.
    EXPECT_EQ(offer.expires, k_redeem_now + 604800);
    EXPECT_FALSE(peek_invite(*d, accept)) << "an offer is no home invitation";
    EXPECT_TRUE(invite_spent(*d, code));
    EXPECT_TRUE(contact(bo));

    // Even the one who redeemed it cannot do so twice. A client that lost the first answer gets
    // this refusal, not the same answer again.
    auto again = connect(*d, code, bo, "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "that invitation has been used, or has expired");
    // The spent mark lasts the invitation's seven days.
    clock.set_wall((k_redeem_now + 604799) * 1000);
    // The last second in which the mark counts. One second later the code is past its end anyway,
    // so the mark is no longer needed to refuse it.
    EXPECT_TRUE(invite_spent(*d, code));
    clock.set_wall((k_redeem_now + 604800) * 1000);
    EXPECT_FALSE(invite_spent(*d, code));
}

TEST_F(InvitesSpending, AnInvitationToConnectMakesNoOffer) {
    const std::string code = code_of(mint_at_home(*d, "", roles::Role::viewer));
    auto answer = connect(*d, code, bo, "");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->at("space").is_null());
    // The invitation's row is gone and no offer took its place, so the list is empty, while the
    // redeemer is still kept as a contact.
    EXPECT_TRUE(invites(*d).empty());
    EXPECT_TRUE(contact(bo));
}

TEST_F(InvitesSpending, RefusedRedeemsWriteNothing) {
    const std::string code = code_of(mint_at_home(*d, plans, roles::Role::viewer));
    const std::string gone_space = hail::SigningKey::generate().address();
    const std::string gone = code_of(mint_at_home(*d, gone_space, roles::Role::viewer));
    // Taken after both mintings, so the comparisons below cover the good code and the one whose
    // space is missing.
    const auto before = invites(*d);
    // The first case uses a good code, so only the caller can be the reason. The next three, an
    // unknown code, a malformed one and an empty one, get one and the same text, which does not
    // tell which it was.
    const struct {
        std::string code;
        std::string caller;
        std::string error;
    } cases[] = {
        {code, d->user_did(), "that is your own invitation"},
        {"00112233445566778899aabb", bo, "that invitation has been used, or has expired"},
        {std::string(code.size(), 'A'), bo, "that invitation has been used, or has expired"},
        {"", bo, "that invitation has been used, or has expired"},
        {gone, bo, "no capability for " + gone_space},
    };
    for (const auto& c : cases) {
        auto got = connect(*d, c.code, c.caller, "");
        ASSERT_FALSE(got) << c.code;
        EXPECT_EQ(got.error().message, c.error) << c.code;
    }
    EXPECT_EQ(invites(*d), before);
    EXPECT_FALSE(invite_spent(*d, code));
    // The missing space is found out before the code counts as spent, so the row stays and no mark
    // is written.
    EXPECT_FALSE(invite_spent(*d, gone)) << "a space gone from here costs the code nothing";
    EXPECT_FALSE(contact(bo));

    // Expired, never redeemed: nothing written.
    clock.set_wall((k_redeem_now + 604800) * 1000);
    auto late = connect(*d, code, bo, "");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "that invitation has been used, or has expired");
    // A late redeem does not tidy up either. The expired row stays, and only a minting prunes it.
    EXPECT_EQ(invites(*d), before);
    EXPECT_FALSE(invite_spent(*d, code));
}

TEST_F(InvitesSpending, AnOfferThatCannotBeMadeLeavesTheInvitationOpen) {
    const std::string code = code_of(mint_at_home(*d, plans, roles::Role::admin));
    const auto before = invites(*d);
    // Takes the place of the step that mints the offer, so the redeem fails after the code has
    // been checked but before there is anything to answer with.
    const MintOffer failing = [](Daemon&, std::string_view, std::string_view, bool, roles::Role) -> Result<std::string> {
        return fail(ErrorKind::io, "the disk is full");
    };
    auto got = connect(*d, code, bo, "", failing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "the disk is full");
    // The comparison includes the created and expires times, so a failed offer neither shortens
    // nor extends the invitation.
    EXPECT_EQ(invites(*d), before) << "written back as it was";
    EXPECT_FALSE(invite_spent(*d, code));
    EXPECT_FALSE(contact(bo));
    // Without the last argument connect mints the offer in the ordinary way. The same code going
    // through shows that the failure left nothing blocking it.
    ASSERT_TRUE(connect(*d, code, bo, "")) << "and it redeems after";
}

TEST_F(InvitesSpending, TwoRedeemsAtOnceSpendTheCodeOnce) {
    const std::string code = code_of(mint_at_home(*d, "", roles::Role::viewer));
    // Both slots start as errors reading "not run", so a thread that never stored its result would
    // be caught by the message check at the end.
    std::vector<Result<json>> got(2, fail(ErrorKind::internal, "not run"));
    {
        std::thread one([&] { got[0] = connect(*d, code, bo, ""); });
        // The second redeemer is someone else, so the refusal cannot come from one identity asking
        // twice.
        std::thread two([&] { got[1] = connect(*d, code, "did:dht:" + hail::SigningKey::generate().address(), ""); });
        one.join();
        two.join();
    }
    // Two booleans that differ mean exactly one success. Which thread wins is left open.
    EXPECT_NE(got[0].has_value(), got[1].has_value());
    const auto& refused = got[0] ? got[1] : got[0];
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "that invitation has been used, or has expired");
}

TEST_F(InvitesSpending, ARedeemerSendsWhateverBodyAndOnlyTheirIdentityIsKept) {
    // The first body is 6 << 20 = 6'291'456 bytes. The last is given its length of 4, since a
    // string built from the literal alone would end at the zero byte.
    const struct {
        const char* what;
        std::string body;
    } bodies[] = {
        {"several MiB", std::string(6 << 20, 'x')},
        {"a card of someone else", R"({"did":"did:dht:someoneelse","name":"Mallory"})"},
        {"bytes that are no text", std::string("\xff\xfe\0{", 4)},
    };
    for (const auto& b : bodies) {
        const std::string code = code_of(mint_at_home(*d, "", roles::Role::viewer));
        const std::string who = "did:dht:" + hail::SigningKey::generate().address();
        ASSERT_TRUE(connect(*d, code, who, b.body)) << b.what;
        bool kept = false;
        for (const auto& c : book(*d)) {
            if (c.did != who) continue;
            kept = true;
            // None of the bodies may become the contact's name: not the long one, not the bytes
            // that are no text, and not the name on a card made out to another identity.
            EXPECT_LT(c.name.size(), 128u) << b.what;
            EXPECT_NE(c.name, "Mallory") << b.what;
        }
        // Without this flag the loop would pass just as well if the redeemer were missing from the
        // book.
        EXPECT_TRUE(kept) << b.what;
    }
}

class InvitesAwayFromHome : public testing::OpeningTest {};

TEST_F(InvitesAwayFromHome, ADeviceThatDoesNotKeepTheHomeSpendsNothing) {
    auto got = connect(*d, "00112233445566778899aabb", "did:dht:bo", "");
    ASSERT_FALSE(got);
    // The kind is checked along with the text, so that a caller can tell "ask another device" from
    // a code that is used up.
    EXPECT_EQ(got.error().kind, ErrorKind::unavailable);
    EXPECT_EQ(got.error().message, "this invitation is spent at the device that keeps the home");
}

}  // namespace
}  // namespace tarnwick::daemon::invites_spending_test
