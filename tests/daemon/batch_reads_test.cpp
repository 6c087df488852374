// Rows read once per batch: a reading is handed again only while the log
// is unchanged and only inside a batch, so an applier never settles from
// rows older than the log it runs against.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/door_here.hpp"
#include "daemon/rows/batch_reads.hpp"
#include "daemon/rows/row_writes.hpp"
#include "door/live_space.hpp"
#include "model/row_values.hpp"
#include "rows/row_readers.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::batch_reads_test {
namespace {

class BatchReading : public testing::SpacesTest {
protected:
    std::shared_ptr<const std::size_t> seat_count(const std::string& address) {
        return read_once(*d, address, [this](const store::Store& rows) {
            ++parsed;
            return space::seats_in(rows).size();
        });
    }
    std::string seat() {
        return space::SeatRow{hail::SigningKey::generate().address(), d->user_did(), false}.to_text();
    }

    std::shared_ptr<const std::size_t> kept_count(const std::string& address) {
        return read_kept(*d, address, [this](const store::Store& rows) {
            ++parsed;
            return space::seats_in(rows).size();
        });
    }

    int parsed = 0;
};

TEST_F(BatchReading, AReadingIsKeptWhileTheLogStandsAndOnlyInABatch) {
    const std::string address = own("kept", 3);
    auto live = raise(address);
    ASSERT_TRUE(write_row(*d, address, "seat/a", seat()));

    // Outside a batch every call reads.
    EXPECT_EQ(*seat_count(address), 1u);
    EXPECT_EQ(*seat_count(address), 1u);
    EXPECT_EQ(parsed, 2);

    {
        const BatchReads batch;
        const auto first = seat_count(address);
        const auto again = seat_count(address);
        EXPECT_EQ(first.get(), again.get());
        EXPECT_EQ(parsed, 3);

        // A row written inside the batch is seen by the next reading.
        ASSERT_TRUE(write_row(*d, address, "seat/b", seat()));
        EXPECT_EQ(*seat_count(address), 2u);
        EXPECT_EQ(parsed, 4);
        // A deletion is a change too.
        ASSERT_TRUE(write_row(*d, address, "seat/a", std::nullopt));
        EXPECT_EQ(*seat_count(address), 1u);
        EXPECT_EQ(parsed, 5);
        // The value handed out before stays what it was.
        EXPECT_EQ(*first, 1u);

        // The shared reading of seats and sessions follows the log as well.
        EXPECT_EQ(seats_and_sessions(*d, address)->seats.size(), 1u);
        ASSERT_TRUE(write_row(*d, address, "session/" + d->user_did() + "#laptop/s1", R"({"frame":"notes"})"));
        const auto both = seats_and_sessions(*d, address);
        ASSERT_EQ(both->sessions.size(), 1u);
        EXPECT_EQ(both->sessions[0].id, "s1");
        EXPECT_EQ(seats_and_sessions(*d, address).get(), both.get());
    }
    // The batch's readings went with it.
    EXPECT_EQ(*seat_count(address), 1u);
    EXPECT_EQ(parsed, 6);
}

// A reading kept across batches is kept with the live space: read again
// once the log changed, and gone with the space, so a space served again
// is read afresh and one not served here is read every time.
TEST_F(BatchReading, AKeptReadingEndsWithTheLiveSpace) {
    const std::string address = own("kept", 3);
    auto live = raise(address);
    ASSERT_TRUE(write_row(*d, address, "seat/a", seat()));
    const auto first = kept_count(address);
    EXPECT_EQ(kept_count(address).get(), first.get());
    EXPECT_EQ(parsed, 1);
    ASSERT_TRUE(write_row(*d, address, "seat/b", seat()));
    EXPECT_EQ(*kept_count(address), 2u);
    EXPECT_EQ(parsed, 2);

    ASSERT_EQ(unserve_live(*d, address), live);
    live.reset();
    EXPECT_EQ(*kept_count(address), 2u);
    EXPECT_EQ(*kept_count(address), 2u);
    EXPECT_EQ(parsed, 4) << "not served here: read every time";

    live = raise(address);
    EXPECT_EQ(*kept_count(address), 2u);
    EXPECT_EQ(*kept_count(address), 2u);
    EXPECT_EQ(parsed, 5) << "served again: read once afresh, then kept";
}

// The kept reading of seats and sessions parses again only the rows that
// changed: after every kind of change it equals the rows read afresh.
TEST_F(BatchReading, TheKeptSeatsAndSessionsFollowEveryChange) {
    const std::string address = own("kept", 3);
    auto live = raise(address);
    const std::string me = d->user_did();
    const std::string laptop = "session/" + me + "#laptop/s1";
    const std::string phone = "session/" + me + "#phone/s2";
    const auto seat_at = [&](const std::string& at) { return space::SeatRow{at, me, false}.to_text(); };
    const std::string a1 = hail::SigningKey::generate().address();
    const std::string a2 = hail::SigningKey::generate().address();
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const auto put = [&](std::string key, std::optional<std::string> value) {
        return [this, address, key, value] { ASSERT_TRUE(write_row(*d, address, key, value)); };
    };
    const std::vector<Change> changes = {
        {"a seat row", put("seat/a", seat_at(a1))},
        {"a second seat row", put("seat/b", seat_at(a1))},
        {"a seat row's new value", put("seat/a", seat_at(a2))},
        {"a seat row with no address", put("seat/b", seat_at(""))},
        {"a session row", put(laptop, R"({"frame":"notes","seat":"a"})")},
        {"a session row before it in key order", put("session/" + me + "#desk/s0", R"({"frame":"notes"})")},
        {"the same session row written again", put(laptop, R"({"frame":"notes","seat":"a"})")},
        {"a session row's new value", put(laptop, R"({"frame":"todo","seat":"b"})")},
        {"a session row that does not read", put(phone, "not json")},
        {"that row mended", put(phone, R"({"frame":"notes"})")},
        {"an unrelated row", put("settings/name", R"("kept")")},
        {"a seat row deleted", put("seat/a", std::nullopt)},
        {"a session row deleted", put(laptop, std::nullopt)},
        {"the log compacted", [&] { ASSERT_TRUE(live->rows->lock()->compact()); }},
        {"a seat row after the compaction", put("seat/c", seat_at(a1))},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        const auto before = seats_and_sessions(*d, address);
        change.make();
        const auto kept = seats_and_sessions(*d, address);
        SeatsAndSessions fresh;
        ASSERT_TRUE(with_row_log(*d, address, [&](const store::Store& rows) {
            fresh = SeatsAndSessions{space::seats_in(rows), space::sessions_in(rows)};
        }));
        EXPECT_EQ(kept->seats, fresh.seats);
        EXPECT_EQ(kept->sessions, fresh.sessions);
        EXPECT_NE(kept.get(), before.get()) << "the log changed: the reading is made again";
    }
    EXPECT_EQ(seats_and_sessions(*d, address)->seats.size(), 1u);
    EXPECT_EQ(seats_and_sessions(*d, address)->sessions.size(), 2u);
}

TEST_F(BatchReading, TwoSpacesAreReadApart) {
    const std::string one = own("one", 3);
    const std::string two = own("two", 4);
    auto live_one = raise(one);
    auto live_two = raise(two);
    ASSERT_TRUE(write_row(*d, one, "seat/a", seat()));
    const BatchReads batch;
    EXPECT_EQ(*seat_count(one), 1u);
    EXPECT_EQ(*seat_count(two), 0u);
    EXPECT_EQ(parsed, 2);
}

}  // namespace
}  // namespace tarnwick::daemon::batch_reads_test
