#pragma once
// A space folder in a temporary profile for the file-sync tests, with helpers
// to put files, folders and links in it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_folder.hpp"

namespace tarnwick::store::sync::testing {

namespace fs = std::filesystem;

class SpaceFolderTest : public tarnwick::testing::TempFolderTest {
protected:
    void SetUp() override {
        fs::create_directories(space_ / "_meta");
        fs::create_directories(outside_);
        record(R"({"name": "notes"})");
    }

    void record(std::string_view text) { put("_meta/space.json", text); }

    // Writes a file below the space folder, creating its folders.
    void put(const fs::path& relative, std::string_view bytes) { spill(space_ / relative, bytes); }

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

    const fs::path root_ = temp();
    const fs::path profile_ = root_ / "profile";
    const fs::path space_ = profile_ / "spaces" / "20261215_notes";
    const fs::path outside_ = root_ / "outside";
};

}  // namespace tarnwick::store::sync::testing
