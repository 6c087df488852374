// Two persons' real programs, each on a data root of its own with a public
// profile, through their owner APIs: A writes B a mail, A's sent list shows
// it sending and then delivered; B's inbox lists it opened, with A's
// identity and words and A ranked as B's book knows A; B marks it read and
// starred without A's program being touched; A sends it again and forgets
// it, B throws it away.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon/people/people.hpp"
#include "homes_fixture.hpp"
#include "owner_api.hpp"

namespace tarnwick::testing::mail_routes_program_test {
namespace {

using namespace std::chrono_literals;

class MailApi : public HomesProgram {
protected:
    json got(Side& side, const std::string& route) {
        const auto [body, status] = owner_ask(side, "GET", route);
        EXPECT_EQ(status, 200) << route << " " << body << logs();
        const json parsed = json::parse(body, nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }
    // The first sent row with that id, once `done` holds of it (a minute at
    // most: delivery runs on its own).
    json sent_when(const std::string& id, const std::function<bool(const json&)>& done) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        json row;
        while (std::chrono::steady_clock::now() < until) {
            for (const json& one : got(a, "mail/sent"))
                if (one.value("id", "") == id) row = one;
            if (done(row)) break;
            std::this_thread::sleep_for(100ms);
        }
        return row;
    }
    Home a_home, b_home;
};

TEST_F(MailApi, AWritesBAndBReadsStarsAndDrops) {
    ASSERT_NO_FATAL_FAILURE(make(a, a_home));
    ASSERT_NO_FATAL_FAILURE(make(b, b_home));
    on_side(b, [&](daemon::Daemon& d) { ASSERT_TRUE(daemon::set_book(d, a.person, "Ay")); });
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_NO_FATAL_FAILURE(run_open(a));

    const auto [made, made_status] = owner_post(a, "mail", json{{"to", b.person}, {"body", "  Dear B, hello.\n"}}.dump());
    ASSERT_EQ(made_status, 200) << made << logs();
    const std::string id = json::parse(made)["id"];
    EXPECT_EQ(id.size(), 26u);
    const json first = got(a, "mail/sent");
    ASSERT_EQ(first.size(), 1u) << first.dump();
    EXPECT_FALSE(first[0].contains("bytes"));
    EXPECT_EQ(first[0]["body"], "Dear B, hello.");
    const json delivered = sent_when(id, [](const json& r) { return r.value("state", "") == "delivered"; });
    EXPECT_EQ(delivered["state"], "delivered") << delivered.dump() << logs();
    EXPECT_EQ(delivered["step"], "direct");

    const json inbox = got(b, "mail");
    ASSERT_EQ(inbox.size(), 1u) << inbox.dump() << logs();
    // Kept under the sealed mail's own id, which B's routes name it by.
    const std::string kept = inbox[0].value("id", "");
    EXPECT_EQ(kept.size(), 26u);
    EXPECT_EQ(inbox[0]["from"], a.person);
    EXPECT_EQ(inbox[0]["body"], "Dear B, hello.");
    EXPECT_EQ(inbox[0]["rank"], "contact");
    EXPECT_FALSE(inbox[0].contains("bytes"));
    EXPECT_FALSE(inbox[0].contains("bad"));

    // B's marks are B's rows: A's sent list stays as delivery left it.
    EXPECT_EQ(owner_post(b, "mail/" + kept + "/read", "{}").second, 204);
    EXPECT_EQ(owner_post(b, "mail/" + kept + "/star", "[]").second, 204);
    const json marked = got(b, "mail");
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_TRUE(marked[0]["read"].is_number()) << marked.dump();
    EXPECT_TRUE(marked[0]["starred"].is_number()) << marked.dump();
    EXPECT_EQ(got(a, "mail/sent"), json::array({delivered}));
    EXPECT_EQ(got(a, "mail"), json::array()) << "nothing came back to A";

    // Sent again: the same sealed mail, delivered once more; B keeps one row.
    EXPECT_EQ(owner_post(a, "mail/sent/" + id + "/again", "").second, 204);
    const json again = sent_when(id, [](const json& r) { return r.value("state", "") == "delivered"; });
    EXPECT_EQ(again["state"], "delivered") << again.dump();
    EXPECT_GE(again.value("at", 0), delivered.value("at", 0));
    EXPECT_EQ(got(b, "mail").size(), 1u);

    EXPECT_EQ(owner_ask(a, "DELETE", "mail/sent/" + id).second, 204);
    EXPECT_EQ(got(a, "mail/sent"), json::array());
    EXPECT_EQ(owner_ask(b, "DELETE", "mail/" + kept).second, 204);
    EXPECT_EQ(got(b, "mail"), json::array());
    EXPECT_EQ(owner_post(b, "mail/" + kept + "/read", "{}"), std::make_pair(std::string("no such mail"), 400));
}

}  // namespace
}  // namespace tarnwick::testing::mail_routes_program_test
