// The person's mail through the owner API: sending and its refusals, the
// sent list, dropping and sending again; the inbox with its ranks and the
// lenient read and star marks; the mailboxes' view, choice and "seen".
// Each route's answers and refusals, the topics told, and the rows read
// back after a refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "substrate/mail.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_mail_test {
namespace {

// Seconds, the unit of the times in the rows. SetUp puts the clock here, so the offsets in the
// tests, such as k_t0 + 9, are ages relative to the start.
constexpr std::uint64_t k_t0 = 1'700'000'000;
// The 200 bytes left over hold the JSON keys and the recipient's DID, so the whole request stays
// under the size limit and is refused for the mail's own budget, not with 413.
constexpr std::size_t k_near_limit = 2 * 1024 * 1024 - 200;

// Requests go through the routes, while rows are planted and read back straight from the daemon,
// so a test can check what a route did without trusting another route. told() hands over the
// topics gathered since its last call. A discarded call therefore clears what setup steps told,
// and must come before the request under test.
class OwnerMail : public RosterSite {
protected:
    // The base runs first because the router is built from its daemon and timers. The closing
    // told() drops the topics of the setup, so each test starts with none pending.
    void SetUp() override {
        RosterSite::SetUp();
        // Served on the test's own thread: the deliveries that sending
        // starts need the runtime's, so none runs behind the test's back
        // (delivery has its own tests, and the program tests run it).
        site = full_router(d, timers.after());
        at(k_t0);
        (void)live_home();
        (void)told();
    }
    // The clock takes milliseconds: 1'700'000'000 becomes 1'700'000'000'000.
    void at(std::uint64_t secs) { clock.set_wall(secs * 1000); }

    Response get(const std::string& route) { return ask("GET", "/owner/api/" + route); }
    Response del(const std::string& route) { return ask("DELETE", "/owner/api/" + route); }
    // Without a body argument the request has no body at all, which is not the same as an empty
    // string.
    Response post(const std::string& route, std::optional<std::string> body = std::nullopt) {
        return ask("POST", "/owner/api/" + route, std::move(body));
    }
    // The check is non-fatal because gtest's ASSERT macros work only in functions returning void.
    // On a bad status it yields a null json instead of parsing an error text, so the caller's own
    // checks fail next.
    json listed(const std::string& route) {
        const Response got = get(route);
        EXPECT_EQ(got.status, 200) << route << " " << got.body;
        EXPECT_EQ(header(got.headers, "content-type").value_or(""), "application/json");
        return got.status == 200 ? json::parse(got.body) : json();
    }
    std::vector<json> rows(std::string_view prefix) { return daemon::me_entries(*d, prefix); }
    // A failed ASSERT here leaves this helper only; the calling test runs on with the failure
    // recorded.
    void put_row(std::string_view prefix, const std::string& id, const json& value) {
        ASSERT_TRUE(daemon::me_put(*d, prefix, id, value));
    }
    // Sorted, so expectations do not hang on which layer speaks first. Duplicates stay, so
    // {"mail", "mail"} means the topic was told twice. The call also empties the list.
    std::vector<std::string> topics() {
        auto out = told();
        std::ranges::sort(out);
        return out;
    }
    // Gives the new mail's id, or an empty string after a recorded failure.
    std::string send(const std::string& to, const std::string& body) {
        const Response sent = post("mail", json{{"to", to}, {"body", body}}.dump());
        EXPECT_EQ(sent.status, 200) << sent.body;
        return sent.status == 200 ? json::parse(sent.body).value("id", "") : "";
    }
    // A request with the body sent as the content type says (none when empty).
    Response typed(std::string method, const std::string& route, std::string body, std::string type) {
        // The request is built by hand so that the content type can be wrong or missing
        // altogether.
        Request r;
        r.method = std::move(method);
        r.target = "/owner/api/" + route;
        r.body = std::move(body);
        if (!type.empty()) r.headers.emplace_back("Content-Type", std::move(type));
        r.peer = "127.0.0.1";
        r.principal = as(daemon::Grant::local);
        // serve() answers through a callback, so the promise turns it into a plain return value.
        // get() blocks until the callback has run, which also keeps the promise captured by
        // reference alive until then. An answer that never came would hang the test.
        std::promise<Response> answered;
        auto answer = answered.get_future();
        site->serve(std::move(r), [&answered](Response a) { answered.set_value(std::move(a)); });
        return answer.get();
    }
    // The person's bare DID, with no "#device" part; the send route refuses one that has it.
    static std::string did_of(const hail::SigningKey& key) { return "did:dht:" + key.address(); }
    // A mail from `from` sealed to `to`, as base64url.
    static std::string sealed(const hail::SigningKey& from, const std::string& to, const std::string& body,
                              std::uint64_t sent) {
        // The signer is fixed here, apart from the `left_by` given to keep(), so a test can let
        // one person leave what another signed. `sent` is the time inside the sealed mail, not its
        // arrival.
        auto signed_mail = hail::Mail::make(did_of(from), to, body, sent).sign(from, std::nullopt);
        EXPECT_TRUE(signed_mail);
        auto bytes = signed_mail->seal();
        EXPECT_TRUE(bytes);
        return base64url_encode(*bytes);
    }
    // A kept row left at the door by `left_by`.
    void keep(const std::string& id, const std::string& left_by, std::uint64_t when, const std::string& bytes) {
        // `at` is the arrival time, which the inbox orders by. `bytes` is stored unchecked, so
        // rows with unreadable mail can be planted too.
        put_row(daemon::mail::k_kept_prefix, id,
                json{{"at", when}, {"bytes", bytes}, {"from", left_by}, {"id", id}, {"via", "door"}});
    }
    // One string of ids lets a single comparison check order, membership and absence together. An
    // item without an id shows as "?".
    static std::string ids_of(const json& list) {
        std::string out;
        for (const auto& item : list) out += (out.empty() ? "" : " ") + item.value("id", std::string("?"));
        return out;
    }

    // As a member it is set during construction, so it already holds when SetUp builds the site.
    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
    // A new key pair for each test. Holding the private half lets a test open what was sealed to
    // this person.
    hail::SigningKey them = hail::SigningKey::generate();
};

// ---- sending ----

TEST_F(OwnerMail, SendingKeepsTheTrimmedMailAndTheSentListLeavesTheBytesOut) {
    const std::string to = did_of(them);
    // U+3000 is the ideographic space, so the trimming must know Unicode white space and not just
    // ASCII.
    const std::string id = send(to, "\u3000 hello there \n");
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(topics(), (std::vector<std::string>{"mail", "sent"})) << "the handler's sent, the announce layer's mail";
    const auto kept = daemon::mail_by_id(*d, daemon::mail::k_outbox_prefix, id);
    ASSERT_TRUE(kept);
    std::vector<std::string> keys;
    // A json object iterates in key order, so the expected list is alphabetical. Comparing the
    // full set also catches an extra key that creeps into a new row.
    for (const auto& [key, value] : kept->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "body", "bytes", "id", "mirrors", "state", "step", "to"}));
    EXPECT_EQ((*kept)["body"], "hello there");
    EXPECT_EQ((*kept)["to"], to);
    const auto bytes = base64url_decode((*kept)["bytes"].get<std::string>());
    ASSERT_TRUE(bytes);
    // Opening with the recipient's key shows that the kept bytes really are sealed to them, and
    // that the id inside is the one the route answered with.
    const auto opened = hail::mail::open(them, *bytes, k_t0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->mail.body, "hello there");
    EXPECT_EQ(opened->mail.id, id);

    const json list = listed("mail/sent");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].contains("bytes"));
    EXPECT_EQ(list[0]["id"], id);
}

TEST_F(OwnerMail, ARefusedSendWritesNothingAndTellsNothing) {
    const std::string to = did_of(them);
    const std::size_t budget = daemon::mail_budget(*d);  // the same length for any person's identity
    // A raw string, so the backslashes reach the JSON parser. After parsing, the body is the three
    // bytes 01 02 1f.
    const std::string control_escapes = R"({"to":")" + to + R"(","body":"\u0001\u0002\u001f"})";
    // `answer` is the status, a space and the response text, as said() joins them. In the first
    // case the DID is echoed untrimmed, hence two spaces after the colon: one from the message,
    // one from the value.
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {json{{"to", " " + to}, {"body", "hi"}}.dump(), "400 not a did:dht DID:  " + to},
        {json{{"to", to + "#1"}, {"body", "hi"}}.dump(), "400 mail goes to a person, not a device"},
        {json{{"to", d->user_did()}, {"body", "hi"}}.dump(), "400 that is your own ID"},
        {json{{"to", to}, {"body", " \n \n"}}.dump(), "400 nothing to send"},
        {json{{"to", to}}.dump(), "400 nothing to send"},
        {json{{"to", to}, {"body", std::string(budget + 1, 'x')}}.dump(), "400 the message is 1 bytes too long"},
        // Within the byte budget, but each quote is escaped in the sealed form.
        {json{{"to", to}, {"body", std::string(budget, '"')}}.dump(), "400 the message is too long"},
        // Nearly the whole body limit, as one mail.
        {json{{"to", to}, {"body", std::string(k_near_limit, 'x')}}.dump(),
         "400 the message is " + std::to_string(k_near_limit - budget) + " bytes too long"},
        {R"({"body":"hi"})", "422 the body lacks the field `to`"},
        {R"({"to":7,"body":"hi"})", "422 the field `to` must be text"},
        {json{{"to", to}, {"body", 3}}.dump(), "422 the field `body` must be text"},
        {"[]", "422 the body must be a JSON object"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(post("mail", c.body)), c.answer) << c.body;
    // Written as text because a json object cannot hold the same key twice. The repeat is refused
    // even though both values agree.
    EXPECT_EQ(post("mail", R"({"to":")" + to + R"(","to":")" + to + R"(","body":"hi"})").status, 400);
    EXPECT_EQ(post("mail", "not json").status, 400);
    EXPECT_EQ(post("mail", R"({"to":")" + to + R"(","body":"\ud800"})").status, 400) << "a lone surrogate escape";
    // Exactly 2 MiB still gets past the size limit and fails as JSON with 400; at 3 MiB the size
    // itself is refused with 413.
    EXPECT_EQ(post("mail", std::string(2 * 1024 * 1024, ' ')).status, 400);
    EXPECT_EQ(post("mail", std::string(3 * 1024 * 1024, ' ')).status, 413);
    // The body would be accepted as JSON, so the content type alone causes the refusal.
    EXPECT_EQ(typed("POST", "mail", json{{"to", to}, {"body", "hi"}}.dump(), "text/plain").status, 415);
    EXPECT_TRUE(rows(daemon::mail::k_outbox_prefix).empty());
    EXPECT_TRUE(told().empty()) << "nothing is told on a refusal";

    // Control characters are a body like any other: they are kept as sent.
    const Response odd = post("mail", control_escapes);
    ASSERT_EQ(odd.status, 200) << odd.body;
    // The bytes at both ends survive as well, so trimming does not count these control characters
    // as white space.
    EXPECT_EQ(rows(daemon::mail::k_outbox_prefix).at(0)["body"], "\x01\x02\x1f");
    // The other side of the boundary above, where budget + 1 bytes were refused as 1 too long.
    EXPECT_EQ(send(to, std::string(budget, 'x')).size(), 26u) << "exactly the budget passes";
}

TEST_F(OwnerMail, TheSentListIsNewestFirstStableAndHoldsOtherDevicesRows) {
    // Two rows tie on k_t0, and three have no usable time: c has none, e is negative, f is text.
    const struct {
        std::string id;
        json at;
    } planted[] = {{"a", k_t0 - 5}, {"b", k_t0}, {"c", nullptr}, {"d", k_t0}, {"e", -3}, {"f", "soon"}};
    for (const auto& p : planted) {
        json row{{"bytes", "AAAA"}, {"id", p.id}, {"state", "sending"}, {"to", "did:dht:x"}};
        // A null in the table means the row gets no `at` key, not a null value.
        if (!p.at.is_null()) row["at"] = p.at;
        put_row(daemon::mail::k_outbox_prefix, p.id, row);
    }
    // A row another device of the person wrote: the same prefix in the
    // shared home, its keys as that device left them.
    put_row(daemon::mail::k_outbox_prefix, "g",
            json{{"at", k_t0 + 9}, {"bytes", "AAAA"}, {"id", "g"}, {"state", "delivered"}, {"zeta", 1}});
    const Response got = get("mail/sent");
    ASSERT_EQ(got.status, 200);
    const json list = json::parse(got.body);
    // g is newest, then b and d tie and keep their id order, then a. The rows without a usable
    // time come last, also in id order: were e's -3 compared as a number against 0 for the others,
    // it would follow f.
    EXPECT_EQ(ids_of(list), "g b d a c e f");
    for (const auto& row : list) EXPECT_FALSE(row.contains("bytes"));
    // Searched in the raw text, since parsing would sort the keys again and hide the order sent.
    // The unknown key `zeta` passes through and only `bytes` is gone.
    EXPECT_NE(got.body.find(R"({"at":1700000009,"id":"g","state":"delivered","zeta":1})"), std::string::npos)
        << "keys in byte order: " << got.body;
}

TEST_F(OwnerMail, DroppingAndSendingAgain) {
    const std::string to = did_of(them);
    const std::string id = send(to, "first");
    const json first = *daemon::mail_by_id(*d, daemon::mail::k_outbox_prefix, id);
    // A delivered row and an undelivered one, as delivery leaves them.
    json delivered = first;
    // update() overwrites or adds keys and leaves the rest, so the id, recipient and sealed bytes
    // are those of the first sending.
    delivered.update(json{{"state", "delivered"}, {"delivered_at", k_t0 + 1}, {"mailbox", "m1"},
                          {"mirrors", {{"m1", {{"state", "held"}}}}}, {"updated", k_t0 + 1}});
    json undelivered = first;
    undelivered.update(json{{"state", "undelivered"}, {"step", "mailbox"}, {"settled_at", k_t0 + 2},
                            {"why", "not delivered in ten days: their mailbox is full"}});
    // Both end states must restart the same way. The id stays in place, so a second round simply
    // overwrites the row of the first.
    for (const json& before : {delivered, undelivered}) {
        put_row(daemon::mail::k_outbox_prefix, id, before);
        at(k_t0 + 50);
        (void)told();
        EXPECT_EQ(said(post("mail/sent/" + id + "/again")), "204 ");
        EXPECT_EQ(topics(), (std::vector<std::string>{"mail", "sent"}));
        // Building on `before` pins what must survive: the same sealed bytes, and leftovers such
        // as `delivered_at`, `updated` or `settled_at`. Only the time, mirrors, state and step are
        // reset, and `why` is removed.
        json expected = before;
        expected.update(json{{"at", k_t0 + 50}, {"mirrors", json::object()}, {"state", "sending"}, {"step", "direct"}});
        expected.erase("why");
        EXPECT_EQ(*daemon::mail_by_id(*d, daemon::mail::k_outbox_prefix, id), expected);
        at(k_t0);
    }

    (void)told();
    // Sending again needs a row and refuses without one, whereas dropping below answers 204 for an
    // unknown id too.
    EXPECT_EQ(said(post("mail/sent/nothing-here/again")), "400 no such mail");
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(said(del("mail/sent/" + id)), "204 ");
    EXPECT_EQ(topics(), (std::vector<std::string>{"mail", "sent"}));
    EXPECT_FALSE(daemon::mail_by_id(*d, daemon::mail::k_outbox_prefix, id));
    EXPECT_EQ(said(del("mail/sent/" + id)), "204 ") << "an id that names no row";
    EXPECT_EQ(said(del("mail/sent/never")), "204 ");
    // The delivery that was started finds no row and writes none back.
    daemon::deliver(*d, id);
    EXPECT_FALSE(daemon::mail_by_id(*d, daemon::mail::k_outbox_prefix, id));
}

// ---- the inbox ----

TEST_F(OwnerMail, TheInboxRanksOpensAndNeverCarriesTheBytes) {
    const hail::SigningKey contact = hail::SigningKey::generate();   // in the book and a follower
    const hail::SigningKey follower = hail::SigningKey::generate();
    const hail::SigningKey stranger = hail::SigningKey::generate();
    const hail::SigningKey blocked = hail::SigningKey::generate();
    // The contact also gets a follower row below, so its rank shows that the book outweighs
    // following.
    ASSERT_TRUE(daemon::set_book(*d, did_of(contact), "Cy"));
    for (const auto* key : {&contact, &follower})
        put_row(daemon::k_follower_prefix, did_of(*key),
                json{{"did", did_of(*key)}, {"first", k_t0 - 10}, {"last", k_t0}});
    ASSERT_TRUE(daemon::block(*d, did_of(blocked)));
    const std::string me = d->user_did();
    // The `keep` time is the arrival and the last argument of sealed() the sending time. They
    // differ here so that the two cannot be mixed up unnoticed.
    keep("stranger-new", did_of(stranger), k_t0 + 9, sealed(stranger, me, "from a stranger", k_t0 - 1));
    keep("follower", did_of(follower), k_t0 + 5, sealed(follower, me, "from a follower", k_t0 - 2));
    keep("contact-old", did_of(contact), k_t0 - 100, sealed(contact, me, "from a contact", k_t0 - 200));
    keep("blocked", did_of(blocked), k_t0 + 20, sealed(blocked, me, "never listed", k_t0));
    // Left by the stranger, signed by the follower: shown as the signer's.
    keep("other-hand", did_of(stranger), k_t0 + 1, sealed(follower, me, "handed on", k_t0));
    keep("not-base64", did_of(stranger), k_t0 + 3, "**not base64url**");
    keep("not-mine", did_of(stranger), k_t0 + 2, sealed(stranger, did_of(them), "for them", k_t0));
    (void)told();

    const Response got = get("mail");
    ASSERT_EQ(got.status, 200);
    // Searched in the raw text, so the key would be found in any entry and at any depth.
    EXPECT_EQ(got.body.find("\"bytes\""), std::string::npos);
    const json list = json::parse(got.body);
    // Rank comes first, then newest arrival. The contact leads although its mail is oldest, at
    // k_t0 - 100. The followers' follow at +5 and +1, `other-hand` being ranked by its signer,
    // then the strangers' at +9, +3 and +2. The blocked mail is absent although it is newest, at
    // +20.
    EXPECT_EQ(ids_of(list), "contact-old follower other-hand stranger-new not-base64 not-mine");
    // A missing id gives a null json, for which contains() is false. The absence checks on `body`
    // therefore need the positive check beside them to mean anything.
    const auto by_id = [&list](const std::string& id) {
        for (const auto& one : list)
            if (one["id"] == id) return one;
        return json();
    };
    EXPECT_EQ(by_id("contact-old")["rank"], "contact");
    EXPECT_EQ(by_id("contact-old")["body"], "from a contact");
    EXPECT_EQ(by_id("contact-old")["sent_at"], k_t0 - 200);
    EXPECT_EQ(by_id("follower")["rank"], "follower");
    EXPECT_EQ(by_id("stranger-new")["rank"], "stranger");
    EXPECT_EQ(by_id("other-hand")["bad"], "signed by someone other than who left it");
    EXPECT_EQ(by_id("other-hand")["from"], did_of(follower));
    EXPECT_EQ(by_id("other-hand")["rank"], "follower");
    // Bytes that do not decode are shown as still sealed, while bytes that decode but cannot be
    // opened with this person's key carry a reason in `bad`.
    EXPECT_EQ(by_id("not-base64")["sealed"], true);
    EXPECT_FALSE(by_id("not-base64").contains("body"));
    EXPECT_EQ(by_id("not-mine")["bad"], "sealed mail malformed or not for this key");
    EXPECT_FALSE(by_id("not-mine").contains("body"));
    // Seven rows were planted, the blocked one among them: it is left out of the list, not
    // deleted.
    EXPECT_EQ(rows(daemon::mail::k_kept_prefix).size(), 7u) << "listing writes nothing back";
    EXPECT_TRUE(told().empty());
}

TEST_F(OwnerMail, TheMarksReadTheirBodiesLeniently) {
    keep("m", did_of(them), k_t0, "AAAA");
    const auto mark = [this](const std::string& route, const std::string& body, const std::string& type) {
        return typed("POST", "mail/m/" + route, body, type);
    };
    // Each body serves both routes, so the objects name both fields and a route reads its own. A
    // missing field means on, so `{}` and `[]` mark. An array gives the field by position, so one
    // element is read and two do not fit. What cannot be read means off, not a refusal.
    const struct {
        std::string body;
        std::string type;
        bool on;
    } cases[] = {
        {"{}", "application/json", true},
        {R"({"read":true,"starred":true})", "application/json", true},
        {R"({"read":false,"starred":false})", "application/json", false},
        {"false", "application/json", false},
        {"[]", "application/json", true},
        {"[false]", "application/json", false},
        {"[true]", "", true},
        {"[true,true]", "application/json", false},
        {"", "", false},
        {"true", "text/plain", false},
        {"not json", "text/plain", false},
        {R"({"read":"yes","starred":"yes"})", "application/json", false},
        {R"({"read":true,"read":true,"starred":true,"starred":true})", "application/json", false},
        {"{}", "text/plain", true},
    };
    for (const char* route : {"read", "star"}) {
        // The route is `star` but the row's key is `starred`.
        const std::string field = route == std::string("read") ? "read" : "starred";
        std::uint64_t now = k_t0;
        for (const auto& c : cases) {
            // Every case gets its own second. A mark equal to `now` must therefore have been
            // written by this request and cannot be left from an earlier case: the first writes
            // k_t0 + 1, the second k_t0 + 2.
            at(++now);
            (void)told();
            EXPECT_EQ(said(mark(route, c.body, c.type)), "204 ") << route << " " << c.body;
            // Told twice even when the mark was already off, as in the `false` case straight after
            // the one that cleared it.
            EXPECT_EQ(topics(), (std::vector<std::string>{"mail", "mail"})) << c.body;
            const json row = rows(daemon::mail::k_kept_prefix).at(0);
            // An unset mark is a missing key, not false or zero; a set one holds the time of
            // marking.
            if (c.on) EXPECT_EQ(row.value(field, json()), now) << route << " " << c.body << ": marking moves the time";
            else EXPECT_FALSE(row.contains(field)) << route << " " << c.body;
        }
    }
    (void)told();
    EXPECT_EQ(said(post("mail/none/read", "{}")), "400 no such mail");
    EXPECT_EQ(said(post("mail/none/star", "{}")), "400 no such mail");
    EXPECT_TRUE(told().empty());

    EXPECT_EQ(said(del("mail/m")), "204 ");
    EXPECT_EQ(topics(), (std::vector<std::string>{"mail", "mail"}));
    EXPECT_TRUE(rows(daemon::mail::k_kept_prefix).empty());
    EXPECT_EQ(said(del("mail/m")), "204 ") << "whether or not a row stands";
}

// ---- mailboxes ----

TEST_F(OwnerMail, MailboxesAreChosenCheckedAndShown) {
    const auto put = [this](const json& body) { return ask("PUT", "/owner/api/mailbox", body.dump()); };
    const json fresh = listed("mailbox");
    EXPECT_EQ(fresh["budget"], daemon::mail_budget(*d));
    EXPECT_EQ(fresh["mirrors"], json::object());
    const json defaults = fresh["slots"];
    // A person who has chosen nothing still gets two different mailboxes, and asking again must
    // not draw new ones.
    ASSERT_EQ(defaults.size(), 2u);
    EXPECT_NE(defaults[0], defaults[1]);
    EXPECT_EQ(listed("mailbox")["slots"], defaults) << "the same two for the same identity";

    const std::string not_slot = "400 a mailbox is a mirror's token (m1) or a host:port";
    const struct {
        json slots;
        std::string answer;
    } refused[] = {
        {json::array({"m1", "m2", "m1"}), "400 two mailboxes at most"},
        {json::array({"", ":8080", "x"}), "400 two mailboxes at most"},  // counted before any is looked at
        {json::array({""}), not_slot},
        {json::array({":8080"}), not_slot},
        {json::array({"m1", ":1"}), not_slot},
    };
    (void)told();
    // None of these may tell a topic or alter the choice, which is checked once after the whole
    // run.
    for (const auto& c : refused) EXPECT_EQ(said(put(json{{"slots", c.slots}})), c.answer) << c.slots.dump();
    // A missing or wrongly typed `slots` is a 422, while well-typed tokens of the wrong shape got
    // 400 above. The repeated key below is a 400 and is written as text because json cannot hold
    // it.
    EXPECT_EQ(put(json::object()).status, 422);
    EXPECT_EQ(put(json{{"slots", "m1"}}).status, 422);
    EXPECT_EQ(put(json{{"slots", json::array({1})}}).status, 422);
    EXPECT_EQ(ask("PUT", "/owner/api/mailbox", R"({"slots":[],"slots":[]})").status, 400);
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(listed("mailbox")["slots"], defaults) << "a refusal changes nothing";

    // Accepted shapes: a bare host, a host with a port, an IPv4 address with a port, a bracketed
    // IPv6 address without one, and a token named twice. They come back in the order and spelling
    // given.
    for (const json& slots : {json::array({"host", "host:1"}), json::array({"10.1.2.3:8080", "[::1]"}),
                              json::array({"m3", "m3"})}) {
        const Response set = put(json{{"slots", slots}});
        ASSERT_EQ(set.status, 200) << slots.dump() << " " << set.body;
        EXPECT_EQ(json::parse(set.body)["slots"], slots);
        EXPECT_EQ(topics(), (std::vector<std::string>{"display", "mailbox"}));
        // The first ten characters of the raw text, so `budget` must be the first key sent.
        EXPECT_EQ(set.body.substr(0, 10), R"({"budget":)");
    }
    // An empty choice does not mean no mailbox: it goes back to the two defaults.
    const Response cleared = put(json{{"slots", json::array()}});
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(json::parse(cleared.body)["slots"], defaults);
}

TEST_F(OwnerMail, SeenClearsOnlyTheWarnings) {
    {
        // Writing to the vault directly is done under its lock. The inner braces release it before
        // the request is served.
        std::lock_guard lock(d->vault_lock());
        ASSERT_TRUE(d->vault().put(
            "mail/stats",
            as_bytes(R"({"m1":{"at":5,"cap":9,"full_since":4,"held":2,"keep_secs":60,"missed_full":3,)"
                     R"("missed_sender":1,"per_sender":3},"odd":7})")));
    }
    (void)told();
    EXPECT_EQ(said(post("mailbox/seen")), "204 ");
    EXPECT_EQ(topics(), (std::vector<std::string>{"mailbox", "mailbox"}));
    // `full_since`, `missed_full` and `missed_sender` are dropped, while the counts and limits
    // stay. The entry `odd`, which is no object, comes through untouched.
    EXPECT_EQ(to_compact(listed("mailbox")["mirrors"]),
              R"({"m1":{"at":5,"cap":9,"held":2,"keep_secs":60,"per_sender":3},"odd":7})");
}

// ---- grants ----

TEST_F(OwnerMail, AnAgentChangesNothingAndAHomeOnlyReads) {
    const std::string to = did_of(them);
    // Both a kept and a sent row exist, so the routes below name real rows and a change wrongly
    // let through would show in the checks at the end.
    keep("m", to, k_t0, "AAAA");
    const std::string sent = send(to, "kept");
    (void)told();
    // The bodies are well formed, so a 403 can come only from who is asking.
    const struct {
        std::string method;
        std::string route;
        std::string body;
    } changes[] = {
        {"POST", "mail", json{{"to", to}, {"body", "hi"}}.dump()},
        {"DELETE", "mail/sent/" + sent, ""},
        {"POST", "mail/sent/" + sent + "/again", ""},
        {"POST", "mail/m/read", "{}"},
        {"POST", "mail/m/star", "{}"},
        {"DELETE", "mail/m", ""},
        {"PUT", "mailbox", R"({"slots":["m1"]})"},
        {"POST", "mailbox/seen", ""},
    };
    // Two callers times eight changes make sixteen requests, each of which must be refused.
    for (const auto& who : {testing::agent_named("helper"), as(daemon::Grant::home)})
        for (const auto& c : changes) {
            const Response got = ask(c.method, "/owner/api/" + c.route,
                                     c.body.empty() ? std::nullopt : std::optional<std::string>(c.body), who);
            // The caller is judged before the content: a mail to this recipient and a valid slot
            // list are turned away all the same.
            EXPECT_EQ(got.status, 403) << c.method << " " << c.route << " " << got.body;
        }
    EXPECT_TRUE(told().empty());
    EXPECT_EQ(rows(daemon::mail::k_outbox_prefix).size(), 1u);
    // at(0) throws if the row is gone, so a delete that got through fails the test here.
    const json kept = rows(daemon::mail::k_kept_prefix).at(0);
    EXPECT_FALSE(kept.contains("read"));
    EXPECT_FALSE(kept.contains("starred"));
    // The same caller that was refused every change may still read both lists.
    EXPECT_EQ(ask("GET", "/owner/api/mail", std::nullopt, as(daemon::Grant::home)).status, 200);
    EXPECT_EQ(ask("GET", "/owner/api/mail/sent", std::nullopt, as(daemon::Grant::home)).status, 200);
}

}  // namespace
}  // namespace tarnwick::web::owner_mail_test
