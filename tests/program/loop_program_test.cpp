// The real program's sync loop: a file put into a served space's folder by
// another program becomes a file row at the loop's first tick, 30 seconds
// after the start, with no request made.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "model/space_folders.hpp"
#include "program_fixture.hpp"
#include "running.hpp"

namespace tarnwick::testing::loop_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";

class LoopProgram : public ProgramTest {
protected:
    LoopProgram() : ProgramTest(k_key) {}
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(LoopProgram, AFileWrittenBesideTheProgramIsLoggedAtTheFirstTick) {
    auto daemon = start();
    fs::path home;
    for (const auto& [folder, record] : space::all(folder()))
        if (record.home) home = folder;
    ASSERT_FALSE(home.empty()) << daemon->err();
    std::ofstream(home / "from-outside.txt", std::ios::binary) << "written by another program";

    const fs::path rows = home / "_meta" / "tables" / "_files.table.jsonl";
    // The first tick comes 30 s after the start; the wait is for the row,
    // with room for a slow machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30) + k_patience;
    while (read_all(rows).find("from-outside.txt") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(read_all(rows).find("from-outside.txt"), std::string::npos) << daemon->err();
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing
