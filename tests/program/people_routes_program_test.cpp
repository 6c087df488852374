// Two persons' real programs, each on a data root of its own with a public
// profile (switched on by the daemon's own writer on the stopped profile,
// before the program starts), through their owner APIs: A names B and so
// follows B, reads B at once and is noted among B's followers; A knocks at B, and B's refusals
// come back word for word; B blocks A and unblocks, and nothing comes back;
// B sets A aside and back. The rows are read back through the stopped
// profiles, refusals included.

#include <gtest/gtest.h>

#include <string>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "homes_fixture.hpp"
#include "owner_api.hpp"

namespace tarnwick::testing::people_routes_program_test {
namespace {

class PeopleApi : public HomesProgram {
protected:
    json got(Side& side, const std::string& route) {
        const auto [body, status] = owner_ask(side, "GET", route);
        EXPECT_EQ(status, 200) << route << " " << body << logs();
        const json parsed = json::parse(body, nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }
    Home a_home, b_home;
};

TEST_F(PeopleApi, NameFollowKnockBlockTwoHomes) {
    ASSERT_NO_FATAL_FAILURE(make(a, a_home));
    ASSERT_NO_FATAL_FAILURE(make(b, b_home));
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));

    // Naming B, who is not in A's book, follows B; the book gains nobody.
    EXPECT_EQ(owner_post(a, "book", json{{"did", b.person}, {"name", " Bee "}}.dump()),
              std::make_pair(std::string("[]"), 200));
    const json following = got(a, "following");
    ASSERT_EQ(following.size(), 1u) << following.dump();
    EXPECT_EQ(following[0]["did"], b.person);
    EXPECT_EQ(following[0]["name"], "Bee");

    // Read now: B's record from the relay and B's home asked; B follows
    // nobody, and notes A among its followers.
    const auto [read, read_status] = owner_post(a, "following/" + b.person + "/read", "");
    ASSERT_EQ(read_status, 200) << read << logs();
    const json answer = json::parse(read, nullptr, false);
    EXPECT_EQ(answer["did"], b.person);
    EXPECT_TRUE(answer["read"].is_number()) << read;
    EXPECT_TRUE(answer["follows_you"].is_null()) << read;
    EXPECT_EQ(owner_post(a, "following/" + a.person + "/read", ""),
              std::make_pair(std::string("you do not follow them"), 404));
    const json followers = got(b, "followers");
    ASSERT_EQ(followers["total"], 1) << followers.dump();
    EXPECT_EQ(followers["today"], 1);
    EXPECT_EQ(followers["people"][0]["did"], a.person);
    EXPECT_EQ(followers["people"][0]["following"], false);

    // A knocks at B's home: kept there. What B refuses comes back in B's
    // words: a line with a tab in it passes A's checks but not B's, and a
    // second knock within the hour is one too many.
    EXPECT_EQ(owner_post(a, "knock", json{{"to", b.person}, {"text", " hello B "}}.dump()),
              std::make_pair(std::string("{}"), 200))
        << logs();
    const json knocks = got(b, "knocks");
    ASSERT_EQ(knocks.size(), 1u) << knocks.dump();
    EXPECT_EQ(knocks[0]["from"], a.person);
    EXPECT_EQ(knocks[0]["text"], "hello B");
    EXPECT_EQ(owner_post(a, "knock", R"({"to":")" + b.person + R"(","text":"a\tb"})"),
              std::make_pair(std::string("a knock is one line of up to 140 characters"), 400));
    EXPECT_EQ(owner_post(a, "knock", json{{"to", b.person}, {"text", "again"}}.dump()),
              std::make_pair(std::string("one knock an hour"), 400));

    // Refusals at A write nothing (read back below).
    EXPECT_EQ(owner_ask(a, "PUT", "blocked/%20" + b.person).second, 400);
    EXPECT_EQ(owner_post(a, "book", json{{"did", b.person}, {"name", std::string(81, 'n')}}.dump()),
              std::make_pair(std::string("that name is a paragraph"), 400));
    EXPECT_EQ(owner_ask(a, "PUT", "following/did:dht:a%2Fb"),
              std::make_pair(std::string("not a did:dht DID: did:dht:a/b"), 400));

    // B blocks A: A's knock and follower row go. A's next knock is taken
    // and keeps nothing; unblocking brings none of it back.
    EXPECT_EQ(owner_ask(b, "PUT", "blocked/" + a.person), std::make_pair(std::string(), 204));
    EXPECT_EQ(got(b, "knocks"), json::array());
    EXPECT_EQ(got(b, "followers")["total"], 0);
    const json blocked = got(b, "blocked");
    ASSERT_EQ(blocked.size(), 1u) << blocked.dump();
    EXPECT_EQ(blocked[0]["did"], a.person);
    EXPECT_EQ(owner_post(a, "knock", json{{"to", b.person}, {"text", "let me in"}}.dump()),
              std::make_pair(std::string("{}"), 200));
    EXPECT_EQ(got(b, "knocks"), json::array());
    EXPECT_EQ(owner_ask(b, "DELETE", "blocked/" + a.person), std::make_pair(std::string(), 204));
    EXPECT_EQ(got(b, "blocked"), json::array());
    EXPECT_EQ(got(b, "knocks"), json::array());
    EXPECT_EQ(got(b, "followers")["total"], 0);

    // Set aside and back.
    EXPECT_EQ(owner_ask(b, "PUT", "aside/" + a.person), std::make_pair(std::string(), 204));
    EXPECT_EQ(owner_ask(b, "DELETE", "aside/" + a.person), std::make_pair(std::string(), 204));

    stop(a);
    stop(b);
    on_side(a, [&](daemon::Daemon& d) {
        EXPECT_TRUE(daemon::me_entries(d, daemon::k_block_prefix).empty());
        EXPECT_TRUE(daemon::book(d).empty());
        const auto follows = daemon::me_entries(d, daemon::k_follow_prefix);
        ASSERT_EQ(follows.size(), 1u);
        EXPECT_EQ(follows[0]["did"], b.person);
        EXPECT_EQ(follows[0]["name"], "Bee");
        EXPECT_TRUE(daemon::me_entries(d, daemon::k_knock_prefix).empty()) << "knocks sent are kept nowhere here";
    });
    on_side(b, [&](daemon::Daemon& d) {
        EXPECT_TRUE(daemon::me_entries(d, daemon::k_knock_prefix).empty());
        EXPECT_TRUE(daemon::me_entries(d, daemon::k_follower_prefix).empty());
        EXPECT_TRUE(daemon::me_entries(d, daemon::k_block_prefix).empty());
        EXPECT_TRUE(daemon::me_entries(d, daemon::k_aside_prefix).empty());
    });
}

}  // namespace
}  // namespace tarnwick::testing::people_routes_program_test
