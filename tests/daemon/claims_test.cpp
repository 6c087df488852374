// Device claims on a held clock, with pairing's and the roster's calls
// recorded: codes spent once, the attempt limit before any code is looked
// at, one pending claim at a time for 180 s, enrolment that leaves nothing
// half-done, the wait and the reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/devices/claims.hpp"
#include "fault_env.hpp"
#include "model/identity_mark.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::claims_test {
namespace {

using namespace std::chrono_literals;

// Each call makes a new key, so two results are two identities. The prefix "did:dht:" is eight
// characters long, which is why the tests use did.substr(8) to get at the bare address.
std::string fresh_did() { return "did:dht:" + hail::SigningKey::generate().address(); }

// The answered claim's did, or the refusal's sentence in its place.
std::optional<std::string> answered(const Result<std::optional<std::string>>& decided) {
    // The prefix keeps a refusal from equalling a did or the empty optional, so a comparison that
    // fails prints the reason instead of reading an absent value.
    if (!decided) return "refused: " + decided.error().message;
    return *decided;
}

// Stands in for the claim desk's outside calls. Calls with an effect are written to the call list
// in the order they arrive, and so are a few lookups whose use matters. The plain lookups
// (owner_dids, is_mine, contact_named, looks_like and the like) leave no entry, so tests can
// compare the whole list exactly.
struct Recorded : ClaimCalls {
    std::vector<std::string> owners{"did:dht:person"};
    std::vector<std::string> mine;
    std::map<std::string, std::string> contacts;
    std::vector<std::string> roster;
    std::vector<std::string> calls;
    // A single key for all devices: data_key_for ignores the did it is asked about. Tests set it
    // to stand for "a key exists already" and reset it to see whether a new one gets made.
    std::optional<std::array<std::uint8_t, 32>> kept_key;
    // Unset means the call succeeds. A set one is returned as the error of its call, which lets a
    // test stop an enrolment at a chosen step.
    std::optional<Error> note_fails, keep_fails, roster_fails;
    std::optional<ordered_json> delegation = ordered_json{{"sig", "s"}};
    // The answer of claim_mine. With it set, an accepted reply carries the seed; without it, the
    // data key.
    bool holds = false;

    // The roster is added to the fixed owners, so a did that join_roster took counts as an owner
    // from the next call on, and one that leave_roster dropped no longer does.
    std::vector<std::string> owner_dids() override {
        auto all = owners;
        all.insert(all.end(), roster.begin(), roster.end());
        return all;
    }
    bool is_mine(std::string_view did) override { return std::ranges::find(mine, did) != mine.end(); }
    // Two layers: the outer result is for a lookup that failed, the inner optional for a did that
    // is simply no contact. This fake produces only the second.
    Result<std::optional<std::string>> contact_named(std::string_view did) override {
        auto found = contacts.find(std::string(did));
        if (found == contacts.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    Result<void> join_roster(std::string_view did) override {
        // Noted before the failure is looked at, so an attempt that fails still shows in the call
        // list while the roster stays as it was.
        note("join_roster");
        if (roster_fails) return std::unexpected(*roster_fails);
        roster.emplace_back(did);
        return {};
    }
    Result<void> leave_roster(std::string_view did) override {
        note("leave_roster");
        std::erase(roster, std::string(did));
        return {};
    }
    void refresh_owner_lists() override { note("refresh_owner_lists"); }
    Result<std::optional<std::array<std::uint8_t, 32>>> data_key_for(std::string_view) override {
        note("data_key_for");
        return kept_key;
    }
    Result<void> keep_data_key(std::string_view device_key, const std::array<std::uint8_t, 32>& key) override {
        // Keeps the first four characters of the key it is given. The test of a shared computer
        // compares them with did.substr(8, 4), which shows that the device's address is passed and
        // not its whole did.
        note("keep_data_key " + std::string(device_key).substr(0, 4));
        if (keep_fails) return std::unexpected(*keep_fails);
        kept_key = key;
        return {};
    }
    Result<void> note_device_on(std::string_view, const keeper::About& about, bool mine,
                                const std::optional<std::string>& device) override {
        // Builds one string from the kind, the ownership and the device, for example
        // "note_device_on browser on here" or "note_device_on laptop mine". An empty kind leaves
        // two spaces in a row: "note_device_on  mine".
        note(std::string("note_device_on ") + about.kind + (mine ? " mine" : "") +
                        (device ? " on " + *device : ""));
        if (note_fails) return std::unexpected(*note_fails);
        return {};
    }
    std::string this_device_id() override { return "here"; }
    Result<void> beacon_sync() override {
        note("beacon_sync");
        return {};
    }
    Result<bool> claim_mine(std::string_view) override { return holds; }
    Result<std::optional<ordered_json>> device_delegation(std::string_view) override { return delegation; }
    Result<std::optional<std::string>> sealed_data_key(std::string_view) override {
        return std::optional<std::string>("sealed-key");
    }
    Result<std::optional<std::string>> sealed_seed_for(std::string_view) override {
        return std::optional<std::string>("sealed-seed");
    }
    void tell(std::string_view topic) override { note("tell " + std::string(topic)); }
    Result<void> answer_access(std::string_view agent, const AccessAsk& ask, bool always) override {
        note("answer_access " + std::string(agent) + " " + ask.space + (always ? " always" : ""));
        return {};
    }
    Result<void> allow_agent(std::string_view agent) override {
        note("allow_agent " + std::string(agent));
        return {};
    }
    std::optional<std::string> looks_like(std::string_view did) override {
        const auto found = names.find(std::string(did));
        return found == names.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<keeper::About> noted_about(std::string_view did) override {
        const auto found = notes.find(std::string(did));
        return found == notes.end() ? std::nullopt : std::optional<keeper::About>(found->second);
    }
    bool auto_key(std::string_view did) override { return auto_keys.contains(std::string(did)); }
    std::optional<std::uint64_t> door_seen_at(std::string_view address) override {
        // Noted although it is a lookup: the tap tests check that a tap which must ask does not
        // come here.
        note("door_seen_at");
        const auto found = doors.find(std::string(address));
        return found == doors.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
    }
    // Hands out the row's text exactly as the test stored it, so judging whether it is a time, and
    // how old, is left to the caller.
    std::optional<std::string> restarting_row(std::string_view address) override {
        note("restarting_row");
        const auto found = restarting.find(std::string(address));
        return found == restarting.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    Result<void> drop_restarting(std::string_view address) override {
        note("drop_restarting");
        restarting.erase(std::string(address));
        return {};
    }

    // Taps and the person's answer run on two threads.
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Takes the lock because it is polled while tap threads are still adding calls. Tests that
    // count after joining their threads read the list directly.
    std::size_t seen(const std::string& call) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count(calls, call));
    }

    std::mutex mutex;
    std::map<std::string, std::string> names;
    std::map<std::string, keeper::About> notes;
    std::set<std::string> auto_keys;
    std::map<std::string, std::uint64_t> doors;
    std::map<std::string, std::string> restarting;
};

// The desk works on the same codes, slot and calls that the tests change between steps. Members
// are built in the order they are declared, so env comes before the two that take it, and the desk
// comes after everything it is given.
struct Claims : ::testing::Test {
    testing::TickEnv env;
    // A code lives for 120 s of the held clock. Its flag is true for a code that may enrol a
    // browser without asking the person, and false for one whose claim has to wait for an answer.
    Expiring<std::string, bool> codes{120s, env};
    // Wrong codes are counted over the last 60 s, half of a code's life, so a good code refused
    // because of the limit can still be live once the limit has passed.
    RecentBy<std::string> failures{60s, env};
    // Shared with the desk, so tests can put a claim or an answer straight into it, under its
    // mutex, without going through the desk.
    ClaimSlot slot;
    Recorded calls;
    ClaimDesk desk{codes, failures, slot, env, calls};
    std::string did = fresh_did();

    // Each claim made here gives the same last field, "peer", so changing the did does not make it
    // look like a different caller.
    Result<ClaimState> claim(std::string code, const std::string& who, std::optional<keeper::About> about = {}) {
        return desk.open(ClaimAsk{who, std::move(about), std::move(code), "peer"});
    }
    // Gives a fixed text on success, so an unexpected success fails the comparison readably
    // instead of asking a value for its error.
    std::string refusal(const Result<ClaimState>& r) { return r ? std::string("no refusal") : r.error().message; }
};

TEST_F(Claims, ACodeIsSpentByItsFirstClaim) {
    codes.put("c1", false);
    // Comparing a result with a plain state is true only if it holds that state, so a refusal
    // fails the check here without being unpacked.
    EXPECT_EQ(claim("c1", did), ClaimState::waiting);
    // The device's own waiting claim does not help it: the code is judged first, and the first
    // claim used it up.
    EXPECT_EQ(refusal(claim("c1", did)), "that is not a live pairing code");
    EXPECT_EQ(refusal(claim("never", did)), "that is not a live pairing code");
    // A code that lived out its 120 s is not live either.
    codes.put("c2", false);
    // Exactly the code's lifetime, not a moment more, which pins the edge: at 120 s the code is
    // already dead.
    env.advance(120s);
    EXPECT_EQ(refusal(claim("c2", did)), "that is not a live pairing code");
}

TEST_F(Claims, TheLimitRefusesBeforeAnyCodeIsLookedAtAndOnlyWrongCodesCount) {
    codes.put("good", false);
    codes.put("other", false);
    // The limit is ten wrong codes within 60 s. These nine stop one short of it, and the tenth
    // comes after the right code below.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(refusal(claim("wrong", did)), "that is not a live pairing code");
    // A right code does not count: nine wrong ones still let a claim in.
    EXPECT_EQ(claim("other", did), ClaimState::waiting);
    // The tenth wrong code. It is still told that it is wrong; the attempt after it is the first
    // to meet the limit, even though that one brings a right code.
    EXPECT_EQ(refusal(claim("wrong", did)), "that is not a live pairing code");
    EXPECT_EQ(refusal(claim("good", did)), "too many codes tried; wait a minute");
    // The refused right code was not taken.
    EXPECT_TRUE(codes.get("good"));
    // A bad did is refused before the limit is even counted.
    EXPECT_EQ(refusal(claim("good", "did:dht:short")), "not a did:dht DID");
    // The ten failures were made at one instant of the held clock, so they leave the 60 s window
    // together. "good" is then 60 s old, half of its 120 s, and the claim replaces the one this
    // did made with "other".
    env.advance(60s);
    EXPECT_EQ(claim("good", did), ClaimState::waiting);
}

TEST_F(Claims, OnePendingClaimFor180Seconds) {
    const std::string second = fresh_did();
    codes.put("a", false);
    codes.put("b", false);
    // Issued at 0 s and used at 100 s, within its 120 s. A later second step would fail because of
    // the code and not because of the slot.
    codes.put("c", false);
    EXPECT_EQ(claim("a", did), ClaimState::waiting);
    // The whole list: a claim that has to wait tells the watchers and does nothing else, so
    // neither the roster nor any key is touched before the answer.
    EXPECT_EQ(calls.calls, std::vector<std::string>{"tell waiting"});
    EXPECT_EQ(refusal(claim("b", second)), "another device is being confirmed right now");
    // The code is spent even though the claim failed.
    EXPECT_FALSE(codes.get("b"));
    // The same computer again replaces its own claim, with a new time.
    env.advance(100s);
    EXPECT_EQ(claim("c", did), ClaimState::waiting);
    // Now at 200 s. The first claim would have lapsed at 180 s, so a state of waiting proves that
    // the replacement at 100 s started a new window, which runs until 280 s.
    env.advance(100s);
    EXPECT_EQ(desk.state(did), ClaimState::waiting);
    codes.put("d", false);
    EXPECT_EQ(refusal(claim("d", second)), "another device is being confirmed right now");
    codes.put("e", false);
    // 280 s, exactly 180 s after the replacement: the claim is gone at the edge itself. "e" was
    // issued at 200 s and is 80 s old, so it is still live.
    env.advance(80s);
    EXPECT_EQ(desk.state(did), ClaimState::gone);
    EXPECT_EQ(claim("e", second), ClaimState::waiting);
    // The slot now holds the second device's claim. Asking about the first did must not return
    // that claim's state.
    EXPECT_EQ(desk.state(did), ClaimState::gone);
}

TEST_F(Claims, AnAnsweredClaimNoLongerBlocksAndReadsAsTheAnswer) {
    codes.put("a", false);
    codes.put("b", false);
    EXPECT_EQ(claim("a", did), ClaimState::waiting);
    {
        std::lock_guard lock(slot.mutex);
        // Settled is left unset on purpose: a no has nothing to carry out, so it reads as declined
        // at once, unlike a yes.
        slot.claim->decision = Decision::no;
    }
    EXPECT_EQ(desk.state(did), ClaimState::declined);
    EXPECT_EQ(desk.state(fresh_did()), ClaimState::gone);
    // Accepted into the slot with no time passed, so it is the answer and not a lapse that freed
    // it.
    EXPECT_EQ(claim("b", fresh_did()), ClaimState::waiting);
}

TEST_F(Claims, AnOwnDeviceIsAcceptedAtOnceWithItsDescriptionNoted) {
    calls.owners.push_back(did);
    // The did has to be among the person's own devices for this path. The code is a plain one, so
    // the immediate acceptance does not come from its flag.
    calls.mine.push_back(did);
    codes.put("a", false);
    keeper::About about;
    about.kind = "desktop";
    EXPECT_EQ(claim("a", did, about), ClaimState::accepted);
    // Only the description is renewed. There is no second join_roster, no key and no "tell
    // waiting", because the device is enrolled already and nobody has to be asked.
    EXPECT_EQ(calls.calls, std::vector<std::string>{"note_device_on desktop mine"});
    EXPECT_TRUE(calls.roster.empty());
}

TEST_F(Claims, ABrowserCodeEnrolsABrowserAtOnceOnThisMachinesRecord) {
    codes.put("ok", true);
    keeper::About about;
    about.kind = "browser";
    EXPECT_EQ(claim("ok", did, about), ClaimState::accepted);
    EXPECT_EQ(calls.roster, std::vector<std::string>{did});
    // The description is noted before the roster is joined, and the owner lists, the watchers and
    // the beacon follow once the device is on it. No data key is looked up, since this description
    // does not have daemon set. The "on here" part comes from this_device_id.
    const std::vector<std::string> order{"note_device_on browser on here", "join_roster", "refresh_owner_lists",
                                         "tell devices", "beacon_sync"};
    EXPECT_EQ(calls.calls, order);
    EXPECT_FALSE(desk.pending()) << "an accepted browser is never shown";
}

TEST_F(Claims, ABrowserCodeLeavesAComputerRunningTheProgramPending) {
    codes.put("ok", true);
    keeper::About about;
    about.kind = "desktop";
    // This flag makes the difference: the same code accepts a browser at once, but a device that
    // runs the daemon still needs the person's yes.
    about.daemon = true;
    EXPECT_EQ(claim("ok", did, about), ClaimState::waiting);
    EXPECT_TRUE(calls.roster.empty());
    EXPECT_EQ(calls.calls, std::vector<std::string>{"tell waiting"});
    EXPECT_TRUE(desk.pending_daemon());
    EXPECT_FALSE(codes.get("ok")) << "the code is spent all the same";
}

TEST_F(Claims, ASharedComputerAcceptedGetsADataKeyKeptAndSealed) {
    codes.put("a", false);
    keeper::About about;
    about.kind = "desktop";
    about.daemon = true;
    ASSERT_EQ(claim("a", did, about), ClaimState::waiting);
    // Drops the "tell waiting" of the claim itself, so the list compared below starts with the
    // decision.
    calls.calls.clear();
    // The three answers are, in order: accept, always, and whether the device is the person's own.
    // Here it is a yes for a shared device.
    EXPECT_EQ(answered(desk.decide({true, false, false})), std::optional<std::string>(did));
    EXPECT_EQ(calls.roster, std::vector<std::string>{did});
    EXPECT_TRUE(calls.kept_key);
    // Everything that can fail comes before the roster.
    const std::vector<std::string> order{"data_key_for", "keep_data_key " + did.substr(8, 4), "note_device_on desktop",
                                         "join_roster",  "refresh_owner_lists", "tell devices", "beacon_sync",
                                         "tell waiting"};
    EXPECT_EQ(calls.calls, order);
    EXPECT_EQ(desk.state(did), ClaimState::accepted);
    const auto reply = desk.reply(did, ClaimState::accepted);
    // The text is compared rather than the object, so the order of the fields is checked as well.
    // The seed is null because claim_mine says no: a shared device gets the key and not the seed.
    EXPECT_EQ(reply.dump(), ordered_json({{"state", "accepted"},
                                          {"mark", claim_mark(did)},
                                          {"delegation", {{"sig", "s"}}},
                                          {"key", "sealed-key"},
                                          {"seed", nullptr}})
                                .dump());
}

TEST_F(Claims, AKeptKeyIsNotReplacedAndAnOwnComputerGetsNone) {
    // A recognisable key, first byte 7 and the rest zero, so one generated in its place would
    // show.
    calls.kept_key = std::array<std::uint8_t, 32>{7};
    keeper::About about;
    about.daemon = true;
    // Enrols directly, without code or slot, so just the handling of the key is under test. Both
    // calls pass the same description; the ownership flag is what differs.
    ASSERT_TRUE(desk.accept(did, about, false, std::nullopt));
    EXPECT_EQ(calls.kept_key, (std::array<std::uint8_t, 32>{7}));
    calls.calls.clear();
    // Emptied so that a key made for the person's own computer could not hide behind the one that
    // was kept.
    calls.kept_key.reset();
    const auto own = fresh_did();
    ASSERT_TRUE(desk.accept(own, about, true, std::nullopt));
    EXPECT_EQ(std::ranges::count(calls.calls, std::string("data_key_for")), 0);
    EXPECT_FALSE(calls.kept_key);
    EXPECT_EQ(calls.calls.front(), "note_device_on  mine");
}

TEST_F(Claims, AContactIsNeverADevice) {
    calls.contacts[did] = "Ada";
    // A code that may enrol at once, so the refusal shows that the contact check stands before
    // that shortcut too.
    codes.put("ok", true);
    EXPECT_EQ(refusal(claim("ok", did)), "that is Ada's identity, a contact of yours, never a device of yours");
    EXPECT_TRUE(calls.roster.empty());
}

TEST_F(Claims, AHalfWayFailureLeavesTheDeviceNoOwnerAndTheClaimDeclined) {
    // The three steps that can fail, in the order an enrolment reaches them. A new recorder, slot
    // and desk for each round keep one failure's traces out of the next.
    for (const std::string failing : {"keep", "note", "roster"}) {
        Recorded fresh;
        ClaimSlot own_slot;
        ClaimDesk d{codes, failures, own_slot, env, fresh};
        const Error boom{ErrorKind::io, failing + " failed"};
        if (failing == "keep") fresh.keep_fails = boom;
        if (failing == "note") fresh.note_fails = boom;
        if (failing == "roster") fresh.roster_fails = boom;
        // Put back each round, because the claim of the round before spent it.
        codes.put("ok", false);
        keeper::About about;
        about.daemon = true;
        const auto who = fresh_did();
        ASSERT_EQ(d.open(ClaimAsk{who, about, "ok", "peer"}), ClaimState::waiting) << failing;
        auto result = d.decide({true, false, false});
        ASSERT_FALSE(result) << failing;
        EXPECT_EQ(result.error().message, failing + " failed");
        EXPECT_TRUE(fresh.roster.empty()) << failing;
        // The owner lists are refreshed after the roster is joined. A refresh here would mean the
        // enrolment went on past the step that failed.
        EXPECT_EQ(std::ranges::count(fresh.calls, std::string("refresh_owner_lists")), 0) << failing;
        // The person said yes, but the device reads declined: a failed enrolment must leave
        // neither an accepted state nor a claim that waits for ever.
        EXPECT_EQ(d.state(who), ClaimState::declined) << failing;
    }
}

TEST_F(Claims, TheReplyByState) {
    // The state is the caller's argument and no claim exists here, so the reply is built from what
    // is passed in. While waiting, everything but the state and the mark is null.
    EXPECT_EQ(desk.reply(did, ClaimState::waiting).dump(),
              ordered_json({{"state", "waiting"},
                            {"mark", claim_mark(did)},
                            {"delegation", nullptr},
                            {"key", nullptr},
                            {"seed", nullptr}})
                  .dump());
    // The device now counts as the person's own, so it gets the seed, and the data key stays null.
    calls.holds = true;
    auto mine = desk.reply(did, ClaimState::accepted);
    EXPECT_EQ(mine["seed"], "sealed-seed");
    EXPECT_TRUE(mine["key"].is_null());
    // Without a delegation the seed is held back as well, although claim_mine still says yes.
    calls.delegation.reset();
    auto none = desk.reply(did, ClaimState::accepted);
    EXPECT_TRUE(none["delegation"].is_null());
    EXPECT_TRUE(none["seed"].is_null());
    // Text that is no did still gets a mark, from its tail, so the mark does not depend on the did
    // being valid.
    EXPECT_EQ(claim_mark("not a did"), mark::tail("not a did"));
}

TEST_F(Claims, AWaitEndsWithTheAnswerOrAtItsDeadline) {
    // Settled already: no wait.
    EXPECT_EQ(desk.wait(did), ClaimState::gone);
    codes.put("a", false);
    ASSERT_EQ(claim("a", did), ClaimState::waiting);
    std::thread answer([&] {
        // Answers only once the waiter is asleep on the slot.
        for (;;) {
            std::lock_guard lock(slot.mutex);
            if (slot.claim) break;
        }
        // Gives the main thread time to fall asleep in wait. If it is late, it finds the claim
        // settled and returns the same answer, so the result does not hang on this pause.
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard lock(slot.mutex);
            slot.claim->decision = Decision::yes;
            // A yes that is not settled still reads as waiting, so both fields are set under one
            // lock, together with the generation, and the waiter cannot see half an answer.
            slot.claim->settled = true;
            ++slot.generation;
        }
        // Notified after the lock is released, so the woken waiter can take the mutex at once.
        slot.changed.notify_all();
    });
    EXPECT_EQ(desk.wait(did), ClaimState::accepted);
    answer.join();

    // Nobody answers: the deadline of the held clock ends the wait.
    const auto other = fresh_did();
    codes.put("b", false);
    {
        std::lock_guard lock(slot.mutex);
        // Empties the slot, so the second half starts without the accepted claim.
        slot.claim.reset();
    }
    ASSERT_EQ(claim("b", other), ClaimState::waiting);
    std::atomic<bool> done = false;
    std::thread clock([&] {
        // A second of the held clock each 5 ms: the wait sees its deadline
        // within a quarter second, long before the claim's 180 s are up.
        while (!done) {
            env.advance(1s);
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto state = desk.wait(other);
    // Has to come before the join, since the clock thread loops until it is set.
    done = true;
    clock.join();
    // Waiting, not gone: the wait gave up while the claim was still open, so a caller can simply
    // ask again.
    EXPECT_TRUE(state == ClaimState::waiting) << to_string(state);
}

TEST_F(Claims, TheStatesOfAClaimAcrossItsWindow) {
    const std::string other = fresh_did();
    struct Case {
        std::string what;
        std::chrono::seconds after;  // since the claim was made
        Decision decision;
        bool settled;
        // What the claiming did reads, and what an unrelated did reads at the same moment. The
        // second is gone in each row, so a stranger learns nothing about the claim.
        ClaimState mine, others;
    };
    // The window ends at 180 s: 179 s still waits, 180 s has lapsed. 100'000 s is more than 27
    // hours, far past the window, and shows that lapsing applies to undecided claims alone.
    const Case cases[] = {
        {"pending", 0s, Decision::undecided, false, ClaimState::waiting, ClaimState::gone},
        {"pending at 179 s", 179s, Decision::undecided, false, ClaimState::waiting, ClaimState::gone},
        {"lapsed at 180 s", 180s, Decision::undecided, false, ClaimState::gone, ClaimState::gone},
        {"yes, not carried out yet", 10s, Decision::yes, false, ClaimState::waiting, ClaimState::gone},
        {"yes, carried out", 10s, Decision::yes, true, ClaimState::accepted, ClaimState::gone},
        {"no", 10s, Decision::no, false, ClaimState::declined, ClaimState::gone},
        {"a yes never lapses", 100'000s, Decision::yes, true, ClaimState::accepted, ClaimState::gone},
        {"a no never lapses", 100'000s, Decision::no, true, ClaimState::declined, ClaimState::gone},
        {"nor does an unsettled yes", 100'000s, Decision::yes, false, ClaimState::waiting, ClaimState::gone},
    };
    for (const auto& c : cases) {
        codes.put("a", false);
        ASSERT_EQ(claim("a", did), ClaimState::waiting) << c.what;
        {
            std::lock_guard lock(slot.mutex);
            slot.claim->decision = c.decision;
            slot.claim->settled = c.settled;
        }
        // Moved after the decision is written, so the time counts from the claim, and an answer is
        // seen ageing past the window.
        env.advance(c.after);
        EXPECT_EQ(desk.state(did), c.mine) << c.what;
        EXPECT_EQ(desk.state(other), c.others) << c.what;
        // Only an undecided claim in its window is shown to the person.
        EXPECT_EQ(desk.pending().has_value(), c.decision == Decision::undecided && c.after < 180s) << c.what;
        std::lock_guard lock(slot.mutex);
        // An answered claim would otherwise stay, so each case starts from an empty slot.
        slot.claim.reset();
    }
}

TEST_F(Claims, ThePersonsAnswer) {
    // Nothing pending: nothing answered.
    EXPECT_EQ(answered(desk.decide({true, false, false})), std::optional<std::string>());

    keeper::About phone;
    phone.kind = "phone";
    // Marks a device that cannot be the person's own. The refusal comes from the answer given, not
    // from the claim, which is let in normally.
    phone.shared_only = true;
    codes.put("a", false);
    ASSERT_EQ(claim("a", did, phone), ClaimState::waiting);
    // A description with nowhere safe for the account is never the
    // person's own: refused, and the claim still waits.
    auto own = desk.decide({true, false, true});
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message, "it can only be a shared device: it has nowhere safe to keep your account");
    EXPECT_EQ(desk.state(did), ClaimState::waiting);
    EXPECT_TRUE(calls.roster.empty());
    EXPECT_EQ(answered(desk.decide({true, false, false})), std::optional<std::string>(did));
    EXPECT_EQ(desk.state(did), ClaimState::accepted);
    EXPECT_EQ(calls.roster, std::vector<std::string>{did});
    // Answered once: a second answer finds nothing pending.
    EXPECT_EQ(answered(desk.decide({false, false, false})), std::optional<std::string>());
    EXPECT_EQ(desk.state(did), ClaimState::accepted);

    // No: declined, nothing enrolled.
    const std::string second = fresh_did();
    codes.put("b", false);
    ASSERT_EQ(claim("b", second), ClaimState::waiting);
    calls.calls.clear();
    // A no returns the did as well: a did means that a claim was answered, not that it was
    // accepted. The empty optional means there was nothing to answer.
    EXPECT_EQ(answered(desk.decide({false, false, false})), std::optional<std::string>(second));
    EXPECT_EQ(desk.state(second), ClaimState::declined);
    EXPECT_EQ(calls.calls, std::vector<std::string>{"tell waiting"});
    EXPECT_EQ(calls.roster, std::vector<std::string>{did});

    // Yes as own: noted as the person's own, no data key.
    const std::string third = fresh_did();
    keeper::About laptop;
    laptop.kind = "laptop";
    laptop.daemon = true;
    codes.put("c", false);
    ASSERT_EQ(claim("c", third, laptop), ClaimState::waiting);
    calls.calls.clear();
    EXPECT_EQ(answered(desk.decide({true, false, true})), std::optional<std::string>(third));
    // First in the list, with no data_key_for before it, although this laptop has daemon set:
    // being the person's own is what skips the key.
    EXPECT_EQ(calls.calls.front(), "note_device_on laptop mine");
    EXPECT_FALSE(calls.kept_key);

    // A lapsed claim is not answered.
    const std::string fourth = fresh_did();
    codes.put("d", false);
    ASSERT_EQ(claim("d", fourth), ClaimState::waiting);
    env.advance(180s);
    EXPECT_EQ(answered(desk.decide({true, false, false})), std::optional<std::string>());
    EXPECT_EQ(desk.state(fourth), ClaimState::gone);
}

// Runs all eight mixes of ask, accept and always. An agent's claim shares the slot with devices
// but must not end in the roster.
TEST_F(Claims, AnAgentsAskIsAnsweredByItsOwnBranch) {
    for (const bool with_ask : {true, false}) {
        for (const bool accept : {true, false}) {
          for (const bool always : {true, false}) {
            {
                std::lock_guard lock(slot.mutex);
                PendingClaim made;
                // Put into the slot by hand: "helper" is not a did:dht DID, so the way in by code
                // would refuse it.
                made.did = "helper";
                made.agent = true;
                if (with_ask) made.ask = AccessAsk{"addr", "Notes", space::Tier::open};
                // The window is counted from this time, so it is taken from the held clock; the
                // claim then is 0 s old when it is answered.
                made.at = env.steady_now();
                slot.claim = std::move(made);
            }
            calls.calls.clear();
            EXPECT_EQ(answered(desk.decide({accept, always, false})), std::optional<std::string>("helper"));
            // Built from the case: an accepted ask is answered for its space, with or without
            // always; an accept without an ask allows the agent, where always makes no difference;
            // a no leaves just the "tell agents" at the end.
            std::vector<std::string> want;
            if (accept)
                want.push_back(with_ask ? std::string("answer_access helper addr") + (always ? " always" : "")
                                        : "allow_agent helper");
            want.push_back("tell agents");
            EXPECT_EQ(calls.calls, want) << with_ask << accept << always;
            EXPECT_TRUE(calls.roster.empty());
          }
        }
    }
}

TEST_F(Claims, WhatThePersonIsShown) {
    EXPECT_EQ(desk.shown().dump(), "null");
    keeper::About about;
    about.kind = "desktop";
    about.daemon = true;
    calls.names[did] = "Study";
    codes.put("a", false);
    ASSERT_EQ(claim("a", did, about), ClaimState::waiting);
    const ordered_json shown = desk.shown();
    std::vector<std::string> keys;
    // An ordered object gives its keys in the order they were added, so the comparison below
    // checks the order along with the names.
    for (const auto& [key, value] : shown.items()) keys.push_back(key);
    const std::vector<std::string> sorted{"about", "agent", "ask",  "daemon", "did",
                                          "looks_like", "mark", "shared_only", "tap"};
    EXPECT_EQ(keys, sorted);
    EXPECT_EQ(shown["did"], did);
    EXPECT_EQ(shown["mark"], claim_mark(did));
    EXPECT_EQ(shown["about"]["kind"], "desktop");
    // Comes from looks_like, keyed by the did, and not from the description the device sent about
    // itself.
    EXPECT_EQ(shown["looks_like"], "Study");
    EXPECT_EQ(shown["daemon"], true);
    EXPECT_EQ(shown["tap"], false);
    EXPECT_TRUE(shown["agent"].is_null());
    env.advance(180s);
    EXPECT_EQ(desk.shown().dump(), "null");
}

// Taps: the device's address, the held wall clock in seconds.
struct Taps : Claims {
    std::string address() const { return did.substr(8); }
    // The rows for doors and restarts hold seconds, so the held clock's milliseconds are divided
    // by 1000.
    std::uint64_t now() { return env.now_ms() / 1000; }
    // Answers the pending claim once it is there, from another thread;
    // gives up once `done` is set (the tap ended without asking).
    std::atomic<bool> done = false;
    std::thread answer_when_pending(bool accept) {
        // Reset before the thread starts. A value left true by an earlier round would make the new
        // thread give up before the tap has asked.
        done = false;
        return std::thread([this, accept] {
            while (!desk.pending()) {
                if (done) return;
                std::this_thread::yield();
            }
            // Checks that the decision did not fail, which also covers the case where the claim
            // ended between being seen and being answered.
            EXPECT_TRUE(desk.decide({accept, false, false}));
        });
    }
};

TEST_F(Taps, EachBranchOfTheDecision) {
    struct Case {
        std::string what;
        bool must_ask = false;
        bool auto_key = false;
        // Decides whether auto_key is enough. The limit is 3 h, 3 * 3600 = 10800 s: a door seen
        // 10801 s ago is quiet and the tap passes, one seen exactly 10800 s ago counts as recent.
        std::optional<std::int64_t> door_age;  // seconds since its door was announced
        std::optional<std::string> restarting;  // the row's text, `now` standing for the time
        // A restart excuses a tap for 900 s: at 900 the tap passes, at 901 the person is asked.
        // The row is used up in both cases; text that is no time is left in place.
        std::optional<std::int64_t> restart_age;
        bool asked = false;
        bool row_read = false;
        bool row_dropped = false;
    };
    const Case cases[] = {
        {"auto_key, no door row", false, true, std::nullopt, std::nullopt, std::nullopt, false, false, false},
        {"auto_key, door quiet over 3 h", false, true, 10801, std::nullopt, std::nullopt, false, false, false},
        {"auto_key, door at exactly 3 h", false, true, 10800, std::nullopt, std::nullopt, true, true, false},
        {"auto_key, door 2 h old, no restart", false, true, 7200, std::nullopt, std::nullopt, true, true, false},
        {"auto_key, door 2 h old, fresh restart", false, true, 7200, "", 10, false, true, true},
        {"restart 900 s old", false, false, std::nullopt, "", 900, false, true, true},
        {"restart 901 s old", false, false, std::nullopt, "", 901, true, true, true},
        {"restart with a plus", false, false, std::nullopt, "+", 5, false, true, true},
        {"restart row that is not a time", false, false, std::nullopt, "soon", std::nullopt, true, true, false},
        {"lapsed sign-in asks whatever else", true, true, std::nullopt, "", 5, true, false, false},
    };
    // Rows, calls and slot are cleared for each case, since a leftover restart row or door would
    // send the next tap down another branch.
    for (const auto& c : cases) {
        calls.auto_keys.clear();
        calls.doors.clear();
        calls.restarting.clear();
        calls.calls.clear();
        // Needed in each case: a tap for a device without a kept key is refused before any branch
        // is reached.
        calls.kept_key = std::array<std::uint8_t, 32>{1};
        {
            std::lock_guard lock(slot.mutex);
            slot.claim.reset();
        }
        if (c.auto_key) calls.auto_keys.insert(did);
        if (c.door_age) calls.doors[address()] = now() - static_cast<std::uint64_t>(*c.door_age);
        if (c.restarting) {
            calls.restarting[address()] =
                c.restart_age ? *c.restarting + std::to_string(now() - static_cast<std::uint64_t>(*c.restart_age))
                              : *c.restarting;
        }
        // The person answers yes whenever asked; whether they were is
        // checked below.
        std::thread person = answer_when_pending(true);
        // A tap that asks blocks until it is answered, so the answering thread is started first.
        // Accepted is the result on both ways, and the counts below tell them apart.
        EXPECT_EQ(desk.tap(did, c.must_ask), ClaimState::accepted) << c.what;
        // When the tap passed without asking, nothing becomes pending, and this flag is what ends
        // the answering thread before the join.
        done = true;
        person.join();
        EXPECT_EQ(std::ranges::count(calls.calls, std::string("restarting_row")), c.row_read ? 1 : 0) << c.what;
        EXPECT_EQ(std::ranges::count(calls.calls, std::string("drop_restarting")), c.row_dropped ? 1 : 0) << c.what;
        // Compared with zero and not with one, because "tell waiting" is sent when the question
        // opens and again when it closes.
        EXPECT_EQ(std::ranges::count(calls.calls, std::string("tell waiting")) > 0, c.asked) << c.what;
        if (c.must_ask) {
            EXPECT_EQ(std::ranges::count(calls.calls, std::string("door_seen_at")), 0) << c.what;
        }
    }
}

TEST_F(Taps, NoKeyNoTapAndTheSlotIsShared) {
    auto none = desk.tap(did, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no key here for that device");

    calls.kept_key = std::array<std::uint8_t, 32>{1};
    // Another identity's claim waits (made 100 s ago): gone at once.
    const std::string other = fresh_did();
    codes.put("a", false);
    ASSERT_EQ(claim("a", other), ClaimState::waiting);
    env.advance(100s);
    // A tap does not queue behind another identity's claim. It returns gone instead of waiting out
    // the 80 s that the claim has left.
    EXPECT_EQ(desk.tap(did, true), ClaimState::gone);
    EXPECT_FALSE(desk.pending_tap());
    // Once it lapsed, the tap takes the slot, with the description noted.
    env.advance(80s);
    keeper::About noted;
    noted.kind = "laptop";
    calls.notes[did] = noted;
    std::thread person([&] {
        for (;;) {
            // Asks for a pending tap rather than any pending claim, so the lapsed claim of the
            // other device cannot end the loop.
            if (desk.pending_tap()) break;
            std::this_thread::yield();
        }
        const auto shown = desk.shown();
        EXPECT_EQ(shown["tap"], true);
        EXPECT_EQ(shown["about"]["kind"], "laptop");
        // A claim of another identity meets the waiting tap.
        codes.put("b", false);
        EXPECT_EQ(refusal(claim("b", other)), "another device is being confirmed right now");
        EXPECT_TRUE(desk.decide({false, false, false}));
    });
    EXPECT_EQ(desk.tap(did, true), ClaimState::declined);
    person.join();
    EXPECT_TRUE(calls.roster.empty()) << "a tap's yes enrols nothing";
}

TEST_F(Taps, TapsOfOneDeviceShareOneAsk) {
    // One key is enough for all three taps, as the recorder gives it out for whichever did is
    // asked.
    calls.kept_key = std::array<std::uint8_t, 32>{1};
    // A tap joins the waiting claim of its own identity, whatever made it.
    codes.put("a", false);
    ASSERT_EQ(claim("a", did), ClaimState::waiting);
    std::atomic<int> accepted = 0;
    std::vector<std::thread> taps;
    for (int i = 0; i < 3; ++i)
        taps.emplace_back([&] {
            if (desk.tap(did, true) == ClaimState::accepted) ++accepted;
        });
    // Every tap is asleep on the one claim before it is answered: the
    // claim made by the code is still the one in the slot.
    for (;;) {
        {
            std::lock_guard lock(slot.mutex);
            // Still the claim made by the code: a tap that replaced it would have set this flag.
            ASSERT_FALSE(slot.claim->tap);
        }
        // One "tell waiting" from the claim and one from each of the three taps, so four means
        // that every tap has reached it.
        if (calls.seen("tell waiting") >= 4) break;
        std::this_thread::yield();
    }
    // A single answer has to release all three. A tap left behind would hang in the join below.
    EXPECT_TRUE(desk.decide({true, false, false}));
    for (auto& t : taps) t.join();
    EXPECT_EQ(accepted.load(), 3);
}

}  // namespace
}  // namespace tarnwick::daemon::claims_test
