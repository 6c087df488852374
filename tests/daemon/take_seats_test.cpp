// A copy's page frame and default view learn their seats from a key held
// here or from the owner's doors, asked one after another; a member's
// door is never asked.

#include <gtest/gtest.h>

#include "daemon/seats/seats.hpp"
#include "daemon/seats/take_seats.hpp"
#include "spaces_fixture.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::take_seats_test {
namespace {

const std::string k_copy = "copyaddress";

class TakeSeats : public testing::SpacesTest {
protected:
    // Stores a whole new "joined" entry, a JSON object from address to hex key, holding k_copy
    // alone. A random key will do, because the table's doors never check it.
    void join_with_key() {
        const json joined = {{k_copy, hex_encode(hail::CapabilityKey::generate().bytes().view())}};
        ASSERT_TRUE(d->vault().put("joined", as_bytes(joined.dump())));
    }
    // Loads from disk on each call, so expectations see what was saved. The result is dereferenced
    // unchecked: the named folder must hold a record.
    space::Space record_of(const std::string& name) { return *space::Space::load(folder_of(name), clock); }

    // Doors that answer from a table: way -> answer (an error for none).
    SeatAsking asking(std::vector<ExchangeWay> ways, std::map<std::string, std::optional<std::string>> answers) {
        SeatAsking out;
        // `ways` is captured by value because the parameter is gone once asking() returns.
        out.ways = [this, ways] {
            ++fetched;
            return ways;
        };
        out.ask = [this, answers](const std::string& way, const std::string& id) -> Result<std::optional<std::string>> {
            // Noted before the lookup, so asks that fail are listed too.
            asked.push_back(way + " " + id);
            auto found = answers.find(way);
            // A way absent from the table fails just like one mapped to nullopt; an empty string
            // is a successful answer.
            if (found == answers.end() || !found->second) return fail(ErrorKind::unavailable, "no answer");
            return found->second;
        };
        return out;
    }

    int fetched = 0;
    std::vector<std::string> asked;
};

TEST_F(TakeSeats, AHomeCopyAsksTheOwnersDoorsOnceAndNeverAMembers) {
    copy("theirs", k_copy, [](space::Space& r) { r.home = true; });
    join_with_key();
    const std::string seat = hail::SigningKey::generate().address();
    // The member comes first and has an answer ready, so ignoring its false flag would record
    // "memberseat".
    const auto doors = asking({{"member", false, std::nullopt}, {"silent", true, std::nullopt},
                               {"empty", true, std::nullopt}, {"owner", true, std::nullopt}},
                              {{"member", "memberseat"}, {"empty", ""}, {"owner", seat}});
    ASSERT_TRUE(take_seats_with(*d, k_copy, doors));
    EXPECT_EQ(record_of("theirs").seats, (SeatMap{{"home_cards", seat}}));
    // Page frame and default view are one id: the second finds the first's.
    EXPECT_EQ(asked, (std::vector<std::string>{"silent home_cards", "empty home_cards", "owner home_cards"}));
    EXPECT_EQ(fetched, 1);

    asked.clear();
    ASSERT_TRUE(take_seats_with(*d, k_copy, doors));
    EXPECT_TRUE(asked.empty());  // known now
}

TEST_F(TakeSeats, AKeyHeldHereOrARecordedSeatAsksNobody) {
    copy("theirs", k_copy, [](space::Space& r) {
        // A renderer of its own gives the page frame a different id from the default view, so the
        // two seats are settled separately.
        r.renderer = "board";
        r.seats = {{"board", "recorded"}, {"space_fileview", "recorded"}};
    });
    join_with_key();
    const auto key = hail::SigningKey::generate();
    ASSERT_TRUE(d->vault().put(seat_key_slot(k_copy, "space_fileview"), key.secret().view()));
    ASSERT_TRUE(take_seats_with(*d, k_copy, asking({{"owner", true, std::nullopt}}, {{"owner", "asked"}})));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(fetched, 0);
    // The held key's address replaces the recorded seat, while "board", with no key here, keeps
    // its own.
    EXPECT_EQ(record_of("theirs").seats, (SeatMap{{"board", "recorded"}, {"space_fileview", key.address()}}));
}

TEST_F(TakeSeats, NoAnswerNoKeyAndOwnSpaces) {
    copy("theirs", k_copy);
    // Without the space's key nothing is asked and nothing saved.
    auto refused = take_seats_with(*d, k_copy, asking({{"owner", true, std::nullopt}}, {{"owner", "x"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no capability for " + k_copy);
    EXPECT_TRUE(asked.empty());

    join_with_key();
    ASSERT_TRUE(take_seats_with(*d, k_copy, asking({{"a", true, std::nullopt}, {"b", true, std::nullopt}}, {})));
    // Two ways times two passes over the same id make four asks, and the call still succeeds.
    EXPECT_EQ(asked, (std::vector<std::string>{"a space_fileview", "b space_fileview", "a space_fileview",
                                               "b space_fileview"}));  // the second pass searches again
    EXPECT_TRUE(record_of("theirs").seats.empty());

    asked.clear();
    const std::string mine = own("mine", 3);
    // The door would answer "x", so an empty `asked` shows that an own space is skipped.
    ASSERT_TRUE(take_seats_with(*d, mine, asking({{"a", true, std::nullopt}}, {{"a", "x"}})));
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(record_of("mine").seats.empty());
    EXPECT_TRUE(take_seats_with(*d, "nothere", asking({}, {})));
}

}  // namespace
}  // namespace tarnwick::daemon::take_seats_test
