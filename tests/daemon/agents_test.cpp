/*
 * Drives the daemon's admission of agents by name: a knock puts a question in the daemon's one
 * pending claim slot, the keeper's answer is played by claim_decide, and an admitted agent's next
 * knock yields a code that is exchanged for a session. Time moves only through the fixture's hand
 * clock, so the 180 second life of a question and the ages of sessions come out as exact numbers.
 * The later tests cover what ends sessions and codes, the log of the last fifty acts, and the JSON
 * view that shows all this to the owner. The slot is shared state, so a test must answer or
 * outwait one question before another name can knock successfully.
 */
#include "daemon/agents.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "agents/clients.hpp"
#include "daemon/caches.hpp"
#include "daemon/claim_slot.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/owner.hpp"
#include "daemon_fixture.hpp"
#include "util/bytes.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::agents_test {
namespace {

using namespace std::chrono_literals;
using Knock = Result<std::optional<std::string>>;

// Both refusals are compared as whole sentences, so a change of wording in the daemon has to be
// made here too.
constexpr std::string_view k_not_now = "the keeper said not now — ask again in a few minutes";
constexpr std::string_view k_else = "the keeper is being asked about something else right now";

// A knock that was not refused gives "(none)", so a comparison with a refusal sentence fails
// readably instead of reading an error that is not there.
std::string refusal(const Knock& knock) { return knock ? std::string("(none)") : knock.error().message; }
// A knock ends in one of three ways: an error (refused), a value holding nothing (the question
// waits), or a value holding a code. This accepts the second alone.
bool pending(const Knock& knock) { return knock && !knock->has_value(); }
// regex_match must cover the whole string, so 31 or 33 digits or an upper-case letter fail.
bool a_code(const Knock& knock) {
    return knock && knock->has_value() && std::regex_match(**knock, std::regex("[0-9a-f]{32}"));
}

class Agents : public testing::DaemonTest {
protected:
    void SetUp() override { d = make(); }

    // Read under the slot's mutex. The tests compare two readings to tell whether a knock put a
    // new question or joined the one already waiting.
    std::uint64_t generation() {
        std::lock_guard lock(slot().mutex);
        return slot().generation;
    }
    // Hands out the slot without locking it; whoever touches its fields takes slot().mutex first.
    ClaimSlot& slot() { return d->caches().pending_claim; }
    void answer(bool yes) { ASSERT_TRUE(claim_decide(*d, DecideReq{yes, false, false})); }
    // Writes a claim straight into the slot, over whatever was there and without touching the
    // generation. Its time is the steady clock's, so advancing the hand clock ages it like a
    // question put by a knock.
    void put_device_claim() {
        std::lock_guard lock(slot().mutex);
        PendingClaim claim;
        claim.did = "did:dht:someone";
        claim.at = clock.steady_now();
        slot().claim = std::move(claim);
    }
    // Needs a slot that is free for this name. A failed ASSERT in here leaves only this helper,
    // not the test that called it.
    void admit(std::string_view name) {
        ASSERT_TRUE(pending(agent_knock(*d, name)));
        answer(true);
    }
    // A session for the code, as the owner API's exchange makes it.
    std::string session(const Knock& knock) {
        // The knock must hold a code: on a refused or pending one, value() has no string to give.
        const auto token = redeem_bootstrap_from(*d, knock->value(), Peer::of("127.0.0.1"));
        EXPECT_TRUE(token);
        return token.value_or("");
    }

    std::shared_ptr<Daemon> d;
};

TEST_F(Agents, NamesOutsideTheRuleAreRefusedBeforeAnythingElse) {
    // The explicit length 3 keeps the zero byte inside "a\0b"; built from the literal alone, the
    // string would end at "a" and be a valid name.
    for (const std::string& name : {std::string(), std::string(33, 'a'), std::string("Claude"),
                                   std::string("claude.code"), std::string("two words"), std::string("x\n"),
                                    std::string("a\0b", 3), std::string("caf\xc3\xa9"), std::string("\xff\xfe"),
                                    std::string(4090, 'a')}) {
        EXPECT_EQ(refusal(agent_knock(*d, name)), agents::k_agent_name_rule) << name;
    }
    EXPECT_EQ(generation(), 0u) << "no question put";
    // Length 32 is the longest name taken, the counterpart of the 33 refused above.
    EXPECT_TRUE(pending(agent_knock(*d, std::string(32, 'a'))));
}

TEST_F(Agents, TwoKnocksPutOneQuestion) {
    ASSERT_TRUE(pending(agent_knock(*d, "bot")));
    const auto after_first = generation();
    // 170 s is inside the 180 s window, so the same name joins the waiting question and another
    // name is refused. The 10 s added further down make the age exactly 180 s, which already
    // counts as old.
    clock.advance(170s);
    EXPECT_TRUE(pending(agent_knock(*d, "bot")));
    EXPECT_EQ(generation(), after_first) << "the second knock waits on the first question";
    {
        std::lock_guard lock(slot().mutex);
        ASSERT_TRUE(slot().claim);
        EXPECT_TRUE(slot().claim->agent);
        EXPECT_FALSE(slot().claim->ask);
        EXPECT_EQ(slot().claim->did, "bot");
    }
    EXPECT_EQ(refusal(agent_knock(*d, "other")), k_else);
    clock.advance(10s);
    EXPECT_TRUE(pending(agent_knock(*d, "bot")));
    EXPECT_GT(generation(), after_first) << "a question as old as the window is put again";
}

TEST_F(Agents, AnotherQuestionWaitingRefusesUntilAnsweredOrOld) {
    // The first round frees the slot by an answer, the second by letting the device's question
    // reach 180 s unanswered.
    for (const bool by_answer : {true, false}) {
        put_device_claim();
        EXPECT_EQ(refusal(agent_knock(*d, "bot")), k_else);
        const json view = agents_view(*d).value();
        EXPECT_TRUE(view["pending"].is_null()) << "a device's question is not an agent's";
        if (by_answer) answer(false);
        else clock.advance(180s);
        EXPECT_TRUE(pending(agent_knock(*d, "bot"))) << by_answer;
        clock.advance(180s);
    }
}

TEST_F(Agents, ANoHoldsWhileItsQuestionCounts) {
    ASSERT_TRUE(pending(agent_knock(*d, "bot")));
    clock.advance(100s);
    answer(false);
    EXPECT_EQ(refusal(agent_knock(*d, "bot")), k_not_now);
    // 100 + 79 = 179 s since the question was put, one second short of the window, although the no
    // itself is only 79 s old.
    clock.advance(79s);
    EXPECT_EQ(refusal(agent_knock(*d, "bot")), k_not_now) << "counted from when it was put, not answered";
    EXPECT_TRUE(pending(agent_knock(*d, "other"))) << "an answered question of someone else gives way";
    // The slot now holds the question for "other", put at 179 s. It has to age out as well before
    // "bot" can ask again, hence a full 180 s more.
    clock.advance(180s);
    ASSERT_TRUE(pending(agent_knock(*d, "bot")));
    EXPECT_TRUE(admitted_agents(*d).value().empty());
}

TEST_F(Agents, AYesAdmitsAndEachKnockGetsAFreshCode) {
    const std::uint64_t t0 = clock.now_ms() / 1000;
    admit("bot");
    std::set<std::string> codes;
    for (int i = 0; i < 3; ++i) {
        clock.advance(5s);
        const Knock knock = agent_knock(*d, "bot");
        ASSERT_TRUE(a_code(knock)) << refusal(knock);
        codes.insert(**knock);
    }
    EXPECT_EQ(codes.size(), 3u);
    const auto admitted = admitted_agents(*d).value();
    ASSERT_TRUE(admitted.contains("bot"));
    EXPECT_EQ(admitted.at("bot").created, t0);
    // Three knocks, 5 s apart: the last one falls at t0 + 15, and each handing out of a code
    // counts as a use.
    EXPECT_EQ(admitted.at("bot").last_used, t0 + 15);
    EXPECT_FALSE(admitted.at("bot").shares);

    // The set sorts by text, so this is any one of the three codes, not necessarily the newest.
    const auto principal = consume_bootstrap(*d, *codes.begin(), Peer::of("127.0.0.1"));
    ASSERT_TRUE(principal);
    EXPECT_EQ(principal->grant, Grant::agent);
    EXPECT_EQ(principal->agent, std::optional<std::string>("bot"));
}

// The generation still at 0 shows that the refusal came before a question was put.
TEST_F(Agents, ADeviceOfSomeonesIsRefusedBeforeAsking) {
    ASSERT_TRUE(d->vault().put("device_of", as_bytes("did:dht:owner")));
    EXPECT_EQ(refusal(agent_knock(*d, "bot")), k_no_room_of_its_own);
    EXPECT_EQ(generation(), 0u);
}

TEST_F(Agents, RevokingEndsSessionsAndCodes) {
    admit("bot");
    admit("other");
    const std::string one = session(agent_knock(*d, "bot"));
    clock.advance(4s);
    const std::string two = session(agent_knock(*d, "bot"));
    const std::string others = session(agent_knock(*d, "other"));
    // This code is never exchanged; it is kept to show that ending the sessions also kills codes
    // still outstanding.
    const Knock unexchanged = agent_knock(*d, "bot");
    clock.advance(3s);
    // Looking up a session's principal counts as using it, which is what sets its last use to this
    // moment.
    ASSERT_TRUE(session_principal(*d, two));
    clock.advance(2s);
    auto sessions = sessions_of(*d, "bot");
    std::sort(sessions.begin(), sessions.end());
    // Session one began at 0 s and was not used since, giving {9, 9} at 9 s. Session two began at
    // 4 s and was used at 7 s, giving {5, 2}. Sorting first keeps the check free of the order in
    // which sessions are listed.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> want{{5, 2}, {9, 9}};
    EXPECT_EQ(sessions, want) << "(since it began, since its last use)";

    ASSERT_TRUE(end_sessions_of(*d, "bot"));
    EXPECT_FALSE(session_principal(*d, one));
    EXPECT_FALSE(session_principal(*d, two));
    EXPECT_TRUE(session_principal(*d, others)) << "another agent's session stays";
    EXPECT_FALSE(consume_bootstrap(*d, unexchanged->value(), Peer::of("127.0.0.1")));
    EXPECT_TRUE(admitted_agents(*d).value().contains("bot")) << "disconnected, still admitted";

    const std::string three = session(agent_knock(*d, "bot"));
    // The fallback is the opposite of the expected value here and in the two calls below, so an
    // error fails the check instead of passing for an answer.
    EXPECT_EQ(revoke_agent(*d, "bot").value_or(false), true);
    EXPECT_FALSE(session_principal(*d, three));
    const auto row = d->vault().get_str("agents");
    EXPECT_EQ(revoke_agent(*d, "bot").value_or(true), false);
    EXPECT_EQ(revoke_agent(*d, "never").value_or(true), false);
    EXPECT_EQ(d->vault().get_str("agents"), row) << "an unknown name changes nothing";
    EXPECT_EQ(admitted_agents(*d).value().size(), 1u);

    // Its yes is still in the slot, younger than the window: a new question.
    EXPECT_TRUE(pending(agent_knock(*d, "bot")));
}

TEST_F(Agents, SharingIsSetOnlyForAnAgentStillAdmitted) {
    admit("bot");
    ASSERT_TRUE(let_share(*d, "bot"));
    EXPECT_TRUE(admitted_agents(*d).value().at("bot").shares);
    ASSERT_TRUE(revoke_agent(*d, "bot"));
    // For a name no longer admitted this succeeds but writes nothing; the list below stays empty.
    ASSERT_TRUE(let_share(*d, "bot"));
    EXPECT_TRUE(admitted_agents(*d).value().empty());
    clock.advance(180s);
    admit("bot");
    EXPECT_FALSE(admitted_agents(*d).value().at("bot").shares) << "a later admission starts without it";
}

TEST_F(Agents, TheFiftyFirstActPushesOutTheFirst) {
    Principal agent;
    agent.grant = Grant::agent;
    agent.agent = "bot";
    // Paths run from n0 to n50, one second apart. Fifty are kept, so n0 drops out and listed[0] is
    // n1 (odd, hence POST), listed[2] is n3, the one not allowed, and listed[49] is n50, noted for
    // a principal without an agent. Their times differ by 50 - 1 = 49 s.
    for (int i = 0; i < 51; ++i) {
        clock.advance(1s);
        note_act(*d, i == 50 ? Principal{} : agent, i % 2 ? "POST" : "GET", "/owner/api/n" + std::to_string(i),
                 i != 3);
    }
    const json view = agents_view(*d).value();
    const json& listed = view["acts"];
    ASSERT_EQ(listed.size(), 50u);
    EXPECT_EQ(listed[0]["path"], "/owner/api/n1");
    EXPECT_EQ(listed[0]["method"], "POST");
    EXPECT_EQ(listed[2]["allowed"], false);
    EXPECT_EQ(listed[49]["agent"], "");
    EXPECT_EQ(listed[49]["at"].get<std::uint64_t>() - listed[0]["at"].get<std::uint64_t>(), 49u);
    // Comparing the whole text also catches an added key, which the single lookups above would
    // miss.
    EXPECT_EQ(listed[0].dump(), R"({"agent":"bot","allowed":true,"at":)" + listed[0]["at"].dump() +
                                    R"(,"method":"POST","path":"/owner/api/n1"})");
}

class View : public testing::DaemonTest {
protected:
    // Members of the fixture outlive the test body, so these guards span its own setenv of HOME
    // too.
    testing::ScopedEnv home{"HOME", nullptr};
    testing::ScopedEnv bundle{"APPIMAGE", nullptr};
    testing::ScopedEnv managed{"TARNWICK1_MANAGED", nullptr};
};

TEST_F(View, TheAgentsPage) {
    ::setenv("HOME", temp().c_str(), 1);
    for (const std::string& name : {std::string("default"), std::string("work")}) {
        auto d = make(name);
        ASSERT_TRUE(pending(agent_knock(*d, "cursor")));
        ASSERT_TRUE(claim_decide(*d, DecideReq{true, false, false}));
        // The yes was given just above, so this second knock returns a code rather than an empty
        // value.
        const auto token = redeem_bootstrap_from(*d, agent_knock(*d, "cursor")->value(), Peer::of("127.0.0.1"));
        ASSERT_TRUE(token);
        ASSERT_TRUE(pending(agent_knock(*d, "claude-code")));
        const json view = agents_view(*d).value();

        // The default profile has the bare server name; another one adds its own name after a
        // dash.
        EXPECT_EQ(view["server"], name == "default" ? "tarnwick" : "tarnwick-work");
        std::vector<std::string> keys;
        for (const auto& [key, value] : view.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"acts", "agents", "clients", "entry", "pending", "server"}));
        // The second name has only knocked, so it shows under "pending" and not among the agents.
        ASSERT_EQ(view["agents"].size(), 1u);
        const json& agent = view["agents"][0];
        EXPECT_EQ(agent["name"], "cursor");
        EXPECT_EQ(agent["label"], "Cursor");
        // The clock does not move between the exchange and the view, so both ages are 0.
        EXPECT_EQ(agent["sessions"], json::parse(R"([{"last":0,"started":0}])"));
        EXPECT_EQ(view["pending"], json::parse(R"({"ask":null,"label":"Claude Code","name":"claude-code"})"));
        ASSERT_EQ(view["clients"].size(), agents::k_clients.size());
        // The position is part of the check: reordering k_clients moves this path to another
        // index.
        EXPECT_EQ(view["clients"][2]["path"], (temp() / ".cursor/mcp.json").string());
        ASSERT_TRUE(view["entry"].is_object()) << view.dump();
        EXPECT_EQ(view["entry"]["env"]["TARNWICK1_AGENT"], "custom-mcp");
        EXPECT_EQ(view["entry"]["env"]["TARNWICK1_PROFILE"], d->user_did());
    }
}

}  // namespace
}  // namespace tarnwick::daemon::agents_test
