// Mail sent from a sender's daemon in the test process to a real program:
// straight to its home door while it runs; held by a mailbox stand-in on
// loopback while it is down, drained by its first presence pass, and then
// settled by the sender's poll; and given up after ten days on the
// sender's clock when nothing takes it. No body is in the clear in any
// file of either data root, in anything the stand-in received or in any
// datagram to or from the recipient's program.

#include <gtest/gtest.h>

#include "daemon/instance_file.hpp"
#include "daemon/loops.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "homes_fixture.hpp"
#include "loopback_capture.hpp"
#include "mailbox_stand_in.hpp"
#include "substrate/mail.hpp"

namespace tarnwick::testing {
namespace outbox_program_cases {

constexpr std::string_view k_direct_body = "to your door, sent in confidence";
constexpr std::string_view k_held_body = "to your mailbox, sent in confidence";
constexpr std::string_view k_lost_body = "to nobody at all, sent in confidence";

class OutboxProgram : public HomesProgram {
protected:
    json sent(daemon::Daemon& d, const std::string& id) {
        const auto entry = daemon::mail_by_id(d, daemon::mail::k_outbox_prefix, id);
        EXPECT_TRUE(entry) << id;
        return entry.value_or(json());
    }

    Home a_home, b_home;
    std::string slot;
    MailboxStandIn box;  // B's mailbox
};

TEST_F(OutboxProgram, MailReachesTheDoorOrTheMailboxAndIsReadAtHome) {
    ASSERT_NO_FATAL_FAILURE(make(a, a_home));
    ASSERT_NO_FATAL_FAILURE(make(b, b_home));
    slot = box.slot();
    on_side(b, [&](daemon::Daemon& d) { ASSERT_TRUE(daemon::set_mailboxes(d, std::vector<std::string>{slot})); });
    box.serve(b.person);
    // The sender in this process posts to a loopback mailbox only in test mode.
    ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    peer::run_on(client.io);

    // Straight to the door while B runs; what goes to and from B's door
    // and its web port (the sealed envelope a program of this computer
    // reaches it by) watched from before the mail is written until B
    // holds it.
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    LoopbackCapture wire({door_port(b), daemon::read_instance(b.folder()).value_or(0)});
    const std::string direct_body = std::string(k_direct_body) + " " + unguessable_text();
    const std::string held_body = std::string(k_held_body) + " " + unguessable_text();
    const std::string lost_body = std::string(k_lost_body) + " " + unguessable_text();
    std::string direct_id;
    std::uint64_t direct_at = 0;
    on_side(a, [&](daemon::Daemon& d) {
        auto id = daemon::send_mail(d, b.person, direct_body);
        ASSERT_TRUE(id) << id.error().message;
        direct_id = *id;
        daemon::deliver(d, direct_id);
        const json e = sent(d, direct_id);
        EXPECT_EQ(e["state"], "delivered") << e.dump() << b.running->err();
        EXPECT_EQ(e["step"], "direct");
        EXPECT_TRUE(e.contains("delivered_at"));
        EXPECT_FALSE(e.contains("why"));
        direct_at = e["at"].get<std::uint64_t>();
    });
    wire.stop();
    for (const auto& r : box.requests()) EXPECT_NE(r.method, "POST") << "no mailbox is posted to when the door takes it";
    stop(b);

    // B down: the mailbox holds it.
    std::string held_entry;
    on_side(a, [&](daemon::Daemon& d) {
        auto id = daemon::send_mail(d, b.person, held_body);
        ASSERT_TRUE(id) << id.error().message;
        held_entry = *id;
        daemon::deliver(d, held_entry);
        const json e = sent(d, held_entry);
        EXPECT_EQ(e["state"], "mailbox") << e.dump();
        EXPECT_EQ(e["step"], "mailbox");
        EXPECT_EQ(e["mirrors"][slot]["state"], "held") << e.dump();
        // Not picked up yet: the poll changes nothing.
        ASSERT_TRUE(daemon::mail_tick_at(d, daemon::secs_now(d)));
        EXPECT_EQ(sent(d, held_entry)["state"], "mailbox");
    });
    ASSERT_TRUE(box.holding());

    // B's first presence pass after its start drains it.
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_TRUE(wait_for([&] { return box.picked_up(); })) << b.running->err();
    stop(b);
    on_side(a, [&](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::mail_tick_at(d, daemon::secs_now(d)));
        const json e = sent(d, held_entry);
        EXPECT_EQ(e["state"], "picked_up") << e.dump();
        EXPECT_TRUE(e.contains("settled_at"));
    });

    // Nothing takes the third for ten days on the sender's clock.
    box.refuse();
    on_side(a, [&](daemon::Daemon& d) {
        auto id = daemon::send_mail(d, b.person, lost_body);
        ASSERT_TRUE(id) << id.error().message;
        daemon::deliver(d, *id);
        const json e = sent(d, *id);
        EXPECT_EQ(e["state"], "waiting");
        EXPECT_EQ(e["why"], "no device of theirs is on, and their mailbox did not answer");
        EXPECT_EQ(e["mirrors"][slot]["why"], "503 ");
        ASSERT_TRUE(daemon::mail_tick_at(d, e["at"].get<std::uint64_t>() + daemon::mail::k_give_up_secs));
        const json given = sent(d, *id);
        EXPECT_EQ(given["state"], "undelivered");
        EXPECT_EQ(given["why"], "not delivered in ten days: no device of theirs is on, and their mailbox did not answer");
        const auto list = daemon::sent_mail(d);
        ASSERT_EQ(list.size(), 3u);
        for (const json& m : list) EXPECT_FALSE(m.contains("bytes"));
    });

    // At home, read from the stopped profile: both opened to the sender's body and time.
    on_side(b, [&](daemon::Daemon& d) {
        std::size_t found = 0;
        for (const json& m : daemon::mail_list(d)) {
            if (m["body"] == direct_body) {
                ++found;
                EXPECT_EQ(m["via"], "door");
                EXPECT_EQ(m["sent_at"], direct_at);
                EXPECT_EQ(m["from"], a.person) << m.dump();  // the device signed for its person
            } else if (m["body"] == held_body) {
                ++found;
                EXPECT_EQ(m["via"], slot);
            }
        }
        EXPECT_EQ(found, 2u);
    });

    const std::string_view bodies[] = {direct_body, held_body, lost_body};
    for (const std::string_view body : bodies) {
        EXPECT_EQ(file_holding(a.data, body), "") << body;
        EXPECT_EQ(file_holding(b.data, body), "") << body;
        for (const auto& r : box.requests()) EXPECT_EQ(r.body.find(body), std::string::npos) << body;
    }

    // The mail went to B's program sealed.
    if (wire.denied()) GTEST_SKIP() << "this machine: the wire was not watched: " << wire.why();
    ASSERT_TRUE(wire.capturing()) << wire.why();
    EXPECT_GT(wire.datagrams(), 0u) << "no datagram to or from B's program was seen";
    EXPECT_EQ(wire.dropped(), 0u) << "the capture missed datagrams";
    EXPECT_FALSE(wire.holds(direct_body)) << "the body was in the clear on the wire";
}

}  // namespace outbox_program_cases
}  // namespace tarnwick::testing
