// The atomic writer on a disk that fails at each step: the target is the
// old file or the new one, and no temporary file stays.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fault_env.hpp"
#include "util/files.hpp"

namespace tarnwick::whole_write_test {
namespace {

namespace fs = std::filesystem;
using testing::FlakyEnv;

TEST(WholeWrites, FailuresLeaveTheTargetAndNoTemporaryFile) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick_whole_" + std::to_string(::getpid()));
    // The process id keeps concurrent runs apart. Leftovers under a reused id are cleared first,
    // since the file count below expects the target alone.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path target = dir / "record.json";
    ASSERT_TRUE(write_whole(target, "old"));
    struct Case {
        const char* what;
        FlakyEnv::Plan plan;
        bool replaced;
    };
    // The first three failures strike before the target is replaced, so the old content stays. The
    // folder flush comes after the rename: the write reports an error, yet the target already
    // reads "new".
    const std::vector<Case> cases = {
        {"write", {".writing", 1, false, false, false}, false},
        {"flush", {".writing", std::nullopt, true, false, false}, false},
        {"rename", {"record.json", std::nullopt, false, true, false}, false},
        {"folder flush", {"", std::nullopt, false, false, true}, true},
    };
    for (const auto& c : cases) {
        // Put back through the default environment, so each case starts from "old" whatever the
        // previous one left.
        ASSERT_TRUE(write_whole(target, "old"));
        FlakyEnv flaky;
        flaky.plan = c.plan;
        const auto written = write_whole(target, "new", {}, flaky);
        ASSERT_FALSE(written) << c.what;
        // Shows that the error is the planted one and not some unrelated failure.
        EXPECT_NE(written.error().message.find("planted failure"), std::string::npos) << c.what;
        EXPECT_EQ(read_file(target).value(), c.replaced ? "new" : "old") << c.what;
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
        EXPECT_EQ(files, 1u) << c.what << ": no temporary file stays";
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::whole_write_test
