// Presence between contacts at the daemon, over the real book of a live
// home and a planted PRESENCE request: what is noted and announced, the
// home side's refusals, whom each telling chooses, at most eight tellings
// at once, and the quiet forgotten, all on a clock the test moves.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/runtime.hpp"
#include "daemon/shutdown.hpp"
#include "model/keeper.hpp"
#include "opening_fixture.hpp"

namespace tarnwick::daemon::presence_test {
namespace {

using std::chrono::seconds;

class Presence : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        (void)live_home();
        for (auto* who : {&ann, &bob, &cat}) {
            *who = "did:dht:" + hail::SigningKey::generate().address();
            ASSERT_TRUE(set_book(*d, *who, who == &ann ? "Ann" : who == &bob ? "Bob" : "Cat"));
        }
        // Each telling answers as `answers` says, the home's word by default.
        d->people().presence_ask.set([this](std::string_view did, std::string_view word) -> Result<std::string> {
            std::lock_guard lock(mutex);
            asked.emplace_back(std::string(did) + " " + std::string(word));
            const auto planted = answers.find(std::string(did));
            if (planted != answers.end()) return planted->second;
            return std::string(R"({"can":{"chat":true},"state":"online"})");
        });
        (void)told();
    }
    std::size_t presence_notices() {
        std::size_t n = 0;
        for (const auto& t : told()) n += t.starts_with("presence") ? 1u : 0u;
        return n;
    }
    std::vector<std::string> asked_now() {
        std::lock_guard lock(mutex);
        return std::exchange(asked, {});
    }
    std::string state_of(const std::string& did) {
        const ordered_json view = presence_view(*d);
        for (const auto& c : view["contacts"])
            if (c["did"] == did) return c["state"].get<std::string>();
        return "absent";
    }

    std::string ann, bob, cat;
    std::mutex mutex;
    std::vector<std::string> asked;
    std::map<std::string, Result<std::string>> answers;
};

TEST_F(Presence, AChangeOfStateIsAnnouncedOnce) {
    struct Step {
        const char* word;
        std::string state;  // in the view afterwards
        bool announced;
    };
    const Step steps[] = {
        {R"({"state":"offline"})", "offline", false},  // never heard: nothing
        {R"({"can":{"x":1},"state":"online"})", "online", true},
        {R"({"can":{"x":2},"state":"online"})", "online", false},
        {R"({"state":"active"})", "active", true},
        {R"({"state":7})", "offline", true},  // no text state: offline
        {R"({"state":"online"})", "online", true},
        {R"("online")", "offline", true},
    };
    for (const auto& s : steps) {
        note_presence(*d, ann, json::parse(s.word));
        EXPECT_EQ(state_of(ann), s.state) << s.word;
        EXPECT_EQ(presence_notices(), s.announced ? 1u : 0u) << s.word;
    }
}

TEST_F(Presence, TheViewListsTheBookInOrder) {
    clock.set_wall(1'700'000'123'000);
    note_presence(*d, bob, json::parse(R"({"can":{"x":[1]},"state":"online"})"));
    note_presence(*d, "did:dht:notacontact", json::parse(R"({"state":"online"})"));
    const ordered_json view = presence_view(*d);
    EXPECT_EQ(to_compact(view["contacts"][1]),
              R"({"at":1700000123,"can":{"x":[1]},"did":")" + bob + R"(","name":"Bob","state":"online"})");
    EXPECT_EQ(to_compact(view["contacts"][0]), R"({"at":null,"can":null,"did":")" + ann + R"(","name":"Ann","state":"offline"})");
    EXPECT_EQ(view["contacts"].size(), 3u);
    EXPECT_EQ(view["on"], true);
}

TEST_F(Presence, TheHomeSideRefusesWithNothing) {
    const std::string word = R"({"state":"online"})";
    struct Case {
        const char* what;
        std::string from;
        std::string body;
    };
    const Case refused[] = {
        {"a stranger", "did:dht:stranger", word},
        {"not JSON", ann, "{online"},
        {"past 4 KiB", ann, R"({"can":{"x":")" + std::string(4096, 'x') + R"("},"state":"online"})"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(heard_presence(*d, c.from, c.body)) << c.what;
        EXPECT_TRUE(heard_online(*d).empty()) << c.what;
    }
    // A blocked person leaves the book and is refused as any stranger.
    ASSERT_TRUE(block(*d, cat));
    EXPECT_FALSE(heard_presence(*d, cat, word));
    // Exactly 4 KiB is read.
    std::string at_bound = R"({"can":{"x":""},"state":"online"})";
    at_bound.insert(at_bound.find("\"\"") + 1, std::string(4096 - at_bound.size(), 'x'));
    ASSERT_EQ(at_bound.size(), 4096u);
    EXPECT_EQ(heard_presence(*d, ann, at_bound), R"({"can":{},"state":"online"})");
    EXPECT_EQ(heard_online(*d), std::vector<std::string>{ann});

    // Presence off: refused and not noted, and the map was cleared.
    ASSERT_TRUE(set_presence(*d, false));
    EXPECT_TRUE(heard_online(*d).empty());
    EXPECT_FALSE(heard_presence(*d, ann, word));
    EXPECT_TRUE(heard_online(*d).empty());
    EXPECT_EQ(presence_view(*d)["on"], false);
    ASSERT_TRUE(set_presence(*d, true));
    EXPECT_TRUE(d->keeper().presence.value_or(false));
}

TEST_F(Presence, AWordWithoutAStateIsOfflineButStillPushesChatsOncePerMinute) {
    auto pushed_at = [&]() -> std::optional<presence::Instant> {
        auto& c = d->people().contacts;
        std::lock_guard lock(c.push_mutex);
        const auto at = c.pushed.find(ann);
        if (at == c.pushed.end()) return std::nullopt;
        return at->second;
    };
    // A push runs on its own and a word heard while it runs pushes nothing,
    // so each step waits for the one before to end.
    auto push_ended = [&] {
        auto& c = d->people().contacts;
        const auto until = std::chrono::steady_clock::now() + k_wait;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(c.push_mutex);
                if (!c.pushing.contains(ann)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };
    note_presence(*d, ann, json::parse(R"({"state":"online"})"));
    EXPECT_EQ(heard_presence(*d, ann, R"({"state":"offline"})"), R"({"can":{},"state":"online"})");
    EXPECT_TRUE(heard_online(*d).empty());
    EXPECT_FALSE(pushed_at());  // a goodbye pushes nothing

    // The pushes run as tasks of the runtime, as the door's requests do.
    const auto first = on_runtime([&] { return heard_presence(*d, ann, "{}"); });
    EXPECT_TRUE(first);
    EXPECT_TRUE(heard_online(*d).empty());
    const auto at = pushed_at();
    ASSERT_TRUE(at);
    ASSERT_TRUE(push_ended());
    clock.advance(seconds(59));
    on_runtime([&] { return heard_presence(*d, ann, R"({"state":"online"})"); });
    EXPECT_EQ(pushed_at(), at);
    clock.advance(seconds(1));
    on_runtime([&] { return heard_presence(*d, ann, R"({"state":"online"})"); });
    EXPECT_NE(pushed_at(), at);
}

TEST_F(Presence, TellingNotesTheAnswerAndEveryFailureAsOffline) {
    answers.emplace(bob, std::unexpected(Error{ErrorKind::unavailable, "their home is closed"}));
    answers.emplace(cat, std::string("not json"));
    note_presence(*d, bob, json::parse(R"({"state":"online"})"));
    say_hello(*d);
    const auto sent = asked_now();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], ann + R"( {"can":{},"state":"online"})");
    EXPECT_EQ(state_of(ann), "online");
    EXPECT_EQ(state_of(bob), "offline");
    EXPECT_EQ(state_of(cat), "offline");
    auto& c = d->people().contacts;
    std::lock_guard lock(c.said_mutex);
    EXPECT_EQ(c.told.size(), 3u);  // answered or not
    EXPECT_EQ(c.last_said, "online");
}

// A telling that fails late leaves what the contact said while it ran; a
// word heard before it began is forgotten as usual.
TEST_F(Presence, AFailedTellingLeavesAWordHeardWhileItRan) {
    const json online = json::parse(R"({"state":"online"})");
    note_presence(*d, bob, online);
    d->people().presence_ask.set([&](std::string_view did, std::string_view) -> Result<std::string> {
        if (did == ann) {
            clock.advance(seconds(1));
            note_presence(*d, ann, online);
        }
        return std::unexpected(Error{ErrorKind::unavailable, "their home is closed"});
    });
    (void)told();
    say_hello(*d);
    EXPECT_EQ(state_of(ann), "online");
    EXPECT_EQ(state_of(bob), "offline");
    EXPECT_EQ(state_of(cat), "offline");
    EXPECT_EQ(presence_notices(), 2u);  // ann came, bob went; cat was never heard
}

TEST_F(Presence, TheTickTellsTheOnlineWhoseWordChangedOrWhoWereToldLongAgo) {
    answers.emplace(cat, std::unexpected(Error{ErrorKind::unavailable, "down"}));
    say_hello(*d);  // ann and bob online, cat told and failed
    ASSERT_EQ(asked_now().size(), 3u);
    EXPECT_EQ(heard_online(*d).size(), 2u);

    say_to_online(*d);  // the same word, told just now: nobody
    EXPECT_TRUE(asked_now().empty());
    clock.advance(seconds(1200));
    say_to_online(*d);  // exactly 1200 s: not yet
    EXPECT_TRUE(asked_now().empty());
    clock.advance(seconds(1));
    say_to_online(*d);  // past it: both online, never the failed one
    EXPECT_EQ(asked_now().size(), 2u);

    // Someone heard online but never told is told at the next tick.
    const std::string dan = "did:dht:" + hail::SigningKey::generate().address();
    ASSERT_TRUE(set_book(*d, dan, "Dan"));
    note_presence(*d, dan, json::parse(R"({"state":"online"})"));
    say_to_online(*d);
    EXPECT_EQ(asked_now(), std::vector<std::string>{dan + R"( {"can":{},"state":"online"})"});

    // A changed word tells everyone online.
    {
        auto& c = d->people().contacts;
        std::lock_guard lock(c.said_mutex);
        c.last_said = "active";
    }
    say_to_online(*d);
    EXPECT_EQ(asked_now().size(), 3u);

    // Presence off: nothing is told.
    ASSERT_TRUE(set_presence(*d, false));
    say_hello(*d);
    say_to_online(*d);
    EXPECT_TRUE(asked_now().empty());
}

// A person met through an invitation is told my state as they become a
// contact, not at the next start; one already in the book is not told again.
TEST_F(Presence, ANewContactIsGreetedAtOnce) {
    const std::string dan = "did:dht:" + hail::SigningKey::generate().address();
    (void)asked_now();
    keep_contact(*d, dan, "", "Dan");
    EXPECT_EQ(asked_now(), std::vector<std::string>{dan + R"( {"can":{},"state":"online"})"});
    EXPECT_EQ(state_of(dan), "online") << "its answer is heard";
    keep_contact(*d, ann, "", "Ann");
    EXPECT_TRUE(asked_now().empty());
    ASSERT_TRUE(set_presence(*d, false));
    const std::string eve = "did:dht:" + hail::SigningKey::generate().address();
    keep_contact(*d, eve, "", "Eve");
    EXPECT_TRUE(asked_now().empty()) << "presence off greets nobody";
}

TEST_F(Presence, TheGoodbyeTellsThoseOnlineOfflineAndQuietOnesAreForgotten) {
    note_presence(*d, ann, json::parse(R"({"state":"online"})"));
    clock.advance(seconds(100));
    note_presence(*d, bob, json::parse(R"({"state":"online"})"));
    clock.advance(seconds(2600));
    EXPECT_FALSE(forget_quiet(*d));  // ann heard exactly 2700 s ago
    clock.advance(seconds(1));
    EXPECT_TRUE(forget_quiet(*d));
    EXPECT_EQ(heard_online(*d), std::vector<std::string>{bob});

    answers.emplace(bob, std::string(R"({"state":"online"})"));
    say_goodbye(*d);
    EXPECT_EQ(asked_now(), std::vector<std::string>{bob + R"( {"can":{},"state":"offline"})"});
    auto& c = d->people().contacts;
    std::lock_guard lock(c.said_mutex);
    EXPECT_EQ(c.last_said, "offline");
}

TEST_F(Presence, AtMostEightTellingsRunAtOnceAndACutStartsNoMore) {
    std::vector<std::string> many;
    for (int i = 0; i < 17; ++i) {
        many.push_back("did:dht:" + hail::SigningKey::generate().address());
        ASSERT_TRUE(set_book(*d, many.back(), "P" + std::to_string(i)));
    }
    const std::size_t total = many.size() + 3;
    std::mutex m;
    std::condition_variable cv;
    std::size_t in_flight = 0, most = 0, started = 0;
    d->people().presence_ask.set([&](std::string_view, std::string_view) -> Result<std::string> {
        std::unique_lock lock(m);
        ++started;
        most = std::max(most, ++in_flight);
        cv.notify_all();
        // Each waits until eight are in flight together (or the last ones started).
        cv.wait_for(lock, seconds(20), [&] { return in_flight >= 8 || started == total; });
        --in_flight;
        return std::string(R"({"state":"online"})");
    });
    Runtime pool{1, 10};
    std::promise<void> done;
    pool.blocking([&] {
        say_hello(*d);
        done.set_value();
    });
    done.get_future().get();
    EXPECT_EQ(most, 8u);
    EXPECT_EQ(started, total);

    // A cut before the goodbye starts tells nobody, and the call still ends.
    auto cut = std::make_shared<std::atomic<bool>>(true);
    started = 0;
    say_goodbye(*d, cut);
    EXPECT_EQ(started, 0u);
}

TEST_F(Presence, TheTickNotesTheQuietBeforeItTellsAndTellsNobodyWhenOff) {
    auto never_told = [&] {
        auto& c = d->people().contacts;
        std::lock_guard lock(c.said_mutex);
        c.told.clear();
    };
    // Heard exactly 2700 s ago is not yet quiet: told, since never told.
    note_presence(*d, bob, json::parse(R"({"state":"online"})"));
    clock.advance(seconds(2700));
    presence_tick(*d);
    EXPECT_EQ(asked_now(), std::vector<std::string>{bob + R"( {"can":{},"state":"online"})"});

    // 2701 s: noted offline before the telling step, so not told.
    clock.advance(seconds(2701));
    note_presence(*d, cat, json::parse(R"({"state":"online"})"));
    never_told();
    (void)told();
    presence_tick(*d);
    EXPECT_EQ(asked_now(), std::vector<std::string>{cat + R"( {"can":{},"state":"online"})"});
    EXPECT_EQ(heard_online(*d), std::vector<std::string>{cat});
    EXPECT_EQ(presence_notices(), 1u);  // bob went offline

    // Presence off: the quiet are still noted offline; nobody is told and
    // the last word stays.
    note_presence(*d, ann, json::parse(R"({"state":"online"})"));
    clock.advance(seconds(2701));
    note_presence(*d, cat, json::parse(R"({"state":"online"})"));
    never_told();
    {
        auto& c = d->people().contacts;
        std::lock_guard lock(c.said_mutex);
        c.last_said = "active";
    }
    ASSERT_TRUE(edit_keeper(*d, [](keeper::Keeper& k) { k.presence = false; }));
    presence_tick(*d);
    EXPECT_TRUE(asked_now().empty());
    EXPECT_EQ(heard_online(*d), std::vector<std::string>{cat});
    auto& c = d->people().contacts;
    std::lock_guard lock(c.said_mutex);
    EXPECT_EQ(c.last_said, "active");
}

TEST_F(Presence, TheGoodbyeIsCutAtItsLimit) {
    for (int i = 0; i < 4; ++i) {
        const std::string did = "did:dht:" + hail::SigningKey::generate().address();
        ASSERT_TRUE(set_book(*d, did, "P"));
        note_presence(*d, did, json::parse(R"({"state":"online"})"));
    }
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::size_t started = 0, ended = 0;
    d->people().presence_ask.set([&](std::string_view, std::string_view word) -> Result<std::string> {
        EXPECT_EQ(word, R"({"can":{},"state":"offline"})");
        std::unique_lock lock(m);
        ++started;
        cv.wait(lock, [&] { return released; });
        ++ended;
        cv.notify_all();
        return std::string("{}");
    });
    ShutdownLimits limits;
    limits.goodbye = std::chrono::milliseconds(50);
    shutdown(*d, limits);  // returns with the first telling still held
    std::unique_lock lock(m);
    EXPECT_EQ(started, 1u);
    released = true;
    cv.notify_all();
    cv.wait(lock, [&] { return ended == 1; });
    lock.unlock();
    // What had not started by the cut is dropped.
    EXPECT_EQ(started, 1u);
}

}  // namespace
}  // namespace tarnwick::daemon::presence_test
