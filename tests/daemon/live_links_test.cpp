// The live-link slot on a hand clock with a reflector the test answers
// for: open, keep, close, the guard and the lapse; and visitors' replies
// checked from the visitor's side of the handshake.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "daemon/live_links.hpp"
#include "live_visitor.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::live_links_test {
namespace {

using namespace std::chrono_literals;

// Drives one live-link slot through its functions while the test plays the clock, the reflector
// and the visitors. Calls from the owner's side get a LiveSide with the current time and a wire
// that notes each question, 1 on open or keep and 0 on close, and answers with the handle set in
// the fixture. Visitors' messages go through reply_live instead, which has no wire and reports
// through a flag when a reply closed the link. The tests move the clock by hand, so a side has to
// be built anew after each move.
class LiveLinkSlot : public ::testing::Test {
protected:
    // The reflector: the live-slot questions asked, and the handle it gives.
    LiveSide side(bool wire = true) {
        LiveSide out{std::nullopt, now};
        if (wire)
            out.wire = LiveWireAt{[this](std::uint8_t n) -> std::optional<std::string> {
                                      // Guards the list against questions(), which takes and
                                      // empties it under the same lock.
                                      const std::lock_guard lock(mutex);
                                      asked.push_back(n);
                                      // A close is answered with an empty string, which still
                                      // counts as an answer; nullopt would be none at all.
                                      if (n == 0) return std::string();
                                      return handle;
                                  },
                                  host};
        return out;
    }
    // Empties the list as it reads it, so an expectation sees just the questions asked since the
    // last call.
    std::vector<int> questions() {
        const std::lock_guard lock(mutex);
        return std::exchange(asked, {});
    }
    // Opens a link and throws away the question that asked for its handle, so that a test starts
    // counting from zero. A failed open gives an empty id.
    std::string opened(std::string word = "abc") {
        auto listing = open_live(slot, side(), "https://stage.example/#addr:k", std::move(word));
        EXPECT_TRUE(listing) << (listing ? "" : listing.error().message);
        questions();
        return listing ? (*listing)["id"].get<std::string>() : std::string();
    }
    std::string status(const Result<ordered_json>& r) {
        return r ? "200 " + r->dump() : std::to_string(livelink::status_of(r.error())) + " " + r.error().message;
    }

    // A visitor (its side of the handshake) with its last try.
    struct Visitor : testing::LiveVisitor {
        // Handed to reply_live with each message. It lives with the visitor and not with the slot,
        // which is what makes the pause between tries one visitor's own.
        std::optional<LiveInstant> last;
    };
    std::string reply(Visitor& v, std::string_view body, std::string_view asked = "7K3Q") {
        // Cleared first, so afterwards the flag speaks for this reply and not for an earlier one.
        closed = false;
        return reply_live(slot, asked, body, v.last, now, [] { return Shown{"mark", "Ana"}; }, closed);
    }
    bool hello(Visitor& v) { return v.greeted(reply(v, testing::LiveVisitor::hello())); }
    static std::string box_of(const Visitor& v, std::string_view plain) {
        std::string box = v.box_of(plain);
        EXPECT_FALSE(box.empty());
        return box;
    }
    static std::string try_body(const Visitor& v, std::string_view box) { return v.try_body(box); }
    std::string tries(Visitor& v, std::string_view word) { return reply(v, v.tries(word)); }
    static std::optional<json> opened_answer(const Visitor& v, const std::string& answer) { return v.opened(answer); }

    LiveLinks slot;
    LiveInstant now = LiveInstant(1000s);
    // The same handle that reply() asks for by default; a test that changes one has to mind the
    // other.
    std::string handle = "7K3Q";
    std::string host = "m1.reflector.tarnwick.net";
    bool closed = false;
    std::mutex mutex;
    std::vector<int> asked;
};

TEST_F(LiveLinkSlot, OpenListsTheLinkAndRefusesWithoutAWireOrAHandle) {
    const auto listing = open_live(slot, side(), "https://s/#a", "abc");
    ASSERT_TRUE(listing);
    // The code to type is the digit 1 followed by the handle 7K3Q.
    EXPECT_EQ((*listing)["code"], "17K3Q");
    EXPECT_EQ((*listing)["handle"], "7K3Q");
    EXPECT_EQ((*listing)["given"], 0);
    EXPECT_EQ((*listing)["url"], "https://s/#a");
    EXPECT_EQ((*listing)["reflector"], host);
    const std::string id = (*listing)["id"];
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(questions(), std::vector<int>{1});

    // A refused open leaves the held link as it was.
    EXPECT_EQ(status(open_live(slot, side(false), "u", "abc")),
              "503 This computer is on no relay, so it has no live link.");
    // An empty handle is a reflector that answers without giving one, told apart from having no
    // wire by its own message. It is still asked, which is why its question shows up in the count
    // below.
    handle.clear();
    EXPECT_EQ(status(open_live(slot, side(), "u", "abc")),
              "503 The relay this computer is on can't make live links yet.");
    ASSERT_TRUE(slot.link);
    EXPECT_EQ(slot.link->shown.id, id);

    // A new open replaces the link with no close question for the old one.
    handle = "9ZZZ";
    const auto again = open_live(slot, side(), "u2", "abcd");
    ASSERT_TRUE(again);
    EXPECT_EQ(questions(), (std::vector<int>{1, 1}));  // the open without a handle, then this one
    // The replaced link's id is dead at once, although its window has not run out.
    EXPECT_EQ(status(keep_live(slot, side(), id)), "404 no live link stands by that id");
}

TEST_F(LiveLinkSlot, KeepRefreshesTheClockAndTheHandle) {
    const std::string id = opened();
    now += 100s;
    handle = "8AAA";
    const auto kept = keep_live(slot, side(), id);
    ASSERT_TRUE(kept);
    // A keep may bring a new handle, and the listing follows it.
    EXPECT_EQ((*kept)["handle"], "8AAA");
    EXPECT_EQ(questions(), std::vector<int>{1});
    // Without a wire, or with no answer, the clock still moves and the handle stays.
    now += 100s;
    EXPECT_TRUE(keep_live(slot, side(false), id));
    // Now 300 s after the open and 200 s after the last keep with a wire. With a window of 120 s,
    // this keep can succeed only because the one without a wire moved the clock too.
    now += 100s;
    handle.clear();
    const auto unanswered = keep_live(slot, side(), id);
    ASSERT_TRUE(unanswered);
    EXPECT_EQ((*unanswered)["handle"], "8AAA");
    EXPECT_EQ(status(keep_live(slot, side(), "0000000000000000")), "404 no live link stands by that id");
}

TEST_F(LiveLinkSlot, TheWindowIsExactlyTwoMinutesAndTheGuardClosesPastIt) {
    // The slot's own window: two minutes, or the shorter one a test sets.
    const struct {
        std::chrono::seconds window;
        // In milliseconds so that half seconds can be tried: at 120,500 ms the link is gone, which
        // a comparison in whole seconds would miss by reading 120.
        std::chrono::milliseconds after;
        bool kept;
    } cases[] = {{120s, 120'000ms, true}, {120s, 120'500ms, false}, {120s, 121'000ms, false},
                 {2s, 2'000ms, true},     {2s, 2'500ms, false}};
    for (const auto& c : cases) {
        slot.window = c.window;
        const std::string id = opened();
        const LiveInstant opened_at = now;
        Visitor v;
        // Counted from this row's own open, as the clock runs on from row to row and is not set
        // back.
        now = opened_at + c.after;
        // The visitor comes before the keep, which would otherwise restart the window. reply_live
        // has no wire, so the question 0 expected below has to come from the keep.
        EXPECT_EQ(hello(v), c.kept) << c.after.count();
        const auto kept = keep_live(slot, side(), id);
        EXPECT_EQ(kept.has_value(), c.kept) << c.after.count();
        // Past the window the keep finds nothing and the reflector is told.
        EXPECT_EQ(questions(), c.kept ? std::vector<int>{1} : std::vector<int>{0}) << c.after.count();
        // Takes away the link of a row that kept it, then drops the question this asked, so the
        // next row starts clean.
        close_live(slot, side(), id);
        questions();
    }
}

TEST_F(LiveLinkSlot, CloseTakesTheLinkOnceAndTellsTheReflector) {
    const std::string id = opened();
    // An id that is not the held link's closes nothing, and the reflector hears nothing of it.
    EXPECT_EQ(close_live(slot, side(), "ffffffffffffffff").dump(), R"({"closed":false})");
    EXPECT_TRUE(questions().empty());
    EXPECT_EQ(close_live(slot, side(), id).dump(), R"({"closed":true})");
    EXPECT_EQ(questions(), std::vector<int>{0});
    EXPECT_EQ(close_live(slot, side(), id).dump(), R"({"closed":false})");
    EXPECT_EQ(status(keep_live(slot, side(), id)), "404 no live link stands by that id");
    Visitor v;
    // A visitor who comes after the close gets no greeting, so not even the handshake begins.
    EXPECT_FALSE(hello(v));

    (void)opened();
    // Needs no id and no clock, just the wire. A second call finds the slot empty and asks
    // nothing.
    close_all_live(slot, side().wire);
    EXPECT_FALSE(slot.link);
    EXPECT_EQ(questions(), std::vector<int>{0});
    close_all_live(slot, side().wire);
    EXPECT_TRUE(questions().empty());
}

TEST_F(LiveLinkSlot, TheRightWordOpensTheSealedLinkForTheVisitor) {
    (void)opened("abc");
    Visitor v;
    ASSERT_TRUE(hello(v));
    // The word was set as "abc": capitals and the space at the end do not count against the
    // visitor.
    const std::string answer = tries(v, "Abc ");
    const auto inside = opened_answer(v, answer);
    ASSERT_TRUE(inside) << answer;
    EXPECT_EQ(inside->dump(), R"({"mark":"mark","name":"Ana","url":"https://stage.example/#addr:k"})");
    // The outer answer has two members and no more, so the link, the mark and the name travel
    // inside the sealed part.
    EXPECT_EQ(json::parse(answer).size(), 2u);
    EXPECT_EQ(slot.link->shown.given, 1u);
    EXPECT_FALSE(closed);
}

TEST_F(LiveLinkSlot, VisitorRepliesAsATable) {
    (void)opened("abc");
    Visitor v;
    ASSERT_TRUE(hello(v));
    // The three refusals differ in what they cost: "gone" is for messages that can't be used or
    // name another handle and is not counted, "wrong" is counted as a wrong try, and "wait" leaves
    // the word unread.
    const std::string gone = R"({"gone":true,"ok":false})";
    const std::string wrong = R"({"ok":false})";
    const std::string wait = R"({"ok":false,"wait":true})";
    Visitor stranger;  // a key the box was not sealed for
    stranger.host = v.host;
    struct Case {
        std::string name;
        std::chrono::milliseconds after;  // since the case before
        std::string body;
        std::string asked;
        std::string want;  // empty: the sealed answer
    };
    // The rows build on each other, so their order and times matter. The wrong word counts at 0 s,
    // the right word at 1.5 s is told to wait, and at 3 s it is taken: being told to wait does not
    // start the pause again.
    const std::vector<Case> cases = {
        {"wrong word", 0ms, try_body(v, box_of(v, R"({"word":"abd"})")), "7K3Q", wrong},
        {"too soon", 1500ms, try_body(v, box_of(v, R"({"word":"abc"})")), "7K3Q", wait},
        {"3 s after the counted try", 1500ms, try_body(v, box_of(v, R"({"word":"abc"})")), "7K3Q", ""},
        {"handle folded", 3000ms, try_body(v, box_of(v, R"({"word":"abc"})")), " 7k3q ", ""},
        {"box for another key", 3000ms, try_body(v, box_of(stranger, R"({"word":"abc"})")), "7K3Q", wrong},
        {"box that is no box", 3000ms, try_body(v, base64url_encode(Bytes(5, 1))), "7K3Q", wrong},
        {"plaintext not JSON", 3000ms, try_body(v, box_of(v, "abc")), "7K3Q", wrong},
        {"word not a string", 3000ms, try_body(v, box_of(v, R"({"word":["abc"]})")), "7K3Q", wrong},
        {"malformed key", 3000ms, R"({"box":"AA","pk":"AA"})", "7K3Q", gone},
        {"padded box", 3000ms, try_body(v, box_of(v, R"({"word":"abc"})") + "="), "7K3Q", gone},
        {"not JSON", 3000ms, "{", "7K3Q", gone},
        {"other handle", 3000ms, try_body(v, box_of(v, R"({"word":"abc"})")), "7K3R", gone},
    };
    for (const auto& c : cases) {
        now += c.after;
        const std::string answer = reply(v, c.body, c.asked);
        // A sealed answer can't be compared as text, so it is opened with the visitor's key
        // instead.
        if (c.want.empty()) {
            EXPECT_TRUE(opened_answer(v, answer)) << c.name << ": " << answer;
        } else {
            EXPECT_EQ(answer, c.want) << c.name;
        }
        EXPECT_FALSE(closed) << c.name;
    }
    // An unusable message does not count as a try: the next one is looked at.
    EXPECT_EQ(slot.link->shown.given, 2u);
    // Wrong are the first word, the box for another key, the box that is no box, the plaintext
    // that is not JSON and the word that is not a string. The four rows answered with "gone" add
    // nothing.
    EXPECT_EQ(slot.link->wrong, 5u);
    // One visitor's pause does not hold back another.
    Visitor other;
    other.host = v.host;
    EXPECT_TRUE(opened_answer(other, tries(other, "abc")));
}

TEST_F(LiveLinkSlot, TheThousandthWrongWordClosesTheLink) {
    const std::string id = opened("abc");
    Visitor v;
    ASSERT_TRUE(hello(v));
    // The owner's page keeps the link meanwhile, as it does every 20 s.
    const auto next_try = [&] {
        // Three seconds wait out the pause between tries. A thousand tries then take about 3000 s,
        // far past the two-minute window, so without the keep the link would lapse long before the
        // count is reached.
        now += 3s;
        ASSERT_TRUE(keep_live(slot, side(false), id));
    };
    // Runs from 1 to 998, which leaves the 999th and the 1000th try to be looked at one by one.
    for (int i = 1; i < 999; ++i) {
        ASSERT_EQ(tries(v, "nope"), R"({"ok":false})") << i;
        next_try();
    }
    EXPECT_EQ(tries(v, "nope"), R"({"ok":false})");  // the 999th
    EXPECT_FALSE(closed);
    next_try();
    // The last wrong word is already answered with "gone": the close happens within this reply and
    // not at the next one.
    EXPECT_EQ(tries(v, "nope"), R"({"gone":true,"ok":false})");  // the 1000th
    EXPECT_TRUE(closed);
    EXPECT_FALSE(slot.link);
    EXPECT_EQ(status(keep_live(slot, side(), id)), "404 no live link stands by that id");
}

}  // namespace
}  // namespace tarnwick::daemon::live_links_test
