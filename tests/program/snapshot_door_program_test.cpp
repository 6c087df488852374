// A space's snapshots through the real program's door: its keeper lists,
// takes and drops them and reads the earlier contents of a file changed
// twice; a profile snapshot or another space's is never dropped through
// this space's door; a member who does not keep the copy is refused.

#include <gtest/gtest.h>

#include <string>

#include "backup/backups.hpp"
#include "two_daemons.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::snapshot_door_program_test {
namespace {

// Pairs two devices, starts the daemon of the first and speaks to its door with two sessions, one
// signed in from each device. Snapshots taken through the door are checked against what it lists
// and against the count in the profile's backup store, which the test opens on disk. Two more are
// planted in that store, so the door's view and the store's can differ. The steps build on each
// other: later counts include the earlier takes and plants.
class SnapshotDoor : public TwoDaemons {};

// Writes just a header and an empty file list straight into the profile's store, past the door;
// that is enough for the store to count it.
backup::Snapshot planted(const std::filesystem::path& profile, const std::string& id, backup::Kind kind,
                         const std::string& of) {
    backup::Snapshot s;
    s.id = id;
    s.at = 1'000;
    s.kind = kind;
    s.of = of;
    const backup::Backups store(profile / "backups");
    spill(store.list_path(id), "");
    spill(store.header_path(id), s.to_text());
    return s;
}

TEST_F(SnapshotDoor, TheKeeperListsTakesDropsAndReadsVersions) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_NO_FATAL_FAILURE(start(a));
    peer::run_on(client.io);
    const std::filesystem::path folder = owned_folder();
    ASSERT_FALSE(folder.empty());
    const std::string keeper = sign_in(a, a);
    ASSERT_FALSE(keeper.empty());
    const std::string member = sign_in(a, b);
    ASSERT_FALSE(member.empty());

    EXPECT_EQ(ask(a, "SNAPSHOTS s:" + keeper), (std::pair<std::uint16_t, std::string>{200, "[]"}));
    spill(folder / "doc.txt", "v1");
    const auto first = ask(a, "SNAPSHOT.TAKE s:" + keeper, "first");
    ASSERT_EQ(first.first, 200) << first.second;
    spill(folder / "doc.txt", "v2");
    const auto second = ask(a, "SNAPSHOT.TAKE s:" + keeper, "  second  ");
    ASSERT_EQ(second.first, 200) << second.second;
    // This content is never snapshotted, so the file has two earlier versions to find, not three.
    spill(folder / "doc.txt", "v3");
    const json one = json::parse(first.second);
    const json two = json::parse(second.second);
    EXPECT_EQ(two["label"], "second");
    EXPECT_EQ(two["of"], address);

    const auto listed = ask(a, "SNAPSHOTS s:" + keeper);
    ASSERT_EQ(listed.first, 200);
    const json snapshots = json::parse(listed.second);
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[0]["id"], two["id"]);

    const auto versions = ask(a, "SNAPSHOT.VERSIONS doc.txt s:" + keeper);
    ASSERT_EQ(versions.first, 200) << versions.second;
    const json found = json::parse(versions.second);
    ASSERT_EQ(found.size(), 2u) << versions.second;
    EXPECT_EQ(found[0]["id"], two["id"]);
    // The newest version comes first yet carries 2, so `n` is not the position in the array.
    EXPECT_EQ(found[0]["n"], 2);
    EXPECT_EQ(found[1]["id"], one["id"]);
    // The escaped slash asks for the whole space: the answer is an object keyed by path, its entry
    // equal to the single-file answer.
    const auto root = ask(a, "SNAPSHOT.VERSIONS %2F s:" + keeper);
    ASSERT_EQ(root.first, 200) << root.second;
    EXPECT_EQ(json::parse(root.second)["doc.txt"], found);
    EXPECT_EQ(ask(a, "SNAPSHOT.VERSIONS ..%2Fdoc.txt s:" + keeper),
              (std::pair<std::uint16_t, std::string>{400, "bad path"}));

    // Neither the profile's snapshot nor another space's goes through this door.
    const auto profile = planted(a.folder(), "profile-kept", backup::Kind::profile, "");
    const auto theirs = planted(a.folder(), "theirs-kept", backup::Kind::space,
                                "yxothersspaceyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy");
    for (const auto& id : {profile.id, theirs.id})
        EXPECT_EQ(ask(a, "SNAPSHOT.DROP " + id + " s:" + keeper),
                  (std::pair<std::uint16_t, std::string>{400, "no such snapshot of this space"}))
            << id;
    const backup::Backups store(a.folder() / "backups");
    // Two taken and two planted make four, so neither refused drop removed anything.
    EXPECT_EQ(store.list().size(), 4u);

    // The drop names a snapshot that exists, so the 403 comes from who asks and not from a bad id.
    const std::string refusal = "a snapshot is taken by whoever keeps this copy";
    for (const std::string& line : {std::string("SNAPSHOTS"), std::string("SNAPSHOT.TAKE"), std::string("SNAPSHOT.VERSIONS doc.txt"),
                                    "SNAPSHOT.DROP " + one["id"].get<std::string>()})
        EXPECT_EQ(ask(a, line + " s:" + member), (std::pair<std::uint16_t, std::string>{403, refusal})) << line;

    EXPECT_EQ(ask(a, "SNAPSHOT.DROP " + one["id"].get<std::string>() + " s:" + keeper),
              (std::pair<std::uint16_t, std::string>{200, "{}"}));
    EXPECT_EQ(json::parse(ask(a, "SNAPSHOTS s:" + keeper).second).size(), 1u);
    // The store goes from four to three while the door lists one: the planted two never show
    // there.
    EXPECT_EQ(store.list().size(), 3u);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::snapshot_door_program_test
