#pragma once
// A space folder in a temporary profile for the file-sync tests, with helpers
// to put files, folders and links in it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::store::sync::testing {

namespace fs = std::filesystem;

class SpaceFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("tarnwick-sync-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        profile_ = root_ / "profile";
        space_ = profile_ / "spaces" / "20261215_notes";
        outside_ = root_ / "outside";
        fs::create_directories(space_ / "_meta");
        fs::create_directories(outside_);
        record(R"({"name": "notes"})");
    }
    void TearDown() override { fs::remove_all(root_); }

    void record(std::string_view text) { put("_meta/space.json", text); }

    // Writes a file below the space folder, creating its folders.
    void put(const fs::path& relative, std::string_view bytes) { put_at(space_ / relative, bytes); }

    static void put_at(const fs::path& file, std::string_view bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }

    static std::string slurp(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Sets a file's modification time to whole seconds plus nanoseconds.
    static void set_mtime(const fs::path& file, long seconds, long nanos) {
        timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Every entry below a folder, as relative paths, links not followed.
    static std::vector<std::string> tree(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            out.push_back(it->path().lexically_relative(folder).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
    fs::path profile_;
    fs::path space_;
    fs::path outside_;
};

}  // namespace tarnwick::store::sync::testing
