#include <gtest/gtest.h>

#include "util/utf8.hpp"

#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/temp_folder.hpp"
#include "util/env.hpp"
#include "util/files.hpp"

namespace tarnwick::files_test {
namespace {

namespace fs = std::filesystem;

class FilesTest : public tarnwick::testing::TempFolderTest {
protected:
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    const fs::path dir_ = temp();
};

TEST_F(FilesTest, WriteWholeCreatesAndReplaces) {
    const auto path = dir_ / "space.json";
    ASSERT_TRUE(write_whole(path, "first"));
    ASSERT_TRUE(write_whole(path, "second, longer"));
    EXPECT_EQ(read_file(path).value(), "second, longer");
    EXPECT_EQ(names(), std::vector<std::string>{"space.json"});
}

TEST_F(FilesTest, FailureBeforeRenameKeepsOldFileAndRemovesTemporary) {
    const auto path = dir_ / "meta.json";
    ASSERT_TRUE(write_whole(path, "old"));
    fs::path seen_temporary;
    WriteOptions options;
    options.before_rename = [&](const fs::path& temporary) -> Result<void> {
        seen_temporary = temporary;
        // The temporary holds the complete new bytes at this point.
        EXPECT_EQ(read_file(temporary).value(), "new");
        return fail(ErrorKind::io, "injected");
    };
    auto r = write_whole(path, "new", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "injected");
    EXPECT_EQ(read_file(path).value(), "old");
    EXPECT_FALSE(fs::exists(seen_temporary));
    EXPECT_EQ(names(), std::vector<std::string>{"meta.json"});
    // Temporary names follow <name>.<pid>.<n>.writing.
    const auto name = seen_temporary.filename().string();
    EXPECT_TRUE(name.starts_with("meta.json." + std::to_string(::getpid()) + ".")) << name;
    EXPECT_TRUE(name.ends_with(".writing")) << name;
}

TEST_F(FilesTest, FailedRenameRemovesTemporary) {
    // The target is a non-empty folder: the rename fails.
    const auto path = dir_ / "busy";
    fs::create_directories(path / "inside");
    auto r = write_whole(path, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::io);
    EXPECT_EQ(names(), std::vector<std::string>{"busy"});
}

TEST_F(FilesTest, MissingFolderFailsWithoutLeftovers) {
    auto r = write_whole(dir_ / "nope" / "file", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::not_found);
    EXPECT_TRUE(names().empty());
}

TEST_F(FilesTest, ModeIsSetAtCreation) {
    const auto path = dir_ / "secret";
    WriteOptions options;
    options.mode = 0600;
    ASSERT_TRUE(write_whole(path, "k", options));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, LogRoundTripAndTornLastLine) {
    const auto path = dir_ / "log.jsonl";
    ASSERT_TRUE(append_line(path, R"({"a":1})"));
    ASSERT_TRUE(append_line(path, R"({"a":2})"));
    auto whole = read_log(path).value();
    EXPECT_EQ(whole.lines, (std::vector<std::string>{R"({"a":1})", R"({"a":2})"}));
    EXPECT_FALSE(whole.torn);
    EXPECT_EQ(whole.whole_bytes, fs::file_size(path));

    // A crash mid-append leaves bytes without a newline.
    { std::ofstream(path, std::ios::app | std::ios::binary) << R"({"a":3)"; }
    auto torn = read_log(path).value();
    EXPECT_EQ(torn.lines.size(), 2u);
    EXPECT_TRUE(torn.torn);
    EXPECT_EQ(torn.whole_bytes, whole.whole_bytes);
}

TEST_F(FilesTest, LogSkipsBlankLinesAndMissingFileIsEmpty) {
    const auto path = dir_ / "log.jsonl";
    EXPECT_TRUE(read_log(path).value().lines.empty());
    spill(path, "x\n\n\r\ny\n");
    EXPECT_EQ(read_log(path).value().lines, (std::vector<std::string>{"x", "y"}));
}

TEST_F(FilesTest, RemoveTreeDeletesEverythingAndFollowsNoLink) {
    const fs::path outside = dir_ / "outside";
    testing::spill(outside / "keep.txt", "keep");
    const fs::path tree = dir_ / "tree";
    testing::spill(tree / "a" / "b" / "c.txt", "c");
    testing::spill(tree / "top.txt", "t");
    fs::create_directories(tree / "empty");
    fs::create_directory_symlink(outside, tree / "a" / "into_outside");
    fs::create_symlink(outside / "keep.txt", tree / "file_link");
    fs::create_symlink(dir_ / "nowhere", tree / "dangling");
    ASSERT_TRUE(remove_tree(tree));
    EXPECT_EQ(names(), std::vector<std::string>{"outside"});
    EXPECT_EQ(testing::slurp(outside / "keep.txt"), "keep");

    // A link given itself goes as a name; its target stays whole.
    fs::create_directory_symlink(outside, dir_ / "link");
    ASSERT_TRUE(remove_tree(dir_ / "link/"));
    EXPECT_EQ(names(), std::vector<std::string>{"outside"});
    EXPECT_EQ(testing::slurp(outside / "keep.txt"), "keep");

    // A plain file, and nothing at all.
    testing::spill(dir_ / "file", "x");
    ASSERT_TRUE(remove_tree(dir_ / "file"));
    EXPECT_TRUE(remove_tree(dir_ / "missing"));
    EXPECT_TRUE(remove_tree(dir_ / "missing" / "deeper"));
    EXPECT_FALSE(remove_tree(dir_ / ".."));
    EXPECT_EQ(names(), std::vector<std::string>{"outside"});
}


// Short names stay as they are; long ones are cut at a character boundary
// and marked by their hash, so they fit and stay apart.
TEST(ShortName, KeepsUnderTheLimitAndApart) {
    EXPECT_EQ(short_name(".", "a.txt", ".7.syncing"), ".a.txt.7.syncing");
    std::set<std::string> made;
    for (const std::size_t bytes : {200u, 240u, 244u, 245u, 246u, 250u, 255u}) {
        for (const std::string& unit : {std::string("a"), std::string("\xc3\xa9"), std::string("\xe3\x83\x95")}) {
            std::string name;
            while (name.size() + unit.size() <= bytes) name += unit;
            name.append(bytes - name.size(), 'z');
            for (const std::string& head : {std::string("."), std::string()}) {
                const std::string tail = ".123456.18446744073709551615.writing";
                const std::string out = short_name(head, name, tail);
                EXPECT_LE(out.size(), k_name_max) << bytes;
                EXPECT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out;
                EXPECT_TRUE(utf8_valid(out)) << bytes;
                made.insert(out);
                // Two names that differ only past the cut still differ.
                EXPECT_NE(out, short_name(head, name.substr(0, name.size() - 1) + "q", tail)) << bytes;
            }
        }
    }
    EXPECT_EQ(made.size(), 7u * 3u * 2u);
}

TEST_F(FilesTest, WholeWritesOfTheLongestNames) {
    for (const std::size_t bytes : {250u, 255u}) {
        const auto path = dir_ / std::string(bytes, 'w');
        ASSERT_TRUE(write_whole(path, "first")) << bytes;
        ASSERT_TRUE(write_whole(path, "second")) << bytes;
        EXPECT_EQ(read_file(path).value(), "second");
    }
    EXPECT_EQ(names().size(), 2u);
}

// The names of a listing: the system's reads no metadata, so a link that
// leads nowhere is named as the full listing names it; a folder that is a
// link is refused without following; a wrapper that hides a name from its
// listing hides it from the names too.
TEST_F(FilesTest, NamesAreTheListingsNames) {
    std::ofstream(dir_ / "a.txt") << "a";
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_directory_symlink(dir_ / "sub", dir_ / "linked");
    const auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    Env& env = Env::system();
    const auto names_of = env.list_names(dir_, Follow::no_links);
    ASSERT_TRUE(names_of);
    const auto entries = env.list(dir_, Follow::no_links);
    ASSERT_TRUE(entries);
    std::vector<std::string> listed;
    for (const auto& e : *entries) listed.push_back(e.name);
    EXPECT_EQ(sorted(*names_of), sorted(listed));
    EXPECT_EQ(sorted(*names_of), names());
    EXPECT_FALSE(env.list_names(dir_ / "linked", Follow::no_links));
    EXPECT_TRUE(env.list_names(dir_ / "linked", Follow::links));
    EXPECT_FALSE(env.list_names(dir_ / "missing", Follow::links));

    struct Hiding : EnvWrapper {
        Hiding() : EnvWrapper(Env::system()) {}
        Result<std::vector<Listed>> list(const fs::path& path, Follow follow) override {
            auto listed = TRY(target().list(path, follow));
            std::erase_if(listed, [](const Listed& e) { return e.name == "a.txt"; });
            return listed;
        }
    } hiding;
    EXPECT_EQ(sorted(hiding.list_names(dir_, Follow::no_links).value()),
              (std::vector<std::string>{"dangling", "linked", "sub"}));
}

// The threads a walk spreads over follow the processors this process may
// run on, not the machine's: under `taskset` the rest would only queue.
TEST(CoresGiven, FollowsTheAffinityNotTheMachine) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(cores_given(), static_cast<unsigned>(CPU_COUNT(&all)));
    // On a thread of its own, so that the narrowing ends with it.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(cores_given(), 1u);
    }).join();
}

}  // namespace
}  // namespace tarnwick::files_test
