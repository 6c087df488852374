// Device claims on a held clock, with pairing's and the roster's calls
// recorded: codes spent once, the attempt limit before any code is looked
// at, one pending claim at a time for 180 s, enrolment that leaves nothing
// half-done, the wait and the reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "daemon/devices/claims.hpp"
#include "fault_env.hpp"
#include "model/identity_mark.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon {
namespace {

using namespace std::chrono_literals;

std::string fresh_did() { return "did:dht:" + hail::SigningKey::generate().address(); }

struct Recorded : ClaimCalls {
    std::vector<std::string> owners{"did:dht:person"};
    std::vector<std::string> mine;
    std::map<std::string, std::string> contacts;
    std::vector<std::string> roster;
    std::vector<std::string> calls;
    std::optional<std::array<std::uint8_t, 32>> kept_key;
    std::optional<Error> note_fails, keep_fails, roster_fails;
    std::optional<ordered_json> delegation = ordered_json{{"sig", "s"}};
    bool holds = false;

    std::vector<std::string> owner_dids() override {
        auto all = owners;
        all.insert(all.end(), roster.begin(), roster.end());
        return all;
    }
    bool is_mine(std::string_view did) override { return std::ranges::find(mine, did) != mine.end(); }
    Result<std::optional<std::string>> contact_named(std::string_view did) override {
        auto found = contacts.find(std::string(did));
        if (found == contacts.end()) return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }
    Result<void> join_roster(std::string_view did) override {
        calls.push_back("join_roster");
        if (roster_fails) return std::unexpected(*roster_fails);
        roster.emplace_back(did);
        return {};
    }
    Result<void> leave_roster(std::string_view did) override {
        calls.push_back("leave_roster");
        std::erase(roster, std::string(did));
        return {};
    }
    void refresh_owner_lists() override { calls.push_back("refresh_owner_lists"); }
    Result<std::optional<std::array<std::uint8_t, 32>>> data_key_for(std::string_view) override {
        calls.push_back("data_key_for");
        return kept_key;
    }
    Result<void> keep_data_key(std::string_view device_key, const std::array<std::uint8_t, 32>& key) override {
        calls.push_back("keep_data_key " + std::string(device_key).substr(0, 4));
        if (keep_fails) return std::unexpected(*keep_fails);
        kept_key = key;
        return {};
    }
    Result<void> note_device_on(std::string_view, const keeper::About& about, bool holds_account) override {
        calls.push_back(std::string("note_device_on ") + about.kind + (holds_account ? " mine" : ""));
        if (note_fails) return std::unexpected(*note_fails);
        return {};
    }
    Result<void> beacon_sync() override {
        calls.push_back("beacon_sync");
        return seam("beacon");
    }
    Result<bool> claim_mine(std::string_view) override { return holds; }
    Result<std::optional<ordered_json>> device_delegation(std::string_view) override { return delegation; }
    Result<std::optional<std::string>> sealed_data_key(std::string_view) override {
        return std::optional<std::string>("sealed-key");
    }
    Result<std::optional<std::string>> sealed_seed_for(std::string_view) override {
        return std::optional<std::string>("sealed-seed");
    }
    void tell(std::string_view topic) override { calls.push_back("tell " + std::string(topic)); }
};

struct Claims : ::testing::Test {
    testing::TickEnv env;
    Expiring<std::string, bool> codes{120s, env};
    RecentBy<std::string> failures{60s, env};
    ClaimSlot slot;
    Recorded calls;
    ClaimDesk desk{codes, failures, slot, env, calls};
    std::string did = fresh_did();

    Result<ClaimState> claim(std::string code, const std::string& who, std::optional<keeper::About> about = {}) {
        return desk.open(ClaimAsk{who, std::move(about), std::move(code), "peer"});
    }
    std::string refusal(const Result<ClaimState>& r) { return r ? std::string("no refusal") : r.error().message; }
};

TEST_F(Claims, ACodeIsSpentByItsFirstClaim) {
    codes.put("c1", false);
    EXPECT_EQ(claim("c1", did), ClaimState::waiting);
    EXPECT_EQ(refusal(claim("c1", did)), "that is not a live pairing code");
    EXPECT_EQ(refusal(claim("never", did)), "that is not a live pairing code");
    // A code that lived out its 120 s is not live either.
    codes.put("c2", false);
    env.advance(120s);
    EXPECT_EQ(refusal(claim("c2", did)), "that is not a live pairing code");
}

TEST_F(Claims, TheLimitRefusesBeforeAnyCodeIsLookedAtAndOnlyWrongCodesCount) {
    codes.put("good", false);
    codes.put("other", false);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(refusal(claim("wrong", did)), "that is not a live pairing code");
    // A right code does not count: nine wrong ones still let a claim in.
    EXPECT_EQ(claim("other", did), ClaimState::waiting);
    EXPECT_EQ(refusal(claim("wrong", did)), "that is not a live pairing code");
    EXPECT_EQ(refusal(claim("good", did)), "too many codes tried; wait a minute");
    // The refused right code was not taken.
    EXPECT_TRUE(codes.get("good"));
    // A bad did is refused before the limit is even counted.
    EXPECT_EQ(refusal(claim("good", "did:dht:short")), "not a did:dht DID");
    env.advance(60s);
    EXPECT_EQ(claim("good", did), ClaimState::waiting);
}

TEST_F(Claims, OnePendingClaimFor180Seconds) {
    const std::string second = fresh_did();
    codes.put("a", false);
    codes.put("b", false);
    codes.put("c", false);
    EXPECT_EQ(claim("a", did), ClaimState::waiting);
    EXPECT_EQ(calls.calls, std::vector<std::string>{"tell waiting"});
    EXPECT_EQ(refusal(claim("b", second)), "another device is being confirmed right now");
    // The code is spent even though the claim failed.
    EXPECT_FALSE(codes.get("b"));
    // The same computer again replaces its own claim, with a new time.
    env.advance(100s);
    EXPECT_EQ(claim("c", did), ClaimState::waiting);
    env.advance(100s);
    EXPECT_EQ(desk.state(did), ClaimState::waiting);
    codes.put("d", false);
    EXPECT_EQ(refusal(claim("d", second)), "another device is being confirmed right now");
    codes.put("e", false);
    env.advance(80s);
    EXPECT_EQ(desk.state(did), ClaimState::gone);
    EXPECT_EQ(claim("e", second), ClaimState::waiting);
    EXPECT_EQ(desk.state(did), ClaimState::gone);
}

TEST_F(Claims, AnAnsweredClaimNoLongerBlocksAndReadsAsTheAnswer) {
    codes.put("a", false);
    codes.put("b", false);
    EXPECT_EQ(claim("a", did), ClaimState::waiting);
    {
        std::lock_guard lock(slot.mutex);
        slot.claim->answer = false;
    }
    EXPECT_EQ(desk.state(did), ClaimState::declined);
    EXPECT_EQ(desk.state(fresh_did()), ClaimState::gone);
    EXPECT_EQ(claim("b", fresh_did()), ClaimState::waiting);
}

TEST_F(Claims, AnOwnDeviceIsAcceptedAtOnceWithItsDescriptionNoted) {
    calls.owners.push_back(did);
    calls.mine.push_back(did);
    codes.put("a", false);
    keeper::About about;
    about.kind = "desktop";
    EXPECT_EQ(claim("a", did, about), ClaimState::accepted);
    EXPECT_EQ(calls.calls, std::vector<std::string>{"note_device_on desktop mine"});
    EXPECT_TRUE(calls.roster.empty());
}

TEST_F(Claims, APreApprovedCodeEnrolsTheDevice) {
    codes.put("ok", true);
    keeper::About about;
    about.kind = "desktop";
    about.daemon = true;
    EXPECT_EQ(claim("ok", did, about), ClaimState::accepted);
    EXPECT_EQ(calls.roster, std::vector<std::string>{did});
    EXPECT_TRUE(calls.kept_key);
    const std::vector<std::string> order{"data_key_for", "keep_data_key " + did.substr(8, 4), "note_device_on desktop",
                                         "join_roster",  "refresh_owner_lists", "tell devices", "beacon_sync"};
    EXPECT_EQ(calls.calls, order);
    const auto reply = desk.reply(did, ClaimState::accepted);
    EXPECT_EQ(reply.dump(), ordered_json({{"state", "accepted"},
                                          {"mark", claim_mark(did)},
                                          {"delegation", {{"sig", "s"}}},
                                          {"key", "sealed-key"},
                                          {"seed", nullptr}})
                                .dump());
}

TEST_F(Claims, AKeptKeyIsNotReplacedAndABrowserGetsNone) {
    calls.kept_key = std::array<std::uint8_t, 32>{7};
    codes.put("ok", true);
    keeper::About about;
    about.daemon = true;
    EXPECT_EQ(claim("ok", did, about), ClaimState::accepted);
    EXPECT_EQ(calls.kept_key, (std::array<std::uint8_t, 32>{7}));
    calls.calls.clear();
    codes.put("ok2", true);
    EXPECT_EQ(claim("ok2", fresh_did()), ClaimState::accepted);
    EXPECT_EQ(std::ranges::count(calls.calls, std::string("data_key_for")), 0);
}

TEST_F(Claims, AContactIsNeverADevice) {
    calls.contacts[did] = "Ada";
    codes.put("ok", true);
    EXPECT_EQ(refusal(claim("ok", did)), "that is Ada's identity, a contact of yours, never a device of yours");
    EXPECT_TRUE(calls.roster.empty());
}

TEST_F(Claims, AHalfWayFailureLeavesTheDeviceNoOwner) {
    for (const std::string failing : {"keep", "note", "roster"}) {
        Recorded fresh;
        ClaimDesk d{codes, failures, slot, env, fresh};
        const Error boom{ErrorKind::io, failing + " failed"};
        if (failing == "keep") fresh.keep_fails = boom;
        if (failing == "note") fresh.note_fails = boom;
        if (failing == "roster") fresh.roster_fails = boom;
        codes.put("ok", true);
        keeper::About about;
        about.daemon = true;
        const auto who = fresh_did();
        auto result = d.open(ClaimAsk{who, about, "ok", "peer"});
        ASSERT_FALSE(result) << failing;
        EXPECT_EQ(result.error().message, failing + " failed");
        EXPECT_TRUE(fresh.roster.empty()) << failing;
        EXPECT_EQ(std::ranges::count(fresh.calls, std::string("refresh_owner_lists")), 0) << failing;
        EXPECT_FALSE(codes.get("ok")) << failing;
    }
}

TEST_F(Claims, TheReplyByState) {
    EXPECT_EQ(desk.reply(did, ClaimState::waiting).dump(),
              ordered_json({{"state", "waiting"},
                            {"mark", claim_mark(did)},
                            {"delegation", nullptr},
                            {"key", nullptr},
                            {"seed", nullptr}})
                  .dump());
    calls.holds = true;
    auto mine = desk.reply(did, ClaimState::accepted);
    EXPECT_EQ(mine["seed"], "sealed-seed");
    EXPECT_TRUE(mine["key"].is_null());
    calls.delegation.reset();
    auto none = desk.reply(did, ClaimState::accepted);
    EXPECT_TRUE(none["delegation"].is_null());
    EXPECT_TRUE(none["seed"].is_null());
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
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard lock(slot.mutex);
            slot.claim->answer = true;
            ++slot.generation;
        }
        slot.changed.notify_all();
    });
    EXPECT_EQ(desk.wait(did), ClaimState::accepted);
    answer.join();

    // Nobody answers: the deadline of the held clock ends the wait.
    const auto other = fresh_did();
    codes.put("b", false);
    {
        std::lock_guard lock(slot.mutex);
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
    done = true;
    clock.join();
    EXPECT_TRUE(state == ClaimState::waiting) << to_string(state);
}

}  // namespace
}  // namespace tarnwick::daemon
