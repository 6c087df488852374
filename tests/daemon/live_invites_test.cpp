// The live invite at a real home on a clock that stands still: its lapse
// and keep-alive, replacing, redeeming with its bounds, the wait and the
// owner's answers; the asking side's wait on a hand clock; and the owner's
// list of open invitations over real invitation rows.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <deque>
#include <mutex>
#include <thread>

#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "model/identity_mark.hpp"
#include "opening_fixture.hpp"
#include "substrate/card.hpp"

namespace tarnwick::daemon::live_invites_test {
namespace {

using namespace std::chrono_literals;

// Askers get this one message for a code that never existed, a lapsed or replaced badge, and a
// full list, so an asker can't tell these cases apart. Several tests below compare against the
// exact text.
constexpr std::string_view k_closed = "this live invite is closed";

// The key is drawn in a default member initializer, so each default-built Person is somebody new,
// including each element of a sized vector. Two calls of Person() never stand for the same asker.
struct Person {
    hail::SigningKey key = hail::SigningKey::generate();
    std::string did() const { return "did:dht:" + key.address(); }
    std::string card(const std::string& name) const {
        hail::Card card{did(), name, {}, "", 1'700'000'000};
        auto signed_card = card.sign(key);
        EXPECT_TRUE(signed_card);
        return signed_card->to_json_text();
    }
};

class LiveInviteTest : public testing::HomeTest {
protected:
    // Making the home may itself tell topics. Draining told() last means that a test's first
    // told() holds only what the test caused.
    void SetUp() override {
        HomeTest::SetUp();
        (void)live_home();
        (void)told();
    }
    // A badge minted now: its id and its code.
    std::pair<std::string, std::string> mint() {
        auto minted = mint_live(*d);
        EXPECT_TRUE(minted) << minted.error().message;
        const std::string link = (*minted)["link"];
        return {(*minted)["id"], *invite_code(link)};
    }
    // Folds three outcomes into one comparable string: a refusal becomes "error: " plus its
    // message, a code the home doesn't know becomes "none", and a live badge becomes its compact
    // JSON.
    std::string peek(const std::string& code) {
        auto peeked = live_peek(*d, code);
        if (!peeked) return "error: " + peeked.error().message;
        return *peeked ? to_compact(**peeked) : "none";
    }
    std::string state(const std::string& code, const std::string& did) {
        return live_wait(*d, code, did)["state"];
    }
    // An empty card stands for an asker who sent none; the owner's list then shows the mark of the
    // did instead of a name. Success returns only the state word, so tests that need the whole
    // answer call live_redeem themselves.
    std::string redeem(const std::string& code, const Person& who, const std::string& card = "") {
        auto answer = live_redeem(*d, code, who.did(), card);
        return answer ? std::string((*answer)["state"]) : "error: " + answer.error().message;
    }
    // The exact text a peek at a live badge must give. Redeeming answers with the same fields plus
    // "state", which RedeemWaitAndDecide builds from this string.
    std::string from() const {
        return to_compact(json{{"from", d->user_did()}, {"from_name", d->display().name}, {"live", true}});
    }
};

TEST_F(LiveInviteTest, MintingGivesTheHomesLinkAndListsTheBadge) {
    auto minted = mint_live(*d);
    ASSERT_TRUE(minted) << minted.error().message;
    const auto home = home_link(*d);
    ASSERT_TRUE(home);
    const std::string link = (*minted)["link"];
    const auto code = invite_code(link);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 24u);
    // The link must be what invitation_link builds from the home's own two link parts and the
    // code. The badge's id is the hash of that code, so listing it does not give away the code.
    EXPECT_EQ(link, invitation_link(home->first, home->second, *code));
    EXPECT_EQ(to_compact(*minted), to_compact(json{{"id", invite_hash(*code)}, {"link", link}, {"live", true}}));
    EXPECT_EQ(told(), std::vector<std::string>{"invites"});
    const auto listed = live_listed(*d);
    ASSERT_TRUE(listed);
    // "minted" is in whole seconds while the clock counts milliseconds, hence the division by
    // 1000. The comparison is on compact text, so it also pins the key order and the empty "asks"
    // array.
    EXPECT_EQ(to_compact(*listed),
              R"({"asks":[],"id":")" + invite_hash(*code) + R"(","live":true,"minted":)" +
                  std::to_string(clock.now_ms() / 1000) + "}");
    EXPECT_EQ(peek(*code), from());
}

TEST_F(LiveInviteTest, AProfileWithoutAHomeMintsNone) {
    auto other = make("elsewhere");
    ASSERT_TRUE(other);
    auto minted = mint_live(*other);
    ASSERT_FALSE(minted);
    EXPECT_EQ(minted.error().message, "a live invite is answered at your home, and this profile has none");
    EXPECT_FALSE(live_listed(*other));
}

TEST_F(LiveInviteTest, TheBadgeLapsesStrictlyAfterSixtySecondsUnlessShown) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> shown_at;
        std::chrono::milliseconds asked_at;
        bool live;
    };
    // The cases sit one millisecond either side of the bound. A keep-alive at 50,000 ms restarts
    // the sixty seconds, so the badge still lives at 110,000 ms and is gone at 110,001 ms.
    const Case cases[] = {
        {"at sixty seconds exactly", std::nullopt, 60'000ms, true},
        {"one millisecond past", std::nullopt, 60'001ms, false},
        {"shown at fifty, at 110", 50'000ms, 110'000ms, true},
        {"shown at fifty, past 110", 50'000ms, 110'001ms, false},
    };
    for (const auto& c : cases) {
        const auto [id, code] = mint();
        const auto start = clock.steady_now();
        if (c.shown_at) {
            clock.advance(*c.shown_at);
            EXPECT_TRUE(live_keep_shown(*d, id)) << c.name;
        }
        // Moves only the time still left: in the third case 50,000 ms have passed already, so this
        // adds 60,000 ms to reach 110,000 ms. The drain after it must come before the peek, or
        // topics from minting and showing would mix with the one the lapse causes.
        clock.advance(c.asked_at - (clock.steady_now() - start));
        (void)told();
        EXPECT_EQ(peek(code), c.live ? from() : "error: " + std::string(k_closed)) << c.name;
        EXPECT_EQ(live_listed(*d).has_value(), c.live) << c.name;
        // The lapse is noticed by the operation that took the slot.
        EXPECT_EQ(told(), c.live ? std::vector<std::string>{} : std::vector<std::string>{"invites"}) << c.name;
        EXPECT_FALSE(live_keep_shown(*d, "f00")) << c.name;
        // Closing reports whether there was a live badge to close, so it is false once the lapse
        // has emptied the slot. It also ends the badge before the next round mints its own.
        EXPECT_EQ(live_close(*d, id), c.live) << c.name;
        EXPECT_FALSE(live_keep_shown(*d, id)) << c.name;
    }
}

// A home holds one live badge and remembers one closed code. With three mints the first code goes
// from live to closed to forgotten, and each step gives a different answer to a peek.
TEST_F(LiveInviteTest, ANewBadgeClosesTheOldOneWhichThenFallsThrough) {
    const auto first = mint();
    const auto second = mint();
    EXPECT_EQ(peek(first.second), "error: " + std::string(k_closed));
    EXPECT_EQ(state(first.second, Person().did()), "closed");
    EXPECT_EQ(peek(second.second), from());
    const auto third = mint();
    // Only the last closed code is told apart; older ones are nobody's.
    EXPECT_EQ(peek(first.second), "none");
    // The wait makes no such distinction: it says "closed" for a forgotten code as well, where the
    // peek now says "none".
    EXPECT_EQ(state(first.second, Person().did()), "closed");
    EXPECT_EQ(peek(second.second), "error: " + std::string(k_closed));
    EXPECT_EQ(peek(third.second), from());
    EXPECT_EQ(peek("0123456789abcdef01234567"), "none");
    // The hash is of the code's text: upper case is another code.
    std::string upper = third.second;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A code that happens to hold no lower-case letters equals its upper-case form, and would then
    // rightly be found live. The guard keeps such a draw from failing the test.
    if (upper != third.second) {
        EXPECT_EQ(peek(upper), "none");
    }
    // Cancelling by id closes it too; a wrong id closes nothing.
    EXPECT_FALSE(live_close(*d, first.first));
    EXPECT_TRUE(live_close(*d, third.first));
    EXPECT_EQ(peek(third.second), "error: " + std::string(k_closed));
    EXPECT_FALSE(live_listed(*d));
}

TEST_F(LiveInviteTest, RedeemWaitAndDecide) {
    const auto [id, code] = mint();
    const Person ann, bob, cy;
    EXPECT_EQ(redeem(code, ann, ann.card("Ann")), "waiting");
    (void)told();
    // Redeeming again adds no second entry and does not replace the card: the list further down
    // still shows "Ann", not "Ann again".
    EXPECT_EQ(redeem(code, ann, ann.card("Ann again")), "waiting");
    EXPECT_EQ(told(), std::vector<std::string>{"invites"});  // told also when nobody was added
    EXPECT_EQ(redeem(code, bob), "waiting");
    auto answer = live_redeem(*d, code, cy.did(), "");
    ASSERT_TRUE(answer);
    json want = json::parse(from());
    want["state"] = "waiting";
    EXPECT_EQ(*answer, want);

    auto listed = live_listed(*d);
    ASSERT_TRUE(listed);
    const auto at = clock.now_ms() / 1000;
    // Askers are listed in the order they redeemed, and "decided" stays null until the owner
    // answers. The clock stands still, so all three share one "at". Only Ann sent a card, so the
    // other two appear under the mark of their did.
    EXPECT_EQ(to_compact((*listed)["asks"]),
              to_compact(json::array({
                  json{{"at", at}, {"decided", nullptr}, {"did", ann.did()}, {"name", "Ann"}},
                  json{{"at", at}, {"decided", nullptr}, {"did", bob.did()}, {"name", mark::of_did(bob.did())}},
                  json{{"at", at}, {"decided", nullptr}, {"did", cy.did()}, {"name", mark::of_did(cy.did())}},
              })));

    const Person stranger;
    // Somebody who isn't on the list hears the same "waiting" as those who are, so the answer
    // doesn't reveal who has redeemed.
    EXPECT_EQ(state(code, stranger.did()), "waiting");  // never redeemed
    EXPECT_EQ(state(code, ann.did()), "waiting");

    // Decisions: found once per asker, never for the wrong badge or person.
    EXPECT_FALSE(live_decide(*d, "f00", ann.did(), true));
    EXPECT_FALSE(live_decide(*d, id, stranger.did(), true));
    (void)told();
    EXPECT_TRUE(live_decide(*d, id, ann.did(), true));
    // The first decision stands: a later decline for Ann returns false and leaves her accepted, as
    // the waits below confirm.
    EXPECT_FALSE(live_decide(*d, id, ann.did(), false));
    EXPECT_TRUE(live_decide(*d, id, bob.did(), false));
    const auto topics = told();
    // Five decisions were tried and two took effect, so "invites" is told twice; those that found
    // nobody tell nothing. Counting this one topic leaves room for others told alongside it.
    EXPECT_EQ(std::count(topics.begin(), topics.end(), "invites"), 2);

    const auto contacts = book(*d);
    // Only accepting writes to the book. Bob was declined and Cy is undecided, so Ann is alone in
    // it, under the name from her first card.
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].did, ann.did());
    EXPECT_EQ(contacts[0].name, "Ann");

    const json accepted = live_wait(*d, code, ann.did());
    EXPECT_EQ(accepted["state"], "accepted");
    EXPECT_EQ(accepted["from"], d->user_did());
    EXPECT_EQ(accepted["from_name"], d->display().name);
    const auto own = own_card(*d);
    // The accepted answer carries the owner's own card so that the asker can keep a contact in
    // return. The field is null when the owner has no card, and is still present.
    EXPECT_EQ(accepted["card"], own ? json(own->first.to_json()) : json(nullptr));
    // Comparing the whole object shows that a declined asker gets the state alone, without the
    // owner's did, name or card.
    EXPECT_EQ(live_wait(*d, code, bob.did()), (json{{"state", "declined"}}));
    EXPECT_EQ(state(code, cy.did()), "waiting");
    // A repeat redeem after the decision still says waiting; the wait tells.
    EXPECT_EQ(redeem(code, ann), "waiting");
    EXPECT_EQ(state(code, ann.did()), "accepted");
    listed = live_listed(*d);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["asks"][0]["decided"], true);
    EXPECT_EQ((*listed)["asks"][1]["decided"], false);
    EXPECT_EQ((*listed)["asks"][2]["decided"], nullptr);

    // After the lapse the accepted asker hears "closed" and nobody is kept.
    clock.advance(61s);
    // Sixty-one seconds is past the badge's sixty, so its decisions go with it. The asking side
    // must therefore fetch an acceptance while the badge still lives.
    EXPECT_EQ(live_wait(*d, code, ann.did()), (json{{"state", "closed"}}));
    EXPECT_FALSE(live_decide(*d, id, cy.did(), true));
    EXPECT_EQ(book(*d).size(), 1u);
    EXPECT_EQ(redeem(code, cy), "error: " + std::string(k_closed));
}

// Each of these refusals leaves the waiting list empty: a made-up code with no badge live, the
// owner's own did, and a live code with one character added. Only the owner gets a message of its
// own.
TEST_F(LiveInviteTest, RedeemsThatAreRefused) {
    EXPECT_EQ(redeem("0123456789abcdef01234567", Person()), "error: " + std::string(k_closed));
    const auto [id, code] = mint();
    auto own = live_redeem(*d, code, d->user_did(), "");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message, "that is your own badge");
    EXPECT_EQ(redeem(code + "0", Person()), "error: " + std::string(k_closed));
    EXPECT_EQ((*live_listed(*d))["asks"].size(), 0u);
}

TEST_F(LiveInviteTest, TheWaitingListIsBoundedAtAHundred) {
    const auto [id, code] = mint();
    // One person more than there are places; the last one, people.back(), is never let in and
    // serves as the refused asker throughout.
    std::vector<Person> people(k_live_askers + 1);
    for (std::size_t i = 0; i < k_live_askers; ++i) ASSERT_EQ(redeem(code, people[i]), "waiting") << i;
    (void)told();
    EXPECT_EQ(redeem(code, people.back()), "error: " + std::string(k_closed));
    // A refused redeem changes nothing on the list, so the owner's side isn't told. This differs
    // from a repeat redeem by somebody already listed, which is told.
    EXPECT_TRUE(told().empty());
    // Those on the list still redeem again, and a decision frees no place.
    EXPECT_EQ(redeem(code, people.front()), "waiting");
    EXPECT_TRUE(live_decide(*d, id, people.front().did(), false));
    EXPECT_EQ(redeem(code, people.back()), "error: " + std::string(k_closed));
    EXPECT_EQ((*live_listed(*d))["asks"].size(), k_live_askers);
    // The person turned away for lack of room still hears "waiting" from the wait, as a stranger
    // does; only the redeem shows the refusal.
    EXPECT_EQ(state(code, people.back().did()), "waiting");
}

// Checking for room and adding an asker must be one step under the home's lock. Were they
// separate, two threads could both see the last place free and the list would pass its bound.
TEST_F(LiveInviteTest, AFloodOfAskersAtOnceFillsTheListExactlyOnce) {
    const auto [id, code] = mint();
    constexpr std::size_t k_threads = 8;
    constexpr std::size_t k_each = 20;  // 160 people for 100 places
    // All keys are made before any thread starts, so the threads spend their time redeeming and
    // each only reads its own group.
    std::vector<std::vector<Person>> people(k_threads);
    for (auto& group : people) group.resize(k_each);  // each one a fresh key
    std::atomic<std::size_t> waiting{0};
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            for (const auto& who : people[t]) {
                auto answer = live_redeem(*d, code, who.did(), "");
                if (answer) ++waiting;
                else if (answer.error().message == k_closed) ++refused;
                // Each asks after its state too, as the asking side does.
                (void)live_wait(*d, code, who.did());
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(waiting.load(), k_live_askers);
    EXPECT_EQ(refused.load(), k_threads * k_each - k_live_askers);
    const auto asks = (*live_listed(*d))["asks"];
    ASSERT_EQ(asks.size(), k_live_askers);
    // The size alone would not notice one did listed twice; a set of the same size shows that the
    // hundred entries are a hundred different people.
    std::set<std::string> dids;
    for (const auto& ask : asks) dids.insert(ask["did"].get<std::string>());
    EXPECT_EQ(dids.size(), k_live_askers);
}

// The bound limits what is kept of a card, not who may redeem. At exactly k_live_card_bytes the
// card counts; with one byte more the asker is still listed, as though no card had been sent.
TEST_F(LiveInviteTest, ACardOverSixteenKibibytesIsKeptEmpty) {
    const auto [id, code] = mint();
    const Person at_bound, past_bound;
    // JSON may end in white space: the same signed card, padded.
    const auto padded = [](std::string card, std::size_t size) {
        // resize() also shortens, so the size given must be at least the card's own length, or the
        // signed JSON would be cut instead of padded.
        card.resize(size, ' ');
        return card;
    };
    EXPECT_EQ(redeem(code, at_bound, padded(at_bound.card("Kept"), k_live_card_bytes)), "waiting");
    EXPECT_EQ(redeem(code, past_bound, padded(past_bound.card("Dropped"), k_live_card_bytes + 1)), "waiting");
    const auto asks = (*live_listed(*d))["asks"];
    EXPECT_EQ(asks[0]["name"], "Kept");
    EXPECT_EQ(asks[1]["name"], mark::of_did(past_bound.did()));
    // The contact kept on acceptance takes the name the list shows.
    EXPECT_TRUE(live_decide(*d, id, past_bound.did(), true));
    const auto contacts = book(*d);
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].name, mark::of_did(past_bound.did()));
}

// ---- the asking side ----

// A clock that moves only when the code under test sleeps: each sleep
// moves both clocks by its length at once.
class HandEnv : public testing::TickEnv {
public:
    // With no real sleeping, a wait of ten minutes runs at once, and the time that has passed is
    // exactly the sum of the pauses asked for.
    void sleep_for(std::chrono::milliseconds duration) override { advance(duration); }
};

// INVITE.WAIT answers played in order; the last one repeats.
struct ScriptedHome {
    // Must hold at least one answer before the first ask, since front() of an empty deque is
    // undefined.
    std::deque<Result<std::string>> answers;
    std::vector<std::string> lines;
    std::vector<std::string> links;
    LiveWaitAsk ask() {
        // The function returned holds a pointer to this object, so the ScriptedHome must outlive
        // the wait that uses it. Calls are recorded without a lock, which suits wait_on_live
        // called on the test's own thread.
        return [this](Daemon&, const std::string& link, const std::string& line) -> Result<std::string> {
            links.push_back(link);
            lines.push_back(line);
            // Copied before the pop, because pop_front() destroys the element that front() refers
            // to.
            Result<std::string> answer = answers.front();
            if (answers.size() > 1) answers.pop_front();
            return answer;
        };
    }
};

class AskedTest : public LiveInviteTest {
protected:
    Asked asked(const std::string& code = "0123456789abcdef01234567") {
        return Asked{"#home:cap", code, inviter.did(), "Ivy", clock.now_ms() / 1000};
    }
    // Puts the entry straight into the list under the mutex that guards it, without starting a
    // wait, so a test can call wait_on_live itself and see the entry removed.
    void note(const Asked& a) {
        std::lock_guard lock(d->live_invites().asked_mutex);
        d->live_invites().asked.push_back(a);
    }
    Person inviter;
    // Apart from the fixture's clock: the asking side's pauses move only this one, so the home's
    // times stay where they are.
    HandEnv hand;
};

TEST_F(AskedTest, TheWaitEndsAtTheFirstFinalAnswer) {
    const std::string accepted_body =
        to_compact(json{{"card", json::parse(inviter.card("Ivy Card"))}, {"from", inviter.did()},
                        {"from_name", "Ivy"}, {"state", "accepted"}});
    struct Case {
        const char* name;
        std::vector<Result<std::string>> answers;
        std::size_t asks;
        bool contact;
    };
    // A reply that arrives is final unless its state is "waiting", so an unknown state or
    // unreadable text ends the wait after one ask. A failed ask is tried again whatever its kind,
    // even "forbidden".
    const Case cases[] = {
        {"waiting, then accepted", {R"({"state":"waiting"})", R"({"state":"waiting"})", accepted_body}, 3, true},
        {"declined", {R"({"state":"declined"})"}, 1, false},
        {"closed", {R"({"state":"closed"})"}, 1, false},
        {"unknown state", {R"({"state":"maybe"})"}, 1, false},
        {"no state", {R"({"from":"x"})"}, 1, false},
        {"not json", {"<html>"}, 1, false},
        {"failures are retried",
         {fail(ErrorKind::unavailable, "could not reach their Tarnwick"), fail(ErrorKind::forbidden, "no"),
          R"({"state":"declined"})"},
         3,
         false},
    };
    for (const auto& c : cases) {
        // An empty name removes a contact. All cases share one book, so the inviter kept by the
        // first case would otherwise be counted in the later ones.
        for (const auto& contact : book(*d)) ASSERT_TRUE(set_book(*d, contact.did, ""));
        ScriptedHome home;
        home.answers.assign(c.answers.begin(), c.answers.end());
        const Asked a = asked();
        note(a);
        const auto start = hand.steady_now();
        wait_on_live(d, hand, a, home.ask());
        EXPECT_EQ(home.lines.size(), c.asks) << c.name;
        EXPECT_EQ(home.lines.front(), "INVITE.WAIT " + a.code) << c.name;
        EXPECT_EQ(home.links.front(), "#home:cap") << c.name;
        // The first ask goes out after one pause, each next one after another.
        EXPECT_EQ(hand.steady_now() - start, k_live_poll * c.asks) << c.name;
        EXPECT_TRUE(asked_listed(*d).empty()) << c.name;
        const auto contacts = book(*d);
        ASSERT_EQ(contacts.size(), c.contact ? 1u : 0u) << c.name;
        if (c.contact) {
            EXPECT_EQ(contacts[0].did, inviter.did());
            EXPECT_EQ(contacts[0].name, "Ivy Card");  // the verified card's name
        }
    }
}

TEST_F(AskedTest, TheWaitGivesUpAfterTenMinutesAndEndsBothEntriesOfItsCode) {
    ScriptedHome home;
    home.answers = {R"({"state":"waiting"})"};
    const Asked a = asked();
    note(a);
    // Both entries carry the same code, so the one wait that ends must clear both. The entry with
    // the other code is the single one left.
    note(asked());  // a second redeem of the same code
    note(asked("ffffffffffffffffffffffff"));
    ASSERT_EQ(asked_listed(*d).size(), 3u);
    EXPECT_EQ(to_compact(asked_listed(*d)[0]),
              to_compact(json{{"address", "#home:cap"},
                              {"at", a.at},
                              {"from", inviter.did()},
                              {"from_name", "Ivy"},
                              {"id", "asked:" + inviter.did()},
                              {"sent", true}}));
    const auto start = hand.steady_now();
    (void)told();
    wait_on_live(d, hand, a, home.ask());
    // Three hundred asks in ten minutes means one every two seconds. The pause comes before each
    // ask, so the last ask falls exactly at k_live_wait_for.
    EXPECT_EQ(home.lines.size(), 300u);
    EXPECT_EQ(hand.steady_now() - start, k_live_wait_for);
    const auto left = asked_listed(*d);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(told(), std::vector<std::string>{"invitations"});
}

TEST_F(AskedTest, AWaitWhoseDaemonIsGoneAsksNothing) {
    ScriptedHome home;
    home.answers = {R"({"state":"waiting"})"};
    // The wait takes a weak pointer so that it doesn't keep its daemon alive. When the block ends
    // the daemon is destroyed, and the wait finds this out after its first pause, before asking.
    std::weak_ptr<Daemon> gone;
    {
        auto other = make("gone");
        ASSERT_TRUE(other);
        gone = other;
    }
    const auto start = hand.steady_now();
    wait_on_live(gone, hand, asked(), home.ask());
    EXPECT_TRUE(home.lines.empty());
    EXPECT_EQ(hand.steady_now() - start, k_live_poll);
}

// ---- the list of open invitations ----

TEST_F(LiveInviteTest, OpenInvitationsListTheBadgeFirstThenTheOpenRowsNewestFirst) {
    // The badge comes first, even with no invitation row.
    const auto [id, code] = mint();
    auto list = open_invites(*d);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], *live_listed(*d));
    ASSERT_TRUE(live_close(*d, id));
    EXPECT_TRUE(open_invites(*d).empty());

    const std::uint64_t now = clock.now_ms() / 1000;
    const std::string garden = own("Garden", 5);
    const std::string gone = hail::SigningKey::generate().address();
    const std::string ann = Person().did();
    // Each row is keyed by one character repeated 64 times, which makes the order of rows minted
    // in the same second easy to read.
    const auto hash = [](char c) { return std::string(64, c); };
    struct Row {
        std::string hash;
        Invite invite;
    };
    // Rows 3 and 2 share a minting time and are stored in that order, yet 2 must be listed first:
    // ties go by hash. Row 4 expires at the current second and row 5 before it, so both are left
    // out, while row 6 has one second left and stays.
    const Row rows[] = {
        {hash('1'), Invite{true, "", "", "", roles::Role::viewer, now - 10, now + 100}},
        {hash('3'), Invite{false, garden, ann, "", roles::Role::collaborator, now - 5, now + 100}},
        {hash('2'), Invite{true, garden, "", "", roles::Role::admin, now - 5, now + 100}},
        {hash('4'), Invite{true, "", "", "", roles::Role::viewer, now - 3, now}},      // expires this second
        {hash('5'), Invite{true, garden, "", "", roles::Role::viewer, now - 3, now - 1}},
        {hash('6'), Invite{true, gone, "", "", roles::Role::viewer, now - 1, now + 1}},
        {hash('7'), Invite{true, "", "", "a note", roles::Role::viewer, now - 2, now + 100}},
    };
    for (const auto& row : rows) ASSERT_TRUE(put_invite(*d, row.hash, row.invite)) << row.hash;

    struct Want {
        std::string hash;
        std::string text;
    };
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    // An invitation that names no space has null for "role" and "space_name", even though a role
    // is stored. One for a space not known here, as in row 6, keeps its role and has an empty
    // name.
    const Want want[] = {
        {hash('6'), R"({"expires":)" + n(now + 1) + R"(,"for":null,"id":")" + hash('6') + R"(","minted":)" +
                        n(now - 1) + R"(,"role":"viewer","space":")" + gone + R"(","space_name":"","to":null})"},
        {hash('7'), R"({"expires":)" + n(now + 100) + R"(,"for":"a note","id":")" + hash('7') + R"(","minted":)" +
                        n(now - 2) + R"(,"role":null,"space":"","space_name":null,"to":null})"},
        {hash('2'), R"({"expires":)" + n(now + 100) + R"(,"for":null,"id":")" + hash('2') + R"(","minted":)" +
                        n(now - 5) + R"(,"role":"admin","space":")" + garden + R"(","space_name":"Garden","to":null})"},
        {hash('3'), R"({"expires":)" + n(now + 100) + R"(,"for":null,"id":")" + hash('3') + R"(","minted":)" +
                        n(now - 5) + R"(,"role":"collaborator","space":")" + garden +
                        R"(","space_name":"Garden","to":")" + ann + R"("})"},
        {hash('1'), R"({"expires":)" + n(now + 100) + R"(,"for":null,"id":")" + hash('1') + R"(","minted":)" +
                        n(now - 10) + R"(,"role":null,"space":"","space_name":null,"to":null})"},
    };
    list = open_invites(*d);
    ASSERT_EQ(list.size(), std::size(want));
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(to_compact(list[i]), want[i].text) << want[i].hash;

    // A second on, the row that expired then goes too; a new badge leads.
    clock.advance(1s);
    (void)mint();
    list = open_invites(*d);
    // The count stays at five: row 6 expires at now + 1 and drops out, and the new badge takes its
    // place at the head, leaving row 7 first among the rows.
    ASSERT_EQ(list.size(), std::size(want));
    EXPECT_EQ(list[0]["live"], true);
    EXPECT_EQ(list[1]["id"], hash('7'));
}

TEST_F(AskedTest, LiveAskedWaitsOnAThreadOfItsOwn) {
    // A daemon of its own whose clock moves only when its wait sleeps.
    auto made = Daemon::make(profile("asker"), ListenAddress{"127.0.0.1", 41001}, Reaches{}, hand);
    ASSERT_TRUE(made) << made.error().message;
    std::shared_ptr<Daemon> asker = std::move(*made);
    // Subscribed before the wait is started, or the first "invitations" could be told with nobody
    // listening and the loop below would block forever.
    auto notices = asker->feed().changes.subscribe();
    std::mutex mutex;
    std::vector<std::string> asks;
    // Held by the wait's copy of the ask: gone once its thread has ended.
    const auto token = std::make_shared<int>(0);
    const LiveWaitAsk ask = [&, token](Daemon&, const std::string& link,
                                       const std::string& line) -> Result<std::string> {
        const std::lock_guard lock(mutex);
        asks.push_back(link + " " + line);
        // The ask has already been pushed, so the size is 1 on the first call, which answers
        // "waiting", and 2 on the second, which ends the wait.
        return std::string(asks.size() < 2 ? R"({"state":"waiting"})" : R"({"state":"declined"})");
    };
    live_asked_with(*asker, Asked{"#home:cap", "c0de", inviter.did(), "Ivy", 7}, LiveWaitAsk(ask));
    // Told once as it is noted, once as its wait ends.
    int told_invitations = 0;
    // receive() blocks until the wait's thread has told something. Other topics add nothing to the
    // count and a Lagged notice is passed over; anything else fails the test rather than looping.
    while (told_invitations < 2) {
        auto got = notices.receive();
        if (const auto* text = std::get_if<std::string>(&got)) told_invitations += *text == "invitations";
        else ASSERT_TRUE(std::holds_alternative<Lagged>(got));
    }
    EXPECT_TRUE(asked_listed(*asker).empty());
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(asks, (std::vector<std::string>{"#home:cap INVITE.WAIT c0de", "#home:cap INVITE.WAIT c0de"}));
    }
    // Its thread ends with nothing of the daemon held.
    const std::weak_ptr<Daemon> weak = asker;
    // Two holders of the token remain once the thread is done: the local itself and the copy
    // inside ask. Waiting for that also keeps the locals captured by reference alive for as long
    // as the thread may use them. Only then can the weak pointer show that nothing else holds the
    // daemon.
    asker.reset();
    while (token.use_count() > 2) std::this_thread::yield();
    EXPECT_TRUE(weak.expired());
}

// The code follows the first plus, so "#a:k+c+d" gives "#a:k". A link without a plus comes back
// whole, and one that starts with it gives an empty string.
TEST(LiveLinks, TheAskedLinkIsCutAtItsFirstPlus) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"#a:k+code", "#a:k"}, {"#a:k+c+d", "#a:k"}, {"#a:k", "#a:k"}, {"+x", ""}, {"", ""},
    };
    for (const auto& [link, want] : cases) EXPECT_EQ(link_before_code(link), want) << link;
}

}  // namespace
}  // namespace tarnwick::daemon::live_invites_test
