// The owner's waiting list: its pure steps over values of any shape (the
// items each source gives, the times, the order of chats, the count of
// what is unseen), then the list a daemon gathers from the rows the landed
// writers write, hostile rows of other devices among them.

#include "daemon/waiting_items.hpp"

#include <gtest/gtest.h>

#include "agents/clients.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/views.hpp"
#include "door/access.hpp"
#include "opening_fixture.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::daemon::waiting_test {
namespace {

namespace wi = waiting_items;

// Follows a waiting item from its raw source to the finished answer. `gather` turns a filled
// `Read` into items, asking a callback for a first-noticed time where a source gives none it can
// use, and `finish` joins these with the items from elsewhere and counts those later than the seen
// mark. The early tests call these steps directly with literal JSON. The `Waiting` tests write
// rows and rosters into a live home and read the result through `list()`, so there the rows must
// be in place before the list is asked for.
TEST(WaitingTimes, OnlyAnUnsignedIntegerIsATime) {
    struct Case {
        json value;
        std::optional<std::uint64_t> time;
    };
    // Zero is a time of its own, distinct from the empty result that a negative, a fraction, a
    // string, a null or a list gives. The largest 64-bit value must come back exactly, which a
    // detour through a double would not allow.
    const Case cases[] = {
        {json(0u), 0},          {json(5u), 5},          {json(18446744073709551615u), 18446744073709551615u},
        {json(-1), std::nullopt}, {json(1.5), std::nullopt}, {json(1e30), std::nullopt},
        {json("5"), std::nullopt}, {json(nullptr), std::nullopt}, {json::array({1u}), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(wi::time_of(c.value), c.time) << c.value.dump();
    // A value parsed as a positive integer is one, whatever its writer meant.
    EXPECT_EQ(wi::time_of(json::parse("7")), 7u);
    // Times 1000 this is 18446744073709551000, just under the 64-bit maximum of
    // 18446744073709551615. One second more would give 18446744073709552000 and wrap around to a
    // small, wrong time, so the result is empty instead.
    EXPECT_EQ(wi::ms_of_secs(18446744073709551u), 18446744073709551000u);
    EXPECT_EQ(wi::ms_of_secs(18446744073709552u), std::nullopt) << "past 64 bits is no time";
}

TEST(WaitingChats, QuietAndSilentChatsStayOutAndTheRestGoOldestFirst) {
    // Three of the eight entries stay. "b" and "c" share the time 1000 and keep their input order;
    // "c" has no `quiet` field and counts as not quiet. "muted" has the oldest time, so it would
    // come first if it were let through.
    const json chats = json::array({
        json{{"address", "a"}, {"last", {{"at", 2000}}}, {"quiet", false}},
        json{{"address", "b"}, {"last", {{"at", 1000}}}, {"quiet", false}},
        json{{"address", "c"}, {"last", {{"at", 1000}}}},
        json{{"address", "muted"}, {"last", {{"at", 1}}}, {"quiet", true}},
        json{{"address", "none"}, {"last", nullptr}},
        json{{"address", "fraction"}, {"last", {{"at", 1.5}}}},
        json{{"address", "negative"}, {"last", {{"at", -3}}}},
        json("not a chat"),
    });
    const json kept = wi::chats_of(chats);
    ASSERT_EQ(kept.size(), 3u) << kept.dump();
    EXPECT_EQ(kept[0]["address"], "b");
    EXPECT_EQ(kept[1]["address"], "c");
    EXPECT_EQ(kept[2]["address"], "a");
    for (const json& chat : kept) EXPECT_EQ(chat["kind"], "chat");
    // Input that is not a list gives an empty list, not an error.
    EXPECT_EQ(wi::chats_of(json::object()), json::array());
}

// The items of one source on their own, timed by a first-noticed map that
// hands out 100, 101, ... by key.
struct Gathered {
    json items;
    std::map<std::string, std::uint64_t> noticed;
};
Gathered gather_one(wi::Read read) {
    Gathered out{json::array(), {}};
    // The callback stands in for the daemon's memory of first-noticed times. It is called only for
    // items that need such a time, so the numbers in `noticed` also show which items asked and in
    // what order.
    wi::gather(out.items, std::move(read), agents::label_of, [&out](std::string_view key) {
        // The size is read before the insertion, so the first key gets 100 and the next 101. A key
        // met again keeps its first number, because `try_emplace` does not overwrite.
        return out.noticed.try_emplace(std::string(key), 100 + out.noticed.size()).first->second;
    });
    return out;
}

TEST(WaitingItems, EachSourceGivesItsItemsAndTimes) {
    struct Case {
        const char* what;
        std::function<void(wi::Read&)> fill;
        json items;
    };
    // A null `granted` means the use is still unanswered; true and false are both answers.
    // `use_loose` has no address and ends up in the group with the empty one.
    const json use_open = {{"address", "s1"}, {"frame", "f"}, {"granted", nullptr}};
    const json use_open2 = {{"address", "s1"}, {"frame", "g"}, {"granted", nullptr}};
    const json use_loose = {{"frame", "h"}, {"granted", nullptr}};
    const Case cases[] = {
        {"a computer's claim", [](wi::Read& r) {
             // A null `agent` makes the claim a device item. `agent` and `about` do not reach the
             // item, and the other fields are copied.
             r.claim = {{"agent", nullptr}, {"did", "did:key:z1"}, {"mark", "M1"}, {"looks_like", "Laptop"},
                        {"daemon", true}, {"shared_only", false}, {"tap", false}, {"about", nullptr}};
         },
         json::array({json{{"daemon", true}, {"did", "did:key:z1"}, {"kind", "device"}, {"looks_like", "Laptop"},
                           {"mark", "M1"}, {"shared_only", false}, {"tap", false}, {"when", 100}}})},
        {"an agent's claim", [](wi::Read& r) { r.claim = {{"agent", "claude-code"}, {"did", "claude-code"}, {"ask", nullptr}}; },
         json::array({json{{"kind", "lease"},
                           {"lease", {{"ask", nullptr}, {"label", "Claude Code"}, {"name", "claude-code"}}},
                           {"when", 100}}})},
        {"invitations: own when, at in seconds, else noticed", [](wi::Read& r) {
             // "i1" has a time already and keeps 5 as it is. "i2" gives seconds, so 7 becomes 7000
             // ms. "i3" is negative and "i4" would overflow when multiplied by 1000, so these two
             // take the noticed times 100 and 101. The item's kind becomes "invite" even where the
             // source said "space".
             r.invitations = json::array({json{{"kind", "space"}, {"id", "i1"}, {"when", 5}},
                                          json{{"id", "i2"}, {"at", 7}},
                                          json{{"id", "i3"}, {"at", -7}},
                                          json{{"id", "i4"}, {"at", 18446744073709551615u}},
                                          json("skipped")});
         },
         json::array({json{{"id", "i1"}, {"kind", "invite"}, {"when", 5}},
                      json{{"at", 7}, {"id", "i2"}, {"kind", "invite"}, {"when", 7000}},
                      json{{"at", -7}, {"id", "i3"}, {"kind", "invite"}, {"when", 100}},
                      json{{"at", 18446744073709551615u}, {"id", "i4"}, {"kind", "invite"}, {"when", 101}}})},
        {"named keys: unanswered uses by address", [&](wi::Read& r) {
             // Asks are grouped by address across keys, so "s1" collects one from "k1" and one
             // from "k2". The groups come in address order, which is why the empty address gets
             // 100 although a use of "s1" was read first. "s2" has only an answered use and gives
             // no item, and the malformed `uses` of "k3" is passed over without losing the other
             // keys.
             r.keys = {{"keys", json::array({json{{"name", "k1"}, {"uses", json::array({use_open, use_loose,
                                                   json{{"address", "s1"}, {"granted", true}},
                                                   json{{"address", "s2"}, {"granted", false}}})}},
                                             json{{"name", "k2"}, {"uses", json::array({use_open2})}},
                                             json{{"name", "k3"}, {"uses", "not a list"}}})}};
         },
         json::array({json{{"address", ""}, {"asks", json::array({json{{"k", {{"name", "k1"}}}, {"u", use_loose}}})},
                           {"kind", "keys"}, {"when", 100}},
                      json{{"address", "s1"},
                           {"asks", json::array({json{{"k", {{"name", "k1"}}}, {"u", use_open}},
                                                 json{{"k", {{"name", "k2"}}}, {"u", use_open2}}})},
                           {"kind", "keys"}, {"when", 101}}})},
        {"updates: the blocked stay out", [](wi::Read& r) {
             // The `blocked` flag decides whether there is an item and is not copied into it.
             r.updates = json::array({json{{"id", "a"}, {"name", "A"}, {"blocked", false}},
                                      json{{"id", "b"}, {"name", "B"}, {"blocked", true}}});
         },
         json::array({json{{"id", "a"}, {"kind", "update"}, {"name", "A"}, {"when", 100}}})},
        {"mail: one item for all, its newest time", [](wi::Read& r) { r.mails = {10000, 20000, 15000}; },
         json::array({json{{"at", 20000}, {"kind", "mail"}, {"unread", 3}, {"when", 20000}}})},
        {"copies held back", [](wi::Read& r) {
             r.held = true;
             r.held_files = 25;
             r.held_bytes = 50;
         },
         json::array({json{{"bytes", 50}, {"files", 25}, {"kind", "storage"}, {"when", 100}}})},
        {"run-time notices keep their own time", [](wi::Read& r) {
             // The 9 is kept as given, without a change of unit; the notice without a time is the
             // first to ask the callback and gets 100.
             r.notices = {json{{"kind", "readdressed"}, {"address", "new"}, {"when", 9}},
                          json{{"kind", "readdressed"}, {"address", "other"}}};
         },
         json::array({json{{"address", "new"}, {"kind", "readdressed"}, {"when", 9}},
                      json{{"address", "other"}, {"kind", "readdressed"}, {"when", 100}}})},
        {"nothing", [](wi::Read&) {}, json::array()},
    };
    for (const Case& c : cases) {
        // Each case starts with an empty `Read`, and `gather_one` with an empty map, so the
        // noticed times begin at 100 again and do not depend on the order of the cases.
        wi::Read read;
        c.fill(read);
        EXPECT_EQ(gather_one(std::move(read)).items, c.items) << c.what;
    }
}

TEST(WaitingItems, NoticeKeysAndTheOrderOfSources) {
    // The key is the kind, a slash and an identifier. A lease has none at its top level, so its
    // key ends at the slash and the name inside `lease` plays no part.
    EXPECT_EQ(wi::notice_key(json{{"kind", "lease"}, {"lease", {{"name", "x"}}}}), "lease/");
    EXPECT_EQ(wi::notice_key(json{{"kind", "device"}, {"did", "d1"}, {"id", "i"}}), "device/d1");
    EXPECT_EQ(wi::notice_key(json{{"kind", "keys"}, {"address", "s"}}), "keys/s");
    // Values that are not strings count as absent: the kind becomes empty, and the numeric `did`
    // is passed over for `id`. In the device case above, a usable `did` wins over `id`.
    EXPECT_EQ(wi::notice_key(json{{"kind", 5}, {"did", 7}, {"id", "i"}}), "/i");
    wi::Read read;
    read.claim = {{"did", "d"}};
    read.updates = json::array({json{{"id", "u"}}});
    read.mails = {1};
    read.held = true;
    const Gathered got = gather_one(std::move(read));
    std::vector<std::string> kinds;
    for (const json& item : got.items) kinds.push_back(item["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"device", "update", "mail", "storage"}));
    // Mail brings its own time and asks for none, so the numbers run 100, 101, 102 over device,
    // update and storage without a gap. The map lists them by key, not in the order they were
    // given out.
    EXPECT_EQ(got.noticed, (std::map<std::string, std::uint64_t>{{"device/d", 100}, {"storage/", 102}, {"update/u", 101}}));
}

TEST(WaitingItems, UnseenCountsOnlyTimesAfterTheMark) {
    const json items = json::array({json{{"kind", "a"}, {"when", 10}}, json{{"kind", "b"}, {"when", 11}},
                                    json{{"kind", "c"}, {"when", 0}}});
    const json elsewhere = json::array({json{{"kind", "notice"}, {"when", 12}}, json{{"kind", "notice"}, {"when", nullptr}},
                                        json(3)});
    // With the mark at 10, only the times 11 and 12 count: 10 is not after it, 0 is before it and
    // null is no time. The notice with the null time still stays in the list, while the bare 3 is
    // dropped, which leaves 3 + 2 = 5 items with those from elsewhere last.
    const json out = wi::finish(items, elsewhere, 10);
    EXPECT_EQ(out["seen"], 10);
    EXPECT_EQ(out["unseen"], 2) << "the item at the mark is not counted";
    ASSERT_EQ(out["items"].size(), 5u);
    EXPECT_EQ(out["items"][3]["kind"], "notice");
    EXPECT_EQ(wi::finish(json::array(), json(nullptr), 0), (json{{"items", json::array()}, {"seen", 0}, {"unseen", 0}}));
}

class Waiting : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        (void)live_home();
    }
    // A failed `waiting` is recorded as a test failure and becomes a null value, so the empty
    // result is not dereferenced.
    json list() {
        auto out = waiting(*d);
        EXPECT_TRUE(out);
        return out ? *out : json();
    }
};

TEST_F(Waiting, NothingWaitingAndTheSeenMark) {
    EXPECT_EQ(list(), (json{{"items", json::array()}, {"seen", 0}, {"unseen", 0}}));
    ASSERT_TRUE(me_write(*d, "me/seen/notifications", json{{"at", 1234}}));
    EXPECT_EQ(list()["seen"], 1234);
    // This replaces the row holding 1234, so the 0 read below shows that the bad value is refused
    // on reading and that no earlier mark is remembered.
    ASSERT_TRUE(me_write(*d, "me/seen/notifications", json{{"at", -5}}));
    EXPECT_EQ(list()["seen"], 0) << "a mark that is no time counts as none";
}

TEST_F(Waiting, MembersWhoJoinedWithoutANameAreListedOnceInTheirSpaces) {
    const std::string person = d->user_did();
    const auto someone = [] { return "did:dht:" + hail::SigningKey::generate().address(); };
    // The first three each have one reason to stay out: a name in the roster, a name in the
    // owner's book, or a row that sets them aside. Only `stranger` has none.
    const std::string named = someone(), known = someone(), aside = someone(), stranger = someone();
    ASSERT_TRUE(set_book(*d, known, "Kim"));
    ASSERT_TRUE(me_write(*d, "me/aside/x", json{{"did", aside}}));
    // The same five members are used in three spaces and only the owner's own role differs, so a
    // difference between the spaces can come from that role alone.
    const auto roster = [&](roles::Role mine) {
        roles::MemberList members;
        members.members = {roles::Member{person, mine, ""}, roles::Member{named, roles::Role::viewer, "Bo"},
                           roles::Member::make(known, roles::Role::viewer),
                           roles::Member::make(aside, roles::Role::viewer),
                           roles::Member::make(stranger, roles::Role::collaborator)};
        return members;
    };
    const std::string plans = own("Plans", 6);
    raise(plans)->access->roster.set(roster(roles::Role::owner));
    copy("as viewer", "viewer1address", [](space::Space& s) { s.replica->role = roles::Role::viewer; });
    raise("viewer1address")->access->roster.set(roster(roles::Role::viewer));
    copy("as admin", "admin1address", [](space::Space& s) { s.replica->role = roles::Role::admin; });
    raise("admin1address")->access->roster.set(roster(roles::Role::admin));

    std::vector<json> joined;
    // The list is held in a variable because the loop below walks a part of it; a temporary could
    // be gone before the loop reads it.
    const json all = list();
    for (const json& item : all["items"])
        if (item["kind"] == "joined") joined.push_back(item);
    // One stranger in two spaces makes two items, from the spaces where the owner's role is owner
    // or admin. The space where the owner is a viewer gives none.
    ASSERT_EQ(joined.size(), 2u) << all.dump();
    EXPECT_EQ(joined[0], (json{{"did", stranger}, {"kind", "joined"}, {"role", "collaborator"}, {"space", plans}, {"when", 0}}));
    EXPECT_EQ(joined[1]["space"], "admin1address");
    EXPECT_EQ(list()["unseen"], 0) << "a join without a row has no time after any mark";
}

TEST_F(Waiting, ItemsWithoutTimesKeepTheirFirstNoticedTime) {
    copy("kept", "kept1address");
    // Two files of 3 and 4 bytes are held back, which gives the 7 bytes and 2 files expected
    // below.
    ASSERT_TRUE(store::sync::update_state(folder_of("kept"), [](store::sync::State& s) { s.over = {{"a", 3}, {"b", 4}}; }));
    const json first = list();
    ASSERT_EQ(first["items"].size(), 1u) << first.dump();
    EXPECT_EQ(first["items"][0], (json{{"bytes", 7}, {"files", 2}, {"kind", "storage"}, {"when", clock.now_ms()}}));
    EXPECT_EQ(first["unseen"], 1);
    clock.advance(std::chrono::seconds(30));
    // The clock is 30 s further on, so an equal time shows that the first-noticed time is kept
    // between two calls and not taken anew.
    EXPECT_EQ(list()["items"][0]["when"], first["items"][0]["when"]);
}

TEST_F(Waiting, HostileRowsOfOtherDevicesFailNothing) {
    const std::string other = hail::SigningKey::generate().address();
    std::string deep = "1";
    // The result is 200 lists nested around a single 1: valid JSON that is far deeper than a row's
    // expected shape.
    for (int i = 0; i < 200; ++i) deep = "[" + deep + "]";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"me/mail/m1", R"({"at":"soon","from":7,"read":null})"},
        {"me/mail/m2", R"({"at":-5})"},
        {"me/mail/m3", R"({"at":1.5e300,"from":null})"},
        {"me/mail/m4", R"({"at":18446744073709551615})"},
        {"me/mail/m5", "[1,2,3]"},
        {"me/mail/m6", deep},
        {"me/notice/" + other + "/update", R"({"at":1.5,"n":-3})"},
        {"me/notice/" + other + "/x/y", R"({"at":18446744073709551615,"n":{"a":[1]}})"},
        {"me/notice/" + other + "/deep", deep},
        {"me/notice/", R"("text")"},
        {"me/asked/a", R"({"at":[],"text":7})"},
        {"me/aside/y", R"({"did":["x"]})"},
        {"me/seen/notifications", R"({"at":1e400})"},
    };
    // The rows go in as raw text, since some hold what a JSON value cannot carry, such as 1e400,
    // which is past the range of a double. Each write must succeed, or the list would be tested
    // without that row.
    for (const auto& [key, value] : rows) ASSERT_TRUE(me_write_text(*d, key, value)) << key;
    const json out = list();
    ASSERT_TRUE(out["items"].is_array()) << out.dump();
    std::uint64_t timed = 0;
    for (const json& item : out["items"]) {
        // This must come before the field reads below, because `value` throws on anything that is
        // not an object.
        ASSERT_TRUE(item.is_object());
        EXPECT_TRUE(item["kind"].is_string()) << item.dump();
        // An item without `when` reads as null, then as no time, then as 0, and is not counted.
        if (wi::time_of(item.value("when", json())).value_or(0) > 0) ++timed;
    }
    EXPECT_LE(out["unseen"].get<std::uint64_t>(), out["items"].size());
    // The mark is 0 here, so an item can be unseen only with a time above 0, and `timed` is the
    // upper bound. How many of the rows become items is left open.
    EXPECT_LE(out["unseen"].get<std::uint64_t>(), timed);
    EXPECT_EQ(out["seen"], 0);
}

}  // namespace
}  // namespace tarnwick::daemon::waiting_test
