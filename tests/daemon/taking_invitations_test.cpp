// Taking an invitation link at the invitee's daemon: the redeem at a
// scripted inviter's home, what is kept and remembered of each kind of
// answer, and the waiting invitations accepted, declined and raced.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/invites/invites.hpp"
#include "daemon/invites/take_forms.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "opening_fixture.hpp"
#include "store/sync_state.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::taking_invitations_test {
namespace {

// Counted in seconds, while clock.set_wall takes milliseconds. Each use therefore multiplies by
// 1000, after any span in seconds such as k_taken_life_s has been added.
constexpr std::uint64_t k_take_now = 1'700'000'000;

// A space of someone else's and its link.
struct OfferedSpace {
    // Each instance draws new keys, so two offered spaces in one test never share an address. The
    // signing key is dropped at once and only its address is kept.
    std::string address = hail::SigningKey::generate().address();
    hail::CapabilityKey door = hail::CapabilityKey::generate();
    // The plain form is "#address:capability". An invitation is the same text with "+" and a code
    // behind it, which is how the fixture builds its own link.
    std::string link() const { return "#" + address + ":" + door.to_fragment(); }
};

// The inviter's home as the take meets it: each request noted, each verb
// answered as scripted (a verb with no answer is out of reach).
struct ScriptedInviter {
    struct Sent {
        std::string line, link, body;
    };
    // The race test runs a join on a second thread, so ask notes the request and reads the script
    // under this lock.
    std::mutex mutex;
    std::vector<Sent> sent;
    // Keyed by the first word of the request line. An entry may hold a failure too, which scripts
    // a home that answers with a refusal; a missing entry is a home that gives no answer.
    std::map<std::string, Result<std::string>, std::less<>> answers;
    std::function<void()> while_accepting;  // runs inside INVITE.ACCEPT
    struct Live {
        std::string link, code, from, from_name;
    };
    std::vector<Live> live;
    std::optional<std::string> door;  // the way that answered, as the real roads say it

    // The lambdas hold a pointer to this object, so it must outlive the roads it returns. They
    // read the script when called, so answers changed later also count for roads made earlier.
    TakeRoads roads() {
        TakeRoads roads;
        roads.ask = [this](Daemon&, const std::string& line, std::string_view link,
                           std::string_view body) -> Result<std::string> {
            // "INVITE.REDEEM qqq" gives "INVITE.REDEEM". For a line without a space, find returns
            // npos and substr takes the whole line.
            const std::string verb = line.substr(0, line.find(' '));
            std::function<void()> hook;
            // The kind matters as much as the text: a join that fails as unavailable leaves the
            // invitation waiting, while one that fails as forbidden drops it.
            Result<std::string> answer = fail(ErrorKind::unavailable, "could not reach their Tarnwick (no door answered)");
            {
                std::lock_guard lock(mutex);
                // Noted before the answer is looked up, so attempts that fail count in the tests'
                // tallies as well.
                sent.push_back({line, std::string(link), std::string(body)});
                if (auto found = answers.find(verb); found != answers.end()) answer = found->second;
                // Only copied here and run after the lock is released. The hook may block until
                // another thread has made its own attempt, and that attempt must be able to enter
                // ask meanwhile.
                if (verb == "INVITE.ACCEPT") hook = while_accepting;
            }
            if (hook) hook();
            return answer;
        };
        roads.live = [this](Daemon&, std::string_view link, std::string_view code, std::string_view from,
                            std::string_view from_name) {
            // Nothing is waited for here; the call is only noted, so a test can see what the take
            // handed over.
            live.push_back({std::string(link), std::string(code), std::string(from), std::string(from_name)});
        };
        roads.answered = [this] { return door; };
        return roads;
    }
    // Returns a copy made under the lock, in the order asked, so a test can compare the whole
    // conversation in one expectation.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.line);
        return out;
    }
};

class TakingInvitations : public testing::HomeTest {
protected:
    std::string home;
    // Members are initialised in the order they are declared: ann needs ann_key, and link needs
    // both ann_home and code. Keep that order when adding or moving fields.
    hail::SigningKey ann_key = hail::SigningKey::generate();
    std::string ann = "did:dht:" + ann_key.address();
    // The home has an address of its own, unrelated to ann_key. An expectation on ann therefore
    // passes only if the person came from the answer's "from" and not from the link.
    std::string ann_home = "#" + hail::SigningKey::generate().address() + ":" + hail::CapabilityKey::generate().to_fragment();
    // This is also the key of the memory: taken_invite finds what a take came to by the code
    // alone.
    std::string code = std::string(24, 'q');
    std::string link = ann_home + "+" + code;
    OfferedSpace plans;
    ScriptedInviter inviter;

    void SetUp() override {
        // The base class sets up the home and the clock first; the lines below use both.
        HomeTest::SetUp();
        clock.set_wall(k_take_now * 1000);
        home = live_home();
        // told() hands over the topics gathered since its last call. The bare call throws away
        // those raised by the set-up, so that told_invitations counts only what the test causes.
        told();
    }

    // The redeem answer of a space invitation, as the inviter's home gives it.
    json space_answer(const json& accept = "0ffer0ffer0ffer0ffer0ffe") const {
        json offered{{"link", plans.link()}, {"role", "collaborator"}, {"space", "Plans"}};
        // A null leaves the member out altogether, which makes an offer with nothing to settle
        // before the join.
        if (!accept.is_null()) offered["accept"] = accept;
        // A space offer has an object under "space", while an invitation to connect has null
        // there. The outer "from" names the inviter in both.
        return json{{"card", nullptr}, {"from", ann}, {"from_name", "Ann"}, {"space", offered}};
    }
    // Replaces any earlier script for the verb, so a test can change the home's mind between two
    // takes.
    void redeem_answers(const json& answer) { inviter.answers.insert_or_assign("INVITE.REDEEM", answer.dump()); }
    // Takes a Result, so the same helper scripts a body or a refusal.
    void accept_answers(Result<std::string> answer) { inviter.answers.insert_or_assign("INVITE.ACCEPT", answer); }

    // Reads the kept rows themselves, including those that invitations() would leave out of its
    // list.
    std::vector<json> asked() { return me_entries(*d, k_asked_prefix); }
    bool in_book(const std::string& did) {
        for (const auto& contact : book(*d))
            if (contact.did == did) return true;
        return false;
    }
    // Uses up the gathered topics, so a second call counts only from the first one on.
    std::size_t told_invitations() {
        std::size_t n = 0;
        for (const auto& topic : told()) n += topic == "invitations";
        return n;
    }
    // A waiting invitation written as the keeping step writes it.
    void waiting(const json& body) { ASSERT_TRUE(take_left_invitation(*d, ann, body)); }
    // The shape in which a waiting row remembers how to settle: the offer's code and the home to
    // ask, which is the invitation link without its "+code".
    json accept_at_ann(const std::string& offer = "0ffer") const { return json{{"code", offer}, {"home", ann_home}}; }

    // As a member it is built before SetUp runs, so the variable is already set when the home
    // comes up.
    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};
};

// One's own invitation is refused by its address before any road is taken,
// so a home whose relays are out of reach still says what it is.
TEST_F(TakingInvitations, OnesOwnInvitationIsRefusedBeforeAnythingIsAsked) {
    // A new capability, not the home's real one, so the refusal can rest only on the address
    // matching.
    const std::string cap = hail::CapabilityKey::generate().to_fragment();
    // The same invitation in two spellings: the bare fragment, and a web link that carries the
    // address in its host name and has blanks around it. Both must be recognised.
    for (const std::string& given :
         {"#" + home + ":" + cap + "+" + code, "  https://" + home + ".tarnwick.link/#" + cap + "+" + code + " "}) {
        const auto taken = take_invite_with(*d, given, inviter.roads());
        ASSERT_FALSE(taken) << given;
        EXPECT_EQ(taken.error().message, "that is your own invitation");
        EXPECT_EQ(taken.error().kind, ErrorKind::forbidden);
    }
    EXPECT_TRUE(inviter.lines().empty());
}

// With "space" null there is nothing to join: the inviter goes into the book, no row waits, and
// the outcome is remembered under the code.
TEST_F(TakingInvitations, AnInvitationToConnectKeepsTheInviterAndIsRemembered) {
    redeem_answers(json{{"card", nullptr}, {"from", ann}, {"from_name", "Ann"}, {"space", nullptr}});
    const auto taken = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(taken) << taken.error().message;
    const json want{{"from", ann}, {"from_name", "Ann"}, {"space", nullptr}};
    EXPECT_EQ(*taken, want);
    ASSERT_EQ(inviter.sent.size(), 1u);
    EXPECT_EQ(inviter.sent[0].line, "INVITE.REDEEM " + code);
    EXPECT_EQ(inviter.sent[0].link, link) << "the whole link is the home asked";
    const auto card = own_card(*d);
    // The redeem carries the taker's own card when there is one and an empty body otherwise, so
    // the expectation follows whichever this home has.
    EXPECT_EQ(inviter.sent[0].body, card ? to_compact(card->first.to_json()) : std::string());
    EXPECT_TRUE(in_book(ann));
    EXPECT_TRUE(asked().empty());

    // Taken again: answered from memory, said as taken before, nothing sent.
    const auto again = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(again);
    // "again" is put on when the answer is given and is not part of the record, which is why
    // taken_invite below still equals want without it.
    json before = want;
    before["again"] = true;
    EXPECT_EQ(*again, before);
    EXPECT_EQ(inviter.sent.size(), 1u);
    EXPECT_EQ(taken_invite(*d, code), want);

    // Seven days on, the memory is gone and the code goes to the home again,
    // which now refuses it.
    clock.set_wall((k_take_now + k_taken_life_s) * 1000);
    // The clock stands at exactly the take plus k_taken_life_s, so the record is already gone at
    // the limit itself, not one second after it.
    EXPECT_EQ(taken_invite(*d, code), std::nullopt);
    // The refusal differs from the remembered outcome, so the error below can only have come from
    // asking the home again.
    inviter.answers.insert_or_assign("INVITE.REDEEM",
                                     Result<std::string>(fail(ErrorKind::forbidden, "this invitation has been used")));
    const auto late = take_invite_with(*d, link, inviter.roads());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "this invitation has been used");
    EXPECT_EQ(inviter.sent.size(), 2u);
}

TEST_F(TakingInvitations, ASpaceInvitationIsAcceptedAndJoinedAtOnce) {
    inviter.door = "wt://127.0.0.1:4433/#door";
    redeem_answers(space_answer());
    // The space and role in this body are not what the take reports. The result and the joined
    // copy follow the redeem's offer, so "x" must not show up anywhere.
    accept_answers(std::string(R"({"role":"collaborator","space":"x"})"));
    const auto taken = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(taken) << taken.error().message;
    const json want{{"address", plans.address}, {"from", ann}, {"from_name", "Ann"},
                    {"link", plans.link()},     {"role", "collaborator"}, {"space", "Plans"}};
    EXPECT_EQ(*taken, want);
    // The accept goes to the inviter's home (the link before its "+") with
    // the offer's code and nothing else.
    ASSERT_EQ(inviter.sent.size(), 2u);
    EXPECT_EQ(inviter.sent[1].line, "INVITE.ACCEPT 0ffer0ffer0ffer0ffer0ffe");
    EXPECT_EQ(inviter.sent[1].link, ann_home);
    EXPECT_EQ(inviter.sent[1].body, "");
    // The result alone would not prove the join, so the space list, the copy's record and the
    // emptied waiting rows are each checked.
    EXPECT_TRUE(is_in(*d, plans.address));
    const auto copy = space_any(*d, plans.address);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->record.name, "Plans");
    // The door that spent the code is the copy's first door to exchange with.
    ASSERT_TRUE(copy->record.replica);
    EXPECT_EQ(copy->record.replica->door, inviter.door);
    EXPECT_TRUE(asked().empty()) << "the waiting invitation went with the join";
    EXPECT_TRUE(in_book(ann));
    json before = want;
    before["again"] = true;
    EXPECT_EQ(take_invite_with(*d, link, inviter.roads()), before);
    EXPECT_EQ(inviter.sent.size(), 2u);
}

// from_memory needs no home: it gets a record and a function telling whether an address is kept
// now, so the rules can be tested as a plain table.
TEST(TakenRecords, MemoryIsBroughtUpToDateWithWhatIsKeptNow) {
    const json base{{"from", "did:dht:a"}, {"from_name", "Ann"}, {"space", "Plans"}};
    json joined = base;
    joined.update(json{{"address", "p"}, {"link", "#p:k"}, {"role", "viewer"}});
    json waiting = base;
    // The same three members as in joined, but nested under "waits". Lifting them to the top is
    // the whole difference between a waiting and a joined answer.
    waiting["waits"] = json{{"address", "p"}, {"link", "#p:k"}, {"role", "viewer"}};
    // Traced for "waiting and joined since": "p" is kept, so address, link and role move out of
    // "waits" and the result equals joined. If "p" is not kept, both forms shrink to base, so a
    // remembered answer never offers a space that is gone. An address that is the number 3 counts
    // as no address, even with kept set.
    const struct Case {
        const char* what;
        json record;
        bool kept;
        json want;
    } cases[] = {
        {"joined and kept", joined, true, joined},
        {"joined and left since", joined, false, base},
        {"waiting and joined since", waiting, true, joined},
        {"still waiting", waiting, false, base},
        {"waits naming no text address", [&] { json r = base; r["waits"] = json{{"address", 3}}; return r; }(), true, base},
        {"a connect", json{{"from", "did:dht:a"}, {"from_name", ""}, {"space", nullptr}}, false,
         json{{"from", "did:dht:a"}, {"from_name", ""}, {"space", nullptr}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(from_memory(c.record, [&](std::string_view address) { return c.kept && address == "p"; }), c.want)
            << c.what;
}

TEST_F(TakingInvitations, AJoinThatCannotHappenYetWaitsAndIsRetriedByTheNextTake) {
    inviter.door = "wt://127.0.0.1:4433/#door";
    // No answer is scripted for INVITE.ACCEPT, so the redeem succeeds and the accept that follows
    // finds the home out of reach.
    redeem_answers(space_answer());
    // The inviter's home goes away between the redeem and the accept.
    const auto taken = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(taken) << taken.error().message;
    const json waits{{"address", plans.address}, {"link", plans.link()}, {"role", "collaborator"}};
    // The take still succeeds, because the code is spent and the offer is kept. "waits" tells the
    // caller that the space itself is yet to come.
    EXPECT_EQ(*taken, json({{"from", ann}, {"from_name", "Ann"}, {"space", "Plans"}, {"waits", waits}}));
    const auto rows = asked();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["accept"], accept_at_ann("0ffer0ffer0ffer0ffer0ffe"));
    // The mark is set only once the inviter's home has said yes. Without it the next attempt must
    // send the accept again.
    EXPECT_FALSE(rows[0].contains("accepted"));
    EXPECT_EQ(rows[0]["connect"], false);
    EXPECT_FALSE(is_in(*d, plans.address));
    // Kept, taken out, put back: each told.
    EXPECT_EQ(told_invitations(), 3u);
    // "waits" is missing here although the take returned it: the memory is read against what is
    // kept now, and the space is not.
    EXPECT_EQ(taken_invite(*d, code), json({{"from", ann}, {"from_name", "Ann"}, {"space", "Plans"}}));

    // The home is back: the second take sends no redeem, retries the join
    // (with the door the redeem answered at, kept with the wait), and
    // answers from memory with the space filled in (joined by this take,
    // so not said as taken before).
    const std::optional<std::string> first_door = inviter.door;
    // Changed so that the last check can tell the door kept with the wait from the one answering
    // now.
    inviter.door = "wt://127.0.0.1:9/#elsewhere";
    accept_answers(std::string("{}"));
    const auto again = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, json({{"address", plans.address}, {"from", ann}, {"from_name", "Ann"}, {"link", plans.link()},
                            {"role", "collaborator"}, {"space", "Plans"}}));
    // One redeem and two accepts: the code is not spent twice, and only the step that failed is
    // repeated.
    EXPECT_EQ(inviter.lines(), (std::vector<std::string>{"INVITE.REDEEM " + code, "INVITE.ACCEPT 0ffer0ffer0ffer0ffer0ffe",
                                                         "INVITE.ACCEPT 0ffer0ffer0ffer0ffer0ffe"}));
    EXPECT_TRUE(asked().empty());
    const auto copy = space_any(*d, plans.address);
    ASSERT_TRUE(copy && copy->record.replica);
    EXPECT_EQ(copy->record.replica->door, first_door);
}

TEST_F(TakingInvitations, TheRecordKeepsTheNameAsAnsweredAndTheWaitingInvitationItsCut) {
    // The null leaves out the accept code, so the join can go ahead without another request.
    json answer = space_answer(nullptr);
    answer["space"]["space"] = std::string(200, 'n');
    redeem_answers(answer);
    // An offer without an accept code is joined with nothing to settle.
    const auto taken = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(taken) << taken.error().message;
    // The 200 characters come back whole in the answer, while the copy's name below is cut to 96.
    // The two are kept separately, and the cut must not reach the answer.
    EXPECT_EQ((*taken)["space"], std::string(200, 'n'));
    EXPECT_EQ((*taken)["address"], plans.address);
    EXPECT_EQ(inviter.lines(), std::vector<std::string>{"INVITE.REDEEM " + code}) << "no INVITE.ACCEPT without a code";
    const auto copy = space_any(*d, plans.address);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->record.name, std::string(96, 'n'));
}

TEST_F(TakingInvitations, ADeclinedWaitingJoinIsAnsweredFromMemoryWithoutWaits) {
    // Again only the redeem is scripted, so the first take leaves the space waiting and there is
    // something to decline.
    redeem_answers(space_answer());
    ASSERT_TRUE(take_invite_with(*d, link, inviter.roads()));
    const auto declined = take_out_invitation(*d, plans.address);
    ASSERT_TRUE(declined);
    EXPECT_EQ((*declined)["address"], plans.address);
    const auto again = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(again);
    // Neither "waits" nor an address is left, since the row is gone and the space was never
    // joined. "again" is true because this take changed nothing.
    EXPECT_EQ(*again, json({{"again", true}, {"from", ann}, {"from_name", "Ann"}, {"space", "Plans"}}));
    // Both requests belong to the first take: its redeem and the accept that found no one.
    EXPECT_EQ(inviter.sent.size(), 2u) << "the retry found nothing to accept and sent nothing";
    // Declining is not repeatable: the row left with the first call, so the second one fails.
    const auto twice = take_out_invitation(*d, plans.address);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "no invitation to " + plans.address);
}

// A plain space link says what its take came to: joined, kept here
// already, or kept here by a person its doors no longer take; a second
// invitation to such a copy is kept to join again.
TEST_F(TakingInvitations, APlainLinkTakenAgainSaysSo) {
    // The first take reports the address alone; the marks "again" and "removed" appear only when
    // they apply.
    const auto first = join_space(*d, plans.link(), std::nullopt);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, json({{"address", plans.address}}));
    const auto second = join_space(*d, plans.link(), std::nullopt);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, json({{"address", plans.address}, {"again", true}}));
    EXPECT_FALSE(removed_copy(*d, plans.address));
    const json offered{{"link", plans.link()}, {"role", "collaborator"}, {"space", "Plans"}};
    // An invitation to a copy in good standing is refused, because there is nothing for it to add.
    const auto kept = take_left_invitation(*d, ann, offered);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message, "this device keeps that space");

    const auto copy = space_any(*d, plans.address);
    ASSERT_TRUE(copy);
    // Setting lapsed in the copy's sync state is what turns removed_copy true. The copy itself
    // stays, so the next join still says "again".
    ASSERT_TRUE(store::sync::update_state(copy->folder, [](store::sync::State& s) { s.lapsed = 5; }));
    EXPECT_TRUE(removed_copy(*d, plans.address));
    const auto third = join_space(*d, plans.link(), std::nullopt);
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(*third, json({{"address", plans.address}, {"again", true}, {"removed", true}}));
    // The same offer that was refused above is now kept, and the returned value is the address
    // under which it waits.
    const auto invited_again = take_left_invitation(*d, ann, offered);
    ASSERT_TRUE(invited_again) << invited_again.error().message;
    EXPECT_EQ(*invited_again, plans.address);
}

TEST_F(TakingInvitations, ALiveInviteIsHandedToTheWaitAndNothingKept) {
    // "live" marks an invitation that is not settled by the redeem, so the take must neither write
    // a contact nor remember the code.
    redeem_answers(json{{"from", ann}, {"from_name", "Ann"}, {"live", true}, {"space", nullptr}});
    const auto taken = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*taken, json({{"from", ann}, {"from_name", "Ann"}, {"live", true}, {"state", "waiting"}}));
    ASSERT_EQ(inviter.live.size(), 1u);
    // The wait gets the home and the code apart: the link is the part before "+", and the code is
    // handed over beside it.
    EXPECT_EQ(inviter.live[0].link, ann_home);
    EXPECT_EQ(inviter.live[0].code, code);
    EXPECT_EQ(inviter.live[0].from, ann);
    EXPECT_EQ(inviter.live[0].from_name, "Ann");
    EXPECT_FALSE(in_book(ann));
    EXPECT_EQ(taken_invite(*d, code), std::nullopt);
    ASSERT_TRUE(take_invite_with(*d, link, inviter.roads()));
    EXPECT_EQ(inviter.sent.size(), 2u) << "a live take is never answered from memory";
}

TEST_F(TakingInvitations, AnOfferToConnectInsideARedeemAnswerIsTakenAsASpaceOffer) {
    // A home that answers with a further coded link to take: one redeem,
    // never a second.
    json answer = space_answer();
    // Kept as an invitation, "connect" with a coded link would lead to a redeem at that link.
    // Inside a redeem answer both are passed over: the offer's accept code is used and the space
    // joined is the link's address.
    answer["space"]["connect"] = true;
    answer["space"]["link"] = plans.link() + "+" + std::string(24, 'z');
    redeem_answers(answer);
    accept_answers(std::string("{}"));
    const auto taken = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(inviter.lines(), (std::vector<std::string>{"INVITE.REDEEM " + code, "INVITE.ACCEPT 0ffer0ffer0ffer0ffer0ffe"}));
    EXPECT_EQ((*taken)["address"], plans.address);
}

TEST_F(TakingInvitations, RefusedAndForgedTakesKeepNothing) {
    // One's own invitation, through the real road: refused, nothing kept.
    const std::string own_link = *link_fragment(*d, own("Mine", 7));
    // Uses take_invite and not the scripted roads, so the refusal holds for the entry point that
    // the program itself calls.
    const auto mine = take_invite(*d, own_link + "+" + code);
    ASSERT_FALSE(mine);
    EXPECT_EQ(taken_invite(*d, code), std::nullopt);
    // Only the address is given, so the door is a random one and of no use. The link for this row
    // is therefore taken from link_fragment below.
    const OfferedSpace kept_here{own("Kept", 8)};
    json tampered = space_answer();
    tampered["space"]["link"] = "#" + plans.address + ":not-a-capability";
    json kept_space = space_answer();
    kept_space["space"]["link"] = *link_fragment(*d, kept_here.address);
    json bad_role = space_answer();
    bad_role["space"]["role"] = "Boss";
    using Answer = Result<std::string>;
    // The rows fall into two groups. If no valid inviter can be read, nothing at all is written.
    // If the inviter is read but the offer fails, the contact stays while the space and the memory
    // do not.
    const struct Case {
        const char* what;
        std::string link;
        Answer answer;
        std::string error;
        bool contact;  // the inviter kept before the refusal
    } cases[] = {
        {"a link without a code", ann_home, std::string("{}"), "that link carries no invitation", false},
        {"a code never minted", link, Answer(fail(ErrorKind::not_found, "this space takes no invitations")),
         "this space takes no invitations", false},
        {"spent by another person", link,
         Answer(fail(ErrorKind::forbidden, "that invitation has been used, or has expired")),
         "that invitation has been used, or has expired", false},
        {"out of reach", link, Answer(fail(ErrorKind::unavailable, "could not reach their Tarnwick (down)")),
         "could not reach their Tarnwick (down)", false},
        {"an answer naming no one", link, std::string(R"({"from_name":"Ann","space":null})"),
         "the inviter's home said no one", false},
        {"a bad address", link, std::string(R"({"from":"did:dht:nope"})"), "the inviter's home said no one", false},
        {"a bare prefix", link, std::string(R"({"from":"did:dht:"})"), "the inviter's home said no one", false},
        {"not an object", link, std::string("[1]"), "the inviter's home said no one", false},
        {"a tampered capability", link, tampered.dump(),
         parse_link_keys(tampered["space"]["link"].get<std::string>()).error().message, true},
        {"a space kept here", link, kept_space.dump(), "this device keeps that space", true},
        {"a role that names none", link, bad_role.dump(), "Boss: not a role", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inviter.answers.insert_or_assign("INVITE.REDEEM", c.answer);
        // Emptied for each row, so the check on a link without a code sees only that row's
        // requests.
        inviter.sent.clear();
        const auto taken = take_invite_with(*d, c.link, inviter.roads());
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message, c.error);
        // Were a failed take remembered, the next row would be answered from memory instead of
        // from its own script.
        EXPECT_EQ(taken_invite(*d, code), std::nullopt) << "nothing remembered";
        EXPECT_TRUE(asked().empty());
        EXPECT_FALSE(is_in(*d, plans.address));
        EXPECT_EQ(in_book(ann), c.contact);
        if (c.link == ann_home) {
            EXPECT_TRUE(inviter.sent.empty());
        }
        if (c.contact) {
            // Ann is cleared again so that the next row's contact check cannot pass on an entry
            // left by this one.
            ASSERT_TRUE(set_book(*d, ann, ""));
        }
    }
    // A body that is no JSON fails with the parser's words.
    inviter.answers.insert_or_assign("INVITE.REDEEM", std::string("{oops"));
    const auto garbled = take_invite_with(*d, link, inviter.roads());
    ASSERT_FALSE(garbled);
    // Compared with what parse_json says for the same text, so a change in the parser's wording
    // does not break the test.
    EXPECT_EQ(garbled.error().message, parse_json("{oops").error().message);
}

TEST_F(TakingInvitations, AnOfferAcceptedByAnotherIdentityIsRefusedAndDropped) {
    redeem_answers(space_answer());
    // The refusal comes at the accept, after the redeem has succeeded and its code has been spent.
    accept_answers(Result<std::string>(fail(ErrorKind::forbidden, "that offer has been taken up, or has expired")));
    const auto taken = take_invite_with(*d, link, inviter.roads());
    ASSERT_TRUE(taken) << "the take itself is done";
    // "waits" describes the offer as it was redeemed. It does not promise a kept row, as the empty
    // list below shows.
    EXPECT_TRUE(taken->contains("waits"));
    EXPECT_FALSE(is_in(*d, plans.address));
    EXPECT_TRUE(asked().empty()) << "a refused offer is not kept to be accepted again";
}

TEST_F(TakingInvitations, AcceptingSettlesWithTheHomeThenJoins) {
    // No accept: joined without asking anyone; a chat id makes it a chat.
    waiting(json{{"link", plans.link()}, {"space", "Plans"}, {"chat", "c1"}});
    // Drops the topic raised by keeping the row, so the count below is that of the join alone.
    told();
    ASSERT_TRUE(join_offered_with(*d, plans.address, inviter.roads()));
    EXPECT_TRUE(inviter.sent.empty());
    const auto copy = space_any(*d, plans.address);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->record.chat, std::optional<std::string>("c1"));
    EXPECT_EQ(told_invitations(), 1u);

    // The accept succeeded, the join failed: the entry is back, accepted,
    // and the next accept goes straight to the join.
    const OfferedSpace broken;
    // Written straight to the store with a link that has no ":" and capability. The accept has all
    // it needs and succeeds, and the join then fails on the link.
    ASSERT_TRUE(me_put(*d, k_asked_prefix, broken.address,
                       json{{"accept", accept_at_ann()}, {"address", broken.address}, {"link", "#" + broken.address}}));
    accept_answers(std::string("{}"));
    told();
    const auto failed = join_offered_with(*d, broken.address, inviter.roads());
    ASSERT_FALSE(failed);
    EXPECT_EQ(told_invitations(), 2u) << "taken out and put back";
    auto rows = asked();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["accepted"], true);
    ASSERT_FALSE(join_offered_with(*d, broken.address, inviter.roads()));
    // Two attempts but one accept: the row came back marked as accepted, so the code, already
    // spent, is not sent a second time.
    EXPECT_EQ(inviter.lines(), std::vector<std::string>{"INVITE.ACCEPT 0ffer"});

    // Out of reach: back, not accepted; refused: gone.
    ASSERT_TRUE(take_out_invitation(*d, broken.address));
    const OfferedSpace later;
    waiting(json{{"link", later.link()}, {"accept", accept_at_ann()}});
    // With the entry gone the verb is out of reach again, which must put the row back without the
    // accepted mark.
    inviter.answers.erase("INVITE.ACCEPT");
    const auto away = join_offered_with(*d, later.address, inviter.roads());
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().kind, ErrorKind::unavailable);
    rows = asked();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].contains("accepted"));
    // The same row, now refused outright. Keeping it would only offer the person something that
    // can no longer be taken.
    accept_answers(Result<std::string>(fail(ErrorKind::forbidden, "that offer has been taken up, or has expired")));
    const auto refused = join_offered_with(*d, later.address, inviter.roads());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "that offer has been taken up, or has expired");
    EXPECT_TRUE(asked().empty());
    EXPECT_FALSE(is_in(*d, later.address));

    // This failure comes from the missing row and not from the home, whose scripted refusal has
    // another text.
    const auto none = join_offered_with(*d, later.address, inviter.roads());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no invitation to " + later.address);
}

TEST_F(TakingInvitations, AnOfferToConnectTakesItsLink) {
    ASSERT_TRUE(set_book(*d, ann, "Ann"));
    const std::string offer_link = ann_home + "+" + std::string(24, 'c');
    // The offer's link carries a code of its own, so accepting it means redeeming that link, not
    // sending INVITE.ACCEPT.
    ASSERT_TRUE(take_left_invitation(*d, ann, json{{"connect", true}, {"link", offer_link}}));
    // Read from the stored row, since this offer names no space whose address the test could use.
    const std::string address = asked().at(0)["address"];
    // Out of reach: put back.
    ASSERT_FALSE(join_offered_with(*d, address, inviter.roads()));
    EXPECT_EQ(asked().size(), 1u);
    redeem_answers(json{{"from", ann}, {"from_name", "Ann"}, {"space", nullptr}});
    ASSERT_TRUE(join_offered_with(*d, address, inviter.roads()));
    EXPECT_TRUE(asked().empty());
    // The same code is sent twice because the first attempt found no one. A failed take is not
    // remembered, so the second goes to the home as well.
    EXPECT_EQ(inviter.lines(), (std::vector<std::string>{"INVITE.REDEEM " + std::string(24, 'c'),
                                                         "INVITE.REDEEM " + std::string(24, 'c')}));
}

TEST_F(TakingInvitations, OfTwoDecisionsAtOnceOneGetsTheInvitation) {
    accept_answers(std::string("{}"));
    for (const bool second_declines : {false, true}) {
        SCOPED_TRACE(second_declines ? "an accept and a decline" : "two accepts");
        // Hides the fixture's plans on purpose: each round needs a space not joined yet, and the
        // first round joins its own.
        const OfferedSpace plans;
        waiting(json{{"link", plans.link()}, {"accept", accept_at_ann()}});
        std::promise<void> inside;
        std::promise<void> go_on;
        // The hook is stored in a std::function, which needs a copyable target. A plain future can
        // only be moved, so a shared one is captured by value.
        auto released = go_on.get_future().share();
        // Reports that the first join has reached the home, then holds it there. A promise can be
        // set only once, so just one accept per round may get this far.
        inviter.while_accepting = [&, released] {
            inside.set_value();
            released.wait();
        };
        // std::launch::async is needed: a deferred call would start only at first.get(), and the
        // wait on the next line would never end.
        auto first = std::async(std::launch::async, [&] { return join_offered_with(*d, plans.address, inviter.roads()); });
        inside.get_future().wait();  // the first holds the entry, no lock held
        if (second_declines) {
            // The first join took the row out before asking the home, so the decline finds nothing
            // and cannot undo an accept under way.
            const auto declined = take_out_invitation(*d, plans.address);
            ASSERT_FALSE(declined);
            EXPECT_EQ(declined.error().message, "no invitation to " + plans.address);
        } else {
            const auto second = join_offered_with(*d, plans.address, inviter.roads());
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().message, "no invitation to " + plans.address);
        }
        // Must come before first.get(), because the first join is still blocked in the hook and
        // would never return.
        go_on.set_value();
        const auto won = first.get();
        // The hook refers to this round's promises, so it is removed before they go out of scope.
        inviter.while_accepting = nullptr;
        EXPECT_TRUE(won) << (won ? "" : won.error().message);
        EXPECT_TRUE(is_in(*d, plans.address));
        EXPECT_TRUE(asked().empty());
    }
}

TEST_F(TakingInvitations, TheListLeavesOutBlockedSendersAndSettledOffers) {
    const hail::SigningKey cy_key = hail::SigningKey::generate();
    const std::string cy = "did:dht:" + cy_key.address();
    const OfferedSpace a, b, c;
    ASSERT_TRUE(take_left_invitation(*d, ann, json{{"link", a.link()}, {"space", "A"}}));
    // An offer to connect, from the person who is put in the book below. Once Ann is a contact
    // there is nothing left to decide, so it is not listed.
    ASSERT_TRUE(take_left_invitation(*d, ann, json{{"connect", true}, {"link", b.link() + "+" + std::string(24, 'b')}}));
    ASSERT_TRUE(take_left_invitation(*d, cy, json{{"link", c.link()}}));
    // The book entry and the block come after the offers are kept. The list must therefore weigh
    // them when it is read, not when an offer arrives.
    ASSERT_TRUE(set_book(*d, ann, "Ann"));
    ASSERT_TRUE(block(*d, cy));
    const auto listed = invitations(*d);
    ASSERT_TRUE(listed);
    // Of three kept offers one is left: Ann's space. Her offer to connect is settled, and the
    // third sender is blocked.
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)[0]["id"], a.address);
    EXPECT_EQ((*listed)[0]["space"], "A");
}

}  // namespace
}  // namespace tarnwick::daemon::taking_invitations_test
