// The sweep: which snapshots go by age and by the cap, which blobs go, what
// it counts, and what it spares while takes are in flight.

#include <gtest/gtest.h>

#include <set>

#include "backup_fixture.hpp"
#include "diag/volume.hpp"

namespace tarnwick::backup::testing::sweep_test {
namespace {

// A fixed moment in seconds, handed to each sweep as its present, so that the ages in these tests
// do not depend on the real clock.
constexpr std::uint64_t k_now = 2'000'000'000;

// Writes blobs, lists and headers straight to disk, without a take, so that a test can choose each
// age, size and kind. The queries open the folder afresh and so see what a sweep really left.
class Sweeping : public BackupTest {
protected:
    // A blob of `size` bytes named `name`, last modified at `mtime_s`.
    void blob(const std::string& name, std::size_t size, std::uint64_t mtime_s = k_now - 10 * k_day_s) {
        // The default age of ten days is far past the hour that spares a fresh blob, so such a
        // blob stays only if a snapshot names it.
        const Backups backups(root());
        spill(backups.blob_path(name), std::string(size, 'b'));
        // File times are set in milliseconds, while the tests reckon in seconds.
        ASSERT_TRUE(Env::system().set_mtime(backups.blob_path(name), mtime_s * 1000));
    }
    // A snapshot by hand, naming `hashes`.
    void plant(const std::string& id, std::uint64_t at, Kind kind, bool automatic = false,
               const std::vector<std::string>& hashes = {}) {
        const Backups backups(root());
        std::string list;
        // The list gives each file a size of 1 whatever the blob holds. The figures expected below
        // are blob sizes, so a sweep that added up list sizes would fail.
        for (const auto& h : hashes) list += Item{"f-" + h, h, 1, std::nullopt}.to_text() + "\n";
        // Each planted list also ends in a link, an item without a hash, so every sweep that reads
        // one must cope with entries that have no blob.
        list += Item{"a-link", std::nullopt, 0, "x"}.to_text() + "\n";
        spill(backups.list_path(id), list);
        spill(backups.header_path(id), Snapshot{1, id, at, kind, "", "", automatic, hashes.size(), 0}.to_text());
    }
    std::set<std::string> ids() const {
        std::set<std::string> out;
        for (const auto& s : Backups(root()).list()) out.insert(s.id);
        return out;
    }
    bool has_blob(const std::string& name) const { return fs::exists(Backups(root()).blob_path(name)); }
};

TEST_F(Sweeping, AnEmptyFolderGivesEmptyFiguresAndWritesThem) {
    const Backups backups(root());
    const auto stats = backups.sweep(30, k_now, 5000);
    ASSERT_TRUE(stats) << stats.error().message;
    // The figures stand in the order profile, frame, space, then the cap and whether it is
    // exceeded. The JSON below has no "over" while that is false.
    EXPECT_EQ(*stats, (Stats{k_now, 0, 0, 0, 5000, false}));
    EXPECT_EQ(slurp(root() / "stats.json"), R"({"at":2000000000,"profile":0,"frame":0,"space":0,"cap":5000})");
    EXPECT_EQ(backups.stats(), *stats);
}

TEST_F(Sweeping, TheAgePassKeepsTheNewestProfileAndSpaceSnapshotsTakenOnRequest) {
    // The limit in this test is one day, so a year is far past it for any snapshot that is not
    // exempt.
    const std::uint64_t year = 365 * k_day_s;
    plant("profile-newest", k_now - year, Kind::profile);
    plant("profile-older", k_now - year - 1, Kind::profile);
    plant("space-asked", k_now - 2 * year, Kind::space);
    plant("space-auto", k_now - 2 * k_day_s, Kind::space, true);
    plant("frame-old", k_now - 2 * k_day_s, Kind::frame);
    // The limit itself is still kept: an age of exactly one day stays, and one second more goes.
    plant("frame-at-limit", k_now - k_day_s, Kind::frame);
    plant("frame-past-limit", k_now - k_day_s - 1, Kind::frame);
    // The times are unsigned, so subtracting a later moment from the present would wrap to a huge
    // age and drop this snapshot.
    plant("frame-future", k_now + year, Kind::frame);
    ASSERT_TRUE(Backups(root()).sweep(1, k_now, std::nullopt));
    EXPECT_EQ(ids(), (std::set<std::string>{"profile-newest", "space-asked", "frame-at-limit", "frame-future"}));
    EXPECT_FALSE(fs::exists(Backups(root()).list_path("frame-old"))) << "the list goes with its header";
}

TEST_F(Sweeping, TheCapPassDropsTheOldestRemovableUntilTheNamedBlobsFit) {
    for (const char* h : {"aa1", "aa2", "aa3", "aa4", "aa5"}) blob(h, 100);
    plant("p3", k_now - 10, Kind::profile, false, {"aa1"});
    plant("s-auto", k_now - 20, Kind::space, true, {"aa2"});
    plant("f", k_now - 30, Kind::frame, false, {"aa3", "aa1"});
    plant("p1", k_now - 40, Kind::profile, false, {"aa4"});
    // This is the oldest of the five and yet stays, because it was taken on request; p3 stays as
    // the newest profile snapshot.
    plant("s-asked", k_now - 50, Kind::space, false, {"aa5"});
    // 500 named; 300 allowed: p1 goes first (the oldest removable), then
    // f, whose shared aa1 keeps counting for p3.
    const auto stats = Backups(root()).sweep(30, k_now, 300);
    ASSERT_TRUE(stats) << stats.error().message;
    // Dropping p1 frees aa4 and leaves 400 bytes. Dropping f frees only aa3, as p3 still names
    // aa1, and leaves 300, which fits a cap of 300. So s-auto survives although it may be removed.
    EXPECT_EQ(ids(), (std::set<std::string>{"p3", "s-auto", "s-asked"}));
    EXPECT_FALSE(stats->over);
    EXPECT_EQ(stats->profile, 100u);
    // The 200 bytes are aa2 from s-auto and aa5 from s-asked.
    EXPECT_EQ(stats->space, 200u);
    EXPECT_EQ(stats->frame, 0u);
    EXPECT_EQ(stats->cap, 300u);
    EXPECT_FALSE(has_blob("aa4")) << "a blob no snapshot names any more goes";
    EXPECT_TRUE(has_blob("aa1"));

    // Only what may not go is left, and it exceeds the cap.
    const auto tight = Backups(root()).sweep(30, k_now, 50);
    ASSERT_TRUE(tight);
    // Dropping s-auto brings the total from 300 to 200. The other two are exempt, so the sweep
    // succeeds and reports the excess instead of failing.
    EXPECT_TRUE(tight->over);
    EXPECT_EQ(ids(), (std::set<std::string>{"p3", "s-asked"}));
    EXPECT_EQ(slurp(root() / "stats.json"),
              R"({"at":2000000000,"profile":100,"frame":0,"space":100,"cap":50,"over":true})");
}

TEST_F(Sweeping, BlobsAreCountedOnceUnderTheFirstKindThatHoldsThem) {
    blob("bb1", 10);
    blob("bb2", 20);
    blob("bb3", 40);
    plant("p", k_now, Kind::profile, false, {"bb1"});
    // The kinds are asked in the order profile, frame, space: bb1 counts for the profile, bb2 for
    // the frame, and only bb3 is left for space. The hash without a blob adds nothing and is no
    // error.
    plant("s", k_now, Kind::space, false, {"bb1", "bb2", "bb3", "missing"});
    plant("f", k_now, Kind::frame, false, {"bb2"});
    const auto stats = Backups(root()).sweep(30, k_now, std::nullopt);
    ASSERT_TRUE(stats);
    EXPECT_EQ(*stats, (Stats{k_now, 10, 20, 40, std::nullopt, false}));
}

TEST_F(Sweeping, UnreferencedBlobsGoAfterTheirHourAndTmpIsEmptied) {
    // The hour is inclusive: at 3600 seconds a blob without a snapshot is spared, at 3601 it goes.
    blob("cc1", 1, k_now - 3600);
    blob("cc2", 1, k_now - 3601);
    blob("cc3", 1, k_now + 99'999);
    blob("cc4", 1, k_now - 99'999);
    // cc4 is as old as a blob that would go; being named here is what saves it.
    plant("p", k_now, Kind::profile, false, {"cc4"});
    spill(root() / "tmp" / "blob-1-2", "left by a cut");
    // No register of takes is passed, so nothing holds tmp back and the whole folder is removed.
    ASSERT_TRUE(Backups(root()).sweep(30, k_now, std::nullopt));
    EXPECT_TRUE(has_blob("cc1"));
    EXPECT_FALSE(has_blob("cc2"));
    EXPECT_TRUE(has_blob("cc3")) << "a time in the future is age 0";
    EXPECT_TRUE(has_blob("cc4"));
    EXPECT_FALSE(fs::exists(root() / "tmp"));
}

TEST_F(Sweeping, AHandDeletedListFailsTheSweepBeforeAnythingGoes) {
    blob("dd1", 1, k_now - 99'999);
    plant("old", k_now - 400 * k_day_s, Kind::frame);
    plant("newest", k_now, Kind::profile);
    // Without this list the sweep cannot know which blobs the snapshot names, and going on could
    // delete bytes that are still needed.
    fs::remove(Backups(root()).list_path("newest"));
    const auto stats = Backups(root()).sweep(1, k_now, std::nullopt);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().message, "no such backup");
    // Past its limit, "old" would be dropped, and dd1 is named by nobody. That both survive shows
    // that the lists are read before the first deletion.
    EXPECT_EQ(ids(), (std::set<std::string>{"old", "newest"}));
    EXPECT_TRUE(has_blob("dd1"));
    EXPECT_FALSE(fs::exists(root() / "stats.json"));
}

TEST_F(Sweeping, TakesInFlightKeepTmpAndTheBlobsOfTheirTime) {
    Takes takes;
    // Five hours is well beyond the hour of grace, so ee1 can be spared only because of the take
    // in flight.
    const std::uint64_t started = k_now - 5 * 3600;
    blob("ee1", 1, started);
    blob("ee2", 1, started - 1);
    spill(root() / "tmp" / "blob-1-2", "being written");
    {
        // Both handles need names, since a take counts as in flight until its handle is destroyed
        // at the end of this block.
        auto held = takes.begin(started);
        auto later = takes.begin(started + 100);
        // The earliest start decides. If the later take did, ee1 would be 100 seconds too old and
        // would go.
        EXPECT_EQ(takes.oldest(), started);
        ASSERT_TRUE(Backups(root(), Env::system(), &takes).sweep(30, k_now, std::nullopt));
        EXPECT_TRUE(has_blob("ee1"));
        // ee2 dates from one second before the oldest take, so no take in flight can have written
        // it and the usual hour applies.
        EXPECT_FALSE(has_blob("ee2"));
        EXPECT_TRUE(fs::exists(root() / "tmp" / "blob-1-2"));
    }
    EXPECT_EQ(takes.oldest(), std::nullopt);
    // The same sweep with the same register now removes what it spared before; the only change is
    // that the handles are gone.
    ASSERT_TRUE(Backups(root(), Env::system(), &takes).sweep(30, k_now, std::nullopt));
    EXPECT_FALSE(has_blob("ee1"));
    EXPECT_FALSE(fs::exists(root() / "tmp"));
}

TEST_F(Sweeping, TheJobTakesItsCapFromTheVolume) {
    const auto stats = sweep_job(root(), Settings{true, 30, 6});
    ASSERT_TRUE(stats) << stats.error().message;
    // The total size is used and not the free space, so files written between the sweep and this
    // call do not shift the expected cap.
    const auto space = volume_space(root());
    ASSERT_TRUE(space);
    // In whole numbers the order of the steps changes the rounding: a total of 1,050 gives 10 * 6
    // = 60, while multiplying first would give 63. The expectation must therefore divide first.
    EXPECT_EQ(stats->cap, space->total / 100 * 6);
}

}  // namespace
}  // namespace tarnwick::backup::testing::sweep_test
