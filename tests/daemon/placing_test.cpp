// Whole files from many writers at once, placed together: every file that
// arrives is on disk, logged and in the sync state; a file that cannot be
// placed fails alone; a local edit met in the batch is set aside and
// counted.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "daemon/editing/editing.hpp"
#include "daemon/sync/turns.hpp"
#include "daemon/daemon.hpp"
#include "model/identity_mark.hpp"
#include "files_space_fixture.hpp"
#include "store/sync_state.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

class Placing : public testing::FilesSpaceTest {
protected:
    // Hidden files being written, anywhere in the space.
    std::size_t staged() const {
        std::size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().filename().string().ends_with(".syncing")) ++n;
        return n;
    }
};

// The writers wait behind a filing turn the test holds, so that all but the
// first are placed as one batch once it is let go. Among them: a target that
// is a folder (its rename fails), and a file edited here that sync never saw.
TEST_F(Placing, WritersPlacedTogetherEachGetTheirOwnAnswer) {
    struct Case {
        std::string path;
        std::string bytes;
        bool arrives;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 12; ++i)
        cases.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", "bytes " + std::to_string(i),
                         true});
    cases.push_back({"taken", "into a folder", false});
    cases.push_back({"edited.txt", "from the door", true});
    fs::create_directories(folder / "taken" / "inside");
    {
        std::ofstream(folder / "edited.txt") << "edited here, never logged";
    }

    std::vector<std::optional<Result<ordered_json>>> answers(cases.size());
    {
        auto turn = filing_turn(d->turns(), address)->lock_blocking();
        std::vector<std::thread> writers;
        for (std::size_t i = 0; i < cases.size(); ++i)
            writers.emplace_back([&, i] { answers[i] = keep_file(*d, address, cases[i].path, cases[i].bytes, me); });
        // Every writer has its bytes on disk under a hidden name before it
        // waits to be placed.
        while (staged() < cases.size()) std::this_thread::yield();
        turn.release();
        for (auto& w : writers) w.join();
    }

    const sync::State state = sync::State::load(folder);
    const auto rows = ops_in(folder / "_meta" / "tables" / "_files.table.jsonl");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(answers[i]);
        EXPECT_EQ(answers[i]->has_value(), c.arrives) << (answers[i]->has_value() ? "" : answers[i]->error().message);
        const auto row = std::ranges::find_if(rows, [&](const store::Op& op) { return op.key == c.path; });
        EXPECT_EQ(row != rows.end(), c.arrives);
        EXPECT_EQ(state.seen.contains(c.path), c.arrives);
        if (!c.arrives) continue;
        EXPECT_EQ(read(c.path), c.bytes);
        EXPECT_EQ(state.seen.at(c.path).h, blake3_hex(as_bytes(c.bytes)));
        EXPECT_EQ(*row->value, R"({"h":")" + blake3_hex(as_bytes(c.bytes)) + R"(","n":)" +
                                   std::to_string(c.bytes.size()) + "}");
    }
    EXPECT_TRUE(fs::is_directory(folder / "taken" / "inside"));
    EXPECT_EQ(staged(), 0u) << "no hidden file is left behind, placed or not";
    EXPECT_EQ(state.conflicts, 1u);
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("edited (conflict, " + mark::of_did(d->user_did()) + ", ")) continue;
        ++copies;
        std::ifstream in(entry.path());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "edited here, never logged");
    }
    EXPECT_EQ(copies, 1u);
}

}  // namespace
}  // namespace tarnwick::daemon
