// Following local changes: the coalescing of touches (first delays and
// windows at their boundaries on a clock the test moves), which spaces are
// fast, the steps of a follow-up task and their order, and owed pushes
// with their back-off and give-up.

#include <gtest/gtest.h>

#include <sstream>

#include "daemon/caches.hpp"
#include "daemon/spaces_fixture.hpp"
#include "daemon/sync/sync.hpp"

namespace tarnwick::daemon::follow_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;

// The Coalescing tests pass every instant to Touches as an argument, as offsets from this one, so
// no test sleeps and the boundaries can be hit to the millisecond.
const Instant t0 = Instant(seconds(1000));

// Each case gets a fresh Touches, so no earlier taking lengthens the wait and the first delay
// shows alone. The push flag decides it: 50 ms in a fast space, 400 ms in another, and nothing to
// wait for when push is not set, whatever the exchange flag says.
TEST(Coalescing, TheFirstDelays) {
    struct Case {
        bool fast;
        TouchFlags flags;
        Duration wait;
    };
    const Case cases[] = {
        {true, {false, true}, milliseconds(50)},   {true, {true, true}, milliseconds(50)},
        {true, {true, false}, milliseconds(0)},    {false, {false, true}, milliseconds(400)},
        {false, {true, true}, milliseconds(400)},  {false, {true, false}, milliseconds(0)},
        {false, {false, false}, milliseconds(0)},
    };
    for (const auto& c : cases) {
        Touches touches;
        // An empty result means that no new task is wanted, which is not the same as a wait of
        // zero: the comparison fails on an empty result, even for the cases that expect 0 ms.
        EXPECT_EQ(touches.touch("S", c.fast, c.flags, t0), c.wait) << c.fast << c.flags.exchange << c.flags.push;
    }
}

// The wait is the longer of two times: the first delay and what is left of the window since the
// last taking, 5 s for ordinary spaces and 250 ms for fast ones. A push 4700 ms after a taking has
// 300 ms of window left, so the 400 ms delay wins; at 4500 ms the remaining 500 ms win.
TEST(Coalescing, TheWindowCountsFromTheLastTaking) {
    struct Case {
        bool fast;
        bool push;
        Duration since;  // from the last task's taking to the touch
        Duration wait;
    };
    const Case cases[] = {
        {false, false, seconds(1), seconds(4)},
        {false, true, seconds(1), seconds(4)},
        {false, false, milliseconds(4999), milliseconds(1)},
        {false, false, seconds(5), milliseconds(0)},          // the window has passed
        {false, true, seconds(5), milliseconds(400)},
        {false, true, milliseconds(4700), milliseconds(400)},  // the first delay is the longer
        {false, true, milliseconds(4500), milliseconds(500)},
        {true, true, milliseconds(100), milliseconds(150)},
        {true, true, milliseconds(200), milliseconds(50)},
        {true, false, milliseconds(249), milliseconds(1)},
        {true, false, milliseconds(250), milliseconds(0)},
        {true, true, seconds(1), milliseconds(50)},
    };
    for (const auto& c : cases) {
        Touches touches;
        ASSERT_TRUE(touches.touch("S", c.fast, {true, true}, t0));
        // Taking at t0 itself, without sitting out the returned wait, opens the window there, so
        // c.since is measured from a known point.
        touches.take("S", t0);
        // Exactly one flag is set in each case, since exchange is the opposite of push here.
        EXPECT_EQ(touches.touch("S", c.fast, {!c.push, c.push}, t0 + c.since), c.wait)
            << c.fast << " " << c.push << " " << std::chrono::duration_cast<milliseconds>(c.since).count();
    }
}

TEST(Coalescing, PendingFlagsMergeAndNeverReschedule) {
    Touches touches;
    EXPECT_EQ(touches.touch("S", false, {false, true}, t0), milliseconds(400));
    // Nine more touches come while the first task waits. Each returns empty, and just the one at i
    // == 5 brings a flag, the exchange.
    for (int i = 1; i < 10; ++i)
        EXPECT_FALSE(touches.touch("S", false, {i == 5, false}, t0 + milliseconds(10 * i)));
    // The push comes from the first touch and the exchange from the fifth of the loop, so merging
    // adds flags and loses none.
    EXPECT_EQ(touches.take("S", t0 + milliseconds(400)), (TouchFlags{true, true}));
    // Once taken, the next touch starts a task again; nothing is pending now.
    EXPECT_EQ(touches.take("S", t0 + seconds(1)), (TouchFlags{}));
    // Exchange only 1 s after a taking waits 4 s; a push then only merges.
    EXPECT_EQ(touches.touch("S", false, {true, false}, t0 + seconds(2)), seconds(4));
    // The 4 s above show that the empty take at t0 + 1 s moved the window too: counted from the
    // take at t0 + 400 ms, 3.4 s would be left.
    EXPECT_FALSE(touches.touch("S", false, {false, true}, t0 + seconds(3)));
    EXPECT_EQ(touches.take("S", t0 + seconds(6)), (TouchFlags{true, true}));
    // The burst's shortcut merges only into a waiting task.
    EXPECT_FALSE(touches.merge_if_pending("S", {true, true}));
    EXPECT_EQ(touches.touch("S", false, {false, true}, t0 + seconds(7)), seconds(4));
    // A merge reports success as a bool and yields no wait, because the task already waiting will
    // carry the added flag.
    EXPECT_TRUE(touches.merge_if_pending("S", {true, false}));
    EXPECT_EQ(touches.take("S", t0 + seconds(11)), (TouchFlags{true, true}));
    // Spaces are apart.
    EXPECT_EQ(touches.touch("T", false, {false, true}, t0 + seconds(11)), milliseconds(400));
}

// A folded touch passes over both the window and the pending task, so two tasks can be under way
// for one space. The flags are handed out once, to whichever task takes first.
TEST(Coalescing, AFoldedTouchStartsAtOnceAndTakesWhatWaits) {
    // Within the window, and while a task waits: a folded touch (the watch's
    // quiet time, another door's nudge) asks for a task now.
    Touches touches;
    ASSERT_TRUE(touches.touch("S", false, {true, true}, t0));
    touches.take("S", t0);
    // This ordinary touch leaves a task waiting until t0 + 5 s, the one that later finds nothing
    // to take.
    EXPECT_EQ(touches.touch("S", false, {false, true}, t0 + seconds(1)), seconds(4));
    EXPECT_EQ(touches.touch("S", false, {true, false}, t0 + seconds(2), Folded::yes), milliseconds(0));
    // The task started now takes both flags; the one still waiting finds none.
    EXPECT_EQ(touches.take("S", t0 + seconds(2)), (TouchFlags{true, true}));
    EXPECT_EQ(touches.take("S", t0 + seconds(5)), (TouchFlags{}));
    // With nothing waiting, at once too, and ordinary touches keep the window.
    EXPECT_EQ(touches.touch("S", true, {false, true}, t0 + seconds(6), Folded::yes), milliseconds(0));
    // This taking opens a window as any other does. The next touch is not fast, so it is held to
    // the 5 s window although the folded touch before it was fast: the length follows the new
    // touch.
    touches.take("S", t0 + seconds(6));
    EXPECT_EQ(touches.touch("S", false, {false, true}, t0 + seconds(7)), seconds(4));
}

// Records the steps of follow-up tasks.
class Steps : public FollowSteps {
public:
    // Each step adds a word to `done`, so a test can compare both which steps ran and their order.
    void mark_got(std::string_view) override { done.push_back("mark_got"); }
    void tell_pages(std::string_view) override { done.push_back("pages"); }
    // True means that the push is still owed; follow_up hands the answer on to note_owed.
    bool push_doors(std::string_view) override {
        done.push_back("push");
        return push_owes;
    }
    void note_owed(std::string_view, bool owed) override { done.push_back(owed ? "owed" : "not owed"); }
    void nudge(std::string_view) override { done.push_back("nudge"); }
    void chat_say(std::string_view) override { done.push_back("chat"); }
    // The two questions, this and paused, leave no word in `done`, so the expected lists hold
    // actions alone.
    bool replica(std::string_view) override { return is_replica; }
    bool paused(std::string_view) override { return is_paused; }
    // An empty optional stands for a turn held elsewhere. Otherwise the pair holds the message
    // left by the exchange before this one and the result of this one, which follow_up compares to
    // decide whether to log.
    std::optional<std::pair<std::string, Result<void>>> exchange_once(std::string_view) override {
        done.push_back(turn_held ? "exchange held elsewhere" : "exchange");
        if (turn_held) return std::nullopt;
        if (exchange_error.empty()) return std::pair<std::string, Result<void>>{before, {}};
        return std::pair<std::string, Result<void>>{before, fail(ErrorKind::unavailable, exchange_error)};
    }
    void again(std::string_view, TouchFlags flags) override {
        done.push_back(std::string("again") + (flags.exchange ? " exchange" : "") + (flags.push ? " push" : ""));
    }

    std::vector<std::string> done;
    bool push_owes = false, is_replica = false, is_paused = false, turn_held = false;
    // Both are messages, and empty means no failure: `before` for the earlier exchange,
    // `exchange_error` for the one about to run.
    std::string before, exchange_error;
};

// The pages are told first, then the doors are pushed to, and the exchange comes last. A second
// push follows the exchange when both flags are set on a replica, and it has its outcome noted
// again but brings no further nudge or chat line.
TEST(FollowUp, TheStepsForEachKindOfSpace) {
    struct Case {
        const char* what;
        TouchFlags flags;
        bool replica, paused, owes;
        std::vector<std::string> done;
    };
    const Case cases[] = {
        {"push in a space served here", {false, true}, false, false, false,
         {"mark_got", "pages", "push", "not owed", "nudge", "chat"}},
        {"a failed push is owed", {false, true}, false, false, true,
         {"mark_got", "pages", "push", "owed", "nudge", "chat"}},
        {"exchange of a space that is no replica", {true, false}, false, false, false, {"mark_got", "pages"}},
        {"both, no replica: no second push", {true, true}, false, false, false,
         {"mark_got", "pages", "push", "not owed", "nudge", "chat"}},
        {"both on a replica", {true, true}, true, false, false,
         {"mark_got", "pages", "push", "not owed", "nudge", "chat", "exchange", "push", "not owed"}},
        {"both on a paused replica: pushed twice, never exchanged", {true, true}, true, true, false,
         {"mark_got", "pages", "push", "not owed", "nudge", "chat", "push", "not owed"}},
        {"exchange only on a replica", {true, false}, true, false, false, {"mark_got", "pages", "exchange"}},
        {"exchange only on a paused replica", {true, false}, true, true, false, {"mark_got", "pages"}},
    };
    for (const auto& c : cases) {
        Steps steps;
        steps.is_replica = c.replica;
        steps.is_paused = c.paused;
        steps.push_owes = c.owes;
        Touches touches;
        testing::TickEnv clock;
        // follow_up gets no flags as an argument but takes them from Touches, so each case must
        // leave some pending first.
        ASSERT_TRUE(touches.touch("S", false, c.flags, clock.steady_now()));
        std::ostringstream log;
        follow_up(steps, touches, clock, "S", log);
        EXPECT_EQ(steps.done, c.done) << c.what;
        // Nothing is logged in these cases, not even for the push that stays owed; that one is
        // seen through note_owed.
        EXPECT_EQ(log.str(), "") << c.what;
    }
}

// When exchange_once comes back empty, the task ends there: the second push is not made now but
// travels as a flag in the call to again, so that it still comes after an exchange.
TEST(FollowUp, AnExchangeWhoseTurnIsHeldIsLeftToALaterTask) {
    // Nothing waits for the turn: the space is touched again with the
    // exchange and, when this task pushed, the push after it.
    struct Case {
        TouchFlags flags;
        std::vector<std::string> done;
    };
    const Case cases[] = {
        {{true, false}, {"mark_got", "pages", "exchange held elsewhere", "again exchange"}},
        {{true, true},
         {"mark_got", "pages", "push", "not owed", "nudge", "chat", "exchange held elsewhere", "again exchange push"}},
    };
    for (const auto& c : cases) {
        Steps steps;
        steps.is_replica = true;
        steps.turn_held = true;
        Touches touches;
        testing::TickEnv clock;
        ASSERT_TRUE(touches.touch("S", false, c.flags, clock.steady_now()));
        std::ostringstream log;
        follow_up(steps, touches, clock, "S", log);
        EXPECT_EQ(steps.done, c.done) << c.flags.push;
        EXPECT_EQ(log.str(), "");
    }
}

// The line depends on the old and new messages together. The same message twice stays silent, a
// different one is printed, and a change from a message to none prints "answering again". Success
// after success prints nothing.
TEST(FollowUp, AnExchangeFailureIsSaidWhenItsMessageChanges) {
    struct Case {
        std::string before, error, line;
    };
    const Case cases[] = {
        {"no answer", "no answer", ""},
        {"no answer", "the door refused the session", "sync S: the door refused the session\n"},
        {"", "no answer", "sync S: no answer\n"},
        {"no answer", "", "sync S: answering again\n"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        Steps steps;
        steps.is_replica = true;
        steps.before = c.before;
        steps.exchange_error = c.error;
        Touches touches;
        testing::TickEnv clock;
        ASSERT_TRUE(touches.touch("S", false, {true, false}, clock.steady_now()));
        std::ostringstream log;
        follow_up(steps, touches, clock, "S", log);
        EXPECT_EQ(log.str(), c.line) << c.before << " / " << c.error;
    }
}

TEST(FollowUp, TouchesBeforeTheTakingArePartOfTheRun) {
    // A touch that arrives after the wait but before the flags are taken
    // rides along; one after the taking starts the next task.
    Steps steps;
    Touches touches;
    testing::TickEnv clock;
    ASSERT_TRUE(touches.touch("S", false, {true, false}, clock.steady_now()));
    clock.advance(milliseconds(10));
    // The empty result shows that the push joined the waiting task instead of asking for its own.
    EXPECT_FALSE(touches.touch("S", false, {false, true}, clock.steady_now()));
    follow_up(steps, touches, clock, "S", std::cerr);
    // Steps is no replica here, so the exchange flag adds no step. The push and what follows it
    // can come only from the touch made 10 ms later.
    EXPECT_EQ(steps.done, (std::vector<std::string>{"mark_got", "pages", "push", "not owed", "nudge", "chat"}));
    clock.advance(seconds(1));
    // 4 s are left of the 5 s window, so follow_up recorded its taking at the clock's present
    // instant.
    EXPECT_EQ(touches.touch("S", false, {false, true}, clock.steady_now()), seconds(4));
}

class TouchedSpaces : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        Touches& touches = d->turns().touches;
        // The daemon's own Touches runs with the recording steps. The fixture keeps a pointer to
        // them too, so tests can read `done` after a task has run.
        touches.steps = steps;
        // The pacer stores the wait and the task instead of scheduling it. Entries with the same
        // index in `waits` and `runs` belong together, and a task runs when a test calls it, in
        // the order the test chooses.
        touches.pacer = [this](Duration wait, std::function<void()> run) {
            waits.push_back(wait);
            runs.push_back(std::move(run));
        };
    }
    std::shared_ptr<Steps> steps = std::make_shared<Steps>();
    std::vector<Duration> waits;
    std::vector<std::function<void()>> runs;
};

TEST_F(TouchedSpaces, FastSpacesAndABurstCostingOneTask) {
    // The address stored under "home" is what makes that space fast, hence the 50 ms expected
    // first below.
    ASSERT_TRUE(d->vault().put("home", as_bytes(std::string("homeaddress"))));
    const std::string chat = own("chat", 5, [](space::Space& r) { r.chat = "c1"; });
    const std::string plain = own("plain", 6);

    ASSERT_TRUE(touched(*d, "homeaddress", Exchange::yes, Push::yes));
    ASSERT_TRUE(touched(*d, chat, Exchange::yes, Push::yes));  // a chat not live here is not fast
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(touched(*d, plain, Exchange::no, Push::yes));
    ASSERT_TRUE(touched(*d, plain, Exchange::yes, Push::no));
    // Thirteen touches ask for three tasks, in the order home, chat, plain: the last ten merge
    // into the plain space's waiting task.
    EXPECT_EQ(waits, (std::vector<Duration>{milliseconds(50), milliseconds(400), milliseconds(400)}));

    raise(chat);
    // Without this run the next touch would merge into the chat's waiting task and add no entry to
    // `waits`. The clock does not move in between, so the whole 250 ms window is left, longer than
    // the 50 ms first delay.
    runs[1]();  // the chat's task takes its flags
    ASSERT_TRUE(touched(*d, chat, Exchange::no, Push::yes));
    EXPECT_EQ(waits.back(), milliseconds(250));  // live now: fast, and one fast window from its last run

    runs[2]();
    // One push is from the chat's first task and one from the plain space's, which stands for ten
    // touches. The home task and the chat's second one are not run.
    EXPECT_EQ(std::count(steps->done.begin(), steps->done.end(), "push"), 2);
}

TEST_F(TouchedSpaces, AFoldedTouchStartsASecondTaskAtOnce) {
    const std::string plain = own("plain", 6);
    ASSERT_TRUE(touched(*d, plain, Exchange::no, Push::yes));
    ASSERT_TRUE(touched(*d, plain, Exchange::yes, Push::no, Folded::yes));
    ASSERT_TRUE(touched(*d, plain, Exchange::no, Push::yes));  // merges into the waiting one
    EXPECT_EQ(waits, (std::vector<Duration>{milliseconds(400), milliseconds(0)}));
    // The task asked for last runs first, as its zero wait would have it. It takes the flags of
    // all three touches, so the older task then finds none and makes no push.
    runs[1]();
    runs[0]();
    EXPECT_EQ(std::count(steps->done.begin(), steps->done.end(), "push"), 1);
}

TEST_F(TouchedSpaces, NoTaskWithoutARuntimeAndNoMarkLeftBehind) {
    // An empty pacer means there is nothing to run a task on. touched must still succeed and must
    // undo its pending mark, or later touches would merge into a task that never comes. The 400 ms
    // below also show that no window was opened.
    d->turns().touches.pacer = nullptr;
    ASSERT_TRUE(touched(*d, "S", Exchange::yes, Push::yes));
    // Nothing is pending: a later touch asks for a task again.
    EXPECT_EQ(d->turns().touches.touch("S", false, {false, true}, clock.steady_now()), milliseconds(400));
}

TEST_F(TouchedSpaces, ATaskAfterTheDaemonWentDoesNothing) {
    ASSERT_TRUE(touched(*d, "S", Exchange::yes, Push::yes));
    // The flag is set after the task was handed to the pacer, so the task itself has to look at it
    // when it starts, before its first step.
    d->stopping = true;
    runs[0]();
    EXPECT_TRUE(steps->done.empty());
}

class Owing : public testing::SpacesTest {
protected:
    // Returns a copy of the entry, or nothing when the space owes no push. Each call reads the map
    // anew, so values from before and after a note_owed can differ.
    std::optional<Owed> owed(const std::string& address) {
        return d->turns().owed.with([&](std::map<std::string, Owed>& map) -> std::optional<Owed> {
            const auto at = map.find(address);
            return at == map.end() ? std::nullopt : std::optional<Owed>(at->second);
        });
    }
};

TEST_F(Owing, TheBackOffDoublesToTenMinutes) {
    const Instant start = clock.steady_now();
    note_owed(*d, "S", true);
    ASSERT_TRUE(owed("S"));
    EXPECT_EQ(owed("S")->next - start, seconds(30));
    EXPECT_EQ(owed("S")->tries, 0u);
    // The wait is 30 s doubled once per try and capped at 600 s: the fourth try gives 480 s, and
    // the fifth would give 960 s and is cut to 600 s.
    const seconds waits[] = {seconds(60), seconds(120), seconds(240), seconds(480), seconds(600), seconds(600),
                             seconds(600), seconds(600), seconds(600), seconds(600)};
    std::uint32_t tries = 0;
    for (const auto wait : waits) {
        // Moves the clock to the very instant the next push is due. The ten rounds add up to 3930
        // s, well short of the day after which a series is given up.
        clock.advance(owed("S")->next - clock.steady_now());
        note_owed(*d, "S", true);
        EXPECT_EQ(owed("S")->next - clock.steady_now(), wait);
        // The count goes on rising after the wait has reached its cap.
        EXPECT_EQ(owed("S")->tries, ++tries);
        EXPECT_EQ(owed("S")->first, start);
    }
    // A success removes the entry; the next failure starts at 30 s again.
    note_owed(*d, "S", false);
    EXPECT_FALSE(owed("S"));
    note_owed(*d, "S", true);
    EXPECT_EQ(owed("S")->next - clock.steady_now(), seconds(30));
    EXPECT_EQ(owed("S")->tries, 0u);
}

// The age of a series is measured from its first failure, so a failure one second before the day
// is over neither ends the series nor renews it.
TEST_F(Owing, ASeriesIsGivenUpAfterADay) {
    note_owed(*d, "S", true);
    clock.advance(seconds(86'399));
    note_owed(*d, "S", true);
    EXPECT_TRUE(owed("S"));
    // Exactly 86,400 s have now passed, and that is already enough: the failure noted next removes
    // the entry instead of scheduling another try.
    clock.advance(seconds(1));
    note_owed(*d, "S", true);  // a day after the first failure
    EXPECT_FALSE(owed("S"));
    note_owed(*d, "S", true);  // a fresh series
    EXPECT_EQ(owed("S")->first, clock.steady_now());
    EXPECT_EQ(owed("S")->next - clock.steady_now(), seconds(30));
}

TEST_F(Owing, TheTickPushesTheDueSpacesInTurn) {
    note_owed(*d, "A", true);
    note_owed(*d, "B", true);
    clock.advance(seconds(10));
    note_owed(*d, "C", true);  // due 10 s later than the others
    // The clock stands at 30 s: A and B are due at this instant, C at 40 s.
    clock.advance(seconds(20));
    std::vector<std::string> pushed;
    const auto push = [&](std::string_view address) {
        pushed.emplace_back(address);
        return address == "A";  // A fails again, B goes through
    };
    // The pass notes each outcome itself: A gets one more try and is next due 60 s later, at 90 s,
    // B's entry goes, and C is left untouched.
    push_owed_with(*d, push);
    EXPECT_EQ(pushed, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(owed("A")->tries, 1u);
    EXPECT_FALSE(owed("B"));
    EXPECT_EQ(owed("C")->tries, 0u);
    pushed.clear();
    // At 39 s C is still one second early, so the pass must not call push at all.
    clock.advance(seconds(9));
    push_owed_with(*d, push);
    EXPECT_TRUE(pushed.empty());
    // At 40 s C is due to the second, and A, due at 90 s, is not pushed along with it.
    clock.advance(seconds(1));
    push_owed_with(*d, push);
    EXPECT_EQ(pushed, (std::vector<std::string>{"C"}));
    EXPECT_FALSE(owed("C"));
}

TEST_F(Owing, APushFromALocalChangeCountsAsOneMoreTry) {
    note_owed(*d, "S", true);
    clock.advance(seconds(5));
    // This failure comes 25 s before the entry was due. It still doubles the wait, counted from
    // now, so the next push is due at 65 s and no longer at 30 s.
    note_owed(*d, "S", true);
    EXPECT_EQ(owed("S")->tries, 1u);
    EXPECT_EQ(owed("S")->next - clock.steady_now(), seconds(60));
}

TEST_F(Owing, AWatchedDoorIsForgottenForItsAuthorAndKey) {
    auto& marks = d->caches().door_watches;
    // A mark is one string: the space, the author with a part after '#', and the key, separated by
    // spaces. Each of the five differs from the others in just what the call below must tell
    // apart.
    marks.put("S did:dht:bob#box ~k");
    marks.put("S did:dht:bob#pc ~k");
    marks.put("S did:dht:bob#pc ~other");
    marks.put("S did:dht:bobby#pc ~k");
    marks.put("T did:dht:bob#pc ~k");
    // Marks go when space, author and key all match, whatever stands after the '#'. The author has
    // to end at the '#': a bare prefix match on did:dht:bob would drop the mark of did:dht:bobby
    // as well.
    door_watched(*d, "S", "did:dht:bob", "~k");
    EXPECT_FALSE(marks.contains("S did:dht:bob#box ~k"));
    EXPECT_FALSE(marks.contains("S did:dht:bob#pc ~k"));
    EXPECT_TRUE(marks.contains("S did:dht:bob#pc ~other"));
    EXPECT_TRUE(marks.contains("S did:dht:bobby#pc ~k"));
    EXPECT_TRUE(marks.contains("T did:dht:bob#pc ~k"));
}

}  // namespace
}  // namespace tarnwick::daemon::follow_test
