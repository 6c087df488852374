// The person's people through the owner API: naming people in the book,
// cards, following and reading the followed, the followers' pages, knocks
// sent and received, blocking with its sweep, and setting people aside;
// each route's answers and refusals, the topics told, and the rows read
// back after a refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "model/cards.hpp"
#include "model/keeper.hpp"
#include "substrate/capability.hpp"
#include "substrate/card.hpp"
#include "substrate/person_record.hpp"
#include "util/encoding.hpp"
#include "web/path_rules.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_people_test {
namespace {

// Whole seconds. The expected bodies below spell this value out as 1700000000, and sixty seconds
// later as 1700000060, so the literals have to change along with it.
constexpr std::uint64_t k_t0 = 1'700'000'000;

// Joins the identities in list order, so one comparison checks both who is listed and in what
// order. An item without a `did` shows as `?`, and an empty list gives empty text.
std::string dids_in(const json& list) {
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : " ") + item.value("did", std::string("?"));
    return out;
}

class OwnerPeople : public RosterSite {
protected:
    void SetUp() override {
        RosterSite::SetUp();
        // The clock is set before the home is opened, so nothing done from there on carries the
        // real time. The topics told up to the end of the setup are then dropped, and a test sees
        // just its own.
        at(k_t0);
        home = live_home();
        (void)told();
    }
    // The tests count in seconds and the clock in milliseconds: 1700000000 is set as
    // 1700000000000.
    void at(std::uint64_t secs) { clock.set_wall(secs * 1000); }

    Response get(const std::string& route) { return ask("GET", "/owner/api/" + route); }
    Response put(const std::string& route) { return ask("PUT", "/owner/api/" + route); }
    Response del(const std::string& route) { return ask("DELETE", "/owner/api/" + route); }
    Response post(const std::string& route, const std::string& body) {
        return ask("POST", "/owner/api/" + route, body);
    }
    // For answers expected to be JSON. A refusal is plain text that the parser would throw on, so
    // any other status is recorded as a failure and null is returned.
    json listed(const std::string& route) {
        const Response got = get(route);
        EXPECT_EQ(got.status, 200) << route << " " << got.body;
        return got.status == 200 ? json::parse(got.body) : json();
    }
    // Reads the stored rows past the routes, so a test can see what a list leaves out, such as the
    // knock of someone blocked.
    std::vector<json> rows(std::string_view prefix) { return daemon::me_entries(*d, prefix); }
    // Writes a row without going through a route, so no handler checks it and it can hold shapes
    // or times a request could not give. The assertion ends this helper alone; the test carries on
    // after a failure.
    void put_row(std::string_view prefix, const std::string& id, const json& value) {
        ASSERT_TRUE(daemon::me_put(*d, prefix, id, value));
    }
    // The topics told since the last look, sorted: the handler's own and
    // the announce layer's come from two places.
    std::vector<std::string> topics() {
        // Repeats are kept. A topic told by both places shows up twice, which is how the tests
        // tell a change made by the handler from a request that changed nothing.
        auto out = told();
        std::ranges::sort(out);
        return out;
    }

    // A person's record on the relay, with a name and a home link or none.
    void put_person(const hail::SigningKey& key, const std::string& name, std::optional<std::string> home_link) {
        hail::PersonRecord record;
        // Grows with each call, so a second record for the same key is newer than the one it
        // replaces.
        record.seq = ++person_seq;
        record.published_at = clock.now_ms() / 1000;
        record.name = name;
        record.profile = std::move(home_link);
        auto packet = hail::PersonRecord::sign(record, key);
        ASSERT_TRUE(packet);
        // Stored under the bare address, which is the identity from `did_of` without its
        // `did:dht:` prefix.
        relay.put_stored("/" + key.address(), std::string(as_text(packet->body)));
    }
    static std::string did_of(const hail::SigningKey& key) { return "did:dht:" + key.address(); }
    // A home link to a space that no relay has a record of.
    static std::string nowhere_link() {
        // Both keys are new on each call. Such a link lets a knock pass the checks made here and
        // then stop at the step of reaching their home.
        return "#" + hail::SigningKey::generate().address() + ":" + hail::CapabilityKey::generate().to_fragment();
    }

    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};  // the relay speaks plain http
    std::string home;
};

// ---- the book ----

TEST_F(OwnerPeople, ARefusedNamingWritesNothing) {
    const std::string bo = fresh_did();
    ASSERT_TRUE(daemon::set_book(*d, bo, "Bo"));
    const std::string stranger = fresh_did();
    // A device's form of an identity: the person's DID, a `#` and a key address. The book wants
    // the person's alone.
    const std::string device = stranger + "#" + hail::SigningKey::generate().address();
    // One character short: a did:dht address is a 32-byte key written in 52 characters.
    const std::string short_address = "did:dht:" + std::string(51, 'y');
    // One byte over the limit; the next test has a name of exactly 80 bytes accepted.
    const std::string over(81, 'n');
    // `said` gives the status, a space and the body as one text. The third name is 40 + 2 + 39 =
    // 81 bytes but 80 characters, so the limit counts bytes. The device row is sent with a space
    // and a newline around it and is quoted back without them, so the book trims the identity
    // before judging it.
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {json{{"did", stranger}, {"name", over}}.dump(), "400 that name is a paragraph"},
        {json{{"did", bo}, {"name", over}}.dump(), "400 that name is a paragraph"},
        // 80 bytes of two-byte letters and one more byte.
        {json{{"did", stranger}, {"name", std::string(40 * 1, 'a') + "\xC3\xA9" + std::string(39, 'e')}}.dump(),
         "400 that name is a paragraph"},
        {json{{"did", d->user_did()}, {"name", "Me"}}.dump(), "400 that is your own ID"},
        {json{{"did", short_address}, {"name", "X"}}.dump(), "400 not a did:dht DID: " + short_address},
        {json{{"did", " " + device + "\n"}, {"name", "X"}}.dump(), "400 not a did:dht DID: " + device},
        {R"({"name":"x"})", "422 the body lacks the field `did`"},
        {R"({"did":1})", "422 the field `did` must be text"},
        {json{{"did", stranger}, {"name", nullptr}}.dump(), "422 the field `name` must be text"},
        {"[]", "422 the body must be a JSON object"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(post("book", c.body)), c.answer) << c.body;
    // Written by hand because a `json` object cannot hold one key twice. A repeated key answers
    // 400 like broken JSON, where a missing or mistyped field answers 422.
    EXPECT_EQ(post("book", R"({"did":")" + stranger + R"(","name":"A","name":"B"})").status, 400);
    EXPECT_EQ(post("book", "{").status, 400);
    // Three megabytes of spaces would not parse either; the 413 shows that the size is judged
    // before the content.
    EXPECT_EQ(post("book", std::string(3 * 1024 * 1024, ' ')).status, 413);

    // Bo keeps the old name although one of the refused bodies was aimed at this very contact.
    EXPECT_EQ(said(get("book")), R"(200 [{"did":")" + bo + R"(","name":"Bo"}])");
    EXPECT_TRUE(rows(daemon::k_follow_prefix).empty());
    EXPECT_TRUE(told().empty()) << "nothing is told on a refusal";
}

TEST_F(OwnerPeople, NamingRenamesAContactAndFollowsAnyoneElse) {
    const std::string bo = fresh_did();
    const std::string cy = fresh_did();
    ASSERT_TRUE(daemon::set_book(*d, bo, "Bo"));
    ASSERT_TRUE(daemon::set_book(*d, cy, "Cy"));
    // 78 single bytes and one two-byte letter, exactly at the limit.
    const std::string name80 = std::string(78, 'b') + "\xC3\xA9";  // 80 bytes
    // A renamed contact's row is written anew: it comes last.
    const std::string book_of_bo80 = R"([{"did":")" + cy + R"(","name":"Cy"},{"did":")" + bo + R"(","name":")" +
                                     name80 + R"("}])";

    // The spaces and the tab around both fields are dropped before the lookup and the length
    // check, or the 80-byte name would be refused here.
    EXPECT_EQ(said(post("book", json{{"did", "  " + bo + " "}, {"name", "  " + name80 + "\t"}}.dump())),
              "200 " + book_of_bo80);
    EXPECT_EQ(topics(), std::vector<std::string>{"book"}) << "the announce layer's only";

    // Without a name, the own identity, and a stranger without one: the
    // book as it was, nothing written.
    for (const std::string& body : {json{{"did", d->user_did()}}.dump(), json{{"did", d->user_did()}, {"name", " "}}.dump(),
                                    json{{"did", fresh_did()}}.dump()})
        EXPECT_EQ(said(post("book", body)), "200 " + book_of_bo80) << body;
    // Covers the stranger sent without a name above: with nothing to call them, no follow is
    // written.
    EXPECT_TRUE(rows(daemon::k_follow_prefix).empty());

    // Someone outside the book is followed under the name; the book is
    // answered unchanged, and naming again keeps the first `since`.
    const std::string ed = fresh_did();
    (void)told();
    EXPECT_EQ(said(post("book", json{{"did", ed}, {"name", " Ed "}}.dump())), "200 " + book_of_bo80);
    EXPECT_EQ(topics(), (std::vector<std::string>{"book", "following"}));
    // Time moves on so that a rewritten `since` would show. The row read back has the second name
    // but still the first time.
    at(k_t0 + 30);
    EXPECT_EQ(said(post("book", json{{"did", ed}, {"name", name80}}.dump())), "200 " + book_of_bo80);
    const auto follows = rows(daemon::k_follow_prefix);
    ASSERT_EQ(follows.size(), 1u);
    EXPECT_EQ(to_compact(follows[0]), R"({"did":")" + ed + R"(","name":")" + name80 + R"(","since":1700000000})");

    // An empty name removes a contact.
    EXPECT_EQ(said(post("book", json{{"did", bo}, {"name", "   "}}.dump())),
              R"(200 [{"did":")" + cy + R"(","name":"Cy"}])");
    EXPECT_EQ(said(get("book")), R"(200 [{"did":")" + cy + R"(","name":"Cy"}])");
}

TEST_F(OwnerPeople, ACardIsTheOneHeldWithItsPictureWhenItMatches) {
    // Even the own card is missing until a display name is set, which the next step does.
    EXPECT_EQ(said(get("people/" + d->user_did() + "/card")), "404 no card here") << "no display yet";
    ASSERT_TRUE(daemon::edit_keeper(*d, [](keeper::Keeper& k) { k.display.name = "Me Myself"; }));
    const json own = listed("people/" + d->user_did() + "/card");
    EXPECT_EQ(own["card"]["did"], d->user_did());
    EXPECT_EQ(own["card"]["name"], "Me Myself");
    EXPECT_TRUE(own["photo"].is_null());

    const hail::SigningKey ann = hail::SigningKey::generate();
    const hail::SigningKey cat = hail::SigningKey::generate();
    const std::string photo = "\xFF\xD8\xFF" + std::string(200, 'j');
    // Signs the hash of the picture into the card. Both cards therefore name the same picture, and
    // what differs below is whether its bytes were handed over with the card.
    const auto card_of = [&](const hail::SigningKey& key, const std::string& name) {
        return *hail::Card{did_of(key), name, hail::Face{}, hail::person::photo_hash(as_bytes(photo)), k_t0}.sign(key);
    };
    ASSERT_TRUE(d->cards().put(card_of(ann, "Ann"), as_bytes(photo), home, cards::Photo::required, k_t0));
    // Cat's card names a picture that is not held here.
    ASSERT_TRUE(d->cards().put(card_of(cat, "Cat"), std::nullopt, home, cards::Photo::optional, k_t0));

    const Response with = get("people/" + did_of(ann) + "/card");
    ASSERT_EQ(with.status, 200) << with.body;
    // The card in its own form, whose members keep the order it is signed in.
    ordered_json want = ordered_json::object();
    want["card"] = card_of(ann, "Ann").to_json();
    want["photo"] = base64url_encode(as_bytes(photo));
    // Compared as text and not as parsed JSON, since parsing would lose the order of the members.
    EXPECT_EQ(with.body, to_compact(want));
    EXPECT_TRUE(with.body.starts_with(R"({"card":{"did":)")) << with.body;
    const json without = listed("people/" + did_of(cat) + "/card");
    EXPECT_EQ(without["card"]["name"], "Cat");
    EXPECT_TRUE(without["photo"].is_null());

    // This route does not judge the form of the word: a device, an unknown identity, plain text
    // and a DID behind a space all answer the same 404. `%23` is an escaped `#`, which keeps the
    // device part inside the path.
    for (const std::string& word : {did_of(ann) + "%23" + hail::SigningKey::generate().address(), fresh_did(),
                                    std::string("not-a-did"), "%20" + did_of(ann)}) {
        const Response none = get("people/" + word + "/card");
        EXPECT_EQ(said(none), "404 no card here") << word;
        EXPECT_EQ(web::header(none.headers, "content-type"), std::string(k_plain)) << word;
    }
}

// ---- following ----

TEST_F(OwnerPeople, FollowingTwiceKeepsOneRowAndTellsOnce) {
    const std::string x = fresh_did();
    // The nulls are what has not been learned yet: no record of them has been read, and no word
    // has come on whether they follow back.
    const std::string one = R"([{"changed":null,"did":")" + x +
                            R"(","follows_you":null,"name":null,"read":null,"since":1700000000}])";
    EXPECT_EQ(said(put("following/" + x)), "200 " + one);
    EXPECT_EQ(topics(), (std::vector<std::string>{"following", "following"}));
    // Five seconds later the same follow answers the same `since`, and one topic is told where the
    // first follow told two.
    at(k_t0 + 5);
    EXPECT_EQ(said(put("following/" + x)), "200 " + one);
    EXPECT_EQ(topics(), std::vector<std::string>{"following"}) << "the announce layer's only";
    EXPECT_EQ(rows(daemon::k_follow_prefix).size(), 1u);
    EXPECT_EQ(said(get("following")), "200 " + one);

    // Not followed: nothing written, the list unchanged.
    EXPECT_EQ(said(del("following/" + fresh_did())), "200 " + one);
    EXPECT_EQ(topics(), std::vector<std::string>{"following"});

    // A person named through the book goes with the name.
    const std::string zed = fresh_did();
    // Later than the first follow, so that the order of the list is settled: the newest follow
    // comes first.
    at(k_t0 + 9);
    ASSERT_EQ(post("book", json{{"did", zed}, {"name", "Zed"}}.dump()).status, 200);
    const json two = listed("following");
    EXPECT_EQ(dids_in(two), zed + " " + x);
    EXPECT_EQ(two[0]["name"], "Zed");
    (void)told();
    EXPECT_EQ(said(del("following/" + zed)), "200 " + one);
    EXPECT_EQ(topics(), (std::vector<std::string>{"following", "following"}));
    EXPECT_EQ(rows(daemon::k_follow_prefix).size(), 1u);

    // An empty answer marks the row whose text ends in a random address; that one is checked by
    // its beginning. Words in a path are not trimmed, unlike the identity in a book body, so the
    // last message has two spaces: its own and the one sent.
    const struct {
        std::string word;
        std::string answer;
    } refusals[] = {
        {d->user_did(), "400 that is your own ID"},
        {x + "%23" + hail::SigningKey::generate().address(), ""},
        {"did:web:example.org", "400 not a did:dht DID: did:web:example.org"},
        {"%20" + x, "400 not a did:dht DID:  " + x},
    };
    for (const auto& r : refusals)
        for (const char* method : {"PUT", "DELETE"}) {
            const Response got = ask(method, "/owner/api/following/" + r.word);
            if (r.answer.empty())
                EXPECT_TRUE(got.status == 400 && got.body.starts_with("not a did:dht DID: " + x + "#")) << said(got);
            else
                EXPECT_EQ(said(got), r.answer) << method << " " << r.word;
        }
    EXPECT_EQ(said(get("following")), "200 " + one);
    EXPECT_TRUE(told().empty());
}

TEST_F(OwnerPeople, AReadAsksOnlyOfSomeoneFollowedAndNotesAChangedCard) {
    const hail::SigningKey ann = hail::SigningKey::generate();
    const std::string did = did_of(ann);
    const Response unfollowed = post("following/" + did + "/read", "");
    EXPECT_EQ(said(unfollowed), "404 you do not follow them");
    EXPECT_EQ(web::header(unfollowed.headers, "content-type"), std::string(k_plain));

    put_person(ann, "Ann", std::nullopt);
    // Put straight into the store without a name, so the name in the answer below can have come
    // from the record alone.
    put_row(daemon::k_follow_prefix, did, json{{"did", did}, {"since", k_t0 - 100}});
    // The first read has nothing to compare with, so `changed` stays null while `read` takes the
    // present time.
    EXPECT_EQ(said(post("following/" + did + "/read", "")),
              R"(200 {"changed":null,"did":")" + did + R"(","follows_you":null,"name":"Ann","read":1700000000})");
    at(k_t0 + 60);
    // A higher sequence and another name, published sixty seconds on. This second read sees a
    // difference and sets `changed` to its own time, 1700000060.
    put_person(ann, "Ann Other", std::nullopt);
    EXPECT_EQ(said(post("following/" + did + "/read", "")),
              R"(200 {"changed":1700000060,"did":")" + did +
                  R"(","follows_you":null,"name":"Ann Other","read":1700000060})");
    // The list shows the same two times, so the read stored them and did not merely answer with
    // them.
    const json list = listed("following");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["changed"], k_t0 + 60);
    EXPECT_EQ(list[0]["read"], k_t0 + 60);

    // Followed, but on no relay: the lookup's words.
    const std::string nobody = fresh_did();
    // The follow row gets past the 404 for people not followed. The read then fails at the lookup,
    // which answers 400 with its own sentence.
    put_row(daemon::k_follow_prefix, nobody, json{{"did", nobody}, {"since", k_t0}});
    const Response lost = post("following/" + nobody + "/read", "");
    EXPECT_EQ(lost.status, 400);
    EXPECT_EQ(lost.body, "no record for " + nobody + " on any relay");
}

// ---- followers ----

TEST_F(OwnerPeople, FollowersArePagedAndCountedFromADayAgo) {
    const std::string a = fresh_did(), b = fresh_did(), gone = fresh_did(), back = fresh_did(), bad = fresh_did();
    const auto follower = [&](const std::string& did, std::uint64_t first, std::uint64_t last) {
        put_row(daemon::k_follower_prefix, did, json{{"did", did}, {"first", first}, {"last", last}});
    };
    follower(a, k_t0 - 86'400, k_t0);             // first heard exactly a day ago: today
    follower(b, k_t0 - 86'401, k_t0 - 10);        // a second more: not today
    follower(gone, k_t0 - 3'000'000, k_t0 - 2'592'000);  // silent thirty days: neither listed nor counted
    follower(back, k_t0 - 5, k_t0);
    follower(bad, k_t0 - 1, k_t0);
    // Following them back turns `following` true in their entry; the other two listed stay false.
    put_row(daemon::k_follow_prefix, back, json{{"did", back}, {"since", k_t0}});
    // Someone blocked is left out of the list and of both counts, though they were heard from a
    // second ago.
    put_row(daemon::k_block_prefix, bad, json{{"at", k_t0}, {"did", bad}});

    const auto one = [](const std::string& did, std::uint64_t first, bool following, std::uint64_t last) {
        return R"({"did":")" + did + R"(","first":)" + std::to_string(first) + R"(,"following":)" +
               (following ? "true" : "false") + R"(,"last":)" + std::to_string(last) + "}";
    };
    const std::string p_back = one(back, k_t0 - 5, true, k_t0);
    const std::string p_a = one(a, k_t0 - 86'400, false, k_t0);
    const std::string p_b = one(b, k_t0 - 86'401, false, k_t0 - 10);
    // Both counts are the same on each page, whatever the window: `total` is back, a and b, and
    // `today` is back and a.
    const auto page = [](const std::string& people) {
        return R"(200 {"people":[)" + people + R"(],"today":2,"total":3})";
    };
    // The order is by `first`, newest first: back, a, b. So `offset=1&limit=1` gives a alone. The
    // large number is the highest a 64-bit count can hold, and it gives an empty page even though
    // offset plus limit would overflow; one higher is refused as no whole number.
    const struct {
        std::string query;
        std::string answer;
    } cases[] = {
        {"", page(p_back + "," + p_a + "," + p_b)},
        {"?limit=0", page("")},
        {"?offset=1&limit=1", page(p_a)},
        {"?offset=2&other=x", page(p_b)},
        {"?offset=3", page("")},
        {"?offset=18446744073709551615&limit=18446744073709551615", page("")},
        {"?limit=500", page(p_back + "," + p_a + "," + p_b)},
        {"?offset=1&offset=2", "400 the query gives `offset` more than once"},
        {"?limit=1&limit=1", "400 the query gives `limit` more than once"},
        {"?limit=-1", "400 the query's `limit` must be a whole number"},
        {"?offset=x", "400 the query's `offset` must be a whole number"},
        {"?limit=", "400 the query's `limit` must be a whole number"},
        {"?offset=18446744073709551616", "400 the query's `offset` must be a whole number"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(get("followers" + c.query)), c.answer) << c.query;
}

TEST_F(OwnerPeople, AFollowersPageHoldsFiftyAtFirstAndTwoHundredAtMost) {
    // Five rows more than the largest page, so that the cap and the remainder after it can both be
    // seen.
    for (std::uint64_t i = 0; i < 205; ++i) {
        const std::string did = fresh_did();
        // Each `first` is a second later than the one before, which fixes the order: the last row
        // written, with i = 204, leads the list.
        put_row(daemon::k_follower_prefix, did, json{{"did", did}, {"first", k_t0 - 1000 + i}, {"last", k_t0}});
    }
    const json first = listed("followers");
    EXPECT_EQ(first["people"].size(), 50u);
    EXPECT_EQ(first["people"][0]["first"], k_t0 - 1000 + 204);
    EXPECT_EQ(first["total"], 205);
    EXPECT_EQ(first["today"], 205);
    // A limit above the cap is cut down to 200 and not refused.
    EXPECT_EQ(listed("followers?limit=201")["people"].size(), 200u);
    EXPECT_EQ(listed("followers?offset=200&limit=201")["people"].size(), 5u);
}

// ---- knocks ----

TEST_F(OwnerPeople, KnocksAreNewestFirstStablyWithoutTheBlocked) {
    const std::string a = fresh_did(), b = fresh_did(), c = fresh_did(), e = fresh_did(), blocked = fresh_did();
    // Shares its `at` of 5 with the row for b. The two must come out in the order they were
    // written, a before b.
    put_row(daemon::k_knock_prefix, a, json{{"at", 5}, {"count", 1}, {"from", a}, {"text", "a"}});
    put_row(daemon::k_knock_prefix, blocked, json{{"at", 9}, {"count", 1}, {"from", blocked}, {"text", "x"}});
    // Without an `at`, and further down with one held as text, a knock is still listed, but after
    // those with a number, even the one with `at` 1.
    put_row(daemon::k_knock_prefix, c, json{{"from", c}, {"text", "no at"}});
    put_row(daemon::k_knock_prefix, b, json{{"at", 5}, {"count", 2}, {"from", b}, {"more", true}, {"text", "b"}});
    put_row(daemon::k_knock_prefix, e, json{{"at", "7"}, {"from", e}, {"text", "at as text"}});
    // A knock without a sender is listed too; there is nobody to match against the blocked.
    put_row(daemon::k_knock_prefix, "nobody", json{{"at", 1}, {"text", "no from"}});
    put_row(daemon::k_block_prefix, blocked, json{{"at", k_t0}, {"did", blocked}});

    const json list = listed("knocks");
    // Six rows were written and five are listed; the blocked sender is dropped although theirs has
    // the latest time.
    ASSERT_EQ(list.size(), 5u) << list.dump();
    EXPECT_EQ(list[0]["text"], "a");
    EXPECT_EQ(list[1], (json{{"at", 5}, {"count", 2}, {"from", b}, {"more", true}, {"text", "b"}}));
    EXPECT_EQ(list[2]["text"], "no from");
    EXPECT_EQ(list[3]["text"], "no at");
    EXPECT_EQ(list[4]["text"], "at as text");
    EXPECT_EQ(rows(daemon::k_knock_prefix).size(), 6u) << "the blocked sender's row still stands";

    (void)told();
    EXPECT_EQ(said(del("knocks/" + a)), "204 ");
    // A removal tells the topic twice, once from the handler and once from the announce layer.
    EXPECT_EQ(topics(), (std::vector<std::string>{"knocks", "knocks"}));
    EXPECT_EQ(said(del("knocks/" + a)), "204 ") << "no row: still 204";
    EXPECT_EQ(listed("knocks").size(), 4u);
}

TEST_F(OwnerPeople, AKnockIsCheckedHereAndSentToTheirHome) {
    const hail::SigningKey far_key = hail::SigningKey::generate();
    const hail::SigningKey bare_key = hail::SigningKey::generate();
    // The two differ in the home link. One has a home that cannot be reached, the other has none,
    // and each meets its own refusal below.
    put_person(far_key, "Far", nowhere_link());
    put_person(bare_key, "Bare", std::nullopt);
    const std::string far = did_of(far_key);
    const std::string nobody = fresh_did();
    const std::string unreachable = "504 could not reach their Tarnwick (no relay holds its record)";
    std::string four_byte;
    // 140 characters of four bytes each, 560 bytes in all. They are accepted below and one more is
    // not, so the limit counts characters and not bytes.
    for (int i = 0; i < 140; ++i) four_byte += "\xF0\x9F\x98\x80";
    const std::string too_long = "400 a knock is one line of up to 140 characters";
    // The second row is 143 characters as sent and passes, so the text is trimmed before it is
    // counted. Blank text, no text, and line breaks or control characters inside are not refused
    // here. An absent `text` is fine but a null one is a 422, and a space before `to` is not
    // trimmed away.
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        // What passes here goes on to their home, which no relay knows.
        {json{{"to", far}, {"text", std::string(140, 'x')}}.dump(), unreachable},
        {json{{"to", far}, {"text", "  " + std::string(140, 'x') + "\n"}}.dump(), unreachable},
        {json{{"to", far}, {"text", four_byte}}.dump(), unreachable},
        {json{{"to", far}, {"text", " \t\n "}}.dump(), unreachable},
        {json{{"to", far}}.dump(), unreachable},
        {json{{"to", far}, {"text", "a\tline\nand\x01more"}}.dump(), unreachable},
        {json{{"to", far}, {"text", std::string(141, 'x')}}.dump(), too_long},
        {json{{"to", far}, {"text", four_byte + "\xF0\x9F\x98\x80"}}.dump(), too_long},
        {json{{"to", d->user_did()}, {"text", "me"}}.dump(), "400 that is your own ID"},
        {json{{"to", did_of(bare_key)}, {"text", "hi"}}.dump(), "400 they have no public profile to knock at"},
        {json{{"to", nobody}, {"text", "hi"}}.dump(), "400 no record for " + nobody + " on any relay"},
        {json{{"to", " " + far}, {"text", "hi"}}.dump(), "400 not a did:dht DID:  " + far},
        {R"({"text":"hi"})", "422 the body lacks the field `to`"},
        {json{{"to", far}, {"text", 5}}.dump(), "422 the field `text` must be text"},
        {json{{"to", far}, {"text", nullptr}}.dump(), "422 the field `text` must be text"},
    };
    for (const auto& c : cases) EXPECT_EQ(said(post("knock", c.body)), c.answer) << c.body;
    EXPECT_EQ(post("knock", R"({"to":")" + far + R"(","to":"x"})").status, 400);

    // Knocking at someone blocked is not refused here.
    ASSERT_EQ(put("blocked/" + far).status, 204);
    EXPECT_EQ(said(post("knock", json{{"to", far}, {"text", "hi"}}.dump())), unreachable);
    (void)told();
    // The topics were emptied just before, so this failed knock is the one thing that could have
    // told any.
    EXPECT_EQ(post("knock", json{{"to", far}}.dump()).status, 504);
    EXPECT_TRUE(told().empty()) << "no topic for a knock not left";
    EXPECT_TRUE(rows(daemon::k_knock_prefix).empty()) << "a knock writes nothing on this device";
}

// ---- blocked and set-aside people ----

TEST_F(OwnerPeople, BlockingTakesThemOutOfTheBookAndSweepsWhatTheyLeft) {
    const std::string bo = fresh_did();
    const std::string other = fresh_did();
    ASSERT_TRUE(daemon::set_book(*d, bo, "Bo"));
    ASSERT_TRUE(daemon::take_knock(*d, bo, "one").ok());
    // The one to be left standing: a sweep that took more than the blocked person's rows would
    // remove this knock as well.
    ASSERT_TRUE(daemon::take_knock(*d, other, "stays").ok());
    // Together with the book entry, the knock, the mail and the follow, this gives Bo something in
    // each place the block is expected to clear.
    put_row("me/asked/", "space-a", json{{"address", "space-a"}, {"from", bo}});
    put_row("me/mail/", "m1", json{{"from", bo}, {"id", "m1"}});
    (void)daemon::followed_by(*d, bo);
    (void)told();

    EXPECT_EQ(said(put("blocked/" + bo)), "204 ");
    // The block itself is told twice, by handler and announce layer; each place that lost
    // something is told once.
    EXPECT_EQ(topics(), (std::vector<std::string>{"blocked", "blocked", "book", "followers", "invitations",
                                                  "knocks", "mail"}));
    EXPECT_EQ(said(get("book")), "200 []");
    EXPECT_EQ(dids_in(listed("blocked")), bo);
    const auto knocks = rows(daemon::k_knock_prefix);
    ASSERT_EQ(knocks.size(), 1u);
    EXPECT_EQ(knocks[0]["from"], other);
    EXPECT_TRUE(rows("me/asked/").empty());
    EXPECT_TRUE(rows("me/mail/").empty());
    EXPECT_TRUE(rows(daemon::k_follower_prefix).empty());

    // A stranger: the book is left alone, and only what went is told. Bo's
    // knock that came back meanwhile goes with this block.
    at(k_t0 + 5);
    // Put into the store directly, after Bo was blocked. It shows that a block sweeps out what any
    // blocked person left and not just the one being blocked now.
    put_row(daemon::k_knock_prefix, bo, json{{"at", k_t0 + 4}, {"count", 1}, {"from", bo}, {"text", "again"}});
    const std::string cy = fresh_did();
    (void)told();
    EXPECT_EQ(said(put("blocked/" + cy)), "204 ");
    // No `book` here, since Cy was not in it, and `knocks` because Bo's row went.
    EXPECT_EQ(topics(), (std::vector<std::string>{"blocked", "blocked", "knocks"}));
    EXPECT_EQ(rows(daemon::k_knock_prefix).size(), 1u);

    // Twice: the row's `at` moves and the list shows it first; then two
    // blocks in one second keep the order they were written in.
    at(k_t0 + 9);
    EXPECT_EQ(said(put("blocked/" + bo)), "204 ");
    // Nothing was left to sweep this time, so no other topic is told.
    EXPECT_EQ(topics(), (std::vector<std::string>{"blocked", "blocked"}));
    const json twice = listed("blocked");
    EXPECT_EQ(dids_in(twice), bo + " " + cy);
    EXPECT_EQ(twice[0], (json{{"at", k_t0 + 9}, {"did", bo}}));
    const std::string dee = fresh_did();
    // Written in the same second as Bo's second block. Bo stays ahead by order of writing, and Cy,
    // blocked four seconds earlier, comes last.
    ASSERT_EQ(put("blocked/" + dee).status, 204);
    EXPECT_EQ(dids_in(listed("blocked")), bo + " " + dee + " " + cy);

    // Unblocking restores nothing and forgets their last knock.
    {
        // Plants a last knock for Bo that the unblocking has to forget. The braces release the
        // mutex before the request is sent, whose handler changes this same map.
        std::lock_guard lock(d->people().knocks_mutex);
        d->people().blocked_knocks[bo] = k_t0;
    }
    (void)told();
    EXPECT_EQ(said(del("blocked/" + bo)), "204 ");
    EXPECT_EQ(topics(), (std::vector<std::string>{"blocked", "blocked"}));
    EXPECT_FALSE(d->people().blocked_knocks.contains(bo));
    EXPECT_EQ(dids_in(listed("blocked")), dee + " " + cy);
    EXPECT_EQ(said(get("book")), "200 []");
    EXPECT_EQ(rows(daemon::k_knock_prefix).size(), 1u);
    // Unblocking does not ask whether there was a block, nor, in the next line, whether the word
    // is an identity at all.
    EXPECT_EQ(said(del("blocked/" + fresh_did())), "204 ");
    EXPECT_EQ(said(del("blocked/never%20blocked")), "204 ");
}

TEST_F(OwnerPeople, ARefusedBlockWritesNothing) {
    const std::string bo = fresh_did();
    ASSERT_TRUE(daemon::set_book(*d, bo, "Bo"));
    const std::string device = bo + "#" + hail::SigningKey::generate().address();
    const std::string short_address = "did:dht:" + std::string(51, 'y');
    // The first row is quoted back with its spaces, as path words are not trimmed. The second
    // takes the address out of `device` so that, once `%23` is read as `#`, the word is exactly
    // that text. A broken escape is refused before the word is looked at as an identity.
    const struct {
        std::string word;
        std::string answer;
    } cases[] = {
        {"%20" + bo + "%20", "400 not a did:dht DID:  " + bo + " "},
        {bo + "%23" + device.substr(device.find('#') + 1), "400 not a did:dht DID: " + device},
        {short_address, "400 not a did:dht DID: " + short_address},
        {d->user_did(), "400 that is your own ID"},
        {"%zz", "400 " + std::string(k_bad_escape)},
    };
    for (const auto& c : cases) EXPECT_EQ(said(put("blocked/" + c.word)), c.answer) << c.word;
    EXPECT_TRUE(rows(daemon::k_block_prefix).empty());
    EXPECT_EQ(said(get("book")), R"(200 [{"did":")" + bo + R"(","name":"Bo"}])");
    EXPECT_TRUE(told().empty());
}

TEST_F(OwnerPeople, AnyWordIsSetAsideAndTheBlockedListIsLeftAlone) {
    const std::string bo = fresh_did();
    ASSERT_EQ(put("blocked/" + bo).status, 204);
    (void)told();
    // Setting aside takes any text, unlike blocking, which insists on a DID. The row read back
    // below holds the word with its escapes resolved.
    EXPECT_EQ(said(put("aside/not%20an%20identity")), "204 ");
    EXPECT_EQ(topics(), (std::vector<std::string>{"aside", "waiting"}));
    EXPECT_EQ(said(put("aside/" + bo)), "204 ");
    const auto aside = rows(daemon::k_aside_prefix);
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(aside[0], (json{{"at", k_t0}, {"did", "not an identity"}}));
    EXPECT_EQ(aside[1]["did"], bo);
    // Bo now stands in both lists; setting someone aside does not lift their block.
    EXPECT_EQ(dids_in(listed("blocked")), bo);

    // Blocking someone set aside leaves them there.
    const std::string cy = fresh_did();
    ASSERT_EQ(put("aside/" + cy).status, 204);
    ASSERT_EQ(put("blocked/" + cy).status, 204);
    EXPECT_EQ(rows(daemon::k_aside_prefix).size(), 3u);

    (void)told();
    EXPECT_EQ(said(del("aside/" + bo)), "204 ");
    EXPECT_EQ(said(del("aside/never")), "204 ");
    // Two removals, two topics each. The one for `never`, which had no row, is told just like the
    // other.
    EXPECT_EQ(topics(), (std::vector<std::string>{"aside", "aside", "waiting", "waiting"}));
    EXPECT_EQ(rows(daemon::k_aside_prefix).size(), 2u);
    EXPECT_EQ(dids_in(listed("blocked")), bo + " " + cy) << "blocked in the same second: in the order written";
}

// ---- what no route may take ----

TEST_F(OwnerPeople, HostilePathWordsAreReadAsTheyAreAndChangeNothingElse) {
    const std::string long_word(4096, 'w');
    // `%00` is given with its length because a plain literal would end at the zero byte and be
    // taken for an empty one, the mark for a refused escape. `%FF` is a well-formed escape but not
    // UTF-8 text, and is refused with the same words as `%zz`.
    const struct {
        std::string word;
        std::string decoded;  // none: refused as an escape
    } words[] = {
        {"%00", std::string(1, '\0')},
        {"did:dht:a%2Fb", "did:dht:a/b"},
        {long_word, long_word},
        {"%FF", ""},
        {"%zz", ""},
    };
    const std::string bad_escape = "400 " + std::string(k_bad_escape);
    for (const auto& w : words) {
        // Routes that need an identity quote the whole decoded word in a 400, even at 4096
        // characters. Routes that look something up answer 404, and removals answer 204 as there
        // is nothing to remove. A word that cannot be decoded gets the same 400 from all eight.
        const bool readable = !w.decoded.empty();
        const std::string refused = readable ? "400 not a did:dht DID: " + w.decoded : bad_escape;
        EXPECT_EQ(said(put("blocked/" + w.word)), refused);
        EXPECT_EQ(said(put("following/" + w.word)), refused);
        EXPECT_EQ(said(del("following/" + w.word)), refused);
        EXPECT_EQ(said(get("people/" + w.word + "/card")), readable ? "404 no card here" : bad_escape);
        EXPECT_EQ(said(post("following/" + w.word + "/read", "")),
                  readable ? "404 you do not follow them" : bad_escape);
        EXPECT_EQ(said(del("blocked/" + w.word)), readable ? "204 " : bad_escape);
        EXPECT_EQ(said(del("knocks/" + w.word)), readable ? "204 " : bad_escape);
        EXPECT_EQ(said(del("aside/" + w.word)), readable ? "204 " : bad_escape);
    }
    EXPECT_TRUE(rows(daemon::k_block_prefix).empty());
    EXPECT_TRUE(rows(daemon::k_follow_prefix).empty());
    EXPECT_TRUE(rows(daemon::k_aside_prefix).empty());
    // A real slash splits the path and no route matches, whereas the `%2F` above stayed inside its
    // word and reached the handler.
    EXPECT_EQ(get("following/a/b").status, 404) << "a slash is no part of a word";
}

TEST_F(OwnerPeople, TheAgentReadsTheListsButChangesOnlyTheBookAndTheFollows) {
    // Passed to `ask` in place of its default principal, so each request below is judged by what
    // the agent may do.
    const daemon::Principal agent = testing::agent_named("helper");
    const std::string x = fresh_did();
    for (const std::string route : {"book", "following", "followers", "knocks", "blocked"})
        EXPECT_EQ(ask("GET", "/owner/api/" + route, std::nullopt, agent).status, 200) << route;
    EXPECT_EQ(ask("PUT", "/owner/api/following/" + x, std::nullopt, agent).status, 200);
    // The agent already follows this person, so naming them is a change to that follow and not a
    // new entry in the book.
    EXPECT_EQ(ask("POST", "/owner/api/book", json{{"did", x}, {"name", "X"}}.dump(), agent).status, 200);
    const struct {
        std::string method;
        std::string route;
    } closed[] = {
        {"POST", "knock"}, {"DELETE", "knocks/" + x}, {"PUT", "blocked/" + x},
        {"DELETE", "blocked/" + x}, {"PUT", "aside/" + x}, {"DELETE", "aside/" + x},
    };
    for (const auto& c : closed) {
        // The same body goes to each route. It names a valid identity in `to`, so the knock is
        // refused for who is asking and not for a missing field.
        const Response got = ask(c.method, "/owner/api/" + c.route, json{{"to", x}}.dump(), agent);
        EXPECT_EQ(got.status, 403) << c.method << " " << c.route << " " << got.body;
    }
    // The refusals came before any write: no block and no one set aside.
    EXPECT_TRUE(rows(daemon::k_block_prefix).empty());
    EXPECT_TRUE(rows(daemon::k_aside_prefix).empty());
}

}  // namespace
}  // namespace tarnwick::web::owner_people_test
