// The outbox's delivery, follow-up and pass over scripted homes and
// mailboxes: every outcome and state change of an entry, the attempt
// records, the ten-day limit at its boundary, and the sent list.

#include "daemon/mail/outbox_steps.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "peer/errors.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::mail {
namespace outbox_steps_cases {

// Each World's clock starts here and fresh_entry dates its entry with it, so the age of an entry
// in a test is just the offset added to this value, as in k_t0 + k_give_up_secs.
constexpr std::uint64_t k_t0 = 1'700'000'000;
// Made anew on each run, so expected urls are built from it and not written out. k_to is built
// from it in turn, and constants of one source file are initialised in the order they stand, so
// this one must come first.
const std::string k_user = hail::SigningKey::generate().address();
const std::string k_to = "did:dht:" + k_user;
const std::string k_id = "outboxentryidaaaaaaaaaaaaa";

// One scripted world: the stored entries, the recipient's record, their
// home's answer and each mailbox's answers, with what each was asked.
struct World {
    std::vector<json> stored;
    std::uint64_t clock = k_t0;
    // In order: a record was found, it reads, the link to their home, their mailboxes, and the
    // record's encoded text, which goes into each post. By default there is a home and no mailbox,
    // so a test that wants one must name it.
    Recipient them{true, true, std::string("link-to-home"), {}, "cmVjb3Jk"};
    std::optional<Result<std::string>> home;  // none: the home is never asked
    // Keyed by service name, such as "a:1". A service left out answers with an error, not a
    // status, so leaving it out is how a test scripts a mailbox that is not reached.
    std::map<std::string, Result<MailboxAnswer>> posts;
    std::map<std::string, Result<MailboxAnswer>> polls;
    // Services that `target` gives no url for; a delivery has to pass over them without a post.
    std::set<std::string> no_url;
    std::vector<std::string> asked;  // "leave", "post <service> <url>", "poll <service> <url>", "drain"
    std::vector<std::string> bodies;
    std::vector<json> edits_seen;  // the entry after each edit
    // Runs inside a post, after the request is noted and before its answer is looked up, so a test
    // can change the stored entry between a delivery's read and its closing edit.
    std::function<void()> while_posting;

    // The pointer goes into `stored`, so it holds only until that vector is reassigned or grows.
    // It is null when no entry has the id.
    json* find(std::string_view id) {
        for (json& e : stored)
            if (e.value("id", "") == id) return &e;
        return nullptr;
    }
    // The functions capture `this`, so the World must outlive them and stay where it is. Calling
    // this again gives a new set over the same state, which is why a pass and the deliveries
    // started within it see each other's edits.
    OutboxSteps steps() {
        OutboxSteps s;
        s.now = [this] { return clock; };
        // Gives a copy: a delivery works on the entry as it was when read, and learns of later
        // changes only through an edit.
        s.read = [this](std::string_view id) -> std::optional<json> {
            if (json* e = find(id)) return *e;
            return std::nullopt;
        };
        // The change is applied to the entry as it stands in the store now, not to the copy read
        // earlier. The stamp and the snapshot follow only when the entry exists, so an empty
        // `edits_seen`, or an entry without "updated", proves that nothing was written.
        s.edit = [this](std::string_view id, const EntryChange& change) {
            json* e = find(id);
            if (!e) return;
            change(*e);
            (*e)["updated"] = clock;
            edits_seen.push_back(*e);
        };
        // A copy too, so edits made during a pass do not alter the list it walks.
        s.entries = [this] { return stored; };
        s.resolve = [this](std::string_view to) {
            EXPECT_EQ(to, k_to);
            return them;
        };
        // The entry stores its mail base64url encoded while the home is expected to get "sealed
        // mail", so this also checks that the delivery decodes the bytes before it leaves them.
        s.leave = [this](std::string_view link, std::string_view sealed) -> Result<std::string> {
            EXPECT_EQ(link, "link-to-home");
            EXPECT_EQ(sealed, "sealed mail");
            asked.push_back("leave");
            EXPECT_TRUE(home) << "the home was asked";
            return home ? *home : fail(ErrorKind::internal, "unscripted");
        };
        // Only the base url is given. The path seen in `asked`, such as /m/ and the bare address
        // of the recipient, is added by the code under test.
        s.target = [this](std::string_view service) -> std::optional<MailboxTarget> {
            if (no_url.contains(std::string(service))) return std::nullopt;
            return MailboxTarget{"http://" + std::string(service), {}};
        };
        // The proof names the mailbox it is for: "a:1" gives {"audience":"relay@a:1"}. A proof
        // made for one service and sent to another would show in the posted body.
        s.proof_body = [](std::string_view service) { return R"({"audience":"relay@)" + std::string(service) + "\"}"; };
        s.post = [this](std::string_view service, const MailboxTarget& at, const std::string& body)
            -> Result<MailboxAnswer> {
            asked.push_back("post " + std::string(service) + " " + at.url);
            bodies.push_back(body);
            if (while_posting) while_posting();
            const auto found = posts.find(std::string(service));
            return found != posts.end() ? found->second : fail(ErrorKind::unavailable, "unscripted");
        };
        // A service missing from `polls` fails like a mailbox that is silent, which the follow-up
        // has to tell apart from one that answered.
        s.poll = [this](std::string_view service, const MailboxTarget& at) -> Result<MailboxAnswer> {
            asked.push_back("poll " + std::string(service) + " " + at.url);
            const auto found = polls.find(std::string(service));
            return found != polls.end() ? found->second : fail(ErrorKind::unavailable, "no answer");
        };
        s.drain = [this] { asked.push_back("drain"); };
        return s;
    }
    // Only for a world that stores an entry under k_id, since the result of `find` is not checked
    // for null.
    json& entry() { return *find(k_id); }
};

// An entry as it stands before its first delivery: no mailbox tried, state "sending", step
// "direct". It has no "why" and no "updated", so either one found later was put there by the code
// under test.
json fresh_entry(std::uint64_t at = k_t0) {
    return json{{"at", at},
                {"body", "hello"},
                {"bytes", base64url_encode(as_bytes("sealed mail"))},
                {"id", k_id},
                {"mirrors", json::object()},
                {"state", "sending"},
                {"step", "direct"},
                {"to", k_to}};
}

// The Error is made from a PeerError, since that origin is what marks a door as not reached. An
// Error with the same text but a plain kind is taken as the door's own answer and ends the
// delivery there.
Error unreachable(std::string why) { return Error(peer::PeerError::unreachable(std::move(why))); }
// An answer that arrived, whatever its status. A mailbox that could not be reached is scripted
// with `fail` instead.
Result<MailboxAnswer> answered(std::uint16_t status, std::string body = "") {
    return MailboxAnswer{status, std::move(body)};
}

TEST(OutboxDelivery, TheHomeDoorTakesItAndNoMailboxIsAsked) {
    World w;
    w.stored = {fresh_entry()};
    // A mailbox is on offer, so a lone "leave" in `asked` proves that a home's success ends the
    // delivery before the mailboxes.
    w.them.mailboxes = {"m1"};
    w.home = std::string("ignored body");
    w.clock = k_t0 + 5;
    deliver_over(w.steps(), k_id);
    EXPECT_EQ(w.asked, std::vector<std::string>{"leave"});
    const json& e = w.entry();
    EXPECT_EQ(e["state"], "delivered");
    EXPECT_EQ(e["step"], "direct");
    EXPECT_EQ(e["delivered_at"], k_t0 + 5);
    EXPECT_EQ(e["updated"], k_t0 + 5);
    EXPECT_FALSE(e.contains("why"));
    // The step was written before the home was tried.
    ASSERT_EQ(w.edits_seen.size(), 2u);
    EXPECT_EQ(w.edits_seen[0]["state"], "sending");
    EXPECT_EQ(w.edits_seen[0]["step"], "direct");
}

TEST(OutboxDelivery, EachWayOfFailingBeforeTheMailboxesHasItsWhy) {
    struct Case {
        std::string name;
        Recipient them;
        std::optional<Result<std::string>> home;
        std::string why;
        std::string step;
        std::vector<std::string> asked;
    };
    const Recipient no_profile{true, true, std::nullopt, {}, "cmVj"};
    // A refusal from the home stops the delivery at step "direct", so m1 is not asked although it
    // is listed. Only an unreachable home, or a record without a link to one, moves the entry on
    // to step "mailbox". Where `home` is none, asking it would fail the test.
    const Case cases[] = {
        {"no record", Recipient{}, std::nullopt, "they have no public profile to send to", "direct", {}},
        {"unreadable", Recipient{true, false, {}, {}, {}}, std::nullopt, "their record does not read", "direct", {}},
        {"refused at the door",
         Recipient{true, true, std::string("link-to-home"), {"m1"}, "cmVj"},
         Result<std::string>(fail(ErrorKind::unavailable, "they have as much unread mail from you as a door keeps")),
         "their Tarnwick said: they have as much unread mail from you as a door keeps",
         "direct",
         {"leave"}},
        {"no door, no mailbox",
         Recipient{true, true, std::string("link-to-home"), {}, "cmVj"},
         Result<std::string>(std::unexpected(unreachable("timed out"))),
         "no device of theirs is on, and they have no mailbox",
         "mailbox",
         {"leave"}},
        {"no profile, no mailbox", no_profile, std::nullopt, "no device of theirs is on, and they have no mailbox",
         "mailbox", {}},
    };
    for (const Case& c : cases) {
        World w;
        w.stored = {fresh_entry()};
        w.them = c.them;
        w.home = c.home;
        deliver_over(w.steps(), k_id);
        EXPECT_EQ(w.entry()["state"], "waiting") << c.name;
        EXPECT_EQ(w.entry()["why"], c.why) << c.name;
        EXPECT_EQ(w.entry()["step"], c.step) << c.name;
        EXPECT_EQ(w.asked, c.asked) << c.name;
        EXPECT_EQ(w.entry()["mirrors"], json::object()) << c.name;
    }
}

TEST(OutboxDelivery, NothingIsWrittenForAMissingFinalOrUnreadableEntry) {
    std::vector<json> entries;
    // These states are final: a delivery started late for such an entry must not reopen it or send
    // the mail again.
    for (const char* state : {"delivered", "picked_up", "expired", "undelivered"}) {
        json e = fresh_entry();
        e["state"] = state;
        entries.push_back(e);
    }
    // Bytes of the wrong type and text that does not decode leave no mail to send, so the delivery
    // ends before it asks or writes.
    for (const json& bytes : {json(42), json("not base64url!"), json(nullptr)}) {
        json e = fresh_entry();
        e["bytes"] = bytes;
        entries.push_back(e);
    }
    for (const json& e : entries) {
        World w;
        w.stored = {e};
        deliver_over(w.steps(), k_id);
        // The whole entry is compared, so even an edit that changed no field would fail here
        // through its "updated" stamp.
        EXPECT_EQ(w.entry(), e) << e.dump();
        EXPECT_TRUE(w.asked.empty()) << e.dump();
    }
    World w;
    w.stored = {fresh_entry()};
    deliver_over(w.steps(), "someotherid");
    EXPECT_TRUE(w.edits_seen.empty());
    EXPECT_TRUE(w.asked.empty());
}

TEST(OutboxDelivery, TheMailboxOutcomesChooseTheEntrysState) {
    struct Case {
        std::string name;
        std::map<std::string, Result<MailboxAnswer>> posts;
        std::string state;
        std::optional<std::string> why;
    };
    const std::string not_on = "no device of theirs is on, and their mailbox did not answer";
    // One entry state is chosen from all the outcomes, ranked held, full, sender, then the rest:
    // 507 with 429 gives the full mailbox's why, and 403 with 429 the sender's. In the last case
    // b:2 has no script and is not reached, which ranks with the 500 of a:1.
    const Case cases[] = {
        {"held wins over full", {{"a:1", answered(507)}, {"b:2", answered(200, R"({"id":"h1"})")}}, "mailbox", {}},
        {"full wins over sender", {{"a:1", answered(507)}, {"b:2", answered(429)}}, "waiting",
         "their mailbox is full"},
        {"sender over refused", {{"a:1", answered(403)}, {"b:2", answered(429)}}, "waiting",
         "their mailbox holds as many from you as it may"},
        {"refused and unreached", {{"a:1", answered(500)}}, "waiting", not_on},
    };
    for (const Case& c : cases) {
        World w;
        w.stored = {fresh_entry()};
        w.them = Recipient{true, true, std::nullopt, {"a:1", "b:2"}, "cmVjb3Jk"};
        w.posts = c.posts;
        deliver_over(w.steps(), k_id);
        EXPECT_EQ(w.entry()["state"], c.state) << c.name;
        EXPECT_EQ(w.entry()["step"], "mailbox") << c.name;
        EXPECT_EQ(w.entry().contains("why"), c.why.has_value()) << c.name;
        if (c.why) {
            EXPECT_EQ(w.entry()["why"], *c.why) << c.name;
        }
        // Both mailboxes are tried and recorded in each case; one that holds the mail does not
        // spare the other its post.
        EXPECT_EQ(w.entry()["mirrors"].size(), 2u) << c.name;
        EXPECT_EQ(w.asked, (std::vector<std::string>{"post a:1 http://a:1/m/" + k_user, "post b:2 http://b:2/m/" + k_user}));
    }
}

TEST(OutboxDelivery, AttemptRecordsKeepWhatEachMailboxSaid) {
    World w;
    w.stored = {fresh_entry()};
    w.clock = k_t0 + 9;
    w.them = Recipient{true, true, std::nullopt, {"a:1", "b:2"}, "cmVjb3Jk"};
    w.posts = {{"a:1", answered(418, "no\xff tea")}, {"b:2", fail(ErrorKind::unavailable, "connection refused")}};
    deliver_over(w.steps(), k_id);
    const json& m = w.entry()["mirrors"];
    // The why is the status, a space and the body. The byte FF is not valid UTF-8, which JSON text
    // must be, so it is replaced by U+FFFD, whose bytes are EF BF BD.
    EXPECT_EQ(m["a:1"], (json{{"at", k_t0 + 9}, {"state", "refused"}, {"why", "418 no\xef\xbf\xbd tea"}}));
    EXPECT_EQ(m["b:2"], (json{{"at", k_t0 + 9}, {"state", "unreached"}, {"why", "connection refused"}}));

    struct Held {
        std::string body;
        json id;
    };
    // Status 200 alone makes the record "held". The id is kept only when the body is an object
    // with a text id, and is null otherwise; such a record counts as held but cannot be polled
    // later.
    for (const Held& h : {Held{R"({"id":"abc"})", "abc"}, Held{R"({"id":7})", nullptr}, Held{"junk", nullptr},
                          Held{"", nullptr}}) {
        EXPECT_EQ(attempt_answered(200, h.body, 1), (json{{"at", 1}, {"id", h.id}, {"state", "held"}})) << h.body;
    }
    // The state says it all for 429 and 507, so the body is dropped and no why is kept.
    EXPECT_EQ(attempt_answered(429, "x", 1), (json{{"at", 1}, {"state", "sender"}}));
    EXPECT_EQ(attempt_answered(507, "x", 1), (json{{"at", 1}, {"state", "full"}}));
}

TEST(OutboxDelivery, ThePostCarriesTheMailTheProofAndTheRecordInOrder) {
    World w;
    w.stored = {fresh_entry()};
    w.them = Recipient{true, true, std::nullopt, {"a:1"}, "cmVjb3Jk"};
    w.posts = {{"a:1", answered(200, R"({"id":"h1"})")}};
    deliver_over(w.steps(), k_id);
    ASSERT_EQ(w.bodies.size(), 1u);
    // The text itself is compared, so the order of the keys counts, and the proof has to stand as
    // an object and not as a quoted string.
    EXPECT_EQ(w.bodies[0], R"({"mail":")" + base64url_encode(as_bytes("sealed mail")) +
                               R"(","proof":{"audience":"relay@a:1"},"record":"cmVjb3Jk"})");
    // A proof that does not parse becomes null, so the body still is valid JSON.
    EXPECT_EQ(post_body("m", "not json", "r"), R"({"mail":"m","proof":null,"record":"r"})");
}

TEST(OutboxDelivery, AMailboxThatHoldsItOrHasNoUrlIsNotPostedTo) {
    World w;
    json e = fresh_entry();
    // Two reasons to skip a post: a:1 already holds the mail, and gone:3 has no url. Only b:2 is
    // left to ask.
    e["mirrors"] = json{{"a:1", {{"at", 1}, {"id", "h0"}, {"state", "held"}}},
                        {"gone:3", {{"at", 1}, {"state", "full"}}}};
    w.stored = {e};
    w.them = Recipient{true, true, std::nullopt, {"a:1", "b:2", "gone:3"}, "cmVj"};
    w.no_url = {"gone:3"};
    w.posts = {{"b:2", answered(403)}};
    deliver_over(w.steps(), k_id);
    EXPECT_EQ(w.asked, std::vector<std::string>{"post b:2 http://b:2/m/" + k_user});
    EXPECT_EQ(w.entry()["state"], "mailbox");  // held stands though the other refused
    EXPECT_EQ(w.entry()["mirrors"]["a:1"]["id"], "h0");
    EXPECT_EQ(w.entry()["mirrors"]["gone:3"]["state"], "full");  // kept, though skipped
}

TEST(OutboxDelivery, AHeldRecordWrittenByAnotherDeliveryMeanwhileStands) {
    World w;
    w.stored = {fresh_entry()};
    w.them = Recipient{true, true, std::nullopt, {"a:1", "b:2"}, "cmVj"};
    w.posts = {{"a:1", answered(500)}, {"b:2", answered(500)}};
    // While this delivery posts, another one's closing edit stores "held" for b:2
    // and a record for a mailbox this one also posts to.
    w.while_posting = [&] {
        w.while_posting = nullptr;
        // Written during the first post: a held record for a:1, which this delivery is posting to
        // and gets a 500 from, and one for c:3, which its recipient's record does not list.
        w.entry()["mirrors"] = json{{"a:1", {{"at", 2}, {"id", "x"}, {"state", "held"}}},
                                    {"c:3", {{"at", 2}, {"id", "y"}, {"state", "held"}}}};
        w.entry()["state"] = "mailbox";
    };
    w.them.mailboxes = {"a:1", "b:2"};
    deliver_over(w.steps(), k_id);
    // The closing edit lays this delivery's outcomes over the records then in the store. If it put
    // back the mirrors it had read at the start, c:3 would be lost.
    const json& m = w.entry()["mirrors"];
    EXPECT_EQ(m["a:1"]["state"], "refused");  // this delivery posted there: its outcome is the newer
    EXPECT_EQ(m["c:3"]["state"], "held");     // not posted to here: the stored held record stays
    EXPECT_EQ(w.entry()["state"], "waiting");  // c:3 is not a mailbox of the record
}

TEST(OutboxFollowUp, HeldMailSettlesOnlyOnAnswersThatCount) {
    struct Case {
        std::string name;
        std::map<std::string, Result<MailboxAnswer>> polls;
        std::string state;
    };
    // One pickup settles the entry even beside an expiry. One mailbox still holding keeps it open,
    // since the mail can still be fetched there. A silent mailbox does not stop an expiry told by
    // another. Only status 200 with an object whose state is text counts, so the 404 and the array
    // change nothing.
    const Case cases[] = {
        {"expired and held", {{"a:1", answered(200, R"({"state":"expired"})")}, {"b:2", answered(200, R"({"state":"held"})")}},
         "mailbox"},
        {"expired and picked up",
         {{"a:1", answered(200, R"({"state":"expired"})")}, {"b:2", answered(200, R"({"state":"picked_up"})")}},
         "picked_up"},
        {"expired and silent", {{"a:1", answered(200, R"({"state":"expired"})")}}, "expired"},
        {"nothing counts",
         {{"a:1", answered(404, R"({"state":"expired"})")}, {"b:2", answered(200, R"(["picked_up"])")}},
         "mailbox"},
        {"a state that is no text", {{"a:1", answered(200, R"({"state":1})")}}, "mailbox"},
    };
    for (const Case& c : cases) {
        World w;
        json e = fresh_entry();
        e["state"] = "mailbox";
        e["why"] = "kept";
        // Only a:1 and b:2 may be polled. The id becomes one segment of the url's path, so a null
        // id and those with a slash are passed over, and f:4 never held the mail.
        e["mirrors"] = json{{"a:1", {{"at", 1}, {"id", "ha"}, {"state", "held"}}},
                            {"b:2", {{"at", 1}, {"id", "hb"}, {"state", "held"}}},
                            {"n:3", {{"at", 1}, {"id", nullptr}, {"state", "held"}}},
                            {"x:5", {{"at", 1}, {"id", "../../admin"}, {"state", "held"}}},
                            {"y:6", {{"at", 1}, {"id", "a/b?c"}, {"state", "held"}}},
                            {"f:4", {{"at", 1}, {"state", "full"}}}};
        w.stored = {e};
        w.polls = c.polls;
        w.clock = k_t0 + 100;
        follow_over(w.steps(), e);
        EXPECT_EQ(w.asked, (std::vector<std::string>{"poll a:1 http://a:1/m/" + k_user + "/ha/status",
                                                      "poll b:2 http://b:2/m/" + k_user + "/hb/status"}))
            << c.name;
        EXPECT_EQ(w.entry()["state"], c.state) << c.name;
        // The time is written only with a final state; an entry still held must not look settled.
        EXPECT_EQ(w.entry().contains("settled_at"), c.state != "mailbox") << c.name;
        if (c.state != "mailbox") {
            EXPECT_EQ(w.entry()["settled_at"], k_t0 + 100);
            EXPECT_EQ(w.entry()["why"], "kept");
            EXPECT_EQ(w.entry()["mirrors"], e["mirrors"]);
        }
    }
}

TEST(OutboxPass, TheTenDayLimitFallsExactlyAtItsBoundary) {
    struct Case {
        std::string name;
        json at;
        std::uint64_t now;
        std::optional<std::string> why;  // the why the entry had
        bool given;
        std::string given_why;
    };
    // An entry is given up once now minus at reaches the limit; one second less still gets a
    // delivery. An at that is missing or is text gives no age, so it is tried even at a hundred
    // times the limit. An at after now must not be given up either, though an unsigned subtraction
    // would wrap to a huge age.
    const Case cases[] = {
        {"one second early", k_t0, k_t0 + k_give_up_secs - 1, std::nullopt, false, ""},
        {"exactly ten days", k_t0, k_t0 + k_give_up_secs, std::nullopt, true, "not delivered in ten days: nothing took it"},
        {"with its earlier why", k_t0, k_t0 + k_give_up_secs + 5, "their mailbox is full", true,
         "not delivered in ten days: their mailbox is full"},
        {"no at", json(), k_t0 + 100 * k_give_up_secs, std::nullopt, false, ""},
        {"an at that is text", json("1"), k_t0 + 100 * k_give_up_secs, std::nullopt, false, ""},
        {"an at after now", k_t0 + 10, k_t0, std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        World w;
        json e = fresh_entry();
        // A null here means the field is taken out of the entry, not stored as null.
        if (c.at.is_null()) e.erase("at");
        else e["at"] = c.at;
        e["state"] = "waiting";
        if (c.why) e["why"] = *c.why;
        w.stored = {e};
        w.them = Recipient{};  // a delivery ends at once with its why
        std::vector<std::string> delivered;
        // The limit is measured with the `now` handed in, while the world's own clock stays at
        // k_t0. The pass passes on only ids, and the delivery itself runs here.
        pass_over(w.steps(), c.now, [&](std::string_view id) {
            delivered.emplace_back(id);
            deliver_over(w.steps(), id);
        });
        if (c.given) {
            EXPECT_TRUE(delivered.empty()) << c.name;
            EXPECT_EQ(w.entry()["state"], "undelivered") << c.name;
            // The last why is carried into the final one, so the reader still learns what stood in
            // the way; without one it says that nothing took it.
            EXPECT_EQ(w.entry()["why"], c.given_why) << c.name;
        } else {
            EXPECT_EQ(delivered, std::vector<std::string>{k_id}) << c.name;
            EXPECT_EQ(w.entry()["state"], "waiting") << c.name;
        }
        // The drain comes after the entries, whether the entry was given up or delivered.
        EXPECT_EQ(w.asked.back(), "drain") << c.name;
    }
}

TEST(OutboxPass, EachStateGetsItsOwnStepThenTheDrain) {
    World w;
    std::vector<json> entries;
    for (const char* state : {"sending", "waiting", "mailbox", "delivered", "undelivered", "other"}) {
        json e = fresh_entry();
        e["id"] = state;
        e["state"] = state;
        // Each entry has a record that could be polled, so it is the state alone that decides who
        // is: only "mailbox" is followed up, and an unknown state is left alone like the final
        // ones.
        e["mirrors"] = json{{"a:1", {{"at", 1}, {"id", "h"}, {"state", "held"}}}};
        entries.push_back(e);
    }
    w.stored = entries;
    std::vector<std::string> delivered;
    pass_over(w.steps(), k_t0, [&](std::string_view id) { delivered.emplace_back(id); });
    EXPECT_EQ(delivered, (std::vector<std::string>{"sending", "waiting"}));
    EXPECT_EQ(w.asked, (std::vector<std::string>{"poll a:1 http://a:1/m/" + k_user + "/h/status", "drain"}));
    EXPECT_EQ(w.stored, entries);  // the unanswered poll changed nothing
}

TEST(OutboxRows, TheSentListDropsBytesAndOrdersNewestFirstStably) {
    // By at, c with 9 comes first, then a and d with 5 in the order they were read. The at of b is
    // text and not a number, so it goes behind all of these, before the last element only because
    // it was read earlier.
    const std::vector<json> read = {json{{"id", "a"}, {"at", 5}, {"bytes", "x"}}, json{{"id", "b"}, {"at", "7"}},
                                    json{{"id", "c"}, {"at", 9}, {"bytes", "y"}}, json{{"id", "d"}, {"at", 5}},
                                    json("not an object")};
    const auto list = sent_list(read);
    std::vector<json> ids;
    // An element that is no object has no id, so it stands for itself in the compared list.
    for (const json& e : list) ids.push_back(e.is_object() ? e["id"] : e);
    EXPECT_EQ(ids, (std::vector<json>{"c", "a", "d", "b", "not an object"}));
    for (const json& e : list) EXPECT_FALSE(e.is_object() && e.contains("bytes"));
}

TEST(OutboxRows, OnlyOneSafePathSegmentIsPolled) {
    // Letters, digits and - _ . ~ pass, at a length from 1 to 128.
    for (const std::string& id : {std::string("ha"), std::string(26, 'y'), std::string("A-b_c.d~9"), std::string(128, 'z')})
        EXPECT_TRUE(pollable_id(id)) << id;
    // "." and ".." are steps in a path though dots are allowed within an id, and a percent sign is
    // refused because %2f would decode to a slash. A length of 129 is one too many.
    for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a%2fb"), std::string("a b"), std::string("a?b"), std::string(129, 'z')})
        EXPECT_FALSE(pollable_id(id)) << id;
}

TEST(OutboxRows, OnlyAnUnreachableFailureMeansNoDoorAnswered) {
    EXPECT_TRUE(no_door_answered(unreachable("timed out")));
    EXPECT_FALSE(no_door_answered(Error{ErrorKind::unavailable, "shut down"}));
    // Neither the kind nor the wording decides: a message that speaks of not reaching them does
    // not count, and a refusal from the peer means a door did answer.
    EXPECT_FALSE(no_door_answered(Error{ErrorKind::forbidden, "could not reach their Tarnwick (x)"}));
    EXPECT_FALSE(no_door_answered(Error(peer::PeerError::refused("nope"))));
}

}  // namespace outbox_steps_cases
}  // namespace tarnwick::daemon::mail
