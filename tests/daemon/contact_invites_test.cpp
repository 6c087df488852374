// Contact invitations and peeks against homes the test plays: whether a
// link is left with someone (their record, their answer to FOLLOWED), what
// INVITE.LEAVE carries and what a leave marks on the invitation, and how
// the inviter's answer to INVITE.PEEK is read.

#include <gtest/gtest.h>

#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "opening_fixture.hpp"

namespace tarnwick::daemon::contact_invites_test {
namespace {

// Their home as the test plays it: what FOLLOWED answers and whether the
// leave is taken, with every ask noted.
struct TheirHome {
    // Three states: true or false is their answer, nullopt means no answer came back.
    std::optional<bool> follows = true;
    // When set, the leave fails as forbidden with this text; when empty, it is taken.
    std::optional<std::string> leave_refused;
    std::vector<std::string> asked;  // "FOLLOWED <link>", "LEAVE <link> <body>"

    // Both callbacks hold a pointer to this object and read its fields when called, so a test may
    // change an answer after taking the asks, but the TheirHome must outlive them. Each ask is
    // noted before it is answered, so a refused leave is counted too.
    ContactAsks asks() {
        return ContactAsks{
            [this](Daemon&, std::string_view link) {
                asked.push_back("FOLLOWED " + std::string(link));
                return follows;
            },
            [this](Daemon&, std::string_view link, const std::string& body) -> Result<std::string> {
                asked.push_back("LEAVE " + std::string(link) + " " + body);
                if (leave_refused) return fail(ErrorKind::forbidden, *leave_refused);
                return std::string("{}");
            },
        };
    }
};

class ContactInvites : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        live_home();
        // Bo's record names bo_home, which is the link the tests expect FOLLOWED and LEAVE to be
        // sent to.
        put_person(bo_key, bo_home);
        ASSERT_TRUE(me_put(*d, k_follow_prefix, bo, json{{"did", bo}, {"since", 1}}));
    }
    Result<json> invite(const std::string& to) { return invite_contact_with(*d, to, false, home.asks()); }
    // Calling value() on a missing row fails the test, so an empty result means that the
    // invitation exists and names nobody.
    std::string for_of(const json& made) { return invite_row(*d, made["id"].get<std::string>()).value().for_; }

    hail::SigningKey bo_key = hail::SigningKey::generate();
    std::string bo = "did:dht:" + bo_key.address();
    // Made from a different key than bo's own, so mixing up the person's address and their home's
    // address would show in the noted asks.
    std::string bo_home = "#" + hail::SigningKey::generate().address() + ":cap";
    TheirHome home;
};

// FOLLOWED is asked first, and LEAVE follows only on a true answer: nullopt and false each end
// after one ask with a reason, while true makes two asks and gives no reason.
TEST_F(ContactInvites, TheirAnswerToFollowedDecides) {
    const struct {
        std::optional<bool> follows;
        std::optional<std::string> why;
    } cases[] = {
        {std::nullopt, "Their Tarnwick could not be reached."},
        {false, "They don't follow you yet."},
        {true, std::nullopt},
    };
    for (const auto& c : cases) {
        home.follows = c.follows;
        // Cleared for each case, so the count and the first entry below belong to this invitation
        // alone.
        home.asked.clear();
        const auto made = invite(bo);
        // Being unable to leave the link is no failure of the call: the invitation is still made,
        // and "why" tells the inviter what happened.
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(made->contains("why") ? std::optional((*made)["why"].get<std::string>()) : std::nullopt, c.why);
        EXPECT_EQ(made->contains("left"), !c.why);
        EXPECT_EQ(home.asked.size(), c.why ? 1u : 2u);
        EXPECT_EQ(home.asked.front(), "FOLLOWED " + bo_home);
        // The person is written on the invitation only once the leave was taken; until then the
        // field stays empty.
        EXPECT_EQ(for_of(*made), c.why ? "" : bo);
    }
}

TEST_F(ContactInvites, ALeftLinkCarriesTheNameAndMarksTheInvitation) {
    const auto made = invite(bo);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ((*made)["left"], true);
    const std::string link = (*made)["link"].get<std::string>();
    // Compared as text, so the key order connect, from_name, link and the absence of spaces are
    // part of what is checked. The name goes through dump() to get its quotes and any escapes,
    // while the link is placed between quotes as it is.
    const std::string body =
        R"({"connect":true,"from_name":)" + json(d->display().name).dump() + R"(,"link":")" + link + R"("})";
    EXPECT_EQ(home.asked.back(), "LEAVE " + bo_home + " " + body);
    EXPECT_EQ(for_of(*made), bo);
    // Every other field of the invitation is as minted.
    const Invite row = *invite_row(*d, (*made)["id"].get<std::string>());
    EXPECT_TRUE(row.home);
    EXPECT_EQ(row.space, "");
    // The lifetime is compared as a difference, so the check does not depend on the time of
    // minting.
    EXPECT_EQ(row.expires - row.minted, k_invite_life_s);
}

TEST_F(ContactInvites, AFailedLeaveIsTheReasonAndLeavesTheInvitationStanding) {
    home.leave_refused = "this person takes no invitations from you";
    const auto refused = invite(bo);
    ASSERT_TRUE(refused);
    // The refusal's own words are passed on unchanged, unlike the fixed sentences used when
    // FOLLOWED decides.
    EXPECT_EQ((*refused)["why"], "this person takes no invitations from you");
    EXPECT_FALSE(refused->contains("left"));
    EXPECT_EQ(for_of(*refused), "");

    // Their record names no home by the time the link is left.
    home.leave_refused.reset();
    ContactAsks asks = home.asks();
    // Copied out before asks.followed is replaced, so the wrapper calls the original callback and
    // not itself.
    const auto followed = asks.followed;
    asks.followed = [&](Daemon& held, std::string_view link) {
        // The home is dropped from the record while FOLLOWED is being answered. That ask already
        // has its link, so the failure can come only from the leave reading the record again.
        put_person(bo_key, std::nullopt);
        return followed(held, link);
    };
    const auto gone = invite_contact_with(*d, bo, false, asks);
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["why"], bo + "'s record names no home to knock at");
    // Both the refused invitation and this one are still kept; neither failure takes its row back.
    EXPECT_EQ(invites(*d).size(), 2u);
}

TEST_F(ContactInvites, NotingALeaveChangesOnlyTheInvitationNamed) {
    // With no recipient the invitation is minted without any ask, which gives an unmarked row to
    // compare against.
    const auto made = invite_contact_with(*d, std::nullopt, false, home.asks());
    ASSERT_TRUE(made);
    EXPECT_TRUE(home.asked.empty()) << "without `to` nobody is asked";
    const auto before = invites(*d);
    // Neither a null id nor an id that matches no invitation may touch a row, so the whole list is
    // compared before and after.
    note_asked(*d, nullptr, bo);
    note_asked(*d, std::string(64, '0'), bo);
    EXPECT_EQ(invites(*d), before);
    note_asked(*d, (*made)["id"], bo);
    EXPECT_EQ(for_of(*made), bo);
}

// ---- peeks ----

class Peeks : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        live_home();
    }
    Result<json> peek(const std::string& link) {
        const PeekSteps steps{
            [this](Daemon&, std::string_view plain) -> Result<HomeDoors> {
                resolved.emplace_back(plain);
                return HomeDoors{{"way"}, theirs, hail::CapabilityKey::generate()};
            },
            [this](Daemon&, const HomeDoors& doors, const std::string& line) -> Result<std::string> {
                lines.push_back(doors.address + " " + line);
                return answer;
            },
        };
        return peek_invitation_with(*d, link, steps);
    }
    json answered(const std::string& text) {
        answer = text;
        auto got = peek(link);
        EXPECT_TRUE(got) << text << ": " << got.error().message;
        // A failed peek is reported above and gives a null value, so the caller's comparison fails
        // without dereferencing an error.
        return got ? *got : json();
    }

    std::string theirs = hail::SigningKey::generate().address();
    std::string code = "0123456789abcdef01234567";
    // The form is "#", home address, ":", capability, "+", code. It is built from theirs and code,
    // so those two must stay declared before it.
    std::string link = "#" + theirs + ":" + hail::CapabilityKey::generate().to_fragment() + "+" + code;
    std::string from = "did:dht:" + hail::SigningKey::generate().address();
    Result<std::string> answer = std::string("{}");
    std::vector<std::string> resolved;
    std::vector<std::string> lines;
};

TEST_F(Peeks, TheInvitersAnswerIsReadFieldByField) {
    // Each character is two bytes, so this is 200 bytes and wide64 is 128. A cut at 64 bytes would
    // keep only 32 characters and fail the comparison.
    std::string wide;  // 100 two-byte characters
    for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
    std::string wide64;
    for (int i = 0; i < 64; ++i) wide64 += "\xc3\xa9";
    const json f = from;
    // Each peeked value has the same seven keys whatever was answered. A missing or mistyped field
    // becomes null, except live, which is false unless the answer holds a real true: 1 and "true"
    // do not count. Unknown keys such as extra are dropped, and -1 or 2.5 people reads as null.
    const struct {
        std::string name;
        json answer;
        json peeked;
    } cases[] = {
        {"every field",
         {{"from", f}, {"from_name", "Ann"}, {"space", "Plans"}, {"role", "viewer"}, {"color", "#abc"}, {"people", 3},
          {"live", true}, {"extra", 1}},
         {{"color", "#abc"}, {"from", f}, {"from_name", "Ann"}, {"live", true}, {"people", 3}, {"role", "viewer"},
          {"space", "Plans"}}},
        {"only from",
         {{"from", f}},
         {{"color", nullptr}, {"from", f}, {"from_name", nullptr}, {"live", false}, {"people", nullptr},
          {"role", nullptr}, {"space", nullptr}}},
        {"cut to 64 characters, not bytes",
         {{"from", f}, {"from_name", wide}, {"space", std::string(100, 's')}},
         {{"color", nullptr}, {"from", f}, {"from_name", wide64}, {"live", false}, {"people", nullptr},
          {"role", nullptr}, {"space", std::string(64, 's')}}},
        {"fields of other types",
         {{"from", f}, {"from_name", 5}, {"role", json::array()}, {"people", -1}, {"live", "true"}, {"color", true}},
         {{"color", nullptr}, {"from", f}, {"from_name", nullptr}, {"live", false}, {"people", nullptr},
          {"role", nullptr}, {"space", nullptr}}},
        {"a people that is no whole number",
         {{"from", f}, {"people", 2.5}, {"live", 1}},
         {{"color", nullptr}, {"from", f}, {"from_name", nullptr}, {"live", false}, {"people", nullptr},
          {"role", nullptr}, {"space", nullptr}}},
    };
    for (const auto& c : cases) EXPECT_EQ(answered(c.answer.dump()), c.peeked) << c.name;
    EXPECT_EQ(lines.front(), theirs + " INVITE.PEEK " + code);
    // Reading someone else's invitation adds none to this daemon's own.
    EXPECT_TRUE(invites(*d).empty());
}

TEST_F(Peeks, AnAnswerNamingNoOneOrNoJsonIsRefused) {
    const std::string no_one = "the inviter's home said no one";
    // from must be "did:dht:" followed by a whole address. Cutting 8 characters from `from`
    // removes that prefix, so the did:key case has a good address under the wrong method, and the
    // added "x" makes a good address one character too long. "[]" parses but has no from, so it
    // gets the same error as an empty object.
    const struct {
        std::string answer;
        std::string error;
    } cases[] = {
        {"{}", no_one},
        {R"({"from":null})", no_one},
        {R"({"from":"did:dht:"})", no_one},
        {R"({"from":"did:dht:notanaddress"})", no_one},
        {R"({"from":"did:key:)" + from.substr(8) + R"("})", no_one},
        {json{{"from", from + "x"}}.dump(), no_one},
        {"[]", no_one},
        {"not json", "the inviter's home answered no JSON"},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        const auto got = peek(link);
        ASSERT_FALSE(got) << c.answer;
        EXPECT_EQ(got.error().message, c.error) << c.answer;
    }
    // The ask's own failure is passed on as it is.
    answer = fail(ErrorKind::unavailable, "could not reach their Tarnwick (its record names no door)");
    const auto unreached = peek(link);
    ASSERT_FALSE(unreached);
    EXPECT_EQ(unreached.error().kind, ErrorKind::unavailable);
}

TEST_F(Peeks, OnlyAnotherPersonsLinkWithACodeIsAskedAbout) {
    const auto [home_address, capability] = *home_link(*d);
    // This daemon's own home address with a code it never minted: the address alone makes the link
    // its own.
    const std::string own = "#" + home_address + ":" + capability + "+" + code;
    EXPECT_EQ(peek(own).value(), json({{"own", true}}));
    // The web form carries the address as the first label of the host and the rest after "#";
    // spaces around the link are ignored.
    EXPECT_EQ(peek("  https://" + home_address + ".example.org/#" + capability + "+" + code + " ").value(),
              json({{"own", true}}));
    // Keeps the "+" but nothing after it, so an empty code counts as no invitation.
    const auto none = peek(link.substr(0, link.rfind('+') + 1));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "that link carries no invitation");
    // Covers all three peeks above: own links and a link without a code are settled before either
    // step runs.
    EXPECT_TRUE(resolved.empty());
    EXPECT_TRUE(lines.empty());

    // The web form is asked about in its fragment form.
    answer = json{{"from", from}}.dump();
    // Taking the part after ":" keeps the capability and the code together, as the web form's
    // fragment needs.
    const std::string web = "https://" + theirs + ".example.org/#" + link.substr(link.find(':') + 1);
    ASSERT_TRUE(peek(web));
    // The web form becomes exactly the fragment form, code included, and is resolved once.
    EXPECT_EQ(resolved, std::vector<std::string>{link});
    EXPECT_EQ(lines, std::vector<std::string>{theirs + " INVITE.PEEK " + code});
}

}  // namespace
}  // namespace tarnwick::daemon::contact_invites_test
