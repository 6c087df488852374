// Raising a space into a live one: which drawer draws it, which rows an own
// space, a copy, the home and an own-tier space get, what stands already,
// and a raise that cannot open its log or finds the space live.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "daemon/devices/devices.hpp"
#include "daemon/published/things.hpp"
#include "door/live_space.hpp"
#include "model/reach.hpp"
#include "model/space_folders.hpp"
#include "opening_fixture.hpp"
#include "rows/roster.hpp"

namespace tarnwick::daemon::raise_test {
namespace {

using testing::TickEnv;

TEST(PickDrawers, EachChoiceAndItsFallbacks) {
    struct Case {
        const char* what;
        bool home;
        std::string layout, renderer;
        std::set<std::string> starts;  // frames that start
        bool own_default;
        std::string drawer, view;  // run ids; "" for none
    };
    const std::vector<Case> cases{
        {"nothing set", false, "", "", {"space_fileview"}, false, "space_fileview", ""},
        {"the home", true, "", "", {"home_cards"}, false, "home_cards", ""},
        {"layout is the default view", false, "space_fileview", "", {"space_fileview"}, false, "space_fileview", ""},
        {"layout starts", false, "board", "", {"board", "space_fileview"}, false, "board", "space_fileview"},
        {"renderer starts", false, "", "gallery", {"gallery", "space_fileview"}, false, "gallery", "space_fileview"},
        {"layout fails, renderer starts", false, "board", "gallery", {"gallery", "space_fileview"}, false, "gallery",
         "space_fileview"},
        {"both fail, own default", false, "board", "gallery", {"space_fileview"}, true, "mine", "space_fileview"},
        {"layout alone fails, own default", false, "board", "", {"space_fileview"}, true, "mine", "space_fileview"},
        {"nothing else starts", false, "board", "gallery", {"space_fileview"}, false, "space_fileview", ""},
        {"not even the view", false, "board", "", {}, false, "", ""},
    };
    for (const auto& c : cases) {
        space::Space record;
        record.home = c.home;
        record.layout_id = c.layout;
        record.renderer = c.renderer;
        std::vector<std::string> asked;
        const auto start = [&](std::string_view frame) -> std::shared_ptr<door::FrameRun> {
            asked.emplace_back(frame);
            if (!c.starts.contains(std::string(frame))) return nullptr;
            return std::make_shared<door::FrameRun>(door::FrameRun{std::string(frame), "", ""});
        };
        const auto own = [&]() -> std::shared_ptr<door::FrameRun> {
            return c.own_default ? std::make_shared<door::FrameRun>(door::FrameRun{"mine", "", ""}) : nullptr;
        };
        const Drawers got = pick_drawers(record, start, own);
        EXPECT_EQ(got.drawer ? got.drawer->id : "", c.drawer) << c.what;
        EXPECT_EQ(got.view ? got.view->id : "", c.view) << c.what;
    }
}

class Raise : public testing::OpeningTest {
protected:
    Result<void> raise_own(const std::string& address, space::Tier tier) {
        auto kept = space(*d, address);
        EXPECT_TRUE(kept);
        return on_runtime([&] {
            return daemon::raise(*d, address, kept->folder, kept->record, *capability_of(*d, kept->record.index),
                                 tier, Mine::yes);
        });
    }
    std::string door_row() { return "door/" + device_name(*d); }
    bool holds(const std::string& name, const std::string& key) { return last(rows_of(name), key).has_value(); }
};

TEST_F(Raise, AnOwnSpaceGetsItsSettingsRecordOwnerAndDoorRows) {
    const std::string address = own("team", 7, [](space::Space& r) { r.hours = "9-5"; });
    ASSERT_TRUE(raise_own(address, space::Tier::members));
    const auto live = live_space(*d, address);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->access->owners.get(), owner_dids(*d));

    const auto ops = rows_of("team");
    const auto name = last(ops, "settings/name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->writer, "owner:" + d->user_did());
    EXPECT_TRUE(last(ops, "settings/hours"));
    EXPECT_TRUE(last(ops, "publish/record"));
    EXPECT_TRUE(record_cap_for(*d, address));
    const auto owner = last(ops, "settings/owner");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->writer, "owner:did:dht:" + address);
    const auto door = last(ops, door_row());
    ASSERT_TRUE(door);
    auto row = space::DoorRow::parse(*door->value);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->url, d->public_base() + "/t/" + address);
    ASSERT_TRUE(row->executor);  // the door came up on the runtime
    EXPECT_EQ(row->executor->direct_addrs.at(0), "127.0.0.1:" + std::to_string(*door_port(*d)));
}

TEST_F(Raise, OwnTierSpacesOtherThanTheHomeNameNoDoor) {
    const std::string trial = own("trial", 3, [](space::Space& r) {
        r.trial = true;
        r.tier = space::Tier::own;
    });
    ASSERT_TRUE(raise_own(trial, space::Tier::own));
    EXPECT_TRUE(holds("trial", "settings/name"));
    EXPECT_TRUE(holds("trial", "publish/record"));
    EXPECT_FALSE(holds("trial", "settings/owner"));
    EXPECT_FALSE(holds("trial", door_row()));

    const std::string home = own("Home", 4, [](space::Space& r) {
        r.home = true;
        r.tier = space::Tier::own;
    });
    ASSERT_TRUE(raise_own(home, space::Tier::own));
    EXPECT_TRUE(holds("Home", "settings/owner"));
    EXPECT_TRUE(holds("Home", door_row()));
}

TEST_F(Raise, ACopyWritesOnlyItsDoorRow) {
    const std::string address = d->vault().seed()->frame_key(901).address();
    copy("theirs", address);
    auto kept = replica_dir(*d, address);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(on_runtime([&] {
        return daemon::raise(*d, address, kept->folder, kept->record, hail::CapabilityKey::generate(),
                             space::Tier::members, Mine::no);
    }));
    const auto live = live_space(*d, address);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->access->owners.get().empty());
    for (const char* key : {"settings/name", "settings/owner", "publish/record"})
        EXPECT_FALSE(holds("theirs", key)) << key;
    EXPECT_TRUE(holds("theirs", door_row()));
    EXPECT_FALSE(record_cap_for(*d, address));
}

TEST_F(Raise, WhatStandsIsLeftAlone) {
    const std::string address = own("team", 7, [](space::Space& r) { r.description = "ours"; });
    // A first raise that stopped after the name: the rest is not filled in.
    ASSERT_TRUE(write_row(*d, address, "settings/name", "team"));
    // Published links: a link without its secret gets one; the others stay.
    const std::vector<std::pair<std::string, std::string>> published{
        {"publish/files/a", "link:3"},
        {"publish/files/b", "open"},
        {"publish/files/c", "members:2:" + hail::CapabilityKey::generate().to_fragment()},
        {"publish/frames/d", "not a mark"},
        {"publish/frames/e", "members:1"},
    };
    for (const auto& [key, value] : published) ASSERT_TRUE(write_row(*d, address, key, value));
    // An owner row written by someone else than the space is replaced.
    ASSERT_TRUE(put_row(*d, address, "settings/owner", R"({"did":"did:dht:intruder","name":"x"})",
                        "owner:did:dht:intruder", std::nullopt));
    ASSERT_TRUE(raise_own(address, space::Tier::members));

    const auto ops = rows_of("team");
    EXPECT_FALSE(last(ops, "settings/description"));
    for (const auto& [key, before] : published) {
        const auto now = last(ops, key);
        ASSERT_TRUE(now && now->value) << key;
        if (key == "publish/files/a" || key == "publish/frames/e") {
            auto mark = space::Reach::parse_mark(*now->value);
            ASSERT_TRUE(mark && mark->secret) << *now->value;
            EXPECT_EQ(mark->reach.row(), before);
            EXPECT_EQ(*now->value, before + ":" + *mark->secret);
        } else {
            EXPECT_EQ(*now->value, before) << key;
        }
    }
    const auto owner = last(ops, "settings/owner");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->writer, "owner:did:dht:" + address);
    auto json = parse_json(*owner->value);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["did"], d->user_did());

    // Raised again (after it went down), nothing stands to be written.
    const auto newest = [&] {
        std::uint64_t high = 0;
        for (const auto& op : rows_of("team")) high = std::max(high, op.seq);
        return high;
    };
    const std::uint64_t before = newest();
    ASSERT_TRUE(unserve_live(*d, address));
    ASSERT_TRUE(raise_own(address, space::Tier::members));
    EXPECT_EQ(newest(), before);
}

TEST_F(Raise, ALiveAddressIsNotRaisedTwice) {
    const std::string address = own("team", 7);
    ASSERT_TRUE(raise_own(address, space::Tier::members));
    const auto first = live_space(*d, address);
    auto again = raise_own(address, space::Tier::members);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, address + " is live here already");
    EXPECT_EQ(live_space(*d, address), first);
}

// A log the daemon opened while the space was not served yet (an exchange
// that began then holds its tables until it ends) is the very store the
// live space hands out once raised, and the reverse: a log is open once in
// a process, so a second store of it would refuse every write with "already
// open".
TEST_F(Raise, ALogHeldBeforeOrBesideTheRaiseIsTheLiveSpacesStore) {
    struct Case {
        const char* what;
        door::Shelf shelf;
        bool held_before;  // opened before the raise, else after it, beside the live space
    };
    const std::vector<Case> cases{
        {"a table held from before", door::Shelf{door::Shelf::Table{"notes"}}, true},
        {"the file rows held from before", door::Shelf{door::Shelf::Table{"_files"}}, true},
        {"a table opened beside the live space", door::Shelf{door::Shelf::Table{"tasks"}}, false},
    };
    const std::string address = own("team", 7);
    const auto folder = space(*d, address)->folder;
    std::vector<std::shared_ptr<RowStore>> held(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].held_before) continue;
        auto opened = hold(*d, nullptr, folder, cases[i].shelf);
        ASSERT_TRUE(opened) << cases[i].what << ": " << opened.error().message;
        held[i] = *opened;
    }
    ASSERT_TRUE(raise_own(address, space::Tier::members));
    const auto live = live_space(*d, address);
    ASSERT_TRUE(live);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        if (c.held_before) {
            auto served = live->shelf(c.shelf);
            ASSERT_TRUE(served) << c.what << ": " << served.error().message;
            EXPECT_EQ(served->get(), held[i].get()) << c.what;
        } else {
            ASSERT_TRUE(live->shelf(c.shelf)) << c.what;
            // As a pass that looked for the live space before it stood opens it.
            auto beside = shared_log(*d, *door::shelf_paths(folder, c.shelf));
            ASSERT_TRUE(beside) << c.what << ": " << beside.error().message;
            held[i] = *beside;
        }
        // A row written through the daemon, which finds the live space,
        // reads back through the store held apart.
        const auto put = put_shelved(*d, address, c.shelf, "r", R"({"x":1})", "owner:" + d->user_did(), {});
        ASSERT_TRUE(put) << c.what << ": " << put.error().message;
        EXPECT_TRUE(held[i]->lock()->get("r")) << c.what;
    }
}

// The real disk, but no row log can be opened for writing.
class NoLogs : public EnvWrapper {
public:
    explicit NoLogs(Env& target) : EnvWrapper(target) {}
    Result<std::unique_ptr<WritableFile>> open_writable(const std::filesystem::path& path, tarnwick::OpenMode how,
                                                        mode_t mode) override {
        if (path.filename() == "space.jsonl") return fail(ErrorKind::io, "the disk refused " + path.string());
        return EnvWrapper::open_writable(path, how, mode);
    }
};

class RaiseWithoutLogs : public testing::SpacesTest {
protected:
    void SetUp() override {
        auto made = daemon::Daemon::make(profile(), daemon::ListenAddress{"127.0.0.1", 41000}, {}, env);
        ASSERT_TRUE(made);
        d = *made;
    }
    NoLogs env{clock};
};

TEST_F(RaiseWithoutLogs, ARowLogThatDoesNotOpenFailsTheRaise) {
    const std::string address = own("team", 7);
    auto kept = space(*d, address);
    ASSERT_TRUE(kept);
    auto raised = daemon::raise(*d, address, kept->folder, kept->record, hail::CapabilityKey::generate(),
                                space::Tier::members, Mine::yes);
    ASSERT_FALSE(raised);
    EXPECT_NE(raised.error().message.find("the disk refused"), std::string::npos) << raised.error().message;
    EXPECT_FALSE(live_space(*d, address));
}

TEST_F(RaiseWithoutLogs, ACreationThatFailsLeavesNothingBehind) {
    auto made = create_space_as(*d, "Plans");
    ASSERT_FALSE(made);
    EXPECT_TRUE(space::all(d->dir(), d->env()).empty());
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(d->dir() / "spaces", ec) || !std::filesystem::exists(d->dir() / "spaces"));
    // Neither a space key nor a capability of the index stays.
    for (const auto& [name, value] : d->vault().rows_but({}))
        EXPECT_FALSE(name.starts_with("space_key/") || name.starts_with("cap/")) << name;
}

}  // namespace
}  // namespace tarnwick::daemon::raise_test
