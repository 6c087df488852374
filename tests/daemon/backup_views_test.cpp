// What the backups folder shows: the backups page before and after a
// sweep, the snapshots of one space, and the earlier contents of a space's
// files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/backups.hpp"
#include "daemon/backups/backups.hpp"
#include "diag/volume.hpp"
#include "spaces_fixture.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon::backup_views_test {
namespace {

namespace fs = std::filesystem;
using backup::Kind;
using testing::spill;

// Both snapshot helpers move the test clock on ten seconds before they take anything, so that
// successive snapshots differ in `at` and newest-first order is settled. A failed take is recorded
// without ending the test, and the helper then hands back an empty Snapshot. Tests compare ids and
// content hashes, because the versions views report exactly that pair.
class BackupViews : public testing::SpacesTest {
protected:
    backup::Snapshot space_snapshot(const std::string& address, const std::string& label) {
        clock.advance(std::chrono::seconds(10));
        auto taken = snapshot_space(*d, address, label).wait();
        EXPECT_TRUE(taken) << taken.error().message;
        return taken ? *taken : backup::Snapshot{};
    }
    backup::Snapshot profile_snapshot() {
        clock.advance(std::chrono::seconds(10));
        auto taken = back_up_profile(*d, "daily").wait();
        EXPECT_TRUE(taken) << taken.error().message;
        return taken ? *taken : backup::Snapshot{};
    }
    // Gives the hash the store itself would compute, by writing the bytes to a scratch file and
    // passing that to hash_file, which takes a path. The process id in the name keeps test
    // processes running side by side from overwriting one another's scratch file.
    static std::string h(const std::string& bytes) {
        const fs::path scratch = fs::temp_directory_path() / ("views-hash-" + std::to_string(::getpid()));
        spill(scratch, bytes);
        auto hashed = store::sync::hash_file(scratch);
        fs::remove(scratch);
        return hashed ? hashed->hex : "";
    }
    // "<snapshot id>:<content hash>" of each version, in order.
    static std::vector<std::string> seen(const Versions& versions) {
        std::vector<std::string> out;
        for (const auto& v : versions) out.push_back(v.id + ":" + v.h);
        return out;
    }
};

TEST_F(BackupViews, ThePageShowsTheDisksShareBeforeAnySweepAndTheSweepsCapAfter) {
    const auto volume = backup::volume_space(profile());
    ASSERT_TRUE(volume);
    auto page = backups_info(*d);
    std::vector<std::string> keys;
    for (const auto& [key, value] : page.items()) keys.push_back(key);
    // The comparison covers the order of the names as well as the names, so a field added to the
    // page has to be added here in its place.
    EXPECT_EQ(keys, (std::vector<std::string>{"cap", "cap_pct", "days", "now", "on", "over", "snapshots", "used"}));
    EXPECT_EQ(to_compact(page["used"]), R"({"at":0,"frame":0,"profile":0,"space":0})");
    EXPECT_EQ(page["over"], false);
    // The division comes first and drops the remainder, and the page has to round the same way: a
    // total of 1050 gives 10 * 6 = 60, not 63.
    EXPECT_EQ(page["cap"], volume->total / 100 * 6);
    EXPECT_EQ(page["now"], ordered_json::object());
    EXPECT_EQ(page["snapshots"], ordered_json::array());

    const std::string address = own("notes", 1);
    const auto taken = space_snapshot(address, "first");  // sweeps after it
    // A frame snapshot whose frame has no source here any more names nothing now.
    backup::Snapshot framed;
    // Just a header is written, with no content behind it, which is enough for the snapshot to be
    // listed. Its time is one second before the real one, so it comes second. It is planted after
    // the sweep has run, so the figures read next do not depend on it.
    framed.id = "framed";
    framed.at = taken.at - 1;
    framed.kind = Kind::frame;
    framed.of = "gone_frame";
    spill(backups_of(*d).header_path(framed.id), framed.to_text());
    const backup::Stats swept = backups_of(*d).stats();
    ASSERT_TRUE(swept.cap);
    // The third value is the percentage. Saving it changes cap_pct on the page at once, while the
    // cap in bytes stays at the figure the last sweep stored.
    ASSERT_TRUE(set_backup_settings(*d, backup::Settings{true, 30, 40}));
    page = backups_info(*d);
    EXPECT_EQ(page["cap"], *swept.cap);  // the sweep's, though cap_pct changed since
    EXPECT_EQ(page["cap_pct"], 40);
    EXPECT_EQ(page["used"]["at"], swept.at);
    EXPECT_EQ(page["now"], ordered_json::object());
    ASSERT_EQ(page["snapshots"].size(), 2u);
    EXPECT_EQ(page["snapshots"][0], taken.serialize());  // newest first, in field order
    EXPECT_EQ(page["snapshots"][1]["id"], "framed");
}

TEST_F(BackupViews, SpaceSnapshotsAreOnlyThoseOfExactlyThatSpace) {
    const std::string address = own("notes", 1);
    const std::string other = own("other", 2);
    EXPECT_TRUE(space_snapshots(*d, address).empty());  // no folder yet
    profile_snapshot();
    EXPECT_TRUE(space_snapshots(*d, address).empty());  // only profile snapshots
    const auto older = space_snapshot(address, "a");
    // Taken between the two snapshots of `address`, so a listing that went by time or kind alone
    // would show three entries instead of two.
    space_snapshot(other, "b");
    const auto newer = space_snapshot(address, "c");
    const auto listed = space_snapshots(*d, address);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], newer);
    EXPECT_EQ(listed[1], older);
}

// A version is a content that differs from what is on disk now, and equal contents count once,
// under the newest snapshot holding them. For twice.txt the snapshots hold t1, t2 and t3; t3 is
// the current content and drops out, which leaves t2 from the daily snapshot and then t1 from the
// first. For same.txt v2 is current, so v1 alone remains.
TEST_F(BackupViews, VersionsHoldEachEarlierContentOnceNewestFirst) {
    const std::string address = own("notes", 1);
    const fs::path folder = folder_of("notes");
    spill(folder / "same.txt", "v1");
    spill(folder / "gone.txt", "kept");
    spill(folder / "twice.txt", "t1");
    spill(folder / "t.table.jsonl", "{}\n");
    spill(folder / "_meta" / "x.txt", "meta");
    spill(folder / "sub" / "deep.txt", "d1");
    const auto first = space_snapshot(address, "one");
    spill(folder / "same.txt", "v2");
    spill(folder / "twice.txt", "t2");
    spill(folder / "t.table.jsonl", "{}\n{}\n");
    spill(folder / "_meta" / "x.txt", "meta2");
    spill(folder / "sub" / "deep.txt", "d2");
    const auto daily = profile_snapshot();  // counts: the space lies in the profile folder
    spill(folder / "twice.txt", "t3");
    const auto second = space_snapshot(address, "two");
    // With no current content to compare against, what the snapshots hold of this file counts as
    // earlier content, although it did not change between them.
    fs::remove(folder / "gone.txt");
    // now on disk: same.txt v2 (the newest snapshots' content), twice.txt t3.

    auto root = versions_under(*d, address, "/");
    // "/" stands for the space's top folder. The keys found are paths from the space's root, which
    // is why the file found under "sub/" further down is still keyed "sub/deep.txt".
    ASSERT_TRUE(root) << root.error().message;
    std::vector<std::string> paths;
    for (const auto& [path, found] : *root) paths.push_back(path);
    // Never the table log, _meta or what lies deeper.
    EXPECT_EQ(paths, (std::vector<std::string>{"gone.txt", "same.txt", "twice.txt"}));
    EXPECT_EQ(seen((*root)["same.txt"]), (std::vector<std::string>{first.id + ":" + h("v1")}));
    // Held by all three: one version, the newest snapshot's.
    EXPECT_EQ(seen((*root)["gone.txt"]), (std::vector<std::string>{second.id + ":" + h("kept")}));
    EXPECT_EQ(seen((*root)["twice.txt"]),
              (std::vector<std::string>{daily.id + ":" + h("t2"), first.id + ":" + h("t1")}));
    const Version& v = (*root)["twice.txt"][0];
    // The text is compared whole, which fixes the order of the fields too. `n` is the content's
    // length in bytes, 2 for "t2", and the label is the one profile_snapshot passes.
    EXPECT_EQ(to_compact(v.to_json()), R"({"at":)" + std::to_string(daily.at) + R"(,"h":")" + h("t2") + R"(","id":")" +
                                           daily.id + R"(","kind":"profile","label":"daily","n":2})");

    auto sub = versions_under(*d, address, "sub/");
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->size(), 1u);
    EXPECT_EQ(seen(sub->at("sub/deep.txt")), (std::vector<std::string>{first.id + ":" + h("d1")}));
    auto one = file_versions(*d, address, "sub/deep.txt");
    ASSERT_TRUE(one);
    EXPECT_EQ(seen(*one), seen(sub->at("sub/deep.txt")));
    // The first two did change between snapshots, so their empty lists come from what they are and
    // not from a lack of differing contents. All three succeed with nothing in them, unlike a
    // malformed path, which is an error.
    for (const char* never : {"t.table.jsonl", "_meta/x.txt", "nothing.txt"}) {
        auto none = file_versions(*d, address, never);
        ASSERT_TRUE(none) << never;
        EXPECT_TRUE(none->empty()) << never;
    }
}

TEST_F(BackupViews, PathsThatCouldLeaveTheSpaceAndUnknownSpacesAreRefused) {
    const std::string address = own("notes", 1);
    // One path for each refused form: a bare parent step, a parent step in the middle, an empty
    // segment, a backslash and a "." segment. The folder view and the single-file view must refuse
    // them alike.
    for (const char* bad : {"..", "a/../b", "a//b", "a\\b", "./a"}) {
        auto folder = versions_under(*d, address, bad);
        ASSERT_FALSE(folder) << bad;
        EXPECT_EQ(folder.error().message, "bad path") << bad;
        auto file = file_versions(*d, address, bad);
        ASSERT_FALSE(file) << bad;
        EXPECT_EQ(file.error().message, "bad path") << bad;
    }
    auto empty = file_versions(*d, address, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "bad path");
    const std::string nowhere = "nowherenowherenowherenowherenowherenowherenowhere123";
    auto unknown = versions_under(*d, nowhere, "");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "this device did not join " + nowhere);
}

TEST_F(BackupViews, ASpaceKeptOutsideTheProfileTakesNothingFromProfileSnapshots) {
    // A profile snapshot names files from the profile's root, so the space's folder goes in front:
    // "x/y" becomes "spaces/a/x/y". A space snapshot names them from the space's own root, so the
    // path stays as it is. A frame snapshot, or a folder beside the profile, has no such path.
    EXPECT_EQ(snapshot_path(*d, Kind::profile, profile() / "spaces" / "a", "x/y"), "spaces/a/x/y");
    EXPECT_EQ(snapshot_path(*d, Kind::space, profile() / "spaces" / "a", "x/y"), "x/y");
    EXPECT_EQ(snapshot_path(*d, Kind::frame, profile() / "spaces" / "a", "x/y"), std::nullopt);
    EXPECT_EQ(snapshot_path(*d, Kind::profile, profile().parent_path() / "elsewhere", ""), std::nullopt);

    const fs::path outside = profile().parent_path() / "outside-space";
    fs::create_directories(outside);
    fs::create_directories(profile() / "spaces");
    // The profile holds just a link to the space's folder; the files themselves lie beside the
    // profile. Whether a profile snapshot counts for a space depends on where its folder really
    // is.
    fs::create_directory_symlink(outside, folder_of("outer"));
    const std::string address = own("outer", 3);
    spill(outside / "a.txt", "one");
    profile_snapshot();
    const auto mine = space_snapshot(address, "");
    spill(outside / "a.txt", "two");
    auto found = file_versions(*d, address, "a.txt");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(seen(*found), (std::vector<std::string>{mine.id + ":" + h("one")}));
}


TEST_F(BackupViews, TheDoorsLinkDropsOnlyThatSpacesOwnSnapshots) {
    auto link = daemon_link(*d).lock();
    ASSERT_TRUE(link);
    const std::string address = own("notes", 1);
    const std::string other = own("other", 2);
    spill(folder_of("notes") / "a.txt", "one");
    const auto daily = profile_snapshot();
    const auto theirs = space_snapshot(other, "");
    auto taken = link->snapshot_take(address, "  door  ");
    ASSERT_TRUE(taken);
    // An outcome has two layers: the outer value says that the link gave an answer, and the status
    // inside says whether the request was granted. A refusal is therefore still an answer, with
    // status 400 and a message.
    ASSERT_EQ(taken->status, 200) << taken->message;
    EXPECT_EQ(taken->answer["label"], "door");
    const std::string mine = taken->answer["id"];

    auto listed = link->snapshots_of(address);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->answer.size(), 1u);
    EXPECT_EQ(listed->answer[0]["id"], mine);

    // Both ids belong to snapshots that exist, one of the whole profile and one of another space.
    // The refusal depends on what the snapshot is of, and its message differs from the one for an
    // unknown id.
    for (const std::string& id : {daily.id, theirs.id}) {
        auto refused = link->snapshot_drop(address, id);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << id;
        EXPECT_EQ(refused->message, "no such snapshot of this space") << id;
    }
    auto missing = link->snapshot_drop(address, "nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(std::to_string(missing->status) + " " + missing->message, "400 no such backup");
    // The profile's, the other space's and this space's own: the three refused drops removed
    // nothing.
    EXPECT_EQ(backups_of(*d).list().size(), 3u);
    auto dropped = link->snapshot_drop(address, mine);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->status, 200);
    EXPECT_EQ(dropped->answer, ordered_json::object());
    EXPECT_EQ(backups_of(*d).list().size(), 2u);

    spill(folder_of("notes") / "a.txt", "two");
    auto folder = link->snapshot_versions(address, "/", true);
    ASSERT_TRUE(folder);
    // With the space's own snapshot dropped, the daily one is the newest left that holds "one",
    // whose length is the 3 at the end. The current content is "two", so "one" counts as earlier.
    EXPECT_EQ(to_compact(folder->answer), R"({"a.txt":[)" + to_compact(Version{daily.id, daily.at, daily.label, Kind::profile, h("one"), 3}.to_json()) + "]}");
    auto bad = link->snapshot_versions(address, "../a.txt", false);
    ASSERT_TRUE(bad);
    EXPECT_EQ(std::to_string(bad->status) + " " + bad->message, "400 bad path");
}

}  // namespace
}  // namespace tarnwick::daemon::backup_views_test
