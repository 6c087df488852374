// Two real programs keeping one space, with names at the edges of the path
// rules: names the rules refuse (control characters) on both sides stay
// where they are and stop nothing else, ordinary names that look close to
// the reserved `_meta` travel, and names as long as the file system takes
// arrive. Only the programs' own loop, pushes and nudges move files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "folder_snapshot.hpp"
#include "long_paths.hpp"
#include "store/sync_state.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::names_program_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Three ticks of the sync loop, then patience for a slow machine.
constexpr auto k_three_ticks = std::chrono::seconds(90);

class NamesProgram : public TwoDaemons {
protected:
    void paired() {
        ASSERT_NO_FATAL_FAILURE(pair_and_open());
        owned = owned_folder();
    }
    // Waits until both folders hold exactly `wanted`, at most three ticks
    // and patience.
    bool both_hold(const Snapshot& wanted) {
        const auto until = Clock::now() + k_three_ticks + k_patience;
        while (Clock::now() < until) {
            if (snapshot(owned) == wanted && snapshot(copy) == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    std::string seen() const {
        return "A: " + json(snapshot(owned)).dump() + "\nB: " + json(snapshot(copy)).dump() + logs();
    }

    fs::path owned;  // A's folder of the space
};

// Each form of name the rules refuse for its control character: C0 ones,
// DEL, and C1 ones as UTF-8.
const std::vector<std::string> k_refused = {
    "tab\there.txt", "new\nline.txt", "cr\rhere.txt", "esc\x1b.txt", "bell\x07.txt",
    "del\x7f.txt",   "nel\xc2\x85.txt", "apc\xc2\x9f.txt", "soh\x01.txt",
};

TEST_F(NamesProgram, RefusedNamesOnBothSidesStopNoOtherFile) {
    ASSERT_NO_FATAL_FAILURE(paired());
    for (const auto& name : k_refused) {
        write(owned / ("a " + name), "refused on A");
        write(copy / ("b " + name), "refused on B");
    }
    write(owned / "folder\x01" "a" / "inside.txt", "in a refused folder of A");
    write(copy / "folder\x02" "b" / "inside.txt", "in a refused folder of B");
    // Ordinary names beside them, some close to the reserved `_meta`.
    Snapshot wanted;
    for (const auto& [side, root] : {std::pair{"a", owned}, std::pair{"b", copy}}) {
        for (const std::string& path : {std::string("plain ") + side + ".txt", std::string("_metadata/") + side + ".txt",
                                       std::string("_meta x/") + side + ".txt", std::string("beside/") + side + ".txt"}) {
            write(root / path, path);
            wanted[path] = hash_of(path);
        }
    }
    ASSERT_TRUE(both_hold(wanted)) << seen();

    // Each refused file stays on its own side only, and its side's sync
    // state says why.
    const store::sync::State on_a = store::sync::State::load(owned);
    const store::sync::State on_b = store::sync::State::load(copy);
    for (const auto& name : k_refused) {
        EXPECT_TRUE(fs::exists(owned / ("a " + name))) << name;
        EXPECT_FALSE(fs::exists(copy / ("a " + name))) << name;
        EXPECT_TRUE(fs::exists(copy / ("b " + name))) << name;
        EXPECT_FALSE(fs::exists(owned / ("b " + name))) << name;
        EXPECT_TRUE(on_a.refused.contains("a " + name)) << name;
        EXPECT_TRUE(on_b.refused.contains("b " + name)) << name;
    }
    EXPECT_TRUE(on_a.refused.contains("folder\x01" "a"));
    EXPECT_FALSE(fs::exists(owned / "folder\x02" "b"));
    EXPECT_FALSE(fs::exists(copy / "folder\x01" "a"));

    // A change made after them still travels both ways.
    write(owned / "beside" / "a.txt", "changed by A");
    write(copy / "later b.txt", "made by B later");
    wanted["beside/a.txt"] = hash_of("changed by A");
    wanted["later b.txt"] = hash_of("made by B later");
    EXPECT_TRUE(both_hold(wanted)) << seen();

    stop(b);
    stop(a);
}

// Names of 250 and 255 bytes, ASCII and multibyte, made on each side.
TEST_F(NamesProgram, NamesAsLongAsTheFileSystemTakesArrive) {
    ASSERT_NO_FATAL_FAILURE(paired());
    std::string accented;  // 127 two-byte letters and one more: 255 bytes
    for (int i = 0; i < 127; ++i) accented += "\xc3\xa9";
    accented += "x";
    std::string kana;  // 83 three-byte letters and one more: 250 bytes
    for (int i = 0; i < 83; ++i) kana += "\xe3\x83\x95";
    kana += "x";
    const std::vector<std::pair<fs::path, std::string>> made = {
        {owned, std::string(246, 'a') + ".txt"},
        {owned, accented},
        {copy, std::string(251, 'b') + ".txt"},
        {copy, kana},
    };
    Snapshot wanted;
    for (const auto& [root, name] : made) {
        ASSERT_TRUE(name.size() == 250 || name.size() == 255) << name.size();
        write(root / name, "long: " + name);
        wanted[name] = hash_of("long: " + name);
    }
    ASSERT_EQ(snapshot(owned).size() + snapshot(copy).size(), 4u);
    EXPECT_TRUE(both_hold(wanted)) << seen();

    stop(b);
    stop(a);
}

// Paths of 255, 256, 257 and 3,800 bytes, one and five folders down (3,800
// bytes take fifteen folders of 250-byte names, and the folder's own path
// keeps the whole under the system's 4,096), each ending in a three-byte
// letter, made on each side with a file beside each: those up to 256 bytes,
// the most a row names, arrive; the longer stay where they were made, said
// in their side's sync state, and stop no other file, then or later.
TEST_F(NamesProgram, PathsLongerThanARowStayAndTheFilesBesideThemTravel) {
    ASSERT_NO_FATAL_FAILURE(paired());
    Snapshot wanted;
    std::vector<std::pair<fs::path, std::string>> kept_apart;  // (side, path)
    for (const auto& [side, root] : {std::pair{std::string("a"), owned}, std::pair{std::string("b"), copy}}) {
        for (const std::size_t bytes : {255u, 256u, 257u, 3800u}) {
            for (const int depth : {1, 5}) {
                const std::string stem = side + std::to_string(bytes) + "d" + std::to_string(depth) + "x";
                const std::string path = tarnwick::testing::path_of_bytes(bytes, depth, stem);
                ASSERT_EQ(path.size(), bytes);
                write(root / path, "long " + path);
                const std::string beside = path.substr(0, path.find('/')) + "/beside.txt";
                write(root / beside, "beside " + beside);
                wanted[beside] = hash_of("beside " + beside);
                if (bytes <= 256) wanted[path] = hash_of("long " + path);
                else kept_apart.emplace_back(root, path);
            }
        }
    }
    ASSERT_TRUE(both_hold(wanted)) << seen();
    const store::sync::State on_a = store::sync::State::load(owned);
    const store::sync::State on_b = store::sync::State::load(copy);
    for (const auto& [root, path] : kept_apart) {
        const fs::path other = root == owned ? copy : owned;
        EXPECT_TRUE(fs::exists(root / path)) << path.size();
        EXPECT_FALSE(fs::exists(other / path)) << path.size();
        const auto& refused = (root == owned ? on_a : on_b).refused;
        const bool said = std::any_of(refused.begin(), refused.end(), [&](const auto& entry) {
            return path.starts_with(entry.first) &&
                   entry.second == "a path longer than 256 bytes is not synced: a row names at most 256";
        });
        EXPECT_TRUE(said) << path.size() << ": " << json(refused).dump();
    }
    // Changes made after them still travel both ways.
    write(owned / "later a.txt", "made by A later");
    write(copy / "later b.txt", "made by B later");
    wanted["later a.txt"] = hash_of("made by A later");
    wanted["later b.txt"] = hash_of("made by B later");
    EXPECT_TRUE(both_hold(wanted)) << seen();
    // Neither program's scan failed on them.
    EXPECT_EQ(logs().find("must be 1..="), std::string::npos) << logs();

    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing
