// Pushing a space's new operations to its other doors: the mark names, the
// shelves' words on the line, bodies in batches under the door's limit,
// the statuses of one door, and whole pushes over a served space with door
// rows (order of shelves, marks per accepted batch, large tables held back
// from doors that keep the space on demand, rows of a removed member, the
// tables found kept while the watch sees none come or go).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "daemon/rows/rows.hpp"
#include "daemon/spaces_fixture.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/sync/watch.hpp"
#include "model/row_values.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"

namespace tarnwick::daemon::push_test {
namespace {

TEST(PushNames, TheMarkNameOfADevice) {
    const std::pair<std::string, std::string> cases[] = {
        {"did:dht:me#laptop", "laptop"},
        {"did:dht:me#", "did:dht:me#"},          // no key
        {"#laptop", "#laptop"},                  // no person
        {"did:dht:me#a/b", "did:dht:me#a/b"},    // a slash in the key
        {"nohash", "nohash"},
        {"did:dht:me#a#b", "a#b"},               // after the first "#"
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(push_mark_name(id), name) << id;
}

TEST(PushNames, TheShelfWordsOnTheLine) {
    using door::Shelf;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"notes", " t:notes"},
        {"a b%c", " t:a%20b%25c"},         // percent first, then the blank
        {"100%", " t:100%25"},
        {"folder/sub", " t:folder/sub"},
        {"line\nSYNC 0", std::nullopt},    // would end the line early
        {"tab\tname", std::nullopt},
        {"del\x7Fname", std::nullopt},
        {"../up", std::nullopt},           // refused by the table check
        {".hidden", std::nullopt},
        {"", std::nullopt},
        {std::string(300, 'a'), std::nullopt},
    };
    for (const auto& [name, words] : cases) EXPECT_EQ(push_words(Shelf{Shelf::Table{name}}), words) << name;
    EXPECT_EQ(push_words(Shelf{Shelf::Rows{}}), std::string());
}

class PushBatches : public testing::TempFolderTest {
protected:
    store::Store open() {
        auto s = store::Store::open_with(temp() / "t.jsonl", temp() / "t.meta.json", "me", store::Compaction::never,
                                         clock);
        EXPECT_TRUE(s);
        return std::move(*s);
    }
    testing::TickEnv clock;
};

TEST_F(PushBatches, EachBodyStaysUnderTheLimitAndNamesItsLastSeq) {
    auto s = open();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.put("owner:x", "k" + std::to_string(i), std::string(100, 'v')));
    const auto whole = push_batches(s, 0, 1 << 20);
    ASSERT_EQ(whole.size(), 1u);
    const std::size_t line = whole[0].second.size() / 40;
    // Room for three lines and a bit: bodies of three.
    const auto cut = push_batches(s, 0, line * 3 + 10);
    ASSERT_EQ(cut.size(), 14u);
    std::string joined;
    std::uint64_t before = 0;
    for (const auto& [newest, body] : cut) {
        EXPECT_LT(body.size(), line * 3 + 10);
        EXPECT_GT(newest, before);
        before = newest;
        joined += body;
    }
    EXPECT_EQ(joined, whole[0].second);
    EXPECT_EQ(cut.back().first, whole[0].first);
    // Above a mark only the later operations travel.
    const auto later = push_batches(s, cut[12].first);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].second, cut[13].second);
    EXPECT_TRUE(push_batches(s, whole[0].first).empty());
    // One operation larger than the limit goes alone.
    ASSERT_TRUE(s.put("owner:x", "big", std::string(5000, 'b')));
    const auto big = push_batches(s, whole[0].first, 1000);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_GT(big[0].second.size(), 1000u);
}

struct Wire {
    std::vector<std::uint16_t> statuses;  // answered in turn; 200 after the last
    std::vector<std::pair<std::string, std::string>> sent;
    PushWire fn() {
        return [this](const AtDoor&, const std::string& line, std::string_view body) -> Result<std::uint16_t> {
            sent.emplace_back(line, std::string(body));
            const std::size_t i = sent.size() - 1;
            if (i < statuses.size() && statuses[i] == 0) return fail(ErrorKind::unavailable, "no answer");
            return i < statuses.size() ? statuses[i] : std::uint16_t(200);
        };
    }
};

PushEntry entry(const std::string& table, std::uint64_t newest, const std::string& body) {
    using door::Shelf;
    if (table.empty()) return {Shelf{Shelf::Rows{}}, "", newest, body};
    return {Shelf{Shelf::Table{table}}, *push_words(Shelf{Shelf::Table{table}}), newest, body};
}

TEST(PushEntries, TheStatusesOfOneDoor) {
    const std::string way = "https://x.example/t/S", address = "S", token = "tok";
    const hail::CapabilityKey key = hail::CapabilityKey::generate();
    const AtDoor door{way, address, key, token};
    const std::vector<PushEntry> entries{entry("", 5, "r\n"), entry("a b", 3, "t1\n"), entry("a b", 6, "t2\n"),
                                         entry("c", 2, "c\n")};
    struct Case {
        const char* what;
        std::vector<std::uint16_t> statuses;
        std::vector<bool> flags;
        std::size_t sent;
    };
    const Case cases[] = {
        {"all taken", {}, {true, true, true, true}, 4},
        {"a table's first batch refused: its second is not sent", {200, 500, 200}, {true, false, false, true}, 3},
        {"its second batch refused", {200, 200, 413, 200}, {true, true, false, true}, 4},
        {"no answer for the rows", {0}, {false, true, true, true}, 4},
        {"204 is no acceptance", {204, 200, 200, 200}, {false, true, true, true}, 4},
    };
    for (const auto& c : cases) {
        Wire wire{c.statuses, {}};
        std::vector<std::size_t> accepted;
        auto flags = push_entries(door, entries, wire.fn(), [&](std::size_t i) { accepted.push_back(i); });
        ASSERT_TRUE(flags) << c.what;
        EXPECT_EQ(*flags, c.flags) << c.what;
        EXPECT_EQ(wire.sent.size(), c.sent) << c.what;
        std::vector<std::size_t> taken;
        for (std::size_t i = 0; i < c.flags.size(); ++i)
            if (c.flags[i]) taken.push_back(i);
        EXPECT_EQ(accepted, taken) << c.what;
    }
    Wire plain{{}, {}};
    ASSERT_TRUE(push_entries(door, entries, plain.fn(), {}));
    EXPECT_EQ(plain.sent[0], std::make_pair(std::string("SYNC 18446744073709551615 s:tok"), std::string("r\n")));
    EXPECT_EQ(plain.sent[1].first, "SYNC 18446744073709551615 t:a%20b s:tok");
    for (const std::uint16_t refused : {std::uint16_t(401), std::uint16_t(403)}) {
        Wire wire{{200, refused}, {}};
        auto flags = push_entries(door, entries, wire.fn(), {});
        ASSERT_FALSE(flags);
        EXPECT_EQ(flags.error().message, k_refused_session);
        EXPECT_EQ(wire.sent.size(), 2u);
    }
}

class PushDoors : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        s = own("plans", 3);
        live = raise(s);
        auto rows = live->rows->lock();
        const auto on_demand = space::DoorRow{"https://box.example/t/" + s, std::nullopt, 1'700'000'000,
                                              std::nullopt, false};
        const auto keeps = space::DoorRow{"https://laptop.example/t/" + s, std::nullopt, 1'700'000'000,
                                          std::nullopt, std::nullopt};
        ASSERT_TRUE(rows->put("owner:" + me(), "member/did:dht:bob", R"({"role":"collaborator"})"));
        ASSERT_TRUE(rows->put("owner:" + me(), "door/" + me() + "#laptop", keeps.to_text()));
        ASSERT_TRUE(rows->put("owner:" + me(), "door/did:dht:bob#box", on_demand.to_text()));
        // Carol is on no roster: her row leads nowhere.
        auto gone = keeps;
        gone.url = "https://carol.example/t/" + s;
        ASSERT_TRUE(rows->put("owner:" + me(), "door/did:dht:carol#x", gone.to_text()));
    }
    std::string me() const { return d->user_did(); }

    void put_table(const std::string& name, int count, std::size_t size = 10) {
        auto store = live->shelf(door::Shelf{door::Shelf::Table{name}});
        ASSERT_TRUE(store) << store.error().message;
        auto held = (*store)->lock();
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(held->put("owner:" + me(), "k" + std::to_string(i), std::string(size, 'v')));
    }
    std::uint64_t pushed(const door::Shelf& shelf, const std::string& name) {
        auto store = live->shelf_if_any(shelf);
        if (!store || !*store) return 0;
        auto held = (*store)->lock();
        const auto at = held->meta().pushed.find(name);
        return at == held->meta().pushed.end() ? 0 : at->second;
    }

    struct Sent {
        std::string device;
        std::vector<std::string> words;
    };
    // A device answer: the flags it gives, entry by entry (true when absent).
    PushDevice device(std::vector<Sent>& sent, std::map<std::string, std::vector<bool>> answers = {}) {
        return [&sent, answers](const std::vector<std::string>& ways, const std::vector<PushEntry>& entries,
                                const std::function<void(std::size_t)>& accepted) -> Result<std::vector<bool>> {
            Sent one{ways.front(), {}};
            std::vector<bool> flags;
            const auto it = answers.find(ways.front());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                one.words.push_back(entries[i].words);
                const bool ok = it == answers.end() || i >= it->second.size() || it->second[i];
                flags.push_back(ok);
                if (ok) accepted(i);
            }
            sent.push_back(one);
            return flags;
        };
    }

    std::string s;
    std::shared_ptr<door::LiveSpace> live;
};

TEST_F(PushDoors, ShelvesInOrderToEachDoorAndMarksMoveOnlyWhenTaken) {
    note_on_demand(*d, s);
    put_table("notes", 3);
    put_table("photos.large", 2);
    put_table("a b", 1);
    std::vector<Sent> sent;
    const std::string laptop = "https://laptop.example/t/" + s, box = "https://box.example/t/" + s;
    // The box refuses the table "a b".
    EXPECT_TRUE(push_doors_with(*d, s, device(sent, {{box, {true, true, false}}})));
    ASSERT_EQ(sent.size(), 2u);
    std::map<std::string, std::vector<std::string>> by_way;
    for (const auto& one : sent) by_way[one.device] = one.words;
    // Rows, "_files" (the new tables' files), then the tables by name; the
    // box keeps the space on demand and gets no large table.
    EXPECT_EQ(by_way[laptop], (std::vector<std::string>{"", " t:_files", " t:a%20b", " t:notes", " t:photos.large"}));
    EXPECT_EQ(by_way[box], (std::vector<std::string>{"", " t:_files", " t:a%20b", " t:notes"}));

    using door::Shelf;
    const auto rows_seq = live->rows->lock()->next_seq() - 1;
    EXPECT_EQ(pushed(Shelf{Shelf::Rows{}}, "laptop"), rows_seq);
    EXPECT_EQ(pushed(Shelf{Shelf::Rows{}}, "box"), rows_seq);
    EXPECT_EQ(pushed(Shelf{Shelf::Table{"a b"}}, "box"), 0u);  // refused
    EXPECT_EQ(pushed(Shelf{Shelf::Table{"notes"}}, "box"), 3u);
    EXPECT_EQ(pushed(Shelf{Shelf::Table{"photos.large"}}, "box"), 0u);
    EXPECT_EQ(pushed(Shelf{Shelf::Table{"photos.large"}}, "laptop"), 2u);

    // Again: only what the box still lacks travels, and nothing to the laptop.
    sent.clear();
    EXPECT_FALSE(push_doors_with(*d, s, device(sent)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].device, box);
    EXPECT_EQ(sent[0].words, (std::vector<std::string>{" t:a%20b"}));
    sent.clear();
    EXPECT_FALSE(push_doors_with(*d, s, device(sent)));
    EXPECT_TRUE(sent.empty());
}

// A push follows every local change: while the space's folders are
// watched, the tables it found stand until the watch sees a table or a
// folder come or go, and a table opened here since joins them at once.
TEST_F(PushDoors, WhileWatchedTheTablesFoundStandUntilOneComesOrGoes) {
    FolderWatch::Hooks hooks;
    hooks.pacer = [](std::chrono::steady_clock::duration, std::function<void()>) {};
    hooks.changed = [](const std::string&) {};
    auto made = FolderWatch::make(std::move(hooks));
    ASSERT_TRUE(made) << made.error().message;
    const std::shared_ptr<FolderWatch> watch = *made;
    d->turns().folder_watch.watch.with([&](std::shared_ptr<FolderWatch>& held) { held = watch; });
    ASSERT_TRUE(watch->watch(s, live->folder));
    // Only what the reader handed over has been seen: no reader runs here.
    const auto seen = [&] {
        while (watch->pump() > 0) {
        }
    };
    const std::string laptop = "https://laptop.example/t/" + s;
    const auto pushed_to_laptop = [&] {
        std::vector<Sent> sent;
        (void)push_doors_with(*d, s, device(sent));
        for (const auto& one : sent)
            if (one.device == laptop) return one.words;
        return std::vector<std::string>{};
    };
    put_table("notes", 1);
    seen();
    EXPECT_EQ(pushed_to_laptop(), (std::vector<std::string>{"", " t:_files", " t:notes"}));

    // A table another program made on disk: not looked for until its name is seen.
    {
        auto other = store::Store::open(live->folder / "later.table.jsonl", "elsewhere");
        ASSERT_TRUE(other) << other.error().text();
        ASSERT_TRUE(other->put("owner:" + me(), "k", "v"));
    }
    EXPECT_EQ(pushed_to_laptop(), std::vector<std::string>{});
    seen();
    EXPECT_EQ(pushed_to_laptop(), (std::vector<std::string>{" t:later"}));

    // A table opened here joins at once, its name's event unread.
    put_table("fresh", 1);
    const auto fresh = pushed_to_laptop();
    EXPECT_NE(std::ranges::find(fresh, " t:fresh"), fresh.end());

    // Not watched: every push looks.
    watch->unwatch(s);
    {
        auto other = store::Store::open(live->folder / "unseen.table.jsonl", "elsewhere");
        ASSERT_TRUE(other) << other.error().text();
        ASSERT_TRUE(other->put("owner:" + me(), "k", "v"));
    }
    EXPECT_EQ(pushed_to_laptop(), (std::vector<std::string>{" t:unseen"}));
    d->turns().folder_watch.watch.with([](std::shared_ptr<FolderWatch>& held) { held.reset(); });
}

TEST_F(PushDoors, AStoreLargerThanOneBodyGoesInBatchesEachMovingTheMark) {
    // 12 MB of operations: more than one body may carry.
    put_table("big", 200, 60'000);
    std::vector<PushEntry> big;
    // Every door takes the big table's first batch and refuses its second.
    const PushDevice door = [&](const std::vector<std::string>& ways, const std::vector<PushEntry>& entries,
                                const std::function<void(std::size_t)>& accepted) -> Result<std::vector<bool>> {
        std::vector<bool> flags;
        bool first = true;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_LT(entries[i].body.size(), door::k_max_body);
            bool ok = true;
            if (entries[i].words == " t:big") {
                if (ways.front().find("laptop") != std::string::npos) big.push_back(entries[i]);
                ok = first;
                first = false;
            }
            flags.push_back(ok);
            if (ok) accepted(i);
        }
        return flags;
    };
    EXPECT_TRUE(push_doors_with(*d, s, door));
    ASSERT_EQ(big.size(), 2u);
    EXPECT_GT(big[0].newest, 100u);
    EXPECT_EQ(big[1].newest, 200u);
    // The first batch was taken: the mark stands at its last operation.
    EXPECT_EQ(pushed(door::Shelf{door::Shelf::Table{"big"}}, "laptop"), big[0].newest);
    EXPECT_EQ(pushed(door::Shelf{door::Shelf::Table{"big"}}, "box"), big[0].newest);
}

TEST_F(PushDoors, MarksKeptUnderAWayTextAreAdoptedFirst) {
    const std::string laptop = "https://laptop.example/t/" + s;
    {
        auto held = live->rows->lock();
        ASSERT_TRUE(held->set_pushed_mark(laptop, held->next_seq() - 1));
    }
    std::vector<Sent> sent;
    EXPECT_FALSE(push_doors_with(*d, s, device(sent)));
    for (const auto& one : sent) EXPECT_NE(one.device, laptop);
    auto held = live->rows->lock();
    EXPECT_FALSE(held->meta().pushed.contains(laptop));
    EXPECT_EQ(held->meta().pushed.at("laptop"), held->next_seq() - 1);
}

TEST_F(PushDoors, NothingOwedWhereNothingCanGo) {
    std::vector<Sent> sent;
    EXPECT_FALSE(push_doors_with(*d, "nosuchspace", device(sent)));
    const std::string other = own("quiet", 4);  // served nowhere here
    EXPECT_FALSE(push_doors_with(*d, other, device(sent)));
    EXPECT_TRUE(sent.empty());
    // A device that fails whole leaves its marks and owes the push.
    const PushDevice down = [](const std::vector<std::string>&, const std::vector<PushEntry>&,
                               const std::function<void(std::size_t)>&) -> Result<std::vector<bool>> {
        return fail(ErrorKind::unavailable, "no answer");
    };
    EXPECT_TRUE(push_doors_with(*d, s, down));
    EXPECT_EQ(pushed(door::Shelf{door::Shelf::Rows{}}, "laptop"), 0u);
}

}  // namespace
}  // namespace tarnwick::daemon::push_test
