// Two persons' real programs, each on a data root of its own, with public
// profiles: following and being followed back through their homes'
// doors, knocks kept and refused, a blocked person's knocks and follows,
// and bookmarks, each asked at A's own home door as A's person.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/published/published.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tap.hpp"
#include "chromium.hpp"
#include "homes_fixture.hpp"
#include "owner_api.hpp"

namespace tarnwick::testing::people_program_test {
namespace {

using namespace std::chrono_literals;

class PeopleProgram : public HomesProgram {
protected:
    // Asks FOLLOWING at A's door until `done` holds for its view.
    bool wait_view(const std::string& token, const std::function<bool(const json&)>& done) {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            const auto [status, body] = ask_home(a, a_home, "FOLLOWING s:" + token);
            if (status == 200 && done(json::parse(body, nullptr, false))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // A's mark of B as the view shows it: the member, or null.
    json b_in(const json& view, const char* member) const {
        for (const auto& item : view)
            if (item.is_object() && item.value("did", "") == b.person) return item[member];
        return nullptr;
    }

    // Both persons with public profiles, each in the other's book, both
    // programs stopped.
    void contacts() {
        a.name = "A";
        b.name = "B";
        ASSERT_NO_FATAL_FAILURE(make(a, a_home));
        ASSERT_NO_FATAL_FAILURE(make(b, b_home));
        on_side(a, [&](daemon::Daemon& d) { ASSERT_TRUE(daemon::set_book(d, b.person, "B")); });
        on_side(b, [&](daemon::Daemon& d) { ASSERT_TRUE(daemon::set_book(d, a.person, "A")); });
    }
    // A page in Chromium following the running side's change stream; the
    // page's "ready" came before this returns.
    void follow(Side& side, std::optional<BrowserLines>& page) {
        const std::string base = web_base(*side.running);
        ASSERT_FALSE(base.empty()) << side.running->out();
        const std::string code = one_time_code(env(side));
        ASSERT_FALSE(code.empty());
        page.emplace(source_root() / "tests/program/browser/changes_page.cjs",
                     std::vector<std::string>{base.substr(base.rfind(':') + 1), code}, side.name);
        ASSERT_TRUE(page->next([](std::string_view line) { return line == "ready"; }))
            << side.name << ": " << page->said();
    }
    // The next presence notice on the page whose view shows `who` in
    // `state`; the notices before it are passed over.
    static bool shows(BrowserLines& page, const Side& who, std::string_view state) {
        return page
            .next([&](std::string_view line) {
                constexpr std::string_view head = "heard presence ";
                if (!line.starts_with(head)) return false;
                const json notice = json::parse(line.substr(head.size()), nullptr, false);
                if (!notice.is_object() || !notice.contains("presence")) return false;
                for (const auto& contact : notice["presence"].value("contacts", json::array()))
                    if (contact.value("did", "") == who.person) return contact.value("state", "") == state;
                return false;
            })
            .has_value();
    }

    Home a_home, b_home;
    // Declared after the sides, so gone after TearDown's stop ended their
    // streams and with them the pages.
    std::optional<BrowserLines> a_page, b_page;
};

TEST_F(PeopleProgram, FollowKnockBlockAndBookmarkBetweenTwoHomes) {
    a.name = "A";
    b.name = "B";
    ASSERT_NO_FATAL_FAILURE(make(a, a_home));
    ASSERT_NO_FATAL_FAILURE(make(b, b_home));
    ASSERT_NE(a.person, b.person);
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    peer::run_on(client.io);

    // A follows B: A reads B's record and asks B's home FOLLOWED, which B
    // answers false (B follows nobody) after noting A as a follower.
    const std::string at_a = sign_in_home(a, a_home, a);
    ASSERT_FALSE(at_a.empty());
    const auto [followed, view] = ask_home(a, a_home, "FOLLOW " + b.person + " s:" + at_a);
    ASSERT_EQ(followed, 200) << view;
    ASSERT_TRUE(wait_view(at_a, [&](const json& v) { return b_in(v, "read").is_number(); }))
        << a.running->err() << b.running->err();
    EXPECT_TRUE(wait_view(at_a, [&](const json& v) { return b_in(v, "follows_you").is_null(); }));

    // B follows A back; B's FOLLOWED at A's home makes A's view say so.
    const std::string at_b = sign_in_home(b, b_home, b);
    ASSERT_FALSE(at_b.empty());
    EXPECT_EQ(ask_home(b, b_home, "FOLLOW " + a.person + " s:" + at_b).first, 200);
    EXPECT_TRUE(wait_view(at_a, [&](const json& v) { return b_in(v, "follows_you").is_number(); }))
        << a.running->err() << b.running->err();

    // A knocks at B: kept; a second one straight after is B's refusal,
    // passed back word for word.
    EXPECT_EQ(ask_home(a, a_home, "KNOCK.AT " + b.person + " s:" + at_a, R"({"text":" hello B "})"),
              Answer(200, "{}"))
        << b.running->err();
    EXPECT_EQ(ask_home(a, a_home, "KNOCK.AT " + b.person + " s:" + at_a, R"({"text":"again"})"),
              Answer(400, "one knock an hour"));
    EXPECT_EQ(ask_home(a, a_home, "KNOCK.AT did:dht:nope s:" + at_a, "{}"),
              Answer(400, "not a did:dht DID: did:dht:nope"));
    // The lists are the keeper's: B's person at A's home, kept to the
    // person alone, gets nothing of them.
    const std::string b_at_a = sign_in_home(a, a_home, b);
    EXPECT_EQ(ask_home(a, a_home, "FOLLOWING s:" + b_at_a), Answer(403, "this space belongs to whoever keeps this device"));

    // Bookmarks through the door.
    const std::string link = "#" + b_home.link;
    auto [marked, list] = ask_home(a, a_home, "BOOKMARK s:" + at_a, json{{"link", link}, {"name", "B's"}}.dump());
    ASSERT_EQ(marked, 200) << list;
    const json rows = json::parse(list, nullptr, false);
    ASSERT_EQ(rows.size(), 1u) << list;
    EXPECT_EQ(rows[0]["link"], link);
    EXPECT_EQ(rows[0]["name"], "B's");
    EXPECT_EQ(ask_home(a, a_home, "BOOKMARKS s:" + at_a).second, list);
    EXPECT_EQ(ask_home(a, a_home, "UNBOOKMARK " + rows[0]["id"].get<std::string>() + " s:" + at_a),
              Answer(200, "[]"));
    EXPECT_EQ(ask_home(a, a_home, "BOOKMARK s:" + at_a, R"({"link":"no link"})"),
              Answer(400, "a bookmark is a link to a space or a frame"));

    stop(a);
    stop(b);

    // B kept A's knock and A as a follower; A's marks are in its file.
    on_side(b, [&](daemon::Daemon& d) {
        const json knocks = daemon::knocks(d);
        ASSERT_EQ(knocks.size(), 1u) << knocks.dump();
        EXPECT_EQ(knocks[0]["from"], a.person);
        EXPECT_EQ(knocks[0]["text"], "hello B");
        EXPECT_EQ(knocks[0]["count"], 1);
        const auto followers = daemon::followers_of(d);
        ASSERT_EQ(followers.size(), 1u);
        EXPECT_EQ(followers[0].did, a.person);
        EXPECT_TRUE(daemon::is_followed(d, a.person));
        // B blocks A with the daemon's own writer.
        ASSERT_TRUE(daemon::block(d, a.person));
        EXPECT_TRUE(daemon::knocks(d).empty());
        EXPECT_TRUE(daemon::followers_of(d).empty());
    });

    // Blocked, A's knocks keep nothing at B, and B's home answers A's
    // FOLLOWED with false although B follows A.
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    peer::stop();  // the connections held to the doors before their restart
    peer::run_on(client.io);
    const std::string again = sign_in_home(a, a_home, a);
    EXPECT_EQ(ask_home(a, a_home, "KNOCK.AT " + b.person + " s:" + again, R"({"text":"let me in"})"),
              Answer(200, "{}"));
    const std::string a_at_b = sign_in_home(b, b_home, a);
    EXPECT_EQ(ask_home(b, b_home, "FOLLOWED s:" + a_at_b), Answer(200, R"({"follows":false})"));
    EXPECT_EQ(ask_home(b, b_home, "KNOCK s:" + a_at_b, "not json"),
              Answer(429, "one knock an hour"));
    stop(a);
    stop(b);
    on_side(b, [&](daemon::Daemon& d) {
        EXPECT_TRUE(daemon::me_entries(d, daemon::k_knock_prefix).empty());
        EXPECT_TRUE(daemon::followers_of(d).empty());
    });
}

// Contacts come with invitations; until then each is put in the other's
// book with the daemon's own writer on the stopped profile.
TEST_F(PeopleProgram, PresenceIsAnsweredAtTheHomeForContactsAlone) {
    ASSERT_NO_FATAL_FAILURE(contacts());
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    peer::run_on(client.io);

    const std::string word = R"({"can":{},"state":"online"})";
    const std::string a_at_b = sign_in_home(b, b_home, a);
    ASSERT_FALSE(a_at_b.empty());
    EXPECT_EQ(ask_home(b, b_home, "PRESENCE s:" + a_at_b, word), Answer(200, word)) << b.running->err();
    // Refusals are all the same bare 404.
    const auto stranger_key = hail::SigningKey::generate();
    auto stranger = peer::sign_in(home_way(b, b_home), b_home.address, *b_home.key,
                                  peer::Signer{"did:dht:" + stranger_key.address(), std::nullopt, stranger_key});
    ASSERT_TRUE(stranger) << stranger.error().message();
    const std::string big = R"({"can":{"x":")" + std::string(5000, 'x') + R"("},"state":"online"})";
    const std::pair<std::string, std::string> refused[] = {
        {"PRESENCE s:" + *stranger, word},
        {"PRESENCE s:" + a_at_b, "not json"},
        {"PRESENCE s:" + a_at_b, big},
        {"PRESENCE", word},
    };
    for (const auto& [line, body] : refused) EXPECT_EQ(ask_home(b, b_home, line, body), Answer(404, "")) << line;
    stop(a);
    stop(b);
}

// The owner's page of each program sees the other person come and go: B's
// greeting at its start reaches A's stream; A's goodbye at its stop, the
// only way B learns of it this side of the tick's quarter hour, reaches
// B's; A's greeting at its next start again.
TEST_F(PeopleProgram, ChromiumSeesAContactComeGoAndComeBack) {
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    ASSERT_NO_FATAL_FAILURE(contacts());
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(follow(a, a_page));

    ASSERT_NO_FATAL_FAILURE(run_open(b));
    EXPECT_TRUE(shows(*a_page, b, "online")) << a_page->said() << a.running->err() << b.running->err();
    ASSERT_NO_FATAL_FAILURE(follow(b, b_page));

    stop(a);
    EXPECT_TRUE(shows(*b_page, a, "offline")) << b_page->said() << b.running->err();
    const BrowserRun a_run = a_page->finish();
    if (a_run.skip) GTEST_SKIP() << *a_run.skip;
    EXPECT_EQ(a_run.result.value("signed_in", 0), 200) << a_run.output;
    EXPECT_EQ(a_run.result.value("ready", false), true) << a_run.output;
    EXPECT_FALSE(a_run.result.contains("error")) << a_run.output;

    ASSERT_NO_FATAL_FAILURE(run_open(a));
    EXPECT_TRUE(shows(*b_page, a, "online")) << b_page->said() << a.running->err() << b.running->err();
    stop(a);
    stop(b);
    const BrowserRun b_run = b_page->finish();
    EXPECT_FALSE(b_run.result.contains("error")) << b_run.output;
}

}  // namespace
}  // namespace tarnwick::testing::people_program_test
