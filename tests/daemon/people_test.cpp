// The person's people at the daemon: following and its view, reading a
// followed person into `following.json`, the home side of FOLLOWED,
// knocks taken at the home, blocking and its sweep, bookmarks, set-aside
// people and naming, each over the real own rows of a live home.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "model/identity_mark.hpp"
#include "model/pairing_links.hpp"
#include "opening_fixture.hpp"
#include "peer/errors.hpp"
#include "substrate/card.hpp"
#include "substrate/person_record.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::people_test {
namespace {

// Wall time in seconds at the start of each test. Expected rows spell it out as 1700000000, so
// changing it breaks those literals.
constexpr std::uint64_t k_t0 = 1'700'000'000;

class PeopleTest : public testing::HomeTest {
protected:
    // The clock is set before the home comes up. Reading told() hands over the topics announced so
    // far and empties the list, so each test starts with none left from the setup.
    void SetUp() override {
        HomeTest::SetUp();
        at(k_t0);
        (void)live_home();
        (void)told();
    }
    // Tests count in seconds, while the clock takes milliseconds.
    void at(std::uint64_t secs) { clock.set_wall(secs * 1000); }
    // A well-formed identity with a new key and no record on the relay, so a read of this person
    // fails unless put_person has published one.
    static std::string someone() { return "did:dht:" + hail::SigningKey::generate().address(); }
    std::string file() const { return slurp(d->dir() / "following.json"); }
    // Replaces the whole file behind the daemon's back. The stream is a temporary, so the text is
    // flushed and the file closed by the end of the statement.
    void put_file(const std::string& text) const { std::ofstream(d->dir() / "following.json") << text; }

    // A person's record on the relay, naming a home link or none.
    void put_person(const hail::SigningKey& key, const std::string& name, std::optional<std::string> home_link) {
        hail::PersonRecord record;
        // Rises with each record put, so a second record for the same person is newer than the
        // first.
        record.seq = ++seq;
        record.published_at = k_t0;
        record.name = name;
        record.profile = std::move(home_link);
        auto packet = hail::PersonRecord::sign(record, key);
        // A failed ASSERT returns from this helper only; the calling test carries on without the
        // record.
        ASSERT_TRUE(packet);
        relay.put_stored("/" + key.address(), std::string(as_text(packet->body)));
    }

    testing::ScopedEnv mode{"TARNWICK1_TEST_MODE", "1"};  // the relay speaks plain http
    std::uint64_t seq = 0;
};

std::vector<std::string> dids_of(const ordered_json& view) {
    std::vector<std::string> out;
    for (const auto& item : view) out.push_back(item["did"].get<std::string>());
    return out;
}

// ---- following ----

TEST_F(PeopleTest, FollowingWritesOnceTellsOnceAndRefusesTheOwnIdentity) {
    const std::string ann = someone();
    auto view = set_following(*d, ann, true);
    ASSERT_TRUE(view) << view.error().message;
    // Comparing compact text pins the field names, their order and the nulls. The read marks are
    // null because nobody has read this person yet.
    EXPECT_EQ(to_compact(*view), R"([{"changed":null,"did":")" + ann +
                                     R"(","follows_you":null,"name":null,"read":null,"since":1700000000}])");
    EXPECT_EQ(told(), std::vector<std::string>{"following"});
    // The stored row is smaller than the view: the read marks live in following.json, and a name
    // is left out when there is none.
    const auto rows = me_entries(*d, k_follow_prefix);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(to_compact(rows[0]), R"({"did":")" + ann + R"(","since":1700000000})");

    // The clock moves on so that a rewritten row would show a later since. An equal view means the
    // second follow left the first row as it was.
    at(k_t0 + 50);
    auto again = set_following(*d, ann, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *view);
    EXPECT_TRUE(told().empty());
    // Unfollowing someone who was not followed succeeds and announces nothing.
    EXPECT_TRUE(set_following(*d, someone(), false));
    EXPECT_TRUE(told().empty());

    // The identity is checked before the direction matters, so unfollowing oneself or a malformed
    // DID fails just as following does.
    for (const bool follow : {true, false}) {
        auto own = set_following(*d, d->user_did(), follow);
        ASSERT_FALSE(own);
        EXPECT_EQ(own.error().message, "that is your own ID");
        auto bad = set_following(*d, "did:dht:nope", follow);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message, "not a did:dht DID: did:dht:nope");
    }

    auto gone = set_following(*d, ann, false);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->empty());
    EXPECT_EQ(told(), std::vector<std::string>{"following"});
    EXPECT_TRUE(me_entries(*d, k_follow_prefix).empty());
}

TEST_F(PeopleTest, TheViewIsNewestFirstWithIdentityOrderWithinASecondAndSkipsBadRows) {
    std::vector<std::string> same = {someone(), someone()};
    // Sorting gives a known order for two rows of the same second. They are then written in
    // reverse, so the order of writing cannot produce the expected view by accident.
    std::ranges::sort(same);
    const std::string newest = someone();
    ASSERT_TRUE(me_put(*d, k_follow_prefix, same[1], json{{"did", same[1]}, {"since", 10}}));
    ASSERT_TRUE(me_put(*d, k_follow_prefix, same[0], json{{"did", same[0]}, {"since", 10}, {"name", "Bo"}}));
    ASSERT_TRUE(me_put(*d, k_follow_prefix, newest, json{{"did", newest}, {"since", 20}}));
    // A since must be a whole number that is not negative. Rows with -1, 1.5 or the text "10" do
    // not count as followed and are missing from the view below.
    for (const json& bad : {json(-1), json(1.5), json("10")}) {
        const std::string who = someone();
        ASSERT_TRUE(me_put(*d, k_follow_prefix, who, json{{"did", who}, {"since", bad}}));
        EXPECT_FALSE(is_followed(*d, who)) << bad;
    }
    // Marks for one of the three people only, so the view has to join rows and marks by DID and
    // leave nulls for the others.
    put_file(R"({")" + same[0] + R"(":{"read":30,"card":"","changed":25,"follows_you":28}})");
    const ordered_json view = following(*d);
    EXPECT_EQ(dids_of(view), (std::vector<std::string>{newest, same[0], same[1]}));
    EXPECT_EQ(to_compact(view[1]), R"({"changed":25,"did":")" + same[0] +
                                       R"(","follows_you":28,"name":"Bo","read":30,"since":10})");
    EXPECT_TRUE(view[2]["read"].is_null());
    EXPECT_EQ(follow_names(*d).size(), 1u);
}

// ---- reading the followed ----

TEST_F(PeopleTest, ReadsSetTheMarksAsTheAnswersSayAndTellOnlyChanges) {
    const hail::SigningKey ann = hail::SigningKey::generate();
    const std::string did = "did:dht:" + ann.address();
    const std::string gone = someone();
    ASSERT_TRUE(set_following(*d, did, true));
    put_file(R"({")" + gone + R"(":{"read":5,"card":""}})");  // no longer followed
    (void)told();

    std::vector<std::string> asked;
    std::optional<Result<std::string>> answer;
    // Stands in for the question put to a person's home. It notes each link asked and returns
    // whatever answer holds at that moment; answer must be set before the first read, because
    // dereferencing an empty optional is undefined.
    const AskFollowed ask = [&](std::string_view link) -> Result<std::string> {
        asked.emplace_back(link);
        return *answer;
    };

    put_person(ann, "Ann", "#home:link");
    answer = std::string(R"({"follows":true})");
    ASSERT_TRUE(read_followed_with(*d, did, ask));
    EXPECT_EQ(asked, std::vector<std::string>{"#home:link"});
    auto marks = reads(*d);
    // Two people had marks or were about to get them, but the one planted in the file is not
    // followed, and the read drops that entry when it writes the file.
    ASSERT_EQ(marks.size(), 1u) << file();
    const std::string card = marks[did].card;
    EXPECT_EQ(card, people::card_fingerprint("Ann", "", "", hail::Face{}));
    // The first read sets no changed time, as there is no earlier card to differ from. The yes
    // from the home is recorded as the time it was heard.
    EXPECT_EQ(marks[did], (people::Read{k_t0, card, std::nullopt, k_t0, false}));
    EXPECT_EQ(file(), people::marks_text(marks));
    EXPECT_EQ(told(), std::vector<std::string>{"following"});  // follows_you appeared

    struct Step {
        const char* what;
        std::string name;
        std::optional<std::string> home;
        Result<std::string> answer;
        // The complete mark after the step: time read, card fingerprint, time the card changed,
        // time the follow-back was last confirmed, and a flag that is true here when the home gave
        // no usable answer.
        people::Read want;
        // Whether the step changes something worth announcing; newer times alone do not.
        bool tells;
    };
    const Error unreachable = peer::PeerError::unreachable("no door answered");
    // The steps build on one another and must stay in this order. The rename at +20 sets the
    // changed time, which then stays at +20. The follow-back time moves to +10 and +20, holds at
    // +20 while the home is unreachable or answers without a boolean, and is cleared at +50 when
    // the record names no home.
    const std::vector<Step> steps = {
        {"the same card, still following", "Ann", "#home:link", std::string(R"({"follows":true})"),
         {k_t0 + 10, card, std::nullopt, k_t0 + 10, false}, false},
        {"a new name", "Anna", "#home:link", std::string(R"({"follows":true})"),
         {k_t0 + 20, people::card_fingerprint("Anna", "", "", {}), k_t0 + 20, k_t0 + 20, false}, true},
        {"the home unreachable", "Anna", "#home:link", std::unexpected(unreachable),
         {k_t0 + 30, people::card_fingerprint("Anna", "", "", {}), k_t0 + 20, k_t0 + 20, true}, false},
        {"a yes that is no boolean", "Anna", "#home:link", std::string(R"({"follows":"yes"})"),
         {k_t0 + 40, people::card_fingerprint("Anna", "", "", {}), k_t0 + 20, k_t0 + 20, true}, false},
        {"no home named", "Anna", std::nullopt, std::string(R"({"follows":true})"),
         {k_t0 + 50, people::card_fingerprint("Anna", "", "", {}), k_t0 + 20, std::nullopt, false}, true},
    };
    std::uint64_t now = k_t0;
    for (const auto& s : steps) {
        // Ten seconds a step, so the fifth step runs at k_t0 + 50, matching the times written in
        // the table.
        now += 10;
        at(now);
        put_person(ann, s.name, s.home);
        answer = s.answer;
        asked.clear();
        ASSERT_TRUE(read_followed_with(*d, did, ask)) << s.what;
        // Without a home link nobody is asked, although the prepared answer in that step says yes.
        EXPECT_EQ(asked.size(), s.home ? 1u : 0u) << s.what;
        EXPECT_EQ(reads(*d)[did], s.want) << s.what << ": " << file();
        // Only the new name and the lost follow-back are announced. A failed question leaves the
        // last known answer standing and says nothing.
        EXPECT_EQ(told().size(), s.tells ? 1u : 0u) << s.what;
    }

    // A person without a record: the error, and nothing written.
    const std::string before = file();
    const std::string nobody = someone();
    // Followed first, so that the missing record is what makes the read fail and not the lack of a
    // follow.
    ASSERT_TRUE(set_following(*d, nobody, true));
    auto missing = read_followed_with(*d, nobody, ask);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no record for " + nobody + " on any relay");
    // The failed read leaves the other person's marks as they were, byte for byte.
    EXPECT_EQ(file(), before);
}

TEST_F(PeopleTest, AFileThatDoesNotParseReadsAsNoneAndIsReplacedByTheNextRead) {
    const hail::SigningKey ann = hail::SigningKey::generate();
    const std::string did = "did:dht:" + ann.address();
    ASSERT_TRUE(set_following(*d, did, true));
    put_person(ann, "Ann", std::nullopt);
    // JSON cut off in the middle, as a half-written file would be.
    put_file("{\"did:dht:x\":{\"read\":1,");
    EXPECT_TRUE(reads(*d).empty());
    // The follow itself is kept in the own rows, so the person stays in the view and only the
    // marks are lost.
    EXPECT_TRUE(following(*d)[0]["read"].is_null());
    // The record names no home, so this empty answer is not needed. The new file holds read and
    // card only: changed and follows_you are omitted when unset, and nothing of the broken text
    // survives.
    ASSERT_TRUE(read_followed_with(*d, did, [](std::string_view) -> Result<std::string> { return std::string(); }));
    EXPECT_EQ(file(), R"({")" + did + R"(":{"read":1700000000,"card":")" +
                          people::card_fingerprint("Ann", "", "", {}) + R"("}})");
}

// ---- the home side of FOLLOWED ----

TEST_F(PeopleTest, FollowedNotesTheCallerRefreshesWeeklyAndMarksAFollowBack) {
    const std::string bo = someone();
    // The result says whether the person of this home follows the caller. Noting the caller as a
    // follower is a side effect that happens when the answer is no as well.
    EXPECT_FALSE(followed_by(*d, bo));
    auto rows = me_entries(*d, k_follower_prefix);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(to_compact(rows[0]), R"({"did":")" + bo + R"(","first":1700000000,"last":1700000000})");
    EXPECT_EQ(told(), std::vector<std::string>{"followers"});

    // One second short of a week, 7 x 86,400 = 604,800 s. Within the week the row is not
    // rewritten; from the full week on, last moves while first keeps the original time.
    at(k_t0 + 604'799);
    EXPECT_FALSE(followed_by(*d, bo));
    EXPECT_EQ(me_entries(*d, k_follower_prefix)[0]["last"], k_t0);
    at(k_t0 + 604'800);
    EXPECT_FALSE(followed_by(*d, bo));
    rows = me_entries(*d, k_follower_prefix);
    EXPECT_EQ(rows[0]["first"], k_t0);
    EXPECT_EQ(rows[0]["last"], k_t0 + 604'800);
    EXPECT_TRUE(told().empty());  // a refresh is no new follower

    // Someone followed and never read: their mark is made with read 0.
    ASSERT_TRUE(set_following(*d, bo, true));
    (void)told();
    // The clock still stands at the refresh, so the follow-back is marked with that time. Only
    // "following" is announced, because the follower row already exists.
    EXPECT_TRUE(followed_by(*d, bo));
    EXPECT_EQ(reads(*d)[bo], (people::Read{0, "", std::nullopt, k_t0 + 604'800, false}));
    EXPECT_EQ(told(), (std::vector<std::string>{"following"}));
    at(k_t0 + 604'900);
    EXPECT_TRUE(followed_by(*d, bo));
    EXPECT_TRUE(told().empty());  // a renewed time alone

    // A blocked caller: false, and no row.
    const std::string cy = someone();
    ASSERT_TRUE(block(*d, cy));
    (void)told();
    // A caller may appear as a device, the person's DID followed by "#" and the device address.
    // The block on the person covers it.
    EXPECT_FALSE(followed_by(*d, cy + "#" + hail::SigningKey::generate().address()));
    EXPECT_FALSE(followed_by(*d, cy));
    // The one row left is Bo's.
    EXPECT_EQ(me_entries(*d, k_follower_prefix).size(), 1u);
    EXPECT_EQ(followers_of(*d).size(), 1u);
}

TEST_F(PeopleTest, ANewFollowerPastAThousandPushesOutTheOneHeardLeastRecently) {
    std::vector<std::string> dids;
    // Fills the table to its limit with last times that do not follow the order of writing. With a
    // thousand rows, row 500 gets (500 + 500) % 1000 = 0 and is the oldest, while row 499 gets 999
    // and is the newest. Dropping the first row written would therefore remove the wrong one.
    for (std::uint64_t i = 0; i < people::k_follower_rows_kept; ++i) {
        dids.push_back(someone());
        // The oldest `last` is the row written in the middle.
        const std::uint64_t last = k_t0 - 1000 + (i + 500) % people::k_follower_rows_kept;
        ASSERT_TRUE(me_put(*d, k_follower_prefix, dids.back(), json{{"did", dids.back()}, {"first", 1}, {"last", last}}));
    }
    (void)told();
    const std::string newcomer = someone();
    EXPECT_FALSE(followed_by(*d, newcomer));
    const auto rows = me_entries(*d, k_follower_prefix);
    // One row goes for the one that comes, so the count stays at the limit.
    EXPECT_EQ(rows.size(), people::k_follower_rows_kept);
    const auto kept = [&](const std::string& did) {
        return std::ranges::any_of(rows, [&](const json& row) { return row["did"] == did; });
    };
    EXPECT_TRUE(kept(newcomer));
    EXPECT_FALSE(kept(dids[500]));
    EXPECT_TRUE(kept(dids[499]));
    EXPECT_EQ(told(), std::vector<std::string>{"followers"});
}

// ---- knocks ----

TEST_F(PeopleTest, KnocksAreKeptOnePerSenderOnceAnHour) {
    const std::string bo = someone();
    // Spaces around the line are trimmed before it is stored, as the row below shows.
    EXPECT_TRUE(take_knock(*d, bo, "  hello there ").ok());
    auto rows = me_entries(*d, k_knock_prefix);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(to_compact(rows[0]), R"({"at":1700000000,"count":1,"from":")" + bo + R"(","text":"hello there"})");
    EXPECT_EQ(told(), std::vector<std::string>{"knocks"});

    at(k_t0 + 3599);
    // At 3,599 s the sender is still refused, and at 3,600 s the next knock is taken. The refused
    // one changes neither the text nor the count, which goes from 1 to 2.
    const KnockAnswer soon = take_knock(*d, bo, "again");
    EXPECT_EQ(soon.status, 429);
    EXPECT_EQ(soon.message, "one knock an hour");
    at(k_t0 + 3600);
    // An empty line is a valid knock. It replaces the earlier text in the sender's single row
    // instead of adding a second row.
    EXPECT_TRUE(take_knock(*d, bo, "").ok());
    rows = me_entries(*d, k_knock_prefix);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["count"], 2);
    EXPECT_EQ(rows[0]["text"], "");

    struct Case {
        std::string sender;
        std::string line;
        std::uint16_t status;
        std::string message;
    };
    // 141 characters is one over the limit. A tab is refused, and so is U+0085, a control
    // character that takes two bytes in UTF-8, so checking for ASCII control bytes alone would let
    // it through. The senders of these three are new, so the hourly limit plays no part.
    const Case refusals[] = {
        {someone(), std::string(141, 'x'), 400, "a knock is one line of up to 140 characters"},
        {someone(), "tab\there", 400, "a knock is one line of up to 140 characters"},
        {someone(), "next\xC2\x85line", 400, "a knock is one line of up to 140 characters"},
        {d->user_did(), "me", 400, "that is your own ID"},
    };
    (void)told();
    for (const auto& c : refusals) {
        const KnockAnswer got = take_knock(*d, c.sender, c.line);
        EXPECT_EQ(got.status, c.status) << c.line;
        EXPECT_EQ(got.message, c.message) << c.line;
    }
    // Only the earlier sender's row is there: a refused knock leaves no row and announces nothing.
    EXPECT_EQ(me_entries(*d, k_knock_prefix).size(), 1u);
    EXPECT_TRUE(told().empty());

    ASSERT_TRUE(dismiss_knock(*d, bo));
    EXPECT_TRUE(knocks(*d).empty());
    EXPECT_EQ(told(), std::vector<std::string>{"knocks"});
}

TEST_F(PeopleTest, ABlockedSenderSeesWhatOthersSeeAndNothingIsKeptTillUnblocked) {
    const std::string bo = someone();
    ASSERT_TRUE(block(*d, bo));
    // The blocked sender gets the usual success and then the usual 429, so the answers do not
    // reveal the block. As no row is written, the hourly limit cannot be read from the knock rows
    // here.
    EXPECT_TRUE(take_knock(*d, bo, "hi").ok());
    EXPECT_EQ(take_knock(*d, bo, "hi").status, 429);
    EXPECT_TRUE(me_entries(*d, k_knock_prefix).empty());
    at(k_t0 + 3600);
    EXPECT_TRUE(take_knock(*d, bo, "hi").ok());
    EXPECT_TRUE(me_entries(*d, k_knock_prefix).empty());

    ASSERT_TRUE(unblock(*d, bo));
    // No time has passed since the last knock that was answered with success, yet this one is
    // taken: unblocking also forgets the time held against the sender.
    EXPECT_TRUE(take_knock(*d, bo, "hi").ok());  // judged afresh
    EXPECT_EQ(me_entries(*d, k_knock_prefix).size(), 1u);
    EXPECT_EQ(knocks(*d).size(), 1u);
}

TEST_F(PeopleTest, AtTwoHundredKnocksANewSenderPushesOutTheOldest) {
    std::vector<std::string> senders;
    // Rows one second apart, the first sender being the oldest, and all of them older than the
    // knock that follows.
    for (std::uint64_t i = 0; i < 200; ++i) {
        senders.push_back(someone());
        ASSERT_TRUE(me_put(*d, k_knock_prefix, senders.back(),
                           json{{"at", k_t0 - 10'000 + i}, {"count", 1}, {"from", senders.back()}, {"text", "x"}}));
    }
    EXPECT_TRUE(take_knock(*d, someone(), "new").ok());
    const json list = knocks(*d);
    // The list is newest first and stays at 200. Behind the new knock, place n holds senders[200 -
    // n], so the last place, 199, holds senders[1] and senders[0] has been pushed out.
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list[0]["text"], "new");
    EXPECT_EQ(list[1]["from"], senders[199]);
    EXPECT_EQ(list[199]["from"], senders[1]);
}

TEST(KnockFailure, OnlyAHomeNotReachedStaysUnreachable) {
    const Error lost = peer::PeerError::unreachable("no door answered");
    EXPECT_EQ(knock_failure(lost).kind, ErrorKind::unavailable);
    // Built with the same kind that is expected for an unreachable home, yet it has to come out as
    // invalid. The kind alone is therefore not enough to tell a home that refused from one that
    // was not reached.
    const Error soon{ErrorKind::unavailable, "one knock an hour"};
    EXPECT_EQ(knock_failure(soon).kind, ErrorKind::invalid);
    EXPECT_EQ(knock_failure(soon).message, "one knock an hour");
    // Other refusals by the home become invalid too, whatever kind they arrive with.
    EXPECT_EQ(knock_failure(Error{ErrorKind::not_found, "a knock is left at a person's home"}).kind,
              ErrorKind::invalid);
}

// ---- blocking ----

TEST_F(PeopleTest, BlockingSweepsWhatTheyLeftAndTellsEachTopicOnce) {
    const std::string bo = someone();
    const std::string device = bo + "#" + hail::SigningKey::generate().address();
    ASSERT_TRUE(set_book(*d, bo, "Bo"));
    ASSERT_TRUE(take_knock(*d, bo, "one").ok());
    // The second knock needs the full hour, or it would be refused by the limit.
    at(k_t0 + 3600);
    ASSERT_TRUE(take_knock(*d, bo, "two").ok());
    ASSERT_TRUE(take_knock(*d, someone(), "stays").ok());
    // Invitations and mail are planted as rows directly. The second mail and the knock "stays"
    // come from other people and have to survive the sweep.
    ASSERT_TRUE(me_put(*d, "me/asked/", "space-a", json{{"address", "space-a"}, {"from", bo}}));
    ASSERT_TRUE(me_put(*d, "me/mail/", "m1", json{{"from", bo}, {"id", "m1"}}));
    ASSERT_TRUE(me_put(*d, "me/mail/", "m2", json{{"from", someone()}, {"id", "m2"}}));
    (void)followed_by(*d, bo);
    (void)told();

    ASSERT_TRUE(block(*d, bo));
    auto topics = told();
    // Guards the next two lines, since front and back on an empty vector are undefined.
    ASSERT_GE(topics.size(), 2u);
    EXPECT_EQ(topics.front(), "book");
    EXPECT_EQ(topics.back(), "blocked");
    // Only the first and last topics have a fixed order. Sorting the rest leaves their order open,
    // while the comparison still catches a topic that is missing or told twice.
    std::ranges::sort(topics);
    EXPECT_EQ(topics, (std::vector<std::string>{"blocked", "book", "followers", "invitations", "knocks", "mail"}));
    EXPECT_TRUE(book(*d).empty());
    ASSERT_EQ(me_entries(*d, k_knock_prefix).size(), 1u);
    EXPECT_EQ(me_entries(*d, k_knock_prefix)[0]["text"], "stays");
    EXPECT_TRUE(me_entries(*d, "me/asked/").empty());
    EXPECT_EQ(me_entries(*d, "me/mail/").size(), 1u);
    EXPECT_TRUE(me_entries(*d, k_follower_prefix).empty());
    EXPECT_TRUE(is_blocked(*d, device));
    EXPECT_FALSE(is_blocked(*d, someone()));

    // Again, with nothing left: only "blocked"; unblocking restores nothing.
    at(k_t0 + 3605);
    // Blocking someone twice succeeds and keeps one row, which is why the list below has two
    // people and not three.
    ASSERT_TRUE(block(*d, bo));
    EXPECT_EQ(told(), std::vector<std::string>{"blocked"});
    const std::string cy = someone();
    at(k_t0 + 3609);
    ASSERT_TRUE(block(*d, cy));
    const json list = blocked(*d);
    ASSERT_EQ(list.size(), 2u);
    // The list is newest first: Cy was blocked four seconds after the repeated block of Bo.
    EXPECT_EQ(list[0]["did"], cy);
    ASSERT_TRUE(unblock(*d, bo));
    EXPECT_FALSE(is_blocked(*d, bo));
    EXPECT_TRUE(book(*d).empty());
    (void)told();
    // Unblocking does not require a valid DID or an existing block, and it announces "blocked"
    // even when nothing was removed. Blocking is stricter, as the two refusals below show.
    ASSERT_TRUE(unblock(*d, "never blocked"));
    EXPECT_EQ(told(), std::vector<std::string>{"blocked"});

    auto own = block(*d, d->user_did());
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message, "that is your own ID");
    auto bad = block(*d, "did:web:x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "not a did:dht DID: did:web:x");
}

// ---- bookmarks and set-aside people ----

TEST_F(PeopleTest, ABookmarkIsOnePerPlainLinkNamedFromTheSpaceWhenLeftEmpty) {
    const std::string plans = own("Plans", 9);
    const std::string cap = hail::CapabilityKey::generate().to_fragment();
    const std::string fragment = "#" + plans + ":" + cap;
    const std::string staged = pairing::stage_link("https://tarnwick.link", fragment);
    // If staging left the link unchanged, the next call would not show that a staged link is
    // turned back into its plain form.
    ASSERT_NE(staged, fragment);

    // The spaces and the web form are both stripped before the link is stored. The id is derived
    // from the plain link, so all forms of one link lead to the same row.
    auto first = bookmark(*d, "  " + staged + " ", "");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["link"], fragment);
    EXPECT_EQ((*first)["name"], "Plans");
    EXPECT_EQ((*first)["kind"], "space");
    EXPECT_EQ((*first)["address"], plans);
    EXPECT_EQ((*first)["id"], people::bookmark_id(fragment));
    EXPECT_EQ(told(), std::vector<std::string>{"bookmarks"});
    // The existing row is returned unchanged: the new name is ignored and nothing is announced.
    auto same = bookmark(*d, fragment, "Another name");
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *first);
    EXPECT_TRUE(told().empty());

    // An address that no space here has, so there is no name to borrow when the name is left
    // empty.
    const std::string elsewhere = hail::SigningKey::generate().address();
    struct Case {
        std::string link;
        std::string name;
        std::optional<std::string> error;
        std::string kind;
    };
    // A path under /frames/ makes a frame; the other path accepted here stays a space. A name of
    // 120 characters fits and 121 does not. The last three links fail because they lack a
    // capability, are no link at all, or have an address that is too short.
    const Case cases[] = {
        {"#" + elsewhere + ":" + cap + "/frames/chess", "", std::nullopt, "frame"},
        {"#" + elsewhere + ":" + cap + "/notes", std::string(120, 'n'), std::nullopt, "space"},
        {"#" + elsewhere + ":" + cap + "/more", std::string(121, 'n'), "that name is a paragraph", ""},
        {"#" + elsewhere, "", "a bookmark is a link to a space or a frame", ""},
        {"not a link", "", "a bookmark is a link to a space or a frame", ""},
        {"#short:" + cap, "", "a bookmark is a link to a space or a frame", ""},
    };
    for (const auto& c : cases) {
        auto got = bookmark(*d, c.link, c.name);
        if (c.error) {
            ASSERT_FALSE(got) << c.link;
            EXPECT_EQ(got.error().message, *c.error);
            continue;
        }
        ASSERT_TRUE(got) << c.link << ": " << got.error().message;
        EXPECT_EQ((*got)["kind"], c.kind);
        EXPECT_EQ((*got)["name"], c.name);  // a space not held here keeps an empty name
    }
    const json view = bookmarks_view(*d, 8123);
    // The first bookmark and the two accepted cases; the refused ones left no row.
    ASSERT_EQ(view.size(), 3u);
    // The address to open is put together for the port passed in and is not among the fields
    // checked on the stored row.
    for (const auto& row : view) EXPECT_EQ(row["open"], "http://127.0.0.1:8123/v/" + row["link"].get<std::string>());

    (void)told();
    ASSERT_TRUE(drop_bookmark(*d, (*first)["id"].get<std::string>()));
    // Dropping an id that does not exist succeeds and is announced like a real removal, hence two
    // notices but only one row fewer.
    ASSERT_TRUE(drop_bookmark(*d, "no-such-id"));
    EXPECT_EQ(told(), (std::vector<std::string>{"bookmarks", "bookmarks"}));
    EXPECT_EQ(bookmarks(*d).size(), 2u);
}

TEST_F(PeopleTest, FiveHundredBookmarksAreAsManyAsAreKept) {
    const std::string cap = hail::CapabilityKey::generate().to_fragment();
    // Rows are planted directly, leaving room for exactly one more, so the next bookmark is the
    // 500th and the one after it is refused.
    for (int i = 0; i < 499; ++i) {
        const std::string id = "id" + std::to_string(i);
        ASSERT_TRUE(me_put(*d, k_bookmark_prefix, id, json{{"id", id}, {"at", i}}));
    }
    const std::string link = "#" + hail::SigningKey::generate().address() + ":" + cap;
    ASSERT_TRUE(bookmark(*d, link, "the 500th"));
    auto over = bookmark(*d, "#" + hail::SigningKey::generate().address() + ":" + cap, "");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "that is as many bookmarks as are kept");
    // A known link has to be looked up before the limit is checked; the other way round, a full
    // list would refuse links it already holds.
    EXPECT_TRUE(bookmark(*d, link, "again"));  // an existing link still answers its row
}

TEST_F(PeopleTest, PuttingAsideAndTakingBackEachTellWaiting) {
    const std::string bo = someone();
    ASSERT_TRUE(put_aside(*d, bo, true));
    auto rows = me_entries(*d, k_aside_prefix);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(to_compact(rows[0]), R"({"at":1700000000,"did":")" + bo + R"("})");
    ASSERT_TRUE(put_aside(*d, bo, false));
    // Taking back someone who was never set aside succeeds without checking the DID, and still
    // sends the third notice.
    ASSERT_TRUE(put_aside(*d, "never aside", false));
    EXPECT_EQ(told(), (std::vector<std::string>{"waiting", "waiting", "waiting"}));
    EXPECT_TRUE(me_entries(*d, k_aside_prefix).empty());
}

// ---- keeping and naming people ----

TEST_F(PeopleTest, NamingRenamesAContactAndFollowsAnyoneElseUnderTheName) {
    const std::string contact = someone();
    ASSERT_TRUE(set_book(*d, contact, "Old"));
    // Both the DID and the name are trimmed. Because the person is in the book, the name goes
    // there and no follow is made.
    auto renamed = name_person(*d, " " + contact + " ", " New ");
    ASSERT_TRUE(renamed) << renamed.error().message;
    ASSERT_EQ(book(*d).size(), 1u);
    EXPECT_EQ(book(*d)[0].name, "New");
    EXPECT_TRUE(followed(*d).empty());

    const std::string stranger = someone();
    ASSERT_TRUE(set_following(*d, stranger, true));
    // Moves the clock between following and naming, so that a rewritten since would show.
    at(k_t0 + 100);
    (void)told();
    ASSERT_TRUE(name_person(*d, stranger, "Cy"));
    // Naming someone already followed changes the name only. Someone new, like fresh below, is
    // followed from the current time instead.
    EXPECT_EQ(followed(*d).at(stranger), k_t0);
    EXPECT_EQ(follow_names(*d).at(stranger), "Cy");
    EXPECT_EQ(told(), std::vector<std::string>{"following"});

    const std::string fresh = someone();
    ASSERT_TRUE(name_person(*d, fresh, "Di"));
    EXPECT_EQ(followed(*d).at(fresh), k_t0 + 100);
    EXPECT_EQ(book(*d).size(), 1u);  // never added to the book

    // An empty name for a person not known here succeeds and does nothing; the count stays at two,
    // stranger and fresh.
    EXPECT_TRUE(name_person(*d, someone(), "   "));
    EXPECT_EQ(followed(*d).size(), 2u);
    auto own = name_person(*d, d->user_did(), "Me");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message, "that is your own ID");
    // The own ID is refused only together with a name. With an empty one there is nothing to do,
    // so the call succeeds.
    EXPECT_TRUE(name_person(*d, d->user_did(), ""));
    // One character over the accepted length of a person's name, judging by a refusal at 81.
    auto long_name = name_person(*d, someone(), std::string(81, 'x'));
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().message, "that name is a paragraph");
    auto bad = name_person(*d, "did:dht:x", "X");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "not a did:dht DID: did:dht:x");

    // White space only removes a contact.
    ASSERT_TRUE(name_person(*d, contact, " "));
    EXPECT_TRUE(book(*d).empty());

    // Contact and follow are reported separately, so a followed person with a name is still no
    // contact until set_book adds them.
    EXPECT_EQ(to_compact(known(*d, fresh)), R"({"contact":null,"follows":true})");
    ASSERT_TRUE(set_book(*d, fresh, "Di"));
    EXPECT_EQ(to_compact(known(*d, fresh)), R"({"contact":"Di","follows":true})");
}

TEST_F(PeopleTest, KeepingAContactTakesTheFollowedNameThenTheCardThenTheHint) {
    const hail::SigningKey ann = hail::SigningKey::generate();
    const std::string did = "did:dht:" + ann.address();
    hail::Card card{did, "Ann from the card", {}, "", k_t0};
    const auto signed_card = card.sign(ann);
    ASSERT_TRUE(signed_card);
    const std::string card_text = signed_card->to_json_text();

    // The name is picked in order: a card that belongs to this DID, then the trimmed hint, then a
    // mark derived from the DID. The last step ensures that a contact gets a name even when the
    // card does not parse and the hint is empty.
    EXPECT_EQ(card_name(did, card_text, "hint"), "Ann from the card");
    EXPECT_EQ(card_name(someone(), card_text, " hint "), "hint");  // the card names another person
    EXPECT_EQ(card_name(did, "not json", ""), mark::of_did(did));

    // Makes Ann followed under a name of the person's own choosing, which then wins over the valid
    // card passed in below.
    ASSERT_TRUE(name_person(*d, did, "Followed Ann"));
    (void)told();
    keep_contact(*d, did, card_text, "hint");
    ASSERT_EQ(book(*d).size(), 1u);
    EXPECT_EQ(book(*d)[0].name, "Followed Ann");
    EXPECT_EQ(told(), std::vector<std::string>{"book"});

    // Someone already in the book keeps the name they have, and no notice is sent, so keeping a
    // contact can be repeated freely.
    keep_contact(*d, did, card_text, "other");
    EXPECT_EQ(book(*d)[0].name, "Followed Ann");
    EXPECT_TRUE(told().empty());

    const std::string bo = someone();
    // Not followed and without a card, so only the hint is left, stored without its spaces.
    keep_contact(*d, bo, "", "  Bo  ");
    EXPECT_EQ(book(*d).size(), 2u);
    EXPECT_EQ(book(*d)[1].name, "Bo");
}

}  // namespace
}  // namespace tarnwick::daemon::people_test
