// The invitations a live home keeps: minting and pruning on the daemon's
// clock, the lookups of one row, spending a row once, and the marks.

#include <gtest/gtest.h>

#include <thread>

#include "daemon/invites/invites.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "opening_fixture.hpp"

namespace tarnwick::daemon::invites_kept_test {
namespace {

// In seconds, as invitations count time. The fixture's clock takes milliseconds, hence the factor
// of 1000 wherever it is set.
constexpr std::uint64_t k_now = 1'700'000'000;

// A live home on a clock that moves only when a test moves it, so the times in a row can be
// compared as exact numbers.
class InvitesKept : public testing::HomeTest {
protected:
    std::string home;

    void SetUp() override {
        HomeTest::SetUp();
        clock.set_wall(k_now * 1000);
        home = live_home();
    }
    void at(std::uint64_t seconds) { clock.set_wall(seconds * 1000); }
    // The hashes come in the order of the map's keys, and only for rows that invites() can read. A
    // row that does not parse has to be looked for with row().
    std::vector<std::string> hashes() {
        std::vector<std::string> out;
        for (const auto& [hash, invite] : invites(*d)) out.push_back(hash);
        return out;
    }
};

TEST_F(InvitesKept, AMintedCodeIsKeptUnderItsHashForSevenDays) {
    const auto code = mint_code(*d, "space", "", true, roles::Role::collaborator);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->size(), 24u);
    EXPECT_EQ(code->find_first_not_of("0123456789abcdef"), std::string::npos) << *code;
    // With an empty addressee and the home flag set, this is an invitation anyone holding the code
    // may use. It ends at 1'700'000'000 + 7 * 86'400 = 1'700'604'800.
    const Invite kept{true, "space", "", "", roles::Role::collaborator, k_now, k_now + 604800};
    EXPECT_EQ(invites(*d), (std::map<std::string, Invite>{{invite_hash(*code), kept}}));
    EXPECT_TRUE(row(home, "me/invite/" + invite_hash(*code))) << "the row is keyed by the hash itself";
    EXPECT_EQ(invite_row(*d, invite_hash(*code)), kept);
    EXPECT_EQ(home_invite(*d, *code), kept);

    // The end is exclusive: at k_now + 604799 the code is still found, at k_now + 604800 it is
    // not.
    const struct {
        std::uint64_t now;
        bool open;
    } moments[] = {{k_now, true}, {k_now + 604799, true}, {k_now + 604800, false}, {k_now + 604801, false}};
    for (const auto& m : moments) {
        at(m.now);
        EXPECT_EQ(home_invite(*d, *code).has_value(), m.open) << m.now;
    }
    // Expired and still a row until the next minting prunes it.
    EXPECT_EQ(hashes(), std::vector<std::string>{invite_hash(*code)});
    // The clock still stands at the last moment of the table, one second past the end, so this
    // minting finds the first row stale and removes it.
    const auto next = mint_code(*d, "", "", true, roles::Role::viewer);
    ASSERT_TRUE(next);
    EXPECT_EQ(hashes(), std::vector<std::string>{invite_hash(*next)});
    EXPECT_FALSE(row(home, "me/invite/" + invite_hash(*code)));
}

TEST_F(InvitesKept, OnlyAnOpenHomeInvitationOfExactlyThatCodeIsFound) {
    // Minted with an addressee and without the home flag, this is an offer. It has a row and a
    // code like the other, but home_invite must pass it over.
    const auto offer = mint_code(*d, "space", "did:dht:someone", false, roles::Role::viewer);
    const auto link = mint_at_home(*d, "", roles::Role::viewer);
    ASSERT_TRUE(offer && link);
    const auto code = invite_code(*link);
    ASSERT_TRUE(code);
    const auto [address, capability] = *home_link(*d);
    // A home link is the home's own link with + and the code behind it, and invite_id goes from
    // that link straight to the hash that keys the row.
    EXPECT_EQ(*link, "#" + address + ":" + capability + "+" + *code);
    EXPECT_TRUE(invites(*d).contains(*invite_id(*link)));

    std::string upper = *code;
    // toupper is undefined for negative values, so the char goes through unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string code;
        bool found;
    } cases[] = {
        {*code, true},   {*offer, false},          {upper, false},        {code->substr(1), false},
        {*code + "0", false}, {"", false}, {*link, false},
    };
    // The match is on the exact text: a change of case, a character less or more, or the whole
    // link in place of its code finds nothing.
    for (const auto& c : cases) EXPECT_EQ(home_invite(*d, c.code).has_value(), c.found) << c.code;
    EXPECT_TRUE(invite_row(*d, invite_hash(*offer))) << "the offer stands, for its addressee only";
}

TEST_F(InvitesKept, RowsThatDoNotReadAreNeitherListedNorPruned) {
    const std::string bad = "me/invite/" + invite_hash("bad");
    // This row lacks a role and so does not read. Both rows expired at second 1, so whether they
    // read is all that decides which one is pruned.
    ASSERT_TRUE(me_write_text(*d, bad, R"({"home":true,"expires":1})"));
    ASSERT_TRUE(me_write_text(*d, "me/invite/" + invite_hash("old"), R"({"home":true,"role":"viewer","expires":1})"));
    EXPECT_EQ(hashes(), std::vector<std::string>{invite_hash("old")});
    EXPECT_FALSE(home_invite(*d, "bad"));
    ASSERT_TRUE(mint_code(*d, "", "", true, roles::Role::viewer));
    EXPECT_FALSE(row(home, "me/invite/" + invite_hash("old"))) << "expired: pruned";
    EXPECT_TRUE(row(home, bad)) << "unread: left alone";
}

TEST_F(InvitesKept, ARowIsTakenOnceAndTwoTakersGetItOnce) {
    const auto code = mint_code(*d, "space", "", true, roles::Role::viewer);
    ASSERT_TRUE(code);
    const std::string hash = invite_hash(*code);
    // One slot per thread, sized beforehand, so the takers write side by side without a lock and
    // without the vector moving.
    std::vector<Result<std::optional<Invite>>> got(4);
    {
        std::vector<std::thread> takers;
        for (auto& slot : got) takers.emplace_back([&] { slot = take_invite_row(*d, hash); });
        for (auto& t : takers) t.join();
    }
    int taken = 0;
    for (const auto& g : got) {
        ASSERT_TRUE(g) << g.error().message;
        // Losing the race is no error: each Result succeeds, and the optional inside is empty for
        // the takers that came too late.
        if (*g) {
            ++taken;
            EXPECT_EQ((*g)->space, "space");
        }
    }
    EXPECT_EQ(taken, 1);
    EXPECT_FALSE(row(home, "me/invite/" + hash));
    EXPECT_FALSE(home_invite(*d, *code));
}

TEST_F(InvitesKept, AMarkCountsUntilItsTimeAndStaleOnesArePrunedByTheNext) {
    ASSERT_TRUE(remember(*d, "me/spent/", "one", k_now + 10, true));
    // A row under the same prefix that is no mark, there to see what the next remember does with
    // it.
    ASSERT_TRUE(me_write_text(*d, "me/spent/" + invite_hash("odd"), R"({"not":"a mark"})"));
    EXPECT_EQ(row(home, "me/spent/" + invite_hash("one")).has_value(), true);
    EXPECT_EQ(remembered(*d, "me/spent/", "one"), json(true));
    EXPECT_TRUE(invite_spent(*d, "one"));
    EXPECT_FALSE(invite_spent(*d, "two"));
    EXPECT_FALSE(remembered(*d, "me/taken/", "one")) << "marks are per prefix";

    at(k_now + 10);
    // A mark ends at its time, not after it: set until k_now + 10, it no longer counts at k_now +
    // 10.
    EXPECT_FALSE(invite_spent(*d, "one"));
    EXPECT_TRUE(row(home, "me/spent/" + invite_hash("one"))) << "reading deletes nothing";
    // Writing a mark clears the prefix of stale ones and also of rows that do not read, unlike the
    // invitations, where an unread row is left alone.
    ASSERT_TRUE(remember(*d, "me/spent/", "two", k_now + 20, json{{"b", 1}}));
    EXPECT_FALSE(row(home, "me/spent/" + invite_hash("one")));
    EXPECT_FALSE(row(home, "me/spent/" + invite_hash("odd")));
    EXPECT_EQ(remembered(*d, "me/spent/", "two"), (json{{"b", 1}}));
}

// Built on OpeningTest, which makes no home, for the refusal that comes before anything is
// written.
class InvitesWithoutHome : public testing::OpeningTest {};

TEST_F(InvitesWithoutHome, MintingAtHomeNeedsOneAndWritesNothing) {
    auto link = mint_at_home(*d, "", roles::Role::viewer);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "an invitation is spent at your home, and this profile has none");
    EXPECT_FALSE(home_address(*d)) << "no home was made for it";
}

}  // namespace
}  // namespace tarnwick::daemon::invites_kept_test
