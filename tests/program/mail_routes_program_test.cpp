// Two persons' real programs, each on a data root of its own with a public
// profile, through their owner APIs: A writes B a mail, A's sent list shows
// it sending and then delivered; B's inbox lists it opened, with A's
// identity and words and A ranked as B's book knows A; B marks it read and
// starred without A's program being touched; A sends it again and forgets
// it, B throws it away.
//
// And with B away: a mail A writes while B's program is stopped waits in
// B's mailbox (a stand-in on loopback), A's sent list showing it `sending`
// while the mailbox has not answered yet; B takes it in when it starts
// again, and its inbox row reaches B's second device (paired through B's
// owner API), where B's removal of it is seen too.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "daemon/mail/mail.hpp"
#include "daemon/people/people.hpp"
#include "homes_fixture.hpp"
#include "mailbox_stand_in.hpp"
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
    // The side's list at `route` once `done` holds of it (a minute at
    // most: delivery and the home's exchanges run on their own).
    json listed_when(Side& side, const std::string& route, const std::function<bool(const json&)>& done) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        json list = got(side, route);
        while (!done(list) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100ms);
            list = got(side, route);
        }
        return list;
    }
    // The first sent row with that id, once `done` holds of it.
    json sent_when(const std::string& id, const std::function<bool(const json&)>& done) {
        const auto row_of = [&id](const json& list) {
            for (const json& one : list)
                if (one.value("id", "") == id) return one;
            return json();
        };
        return row_of(listed_when(a, "mail/sent", [&](const json& list) { return done(row_of(list)); }));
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

// The first entry of a list whose `key` is `value`, else null.
json entry_with(const json& list, const std::string& key, const std::string& value) {
    if (list.is_array())
        for (const json& one : list)
            if (one.value(key, "") == value) return one;
    return json();
}

class MailAway : public MailApi {
protected:
    void SetUp() override {
        MailApi::SetUp();
        second.name = "B2";
        second.data = temp() / "b2";
        // Pairing here asks no reflector: B and its second device meet on loopback.
        b.more["TARNWICK1_PAIR_REFLECTOR"] = "";
        second.more["TARNWICK1_PAIR_REFLECTOR"] = "";
    }
    void TearDown() override {
        box.let_posts_go();
        stop(second);
        MailApi::TearDown();
    }
    // B, running, offers a pairing link; the second device's fresh root
    // starts with it, B's person takes it as their own, and it keeps B's
    // home. Both still running at the end.
    void pair_second() {
        const auto [offered, status] = owner_post(b, "remote-pair", "");
        ASSERT_EQ(status, 200) << offered;
        const std::string link = json::parse(offered, nullptr, false).value("url", "");
        Environment with = env(second);
        with["TARNWICK1_TEST_MODE"] = "1";
        ASSERT_FALSE(start_pairing(second, link, with).empty()) << second.running->out() << second.running->err();
        const json claim = listed_when(b, "claim", [](const json& c) { return c.is_object() && c.contains("did"); });
        ASSERT_TRUE(claim.is_object() && claim.contains("did")) << claim.dump() << logs();
        ASSERT_EQ(owner_post(b, "claim", R"({"accept":true,"mine":true})").second, 200);
        ASSERT_TRUE(second.running->wait_out("  accepted : as yours. This computer is you now.\n"))
            << second.running->out() << second.running->err();
        ASSERT_TRUE(second.running->wait_out("\n  lookups  : ")) << second.running->out() << second.running->err();
        ASSERT_TRUE(wait_for([&] {
            for (const auto& found : space::replicas(second.folder(), Env::system()))
                if (found.second.replica && found.second.home) return true;
            return false;
        })) << second.running->err();
        second.words.clear();
    }
    // Starts the side again in test mode, B until its doors are open (the
    // second device opens none of its own); the session it last gave ended
    // with its program, and its web port may be the same again.
    void run_again(Side& side) {
        std::erase_if(owner_tokens, [&](const auto& kept) { return kept.first.starts_with(side.name + "http"); });
        if (&side == &second) {
            ASSERT_NO_FATAL_FAILURE(start_testing(side));
        } else {
            ASSERT_NO_FATAL_FAILURE(run_open(side));
        }
    }

    Side second;  // B's second device
    MailboxStandIn box;  // B's mailbox
};

// A short name: the profiles' control sockets lie under the test's folder.
TEST_F(MailAway, HeldThenOnBothDevices) {
    ASSERT_NO_FATAL_FAILURE(make(a, a_home));
    ASSERT_NO_FATAL_FAILURE(make(b, b_home));
    box.serve(b.person);
    on_side(b, [&](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::set_book(d, a.person, "Ay"));
        ASSERT_TRUE(daemon::set_mailboxes(d, std::vector<std::string>{box.slot()}));
    });
    // B's record, naming its mailbox, is out before B goes away.
    const std::size_t records = relay.puts_of(b.person_key->address()).size();
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_TRUE(relay.wait_puts(b.person_key->address(), records + 1, k_patience, 50ms)) << logs();
    ASSERT_NO_FATAL_FAILURE(pair_second());
    stop(second);
    stop(b);

    // B away: A's delivery posts to the mailbox, which holds its answer
    // back until A's sent list has been read.
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    box.hold_posts();
    const std::string body = "Dear B, this waited for you.";
    const auto [made, made_status] = owner_post(a, "mail", json{{"to", b.person}, {"body", body}}.dump());
    ASSERT_EQ(made_status, 200) << made << logs();
    const std::string id = json::parse(made)["id"];
    // On failure, A's sent row first: its state and words say which step
    // the delivery stopped at.
    ASSERT_TRUE(box.wait_posted(k_patience)) << got(a, "mail/sent").dump() << logs();
    const json waiting = entry_with(got(a, "mail/sent"), "id", id);
    EXPECT_EQ(waiting["state"], "sending") << waiting.dump();
    EXPECT_EQ(waiting["step"], "mailbox") << waiting.dump();
    box.let_posts_go();
    const json held = sent_when(id, [](const json& r) { return r.value("state", "") == "mailbox"; });
    EXPECT_EQ(held["state"], "mailbox") << held.dump() << logs();
    EXPECT_EQ(held["mirrors"][box.slot()]["state"], "held") << held.dump();
    ASSERT_TRUE(box.holding());

    // B back: its first presence pass takes the mail from the mailbox.
    ASSERT_NO_FATAL_FAILURE(run_again(b));
    ASSERT_TRUE(wait_for([&] { return box.picked_up(); })) << logs();
    const json inbox = listed_when(b, "mail", [&](const json& l) { return !entry_with(l, "body", body).is_null(); });
    const json taken = entry_with(inbox, "body", body);
    ASSERT_TRUE(taken.is_object()) << inbox.dump() << logs();
    EXPECT_EQ(taken["from"], a.person);
    EXPECT_EQ(taken["rank"], "contact");
    EXPECT_EQ(taken["via"], box.slot());
    const std::string kept = taken.value("id", "");
    ASSERT_EQ(kept.size(), 26u) << taken.dump();

    // The row is the person's: B's second device lists it, and no longer
    // once B has thrown it away.
    ASSERT_NO_FATAL_FAILURE(run_again(second));
    const json there = entry_with(
        listed_when(second, "mail", [&](const json& l) { return !entry_with(l, "id", kept).is_null(); }), "id", kept);
    EXPECT_EQ(there["body"], body) << there.dump() << logs();
    EXPECT_EQ(there["from"], a.person);
    EXPECT_EQ(owner_ask(b, "DELETE", "mail/" + kept).second, 204);
    const json after = listed_when(second, "mail", [&](const json& l) { return entry_with(l, "id", kept).is_null(); });
    EXPECT_TRUE(entry_with(after, "id", kept).is_null()) << after.dump() << logs();
    EXPECT_TRUE(entry_with(got(b, "mail"), "id", kept).is_null());
}

}  // namespace
}  // namespace tarnwick::testing::mail_routes_program_test
