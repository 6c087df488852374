// The folder scan of a served space: files changed beside the daemon
// become file rows once, a file recorded by another writer between the walk
// and the turn is not logged again, folder links on disk become link rows
// and leave with them, and published paths whose files went lose their rows.

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "spaces_fixture.hpp"
#include "store/sync_state.hpp"
#include "store/walk.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon::scan_test {
namespace {

namespace fs = std::filesystem;
namespace sync = store::sync;

class Scan : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("scanned", 1);
        folder = folder_of("scanned");
    }
    void put_file(const std::string& path, const std::string& bytes) {
        const fs::path at = folder / path;
        fs::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary) << bytes;
    }
    // The live file rows: path -> deleted.
    std::map<std::string, bool> rows() {
        std::map<std::string, bool> out;
        for (const auto& row : file_rows(*d, address, folder)) out[row.path] = row.op.del;
        return out;
    }
    std::size_t scan() {
        auto n = scan_space(*d, address);
        EXPECT_TRUE(n) << n.error().message;
        return n ? *n : 0;
    }
    std::vector<sync::Change> walk(const sync::State& state) {
        return sync::changes_as_walked(folder, links_of(*d, address), state);
    }

    std::string address;
    fs::path folder;
};

TEST_F(Scan, FilesAddedChangedAndRemovedAreLoggedOnce) {
    put_file("a.txt", "one");
    put_file("docs/b.txt", "two");
    EXPECT_EQ(scan(), 2u);
    EXPECT_EQ(rows(), (std::map<std::string, bool>{{"a.txt", false}, {"docs/b.txt", false}}));
    EXPECT_EQ(scan(), 0u) << "nothing changed since";

    put_file("a.txt", "one, longer");
    fs::remove(folder / "docs" / "b.txt");
    EXPECT_EQ(scan(), 2u);
    EXPECT_EQ(rows(), (std::map<std::string, bool>{{"a.txt", false}, {"docs/b.txt", true}}));
    const auto seen = sync::State::load(folder).seen;
    EXPECT_EQ(seen.at("a.txt").n, 11u);
    EXPECT_FALSE(seen.contains("docs/b.txt"));
    EXPECT_EQ(scan(), 0u);
}

// A file replaced by a folder of its name, and nested folders by a file,
// are logged as the deletions and creations they are, once.
TEST_F(Scan, FilesAndFoldersReplacedByEachOtherAreLoggedBothWays) {
    put_file("plan", "a file");
    put_file("box/in.txt", "in");
    put_file("box/deep/er.txt", "deeper");
    ASSERT_EQ(scan(), 3u);
    fs::remove(folder / "plan");
    put_file("plan/made.txt", "made in the new folder");
    fs::remove_all(folder / "box");
    put_file("box", "a file now");
    EXPECT_EQ(scan(), 5u);
    EXPECT_EQ(rows(), (std::map<std::string, bool>{{"plan", true},
                                                   {"plan/made.txt", false},
                                                   {"box", false},
                                                   {"box/in.txt", true},
                                                   {"box/deep/er.txt", true}}));
    const auto seen = sync::State::load(folder).seen;
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.contains("plan/made.txt") && seen.contains("box"));
    EXPECT_EQ(scan(), 0u);
}

TEST_F(Scan, ManyFilesGoInBatchesAndAllArrive) {
    const std::size_t count = k_scan_batch * 2 + 3;
    for (std::size_t i = 0; i < count; ++i) put_file("many/f" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(scan(), count);
    EXPECT_EQ(rows().size(), count);
    EXPECT_EQ(sync::State::load(folder).seen.size(), count);
}

TEST_F(Scan, WhatChangedSinceTheWalkIsLeftToItsWriter) {
    put_file("written.txt", "by the daemon");
    put_file("mine.txt", "by another program");
    put_file("gone.txt", "soon gone");
    ASSERT_EQ(scan(), 3u);
    fs::remove(folder / "gone.txt");
    put_file("written.txt", "by the daemon, again");
    put_file("mine.txt", "by another program, again");

    const sync::State walked = sync::State::load(folder);
    const auto changes = walk(walked);
    ASSERT_EQ(changes.size(), 3u);

    // Between the walk and the turn: the daemon logs its own write, and
    // the deleted file comes back.
    const auto hash = sync::hash_file(folder / "written.txt");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(log_file_op(*d, address, folder, "written.txt", *hash, "owner:" + d->user_did()));
    put_file("gone.txt", "back");

    const auto standing = standing_changes(*d, folder, walked, changes);
    ASSERT_EQ(standing.size(), 1u);
    EXPECT_EQ(standing[0].path, "mine.txt");
    ASSERT_TRUE(standing[0].content);
}

TEST_F(Scan, AFolderLinkKeepsItsRowLevelAndLeavesWithIt) {
    const fs::path elsewhere = temp() / "elsewhere";
    fs::create_directories(elsewhere);
    // Made by hand, a link is not linked in: it gets no row.
    fs::create_directory_symlink(elsewhere, folder / "by_hand");
    EXPECT_EQ(scan(), 0u);
    EXPECT_TRUE(links_of(*d, address).empty());
    // Linked in as a file by its row, then found to lead to a folder.
    fs::create_directory_symlink(elsewhere, folder / "linked");
    ASSERT_TRUE(note_link(*d, address, "linked", space::Link{false, 4, {}, {}}));
    EXPECT_EQ(scan(), 0u) << "a link row is not a file row";
    auto links = links_of(*d, address);
    EXPECT_FALSE(links.contains("by_hand"));
    ASSERT_TRUE(links.contains("linked"));
    EXPECT_TRUE(links.at("linked").dir);
    EXPECT_EQ(links.at("linked").origin, device_did(*d));
    const auto before = rows_of("scanned").size();
    scan();
    EXPECT_EQ(rows_of("scanned").size(), before) << "a link that stands is not written again";

    fs::remove(folder / "linked");
    scan();
    EXPECT_FALSE(links_of(*d, address).contains("linked"));
}

TEST_F(Scan, APublishedPathGoesWithItsFileButNotUnderALink) {
    put_file("kept.txt", "here");
    const fs::path elsewhere = temp() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, folder / "linked");
    ASSERT_TRUE(note_link(*d, address, "linked", space::Link{true, 0, {}, {}}));
    for (const char* path : {"kept.txt", "gone.txt", "linked/away.txt"})
        ASSERT_TRUE(write_row(*d, address, std::string("publish/files/") + path, "open"));
    scan();
    std::set<std::string> published;
    const auto cells_now = cells(*d, address, "publish/files/");
    ASSERT_TRUE(cells_now);
    for (const auto& cell : *cells_now) published.insert(cell.key);
    EXPECT_EQ(published, (std::set<std::string>{"publish/files/kept.txt", "publish/files/linked/away.txt"}));
}


// Files whose names no row can carry (a control character) are not logged
// and stop no other file; each is said once and kept in the state, and
// forgotten when it goes.
TEST_F(Scan, NamesWithControlCharactersAreSaidOnceAndStopNothing) {
    const std::vector<std::string> refused = {"tab\there.txt", "cr\rhere.txt", "esc\x1b.txt", "del\x7f.txt",
                                              "nel\xc2\x85.txt", "apc\xc2\x9f.txt", "ctl\x01" "dir"};
    for (const auto& name : refused) put_file(name == "ctl\x01" "dir" ? name + "/in.txt" : name, "refused");
    put_file("_metadata/a.txt", "a");
    put_file("_meta x/b.txt", "b");
    put_file("beside/c.txt", "c");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(scan(), 3u);
    EXPECT_EQ(scan(), 0u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rows(), (std::map<std::string, bool>{{"_meta x/b.txt", false}, {"_metadata/a.txt", false},
                                                   {"beside/c.txt", false}}));
    const sync::State state = sync::State::load(folder);
    EXPECT_EQ(state.refused.size(), refused.size());
    for (const auto& name : refused) {
        EXPECT_EQ(state.refused.count(name), 1u) << escape_controls(name);
        const std::string line = sync::refusal_line(name, "a name holds a control character");
        const auto first = err.find(line);
        EXPECT_NE(first, std::string::npos) << line << "\n" << err;
        EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "said twice: " << line;
    }
    EXPECT_EQ(err.find('\t'), std::string::npos) << "the log shows control characters escaped";

    fs::remove(folder / "tab\there.txt");
    put_file("later.txt", "later");
    EXPECT_EQ(scan(), 1u);
    EXPECT_FALSE(sync::State::load(folder).refused.contains("tab\there.txt"));
    EXPECT_EQ(sync::State::load(folder).refused.size(), refused.size() - 1);
}

}  // namespace
}  // namespace tarnwick::daemon::scan_test
