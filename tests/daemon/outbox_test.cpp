// The outbox at the daemon over the real own rows of a live home: sending
// writes the entry, a delivery posts to the mailbox a recipient's record
// names (a scripted mailbox on loopback) and the mail pass follows it up,
// gives entries up after ten days on the daemon's clock, and reaches a
// record's loopback mailbox only in test mode.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "daemon/loops.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "opening_fixture.hpp"
#include "substrate/mail.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {
namespace outbox_cases {

// Seconds, while the clock is set in milliseconds, which is why each set_wall call below
// multiplies by 1000.
constexpr std::uint64_t k_t0 = 1'700'000'000;
// Twenty-six characters, the length sealed_id gives for a sealed mail, so this id is one the mail
// pass will poll, unlike the "../../admin" used further down.
const std::string k_held_id(26, 'y');

testing::RelayReply box_reply(int status, std::string body) {
    testing::RelayReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// Joins a live home to a scripted mailbox and to a recipient whose signing key the test holds, so
// a test can both answer for the mailbox and open what was sealed to the recipient. The box's
// script reads the two replies under the mutex, and a test that changes one in mid-run takes the
// same mutex.
class OutboxTest : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        // Set before the home opens, so that times taken while it opens already come from the
        // fixed clock.
        clock.set_wall(k_t0 * 1000);
        (void)live_home();
        slot = "127.0.0.1:" + box.url().substr(box.url().rfind(':') + 1);
        box.script([this](const testing::RelayRequest& r) -> std::optional<testing::RelayReply> {
            std::lock_guard lock(mutex);
            const std::string base = "/m/" + them.address();
            if (r.method == "POST" && r.path == base) return post_reply;
            // The status path holds the id the mailbox itself gave out, not the mail's own id, so
            // a poll under any other id falls through to the 404.
            if (r.method == "GET" && r.path == base + "/" + k_held_id + "/status") return status_reply;
            return box_reply(404, "");
        });
        (void)told();
    }
    std::string to() const { return "did:dht:" + them.address(); }
    // Their record on the relay: no profile, the given mailboxes.
    void put_record(std::vector<std::string> mailboxes) {
        // Signed with the recipient's key and stored under their address, where a delivery looks
        // it up. A failed ASSERT leaves this helper but not the test that called it.
        hail::PersonRecord record;
        record.seq = 1;
        record.published_at = k_t0;
        record.mailboxes = std::move(mailboxes);
        auto packet = hail::PersonRecord::sign(record, them);
        ASSERT_TRUE(packet);
        relay.put_stored("/" + them.address(), std::string(as_text(packet->body)));
    }
    // A missing row marks the test as failed and comes back as a null json, so the comparison
    // after it fails too instead of reading an empty optional.
    json entry(const std::string& id) {
        auto e = mail_by_id(*d, mail::k_outbox_prefix, id);
        EXPECT_TRUE(e);
        return e.value_or(json());
    }

    hail::SigningKey them = hail::SigningKey::generate();
    std::string slot;
    std::mutex mutex;
    testing::RelayReply post_reply = box_reply(200, R"({"id":")" + k_held_id + "\"}");
    testing::RelayReply status_reply = box_reply(200, R"({"state":"held"})");
    // Declared last so that it is destroyed first: its script uses the key, the mutex and the
    // replies above, which must outlive it.
    testing::TestRelay box;
};

TEST_F(OutboxTest, SendingWritesTheEntryAndTheListLeavesTheBytesOut) {
    // The body is trimmed at both ends before it is stored and sealed, while the space between the
    // words stays.
    const auto id = send_mail(*d, to(), "  hello there \n");
    ASSERT_TRUE(id) << id.error().message;
    // SetUp has already drained what opening the home told, so the one "sent" here belongs to this
    // send.
    EXPECT_EQ(told(), std::vector<std::string>{"sent"});
    const json e = entry(*id);
    EXPECT_EQ(e["body"], "hello there");
    EXPECT_EQ(e["at"], k_t0);
    EXPECT_EQ(e["state"], "sending");
    EXPECT_EQ(e["step"], "direct");
    EXPECT_EQ(e["to"], to());
    EXPECT_EQ(e["mirrors"], json::object());
    // The stamp comes with the first edit of the row, so a row that was just written has none.
    EXPECT_FALSE(e.contains("updated"));
    const auto sealed = base64url_decode(e["bytes"].get<std::string>());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hail::mail::sealed_id(*sealed).size(), 26u);
    // Opening with the recipient's key shows whom the bytes were sealed to, and that the id inside
    // the mail is the id of the row.
    const auto opened = hail::mail::open(them, *sealed, k_t0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->mail.body, "hello there");
    EXPECT_EQ(opened->mail.id, *id);
    EXPECT_EQ(opened->mail.from, mail_signer(*d).signer.did);

    const auto list = sent_mail(*d);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].contains("bytes"));
    EXPECT_EQ(list[0]["id"], *id);

    struct Refused {
        std::string to;
        std::string body;
        std::string message;
    };
    // The budget depends on the sender's DID, the recipient's DID and the delegation, since these
    // share the sealed form with the body. It is worked out here from the same three values to
    // place the length cases right at the edge.
    const std::size_t budget = hail::mail::body_budget(mail_signer(*d).signer.did, to(), mail_signer(*d).delegation);
    const std::string me = d->user_did();
    // The recipient is not trimmed, so a leading space spoils the DID. A bare "#" is a malformed
    // DID, but a "#" with something after it names a device and gets its own message, even on the
    // user's own ID. Length is counted after trimming: a space, budget + 12 letters and a newline
    // are 12 bytes over, not 14.
    const Refused refusals[] = {
        {"someone", "hi", "not a did:dht DID: someone"},
        {" " + to(), "hi", "not a did:dht DID:  " + to()},
        {to() + "#", "hi", "not a did:dht DID: " + to() + "#"},
        {to() + "#1", "hi", "mail goes to a person, not a device"},
        {to() + "#12", "hi", "mail goes to a person, not a device"},
        {to() + "#" + hail::SigningKey::generate().address(), "hi", "mail goes to a person, not a device"},
        {me + "#1", "hi", "mail goes to a person, not a device"},
        {me, "hi", "that is your own ID"},
        {to(), " \n\t\u3000\n", "nothing to send"},
        {to(), "", "nothing to send"},
        {to(), std::string(budget + 1, 'x'), "the message is 1 bytes too long"},
        {to(), " " + std::string(budget + 12, 'x') + "\n", "the message is 12 bytes too long"},
        // Within the byte budget, but each quote is escaped in the sealed form.
        {to(), std::string(budget, '"'), "the message is too long"},
        {to(), std::string(1000, '\x01'), "the message is too long"},
    };
    for (const Refused& r : refusals) {
        const auto refused = send_mail(*d, r.to, r.body);
        ASSERT_FALSE(refused) << r.message;
        EXPECT_EQ(refused.error().message, r.message);
    }
    EXPECT_TRUE(told().empty()) << "nothing is told on a refusal";
    EXPECT_EQ(sent_mail(*d).size(), 1u) << "nothing is written on a refusal";
    // A body of exactly the budget passes when no character in it needs escaping, which makes this
    // the second row.
    EXPECT_TRUE(send_mail(*d, to(), std::string(mail_budget(*d), 'x')));
    EXPECT_EQ(sent_mail(*d).size(), 2u);
}

TEST_F(OutboxTest, AMailboxHoldsTheMailAndThePassSettlesIt) {
    // Without test mode the loopback mailbox in the record would be passed over and nothing would
    // be posted.
    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    put_record({slot});
    const std::string id = *send_mail(*d, to(), "by the mailbox");
    (void)told();
    // Three seconds on, so that the stamps of the delivery can be told from the time of sending.
    clock.set_wall((k_t0 + 3) * 1000);
    deliver(*d, id);
    json e = entry(id);
    EXPECT_EQ(e["state"], "mailbox");
    EXPECT_EQ(e["step"], "mailbox");
    EXPECT_EQ(e["updated"], k_t0 + 3);
    // The entry keeps one finding for each mailbox, under the mailbox's name. The id in it is the
    // one the mailbox answered with, which later polls need.
    EXPECT_EQ(e["mirrors"][slot], (json{{"at", k_t0 + 3}, {"id", k_held_id}, {"state", "held"}}));
    EXPECT_EQ(told(), (std::vector<std::string>{"sent", "sent"}));  // the step, then the outcome

    ASSERT_EQ(box.requests().size(), 1u);
    const auto post = box.requests()[0];
    EXPECT_FALSE(post.headers.contains("x-tarnwick-proof"));
    // An ordered_json keeps the keys as they came over the wire; a plain json would sort them and
    // hide their order.
    const ordered_json body = ordered_json::parse(post.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"mail", "proof", "record"}));
    EXPECT_EQ(body["mail"], e["bytes"]);
    // The proof names the mailbox it is made for. On a post it travels in the body, and on a
    // status poll in the x-tarnwick-proof header.
    EXPECT_EQ(body["proof"]["audience"], "relay@" + slot);
    const auto record = base64url_decode(body["record"].get<std::string>());
    ASSERT_TRUE(record);
    EXPECT_TRUE(hail::SignedPacket::from_relay(them.address(), *record));
    // The mailbox must get the sealed bytes and no readable copy of the text.
    EXPECT_EQ(post.body.find("by the mailbox"), std::string::npos);

    // Held: a pass asks and nothing changes; picked up: it settles.
    ASSERT_TRUE(mail_tick_at(*d, k_t0 + 300));
    EXPECT_EQ(entry(id)["state"], "mailbox");
    ASSERT_GE(box.requests().size(), 2u);
    EXPECT_TRUE(box.requests()[1].headers.contains("x-tarnwick-proof"));
    {
        // The lock has to end with this block: the pass below makes the box run its script, which
        // takes the same mutex.
        std::lock_guard lock(mutex);
        status_reply = box_reply(200, R"({"state":"picked_up"})");
    }
    // The pass is handed its time, and the clock is moved to the same second so that the two
    // agree.
    clock.set_wall((k_t0 + 600) * 1000);
    ASSERT_TRUE(mail_tick_at(*d, k_t0 + 600));
    e = entry(id);
    EXPECT_EQ(e["state"], "picked_up");
    EXPECT_EQ(e["settled_at"], k_t0 + 600);
    // A final entry is left alone: another delivery posts nothing.
    const std::size_t asked = box.requests().size();
    deliver(*d, id);
    EXPECT_EQ(box.requests().size(), asked);
}

TEST_F(OutboxTest, AHostileMailboxsAnswersAreBoundedAndItsIdsNeverPolled) {
    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    put_record({slot});
    const std::string id = *send_mail(*d, to(), "to a hostile box");
    {
        std::lock_guard lock(mutex);
        // The id alone fills k_answer_max, and the JSON around it adds nine bytes, so the answer
        // is over the bound. It counts as no answer despite its status of 200.
        post_reply = box_reply(200, R"({"id":")" + std::string(mail::k_answer_max, 'y') + "\"}");
    }
    deliver(*d, id);
    json e = entry(id);
    EXPECT_EQ(e["state"], "waiting");
    // The dump is cut to 300 characters because the entry also carries the sealed bytes.
    EXPECT_EQ(e["mirrors"][slot]["state"], "unreached") << e.dump().substr(0, 300);

    // A held mail under an id that would lead the poll elsewhere.
    {
        std::lock_guard lock(mutex);
        post_reply = box_reply(200, R"({"id":"../../admin"})");
    }
    // A waiting entry is not final, so the same id may be delivered again and the new answer
    // replaces the "unreached" one.
    deliver(*d, id);
    e = entry(id);
    EXPECT_EQ(e["state"], "mailbox");
    EXPECT_EQ(e["mirrors"][slot]["id"], "../../admin");
    // The odd id is stored as it came, but put into the status path it would point outside this
    // mailbox's own part. The pass therefore sends no request for it, and the entry stays as it
    // was.
    const std::size_t asked = box.requests().size();
    ASSERT_TRUE(mail_tick_at(*d, k_t0 + 60));
    EXPECT_EQ(box.requests().size(), asked);
    EXPECT_EQ(entry(id)["state"], "mailbox");
}

// The mailbox is skipped before any attempt, so it does not even appear under "mirrors" as
// "unreached". The reason given is still that of a mailbox that did not answer.
TEST_F(OutboxTest, OutsideTestModeARecordsLoopbackMailboxGetsNothing) {
    put_record({slot});
    const std::string id = *send_mail(*d, to(), "not to loopback");
    deliver(*d, id);
    EXPECT_TRUE(box.requests().empty());
    const json e = entry(id);
    EXPECT_EQ(e["state"], "waiting");
    EXPECT_EQ(e["why"], "no device of theirs is on, and their mailbox did not answer");
    EXPECT_EQ(e["mirrors"], json::object());
}

TEST_F(OutboxTest, TenDaysOnTheDaemonsClockGiveTheEntryUp) {
    const std::string id = *send_mail(*d, to(), "to nobody");  // no record of theirs anywhere
    // One second short of the limit the entry still waits; at exactly k_give_up_secs it is given
    // up. The last reason is kept behind the "not delivered in ten days" text.
    clock.set_wall((k_t0 + mail::k_give_up_secs - 1) * 1000);
    ASSERT_TRUE(mail_tick_at(*d, k_t0 + mail::k_give_up_secs - 1));
    EXPECT_EQ(entry(id)["state"], "waiting");
    EXPECT_EQ(entry(id)["why"], "they have no public profile to send to");
    clock.set_wall((k_t0 + mail::k_give_up_secs) * 1000);
    ASSERT_TRUE(mail_tick_at(*d, k_t0 + mail::k_give_up_secs));
    EXPECT_EQ(entry(id)["state"], "undelivered");
    EXPECT_EQ(entry(id)["why"], "not delivered in ten days: they have no public profile to send to");
    EXPECT_EQ(entry(id)["updated"], k_t0 + mail::k_give_up_secs);

    // Sending again starts the clock anew and clears what the last try said.
    (void)told();
    ASSERT_TRUE(send_again(*d, id));
    EXPECT_EQ(told(), std::vector<std::string>{"sent"});
    const json e = entry(id);
    EXPECT_EQ(e["state"], "sending");
    EXPECT_EQ(e["at"], k_t0 + mail::k_give_up_secs);
    EXPECT_FALSE(e.contains("why"));
    // From a delivered row and an undelivered one alike: the same sealed
    // mail, its first signing time kept, the findings of the last try gone.
    const json first = entry(id);
    json delivered = first;
    delivered.update(json{{"state", "delivered"}, {"delivered_at", 7}, {"mailbox", "m1"},
                          {"mirrors", {{"m1", {{"state", "held"}}}}}, {"updated", 8}});
    json undelivered = first;
    undelivered.update(json{{"state", "undelivered"}, {"step", "mailbox"}, {"settled_at", 9}, {"why", "no"}});
    for (const json& before : {delivered, undelivered}) {
        ASSERT_TRUE(me_put(*d, mail::k_outbox_prefix, id, before));
        clock.set_wall((k_t0 + mail::k_give_up_secs + 5) * 1000);
        ASSERT_TRUE(send_again(*d, id));
        // Built from the row as it stood, so whatever is not named below must come through
        // unchanged, the sealed bytes as well as "delivered_at", "mailbox", "settled_at" and
        // "updated".
        json expected = before;
        expected.update(json{{"at", k_t0 + mail::k_give_up_secs + 5}, {"mirrors", json::object()},
                             {"state", "sending"}, {"step", "direct"}});
        expected.erase("why");
        EXPECT_EQ(entry(id), expected);
    }
    (void)told();
    const auto unknown = send_again(*d, "nosuchid");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "no such mail");
    // For an unknown id the edit and the delivery both do nothing: no row is made and nothing is
    // told.
    set_sent(*d, "nosuchid", [](json& x) { x["state"] = "delivered"; });
    deliver(*d, "nosuchid");
    EXPECT_TRUE(told().empty());
}

TEST_F(OutboxTest, SendingOnTheRuntimeStartsTheDelivery) {
    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    put_record({slot});
    std::string id;
    // Guards id, which is written on the runtime and read by this thread.
    std::mutex sent;
    {
        // Held while posting, so the job stops at its own lock until this block ends.
        std::lock_guard lock(sent);
        runtime.post([&] {
            std::lock_guard inner(sent);
            id = send_mail(*d, to(), "on its way").value_or("");
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto state = [&] {
        std::lock_guard lock(sent);
        // Until the job has stored an id there is no row to look up. If sending fails, id stays
        // empty and the loop runs to its deadline, after which the check fails.
        return id.empty() ? std::string() : entry(id).value("state", "");
    };
    while (state() != "mailbox" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state(), "mailbox");
    EXPECT_EQ(box.requests().size(), 1u);
}

TEST_F(OutboxTest, ASecondDeliveryOfAnIdWhileOneRunsReturnsAtOnce) {
    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    put_record({slot});
    const std::string id = *send_mail(*d, to(), "once");
    std::size_t posts_seen_inside = 0;
    // Replaces the script from SetUp. It calls deliver from inside the answer to the first post,
    // which is the one moment when the first delivery is sure to be still running.
    box.script([&](const testing::RelayRequest& r) -> std::optional<testing::RelayReply> {
        if (r.method != "POST") return box_reply(404, "");
        // A second delivery started while this post is on its way.
        deliver(*d, id);
        posts_seen_inside = box.requests().size();
        return box_reply(200, R"({"id":")" + k_held_id + "\"}");
    });
    deliver(*d, id);
    // The post being answered is already counted, so 1 means that the inner call added none. Had
    // it posted too, the count would be 2.
    EXPECT_EQ(posts_seen_inside, 1u);
    EXPECT_EQ(box.requests().size(), 1u);
    EXPECT_EQ(entry(id)["state"], "mailbox");
}

// A row is read under its id's own key first; one that stands under
// another key, as a hand-made one may, is still found by its id and
// edited, the edit written under the id's own key and read from there.
TEST_F(OutboxTest, AnEntryUnderAnotherKeyIsFoundAndEditedByItsId) {
    const std::string id(26, 'x');
    // me_write takes the whole key, so the row can stand under a key that does not end in its id.
    ASSERT_TRUE(me_write(*d, std::string(mail::k_outbox_prefix) + "elsewhere",
                         json{{"id", id}, {"state", "waiting"}, {"step", "direct"}, {"to", to()}}));
    EXPECT_EQ(entry(id)["state"], "waiting");
    EXPECT_FALSE(mail_by_id(*d, mail::k_outbox_prefix, "elsewhere")) << "a key is not an id";
    set_sent(*d, id, [](json& e) { e["step"] = "mailbox"; });
    const json edited = entry(id);
    EXPECT_EQ(edited["step"], "mailbox") << edited.dump();
    // The edit stamps the row with the clock's time, and the fields it did not touch stay.
    EXPECT_EQ(edited["updated"], k_t0);
    EXPECT_EQ(edited["state"], "waiting");
}

}  // namespace outbox_cases
}  // namespace tarnwick::daemon
