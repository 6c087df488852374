/*
 * Checks what a live space answers about itself without a real daemon or row store. Each test
 * builds a space from a record, fills its runs, kept drawer, mirrors or published links by hand,
 * and then asks which addresses it answers at, where a frame's files and stores are, who a visitor
 * is, and whether a copy has run out of room. The record gives the fixed facts and the hand-filled
 * parts the changing ones, so many answers depend on both. The fixture holds the daemon, and
 * dropping that pointer is how a test plays a stopping profile.
 */
#include "door/live_space.hpp"

#include <gtest/gtest.h>

#include "fake_daemon.hpp"
#include "store/sync_state.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::live_space_test {
namespace {

const std::string k_address = "space-address";

using testing::FakeDaemon;

// Builds a run with an id and a source folder; its last member is left empty.
std::shared_ptr<FrameRun> run(std::string id, std::string source = "") {
    return std::make_shared<FrameRun>(FrameRun{std::move(id), std::move(source), {}});
}

struct LiveSpaceTest : ::testing::Test {
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    // The row store is null, so a test using this must stay with questions that do not read rows.
    // The record is taken by value, so a test can change its own copy and build a second space
    // from it.
    std::unique_ptr<LiveSpace> make(space::Space record, std::filesystem::path folder = "/nowhere") {
        return std::make_unique<LiveSpace>(
            k_address, "door-key", "did:dht:me", std::move(folder), std::move(record), nullptr,
            std::make_unique<Access>(space::Tier::members, roles::MemberList{}, std::nullopt), daemon, std::nullopt);
    }
};

// A seat in the record is not enough to be answered at: something must be drawing there, or it
// must be the default drawer. Mirrors, published links and the space's own address are answered at
// without a seat in the record.
TEST_F(LiveSpaceTest, AnswersAtSeatsOfDrawersMirrorsAndLinks) {
    space::Space home;
    home.home = true;
    home.seats = {{"home_cards", "seat-home"}, {"gone", "seat-gone"}, {"kept", "seat-kept"}};
    auto live = make(home);
    live->kept_drawer.set(run("kept"));
    live->mirrors.set({{"mirror-at", run("m")}});
    live->published.write([](auto& map) { map["link-at"] = {PublishedTarget{k_address, "files", space::Reach::open(), {}}}; });
    const std::pair<std::string, bool> cases[] = {
        {"seat-home", true},   // the default drawer, listed nowhere
        {"seat-kept", true},   // not listed, but its run is kept aside
        {"seat-gone", false},  // neither listed nor drawing
        {"mirror-at", true},
        {k_address, true},
        {"link-at", true},
        {"elsewhere", false},
    };
    for (const auto& [at, answers] : cases) EXPECT_EQ(live->answers_at(at), answers) << at;

    space::Space other;
    // The default drawer depends on the kind of space. Here space_fileview answers unlisted, and
    // home_cards, which does so at a home, does not.
    other.seats = {{"space_fileview", "seat-view"}, {"home_cards", "seat-home"}};
    auto plain = make(other);
    EXPECT_TRUE(plain->answers_at("seat-view"));
    EXPECT_FALSE(plain->answers_at("seat-home"));
}

TEST_F(LiveSpaceTest, SessionsFramesAndStoreFolders) {
    space::Space record;
    auto session = [](std::string id, std::optional<std::string> path, space::Runtime runtime) {
        space::Session out;
        out.id = std::move(id);
        out.path = std::move(path);
        out.runtime = runtime;
        return out;
    };
    // The first session has a path inside the space, the second has none and is a frame, and the
    // third is static. These differences decide the answers below.
    record.sessions = {session("folder", "apps/x", space::Runtime::frame),
                       session("lib", std::nullopt, space::Runtime::frame),
                       session("site", std::nullopt, space::Runtime::static_)};
    record.layout_id = "lay";
    auto live = make(record, "/spaces/s");
    live->runs.set({run("folder", "/spaces/s/apps/x"), run("lib", "/frames/lib")});
    live->kept_drawer.set(run("side", "/frames/side"));
    live->mirrors.set({{"m-at", run("m", "/frames/m")}});

    // A session is looked up among the kept drawer and the mirrors as well as the listed runs; an
    // unknown id gives null.
    EXPECT_EQ(live->session("side")->source, "/frames/side");
    EXPECT_EQ(live->session("m")->source, "/frames/m");
    EXPECT_EQ(live->session("none"), nullptr);
    // A frame that lives at a path in the space is not a named frame, though it is running; one
    // without a path gives its source folder.
    EXPECT_EQ(live->frame_named("folder"), std::nullopt);
    EXPECT_EQ(live->frame_named("lib"), "/frames/lib");
    EXPECT_EQ(live->frame_store_folder("lib"), "/frames/lib");
    EXPECT_EQ(live->frame_store_folder("none"), "");
    EXPECT_TRUE(live->held("lib"));
    // A static session is not held, though the record lists it.
    EXPECT_FALSE(live->held("site"));
    EXPECT_FALSE(live->held("none"));
    EXPECT_TRUE(live->held_layout("lay"));
    EXPECT_FALSE(live->held_layout(""));
    // Drawing is asked of the run kept aside, so a listed ordinary run answers no.
    EXPECT_TRUE(live->draws("side"));
    EXPECT_FALSE(live->draws("lib"));
    EXPECT_EQ(live->seated_at("m-at"), "m");
    EXPECT_EQ(live->instance_id("lib"), k_address + "/lib");

    // A trial keeps frame stores under its own folder, built from the space's folder and the
    // frame's id. No run is set on this second space, so the answer cannot come from a run's
    // source.
    record.trial = true;
    auto trial = make(record, "/spaces/t");
    EXPECT_EQ(trial->frame_store_folder("lib"), "/spaces/t/_meta/stores/lib");
}

// Names come from two places: the daemon's card, trimmed of white space, goes before the roster's
// name, and the roster's name is used when there is no card. The owner is known from the owners
// set and is not in this roster.
TEST_F(LiveSpaceTest, PeerView) {
    auto live = make(space::Space{});
    live->access->roster.set(roles::MemberList{{roles::Member{"did:dht:c", roles::Role::collaborator, "Cleo"},
                                                roles::Member{"did:dht:v", roles::Role::viewer, "Vic"}}});
    live->access->owners.set({"did:dht:me"});
    live->access->color.set("#abcdef");
    daemon->cards["did:dht:v"] = "  Victor \u3000";

    auto anon = live->peer(std::nullopt);
    // The dump compares the exact text; the keys stand in sorted order because json keeps its
    // objects sorted.
    EXPECT_EQ(anon.dump(),
              R"({"is_anon":true,"is_owner":false,"is_xov_editor":false,"is_xov_member":false,"role":"",)"
              R"("space_color":"#abcdef","space_id":"space-address","user_id":"","user_name":"",)"
              R"("xov_id":"space-address"})");
    auto editor = live->peer("did:dht:c");
    EXPECT_EQ(editor["user_name"], "Cleo");
    EXPECT_EQ(editor["is_xov_editor"], true);
    EXPECT_EQ(editor["is_owner"], false);
    EXPECT_EQ(live->peer("did:dht:v")["user_name"], "Victor");
    auto owner = live->peer("did:dht:me");
    EXPECT_EQ(owner["user_name"], "The Keeper");
    EXPECT_EQ(owner["role"], "owner");

    // The space does not keep the daemon alive, so after this reset the keeper's name can no
    // longer be fetched and comes back empty instead of failing.
    daemon.reset();  // the profile is stopping
    EXPECT_EQ(live->peer("did:dht:me")["user_name"], "");
    EXPECT_FALSE(logs_only(*live));
}

TEST_F(LiveSpaceTest, OutOfRoomOnlyForCopies) {
    tarnwick::testing::TempFolder temp;
    store::sync::State state;
    // One file noted as over is enough to count as out of room.
    state.over["big.bin"] = 1;
    ASSERT_TRUE(state.save(temp.path()));
    // The same saved state is ignored when the record is not a replica, and a replica whose folder
    // has no saved state has room.
    EXPECT_FALSE(out_of_room(*make(space::Space{}, temp.path())));
    space::Space copy;
    copy.replica = space::Replica{};
    EXPECT_TRUE(out_of_room(*make(copy, temp.path())));
    EXPECT_FALSE(out_of_room(*make(copy, temp.path() / "empty")));
}

}  // namespace
}  // namespace tarnwick::door::live_space_test
