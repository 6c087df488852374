/*
 * Runs the folder operations of a profile on real temporary folders: listing spaces, making dated
 * folders, removing, sweeping, retiring and drawing indexes. The fixture saves records below a
 * profile path; each test then calls the operations and checks both what they return and what lies
 * on disk. Clocks, renames, held names and index draws are handed in where a test needs a fixed
 * time, a failure or a known sequence. A KeptListing scope is the one piece of shared state here,
 * and its test depends on changes and listings running in a strict order.
 */
#include "model/space_folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "common/fault_env.hpp"
#include "common/temp_folder.hpp"

namespace tarnwick::space::space_folders_test {
namespace {

namespace fs = std::filesystem;

// The last second of a UTC day: a date worked out in a zone east of UTC would read 20261216 and
// miss the expected folder names.
constexpr std::uint64_t k_dec_15_2026_late = 1'797'379'199'000;  // 2026-12-15 23:59:59 UTC

// Only the profile's path is formed here; the folder itself appears when a test first writes below
// it, so a test can also start with no profile on disk.
class SpaceFolders : public testing::TempFolderTest {
protected:
    // A space folder with a record of this name, index and time.
    fs::path space_at(std::string_view under, std::string_view folder, std::uint64_t index, std::uint64_t created,
                      bool replica = false) {
        Space s;
        s.name = std::string(folder);
        s.index = index;
        s.created = created;
        // Carrying a replica is what makes a record a copy; the other fields are filled the same
        // way for both kinds.
        if (replica) s.replica = Replica{"addr", 1, std::nullopt, Tier::members, roles::Role::viewer, false, false};
        const fs::path path = profile_ / under / folder;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // helper has to return the path.
        EXPECT_TRUE(s.save(path));
        return path;
    }
    // Gives folder names, not the names in the records, and keeps the listing's order so that
    // ordered results can be compared directly.
    static std::vector<std::string> names_of(const std::vector<Found>& found) {
        std::vector<std::string> out;
        for (const auto& [path, record] : found) out.push_back(path.filename().string());
        return out;
    }

    const fs::path profile_ = temp() / "accounts" / "work";
};

// The file system's listing order is its own; compare as sets where it shows.
std::vector<std::string> sorted(std::vector<std::string> names) {
    // The list was taken by value, so the caller's own order is untouched.
    std::ranges::sort(names);
    return names;
}

TEST_F(SpaceFolders, ListingFindsSpacesByTheirRecords) {
    // Nothing has been written yet: a missing profile folder lists as empty rather than failing.
    EXPECT_TRUE(every(profile_).empty());
    space_at("chats", "c1", 30, 1);
    EXPECT_EQ(names_of(every(profile_)), std::vector<std::string>{"c1"});

    // The numbers set up both sort keys. `a` and `b` share created 5, so indexes 10 and 20 decide;
    // `c1` and `first` share created 1, so 30 comes before 40. Their order is therefore c1, first,
    // a, b, which differs from both the alphabet and the order of creation.
    space_at("spaces", "b", 20, 5);
    space_at("spaces", "a", 10, 5);
    space_at("spaces", "first", 40, 1);
    // Created 0 is the earliest time here, so this copy would lead the list of own spaces if it
    // were not left out.
    space_at("spaces", "copy", 50, 0, true);
    // Has a `_meta` folder but no record: it is passed over without a message, unlike the broken
    // record below.
    fs::create_directories(profile_ / "spaces" / "not_a_space" / "_meta");
    spill(profile_ / "spaces" / "plain.txt", "x");
    spill(profile_ / "spaces" / "broken" / "_meta" / "space.json", R"({"index":1})");

    ::testing::internal::CaptureStderr();
    const auto found = every(profile_);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Comparing the whole text shows that the plain file and the folder without a record print
    // nothing; only the unreadable record is reported.
    EXPECT_EQ(said, "space at " + (profile_ / "spaces" / "broken").string() + ": space record: no `name`\n");
    // Four loadable records under `spaces` and one under `chats`. It asserts because back() on an
    // empty list would be undefined.
    ASSERT_EQ(found.size(), 5u);
    // Spaces first, then chats.
    EXPECT_EQ(found.back().first.filename(), "c1");
    EXPECT_EQ(sorted(names_of(found)), (std::vector<std::string>{"a", "b", "c1", "copy", "first"}));

    ::testing::internal::CaptureStderr();
    // By created, then index; copies are not the person's own.
    EXPECT_EQ(names_of(all(profile_)), (std::vector<std::string>{"c1", "first", "a", "b"}));
    // The broken record is still on disk, so stderr is captured around these listings and dropped;
    // its message was checked above.
    EXPECT_EQ(names_of(replicas(profile_)), std::vector<std::string>{"copy"});
    (void)::testing::internal::GetCapturedStderr();
}

// A kept listing must never hide what this process did: each change made
// inside a scope shows in the next listing, on this thread and on another
// in a scope of its own; a record written behind the process's back shows
// once no scope is left.
TEST_F(SpaceFolders, AKeptListingSeesEveryChangeThisProcessMakes) {
    const fs::path a = space_at("spaces", "a", 10, 1);
    const fs::path b = space_at("spaces", "b", 20, 2);
    // Reads the name through the listing instead of loading the record, since a direct load would
    // say nothing about what the listing keeps.
    auto name_of = [&](const fs::path& folder) {
        for (const auto& [path, record] : every(profile_))
            if (path == folder) return record.name;
        return std::string("(none)");
    };
    {
        const KeptListing kept;
        // Listing before the first change gives the scope something to keep; otherwise the steps
        // could pass without a kept result ever being outdated.
        EXPECT_EQ(sorted(names_of(every(profile_))), (std::vector<std::string>{"a", "b"}));
        struct Step {
            const char* what;
            std::function<void()> change;
            std::vector<std::string> listed;
        };
        // The steps build on each other and must run in this order: each `listed` value is the
        // state left by all the steps up to it. Retiring `c`, for example, relies on the step that
        // made it.
        const Step steps[] = {
            {"a record saved",
             [&] {
                 // Changes the record's name but not its folder, so the folder list stays a, b and
                 // only the name check can notice a stale record.
                 auto record = *Space::load(a);
                 record.name = "renamed";
                 ASSERT_TRUE(record.save(a));
             },
             {"a", "b"}},
            {"a space made", [&] { space_at("spaces", "c", 30, 3); }, {"a", "b", "c"}},
            {"a space removed", [&] { ASSERT_TRUE(remove(profile_, b)); }, {"a", "c"}},
            {"a space retired", [&] { ASSERT_TRUE(retire(profile_, profile_ / "spaces" / "c")); }, {"a"}},
            {"a record saved on another thread",
             [&] {
                 // Joined before the step returns, so the save has finished when the first thread
                 // lists again.
                 std::thread([&] {
                     const KeptListing theirs;
                     // The other thread's own scope must start from what the first thread did: `b`
                     // is removed and `c` retired by now.
                     EXPECT_EQ(names_of(every(profile_)), std::vector<std::string>{"a"});
                     auto record = *Space::load(a);
                     record.name = "theirs";
                     ASSERT_TRUE(record.save(a));
                 }).join();
             },
             {"a"}},
        };
        // The name in `a`'s record after each step: the first step sets it, the next three leave
        // it alone, and the other thread replaces it in the last.
        std::vector<std::string> names = {"renamed", "renamed", "renamed", "renamed", "theirs"};
        for (std::size_t i = 0; i < std::size(steps); ++i) {
            steps[i].change();
            EXPECT_EQ(sorted(names_of(every(profile_))), steps[i].listed) << steps[i].what;
            EXPECT_EQ(name_of(a), names[i]) << steps[i].what;
        }
        // Written behind the process's back: the kept record stands.
        auto record = *Space::load(a);
        record.name = "outside";
        // Writes the file directly instead of through Space::save, so the kept listing is not told
        // of the change.
        spill(a / "_meta" / "space.json", record.to_text());
        EXPECT_EQ(name_of(a), "theirs");
    }
    // The scope has ended, so this listing reads the disk again and finds the outside write.
    EXPECT_EQ(name_of(a), "outside");
}

TEST_F(SpaceFolders, FreshFoldersAreNamedByTheDateAndTheSafeName) {
    testing::ClockEnv clock(k_dec_15_2026_late);
    // Letters lose their accents and case, and a space or dash becomes one underscore each, so two
    // spaces give two. A name with nothing usable leaves the bare date, with no underscore after
    // it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Caf\u00e9 Soci\u00e9t\u00e9-Notes", "20261215_cafe_societe_notes"},
        {"!!! ???", "20261215"},
        {"", "20261215"},
        {"\uff2e\uff4f\uff54\uff45\uff53", "20261215_notes"},  // full-width letters decompose
        {"a_b  c", "20261215_a_b__c"},
    };
    for (const auto& [name, folder] : cases) {
        const auto made = fresh_dir(profile_, name, clock);
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(*made, profile_ / "spaces" / folder) << name;
        EXPECT_TRUE(fs::is_directory(*made));
        EXPECT_TRUE(fs::is_empty(*made));
        // Several names map to the bare date; without this, the second of them would find its
        // folder taken and get a number.
        fs::remove(*made);
    }
    // A leap day in a century year: 2000 divides by 400, so 29 February exists. The call also
    // checks that the parent folder can be chosen.
    testing::ClockEnv leap(951'825'600'000);  // 2000-02-29
    EXPECT_EQ(fresh_dir_in(profile_, "chats", "x", leap).value(), profile_ / "chats" / "20000229_x");
}

TEST_F(SpaceFolders, TakenNamesAreNumberedUpTo999) {
    testing::ClockEnv clock(k_dec_15_2026_late);
    const fs::path spaces = profile_ / "spaces";
    EXPECT_EQ(fresh_dir(profile_, "n", clock).value(), spaces / "20261215_n");
    // The bare name counts as the first, so numbering starts at 2 and there is no `_1`.
    EXPECT_EQ(fresh_dir(profile_, "n", clock).value(), spaces / "20261215_n_2");
    // A dangling link takes its name too.
    fs::create_symlink(temp() / "nowhere", spaces / "20261215_n_3");
    EXPECT_EQ(fresh_dir(profile_, "n", clock).value(), spaces / "20261215_n_4");
    // Takes the rest of the range. With the bare name, `_2`, the link at `_3` and `_4` already
    // there, no number up to 999 is free, and the next call must fail rather than go on to 1000.
    for (int n = 5; n <= 999; ++n) fs::create_directory(spaces / ("20261215_n_" + std::to_string(n)));
    const auto full = fresh_dir(profile_, "n", clock);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "a thousand folders named 20261215_n under " + spaces.string());
}

TEST_F(SpaceFolders, RemovingRenamesFirstAndNeverFollowsLinks) {
    const fs::path outside = temp() / "outside";
    spill(outside / "keep.txt", "keep");
    const fs::path a = space_at("spaces", "a", 1, 1);
    spill(a / "docs" / "x.txt", "x");
    // One link to a folder and one to a file, both leading out of the space: deleting has to
    // unlink them and leave `keep.txt` alone.
    fs::create_directory_symlink(outside, a / "docs" / "linked");
    fs::create_symlink(outside / "keep.txt", a / "file_link");
    ASSERT_TRUE(remove(profile_, a));
    // symlink_status looks at the entry itself; plain exists would follow a link and call a
    // dangling one gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(a)));
    EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
    // The folder is moved to a `.removing-` name in the profile before it is deleted; after a
    // successful removal none may be left.
    for (const auto& e : fs::directory_iterator(profile_))
        EXPECT_FALSE(e.path().filename().string().starts_with(".removing-")) << e.path();

    // Where the folder cannot be moved (another file system), it goes in place.
    class NoRename : public EnvWrapper {
    public:
        NoRename() : EnvWrapper(Env::system()) {}
        Result<void> rename(const fs::path&, const fs::path& to) override {
            // EXDEV is what a rename across file systems reports. Nothing is moved, so the removal
            // has to delete at the original path.
            return std::unexpected(io_error("replacing " + to.string(), EXDEV));
        }
    } no_rename;
    const fs::path b = space_at("spaces", "b", 2, 1);
    fs::create_directory_symlink(outside, b / "linked");
    ASSERT_TRUE(remove(profile_, b, no_rename));
    EXPECT_FALSE(fs::exists(fs::symlink_status(b)));
    EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
    // A space folder that is itself a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, profile_ / "spaces" / "c");
    // The target holds no record, so this also shows that removing does not need one.
    ASSERT_TRUE(remove(profile_, profile_ / "spaces" / "c", no_rename));
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile_ / "spaces" / "c")));
    EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
}

TEST_F(SpaceFolders, SweepDeletesOnlyWhatRemovalsLeft) {
    const fs::path outside = temp() / "outside";
    spill(outside / "keep.txt", "keep");
    spill(profile_ / ".removing-1/a/b.txt", "x");
    // The bare prefix, and a plain file at that: neither a suffix nor being a folder is needed to
    // be swept.
    spill(profile_ / ".removing-", "x");
    // The name matches, so the link itself goes, but the folder it points to must keep its
    // contents.
    fs::create_directory_symlink(outside, profile_ / ".removing-link");
    // Lacks the dash, so it is not a leftover of a removal and has to stay.
    spill(profile_ / ".removingx/y", "stays");
    spill(profile_ / "person.json", "{}");
    fs::create_directories(profile_ / "spaces");
    sweep_removed(profile_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(profile_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(sorted(left), (std::vector<std::string>{".removingx", "person.json", "spaces"}));
    EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
    // A missing profile is nothing to sweep; the check is simply that the call returns without
    // throwing.
    sweep_removed(temp() / "no_such_profile");
}

TEST_F(SpaceFolders, RetiringMovesUnderItsNameOrATimedOne) {
    const fs::path a = space_at("spaces", "home", 1, 1);
    const auto first = retire(profile_, a);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, profile_ / "retired" / "home");
    EXPECT_EQ(Space::load(*first)->name, "home");

    // `retired/home` is taken by now, so the second folder of that name must get a longer one
    // instead of replacing the first.
    const fs::path again = space_at("spaces", "home", 2, 1);
    const auto second = retire(profile_, again);
    ASSERT_TRUE(second);
    const std::string name = second->filename().string();
    ASSERT_TRUE(name.starts_with("home-")) << name;
    // Position 5 is the first character after `home-`; from there on only digits may follow.
    EXPECT_EQ(name.find_first_not_of("0123456789", 5), std::string::npos) << name;
    EXPECT_GT(name.size(), 5u);
    // Index 2 tells this space from the first one, which has the same name and index 1.
    EXPECT_EQ(Space::load(*second)->index, 2u);
    EXPECT_FALSE(retire(profile_, profile_ / "spaces" / "missing"));
}

// Held names in memory. Setting `broken` makes each lookup fail, which is a different answer from
// the name not being held.
class Reserved : public HeldNames {
public:
    std::set<std::string> names;
    bool broken = false;
    Result<bool> holds(std::string_view name) const override {
        if (broken) return fail(ErrorKind::io, "the vault cannot be read");
        return names.contains(std::string(name));
    }
};

TEST_F(SpaceFolders, FreshIndexesAvoidZeroFoldersAndTheVault) {
    space_at("spaces", "own", 11, 1);
    space_at("spaces", "copy", 12, 1, true);
    space_at("chats", "chat", 13, 1);
    Reserved vault;
    vault.names = {"space_key/14", "cap/15"};
    // Each draw but the last is refused for its own reason: 0 is no index, 11 is a space, 12 a
    // copy, 13 a chat, 14 and 15 are held in the vault. 16 is the first free one.
    std::deque<std::uint64_t> draws = {0, 11, 12, 13, 14, 15, 16};
    const auto draw = [&] {
        const auto n = draws.front();
        draws.pop_front();
        return n;
    };
    EXPECT_EQ(next_index_drawn(vault, profile_, draw).value(), 16u);
    // Nothing left over means that each number was drawn once and that drawing stopped at the
    // first free one.
    EXPECT_TRUE(draws.empty());

    vault.broken = true;
    // No folder has index 17, but whether the vault holds it cannot be told, so the error is
    // returned instead of the index.
    draws = {17};
    const auto failed = next_index_drawn(vault, profile_, draw);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "the vault cannot be read");

    // Random draws land in 1 .. 2^52 - 1.
    vault.broken = false;
    const auto drawn = next_index(vault, profile_);
    ASSERT_TRUE(drawn);
    EXPECT_GT(*drawn, 0u);
    EXPECT_LT(*drawn, k_index_end);
}

TEST(SpaceIndex, EightLittleEndianBytesShiftedBy12) {
    // Read little-endian these bytes are 0x1000, and shifting right by 12 gives 1. `top` is 2^63
    // and becomes 2^51; `ones` keeps its upper 52 bits, the largest index.
    const std::uint8_t one[8] = {0x00, 0x10, 0, 0, 0, 0, 0, 0};
    const std::uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const std::uint8_t top[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    // 0x0fff lies wholly in the 12 bits shifted out, so a nonzero draw can still give 0; the
    // drawing loop has to refuse 0 itself.
    const std::uint8_t low[8] = {0xff, 0x0f, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(index_candidate(ByteView(one, 8)), 1u);
    EXPECT_EQ(index_candidate(ByteView(ones, 8)), k_index_end - 1);
    EXPECT_EQ(index_candidate(ByteView(top, 8)), std::uint64_t{1} << 51);
    EXPECT_EQ(index_candidate(ByteView(low, 8)), 0u);
}

}  // namespace
}  // namespace tarnwick::space::space_folders_test
