// Notices over the real own rows of a live home: the noticed-at map, the
// seen mark, this device's notice rows following its waiting items, the
// rows of other devices as waiting items, and the desktop feed's mark.

#include <gtest/gtest.h>

#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "model/keeper.hpp"
#include "opening_fixture.hpp"

namespace tarnwick::daemon::notices_test {
namespace {

// The tests feed waiting items or rows to the daemon and read back what it stored, what it told
// its listeners and what it would announce. Each starts with a live home, where the rows are kept,
// and with the topics told so far already taken, so that told() returns only what the test itself
// caused.
class Notices : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        (void)live_home();
        (void)told();
    }
    // This device's rows: kind -> {at, n}.
    std::map<std::string, json> mine() {
        // Keys have the form me/notice/<device>/<kind>. Cutting off the prefix with this device's
        // address leaves the kind as the map's key and keeps other devices' rows out.
        std::map<std::string, json> out;
        const std::string prefix = "me/notice/" + device_did(*d) + "/";
        for (const auto& row : me_rows(*d, "me/notice/"))
            if (row.key.starts_with(prefix)) out.emplace(row.key.substr(prefix.size()), row.value);
        return out;
    }
    // Without a time the "when" key is absent, not null, as for a waiting item that has no moment
    // of its own.
    static json item(const std::string& kind, std::optional<std::uint64_t> when) {
        json out{{"kind", kind}};
        if (when) out["when"] = *when;
        return out;
    }
};

TEST_F(Notices, NoticedAtKeepsTheFirstTimeAndTheSeenMarkMovesOnlyForward) {
    const std::uint64_t t0 = clock.now_ms();
    EXPECT_EQ(noticed_at(*d, "chat:a"), t0);
    clock.advance(std::chrono::milliseconds(5));
    // The first call for a key stores the time and later calls return it, so five milliseconds on
    // "chat:a" still answers t0 while the new "chat:b" gets t0 + 5.
    EXPECT_EQ(noticed_at(*d, "chat:a"), t0);
    EXPECT_EQ(noticed_at(*d, "chat:b"), t0 + 5);

    EXPECT_EQ(seen_at(*d), 0u);
    ASSERT_TRUE(mark_seen(*d));
    EXPECT_EQ(seen_at(*d), t0 + 5);
    // Reading told() also empties it, so the second mark is checked on its own below.
    EXPECT_EQ(told(), std::vector<std::string>{"waiting"});
    ASSERT_TRUE(mark_seen(*d));  // the same millisecond: nothing written, nothing told
    EXPECT_TRUE(told().empty());
}

TEST_F(Notices, RowsFollowTheItemsAndARowIsLeftWhileItsCountHolds) {
    struct Step {
        const char* what;
        json items;
        std::map<std::string, json> rows;
    };
    // The steps run on one home, each starting from the rows the last one left. A row holds the
    // number of items of its kind and their earliest time: 30, 10 and 20 give n 3 and at 10, and
    // an item without a time gives 0. In the second step the earliest is 5 but n is still 3, so
    // the old row stays with at 10; the fourth update makes n 4, and only then is 5 written. Kinds
    // that no longer wait lose their row.
    const Step steps[] = {
        {"three updates, a storage, and kinds never mirrored",
         json::array({item("update", 30), item("update", 10), item("update", 20), item("storage", std::nullopt),
                      item("chat", 1), item("mail", 1)}),
         {{"storage", json{{"at", 0}, {"n", 1}}}, {"update", json{{"at", 10}, {"n", 3}}}}},
        {"the storage item went; the earliest update changed, its count not",
         json::array({item("update", 5), item("update", 10), item("update", 20)}),
         {{"update", json{{"at", 10}, {"n", 3}}}}},
        {"a fourth update", json::array({item("update", 5), item("update", 10), item("update", 20), item("update", 40)}),
         {{"update", json{{"at", 5}, {"n", 4}}}}},
        {"nothing waits", json::array(), {}},
    };
    for (const auto& s : steps) {
        say_notices(*d, s.items);
        EXPECT_EQ(mine(), s.rows) << s.what;
    }
}

TEST_F(Notices, OtherDevicesRowsAreWaitingItemsAndNeverOurOwn) {
    // Puts a row of this device among the others. Its kind, keys, must be missing from the answer
    // below.
    say_notices(*d, json::array({item("keys", 7)}));
    const std::string named = hail::SigningKey::generate().address();
    const std::string unnamed = hail::SigningKey::generate().address();
    ASSERT_TRUE(me_write(*d, "me/notice/" + named + "/update", json{{"at", 9}, {"n", 2}}));
    // No "at" in the value: the item must come out with a null time and not be dropped.
    ASSERT_TRUE(me_write(*d, "me/notice/" + unnamed + "/lease", json{{"n", 1}}));
    // Has no slash between a device and a kind, so it cannot be split and must be passed over.
    ASSERT_TRUE(me_write(*d, "me/notice/noslash", json{{"at", 1}, {"n", 1}}));
    // Only the named device is entered in the keeper, which is where the display name comes from;
    // the other one gets null.
    ASSERT_TRUE(edit_keeper(*d, [&](keeper::Keeper& k) {
        keeper::Device device;
        device.id = named;
        device.name = "Laptop";
        k.hardware.push_back(device);
    }));
    json got = notices_elsewhere(*d);
    // The addresses are freshly generated, so the order of the rows differs from run to run.
    // Sorting by "what" downwards puts update before lease each time.
    std::sort(got.begin(), got.end(), [](const json& a, const json& b) { return a["what"] > b["what"]; });
    EXPECT_EQ(got, json::array({
                       json{{"device", named}, {"device_name", "Laptop"}, {"kind", "notice"}, {"n", 2}, {"what", "update"}, {"when", 9}},
                       json{{"device", unnamed}, {"device_name", nullptr}, {"kind", "notice"}, {"n", 1}, {"what", "lease"}, {"when", nullptr}},
                   }));
}

TEST_F(Notices, TheDesktopFeedAnnouncesEachItemOnceAfterTheSwitch) {
    const std::uint64_t now = clock.now_ms();
    const json view = {{"seen", 0},
                       {"items", json::array({json{{"kind", "chat"}, {"when", now - 1}, {"last", {{"name", "Ann"}}}},
                                              json{{"kind", "mail"}, {"when", now - 1000}, {"unread", 3}}})}};
    // Both items are unseen and would be due, so the empty answer comes from the switch being off.
    EXPECT_EQ(os_notifications(*d, view), json::array());  // off
    ASSERT_TRUE(set_os_notify(*d, true));
    EXPECT_EQ(told(), std::vector<std::string>{"me"});
    // Nothing before the current second is announced after switching on.
    const std::uint64_t second = now / 1000 * 1000;
    // The present time cut down to its second is the starting mark, and it counts as included: an
    // item at second - 1 is dropped, one at second goes out. An unknown kind is still announced,
    // with a general text.
    const json later = {{"seen", 0},
                        {"items", json::array({json{{"kind", "chat"}, {"when", second - 1}},
                                               json{{"kind", "chat"}, {"when", second}, {"last", {{"name", "Ann"}}}},
                                               json{{"kind", "odd"}, {"when", second + 2}}})}};
    EXPECT_EQ(os_notifications(*d, later),
              json::array({json{{"at", second}, {"kind", "chat"}, {"text", "New message from Ann"}},
                           json{{"at", second + 2}, {"kind", "odd"}, {"text", "Something is waiting for you"}}}));
    // The first call moved the feed's mark past these items, so asking with the same view yields
    // nothing.
    EXPECT_EQ(os_notifications(*d, later), json::array());  // not again
    // The seen mark holds back what the person has looked at.
    const json seen = {{"seen", second + 10}, {"items", json::array({json{{"kind", "invite"}, {"when", second + 9}}})}};
    // The item at second + 9 is newer than the last one announced, at second + 2, so only the seen
    // mark at second + 10 can hold it back.
    EXPECT_EQ(os_notifications(*d, seen), json::array());
}

}  // namespace
}  // namespace tarnwick::daemon::notices_test
