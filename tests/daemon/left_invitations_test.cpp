// Invitations left at a person's home: the waiting invitations kept there,
// the gate on who may leave one, the sender's retry rows, and the offers a
// redeem mints, spent by the identity they are for.

#include <gtest/gtest.h>

#include <future>

#include "daemon/invites/invites.hpp"
#include "daemon/people/people.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "eventually.hpp"
#include "store/sync_state.hpp"
#include "opening_fixture.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::left_invitations_test {
namespace {

// In seconds, as the rows store time. The clock is set in milliseconds, hence the factor of 1000
// wherever it is moved.
constexpr std::uint64_t k_left_now = 1'700'000'000;

// Someone else's space and a link to it.
struct ElsewhereSpace {
    // Both parts are freshly generated, so no folder of this device holds the space unless a test
    // calls copy() with the address.
    std::string address = hail::SigningKey::generate().address();
    hail::CapabilityKey door = hail::CapabilityKey::generate();
    // The plain form is "#address:key". An offer to connect appends "+" and a code, as with_code
    // does below.
    std::string link() const { return "#" + address + ":" + door.to_fragment(); }
};

class LeftInvitations : public testing::HomeTest {
protected:
    std::string home;
    std::string plans;
    // The key is kept beside the DID because put_person() needs it to publish a record for Bo;
    // tests that leave that call out have a Bo whose record cannot be found.
    hail::SigningKey bo_key = hail::SigningKey::generate();
    std::string bo = "did:dht:" + bo_key.address();

    void SetUp() override {
        HomeTest::SetUp();
        clock.set_wall(k_left_now * 1000);
        home = live_home();
        plans = own("Plans", 5);
        // Takes away what making the spaces announced. told() hands over what has gathered since
        // it was last called, so later checks see just the announcements of their own step.
        told();
    }
    std::vector<json> asked() { return me_entries(*d, k_asked_prefix); }
    std::vector<json> telling() { return me_entries(*d, k_telling_prefix); }
    // Writes the member row directly instead of through put_member, which also starts telling the
    // new member in the background. A test can so have a member in place and deliver to them
    // itself.
    void add(const std::string& did, const char* role) {
        ASSERT_TRUE(put_row(*d, plans, "member/" + did, std::string(R"({"role":")") + role + "\"}",
                            "owner:" + d->user_did(), std::nullopt));
    }

    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};  // the relay speaks plain http
};

TEST_F(LeftInvitations, KeepingReadsEachMemberAsItsFormSays) {
    const ElsewhereSpace space;
    const std::string with_code = space.link() + "+" + std::string(24, 'b');
    const std::string long_name(200, 'n');
    const std::string long_from = std::string(99, 'f') + "\xc3\xa9";  // 100 characters, the last two bytes
    const json accept{{"code", "c0de"}, {"home", "#h:k"}};
    const struct Case {
        const char* what;
        json body;
        std::string error;  // empty: kept
        json want;          // the members checked of the kept row
    } cases[] = {
        {"a full invitation", {{"link", space.link()}, {"space", "Plans"}, {"role", "collaborator"},
                               {"from_name", "Ann"}, {"chat", "c1"}},
         "", {{"role", "collaborator"}, {"space", "Plans"}, {"from_name", "Ann"}, {"chat", "c1"}, {"connect", false},
              {"accept", nullptr}, {"link", space.link()}}},
        {"any role word, owner too", {{"link", space.link()}, {"role", "owner"}}, "", {{"role", "owner"}}},
        {"no role is viewer", {{"link", space.link()}}, "", {{"role", "viewer"}, {"space", ""}, {"from_name", ""}}},
        {"a role of the wrong type reads as absent", {{"link", space.link()}, {"role", 3}}, "", {{"role", "viewer"}}},
        {"a word that names no role", {{"link", space.link()}, {"role", "Boss"}}, "Boss: not a role", {}},
        {"names cut by characters", {{"link", space.link()}, {"space", long_name}, {"from_name", long_from}}, "",
         {{"space", std::string(96, 'n')}, {"from_name", std::string(64, 'f')}}},
        {"a chat id of 65 bytes is dropped", {{"link", space.link()}, {"chat", std::string(65, 'c')}}, "",
         {{"chat", nullptr}}},
        {"a chat id of 64 bytes is kept", {{"link", space.link()}, {"chat", std::string(64, 'c')}}, "",
         {{"chat", std::string(64, 'c')}}},
        {"an accept with a text code is kept whole", {{"link", space.link()}, {"accept", accept}}, "",
         {{"accept", accept}}},
        {"an accept without a text code is null", {{"link", space.link()}, {"accept", {{"code", 5}}}}, "",
         {{"accept", nullptr}}},
        {"an offer to connect keeps no role", {{"link", with_code}, {"connect", true}, {"role", "admin"}}, "",
         {{"role", ""}, {"connect", true}, {"link", with_code}}},
        {"connect that is not true is no offer", {{"link", space.link()}, {"connect", "yes"}}, "",
         {{"connect", false}, {"role", "viewer"}}},
        {"an offer to connect without a code", {{"link", space.link()}, {"connect", true}},
         "an offer to connect carries a code", {}},
        {"no link", {{"space", "Plans"}}, "a link is <address>:<capability>", {}},
        {"not an object", json::array({1}), "a link is <address>:<capability>", {}},
        {"a space this device keeps", {{"link", *link_fragment(*d, plans)}}, "this device keeps that space", {}},
    };
    // The kept cases share one space address, so each accepted body overwrites the row of the one
    // before. That is why the row count stays at 1 through the whole table, and why a refusal is
    // compared with the rows as they stood just before it.
    for (const auto& c : cases) {
        // Half a second past a whole one: 1500 ms must be stored as k_left_now + 1. Rounding up
        // would give + 2, and keeping milliseconds would give a number a thousand times larger.
        clock.set_wall(k_left_now * 1000 + 1500);
        const auto before = asked();
        const auto kept = take_left_invitation(*d, bo, c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(kept) << c.what;
            EXPECT_EQ(kept.error().message, c.error) << c.what;
            EXPECT_EQ(asked(), before) << c.what << ": nothing is written";
            // A refused invitation also announces nothing, so whoever watches the feed is not sent
            // to look at an unchanged list.
            EXPECT_TRUE(told().empty()) << c.what;
            continue;
        }
        ASSERT_TRUE(kept) << c.what << ": " << kept.error().message;
        EXPECT_EQ(*kept, space.address) << c.what;
        const auto rows = asked();
        ASSERT_EQ(rows.size(), 1u) << c.what << ": one row per space, the later replacing the earlier";
        const json& row = rows[0];
        EXPECT_EQ(row["address"], space.address) << c.what;
        EXPECT_EQ(row["from"], bo) << c.what;
        EXPECT_EQ(row["at"], k_left_now + 1) << c.what << ": whole seconds";
        // Only the members a case lists are compared, so a case about one member need not repeat
        // the others.
        for (const auto& [key, value] : c.want.items()) EXPECT_EQ(row[key], value) << c.what << ": " << key;
        EXPECT_EQ(told(), std::vector<std::string>{"invitations"}) << c.what;
    }
    // Each space has its own row.
    const ElsewhereSpace other;
    // The second row sits beside the one left by the table, which shows that the rows are keyed by
    // space and not by sender: Bo sent both.
    ASSERT_TRUE(take_left_invitation(*d, bo, json{{"link", other.link()}}));
    EXPECT_EQ(asked().size(), 2u);
}

TEST_F(LeftInvitations, TheGateForEachKindOfSender) {
    const struct Case {
        const char* what;
        // Flags a case does not name are false, so {} is a stranger with no tie in either
        // direction.
        LeftSender sender;
        bool connect;
        std::optional<std::string_view> refusal;
    } cases[] = {
        {"a contact", {.contact = true}, false, std::nullopt},
        {"a blocked contact is still a contact", {.blocked = true, .contact = true}, false, std::nullopt},
        {"a blocked stranger", {.blocked = true, .followed = true, .follows_you = true}, false, k_contact_only},
        {"strangers who follow each other", {.followed = true, .follows_you = true}, false, k_contact_only_mutual},
        {"a stranger one follows", {.followed = true}, false, k_contact_only},
        {"a stranger who follows one", {.follows_you = true}, false, k_contact_only},
        {"a stranger", {}, false, k_contact_only},
        {"an offer from someone followed", {.followed = true}, true, std::nullopt},
        {"an offer from a contact not followed", {.contact = true}, true, k_connect_refused},
        {"an offer from a blocked person followed", {.blocked = true, .followed = true}, true, k_connect_refused},
    };
    // In this table a plain invitation depends on being a contact, blocked or not, and mutual
    // following changes just the sentence of the refusal. An offer to connect depends on the
    // sender being followed and not blocked; being a contact does not help there. A null refusal
    // means the invitation may be left.
    for (const auto& c : cases) EXPECT_EQ(leave_refusal(c.sender, c.connect), c.refusal) << c.what;

    // What the daemon looks up for each sender.
    const std::string cy = "did:dht:" + hail::SigningKey::generate().address();
    const std::string di = "did:dht:" + hail::SigningKey::generate().address();
    // Each sender gets exactly one tie: Bo is a contact, Cy is followed, Di is blocked. An answer
    // below can then be traced to a single lookup.
    ASSERT_TRUE(set_book(*d, bo, "Bo"));
    ASSERT_TRUE(set_following(*d, cy, true));
    ASSERT_TRUE(block(*d, di));
    // These links could not be opened. The gate looks at the sender and at `connect`; reading the
    // link is left to take_left_invitation.
    const json space{{"link", "#x:y"}};
    const json offer{{"connect", true}, {"link", "#x:y+c"}};
    EXPECT_EQ(may_leave(*d, bo, space), std::nullopt);
    EXPECT_EQ(may_leave(*d, cy, space), std::string(k_contact_only));
    EXPECT_EQ(may_leave(*d, di, space), std::string(k_contact_only));
    EXPECT_EQ(may_leave(*d, bo, offer), std::string(k_connect_refused));
    EXPECT_EQ(may_leave(*d, cy, offer), std::nullopt);
    // Cy is still followed and sends the same offer that passed a moment ago, so the block by
    // itself turns the answer.
    ASSERT_TRUE(block(*d, cy));
    EXPECT_EQ(may_leave(*d, cy, offer), std::string(k_connect_refused));
}

// A home played by the test: each body it was handed, and what it answers.
struct LeftScriptedHome {
    // The function from ask() points back at this object, so the object must outlive every call to
    // it. `answer` is read at the time of the call, which lets a test change the outcome between
    // deliveries.
    std::vector<std::pair<std::string, json>> got;
    Result<std::string> answer = fail(ErrorKind::unavailable, "could not reach their Tarnwick (no door answered)");
    LeaveAsk ask() {
        return [this](Daemon&, std::string_view home, const std::string& body) -> Result<std::string> {
            got.emplace_back(std::string(home), json::parse(body));
            return answer;
        };
    }
};

TEST_F(LeftInvitations, AFailedDeliveryIsKeptOnceAndRetriedWithTheRoleHeldNow) {
    const std::string bo_home = "#" + hail::SigningKey::generate().address() + ":k";
    // With a record that names a home, the lookup succeeds and the delivery reaches the scripted
    // home. The failure that gets stored is then the scripted one.
    put_person(bo_key, bo_home);
    add(bo, "viewer");
    LeftScriptedHome scripted;
    // The task ends well: what failed is kept for the tick.
    ASSERT_TRUE(told_or_kept(*d, plans, bo, roles::Role::viewer, scripted.ask()));
    ASSERT_EQ(scripted.got.size(), 1u);
    EXPECT_EQ(scripted.got[0].first, bo_home);
    const json sent = scripted.got[0].second;
    EXPECT_EQ(sent, left_invitation(*link_fragment(*d, plans), "Plans", roles::Role::viewer, d->display().name,
                                    std::nullopt));
    // A second failure for the same pair replaces the row.
    clock.set_wall((k_left_now + 60) * 1000);
    // The same pair fails again a minute later. The one row now carries the later time, so its age
    // counts from the latest failure told_or_kept recorded.
    ASSERT_TRUE(told_or_kept(*d, plans, bo, roles::Role::viewer, scripted.ask()));
    auto rows = telling();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], telling_row(plans, bo, k_left_now + 60, "could not reach their Tarnwick (no door answered)"));

    // A failed retry leaves the row as it was.
    clock.set_wall((k_left_now + 600) * 1000);
    // This is the third delivery and it fails as well, but the row still says k_left_now + 60. If
    // each failed retry moved the time forward, the row would never reach the age at which it is
    // given up.
    ASSERT_TRUE(telling_tick_with(*d, k_left_now + 600, scripted.ask()));
    EXPECT_EQ(scripted.got.size(), 3u);
    EXPECT_EQ(telling(), rows);

    // The member was made a collaborator since: the retry says so, and the
    // row goes once the home took it.
    add(bo, "collaborator");
    scripted.answer = std::string(R"({"left":"x"})");
    // The failed deliveries were made for a viewer. The tick takes the role from the member row as
    // it is now, so the fourth body says collaborator and an outdated role is not announced.
    ASSERT_TRUE(telling_tick_with(*d, k_left_now + 900, scripted.ask()));
    ASSERT_EQ(scripted.got.size(), 4u);
    EXPECT_EQ(scripted.got[3].second["role"], "collaborator");
    EXPECT_TRUE(telling().empty());
    ASSERT_TRUE(telling_tick_with(*d, k_left_now + 1200, scripted.ask()));
    EXPECT_EQ(scripted.got.size(), 4u) << "nothing left to retry";
}

TEST_F(LeftInvitations, ANewMemberIsToldInTheBackgroundAndAFailureKept) {
    // Bo's record is on no relay: the delivery fails after the write has
    // answered, and the row waits for the tick.
    const auto added = on_runtime([&] { return put_member(*d, plans, roles::Member::make(bo, roles::Role::admin), true); });
    ASSERT_TRUE(added) << added.error().message;
    // The write has already answered when the delivery is tried, so the row turns up some time
    // later and has to be waited for.
    ASSERT_TRUE(testing::eventually([&] { return !telling().empty(); }, std::chrono::seconds(60)));
    const auto rows = telling();
    ASSERT_EQ(rows.size(), 1u);
    // The test clock stands still during the wait, so the row's time is exactly k_left_now however
    // long the background work took.
    EXPECT_EQ(rows[0], telling_row(plans, bo, k_left_now, "no record for " + bo + " on any relay"));
}

TEST_F(LeftInvitations, ANewMemberIsToldWhereTheHomeMayBeWaitedFor) {
    // Without a home in Bo's record the delivery would fail before calling the function below, and
    // the promise would never be set.
    put_person(bo_key, "#" + hail::SigningKey::generate().address() + ":k");
    add(bo, "viewer");
    // Told from a thread of the runtime, as a door's row write tells: the
    // leaving signs in at the home and waits for it, which the peer
    // transport refuses there, so it must run on the blocking pool.
    auto asked = std::make_shared<std::promise<bool>>();
    // The promise cannot be copied, and the callback may still run after the posted task has
    // returned, so both hold it through a shared pointer. set_value throws on a second call, so
    // the callback must run once.
    auto on_pool = asked->get_future();
    runtime.post([&, asked] {
        EXPECT_TRUE(tell_member_with(*d, plans, bo, roles::Role::viewer,
                                     [asked](Daemon&, std::string_view, const std::string&) -> Result<std::string> {
                                         // Asked inside the callback because the answer belongs to
                                         // the thread that runs it; asking in the posted task
                                         // would describe the runtime's thread instead.
                                         asked->set_value(Runtime::on_blocking_pool());
                                         return std::string(R"({"left":"x"})");
                                     }));
    });
    // Waiting with a limit first turns a delivery that never starts into a failed test; get()
    // alone would block for good.
    ASSERT_EQ(on_pool.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(on_pool.get());
}

TEST_F(LeftInvitations, TheTickDropsWhatNoLongerCountsWithoutSending) {
    const std::string cy = "did:dht:" + hail::SigningKey::generate().address();
    const std::string gone = hail::SigningKey::generate().address();
    add(bo, "viewer");
    // Each row tests one rule: Cy has no member row in the space, `gone` is a space with no copy
    // here, and Bo is a member whose row is ten seconds older than the rest.
    ASSERT_TRUE(me_put(*d, k_telling_prefix, telling_id(plans, cy), telling_row(plans, cy, k_left_now, "down")));
    ASSERT_TRUE(me_put(*d, k_telling_prefix, telling_id(gone, bo), telling_row(gone, bo, k_left_now, "down")));
    ASSERT_TRUE(me_put(*d, k_telling_prefix, telling_id(plans, bo), telling_row(plans, bo, k_left_now - 10, "down")));
    LeftScriptedHome scripted;
    // Thirty days after its failure the row of bo is given up; cy left the
    // space; the space nobody here holds waits.
    ASSERT_TRUE(telling_tick_with(*d, k_left_now - 10 + k_telling_life_s, scripted.ask()));
    // At this tick Bo's row is exactly k_telling_life_s old and is dropped, so the limit itself
    // already counts as too old. The `gone` row is ten seconds younger and stays, and it is not
    // sent either, as there is no roster here to read a role from.
    EXPECT_TRUE(scripted.got.empty());
    const auto rows = telling();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["address"], gone);
}

TEST_F(LeftInvitations, LeavingNeedsARecordThatNamesAHome) {
    LeftScriptedHome scripted;
    // The home would accept whatever it is handed, so the errors below can only arise before
    // anything is sent.
    scripted.answer = std::string("{}");
    const json body{{"link", "#x:y"}};
    auto left = leave_at_home_with(*d, bo, body, scripted.ask());
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message, "no record for " + bo + " on any relay");
    // Now a record is found but it names no home, which gives a different sentence from a record
    // that is not found at all.
    put_person(bo_key, std::nullopt);
    left = leave_at_home_with(*d, bo, body, scripted.ask());
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message, bo + "'s record names no home to knock at");
    EXPECT_TRUE(scripted.got.empty());
    // A malformed DID is refused for its form, rather than being reported as a person without a
    // record.
    left = leave_at_home_with(*d, "did:dht:nope", body, scripted.ask());
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message, "not a did:dht DID: did:dht:nope");
    // Telling about a space this device does not keep starts nothing.
    EXPECT_TRUE(tell_member(*d, ElsewhereSpace().address, bo, roles::Role::viewer));
    // No row is left for the tick either, so nothing keeps retrying for a space that was not here
    // to begin with.
    EXPECT_TRUE(telling().empty());
}

// A copy whose roster names this person a Manager lets them invite, until
// its doors refuse it for a link reset while this person holds no role
// there: the person was removed, which the copy's roster never hears. A
// failure of another kind changes nothing.
TEST_F(LeftInvitations, ACopyCutOffByALinkResetInvitesNobody) {
    // The member row is written in the name of the space's own identity, since this person does
    // not own it. The stored word "admin" is the role that the refusal sentence calls manager.
    const ElsewhereSpace space;
    copy("Theirs", space.address);
    ASSERT_TRUE(put_row(*d, space.address, "member/" + d->user_did(), R"({"role":"admin"})",
                        "owner:did:dht:" + space.address, std::nullopt));
    const struct Case {
        const char* what;
        std::string error;  // the copy's last exchange
        bool invites;
    } cases[] = {
        {"a copy level with its doors", "", true},
        {"a door away", "no door for " + space.address + " answered", true},
        {"another refusal", "wt://127.0.0.1:9/x: peer refused this identity: link required", true},
        {"the link reset", "wt://127.0.0.1:9/x: peer refused this identity: this link was rotated", false},
        {"the link reset at one door of two",
         "wt://127.0.0.1:9/x: no answer; wt://127.0.0.1:8/x: peer refused this identity: this link was rotated", false},
    };
    for (const auto& c : cases) {
        // Between cases only the stored error changes; the roster goes on naming this person an
        // admin. A false result can therefore come from nothing but the text of the last exchange.
        // "link required" is a refusal too but leaves the right in place, while "this link was
        // rotated" takes it away even when another door in the same text merely failed to answer.
        ASSERT_TRUE(store::sync::update_state(folder_of("Theirs"), [&](store::sync::State& s) { s.error = c.error; }));
        const auto checked = ensure_admin_of(*d, space.address);
        EXPECT_EQ(checked.has_value(), c.invites) << c.what;
        if (!checked) {
            EXPECT_EQ(checked.error().message, "inviting people to a space takes the manager role") << c.what;
        }
        // Minting must agree with the check above, or a copy that has been cut off could still
        // hand out links.
        const auto minted = mint_invite(*d, space.address, roles::Role::viewer);
        EXPECT_EQ(minted.has_value(), c.invites) << c.what << ": " << (minted ? *minted : minted.error().message);
    }
}

TEST_F(LeftInvitations, AnOfferIsSpentOnlyByItsIdentityWhileOpen) {
    const std::string cy = "did:dht:" + hail::SigningKey::generate().address();
    // mint_code is given just a DID. The name "Bo" that the new member row carries further down
    // comes from this contact entry.
    ASSERT_TRUE(set_book(*d, bo, "Bo"));
    // The fourth argument separates the two kinds of code: false makes an offer, true a home
    // invitation, which cannot be redeemed as an offer even by the person it is for.
    const std::string offer = *mint_code(*d, plans, bo, false, roles::Role::collaborator);
    const std::string home_code = *mint_code(*d, plans, bo, true, roles::Role::viewer);
    const std::string short_lived = *mint_code(*d, plans, cy, false, roles::Role::viewer);
    std::size_t exchanges = 0;
    // Counts the exchanges instead of making them, so the test can show that accepting into an own
    // space starts none.
    const ExchangeOnce exchange = [&](Daemon&, std::string_view) {
        ++exchanges;
        return std::string();
    };
    // Wrong identity, wrong kind, unknown, spent and expired codes share this sentence, so the
    // caller is not told which it was.
    const std::string refused = "that offer has been taken up, or has expired";
    const struct Case {
        const char* what;
        std::string caller;
        std::string code;
    } refusals[] = {
        {"another identity", cy, offer},
        {"the same person written otherwise", bo + " ", offer},
        {"a home invitation", bo, home_code},
        {"a code never minted", bo, std::string(24, 'e')},
        {"no code", bo, ""},
    };
    // None of these attempts may use up the offer: Bo redeems the same code straight after the
    // loop. The caller is compared exactly, so even a trailing space makes it another identity.
    for (const auto& c : refusals) {
        const auto got = accept_offer_with(*d, c.caller, c.code, exchange);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message, refused) << c.what;
        EXPECT_EQ(got.error().kind, ErrorKind::forbidden) << c.what;
    }
    EXPECT_EQ(space_members(*d, plans).role_of(bo), nullptr) << "nobody added by a refusal";

    const auto accepted = accept_offer_with(*d, bo, offer, exchange);
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(*accepted, json({{"role", "collaborator"}, {"space", plans}}));
    // role_of gives a pointer, null for someone who is not a member, so the roster is kept in a
    // local while the member is read.
    const auto roster = space_members(*d, plans);
    const auto* member = roster.role_of(bo);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->role, roles::Role::collaborator);
    EXPECT_EQ(member->name, "Bo");
    EXPECT_EQ(exchanges, 0u) << "an own space has no other doors to tell";
    EXPECT_TRUE(telling().empty()) << "the caller asked for the place; nothing is left at their home";
    // The right identity comes back with the right code and is still refused, because the first
    // acceptance spent it.
    const auto again = accept_offer_with(*d, bo, offer, exchange);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, refused);

    // An offer into a space this person no longer manages here: refused
    // with the manager rule's sentence, nobody added, the offer unspent.
    const std::string elsewhere = ElsewhereSpace().address;
    // No copy of this space is kept here and minting still succeeds; whether this person may
    // invite is settled when the offer is accepted.
    const std::string stray = *mint_code(*d, elsewhere, cy, false, roles::Role::viewer);
    // The second round shows that the offer survives a refusal. Had the first round spent it, this
    // one would get the taken-up sentence instead of the manager one.
    for (int round = 0; round < 2; ++round) {
        const auto got = accept_offer_with(*d, cy, stray, exchange);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "inviting people to a space takes the manager role") << round;
    }
    EXPECT_EQ(exchanges, 0u);

    // Past its expiry an offer is refused, even to its identity.
    clock.set_wall((k_left_now + k_invite_life_s) * 1000);
    // The code was minted at k_left_now, so it is now exactly k_invite_life_s old, and the last
    // moment already counts as expired. Cy is the right identity and has not used it, which leaves
    // its age as the reason.
    const auto late = accept_offer_with(*d, cy, short_lived, exchange);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, refused);
    EXPECT_EQ(space_members(*d, plans).role_of(cy), nullptr);
}

}  // namespace
}  // namespace tarnwick::daemon::left_invitations_test
