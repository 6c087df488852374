// Owner sessions, the two readings and the listeners, against a scripted
// loopback owner API and the stand-in daemon's control socket.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eventually.hpp"
#include "scripted_http.hpp"
#include "tray/sessions.hpp"
#include "tray_util.hpp"

namespace tarnwick::tray {
namespace sessions_test {

using testing::Answer;
using testing::Asked;
using testing::SettingsFor;
using testing::ScriptedHttp;
using testing::TrayTest;

std::expected<std::string, CallFailure> body(std::string text) { return text; }
// Only the status varies between the failures; the kind and the message are fixed because the
// table below does not look at them.
std::expected<std::string, CallFailure> failed(long status) {
    return std::unexpected(CallFailure{status, Error{ErrorKind::unavailable, "x"}});
}

TEST(ListenStep, MarksTheFirstAnswerAndEachChange) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> before;
        std::expected<std::string, CallFailure> answer;
        ListenStep step;
        std::optional<std::uint64_t> after;
    };
    // Losing the counter after one was known counts as a change (4, then an empty object: mark,
    // and the state is cleared), while having none from the start marks nothing. Failures both
    // mark and pause, whatever was known before, and they clear the counter too.
    const std::vector<Case> cases = {
        {"first answer", std::nullopt, body(R"({"seq":4})"), {true, false}, 4},
        {"unchanged", 4, body(R"({"seq":4})"), {false, false}, 4},
        {"changed", 4, body(R"({"seq":5})"), {true, false}, 5},
        {"no seq after one", 4, body(R"({})"), {true, false}, std::nullopt},
        {"no seq at first", std::nullopt, body("nonsense"), {false, false}, std::nullopt},
        {"a failure", 4, failed(0), {true, true}, std::nullopt},
        {"a 401", std::nullopt, failed(401), {true, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        // `listen_step` updates this state in place, so the counter is compared after the call,
        // next to the step it returned.
        ListenState state{c.before};
        const ListenStep step = listen_step(state, c.answer);
        EXPECT_EQ(step.mark, c.step.mark) << c.what;
        EXPECT_EQ(step.pause, c.step.pause) << c.what;
        EXPECT_EQ(state.seq, c.after) << c.what;
    }
}

// Without a known counter the request must not wait; with one it may wait, and it names the
// counter so that the server can tell whether anything is new.
TEST(EventsUrl, WaitsAndNamesTheCounterSeen) {
    EXPECT_EQ(events_url(8080, std::nullopt), "http://127.0.0.1:8080/owner/api/events?wait=0");
    EXPECT_EQ(events_url(8080, 17), "http://127.0.0.1:8080/owner/api/events?wait=25&after=17");
}

// Runs `listen` on a thread of its own for a profile "p" that consists of a folder and an
// `instance.json`. The test plays the daemon with one or two scripted servers and looks at the
// shared `sessions` and `heard` from outside.
class Listening : public TrayTest {
protected:
    void record_port(std::uint16_t port) {
        std::filesystem::create_directories(folder("p"));
        testing::spill(folder("p") / "instance.json.tmp", "{\"pid\":1,\"port\":" + std::to_string(port) + "}");
        // The record is written under another name and then renamed over the real one. A rename
        // replaces the file in one step, so a listener already running reads the old port or the
        // new one, never half a record.
        std::filesystem::rename(folder("p") / "instance.json.tmp", folder("p") / "instance.json");
    }
    void begin() {
        // The thread gets its own copies of the two shared pointers, so listener and test work on
        // the same objects. Record a port before this call, and put a token first if the test
        // needs one.
        thread = std::thread(listen, folder("p"), "p", sessions, heard);
    }
    void end(std::initializer_list<ScriptedHttp*> servers) {
        // The order matters: with the folder gone first, a listener woken by the stopping servers
        // finds its profile removed. Stopping the servers lets go of held polls, and the join then
        // waits for `listen` to return.
        std::filesystem::remove_all(folder("p"));
        for (auto* server : servers) server->stop();
        thread.join();
    }
    static bool asked_for(const std::vector<Asked>& asked, const std::string& target) {
        // Targets are compared whole, query included, so "after=5" does not match a request with
        // "after=56".
        for (const auto& a : asked)
            if (a.target == target) return true;
        return false;
    }

    std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
    std::shared_ptr<Heard> heard = std::make_shared<Heard>();
    std::thread thread;
};

TEST_F(Listening, MarksOnceForTheFirstAnswerAndOnceForAChange) {
    std::atomic<std::uint64_t> seq{5};
    // The handler needs the server it is passed to, which does not exist yet. The pointer is set
    // before the port is recorded, so no listener can reach the handler while it is null.
    ScriptedHttp* self = nullptr;
    ScriptedHttp server([&](const Asked& a) -> Answer {
        if (a.authorization != "Bearer t1") return {401, "no"};
        if (a.target.find("&after=") != std::string::npos) {
            // The 7 is the length of "&after=", so a target ending in "&after=5" gives "5". The
            // handler then holds the poll until the counter differs, and reads the counter afresh
            // for its answer.
            const std::string after = a.target.substr(a.target.find("&after=") + 7);
            self->wait_in_handler([&] { return std::to_string(seq.load()) != after; });
        }
        return {200, "{\"seq\":" + std::to_string(seq.load()) + "}"};
    });
    self = &server;
    record_port(server.port());
    sessions->put("p", "t1");
    begin();
    // A poll with "after=5" can only follow the answer that carried 5, so the first mark can be
    // checked here without sleeping.
    ASSERT_TRUE(server.wait_for([](auto& asked) { return asked_for(asked, "/owner/api/events?wait=25&after=5"); }));
    EXPECT_EQ(heard->take(), std::set<std::string>{"p"});
    // `take` also empties the set, so a second mark for the same answer would show up here.
    EXPECT_TRUE(heard->take().empty()) << "an unchanged counter marks nothing";
    // The counter changes before the poke; a handler woken earlier would find it unchanged and go
    // back to waiting.
    seq = 6;
    server.poke();
    ASSERT_TRUE(server.wait_for([](auto& asked) { return asked_for(asked, "/owner/api/events?wait=25&after=6"); }));
    EXPECT_EQ(heard->take(), std::set<std::string>{"p"});
    end({&server});
}

// As the daemon answers: a long poll without `after` waits for the next
// change. A change made before the listener's first poll (a request handed
// out for 3 s only) must still mark the profile at once.
TEST_F(Listening, TheFirstPollAnswersAtOnce) {
    std::atomic<std::uint64_t> seq{3};
    ScriptedHttp* self = nullptr;
    ScriptedHttp server([&](const Asked& a) -> Answer {
        const std::string now = std::to_string(seq.load());
        // Only a request with "wait=0" is answered at once. A long poll without "after" takes the
        // current counter as its base and is held, so a listener that opened with one would never
        // get to "after=3" and the wait below would fail.
        if (a.target.find("wait=0") == std::string::npos) {
            const auto at = a.target.find("&after=");
            const std::string after = at == std::string::npos ? now : a.target.substr(at + 7);
            self->wait_in_handler([&] { return std::to_string(seq.load()) != after; });
        }
        return {200, "{\"seq\":" + std::to_string(seq.load()) + "}"};
    });
    self = &server;
    record_port(server.port());
    sessions->put("p", "t");
    begin();
    EXPECT_TRUE(server.wait_for([](auto& asked) { return asked_for(asked, "/owner/api/events?wait=25&after=3"); }));
    EXPECT_EQ(heard->take(), std::set<std::string>{"p"});
    end({&server});
}

TEST_F(Listening, A401DropsTheOldTokenButNotANewerOne) {
    std::atomic<int> refusals{0};
    ScriptedHttp* self = nullptr;
    ScriptedHttp server([&](const Asked& a) -> Answer {
        if (a.authorization == "Bearer old") {
            // Another caller bought a newer session meanwhile.
            if (refusals++ == 1) sessions->put("p", "newer");
            return {401, "signed out"};
        }
        if (a.authorization == "Bearer newer") {
            // A condition that never holds keeps this poll open until `end` stops the server, so
            // the listener stays quiet while the test checks the session.
            self->wait_in_handler([] { return false; });
            return {200, R"({"seq":1})"};
        }
        return {500, "?"};
    });
    self = &server;
    record_port(server.port());
    sessions->put("p", "old");
    begin();
    // The first 401 must have removed "old", as nothing has replaced it yet.
    ASSERT_TRUE(testing::eventually([&] { return !sessions->get("p"); }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(10)));
    EXPECT_TRUE(heard->take().contains("p"));
    // The event loop buys a session again; its token is refused once more,
    // but by then a newer one stands, and it stays.
    sessions->put("p", "old");
    ASSERT_TRUE(server.wait_for([](auto& asked) {
        for (const auto& a : asked)
            if (a.authorization == "Bearer newer") return true;
        return false;
    }));
    // The second 401 was for "old". Dropping the profile's session without comparing tokens would
    // have removed "newer" here.
    EXPECT_EQ(sessions->get("p"), "newer");
    end({&server});
}

TEST_F(Listening, FollowsTheDaemonToANewPort) {
    std::atomic<bool> moved{false};
    ScriptedHttp* first_self = nullptr;
    ScriptedHttp first([&](const Asked& a) -> Answer {
        if (a.target.find("&after=") != std::string::npos) first_self->wait_in_handler([&] { return moved.load(); });
        return {200, R"({"seq":1})"};
    });
    first_self = &first;
    ScriptedHttp* second_self = nullptr;
    ScriptedHttp second([&](const Asked&) -> Answer {
        // This server holds each request until it is stopped, so the listener cannot have learned
        // a counter from it.
        second_self->wait_in_handler([] { return false; });
        return {200, R"({"seq":1})"};
    });
    second_self = &second;
    record_port(first.port());
    sessions->put("p", "t");
    begin();
    ASSERT_TRUE(first.wait_for([](auto& asked) { return asked_for(asked, "/owner/api/events?wait=25&after=1"); }));
    // The new port is recorded while the listener is still held by the first server. Only then is
    // that poll released, so the next one finds the new record.
    record_port(second.port());
    moved = true;
    first.poke();
    // The "after=1" must come from the first server, which shows that the counter is kept across
    // the change of port.
    ASSERT_TRUE(second.wait_for([](auto& asked) { return asked_for(asked, "/owner/api/events?wait=25&after=1"); }));
    end({&first, &second});
}

TEST_F(Listening, WithoutATokenItMarksAndBuysNothing) {
    ScriptedHttp server([](const Asked&) -> Answer { return {200, R"({"seq":1})"}; });
    record_port(server.port());
    begin();
    ASSERT_TRUE(testing::eventually([&] { return heard->take().contains("p"); }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(10)));
    // Buying a session would also be a request to this port, so an empty list rules out both a
    // poll and a purchase.
    EXPECT_TRUE(server.asked().empty());
    end({&server});
}

// The owner API of one stand-in daemon: a session for its codes, and the
// answers a test sets.
class OwnerApi : public TrayTest {
protected:
    OwnerApi()
        : server([this](const Asked& a) -> Answer {
              // Handlers run on the server's connection threads while the test changes the
              // answers, so both sides take this mutex.
              std::lock_guard lock(mutex);
              if (a.target == "/owner/api/session") {
                  // Each purchase is counted, refused ones too, whatever method was used.
                  ++sessions_bought;
                  return session_answer;
              }
              // Keys are the method, a space and the exact target with its query, as in "GET
              // /owner/api/events?wait=0". A request without an entry gets a 404.
              auto it = answers.find(a.method + " " + a.target);
              return it == answers.end() ? Answer{404, "no"} : it->second;
          }),
          env({{"STAND_IN_PORT", std::to_string(server.port())}}) {}

    void set(const std::string& key, Answer answer) {
        std::lock_guard lock(mutex);
        answers[key] = std::move(answer);
    }
    int bought() {
        std::lock_guard lock(mutex);
        return sessions_bought;
    }

    // The members up to `sessions_bought` are declared before `server` because its handler uses
    // them: they exist before the first request and outlive the server's threads. `env` comes last
    // since it needs the server's port.
    std::mutex mutex;
    std::map<std::string, Answer> answers;
    Answer session_answer{200, R"({"token":"tok"})"};
    int sessions_bought = 0;
    ScriptedHttp server;
    SettingsFor env;
};

TEST_F(OwnerApi, BuysASessionOnceAndKeepsIt) {
    make_profile("alice");
    auto s = supervisor("alice");
    ASSERT_TRUE(s.start("alice"));
    auto api = owner_api_for(s, "alice");
    ASSERT_TRUE(api.has_value()) << api.error().message;
    EXPECT_EQ(api->base, "http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(api->token, "tok");
    ASSERT_TRUE(owner_api_for(s, "alice"));
    EXPECT_EQ(bought(), 1);
    // The first request of all must be the purchase, carrying the code in its body.
    EXPECT_EQ(server.asked().front().body, R"({"code":"code1"})");
    s.stop_all();
}

TEST_F(OwnerApi, SessionFailuresAreSaid) {
    make_profile("alice");
    auto s = supervisor("alice");
    // The profile exists but was not started, so the failure comes before any request is made.
    auto none = owner_api_for(s, "alice");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "alice recorded no port");
    ASSERT_TRUE(s.start("alice"));
    // Each body comes with status 200 but has no usable token: a number, an array, and text that
    // is not JSON. All three give the same message, and none may leave a session behind, or the
    // next round would not ask again.
    for (const Answer& answer : {Answer{200, R"({"token":7})"}, Answer{200, "[]"}, Answer{200, "not json"}}) {
        {
            // The inner block releases the mutex before the call below; the handler needs it to
            // answer, so holding it would stall the request.
            std::lock_guard lock(mutex);
            session_answer = answer;
        }
        auto got = owner_api_for(s, "alice");
        ASSERT_FALSE(got) << answer.body;
        EXPECT_EQ(got.error().message, "no session token");
    }
    {
        std::lock_guard lock(mutex);
        session_answer = {403, "that code is spent"};
    }
    auto refused = owner_api_for(s, "alice");
    ASSERT_FALSE(refused);
    // For a refusal the body of the answer becomes the message.
    EXPECT_EQ(refused.error().message, "that code is spent");
    s.stop_all();
}

TEST_F(OwnerApi, EntryLinkCarriesAFreshCodeInTheFragment) {
    make_profile("alice");
    auto s = supervisor("alice");
    // The test never calls `start`, yet a link must come back. The query goes before the "#" and
    // the last argument after the code. Browsers do not send the fragment to the server, so the
    // code stays out of the request line.
    auto url = owner_url_with(s, "?go=settings&at=welcome", "&x");
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(server.port()) + "/owner/enter?go=settings&at=welcome#code1&x");
    s.stop_all();
}

TEST_F(OwnerApi, StillOpeningAsksUntilZeroOncePerProcess) {
    make_profile("alice");
    auto s = supervisor("alice");
    EXPECT_EQ(still_opening(s), 0u) << "not running";
    ASSERT_TRUE(s.start("alice"));
    set("GET /owner/api/stats", {200, R"({"opening":3})"});
    EXPECT_EQ(still_opening(s), 3u);
    set("GET /owner/api/stats", {200, R"({"opening":"many"})"});
    EXPECT_EQ(still_opening(s), 0u);
    set("GET /owner/api/stats", {200, R"({"opening":0})"});
    EXPECT_EQ(still_opening(s), 0u);
    set("GET /owner/api/stats", {200, R"({"opening":9})"});
    // The server would now say 9, so a 0 can only come from what was remembered, and an unchanged
    // number of requests confirms that it was not asked.
    const auto asked = server.asked().size();
    EXPECT_EQ(still_opening(s), 0u) << "this process said it is open";
    EXPECT_EQ(server.asked().size(), asked);
    // A new process of the same profile is asked again.
    s.stop("alice");
    ASSERT_TRUE(s.start("alice"));
    // The 9 shows that the remembered answer belonged to the earlier process and not to the
    // profile.
    EXPECT_EQ(still_opening(s), 9u);
    s.stop_all();
}

TEST_F(OwnerApi, OnboardedReadsTheDisplayName) {
    make_profile("alice");
    auto s = supervisor("alice");
    EXPECT_EQ(onboarded(s), std::nullopt) << "not running";
    ASSERT_TRUE(s.start("alice"));
    struct Case {
        Answer me;
        std::optional<bool> onboarded;
    };
    // There are three outcomes: a name that is more than blanks gives true, JSON without such a
    // name gives false, and an answer that cannot be read or a failed call gives none.
    const std::vector<Case> cases = {
        {{200, R"({"display":{"name":"Ada"}})"}, true},
        {{200, R"({"display":{"name":"  "}})"}, false},
        {{200, R"({"display":{}})"}, false},
        {{200, R"({"other":1})"}, false},
        {{200, R"({"display":"garbage"})"}, false},
        {{200, "not json"}, std::nullopt},
        {{500, "broken"}, std::nullopt},
    };
    // The 500 has to stay last: it drops the session, so a case after it would buy another and the
    // count of 1 below would no longer hold.
    for (const auto& c : cases) {
        set("GET /owner/api/me", c.me);
        EXPECT_EQ(onboarded(s), c.onboarded) << c.me.body;
    }
    // The failed call dropped the session: the next reading buys another.
    EXPECT_EQ(bought(), 1);
    set("GET /owner/api/me", {200, R"({"display":{"name":"Ada"}})"});
    EXPECT_EQ(onboarded(s), true);
    EXPECT_EQ(bought(), 2);
    s.stop_all();
}

TEST_F(OwnerApi, DueGivesHeardNamesAndStartsOneListenerPerChild) {
    make_profile("alice");
    auto s = supervisor("alice");
    ASSERT_TRUE(s.start("alice"));
    set("GET /owner/api/events?wait=0", {200, R"({"seq":1})"});
    // With a token already stored, the listener can poll without anyone buying a session first.
    s.sessions->put("alice", "tok");
    (void)due(s);
    EXPECT_EQ(s.watched, std::set<std::string>{"alice"});
    // The listener marks the profile from its own thread, so `due` is called again until the name
    // turns up.
    ASSERT_TRUE(testing::eventually([&] { return due(s).contains("alice"); }, std::chrono::seconds(30),
                                    std::chrono::milliseconds(20)));
    // Every child is due again once 30 s have passed since the last full pass.
    s.last_full -= std::chrono::seconds(31);
    EXPECT_TRUE(due(s).contains("alice"));
    s.stop_all();
    std::filesystem::remove_all(folder("alice"));
    (void)due(s);
    // With the folder gone, a single call to `due` must forget the listener's name.
    EXPECT_TRUE(s.watched.empty());
}

}  // namespace sessions_test
}  // namespace tarnwick::tray
