// The life of spaces on this device: making spaces and the home, pausing,
// resuming, forgetting and leaving them, serving copies kept for others and
// their mirrors, this device's door row and the ranked doors of a space.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "daemon/devices/devices.hpp"
#include "daemon/published/things.hpp"
#include "daemon/reach/reach.hpp"
#include "daemon/sync/sync.hpp"
#include "door/live_space.hpp"
#include "model/keeper.hpp"
#include "model/row_keys.hpp"
#include "model/space_folders.hpp"
#include "opening_fixture.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon::spaces_life_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Life : public testing::OpeningTest {
protected:
    // Someone else's space, kept here as a copy joined with a fresh key.
    std::string joined_copy(const std::string& name, std::uint64_t seed_index,
                            const testing::SpacesTest::Shape& shape = {}) {
        const std::string address = d->vault().seed()->frame_key(seed_index).address();
        copy(name, address, shape);
        join(address);
        return address;
    }
    void join(const std::string& address) {
        json list = json::object();
        if (auto text = d->vault().get_str("joined")) list = json::parse(*text);
        list[address] = hex_encode(hail::CapabilityKey::generate().bytes().view());
        ASSERT_TRUE(d->vault().put("joined", as_bytes(list.dump())));
    }
    std::vector<std::string> spaces_on_disk() {
        std::vector<std::string> out;
        for (const auto& [folder, record] : space::all(d->dir(), d->env())) out.push_back(record.name);
        return out;
    }
    void library_with(const std::vector<std::string>& frames) {
        for (const auto& id : frames) {
            fs::create_directories(d->dir() / "frames" / id);
            std::ofstream(d->dir() / "frames" / id / "frame.json") << R"({"name":")" << id << R"("})";
        }
    }
};

// ---- making spaces and the home ----

TEST_F(Life, ANewIndexHasAFreshKeyOfItsOwn) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
        auto index = new_index(*d);
        ASSERT_TRUE(index) << index.error().message;
        EXPECT_GT(*index, 0u);
        EXPECT_LT(*index, 1ull << 52);
        EXPECT_TRUE(seen.insert(*index).second);
        const auto key = d->vault().get("space_key/" + std::to_string(*index));
        ASSERT_TRUE(key);
        ASSERT_EQ(key->size(), 32u);
        // The address is the new key's, not the seed's derivation.
        auto address = address_of_index(*d, *index);
        ASSERT_TRUE(address);
        EXPECT_NE(*address, d->vault().seed()->frame_key(*index).address());
        EXPECT_EQ(address->size(), 52u);
    }
}

TEST_F(Life, NamesAreCheckedBeforeAnythingIsMade) {
    const std::string length = "a name is 1..128 characters";
    const std::string segment = "a name is one plain segment: no slashes, and it does not start with a dot";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"   ", length}, {std::string(129, 'a'), length}, {"a/b", segment}, {".hidden", segment}};
    for (const auto& [name, sentence] : cases) {
        auto made = create_space_as(*d, name);
        ASSERT_FALSE(made) << name;
        EXPECT_EQ(made.error().message, sentence) << name;
    }
    EXPECT_TRUE(spaces_on_disk().empty());
}

TEST_F(Life, ANewSpaceIsOpenAndTwoOfOneNameGetTwoFolders) {
    auto first = on_runtime([&] { return create_space_as(*d, "  Plans "); });
    auto second = on_runtime([&] { return create_space_as(*d, "Plans"); });
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    const auto a = space_folder_of(*first);
    const auto b = space_folder_of(*second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const auto* info : {&*first, &*second}) {
        const std::string address = (*info)["address"].get<std::string>();
        auto kept = space(*d, address);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->record.name, "Plans");
        EXPECT_EQ(kept->record.tier, space::Tier::members);
        EXPECT_TRUE(kept->record.online);
        EXPECT_TRUE(announced(*d, address));
        EXPECT_TRUE(d->vault().get("cap/" + std::to_string(kept->record.index)));
    }
    EXPECT_TRUE(a->parent_path().filename() == "spaces");
}

TEST_F(Life, AChatIsMadeUnderChats) {
    auto made = on_runtime([&] { return create_space_as(*d, "Ann", ChatPart{"chat-1", {"did:dht:ann"}}); });
    ASSERT_TRUE(made) << made.error().message;
    auto kept = space(*d, (*made)["address"].get<std::string>());
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->folder.parent_path().filename(), "chats");
    EXPECT_EQ(kept->record.chat, "chat-1");
    EXPECT_EQ(kept->record.with, std::vector<std::string>{"did:dht:ann"});
}

TEST_F(Life, TheHomeIsMadeOnceWithTheToolsTheLibraryHas) {
    library_with({"assistant", "code_editor", "viewer"});
    auto home = ensure_home(*d);
    ASSERT_TRUE(home) << home.error().message;
    auto found = daemon::home(*d);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->record.name, "Home");
    EXPECT_TRUE(found->record.home);
    EXPECT_TRUE(found->record.online);
    EXPECT_EQ(found->record.tier, space::Tier::own);
    EXPECT_EQ((*home)["address"], found->address);
    EXPECT_EQ(d->keeper().tools, (std::vector<std::string>{"code_editor", "assistant"}));

    // Again: the same home, nothing new made, the tools left as they are.
    ASSERT_TRUE(d->change_keeper([](keeper::Keeper& k) { k.tools = std::vector<std::string>{}; }));
    auto again = ensure_home(*d);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["address"], found->address);
    EXPECT_EQ(spaces_on_disk(), std::vector<std::string>{"Home"});
    EXPECT_EQ(d->keeper().tools, std::vector<std::string>{});
}

TEST_F(Life, WithoutAnyDefaultToolTheListStaysAbsent) {
    ASSERT_TRUE(ensure_home(*d));
    EXPECT_FALSE(d->keeper().tools);
}

TEST_F(Life, ADeviceWhoseHomeIsElsewhereMakesNone) {
    ASSERT_TRUE(d->vault().put("home", as_bytes(d->vault().seed()->frame_key(77).address())));
    auto home = ensure_home(*d);
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message, "this device serves a copy of the person's home and makes none");
    EXPECT_TRUE(spaces_on_disk().empty());
}

// ---- pausing, resuming, forgetting and leaving ----

TEST_F(Life, TheHomeAndTheTrialSpaceRefuseTheirSwitches) {
    const std::string home = own("Home", 4, [](space::Space& r) {
        r.home = true;
        r.tier = space::Tier::own;
        r.online = true;
    });
    const std::string trial = own("trial", 5, [](space::Space& r) { r.trial = true; });
    const std::string stays = "your home stays open: it is where your other devices come in";
    const std::string never = "a trial space is never online; Stop ends a look";
    struct Case {
        std::string address;
        bool pause;
        std::string sentence;
    };
    for (const auto& c : std::vector<Case>{{home, true, stays}, {trial, true, never}, {trial, false, never}}) {
        auto switched = on_runtime([&] { return pause_here(*d, c.address, c.pause); });
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error().message, c.sentence);
    }
    EXPECT_EQ(leave_here(*d, home).error().message, "your home is not something to forget");
    EXPECT_TRUE(told().empty());
    // Resuming the home is allowed, and opens it.
    auto resumed = on_runtime([&] { return pause_here(*d, home, false); });
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_TRUE(announced(*d, home));
}

TEST_F(Life, PausingAnOwnSpaceClosesItAndResumingOpensIt) {
    const std::string address = own("team", 7, [](space::Space& r) { r.online = true; });
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
    (void)told();
    auto paused = on_runtime([&] { return pause_here(*d, address, true); });
    ASSERT_TRUE(paused) << paused.error().message;
    EXPECT_EQ((*paused)["open"], false);
    EXPECT_FALSE(space(*d, address)->record.online);
    EXPECT_FALSE(live_space(*d, address));
    auto resumed = on_runtime([&] { return pause_here(*d, address, false); });
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(space(*d, address)->record.online);
    EXPECT_TRUE(announced(*d, address));
    EXPECT_EQ(told(), (std::vector<std::string>{"spaces", "spaces"}));
}

TEST_F(Life, PausingACopy) {
    const std::string address = joined_copy("theirs", 901);
    // Not live here: only the flag, and "joined".
    auto paused = on_runtime([&] { return pause_here(*d, address, true); });
    ASSERT_TRUE(paused) << paused.error().message;
    EXPECT_EQ(paused->dump(), R"({"address":")" + address + R"(","online":false})");
    EXPECT_TRUE(replica_dir(*d, address)->record.replica->paused);
    EXPECT_EQ(told(), std::vector<std::string>{"joined"});
    // Paused already: answered at once, nothing told.
    auto again = on_runtime([&] { return pause_here(*d, address, true); });
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["online"], false);
    EXPECT_TRUE(told().empty());
    // A paused copy is not served...
    ASSERT_TRUE(on_runtime([&] { return open_replica(*d, address); }));
    EXPECT_FALSE(live_space(*d, address));
    // ...until it is resumed.
    auto resumed = on_runtime([&] { return pause_here(*d, address, false); });
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ((*resumed)["online"], true);
    EXPECT_TRUE(live_space(*d, address));
    const auto notes = told();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "joined"), 2);  // opening it, then the switch
    // Paused while live: taken down.
    ASSERT_TRUE(on_runtime([&] { return pause_here(*d, address, true); }));
    EXPECT_FALSE(live_space(*d, address));
}

TEST_F(Life, ForgettingAnOwnSpaceRemovesItsFolderButKeepsItsKeys) {
    const std::string address = own("team", 7);
    ASSERT_TRUE(on_runtime([&] { return open_announcing(*d, address, OpenMode::background); }));
    (void)told();
    ASSERT_TRUE(on_runtime([&] { return leave_here(*d, address); }));
    EXPECT_FALSE(fs::exists(folder_of("team")));
    EXPECT_FALSE(live_space(*d, address));
    EXPECT_FALSE(announced(*d, address));
    EXPECT_EQ(told(), std::vector<std::string>{"spaces"});
    EXPECT_TRUE(d->vault().get("space_key/7"));
}

TEST_F(Life, LeavingACopy) {
    const std::string address = joined_copy("theirs", 901);
    ASSERT_TRUE(d->vault().put("record_cap/" + address, hail::CapabilityKey::generate().bytes().view()));
    ASSERT_TRUE(on_runtime([&] { return open_replica(*d, address); }));
    (void)told();
    ASSERT_TRUE(on_runtime([&] { return leave_here(*d, address); }));
    EXPECT_FALSE(fs::exists(folder_of("theirs")));
    EXPECT_FALSE(live_space(*d, address));
    EXPECT_FALSE(joined_map(*d)->contains(address));
    EXPECT_FALSE(d->vault().get("record_cap/" + address));
    EXPECT_EQ(told(), (std::vector<std::string>{"spaces", "joined"}));

    // An address kept neither way is still cleaned from the joined list.
    const std::string gone = d->vault().seed()->frame_key(902).address();
    join(gone);
    ASSERT_TRUE(d->vault().put("record_cap/" + gone, hail::CapabilityKey::generate().bytes().view()));
    ASSERT_TRUE(on_runtime([&] { return leave_here(*d, gone); }));
    EXPECT_FALSE(joined_map(*d)->contains(gone));
    EXPECT_FALSE(d->vault().get("record_cap/" + gone));
    EXPECT_EQ(told(), std::vector<std::string>{"joined"});
}

TEST_F(Life, AHomeKeptForAnotherDeviceIsNeverLeft) {
    const std::string address = joined_copy("their home", 903, [](space::Space& r) { r.home = true; });
    auto left = on_runtime([&] { return leave_here(*d, address); });
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().message, "home is never left");
    EXPECT_TRUE(fs::exists(folder_of("their home")));
    auto paused = on_runtime([&] { return pause_here(*d, address, true); });
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().message, "your home stays open: it is where your other devices come in");
}

// ---- copies kept for others ----

TEST_F(Life, ACopyIsServedOnlyWithItsKey) {
    const std::string address = d->vault().seed()->frame_key(904).address();
    copy("theirs", address);
    auto refused = on_runtime([&] { return open_replica(*d, address); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no capability for " + address);
    EXPECT_FALSE(live_space(*d, address));

    join(address);
    auto served = on_runtime([&] { return open_replica(*d, address); });
    ASSERT_TRUE(served) << served.error().message;
    const auto live = live_space(*d, address);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->access->tier.get(), space::Tier::members);
    EXPECT_TRUE(door_port(*d));
    EXPECT_EQ(told(), std::vector<std::string>{"joined"});
    // Again: it is live, nothing happens.
    ASSERT_TRUE(on_runtime([&] { return open_replica(*d, address); }));
    EXPECT_EQ(live_space(*d, address), live);
    EXPECT_TRUE(told().empty());
}

TEST(Mirrors, OnlyStaticFramesOfOtherDevicesWithASeatAndAPath) {
    space::Space record;
    space::Session own_session;
    own_session.id = "mine";
    record.sessions.push_back(own_session);
    const auto row = [](std::string id, std::string device, std::optional<std::string> runtime, std::string seat,
                        std::optional<std::string> path) {
        space::SessionRow r;
        r.id = std::move(id);
        r.device = std::move(device);
        r.runtime = std::move(runtime);
        r.seat = std::move(seat);
        r.path = std::move(path);
        return r;
    };
    const std::vector<space::SessionRow> rows{
        row("good", "other", "frame", "s1", "apps/board"),
        row("here", "me", "frame", "s2", "apps/board"),
        row("nosea", "other", "frame", "", "apps/board"),
        row("web", "other", "static", "s3", "apps/board"),
        row("noruntime", "other", std::nullopt, "s3", "apps/board"),
        row("nopath", "other", "frame", "s4", std::nullopt),
        row("multi", "other", "frame", "s5", "apps/board"),
        row("mine", "other", "frame", "s6", "apps/board"),
        row("good", "third", "frame", "s7", "apps/other"),  // one mirror per id
    };
    std::map<std::string, space::SeatRow> seats;
    seats["multi"].multi = true;
    seats["multi/x"].multi = true;  // a seat of one session on one device
    const auto got = mirror_candidates(rows, seats, record, "me");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, "good");
    EXPECT_EQ(got[0].path, "apps/board");
}

TEST(Mirrors, APathFromARowMustBeAFolderBeneathTheSpaceReachedWithoutALink) {
    testing::TempFolder temp;
    const fs::path space = temp.path() / "space";
    fs::create_directories(space / "apps" / "board");
    fs::create_directories(space / "_meta" / "x");
    fs::create_directories(temp.path() / "outside");
    fs::create_directory_symlink(temp.path() / "outside", space / "apps" / "link");
    std::ofstream(space / "apps" / "file.txt") << "x";
    struct Case {
        std::string path;
        std::optional<fs::path> folder;
    };
    const std::vector<Case> cases{
        {"apps/board", space / "apps" / "board"},
        {"/apps/board", space / "apps" / "board"},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"../outside", std::nullopt},
        {"apps/../../outside", std::nullopt},
        {"_meta/x", std::nullopt},
        {"apps/link", std::nullopt},
        {"apps/file.txt", std::nullopt},
        {"apps/missing", std::nullopt},
        {std::string("apps\0board", 10), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mirror_folder(space, c.path, Env::system()), c.folder) << c.path;
}

// ---- this device's door row and a space's doors ----

TEST_F(Life, TheDoorRowIsWrittenWhenItChangedOrAged) {
    const std::string address = own("team", 7);
    const std::string key = "door/" + device_name(*d);
    const auto written = [&] {
        std::size_t n = 0;
        for (const auto& op : rows_of("team"))
            if (op.key == key) ++n;
        return n;
    };
    ASSERT_TRUE(on_runtime([&] { return announce_door(*d, address); }));
    EXPECT_EQ(written(), 1u);
    clock.advance(3599s);
    ASSERT_TRUE(on_runtime([&] { return announce_door(*d, address); }));
    EXPECT_EQ(written(), 1u);  // the same row, young enough
    clock.advance(1s);
    ASSERT_TRUE(on_runtime([&] { return announce_door(*d, address); }));
    EXPECT_EQ(written(), 2u);  // as old as the period
    // A stored value that does not read is replaced at once.
    ASSERT_TRUE(write_row(*d, address, key, "not a door row"));
    ASSERT_TRUE(on_runtime([&] { return announce_door(*d, address); }));
    EXPECT_EQ(written(), 4u);
    const auto row = space::DoorRow::parse(*last(rows_of("team"), key)->value);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->at, clock.now_ms() / 1000);
    EXPECT_FALSE(row->keeps);

    // The same row in another writer's form (members sorted, spaces) stands
    // while young; the row with another url is written again at once.
    ASSERT_TRUE(write_row(*d, address, key, json::parse(row->to_text()).dump(1)));
    ASSERT_TRUE(on_runtime([&] { return announce_door(*d, address); }));
    EXPECT_EQ(written(), 5u);
    auto moved = *row;
    moved.url = "https://elsewhere/t/" + address;
    ASSERT_TRUE(write_row(*d, address, key, moved.to_text()));
    ASSERT_TRUE(on_runtime([&] { return announce_door(*d, address); }));
    EXPECT_EQ(written(), 7u);
    EXPECT_EQ(space::DoorRow::parse(*last(rows_of("team"), key)->value)->url, row->url);
}

TEST_F(Life, TheRefreshRewritesOnlyStandingRowsAndOnlyOnceAged) {
    const std::string kept = own("kept", 7);
    const std::string never = own("never", 8);
    const std::string dropped = own("dropped", 9);
    for (const auto& address : {kept, never, dropped}) raise(address);
    const std::string key = "door/" + device_name(*d);
    const auto count = [&](const std::string& name) {
        std::size_t n = 0;
        for (const auto& op : rows_of(name))
            if (op.key == key) ++n;
        return n;
    };
    ASSERT_TRUE(on_runtime([&] { return announce_door(*d, kept); }));
    ASSERT_TRUE(on_runtime([&] { return announce_door(*d, dropped); }));
    ASSERT_TRUE(write_row(*d, dropped, key, std::nullopt));  // deleted, as another device may
    const std::size_t dropped_ops = count("dropped");

    on_runtime([&] { announce_doors(*d); return 0; });
    EXPECT_EQ(count("kept"), 1u) << "a young row that stands was written again";
    clock.advance(std::chrono::seconds(3600));
    on_runtime([&] { announce_doors(*d); return 0; });
    EXPECT_EQ(count("kept"), 2u) << "a row as old as the period was left";
    EXPECT_EQ(count("never"), 0u) << "a space without a door row got one";
    EXPECT_EQ(count("dropped"), dropped_ops) << "a deleted door row came back";
    EXPECT_FALSE(last(rows_of("dropped"), key)->value);
}

TEST(DoorRows, AStoredRowStandsWhileEqualAndYoung) {
    space::DoorRow stored;
    stored.url = "https://x/t/a";
    stored.at = 1000;
    auto changed = stored;
    changed.uptime = "always_on";
    auto keeps = stored;
    keeps.keeps = false;
    EXPECT_TRUE(door_row_stands(stored, stored, 3600, 4599));
    EXPECT_FALSE(door_row_stands(stored, stored, 3600, 4600));
    EXPECT_FALSE(door_row_stands(stored, changed, 3600, 1000));
    EXPECT_FALSE(door_row_stands(stored, keeps, 3600, 1000));
    // A period below 5 s counts as 5 s.
    EXPECT_TRUE(door_row_stands(stored, stored, 1, 1004));
    EXPECT_FALSE(door_row_stands(stored, stored, 1, 1005));
    // An `at` from far in the future saturates rather than wraps.
    stored.at = UINT64_MAX - 2;
    EXPECT_TRUE(door_row_stands(stored, stored, 3600, UINT64_MAX - 1));
}

TEST_F(Life, ListedDoorsAreRecentWithAnExecutorAndNamedByTheirRow) {
    const std::string address = own("team", 7);
    const std::uint64_t now = clock.now_ms() / 1000;
    const auto door = [&](const std::string& name, std::uint64_t at, bool executor,
                          std::optional<std::string> uptime = std::nullopt) {
        space::DoorRow row;
        row.url = "https://x/t/" + address;
        row.at = at;
        row.uptime = std::move(uptime);
        if (executor) {
            row.executor = hail::Executor{};
            row.executor->device_pk = "whatever";
            row.executor->direct_addrs = {"192.0.2.1:1"};
        }
        ASSERT_TRUE(put_row(*d, address, "door/" + name, row.to_text(), "owner:did:dht:p", std::nullopt));
    };
    door("did:dht:p#old", now - 31 * 24 * 3600, true);
    door("did:dht:p#month", now - 29 * 24 * 3600, true);
    door("did:dht:p#bare", now, false);
    door("did:dht:p#laptop", now - 60, true, "intermittent");
    door("did:dht:p#server", now - 60, true, "always_on");
    door("did:dht:p#future", UINT64_MAX - 5, true);
    door(device_name(*d), now, true);
    const auto names = [](const std::vector<hail::Executor>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.device_pk);
        return out;
    };
    const auto without = listed_doors(*d, address, OwnDoor::left_out);
    // Fresh first (a far future `at` counts as fresh), always-on first among
    // them, then the newest; the month-old row last; the old and the bare
    // never.
    EXPECT_EQ(names(without), (std::vector<std::string>{"server", "future", "laptop", "month"}));
    const auto with = names(listed_doors(*d, address, OwnDoor::kept));
    EXPECT_EQ(with.size(), without.size() + 1);
    EXPECT_NE(std::find(with.begin(), with.end(), device_did(*d)), with.end());
}

}  // namespace
}  // namespace tarnwick::daemon::spaces_life_test
