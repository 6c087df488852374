// Two persons' real programs, each on a data root of its own with a public
// profile, through their owner APIs only: A and B follow each other, A
// leaves a contact link at B's home and lists it as left with B, while a
// link for someone A does not follow stays unleft; A shows the live badge,
// B takes its link, A sees B waiting under B's name and accepts, and B's
// own wait hears it and keeps A; then A cancels a contact link and A's
// home refuses B's take of it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "homes_fixture.hpp"
#include "model/keeper.hpp"
#include "owner_api.hpp"

namespace tarnwick::testing::handed_links_program_test {
namespace {

class HandedLinks : public HomesProgram {
protected:
    json got(Side& side, const std::string& route) {
        const auto [body, status] = owner_ask(side, "GET", route);
        EXPECT_EQ(status, 200) << route << " " << body << logs();
        const json parsed = json::parse(body, nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }
    json posted(Side& side, const std::string& route, const json& body) {
        const auto [said, status] = owner_post(side, route, body.dump());
        EXPECT_EQ(status, 200) << route << " " << said << logs();
        const json parsed = json::parse(said, nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }
    // The entry of the list with that `id`, null when none.
    static json entry(const json& list, const std::string& id) {
        for (const auto& item : list)
            if (item.value("id", "") == id) return item;
        return json();
    }
    static bool has_did(const json& book, const std::string& did) {
        for (const auto& contact : book)
            if (contact.value("did", "") == did) return true;
        return false;
    }
    Home a_home, b_home;
};

TEST_F(HandedLinks, LeftLiveAndCancelledBetweenTwoHomes) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(make(a, a_home));
    ASSERT_NO_FATAL_FAILURE(make(b, b_home));
    on_side(b, [](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::edit_keeper(d, [](keeper::Keeper& k) { k.display.name = "Bea"; }));
    });
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));

    // Each follows the other through the follow route.
    EXPECT_EQ(owner_ask(a, "PUT", "following/" + b.person).second, 200) << logs();
    EXPECT_EQ(owner_ask(b, "PUT", "following/" + a.person).second, 200) << logs();

    // A link left at B's home: A lists it as left with B, and B finds it
    // among the invitations waiting there.
    const json left = posted(a, "invite", json{{"to", b.person}});
    EXPECT_EQ(left.value("left", false), true) << left.dump() << logs();
    const std::string left_id = left.value("id", "");
    ASSERT_FALSE(left_id.empty()) << left.dump();
    const json left_row = entry(got(a, "invites"), left_id);
    EXPECT_EQ(left_row.value("for", ""), b.person) << left_row.dump();
    EXPECT_TRUE(left_row["space_name"].is_null()) << left_row.dump();
    bool found = false;
    for (const auto& waiting : got(b, "invitations"))
        if (waiting.value("from", "") == a.person && waiting.value("link", "") == left.value("link", "") &&
            waiting.value("connect", false))
            found = true;
    EXPECT_TRUE(found) << got(b, "invitations").dump() << " " << left.dump();

    // Someone A does not follow: the reason, and the link stands unleft.
    const std::string stranger = "did:dht:" + hail::SigningKey::generate().address();
    const json unleft = posted(a, "invite", json{{"to", stranger}});
    EXPECT_EQ(unleft.value("why", ""), "Follow them first.") << unleft.dump();
    EXPECT_FALSE(unleft.contains("left")) << unleft.dump();
    const json unleft_row = entry(got(a, "invites"), unleft.value("id", ""));
    ASSERT_TRUE(unleft_row.is_object()) << got(a, "invites").dump();
    EXPECT_TRUE(unleft_row["for"].is_null()) << unleft_row.dump();

    // The live badge: B takes its link and waits; A sees B under B's name.
    const json badge = posted(a, "invite", json{{"live", true}});
    const std::string badge_id = badge.value("id", "");
    ASSERT_FALSE(badge_id.empty()) << badge.dump();
    const json taken = posted(b, "join", json{{"link", badge.value("link", "")}});
    EXPECT_EQ(taken.value("from", ""), a.person) << taken.dump();
    EXPECT_EQ(taken.value("state", ""), "waiting") << taken.dump();
    EXPECT_EQ(owner_ask(a, "POST", "invites/" + badge_id), std::make_pair(std::string(), 204));
    const json front = got(a, "invites").at(0);
    EXPECT_EQ(front.value("id", ""), badge_id);
    ASSERT_EQ(front["asks"].size(), 1u) << front.dump();
    EXPECT_EQ(front["asks"][0]["did"], b.person);
    EXPECT_EQ(front["asks"][0]["name"], "Bea");
    EXPECT_TRUE(front["asks"][0]["decided"].is_null());

    // A accepts: B is in A's book, and B's wait at A's home hears it and
    // keeps A, its asked entry done.
    EXPECT_EQ(owner_post(a, "invites/" + badge_id + "/asks/" + b.person, R"({"accept":true})"),
              std::make_pair(std::string(), 204));
    EXPECT_TRUE(has_did(got(a, "book"), b.person)) << got(a, "book").dump();
    EXPECT_EQ(owner_post(a, "invites/" + badge_id + "/asks/" + b.person, R"({"accept":false})"),
              std::make_pair(std::string("nobody is waiting on that badge by that id"), 404));
    EXPECT_TRUE(wait_for([&] { return has_did(got(b, "book"), a.person); })) << got(b, "book").dump() << logs();
    EXPECT_TRUE(wait_for([&] { return !entry(got(b, "invitations"), "asked:" + a.person).is_object(); }))
        << got(b, "invitations").dump();

    // A cancels a contact link; A's home then refuses it to B.
    const json cancelled = posted(a, "invite", json::object());
    const std::string cancelled_id = cancelled.value("id", "");
    EXPECT_EQ(owner_ask(a, "DELETE", "invites/" + cancelled_id), std::make_pair(std::string(), 204));
    EXPECT_FALSE(entry(got(a, "invites"), cancelled_id).is_object());
    const auto [refused, refused_status] = owner_post(b, "join", json{{"link", cancelled.value("link", "")}}.dump());
    EXPECT_EQ(refused_status, 400) << refused << logs();
    EXPECT_EQ(refused, "this space takes no invitations");
    EXPECT_EQ(owner_ask(a, "DELETE", "invites/" + cancelled_id),
              std::make_pair(std::string("no invitation link stands by that id"), 404));

    stop(a);
    stop(b);
    const auto kept = [](daemon::Daemon& d, const std::string& did) {
        for (const auto& contact : daemon::book(d))
            if (contact.did == did) return true;
        return false;
    };
    on_side(a, [&](daemon::Daemon& d) {
        EXPECT_TRUE(kept(d, b.person));
        EXPECT_FALSE(daemon::invite_row(d, cancelled_id));
        EXPECT_TRUE(daemon::invite_row(d, unleft.value("id", "")));
    });
    on_side(b, [&](daemon::Daemon& d) { EXPECT_TRUE(kept(d, a.person)); });
}

}  // namespace
}  // namespace tarnwick::testing::handed_links_program_test
