// Mail at a real program's home: left at its door by a person signed in
// there, and held for it by a mailbox stand-in on loopback that its first
// presence pass drains; both kept sealed, read back from the stopped
// profile through the daemon's own reader, and the bodies found in no file
// of its data root nor in anything the stand-in received.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "homes_fixture.hpp"
#include "substrate/mail.hpp"

namespace tarnwick::testing::mail_program_test {
namespace {

using namespace std::chrono_literals;

// Both bodies are searched for word for word at the end, so they must be phrases that no log or
// row would hold by chance. They differ so that a find tells which way the mail came.
constexpr std::string_view k_door_body = "straight to the door, in confidence";
constexpr std::string_view k_held_body = "held by the mailbox, in confidence";

class MailProgram : public HomesProgram {
protected:
    // A mail to B as raw sealed bytes, the form both the door and the mailbox carry, not
    // base64url. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    std::string sealed(const hail::SigningKey& from, std::string_view body, std::uint64_t at) const {
        auto made = hail::Mail::make("did:dht:" + from.address(), b.person, body, at).sign(from, std::nullopt);
        EXPECT_TRUE(made);
        auto bytes = made->seal();
        EXPECT_TRUE(bytes);
        return std::string(as_text(*bytes));
    }
    Home b_home;
    TestRelay box;  // B's mailbox
};

TEST_F(MailProgram, MailLeftAtTheDoorAndHeldInTheMailboxEndsKeptSealedAtHome) {
    ASSERT_NO_FATAL_FAILURE(make(b, b_home));
    const std::string slot = "127.0.0.1:" + box.url().substr(box.url().rfind(':') + 1);
    on_side(b, [&](daemon::Daemon& d) { ASSERT_TRUE(daemon::set_mailboxes(d, std::vector<std::string>{slot})); });

    const auto sender = hail::SigningKey::generate();
    const std::string sender_did = "did:dht:" + sender.address();
    const std::string held = sealed(sender, k_held_body, 1'700'000'100);
    const std::string held_id = hail::mail::sealed_id(as_bytes(held));
    // Cuts the 8 characters of "did:dht:" and leaves the address.
    const std::string base = "/m/" + b.person.substr(8);
    // Guards `gone`, which the script sets while answering requests and the wait below reads.
    std::mutex mutex;
    bool gone = false;
    // Until the DELETE the listing names one mail and its GET returns the bytes; afterwards the
    // listing is empty and that GET is a 404. A repeated DELETE is answered like the first.
    box.script([&](const RelayRequest& r) -> std::optional<RelayReply> {
        std::lock_guard lock(mutex);
        RelayReply reply;
        if (r.method == "GET" && r.path == base) {
            json listing{{"messages", json::array()}, {"held", gone ? 0 : 1}};
            if (!gone) listing["messages"].push_back(json{{"id", held_id}});
            reply.body = to_compact(listing);
        } else if (r.path == base + "/" + held_id && r.method == "GET" && !gone) {
            reply.body = held;
        } else if (r.path == base + "/" + held_id && r.method == "DELETE") {
            gone = true;
        } else {
            reply.status = 404;
        }
        return reply;
    });

    // The first presence pass drains the mailbox: listed, fetched, deleted.
    ASSERT_NO_FATAL_FAILURE(run_open(b));
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(mutex);
        return gone;
    })) << b.running->err();
    std::vector<std::string> seen;
    for (const auto& r : box.requests()) {
        seen.push_back(r.method + " " + r.path);
        EXPECT_TRUE(r.headers.contains("x-tarnwick-proof")) << r.path;
    }
    // At least three, since later passes may ask again; the assertion also keeps `begin() + 3`
    // within the list. Fetching must come before deleting, or the only copy would be lost.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"GET " + base, "GET " + base + "/" + held_id, "DELETE " + base + "/" + held_id}));

    // Straight to the door: kept once, then the sender's limit holds.
    peer::run_on(client.io);
    const std::string token = sign_in_as(b, b_home, sender_did, sender);
    ASSERT_FALSE(token.empty());
    const std::string mail = sealed(sender, k_door_body, 1'700'000'200);
    const std::string id = hail::mail::sealed_id(as_bytes(mail));
    // The same bytes have the same id, so leaving the mail twice gets the same answer twice and
    // adds no second row.
    const Answer kept{200, to_compact(json{{"id", id}})};
    EXPECT_EQ(ask_home(b, b_home, "MAIL.LEAVE s:" + token, mail), kept) << b.running->err();
    EXPECT_EQ(ask_home(b, b_home, "MAIL.LEAVE s:" + token, mail), kept);
    // 63 bytes are far under 4 KB, yet the refusal is the one about size.
    EXPECT_EQ(ask_home(b, b_home, "MAIL.LEAVE s:" + token, std::string(63, 'x')),
              Answer(413, "a message is at most 4 KB"));
    EXPECT_EQ(ask_home(b, b_home, "MAIL.LEAVE", mail), Answer(401, "say who you are before leaving mail"));
    // Starts at 1 because the mail left above already counts. With a limit of 3 this would leave
    // two more, and the next would be refused. `i` is the time inside each mail, which sets apart
    // mails with the same body.
    for (std::size_t i = 1; i < daemon::mail::k_unread_per_sender; ++i)
        ASSERT_EQ(ask_home(b, b_home, "MAIL.LEAVE s:" + token, sealed(sender, "more", i)).first, 200) << i;
    EXPECT_EQ(ask_home(b, b_home, "MAIL.LEAVE s:" + token, sealed(sender, "one too many", 99)),
              Answer(429, "they have as much unread mail from you as a door keeps"));
    // The profile is opened by the test itself next, so the program has to be gone first.
    stop(b);

    on_side(b, [&](daemon::Daemon& d) {
        // The door's full allowance plus the drained mail; neither the repeat nor the refused ones
        // left a row.
        EXPECT_EQ(daemon::me_entries(d, daemon::mail::k_kept_prefix).size(), daemon::mail::k_unread_per_sender + 1);
        const auto door_row = daemon::mail_by_id(d, daemon::mail::k_kept_prefix, id);
        ASSERT_TRUE(door_row);
        EXPECT_EQ((*door_row)["from"], sender_did);
        EXPECT_EQ((*door_row)["via"], "door");
        const auto drained = daemon::mail_by_id(d, daemon::mail::k_kept_prefix, held_id);
        ASSERT_TRUE(drained);
        EXPECT_EQ((*drained)["via"], slot);
        // The mailbox row does not say who wrote the mail. The sender comes out only when it is
        // opened, as the list below shows.
        EXPECT_FALSE(drained->contains("from"));
        // Counts the matches, since a list lacking either mail would otherwise pass the loop
        // without a failure.
        std::size_t found = 0;
        for (const json& m : daemon::mail_list(d)) {
            if (m["id"] == id) {
                ++found;
                EXPECT_EQ(m["body"], k_door_body);
                // The time the sender sealed in, not the time of arrival.
                EXPECT_EQ(m["sent_at"], 1'700'000'200);
            } else if (m["id"] == held_id) {
                ++found;
                EXPECT_EQ(m["body"], k_held_body);
                EXPECT_EQ(m["from"], sender_did);
            }
            // Holds for every row, the "more" ones too: the sender is not in B's book.
            EXPECT_EQ(m["rank"], "stranger");
        }
        EXPECT_EQ(found, 2u);
    });

    // Nothing of either body in the clear on disk, logs included, or at the stand-in.
    for (const std::string_view body : {k_door_body, k_held_body}) {
        // An empty answer means that no file holds the body.
        EXPECT_EQ(file_holding(b.data, body), "") << body;
        EXPECT_EQ(b.running, nullptr);
        for (const auto& r : box.requests()) EXPECT_EQ(r.body.find(body), std::string::npos);
    }
}

}  // namespace
}  // namespace tarnwick::testing::mail_program_test
