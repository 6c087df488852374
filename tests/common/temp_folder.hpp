#pragma once
// A fresh folder for each test, removed with everything in it afterwards,
// and whole-file reads and writes for checking what the code left there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tarnwick::testing {

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces the file's bytes, creating its folders first.
inline void spill(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own below the system's temporary folder, named after this
// process and the running test (so that a folder left by a crash says whose
// it was) and removed when dropped.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<unsigned> count{0};
        std::string name = "tarnwick-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
        if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
            name += std::string("-") + test->test_suite_name() + "-" + test->name();
            for (char& c : name)
                if (c == '/') c = '_';  // parameterised tests are named "Suite/Name/0"
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fixture that gives each test a TempFolder, with the file helpers as
// members so that tests of fixtures built on it, in any namespace, call them
// unqualified.
class TempFolderTest : public ::testing::Test {
protected:
    const std::filesystem::path& temp() const { return temp_.path(); }

    static std::string slurp(const std::filesystem::path& file) { return testing::slurp(file); }
    static void spill(const std::filesystem::path& file, std::string_view bytes) { testing::spill(file, bytes); }

private:
    TempFolder temp_;
};

}  // namespace tarnwick::testing
