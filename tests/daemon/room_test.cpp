// Room for kept files: letting go of files of a copy kept on demand (the
// order, what is never let go, the excess, the state kept true after a
// failed removal), and the copies whose files wait for room.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "daemon/sync/sync.hpp"
#include "spaces_fixture.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"

namespace tarnwick::daemon::room_test {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

// Exercises let_go_of, evict_kept_over and unsynced on real files in a copy that is marked as kept
// on demand. SetUp registers the copy "kept", and fetched() writes a file and records its hash in
// the sync state, so disk and state agree before the call under test. The tests then look at both
// sides: which files are left, and what the state loaded back from the folder still names. Both
// must change together, or the state would claim files that are gone.
class Room : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        copy("kept", k_address, [](space::Space& s) { s.replica->on_demand = true; });
        folder = folder_of("kept");
    }
    // A fetched file, recorded as seen, opened at `opened` (0: never).
    void fetched(const std::string& path, const std::string& bytes, std::uint64_t opened = 0) {
        const fs::path at = folder / path;
        fs::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary) << bytes;
        // The hash is taken from the bytes just written, so the file counts as unchanged.
        // Appending to it later without calling this again makes it count as edited here.
        ASSERT_TRUE(sync::update_state(folder, [&](sync::State& state) {
            const auto hash = sync::hash_file(at);
            ASSERT_TRUE(hash);
            sync::note_seen(state, folder, path, hash->hex);
            // Zero leaves an earlier open time in place; it does not clear it.
            if (opened != 0) state.opened[path] = opened;
        }));
    }
    // Looks only for the names asked for, so an unexpected extra file does not show up in the
    // result.
    std::set<std::string> on_disk(std::initializer_list<const char*> paths) const {
        std::set<std::string> out;
        for (const char* path : paths)
            if (fs::exists(folder / path)) out.insert(path);
        return out;
    }

    static constexpr const char* k_address = "kept1address";
    fs::path folder;
};

TEST_F(Room, TheOrderAndTheExcessDecideWhatGoes) {
    struct Case {
        const char* what;
        std::uint64_t excess;
        std::set<std::string> left;
    };
    // Sizes are a 4, b 4, c 6 and d 5 bytes. Whole files go until their sum reaches the excess: 8
    // is met by a and b, while 9 needs one more and takes d, opened at 100, before c, opened at
    // 500, which frees 13 in all.
    const Case cases[] = {
        {"no excess lets nothing go", 0, {"a", "b", "c", "d"}},
        {"an excess below the first size lets exactly that one go", 1, {"b", "c", "d"}},
        {"never-opened files go first, in path order", 8, {"c", "d"}},
        {"then the one opened longest ago", 9, {"c"}},
        {"an excess beyond everything lets all go", 1000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before has removed files and their records, so all four are fetched again to
        // give every case the same start.
        fetched("a", "1234");        // never opened
        fetched("b", "5678");        // never opened
        fetched("c", "recent", 500);
        fetched("d", "older", 100);
        const auto done = let_go_of(folder, c.excess);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(on_disk({"a", "b", "c", "d"}), c.left);
        const auto state = sync::State::load(folder);
        for (const char* path : {"a", "b", "c", "d"}) {
            // The record of a file must go with the file and stay with it, so both directions are
            // checked.
            EXPECT_EQ(state.seen.contains(path), c.left.contains(path)) << path;
            if (!c.left.contains(path)) {
                EXPECT_FALSE(state.opened.contains(path)) << path;
            }
        }
        // Counts files, not bytes: with an excess of 9 only c is left, so 4 - 1 = 3 went.
        EXPECT_EQ(done->files, 4 - c.left.size());
    }
}

TEST_F(Room, LibraryFilesAndFilesEditedHereStay) {
    fetched("_library/frame.js", "frame code");
    fetched("edited.txt", "as fetched");
    fetched("plain.txt", "as fetched", 900);
    // Appending changes the bytes but not the recorded hash. The file was never opened, so by
    // order alone it would go before plain.txt; only the edit holds it back.
    std::ofstream(folder / "edited.txt", std::ios::binary | std::ios::app) << ", then edited here";
    // The excess is far above the sum of the sizes, so no file stays merely because enough had
    // been freed.
    const auto done = let_go_of(folder, 1'000'000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->files, 1u);
    EXPECT_TRUE(fs::exists(folder / "_library" / "frame.js"));
    EXPECT_TRUE(fs::exists(folder / "edited.txt"));
    EXPECT_FALSE(fs::exists(folder / "plain.txt"));
}

// Refuses to remove one file, as a file held by another program would.
class RefusingRemove : public EnvWrapper {
public:
    explicit RefusingRemove(std::string name) : EnvWrapper(Env::system()), name_(std::move(name)) {}
    Result<void> remove(const std::filesystem::path& path) override {
        // Compares the last part of the path only, so a file of this name is refused in any
        // folder; other paths go on to the system.
        if (path.filename() == name_) return fail(ErrorKind::io, "busy");
        return EnvWrapper::remove(path);
    }

private:
    std::string name_;
};

TEST_F(Room, AFailedRemovalKeepsTheStateTrueForWhatWasRemoved) {
    fetched("a", "1234");
    fetched("b", "5678");
    fetched("c", "9012");
    // None of the three was ever opened, so they go in path order: a is removed, b is refused, and
    // the call ends there without trying c.
    RefusingRemove env("b");
    const auto done = let_go_of(folder, 1000, env);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "busy");
    EXPECT_EQ(on_disk({"a", "b", "c"}), (std::set<std::string>{"b", "c"}));
    // Loaded from the folder again, which shows that the removal of a was saved although the call
    // as a whole failed.
    const auto state = sync::State::load(folder);
    EXPECT_FALSE(state.seen.contains("a")) << "a removed file must not stay recorded as present";
    EXPECT_TRUE(state.seen.contains("b"));
    EXPECT_TRUE(state.seen.contains("c"));
}

TEST_F(Room, OnlyCopiesKeptOnDemandAndNotChatsLetGoAboveTheBudget) {
    copy("whole", "whole1address");
    copy("chat", "chat1address", [](space::Space& s) {
        s.replica->on_demand = true;
        s.chat = "with someone";
    });
    for (const char* name : {"whole", "chat"}) {
        std::ofstream(folder_of(name) / "f", std::ios::binary) << "x";
        ASSERT_TRUE(sync::update_state(folder_of(name), [&](sync::State& state) {
            sync::note_seen(state, folder_of(name), "f", std::string(64, 'a'));
        }));
    }
    fetched("f", "x");
    evict_kept_over(*d, "whole1address", StorageUse{10, 1});
    evict_kept_over(*d, "chat1address", StorageUse{10, 1});
    // The first number is the use and the second the budget. Here 10 - 10 leaves no excess; 11
    // against 10 below leaves an excess of 1, which the one-byte file covers.
    evict_kept_over(*d, k_address, StorageUse{10, 10});
    EXPECT_TRUE(fs::exists(folder_of("whole") / "f"));
    EXPECT_TRUE(fs::exists(folder_of("chat") / "f"));
    EXPECT_TRUE(fs::exists(folder / "f")) << "use equal to the budget lets nothing go";
    evict_kept_over(*d, k_address, StorageUse{11, 10});
    EXPECT_FALSE(fs::exists(folder / "f"));
}

TEST_F(Room, CopiesWaitingForRoomListTheirPathsAndTotal) {
    copy("other", "other1address");
    copy("bare", "bare1address");
    ASSERT_TRUE(sync::update_state(folder, [](sync::State& state) {
        state.over = {{"z.bin", 4}, {"a.bin", 3}};
    }));
    ASSERT_TRUE(sync::update_state(folder_of("other"), [](sync::State& state) {
        // Missing files and an error are other reasons for a copy to be incomplete. With nothing
        // in `over`, this copy is not waiting for room.
        state.missing = {"m"};
        state.error = "no door answered";
    }));
    // A folder under the copies whose record names no copy.
    auto loose = space::Space::make(901, "loose", clock);
    ASSERT_TRUE(loose.save(folder_of("loose"), clock));
    // Has an entry in `over` like a waiting copy, so only its record can keep it out of the list.
    ASSERT_TRUE(sync::update_state(folder_of("loose"), [](sync::State& state) { state.over = {{"x", 1}}; }));

    const auto waiting = unsynced(*d);
    ASSERT_EQ(waiting.size(), 1u);
    // The paths come out in path order although z.bin was put in first, and the total is 4 + 3 =
    // 7.
    EXPECT_EQ(waiting[0], (Waiting{"kept", k_address, {"a.bin", "z.bin"}, 7}));
}

}  // namespace
}  // namespace tarnwick::daemon::room_test
