// The storage budget: the walk over a profile of known sizes, the
// measurement on a clock the test moves, the share's range and its keeping,
// and the view with the copies whose files wait for room.

#include "daemon/storage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/sync/sync.hpp"
#include "model/keeper.hpp"
#include "spaces_fixture.hpp"
#include "store/sync_state.hpp"

namespace tarnwick::daemon::storage_test {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

// The stream is a temporary, so it is flushed and closed at the end of the statement: the bytes
// are on disk before the next line of a test measures them. Missing parent folders are made first,
// because an ofstream does not make them.
void write(const fs::path& at, std::size_t bytes) {
    fs::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary) << std::string(bytes, 'x');
}

class Storage : public testing::SpacesTest {};

TEST_F(Storage, TheWalkCountsRegularFilesOfSpacesChatsAndFramesOnly) {
    const fs::path root = temp() / "profile";
    write(root / "spaces" / "a" / "one", 100);
    write(root / "spaces" / "a" / "deep" / "er" / "two", 20);
    write(root / "chats" / "c" / "three", 3);
    // Each size is different, so a wrong total tells which file slipped in or fell out: 100 + 20 +
    // 3 + 4000 = 4123, while the vault would add 50000 and the loose file 7000.
    write(root / "frames" / "notes" / "frame.json", 4000);
    write(root / "vault" / "not counted", 50000);
    write(root / "loose", 7000);
    write(temp() / "outside" / "big", 90000);
    // Links add nothing, whatever they point to: a file, a folder, nothing.
    fs::create_symlink(temp() / "outside" / "big", root / "spaces" / "a" / "to_file");
    fs::create_symlink(temp() / "outside", root / "spaces" / "a" / "to_folder");
    fs::create_symlink(temp() / "missing", root / "chats" / "dangling");
    // A fifo is neither a regular file nor a folder. A walk that opened it for reading would also
    // hang here, since nothing writes to the other end.
    ASSERT_EQ(::mkfifo((root / "spaces" / "a" / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(storage::measure(root), 100u + 20u + 3u + 4000u);
    EXPECT_EQ(dir_bytes(root / "spaces"), 120u);
    // A folder that does not exist measures 0 and is no error, so a profile without one of the
    // counted folders can still be summed.
    EXPECT_EQ(dir_bytes(temp() / "nowhere"), 0u);
    EXPECT_EQ(storage::measure(temp() / "nowhere"), 0u);
}

TEST_F(Storage, TheBudgetDividesTheDiskFirst) {
    struct Case {
        std::uint32_t pct;
        std::uint64_t disk;
        std::uint64_t limit;
    };
    // Whole hundredths of the disk are taken before the share is applied: 150 / 100 = 1, times 90
    // gives 90, where multiplying first would give 135. In the same way 199 at 7 percent gives 7
    // and not 13, and a disk under 100 bytes has a limit of 0.
    for (const Case& c : {Case{4, 1'000'000'000, 40'000'000}, Case{90, 150, 90}, Case{7, 199, 7}, Case{4, 99, 0},
                          Case{90, 0, 0}}) {
        EXPECT_EQ(storage::limit_of(c.pct, c.disk), c.limit) << c.pct << " of " << c.disk;
    }
    const StorageState state = storage_state(*d);
    EXPECT_EQ(state.pct, storage::k_default_pct);
    EXPECT_EQ(state.limit, storage::limit_of(state.pct, state.disk));
}

TEST_F(Storage, AMeasurementStandsForAMinuteAndTakesWhatSyncWrote) {
    write(profile() / "spaces" / "s" / "a", 1000);
    // The 5 must leave no trace. The walk below expects exactly first + 300, which would not hold
    // if first had the 5 on top of what the files weigh.
    storage_took(*d, 5);  // before any measurement: nothing to add to
    const std::uint64_t first = storage_state(*d).used;
    EXPECT_GE(first, 1000u);

    write(profile() / "spaces" / "s" / "b", 300);  // not walked yet
    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(storage_state(*d).used, first);
    // What sync reports is added to the kept figure without a walk, so the 300 bytes of b stay
    // unseen and the sum is first + 42.
    storage_took(*d, 42);
    EXPECT_EQ(storage_state(*d).used, first + 42);

    // This second makes the measurement 60 seconds old. The new walk replaces the figure: b's 300
    // come in, and the 42 go, as no file holds them.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(storage_state(*d).used, first + 300) << "60 seconds on, the walk runs again";

    // A clock set back counts as no time gone.
    write(profile() / "spaces" / "s" / "c", 10);
    // One hour back, in milliseconds. The kept figure stands and c's 10 bytes stay out until
    // storage_changed drops the measurement; the next view then walks and finds 300 + 10.
    clock.set_wall(clock.now_ms() - 3'600'000);
    EXPECT_EQ(storage_state(*d).used, first + 300);
    storage_changed(*d);
    EXPECT_EQ(storage_state(*d).used, first + 310);
}

TEST_F(Storage, TheShareIsOneToNinetyAndTheDefaultClearsTheField) {
    struct Case {
        std::uint32_t pct;
        bool taken;
        std::optional<std::uint32_t> kept;
    };
    for (const Case& c : {Case{0, false, 30}, Case{91, false, 30}, Case{1, true, 1}, Case{90, true, 90},
                          Case{4, true, std::nullopt}}) {
        // Each case starts from 30, so a refused share shows as 30 still kept. Setting 4, the
        // default, empties the field, and the view then falls back to 4.
        ASSERT_TRUE(set_storage_pct(*d, 30));
        const auto set = set_storage_pct(*d, c.pct);
        EXPECT_EQ(set.has_value(), c.taken) << c.pct;
        if (!set) {
            EXPECT_EQ(set.error().message, "a share is 1 to 90 percent");
        }
        EXPECT_EQ(d->keeper().storage_pct, c.kept) << c.pct;
        const json view = storage_view(*d);
        EXPECT_EQ(view["pct"], c.kept.value_or(4)) << c.pct;
        EXPECT_EQ(view["default_pct"], 4);
    }
}

TEST_F(Storage, AShareThatCannotBeSavedChangesNothing) {
    write(profile() / "spaces" / "s" / "a", 1000);
    // This view takes the measurement that the test is about. Had the failed save dropped it, the
    // last view would walk again and count the 500 bytes written next.
    const std::uint64_t before = storage_state(*d).used;
    write(profile() / "spaces" / "s" / "b", 500);
    // person.json cannot be replaced while a folder stands in its place.
    const fs::path person = profile() / "person.json";
    fs::remove(person);
    fs::create_directories(person / "in the way");
    const auto set = set_storage_pct(*d, 20);
    ASSERT_FALSE(set);
    EXPECT_EQ(d->keeper().storage_pct, std::nullopt);
    EXPECT_EQ(storage_state(*d).used, before) << "the measurement is kept";
}

TEST_F(Storage, TheViewListsCopiesWaitingForRoomWithTwentyPaths) {
    copy("kept", "kept1address");
    copy("bare", "bare1address");
    ASSERT_TRUE(sync::update_state(folder_of("kept"), [](sync::State& state) {
        // Written from y down to a, 25 files of 2 bytes each, so the view's a to t is the start of
        // the sorted paths and not the order of writing. The counts still cover all of them: 25
        // files and 50 bytes, with 20 paths shown.
        for (int i = 24; i >= 0; --i) state.over[std::string(1, static_cast<char>('a' + i))] = 2;
    }));
    const json view = storage_view(*d);
    std::vector<std::string> keys;
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"default_pct", "disk", "free", "limit", "pct", "unsynced", "used"}));
    // The copy "bare" has nothing waiting for room and gets no entry, not even an empty one.
    ASSERT_EQ(view["unsynced"].size(), 1u) << view.dump();
    const json& copy = view["unsynced"][0];
    EXPECT_EQ(copy["address"], "kept1address");
    EXPECT_EQ(copy["space"], "kept");
    EXPECT_EQ(copy["files"], 25);
    EXPECT_EQ(copy["bytes"], 50);
    ASSERT_EQ(copy["paths"].size(), 20u);
    EXPECT_EQ(copy["paths"][0], "a");
    EXPECT_EQ(copy["paths"][19], "t");
    EXPECT_TRUE(view["free"].is_number_unsigned());
}

}  // namespace
}  // namespace tarnwick::daemon::storage_test
